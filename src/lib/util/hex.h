// Hexadecimal text of byte strings. Encoding writes lower-case digits. Decoding reads pairs of digits from the left; by
// default either case is a digit, and a stored format whose reader has always refused upper case asks for that with
// `HexDecodeOptions::lower_case_only`. A byte that is not a digit is an error naming it and its offset
// ("invalid byte \"z\" at offset 0"); an odd length whose digits are all
// valid is "odd length hex string".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::util {

// The value of one hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two digits of `b`: lower case, or upper case where a format
// asks for it (percent-encoding).
inline void AppendHexByte(std::string& out, uint8_t b, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);

struct HexDecodeOptions {
  // "A"-"F" are not digits (the stored form was always written lower case,
  // and the reader never accepted anything else).
  bool lower_case_only = false;
};

Result<std::string> HexDecode(std::string_view hex, HexDecodeOptions opts = {});

}  // namespace tavrin::util
