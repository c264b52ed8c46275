// Scanning helpers that the rule and modifier readers share: byte classes,
// the escape rule, bracket matching and characters for messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/util/utf8.h"

namespace tavrin::updater::suricata::scan {

inline constexpr size_t npos = std::string_view::npos;

// A set of bytes as a lookup table.
struct CharSet {
  bool has[256] = {};
  constexpr explicit CharSet(std::string_view chars) {
    for (char c : chars) has[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
};

// Blanks between words: space, tab, carriage return.
inline bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(int c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

// Whether s[i] is escaped: preceded by an odd run of backslashes that starts
// at or after `from`. So "\\" is an escaped backslash that escapes nothing.
inline bool Escaped(std::string_view s, size_t i, size_t from = 0) {
  size_t n = 0;
  while (i > from + n && s[i - 1 - n] == '\\') ++n;
  return n & 1;
}

// The first byte at or after `from` that is in `set` and not escaped, or npos.
inline size_t FindUnescaped(std::string_view s, size_t from, const CharSet& set) {
  const char* d = s.data();
  for (size_t i = from, n = s.size(); i < n; ++i)
    if (set(d[i]) && !Escaped(s, i)) return i;
  return npos;
}

// At the "[" at s[pos]: the position after the "]" that closes it (brackets
// nest, escapes are not considered), or npos when a line feed, a carriage
// return or the end comes first.
inline size_t MatchBracket(std::string_view s, size_t pos) {
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return i + 1;
    } else if (c == '\n' || c == '\r') {
      return npos;
    }
  }
  return npos;
}

// Where a reader of one text stands: the text, the start of the pending
// token and the reading position, with the moves the rule and modifier
// readers both make.
class Cursor {
 protected:
  int Peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  bool Escaped(size_t i) const { return scan::Escaped(in_, i); }
  size_t FindUnescaped(size_t from, const CharSet& set) const { return scan::FindUnescaped(in_, from, set); }
  // Past the blanks at the reading position; IgnoreSpace also leaves them
  // out of the pending token.
  void AcceptSpace() {
    while (pos_ < in_.size() && IsBlank(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  }
  void IgnoreSpace() {
    AcceptSpace();
    start_ = pos_;
  }

  std::string_view in_;
  size_t start_ = 0, pos_ = 0;
};

// The character at s[i] as text (one UTF-8 sequence, else the one byte) and
// as a code point, for messages.
inline std::string CharAt(std::string_view s, size_t i) { return std::string(s.substr(i, util::DecodeRune(s, i).len)); }
inline char32_t RuneAt(std::string_view s, size_t i) { return util::DecodeRune(s, i).value; }

}  // namespace tavrin::updater::suricata::scan
