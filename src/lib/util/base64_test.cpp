/*
 * Checks the standard and the URL-safe codec against fixed pairs of plain and encoded text, then
 * against malformed input. Each row is encoded and decoded, so one pair pins both directions.
 * Inputs of zero to three bytes reach each padding length, and the bytes 00 FF FE produce the two
 * characters in which the alphabets differ.
 */
#include "lib/util/base64.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar") << "line breaks are skipped";
  // Offsets count from zero: "Zm9" runs out at byte 3, and in "Zg==Zg==" the text after the
  // padding starts at byte 4.
  const std::pair<const char*, const char*> bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"=Zg=", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, message] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), message) << text;
  }
}

TEST(Base64URL, UsesTheSafeAlphabetWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe", 3), "AP_-"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64URLEncode(plain), encoded);
    EXPECT_EQ(Base64URLDecode(encoded).value(), plain);
  }
  // The standard alphabet, padding, line breaks and a lone trailing
  // character are no URL-safe encoding.
  for (const char* bad : {"AP/+", "Zg==", "Zm9v\nYmFy", "Zm9vY"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::util
