#include "updater/suricata/glob.h"

#include <optional>

#include "lib/util/utf8.h"

namespace tavrin::updater::suricata::glob {
namespace {

// One UTF-8 character at s[i]: its code point and length (1 for bad bytes).
char32_t Rune(std::string_view s, size_t i, size_t& len) {
  const util::Rune r = util::DecodeRune(s, i);
  len = r.len;
  return r.value;
}

// Reads one class character (possibly escaped) at p[i]; nullopt when the
// pattern ends or the character cannot stand there.
std::optional<char32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size()) return std::nullopt;
  if (p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  size_t len;
  char32_t r = Rune(p, i, len);
  i += len;
  return r;
}

// Parses the class starting after "[" at p[i]; sets `matched` for rune r
// and leaves i after "]". False on a syntax error.
bool Class(std::string_view p, size_t& i, char32_t r, bool& matched) {
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (true) {
    if (i < p.size() && p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto lo = ClassChar(p, i);
    if (!lo) return false;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto h = ClassChar(p, i);
      if (!h) return false;
      hi = *h;
    }
    if (*lo <= r && r <= hi) hit = true;
  }
  matched = hit != negate;
  return true;
}

// Matches one pattern element at p[pi] (not "*") against the rune r;
// advances pi past the element. The pattern has been validated.
bool MatchOne(std::string_view p, size_t& pi, char32_t r) {
  char c = p[pi];
  if (c == '?') {
    ++pi;
    return true;
  }
  if (c == '[') {
    ++pi;
    bool m = false;
    return Class(p, pi, r, m) && m;
  }
  if (c == '\\') ++pi;
  size_t plen;
  char32_t pr = Rune(p, pi, plen);
  pi += plen;
  return pr == r;
}

// Greedy matching with one backtrack point (the last "*"): linear in the
// product of the lengths at worst, never exponential.
bool MatchValid(std::string_view p, std::string_view n) {
  constexpr size_t none = std::string_view::npos;
  size_t pi = 0, ni = 0, star_pi = none, star_ni = 0;
  while (ni < n.size()) {
    size_t len;
    char32_t r = Rune(n, ni, len);
    if (pi < p.size()) {
      if (p[pi] == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_pi = pi;
        star_ni = ni;
        continue;
      }
      size_t next = pi;
      if (MatchOne(p, next, r)) {
        pi = next;
        ni += len;
        continue;
      }
    }
    if (star_pi == none) return false;
    size_t slen;
    Rune(n, star_ni, slen);
    star_ni += slen;
    ni = star_ni;
    pi = star_pi;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

util::Status Validate(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return util::Fail("syntax error in pattern");
      size_t len;
      Rune(p, i + 1, len);
      i += 1 + len;
    } else if (c == '[') {
      ++i;
      bool m;
      if (!Class(p, i, 0, m)) return util::Fail("syntax error in pattern");
    } else {
      ++i;
    }
  }
  return util::Ok();
}

bool Match(std::string_view pattern, std::string_view name) {
  if (!Validate(pattern)) return false;
  return MatchValid(pattern, name);
}

}  // namespace tavrin::updater::suricata::glob
