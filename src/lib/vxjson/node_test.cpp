// The shared contents of lists and objects as the reader builds them:
// containers carved from a parse's chunks, which must outlive the document
// for every value kept from it, and no longer; shared across threads; copied,
// moved and changed as any other value.
#include "lib/vxjson/node.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {
namespace {

using detail::Chunk;
using detail::ChunksHeldBy;

// Packages of a sensor configuration: about 400 bytes of JSON each, with a
// small list and a small object (holding a list) per package, so that a
// parse carves many chunks.
std::string Packages(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    const std::string p = "\"pkg" + std::to_string(i);
    text += (i ? "," : "") + p + ".description\":\"Detects activity in protocol " + std::to_string(i) + "\"," + p +
            ".networks\":[\"10.0.0.0/8\",\"192.168.0.0/16\"]," + p +
            ".options\":{\"mode\":\"alert\",\"ports\":[80,443],\"verbose\":false}";
  }
  return text + "}";
}

// The compact text, without the writer's trailing newline.
std::string Text(const JSONValue& v) {
  std::string out = MustEncode(v);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

JSONValue MustParse(const std::string& text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? std::move(*v) : JSONValue();
}

TEST(ReadContainers, KeptValuesHoldOnlyTheirOwnChunks) {
  const size_t before = Chunk::Live();
  JSONArray networks;
  JSONObject options;
  std::string description;
  {
    JSONValue doc = MustParse(Packages(3000));
    ASSERT_GT(Chunk::Live() - before, 10u);  // the parse carved many chunks
    const JSONObject& top = *doc.object_if();
    networks = *top.Get("pkg1500.networks").array_if();
    options = *top.Get("pkg2999.options").object_if();
    description = *top.Get("pkg7.description").string_if();
  }
  // The document is gone: what was kept holds the chunks its own nodes lie
  // in (a list's, an object's and its inner list's), not the document's.
  EXPECT_LE(ChunksHeldBy(networks).chunks, 1u);
  EXPECT_LE(ChunksHeldBy(options).chunks, 2u);
  EXPECT_LE(ChunksHeldBy(options).bytes, 2 * Chunk::kBytes);
  EXPECT_LE(Chunk::Live() - before, 3u);
  EXPECT_EQ(Text(networks), R"(["10.0.0.0/8","192.168.0.0/16"])");
  EXPECT_EQ(Text(options), R"({"mode":"alert","ports":[80,443],"verbose":false})");
  EXPECT_EQ(description, "Detects activity in protocol 7");

  // A change moves the contents out of the chunk.
  networks.Append("172.16.0.0/12");
  EXPECT_EQ(ChunksHeldBy(networks).chunks, 0u);
  EXPECT_EQ(Text(networks), R"(["10.0.0.0/8","192.168.0.0/16","172.16.0.0/12"])");

  options = JSONObject();
  networks = JSONArray();
  EXPECT_EQ(Chunk::Live(), before);
}

// A small document's nodes take one block of about their size, not a whole
// chunk: many small documents are read and kept (one per sensor, request or
// queue event).
TEST(ReadContainers, SmallDocumentsTakeAboutTheirSize) {
  const size_t before = Chunk::Live();
  std::vector<JSONValue> kept;
  for (const std::string text : {R"({"a":[1,2],"b":{"c":true}})", R"([[],{},[[]],{"k":{}}])", R"([1,[2,[3,[4]]]])",
                                 R"({"counts":[1,2,3],"status":"ok","tags":{"x":"y"}})"}) {
    SCOPED_TRACE(text);
    kept.push_back(MustParse(text));
    const auto held = ChunksHeldBy(kept.back());
    EXPECT_EQ(held.chunks, 1u);
    EXPECT_LE(held.bytes, 64 * text.size());
    EXPECT_LT(held.bytes, Chunk::kBytes / 8);
    EXPECT_EQ(Text(kept.back()), text);
  }
  kept.clear();
  EXPECT_EQ(Chunk::Live(), before);
}

TEST(ReadContainers, SharedAcrossThreads) {
  const size_t before = Chunk::Live();
  const std::string text = Packages(500);
  const std::string want = Text(MustParse(text));
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads), changed(kThreads);
  std::vector<std::thread> threads;
  {
    JSONValue doc = MustParse(text);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([doc, t, &seen, &changed] {
        // Each thread changes its own copies; the shared contents stay.
        JSONObject top = *doc.object_if();
        for (int i = t; i < 500; i += kThreads) {
          const std::string p = "pkg" + std::to_string(i);
          JSONArray nets = *top.Get(p + ".networks").array_if();
          nets.Append(t);
          JSONObject opts = *top.Get(p + ".options").object_if();
          opts.Set("mode", "drop");
          top.Set(p + ".options", opts);
          if (i == t) changed[t] = Text(nets) + Text(opts);
        }
        seen[t] = Text(doc);
      });
    }
    // The document's last handles go on the threads.
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], want) << t;
    EXPECT_EQ(changed[t], R"(["10.0.0.0/8","192.168.0.0/16",)" + std::to_string(t) +
                              R"(]{"mode":"drop","ports":[80,443],"verbose":false})")
        << t;
  }
  EXPECT_EQ(Chunk::Live(), before);
}

