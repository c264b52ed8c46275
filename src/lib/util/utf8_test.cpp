/*
 * Checks that UTF-8 decoding and encoding agree on well-formed characters, and that malformed
 * bytes and values that are no character end up as the replacement character.
 */
#include "lib/util/utf8.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(UTF8, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // U+FFFD written as such is well formed
      {"\xC1\x81", kRuneError, 1},  // overlong "A"
      {"\xE0\x80\xAF", kRuneError, 1},
      {"\xED\xA0\x80", kRuneError, 1},  // a surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},
      {"\xC3", kRuneError, 1},  // cut short
      {"\xC3(", kRuneError, 1},
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.value, c.rune) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(r.len, c.len) << ::testing::PrintToString(c.bytes);
    // The value alone cannot tell a real U+FFFD from a failure: the bytes EF BF BD give it with
    // length 3 and are valid, a malformed sequence gives it with length 1.
    EXPECT_EQ(r.valid(), c.rune != kRuneError || c.len == 3) << ::testing::PrintToString(c.bytes);
  }
}

TEST(UTF8, EncodesCharactersAndReplacesTheRest) {
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s, 0).value, r);
    EXPECT_EQ(DecodeRune(s, 0).len, s.size());
  }
  std::string bad;
  // A surrogate and a value past 0x10FFFF, the last code point, each append EF BF BD, so the two
  // calls leave six bytes.
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin::util
