/*
 * Orders two version texts by Semantic Versioning precedence. CompareVersions adds a missing "v",
 * parses both texts, and compares major, minor and patch before the pre-release identifiers. The
 * Take helpers consume the front of a shared view, so Parse walks the text once from left to right
 * and accepts it only when nothing is left. Parsed fields are views, not copies, and numbers stay
 * text throughout.
 */
#include "lib/util/version.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrin::util {

namespace {

struct Version {
  // Views into the text given to Parse, which must outlive the Version.
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;  // empty: a release
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// A numeric field: digits, no leading zero unless it is "0".
bool TakeNumber(std::string_view& s, std::string_view& out) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // "0" passes with i = 1; "01" gives i = 2 with a zero in front and is refused.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  out = s.substr(0, i);
  s.remove_prefix(i);
  return true;
}

// Dot-separated non-empty identifiers up to `stop` or the end.
bool TakeIdents(std::string_view& s, char stop, bool numeric_rule, std::vector<std::string_view>* out) {
  // Without a stop character, end is npos and the whole rest is taken. The stop character itself
  // stays in s for the caller to see.
  size_t end = s.find(stop);
  std::string_view all = s.substr(0, end);
  s.remove_prefix(all.size());
  while (true) {
    size_t dot = all.find('.');
    std::string_view id = all.substr(0, dot);
    // Refuses "1.0.0-" as well as a doubled or trailing dot such as "rc..1" or "rc.".
    if (id.empty()) return false;
    for (char c : id)
      if (!IsIdentChar(c)) return false;
    if (numeric_rule && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (out) out->push_back(id);
    if (dot == std::string_view::npos) return true;
    all.remove_prefix(dot + 1);
  }
}

std::optional<Version> Parse(std::string_view s) {
  if (s.empty() || s[0] != 'v') return std::nullopt;
  s.remove_prefix(1);
  Version v;
  if (!TakeNumber(s, v.major)) return std::nullopt;
  if (s.empty()) {
    // A short form must end here: in "1.2-rc" the rest after the minor number is "-rc", which
    // fails the test for a dot.
    v.minor = v.patch = "0";
    return v;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, v.minor)) return std::nullopt;
  if (s.empty()) {
    v.patch = "0";
    return v;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, v.patch)) return std::nullopt;
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    if (!TakeIdents(s, '+', true, &v.pre)) return std::nullopt;
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Build metadata is checked but not kept, so it cannot affect the order. A NUL in the text
    // would stop the scan and be refused by the emptiness check below.
    if (!TakeIdents(s, '\0', false, nullptr)) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

// Numeric texts without leading zeros: the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Comparing by length and then by character avoids conversion to an integer, so a number of 21
  // digits cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release follows its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = AllDigits(a[i]), nb = AllDigits(b[i]);
    int c;
    if (na && nb) {
      c = CompareNumbers(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // All shared identifiers are equal, so the shorter list sorts first: "alpha" before "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

std::string WithV(std::string_view s) {
  if (!s.empty() && s[0] == 'v') return std::string(s);
  // Appended rather than "v" + string: GCC 12 warns falsely about the
  // insert that operator+ inlines (-Wstringop-overflow).
  std::string out;
  out.reserve(s.size() + 1);
  out += 'v';
  out += s;
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  // These strings own the characters that va and vb point into, so they must stay alive until the
  // comparison is done.
  const std::string ta = WithV(a), tb = WithV(b);
  auto va = Parse(ta), vb = Parse(tb);
  if (!va || !vb) {
    if (!va && !vb) return 0;
    return va ? 1 : -1;
  }
  if (int c = CompareNumbers(va->major, vb->major)) return c;
  if (int c = CompareNumbers(va->minor, vb->minor)) return c;
  if (int c = CompareNumbers(va->patch, vb->patch)) return c;
  return ComparePre(va->pre, vb->pre);
}

}  // namespace tavrin::util