TEST(ReadContainers, CopiesMovesAndAssignmentsFromInside) {
  JSONValue doc = MustParse(R"({"a":[[1,2],[3]],"o":{"k":{"x":true}}})");
  const JSONObject& top = *doc.object_if();

  // A copy shares until changed; the change leaves the original.
  JSONArray a = *top.Get("a").array_if();
  JSONArray copy = a;
  EXPECT_TRUE(copy.SharesWith(a));
  copy.Append(4);
  EXPECT_FALSE(copy.SharesWith(a));
  EXPECT_EQ(Text(a), "[[1,2],[3]]");
  EXPECT_EQ(Text(copy), "[[1,2],[3],4]");

  // A move leaves its source absent.
  JSONArray moved = std::move(copy);
  EXPECT_TRUE(copy.IsAbsent());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 3u);

  // Assigned a value that lies inside its own contents: the value is held
  // before the contents go.
  JSONArray outer = *top.Get("a").array_if();
  doc = JSONValue();  // outer alone holds the list now
  outer = *outer[0].array_if();
  EXPECT_EQ(Text(outer), "[1,2]");

  JSONValue v = MustParse(R"([[5,6],7])");
  v = std::move(v.array_if()->Mutable()[0]);
  EXPECT_EQ(Text(v), "[5,6]");

  JSONObject o = *MustParse(R"({"k":{"x":true},"z":1})").object_if();
  o = *o.Get("k").object_if();
  EXPECT_EQ(Text(o), R"({"x":true})");

  // Assigned to themselves.
  const JSONArray& same = outer;
  outer = same;
  EXPECT_EQ(Text(outer), "[1,2]");
  JSONObject& self = o;
  o = std::move(self);
  EXPECT_EQ(Text(o), R"({"x":true})");

  // A list changed in place while no one else holds it keeps its values.
  JSONValue only = MustParse(R"(["a-text-longer-than-fifteen",{"b":[1]},null])");
  JSONArray::Rep& items = only.array_if()->Mutable();
  ASSERT_EQ(items.size(), 3u);
  items.emplace_back(false);
  EXPECT_EQ(Text(only), R"(["a-text-longer-than-fifteen",{"b":[1]},null,false])");
}

TEST(ReadContainers, EmptyOnesArePresentAndChangeAlone) {
  JSONValue doc = MustParse("[[],{},[ ],{ },{\"e\":[]}]");
  const JSONArray& top = *doc.array_if();
  ASSERT_EQ(top.size(), 5u);
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(top[i].IsArray());
    EXPECT_FALSE(top[i].array_if()->IsAbsent());
    EXPECT_TRUE(top[i].array_if()->empty());
    EXPECT_EQ(*top[i].array_if(), JSONArray::New());
  }
  for (size_t i : {1u, 3u}) {
    ASSERT_TRUE(top[i].IsObject());
    EXPECT_FALSE(top[i].object_if()->IsAbsent());
    EXPECT_EQ(*top[i].object_if(), JSONObject::New());
  }
  // Empty contents may be one shared piece: changing one empty list or
  // object leaves every other.
  JSONArray first = *top[0].array_if();
  first.Append(1);
  JSONObject second = *top[1].object_if();
  second.Set("k", 2);
  JSONArray made = JSONArray::New();
  made.Append("x");
  EXPECT_EQ(Text(doc), R"([[],{},[],{},{"e":[]}])");
  EXPECT_EQ(Text(first), "[1]");
  EXPECT_EQ(Text(second), R"({"k":2})");
  EXPECT_EQ(Text(JSONArray::New()), "[]");
  EXPECT_EQ(Text(JSONObject::New()), "{}");
}

// Keys and texts on either side of the length std::string keeps inside
// itself (15 bytes), plain and escaped, read and then kept alone.
TEST(ReadContainers, TextsAroundTheInlineLength) {
  for (size_t len : {0u, 1u, 14u, 15u, 16u, 17u, 40u}) {
    for (bool escaped : {false, true}) {
      SCOPED_TRACE(std::to_string(len) + (escaped ? " escaped" : ""));
      const std::string plain(len, 'k');
      std::string written = plain;
      if (escaped && len > 0) written = "\\u006b" + plain.substr(1);
      JSONObject kept;
      {
        JSONValue doc = MustParse("[{\"" + written + "\":\"" + written + "\",\"" + written + "z\":[\"" + written +
                                  "\"]},{\"" + written + "\":{\"" + written + "\":1}}]");
        kept = *(*doc.array_if())[0].object_if();
        const JSONObject& nested = *(*doc.array_if())[1].object_if();
        ASSERT_EQ(nested.size(), 1u);
        EXPECT_EQ(nested.begin()->first, plain);
        ASSERT_NE(nested.Get(plain).object_if(), nullptr);
        EXPECT_EQ(Text(nested.Get(plain)), "{\"" + plain + "\":1}");
      }
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_EQ(kept.begin()->first, plain);
      EXPECT_EQ(*kept.Get(plain).string_if(), plain);
      ASSERT_NE(kept.Get(plain + "z").array_if(), nullptr);
      EXPECT_EQ(*(*kept.Get(plain + "z").array_if())[0].string_if(), plain);
    }
  }
}

}  // namespace
}  // namespace tavrin::vxjson
