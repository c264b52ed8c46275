/*
 * Feeds array texts to ArrayReader in pieces of different sizes and checks the delivered elements,
 * the error texts with their offsets, and the stop after a refused element. The Read helper drives
 * the required order, Feed until the text or the first error ends, then Finish, and gives back
 * what arrived before a failure as well.
 */
#include "lib/vxjson/arrayreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {
namespace {

// The elements (each written back compactly) or the error, the text fed in
// pieces of `step` bytes.
std::vector<std::string> Read(std::string_view text, size_t step, std::string* error) {
  std::vector<std::string> got;
  ArrayReader r([&](JSONValue v) {
    std::string text = MustEncode(v);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    got.push_back(std::move(text));
    return util::Ok();
  });
  util::Status st = util::Ok();
  // The loop stops at the first failed Feed, and Finish is then skipped so that its status can't
  // replace the one being checked.
  for (size_t i = 0; st && i < text.size(); i += step) st = r.Feed(text.substr(i, step));
  if (st) st = r.Finish();
  if (!st) *error = st.error().Message();
  return got;
}

TEST(ArrayReader, ElementsArriveWhateverThePieces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Brackets, commas and escaped quotes inside strings must not split an element, and small steps
  // also cut through the two bytes of "é".
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \n[ ] ", {}},
      {R"([1,-2.5e3, true ,null,"a"])", {"1", "-2.5e3", "true", "null", R"("a")"}},
      {R"([{"a":[1,{"b":"]}"}]},"x\"]\\",[[],{}]])", {R"({"a":[1,{"b":"]}"}]})", R"("x\"]\\")", "[[],{}]"}},
      {R"([{"id":"é ,[","n":{}} ,	{"id":"2"}])", {R"({"id":"é ,[","n":{}})", R"({"id":"2"})"}},
  };
  for (const Case& c : cases) {
    // Step 1 feeds single bytes and the last step the whole text at once, so state kept between
    // pieces is tested at many cut points.
    for (size_t step = 1; step <= c.text.size(); ++step) {
      std::string error;
      auto got = Read(c.text, step, &error);
      EXPECT_EQ(error, "") << c.text << " step " << step;
      EXPECT_EQ(got, c.want) << c.text << " step " << step;
    }
  }
}

TEST(ArrayReader, BadTextFailsWithItsPlace) {
  struct Case {
    std::string text, error;
    size_t delivered;
  };
  // In "[1,2" the 2 is not delivered, since a number ends only at the byte after it, whereas the
  // object in the unclosed fourth case ends at its own brace and is delivered.
  const std::vector<Case> cases = {
      {"", "invalid JSON array at offset 0: unexpected end of JSON input", 0},
      {R"({"a":1})", "invalid JSON array at offset 0: the text is not an array", 0},
      {"[1,2", "invalid JSON array at offset 4: unexpected end of JSON input", 1},
      {R"([{"a":1})", "invalid JSON array at offset 8: unexpected end of JSON input", 1},
      {"[1,]", "invalid JSON array at offset 3: a value is missing after ','", 1},
      {"[,1]", "invalid JSON array at offset 1: a value is missing before ','", 0},
      {"[1 2]", "invalid JSON array at offset 3: expected ',' or ']' after an element", 1},
      {"[1] x", "invalid JSON array at offset 4: data after the end of the array", 1},
      {"[1,tru]", "element 1 of the array: ", 1},
      {R"([{"a":1,}])", "element 0 of the array: ", 0},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, c.text.size() + 1}) {
      std::string error;
      auto got = Read(c.text, step, &error);
      // A prefix is compared because the parser's own wording after "element N of the array: " is
      // not pinned here.
      EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
      EXPECT_EQ(got.size(), c.delivered) << c.text;
    }
  }
}

TEST(ArrayReader, TheTakersErrorEndsTheRead) {
  int calls = 0;
  ArrayReader r([&](JSONValue) -> util::Status {
    if (++calls == 2) return util::Fail("store full");
    return util::Ok();
  });
  auto st = r.Feed("[1,2,3]");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store full");
  EXPECT_EQ(calls, 2);
  // The stored error is returned again, and the callback isn't run for the 3.
  EXPECT_FALSE(r.Feed("]"));
  EXPECT_FALSE(r.Finish());
}

}  // namespace
}  // namespace tavrin::vxjson
