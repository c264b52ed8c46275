/*
 * Checks that encoding and decoding undo each other, and that malformed text yields the exact
 * message. Both tests run over tables, and the decoder is tried with and without the lower-case
 * restriction.
 */
#include "lib/util/hex.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(Hex, RoundTripsInLowerCaseAndReadsEitherCase) {
  // The explicit length 4 is needed because the string starts with a zero byte, which would
  // otherwise end it at once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "61"}, {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"}, {"\x7f\x80", "7f80"}};
  for (const auto& [bytes, hex] : cases) {
    EXPECT_EQ(HexEncode(bytes), hex);
    EXPECT_EQ(HexDecode(hex).value(), bytes);
    EXPECT_EQ(HexDecode(hex, {.lower_case_only = true}).value(), bytes);
  }
  const uint8_t raw[] = {0xde, 0xad};
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(raw)), "dead");
  EXPECT_EQ(HexDecode("DeAdBEEF").value(), "\xde\xad\xbe\xef");
}

TEST(Hex, MalformedTextNamesTheByte) {
  struct Case {
    const char* hex;
    bool lower_only;
    const char* message;
  };
  // Offsets count characters, not pairs: in "00Ab" the first pair decodes, then the A at offset 2
  // is refused because that row allows lower case only.
  const Case cases[] = {
      {"zz", false, "invalid byte \"z\" at offset 0"},
      {"0g", false, "invalid byte \"g\" at offset 1"},
      {"abc", false, "odd length hex string"},
      // An odd tail that is not a digit is named rather than the length.
      {"abx", false, "invalid byte \"x\" at offset 2"},
      {"00 1", false, "invalid byte \" \" at offset 2"},
      {"00Ab", true, "invalid byte \"A\" at offset 2"},
      {"abC", true, "invalid byte \"C\" at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.hex, {.lower_case_only = c.lower_only});
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Message(), c.message) << c.hex;
  }
}

}  // namespace
}  // namespace tavrin::util
