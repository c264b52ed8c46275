// Typed statement values (null, 64-bit integer, double, text, blob) and the
// conversions that reading a column into a C++ variable performs.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::sql {

using Blob = std::vector<uint8_t>;

class Value {
 public:
  enum class Type { Null, Int, Float, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(ToInt64(i)) {}
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  // A point in time is stored as SQLite's date-and-time text in UTC with
  // the zone written out: "2026-03-01 12:30:05.25+00:00" (up to nine
  // fractional digits, no trailing zeros). Being UTC, it orders as text
  // against CURRENT_TIMESTAMP's "2026-03-01 12:30:05".
  Value(std::chrono::system_clock::time_point t);
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // Copies and moves are compiled once, in value.cpp. Inlined into their
  // callers, GCC 12 reports the variant's inactive alternatives as
  // uninitialized or overflowing (false -Wmaybe-uninitialized and
  // -Wstringop-overflow in Release builds, at every push_back of a value).
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Bytes(std::string_view bytes) { return Value(Blob(bytes.begin(), bytes.end())); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  // The held value; only valid for the matching type().
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  // The held text moved out, leaving it empty; only valid for Text.
  std::string take_text() { return std::move(std::get<std::string>(v_)); }
  const Blob& blob() const { return std::get<Blob>(v_); }

  // The value as it shows in log lines and error texts.
  std::string String() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  template <class I>
  static int64_t ToInt64(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      // A silent wrap into a negative number would store a wrong value.
      if (i > static_cast<uint64_t>(INT64_MAX)) throw std::out_of_range("unsigned value above the 64-bit signed range");
    }
    return static_cast<int64_t>(i);
  }

  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Args = std::vector<Value>;

// Column conversions. Each fails with a text naming the value and the target
// (NULL into a non-optional target, text that does not read as the number or
// boolean asked for).
util::Status ScanInto(const Value& v, int64_t& out);
util::Status ScanInto(const Value& v, double& out);
util::Status ScanInto(const Value& v, bool& out);
util::Status ScanInto(const Value& v, std::string& out);
util::Status ScanInto(const Value& v, Blob& out);
util::Status ScanInto(const Value& v, Value& out);
// Reads "YYYY-MM-DD HH:MM:SS" with an optional fraction and an optional
// zone ("Z", "+hh:mm", "-hh:mm", "+hhmm"), a "T" also accepted between date
// and time; an integer as seconds since the epoch.
util::Status ScanInto(const Value& v, std::chrono::system_clock::time_point& out);

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, int64_t>) util::Status ScanInto(const Value& v, I& out) {
  int64_t wide = 0;
  if (auto st = ScanInto(v, wide); !st) return st;
  if (!std::in_range<I>(wide)) return util::Fail("converting " + v.String() + ": value out of range");
  out = static_cast<I>(wide);
  return util::Ok();
}

template <class T>
util::Status ScanInto(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return util::Ok();
  }
  T inner{};
  if (auto st = ScanInto(v, inner); !st) return st;
  out = std::move(inner);
  return util::Ok();
}

}  // namespace tavrin::sql
