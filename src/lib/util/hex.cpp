/*
 * Converts between raw bytes and hexadecimal text through the digit helpers of the header.
 * Decoding stops at the first bad digit from the left and returns an error instead of the bytes
 * decoded so far.
 */
#include "lib/util/hex.h"

#include "lib/util/gofmt.h"

namespace tavrin::util {

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) AppendHexByte(out, b);
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view hex, HexDecodeOptions opts) {
  auto digit = [&](char c) { return opts.lower_case_only && c >= 'A' && c <= 'F' ? -1 : HexDigitValue(c); };
  auto invalid = [&](size_t at) { return Fail(Sprintf("invalid byte %q at offset %d", std::string(1, hex[at]), at)); };
  std::string out;
  out.reserve(hex.size() / 2);
  // Comparing i + 1 keeps empty input out of the loop and leaves an odd last digit for the check
  // below.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0) return invalid(i);
    if (lo < 0) return invalid(i + 1);
    // "61" gives 6 << 4 | 1, which is 97, the letter a.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) {
    if (digit(hex.back()) < 0) return invalid(hex.size() - 1);
    return Fail("odd length hex string");
  }
  return out;
}

}  // namespace tavrin::util
