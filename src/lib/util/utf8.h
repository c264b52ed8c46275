// UTF-8 in the form the system's texts use: a byte that does not start a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included) decodes as U+FFFD of length 1, so that scanning never skips
// bytes it cannot read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::util {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t len;  // bytes taken, at least 1
  // Whether the bytes were a well-formed sequence (U+FFFD written as such is).
  bool valid() const { return value != kRuneError || len != 1; }
};

// The character at s[i], which must be inside s.
Rune DecodeRune(std::string_view s, size_t i);

// Appends the encoding of r; values that are not characters become U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace tavrin::util
