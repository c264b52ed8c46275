/*
 * Holds DecodeRecord to its promise of giving what Decode gives. A table of texts goes through
 * both, and the records, or the error messages, have to agree. Since DecodeRecord does not tell
 * which path it took, the table also runs text_detail's reader by itself and compares its verdict
 * with the case's flag. Job gathers member kinds the direct reader takes, while WithMap has one it
 * does not.
 */
#include "lib/vxjson/recordtext.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrin::vxjson {
namespace {

struct Who {
  std::string name;
  std::string role;
  template <class W = Who>
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("name", &W::name), Field("role", &W::role));
  }
  bool operator==(const Who&) const = default;
};
// Who has an out-of-line codec, so as a member of Job it makes the assertion below cover that
// branch of TableCodec too.
VXJSON_OUT_OF_LINE_CODEC(Who);
VXJSON_DEFINE_OUT_OF_LINE_CODEC(Who)

struct Job {
  std::string uid;
  bool global = false;
  int32_t tries = 0;
  uint16_t port = 0;
  // Starting at 5 tells a missing key, which leaves 5, from null, which resets the optional.
  std::optional<int64_t> limit = 5;  // null empties it
  std::optional<std::vector<int64_t>> ids;
  std::vector<std::string> tags;
  Who who;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("uid", &Job::uid), Field("global", &Job::global), Field("tries", &Job::tries),
                          Field("port", &Job::port), Field("limit", &Job::limit), Field("ids", &Job::ids),
                          Field("tags", &Job::tags), Field("who", &Job::who));
  }
  bool operator==(const Job&) const = default;
};

struct WithMap {
  std::string uid;
  std::map<std::string, int64_t> counts;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("uid", &WithMap::uid), Field("counts", &WithMap::counts));
  }
};

// Losing the direct path would not change DecodeRecord's results, as it falls back to Decode, so
// the choice is pinned at compile time.
static_assert(text_detail::Direct<Job>::value);
static_assert(!text_detail::Direct<WithMap>::value);

// Each text gives what Decode into a fresh record gives; `direct`: the
// plain form, read without the value model.
TEST(DecodeRecord, SameAsDecodeIntoAFreshRecord) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool direct;
  };
  // 2147483648 is one past the maximum of int32_t: its digits parse and the range check refuses
  // them. In truex the word true matches, but neither a brace nor a comma follows. Trailing bytes
  // pass because ReadRecord returns at the closing brace.
  const Case cases[] = {
      {R"({"uid":"s-1","global":true,"tries":-3,"port":8443,"limit":7,"ids":[3,7],"tags":["a","b"],)"
       R"("who":{"name":"ann","role":"admin"}})",
       true},
      {" {\n\t\"uid\" : \"s-1\" , \"who\" : { } } ", true},
      {R"({})", true},
      {R"(null)", true},
      {R"({"uid":null,"global":null,"tries":null,"limit":null,"ids":null,"tags":null,"who":null})", true},
      {R"({"ids":[],"tags":[]})", true},
      {R"({"tries":-0,"port":0})", true},
      {R"({"uid":"s-1"} trailing bytes)", true},
      {"{\"uid\":\"caf\xc3\xa9\"}", true},
      {"{\"uid\":\"\xff\xfe\"}", true},
      // Decoded through the value model.
      {R"({"uid":"a\"b\u00e9"})", false},
      {R"({"UID":"s-1"})", false},
      {R"({"uid":"a","uid":"b"})", false},
      {R"({"Uid":"a","uid":"b"})", false},
      {R"({"uid":"a","other":{"x":[1,2]}})", false},
      {R"({"tries":1.5})", false},
      {R"({"tries":1e3})", false},
      {R"({"tries":2147483648})", false},
      {R"({"port":-1})", false},
      {R"({"port":65536})", false},
      {R"({"tries":"3"})", false},
      {R"({"uid":3})", false},
      {R"({"global":1})", false},
      {R"({"tags":"a"})", false},
      {R"({"who":[]})", false},
      {R"([])", false},
      {R"("s-1")", false},
      {R"()", false},
      {R"({"uid":"s-1")", false},
      {R"({"uid":"s-1",})", false},
      {R"({"tags":["a",]})", false},
      {R"({"tries":01})", false},
      {R"({"global":tru})", false},
      {R"({"global":truex})", false},
      {"{\"uid\":\"a\tb\"}", false},
      {"{\"uid\":\"a\0b\"}"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Job via_tree;
    const auto tree = Decode(c.text, via_tree);
    const auto got = DecodeRecord<Job>(c.text);
    // Ends the test on a mismatch, as the lines below read the record or the error of both
    // results.
    ASSERT_EQ(got.has_value(), tree.has_value());
    if (got) {
      EXPECT_EQ(*got, via_tree);
    } else {
      EXPECT_EQ(got.error().Message(), tree.error().Message());
    }

    // A reader that gives up may leave the record half filled: after {"uid":"a","uid":"b"} it
    // holds "a". So the contents are compared for direct cases alone.
    Job direct;
    text_detail::Cursor in(c.text);
    EXPECT_EQ(text_detail::ReadRecord(in, direct), c.direct);
    if (c.direct) {
      EXPECT_EQ(direct, via_tree);
    }
  }
}

TEST(DecodeRecord, RecordsWithOtherMembersTakeTheValueModel) {
  auto got = DecodeRecord<WithMap>(R"({"uid":"s-1","counts":{"b":2,"a":1}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->uid, "s-1");
  EXPECT_EQ(got->counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  // A wrong value inside the map has to fail with the message Decode gives.
  auto bad = DecodeRecord<WithMap>(R"({"counts":{"a":"x"}})");
  WithMap tree;
  auto want = Decode(R"({"counts":{"a":"x"}})", tree);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), want.error().Message());
}

}  // namespace
}  // namespace tavrin::vxjson
