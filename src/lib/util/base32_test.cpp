/*
 * Compares both directions with known vectors of different lengths, so that each size of leftover
 * bits occurs, then tries the looser input that decoding accepts.
 */
#include "lib/util/base32.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Base32, VectorsOfTheStandardWithoutFill) {
  // RFC 4648 §10, the "=" fill left off.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base32Encode(Bytes(bytes)), text) << bytes;
    EXPECT_EQ(Base32Decode(text).value(), bytes) << text;
  }
  // Twenty bytes are 32 characters, a key of 160 bits.
  const std::string key(20, '\xff');
  // All bits are set, so every five-bit group is 31, the alphabet's last character.
  EXPECT_EQ(Base32Encode(Bytes(key)), std::string(32, '7'));
}

TEST(Base32, DecodingTakesTypedForms) {
  EXPECT_EQ(Base32Decode("mzxw6ytboi").value(), "foobar");
  // The blank and the fill are skipped wherever they stand.
  EXPECT_EQ(Base32Decode("MZXW 6YQ=").value(), "foob");
  // The digits 0, 1, 8 and 9 are not in the alphabet.
  EXPECT_FALSE(Base32Decode("MZ1W"));
  EXPECT_FALSE(Base32Decode("MZ-W"));
}

}  // namespace
}  // namespace tavrin::util
