/*
 * Turns number text into integers and doubles and back. The parsers check the characters
 * themselves and leave the conversion to std::from_chars, telling malformed text from a value out
 * of range; both errors quote the text as it was passed in, sign included. Of the two formatters,
 * the JSON one uses exponent notation for very small and very large values and hands the rest to
 * the other.
 */
#include "lib/vxjson/numparse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::vxjson {

namespace {

util::Error NumberSyntaxError(std::string_view fn, std::string_view text) {
  return util::Errorf("strconv.%s: parsing %q: invalid syntax", fn, text);
}
util::Error RangeError(std::string_view fn, std::string_view text) {
  return util::Errorf("strconv.%s: parsing %q: value out of range", fn, text);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

util::Result<uint64_t> ParseUint64(std::string_view text) {
  // from_chars alone would stop at the first other character and take "12x" as 12.
  if (!AllDigits(text)) return std::unexpected(NumberSyntaxError("ParseUint", text));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError("ParseUint", text));
  return v;
}

util::Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return std::unexpected(NumberSyntaxError("ParseInt", text));
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The magnitude 9223372036854775808 is kMaxPos + 1 and passes only with a minus sign. On
  // overflow from_chars leaves u at 0, so ec must be tested as well.
  if (ec == std::errc::result_out_of_range || u > kMaxPos + (neg ? 1 : 0))
    return std::unexpected(RangeError("ParseInt", text));
  // That magnitude does not fit a positive int64_t, so the minimum is returned directly instead of
  // by negation.
  if (neg) return u == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  return static_cast<int64_t>(u);
}

util::Result<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(NumberSyntaxError("ParseFloat", text));
  std::string lower = util::ToLower(s);
  if (lower == "inf" || lower == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would take "inf"/"nan" spellings and hex forms we do not want.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::unexpected(NumberSyntaxError("ParseFloat", text));
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // A partial read is a syntax error: "1.5e3-2" passes the character check, but from_chars stops
  // at the second sign.
  if (p != s.data() + s.size() || ec == std::errc::invalid_argument)
    return std::unexpected(NumberSyntaxError("ParseFloat", text));
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t e = s.find_first_of("eE");
    // from_chars reports both cases with the same code; "1e-400" goes on to become 0, "1e400" is
    // refused.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!tiny) return std::unexpected(RangeError("ParseFloat", text));
    d = 0;
  }
  return neg ? -d : d;
}

std::string FormatFloatShortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every leading zero, so a double near 1e-308 needs over 300
  // characters.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, p);
}

std::string FormatFloatJSON(double d) {
  double a = std::fabs(d);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, p);
    // "1e-07" -> "1e-7"
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits; only a negative exponent with a leading zero
    // is shortened, so "1e-10" and "1e+21" stay.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  return FormatFloatShortest(d);
}

}  // namespace tavrin::vxjson
