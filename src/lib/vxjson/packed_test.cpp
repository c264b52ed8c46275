// The packed form of an object gives back exactly what was packed: every
// kind as it was (an int64 is no number text afterwards, an absent list no
// empty one), texts byte for byte, keys whether the shared table holds
// them or is full.
#include "lib/vxjson/packed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {
namespace {

// Kind for kind and value for value, nested values included; the message
// names the first difference.
std::string KindDifference(const JSONValue& a, const JSONValue& b, const std::string& at);

std::string KindDifference(const JSONObject& a, const JSONObject& b, const std::string& at) {
  if (a.IsAbsent() != b.IsAbsent()) return at + ": absent on one side";
  if (a.size() != b.size()) return at + ": sizes differ";
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return at + ": key " + ia->first + " vs " + ib->first;
    if (auto d = KindDifference(ia->second, ib->second, at + "." + ia->first); !d.empty()) return d;
  }
  return "";
}

std::string KindDifference(const JSONValue& a, const JSONValue& b, const std::string& at) {
  if (a.kind() != b.kind()) return at + ": kinds differ";
  if (const auto* x = a.array_if()) {
    const auto* y = b.array_if();
    if (x->IsAbsent() != y->IsAbsent()) return at + ": absent on one side";
    if (x->size() != y->size()) return at + ": sizes differ";
    for (size_t i = 0; i < x->size(); ++i)
      if (auto d = KindDifference((*x)[i], (*y)[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    return "";
  }
  if (const auto* x = a.object_if()) return KindDifference(*x, *b.object_if(), at);
  if (const auto* x = a.float64_if()) return std::memcmp(x, b.float64_if(), sizeof *x) ? at + ": bits differ" : "";
  return a == b ? "" : at + ": values differ";
}

JSONObject PackedNested() {
  JSONObject inner{{"list", JSONArray{JSONValue(1), JSONValue("two"), JSONValue(JSONArray())}},
                   {"none", JSONValue(JSONObject())},
                   {"empty", JSONValue(JSONObject::New())}};
  return JSONObject{{"inner", JSONValue(inner)}, {"lists", JSONArray{JSONValue(JSONArray::New()), JSONValue(inner)}}};
}

TEST(PackedObject, GivesBackEveryKindExactly) {
  struct Case {
    const char* name;
    JSONObject object;
  } cases[] = {
      {"absent", JSONObject()},
      {"empty", JSONObject::New()},
      {"scalars",
       JSONObject{{"null", JSONValue(nullptr)},
                  {"false", JSONValue(false)},
                  {"true", JSONValue(true)},
                  {"zero", JSONValue(0)},
                  {"int64 min", JSONValue(std::numeric_limits<int64_t>::min())},
                  {"int64 max", JSONValue(std::numeric_limits<int64_t>::max())},
                  {"minus one", JSONValue(-1)},
                  {"float", JSONValue(0.1)},
                  {"minus zero", JSONValue(-0.0)},
                  {"number text", JSONValue::Number("1.50e+400")},
                  {"beyond int64", JSONValue::Number("18446744073709551615")}}},
      {"texts",
       JSONObject{{"", JSONValue("empty key")},
                  {"empty", JSONValue("")},
                  {"nul and bad bytes", JSONValue(std::string("a\0b\xff\xfe", 5))},
                  {"unicode \xc3\xa9\xe2\x80\xa8", JSONValue("\xf0\x9f\x94\x92")},
                  {std::string(300, 'k'), JSONValue(std::string(100000, 'v'))}}},
      {"nested", PackedNested()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = PackedObject::Pack(c.object);
    EXPECT_EQ(packed.IsAbsent(), c.object.IsAbsent());
    JSONObject back = packed.Unpack();
    EXPECT_EQ(KindDifference(c.object, back, "$"), "");
    if (!c.object.IsAbsent()) {
      EXPECT_EQ(MustEncode(JSONValue(back)), MustEncode(JSONValue(c.object)));
    }
    // Unpacked again: the packed form is not used up.
    EXPECT_EQ(KindDifference(c.object, packed.Unpack(), "$"), "");
  }
}

// Key names are held once for all holders: a thousand-key configuration
// packs into much less than its keys' text.
TEST(PackedObject, HoldsKeyNamesOutsideTheBytes) {
  JSONObject::Rep entries;
  size_t keyBytes = 0;
  for (int i = 0; i < 1000; ++i) {
    entries.emplace_back("bro.exporters.instance-" + std::to_string(i) + ".enable", JSONValue(i % 2 == 0));
    keyBytes += entries.back().first.size();
  }
  auto o = JSONObject::FromEntries(std::move(entries));
  auto first = PackedObject::Pack(o), second = PackedObject::Pack(o);
  EXPECT_LT(second.ByteSize(), keyBytes / 4);
  EXPECT_EQ(KindDifference(o, second.Unpack(), "$"), "");
  EXPECT_EQ(KindDifference(o, first.Unpack(), "$"), "");
}

// Sensors' configurations packed and unpacked on many cycle threads at
// once, each bringing key names the table has not seen.
TEST(PackedObject, PacksAndUnpacksOnManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 50 && failures[t].empty(); ++round) {
        JSONObject::Rep entries;
        for (int i = 0; i < 40; ++i)
          entries.emplace_back("thread" + std::to_string(t) + ".round" + std::to_string(round) + ".key" +
                                   std::to_string(i),
                               JSONValue(i));
        entries.emplace_back("shared.key", JSONValue("same for all"));
        auto o = JSONObject::FromEntries(std::move(entries));
        failures[t] = KindDifference(o, PackedObject::Pack(o).Unpack(), "$");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// Past the table's limit keys travel in the bytes themselves; the names
// the table already holds still pack by number.
TEST(PackedObject, KeepsKeysPastAFullTable) {
  JSONObject::Rep entries;
  for (int i = 0; i < 70000; ++i) entries.emplace_back("distinct.key." + std::to_string(i), JSONValue(i));
  auto many = JSONObject::FromEntries(std::move(entries));
  EXPECT_EQ(KindDifference(many, PackedObject::Pack(many).Unpack(), "$"), "");
  JSONObject fresh{{"never.seen.before", JSONValue("inline")}, {"distinct.key.5", JSONValue(5)}};
  EXPECT_EQ(KindDifference(fresh, PackedObject::Pack(fresh).Unpack(), "$"), "");
}

}  // namespace
}  // namespace tavrin::vxjson
