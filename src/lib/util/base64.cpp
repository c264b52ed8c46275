/*
 * Encodes and decodes base64 in groups of three bytes and four characters, in the standard and the
 * URL form. The URL functions are wrappers: they swap the two differing characters and drop or
 * restore the "=" fill around the standard ones. Standard decoding skips line breaks and demands
 * full padding, while the URL form refuses both.
 */
#include "lib/util/base64.h"

#include <array>

#include "lib/util/gofmt.h"

namespace tavrin::util {

std::string Base64Encode(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i) {
    // Missing bytes count as zero: "f" is 0x660000, whose top two groups are 25 (Z) and 32 (g),
    // giving "Zg==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::array<int, 4> quad{};
  size_t n = 0;
  size_t pad = 0;
  size_t offset = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only stand third or fourth in a group, as one byte already needs two
      // characters.
      if (n < 2) return Fail(Sprintf("illegal base64 data at input byte %d", i));
      quad[n++] = 0;
      ++pad;
    } else {
      int d = digit(c);
      // A digit after "=" in the same group is refused here too.
      if (d < 0 || pad > 0) return Fail(Sprintf("illegal base64 data at input byte %d", i));
      quad[n++] = d;
    }
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>(v >> 16));
      // Each "=" takes one byte off the group, so "Zg==" yields only "f".
      if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
      if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
      n = 0;
      // Marks the end of the last full group, where the check for trailing characters begins.
      offset = i + 1;
      if (pad > 0) break;
    }
  }
  // Anything after the padding, or an unfinished group, is malformed.
  for (size_t i = offset; pad > 0 && i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') return Fail(Sprintf("illegal base64 data at input byte %d", i));
  if (n != 0) return Fail(Sprintf("illegal base64 data at input byte %d", text.size()));
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    // The standard alphabet's own characters must be refused before the swap, or both spellings
    // would decode.
    if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') return Fail(Error("illegal base64url data"));
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // One character left over carries six bits, too few for a byte; two or three are filled up
  // below.
  if (s.size() % 4 == 1) return Fail(Error("illegal base64url data"));
  while (s.size() % 4 != 0) s.push_back('=');
  return Base64Decode(s);
}

}  // namespace tavrin::util
