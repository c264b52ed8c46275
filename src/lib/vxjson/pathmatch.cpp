#include "lib/vxjson/pathmatch.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tavrin::vxjson {

const util::Error ErrBadPattern = util::Error::Sentinel("syntax error in pattern");

namespace {

// One code point from the front of `s` (advanced past it). Bytes that do not
// form UTF-8 are taken one at a time, each standing for itself.
char32_t NextRune(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 1;
  char32_t r = b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
  }
  if (len > 1) {
    bool ok = s.size() >= len;
    for (size_t i = 1; ok && i < len; ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const char32_t min = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0x80;
    if (!ok || r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
      len = 1;
      r = 0xDC00 | b0;  // a value no real character of the name can have
    }
  } else if (b0 >= 0x80) {
    r = 0xDC00 | b0;
  }
  s.remove_prefix(len);
  return r;
}

struct Token {
  enum Kind { Star, Any, Rune, Class } kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// A possibly escaped character inside a class; "-" and "]" must be escaped.
util::Result<char32_t> ClassRune(std::string_view& p) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return util::Fail(ErrBadPattern);
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return util::Fail(ErrBadPattern);
  }
  return NextRune(p);
}

util::Result<std::vector<Token>> Compile(std::string_view p) {
  std::vector<Token> out;
  while (!p.empty()) {
    switch (p[0]) {
      case '*':
        p.remove_prefix(1);
        if (out.empty() || out.back().kind != Token::Star) out.push_back({Token::Star});
        break;
      case '?':
        p.remove_prefix(1);
        out.push_back({Token::Any});
        break;
      case '\\':
        p.remove_prefix(1);
        if (p.empty()) return util::Fail(ErrBadPattern);
        out.push_back({Token::Rune, NextRune(p)});
        break;
      case '[': {
        p.remove_prefix(1);
        Token t{Token::Class};
        if (!p.empty() && p[0] == '^') {
          t.negated = true;
          p.remove_prefix(1);
        }
        for (;;) {
          if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
            p.remove_prefix(1);
            break;
          }
          auto lo = ClassRune(p);
          if (!lo) return util::Fail(lo.error());
          char32_t hi = *lo;
          if (!p.empty() && p[0] == '-') {
            p.remove_prefix(1);
            auto h = ClassRune(p);
            if (!h) return util::Fail(h.error());
            hi = *h;
          }
          t.ranges.emplace_back(*lo, hi);
        }
        out.push_back(std::move(t));
        break;
      }
      default: out.push_back({Token::Rune, NextRune(p)});
    }
  }
  return out;
}

bool MatchOne(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::Any: return r != U'/';
    case Token::Rune: return r == t.rune;
    case Token::Class: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) in = in || (lo <= r && r <= hi);
      return in != t.negated;
    }
    case Token::Star: break;
  }
  return false;
}

}  // namespace

util::Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  auto tokens = Compile(pattern);
  if (!tokens) return util::Fail(tokens.error());

  std::vector<char32_t> runes;
  for (std::string_view s = name; !s.empty();) runes.push_back(NextRune(s));

  // reach[i]: the tokens so far can match exactly the first i characters.
  // One pass per token keeps the work linear in pattern times name, with no
  // backtracking blow-up on patterns such as "*a*a*a*b".
  const size_t n = runes.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& t : *tokens) {
    std::fill(next.begin(), next.end(), 0);
    if (t.kind == Token::Star) {
      for (size_t i = 0; i <= n; ++i) {
        if (reach[i])
          next[i] = 1;
        else if (i > 0 && next[i - 1] && runes[i - 1] != U'/')
          next[i] = 1;
      }
    } else {
      for (size_t i = 0; i < n; ++i)
        if (reach[i] && MatchOne(t, runes[i])) next[i + 1] = 1;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace tavrin::vxjson
