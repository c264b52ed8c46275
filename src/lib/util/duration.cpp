/*
 * Converts time spans between text, JSON and a signed 64-bit count of nanoseconds. A leading day
 * part is split off and read here as a decimal, the rest goes to ParseDuration, and the two are
 * summed in long double so that the range can be checked before narrowing. UnmarshalJSON takes a
 * number or a string and stores into ns_ only after the value has proved valid.
 */
#include "lib/util/duration.h"

#include <cmath>
#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "lib/util/timefmt.h"

namespace tavrin::util {

namespace {

constexpr int64_t kDay = 24LL * 3600 * 1'000'000'000;

// A plain decimal with an optional sign and fraction ("1", "-1.5", ".5").
bool ParseDecimal(std::string_view s, long double& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long double v = 0, scale = 1;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        // scale is the weight of the current fraction digit: in "1.25" the 2 adds 2 * 0.1 and the
        // 5 adds 5 * 0.01.
        scale /= 10;
        v += (c - '0') * scale;
      } else {
        v = v * 10 + (c - '0');
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // An empty text, a lone sign or a lone point has no digit and fails.
  if (!digits) return false;
  out = neg ? -v : v;
  return true;
}

// Where the first unit letter (d, h, m, s, u or µ) is, npos when none.
size_t FirstUnitLetter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'd' || c == 'h' || c == 'm' || c == 's' || c == 'u') return i;
    // µ as MICRO SIGN (C2 B5) or GREEK SMALL LETTER MU (CE BC)
    if (i + 1 < s.size() && ((c == '\xC2' && s[i + 1] == '\xB5') || (c == '\xCE' && s[i + 1] == '\xBC'))) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view text) {
  size_t d = FirstUnitLetter(text);
  // Only a 'd' that is the first unit letter and has text before it starts a day part. "2d3h"
  // splits at index 1, while in "1h2d" the 'h' comes first and the whole text goes to
  // ParseDuration.
  if (d == std::string_view::npos || d == 0 || text[d] != 'd') {
    auto v = ParseDuration(text);
    if (!v) return Fail(errorInvalidDuration);
    return *v;
  }
  long double days;
  if (!ParseDecimal(text.substr(0, d), days)) return Fail(errorInvalidDuration);
  long double total = days * static_cast<long double>(kDay);
  std::string_view rest = text.substr(d + 1);
  if (!rest.empty()) {
    auto v = ParseDuration(rest);
    if (!v) return Fail(errorInvalidDuration);
    total += static_cast<long double>(v->count());
  }
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<int64_t>::max());
  // The negated comparison also refuses a NaN, which would pass a plain test for being too large.
  if (!(total <= kMax && total >= -kMax)) return Fail(errorInvalidDuration);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llroundl(total)));
}

std::string Duration::String() const { return FormatDuration(value()); }

std::string Duration::MarshalJSON() const { return "\"" + String() + "\""; }

Status Duration::UnmarshalJSON(std::string_view json) {
  rapidjson::Document doc;
  // The length is passed along because a string_view need not end in a NUL.
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError())
    return Fail(std::string("invalid JSON at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
                rapidjson::GetParseError_En(doc.GetParseError()));
  if (doc.IsNumber()) {
    // Integers that fit are taken directly, since a double cannot hold every 64-bit integer
    // exactly.
    if (doc.IsInt64()) {
      ns_ = doc.GetInt64();
      return Ok();
    }
    // trunc cuts towards zero, so -7.9 gives -7.
    double v = std::trunc(doc.GetDouble());
    // 2^63 itself is out of range; anything below it converts exactly.
    if (!(v < 9223372036854775808.0 && v >= -9223372036854775808.0)) return Fail(errorInvalidDuration);
    ns_ = static_cast<int64_t>(v);
    return Ok();
  }
  if (doc.IsString()) {
    auto v = ParseDurationWithDays(std::string_view(doc.GetString(), doc.GetStringLength()));
    if (!v) return Fail(v.error());
    ns_ = v->count();
    return Ok();
  }
  return Fail(errorInvalidDuration);
}

}  // namespace tavrin::util
