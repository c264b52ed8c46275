/*
 * Turns stored values into C++ variables and points in time into text and back. The ScanInto()
 * overloads switch on the type of the value and either fill their target or fail with a text built
 * by NullInto() or Syntax(), which show the value through String(). Text and blobs share one path
 * through TextOf(), so a number or a time reads the same from either. Times are written by
 * SQLiteTimeText() and read by ParseSQLiteTime(), which accepts more forms than the writer
 * produces.
 */
#include "lib/sql/value.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "lib/util/civil.h"
#include "lib/util/gofmt.h"

namespace tavrin::sql {

std::string Value::String() const {
  // type() is the variant's index cast to Type, so these cases hold only while the enumerators
  // keep the order of the variant's alternatives. Text is quoted, which tells the text "5" from
  // the integer 5 in a message.
  switch (type()) {
    case Type::Null: return "NULL";
    case Type::Int: return std::to_string(int_value());
    case Type::Float: return util::Sprintf("%v", float_value());
    case Type::Text: return util::Quote(text());
    case Type::Blob: return util::Sprintf("[]byte(%q)", std::string(blob().begin(), blob().end()));
  }
  return "?";
}

namespace {

using SysTime = std::chrono::system_clock::time_point;

std::string SQLiteTimeText(SysTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. A quarter second
  // before the epoch gives secs 0 and frac -250000000, which becomes secs -1 and frac 750000000:
  // "1969-12-31 23:59:59.75+00:00".
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The padding to nine digits keeps leading zeros: 5 ms is 5000000, then "005000000", then
    // ".005". As frac is not 0, the trimming stops at a digit before the string runs empty.
    std::string digits = util::Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "+00:00";
}

// Reads `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Moves `pos` only on a match, so a caller can also use it to skip an optional character.
bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Reads the whole of `s` or nothing: each part moves `pos` on, and anything left at the end fails
// the parse.
std::optional<SysTime> ParseSQLiteTime(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return std::nullopt;
  ++pos;
  if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, second))
    return std::nullopt;
  // The month is checked first, so DaysInMonth() is asked only about months 1 to 12. Second 60
  // passes, the way a leap second is written.
  if (month < 1 || month > 12 || day < 1 || day > util::DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The scale is the worth of the next digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, together 250000000. After nine digits it has fallen to 0, so further digits are
    // consumed but add nothing.
    int64_t scale = 100000000;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  // Text without a zone keeps offset 0 and so reads as UTC, which fits CURRENT_TIMESTAMP.
  int offset = 0;
  if (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!Digits(s, pos, 2, oh)) return std::nullopt;
      (void)Expect(s, pos, ':');
      if (!Digits(s, pos, 2, om)) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The zone is taken off to reach UTC: "12:30:05+02:00" has offset 7200 and becomes 10:30:05.
  const int64_t secs = util::CivilSeconds(year, month, day, hour, minute, second) - offset;
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

util::Status NullInto(std::string_view target) {
  return util::Fail(util::Sprintf("converting NULL to %s is unsupported", target));
}

util::Status Syntax(const Value& v, std::string_view target) {
  return util::Fail(util::Sprintf("converting %s to %s: invalid syntax", v.String(), target));
}

// The view points into `v` and lives no longer than it. For Text and Blob only: on another type
// blob() throws std::bad_variant_access.
std::string_view TextOf(const Value& v) {
  if (v.type() == Value::Type::Text) return v.text();
  return std::string_view(reinterpret_cast<const char*>(v.blob().data()), v.blob().size());
}

}  // namespace

util::Status ScanInto(const Value& v, int64_t& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("int64");
    case Value::Type::Int: out = v.int_value(); return util::Ok();
    case Value::Type::Float: {
      double d = v.float_value();
      // Only whole numbers within range read as integers.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return Syntax(v, "int64");
      // The check above makes this cast defined. 2^63 itself is excluded because INT64_MAX has no
      // exact double and would round up to it; NaN fails as it differs from itself.
      out = static_cast<int64_t>(d);
      return util::Ok();
    }
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = TextOf(v);
      std::string_view digits = s;
      // std::from_chars takes a minus but no plus, so one plus is removed by hand. "+5" reads as
      // 5, while "+-5" has to be refused here or it would read as -5.
      const bool plus = !digits.empty() && digits.front() == '+';
      if (plus) digits.remove_prefix(1);
      if (digits.empty() || (plus && digits.front() == '-')) return Syntax(v, "int64");
      int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range)
        return util::Fail(util::Sprintf("converting %s to int64: value out of range", v.String()));
      // Every character must have been used: "12a" and "12 " fail, and `out` stays as it was.
      if (ec != std::errc() || p != digits.data() + digits.size()) return Syntax(v, "int64");
      out = n;
      return util::Ok();
    }
  }
  return Syntax(v, "int64");
}

util::Status ScanInto(const Value& v, double& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("float64");
    case Value::Type::Int: out = static_cast<double>(v.int_value()); return util::Ok();
    case Value::Type::Float: out = v.float_value(); return util::Ok();
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string s(TextOf(v));
      // strtod would skip leading white space by itself, so it is refused beforehand.
      if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return Syntax(v, "float64");
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(s.c_str(), &end);
      // Also catches a NUL byte inside the text, where strtod stops short of the full size.
      if (end != s.c_str() + s.size()) return Syntax(v, "float64");
      // ERANGE is set for underflow too, hence the test for infinity: "1e999" fails, while a
      // number too small for a double is kept as the tiny value or zero strtod returns. The
      // literal "inf" passes, since it sets no error.
      if (errno == ERANGE && std::isinf(d))
        return util::Fail(util::Sprintf("converting %s to float64: value out of range", v.String()));
      out = d;
      return util::Ok();
    }
  }
  return Syntax(v, "float64");
}

// Only the listed spellings count, so "yes", "tRUE" and the integer 2 fail, as does any float,
// even 1.0.
util::Status ScanInto(const Value& v, bool& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("bool");
    case Value::Type::Int:
      if (v.int_value() == 0 || v.int_value() == 1) {
        out = v.int_value() == 1;
        return util::Ok();
      }
      break;
    case Value::Type::Float: break;
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = TextOf(v);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return util::Ok();
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return util::Ok();
      }
      break;
    }
  }
  return util::Fail(util::Sprintf("couldn't convert %s into type bool", v.String()));
}

util::Status ScanInto(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("string");
    case Value::Type::Int: out = std::to_string(v.int_value()); return util::Ok();
    case Value::Type::Float: out = util::Sprintf("%v", v.float_value()); return util::Ok();
    case Value::Type::Text: out = v.text(); return util::Ok();
    case Value::Type::Blob: out.assign(v.blob().begin(), v.blob().end()); return util::Ok();
  }
  return util::Ok();
}

util::Status ScanInto(const Value& v, Blob& out) {
  switch (v.type()) {
    // NULL reads as an empty blob without an error, so the caller cannot tell the two apart; a
    // std::optional<Blob> target can.
    case Value::Type::Null: out.clear(); return util::Ok();
    case Value::Type::Text: out.assign(v.text().begin(), v.text().end()); return util::Ok();
    case Value::Type::Blob: out = v.blob(); return util::Ok();
    case Value::Type::Int:
    case Value::Type::Float: {
      // Numbers become the bytes of their decimal text by way of the string overload: the integer
      // 42 gives '4', '2'.
      std::string s;
      (void)ScanInto(v, s);
      out.assign(s.begin(), s.end());
      return util::Ok();
    }
  }
  return util::Ok();
}

util::Status ScanInto(const Value& v, Value& out) {
  out = v;
  return util::Ok();
}

// The result is an ordinary Text value; nothing marks it as a time afterwards.
Value::Value(std::chrono::system_clock::time_point t) : v_(SQLiteTimeText(t)) {}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// `out` changes only on success. A date without a time of day fails, as does a float.
util::Status ScanInto(const Value& v, std::chrono::system_clock::time_point& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("time");
    case Value::Type::Int: out = SysTime(std::chrono::seconds(v.int_value())); return util::Ok();
    case Value::Type::Text:
    case Value::Type::Blob:
      if (auto t = ParseSQLiteTime(TextOf(v))) {
        out = *t;
        return util::Ok();
      }
      break;
    case Value::Type::Float: break;
  }
  return Syntax(v, "time");
}

}  // namespace tavrin::sql
