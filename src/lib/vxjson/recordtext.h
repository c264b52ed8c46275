// A record decoded straight from its text, without the value model in
// between: DecodeRecord<T>(text) gives what `T v; Decode(text, v)` gives,
// value or error, byte for byte. For a small record read often (a queued
// event) the value model's tree (its nodes, key copies and sorting) costs
// several times the decoding itself.
//
// Only the plain form of a text is read directly: an object whose every key
// names one member exactly, once; strings without escapes; integers without
// fraction or exponent; members of text, boolean, integer, optional, list
// and record types (records with an out-of-line codec included, since that
// codec is the table's). Anything else (an unknown or differently cased
// key, a repeated key, an escape, a value of the wrong kind, bad syntax, a
// member of another type) is decoded again from the start through Decode,
// into a fresh record, so its result and its errors are exactly Decode's.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/vxjson/record.h"

namespace tavrin::vxjson {

namespace text_detail {

// What the direct reader takes: decided by the member types alone.
template <class T>
struct Direct;

template <class T>
constexpr bool FieldsDirect();

template <class T>
concept TableCodec = Record<T> && (!record_detail::HasAdl<T> || requires(const T* p) {
  { JSONCodecFromFields(p) };
});

template <class T>
struct Direct : std::bool_constant<std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                   (std::is_integral_v<T> && !std::is_same_v<T, char>)> {};
template <class T>
struct Direct<std::optional<T>> : Direct<T> {};
template <class T, class A>
struct Direct<std::vector<T, A>> : Direct<T> {};
template <class A>
struct Direct<std::vector<bool, A>> : std::false_type {};  // no element references
template <class T>
requires TableCodec<T>
struct Direct<T> : std::bool_constant<FieldsDirect<T>()> {};

template <class T>
constexpr bool FieldsDirect() {
  bool ok = true;
  size_t n = 0;
  record_detail::ForEachField(T::JSONFields(), [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    ok = ok && !(f.flags & Inline) && Direct<M>::value;
    ++n;
  });
  return ok && n <= 64;  // one bit each for the repeated-key check
}

// The text being read; every reader returns false where the plain form
// ends, and the caller then gives up on the direct path.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  char Next() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool Eat(char c) {
    if (Next() != c) return false;
    ++p_;
    return true;
  }
  bool Word(std::string_view w) {
    if (Next() != w.front() || static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }
  // A string with no escape and no control character (NUL ends a text).
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* from = p_;
    for (; p_ < end_; ++p_) {
      const auto ch = static_cast<unsigned char>(*p_);
      if (ch == '"') {
        out = std::string_view(from, static_cast<size_t>(p_ - from));
        ++p_;
        return true;
      }
      if (ch == '\\' || ch < 0x20) return false;
    }
    return false;
  }
  // -?(0|[1-9][0-9]*) with no fraction or exponent after it.
  bool Integer(std::string_view& out) {
    Next();
    const char* from = p_;
    const char* digits = nullptr;
    const char* q = ScanIntegerPart(p_, end_, digits);
    if (q == digits || (q < end_ && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9')))) return false;
    p_ = q;
    out = std::string_view(from, static_cast<size_t>(q - from));
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

template <class T>
bool Read(Cursor& in, T& v);

template <class T>
bool ReadRecord(Cursor& in, T& v) {
  if (in.Word("null")) return true;  // left as it is, as RecordCodec does
  if (!in.Eat('{')) return false;
  if (in.Eat('}')) return true;
  uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    if (!in.String(key) || !in.Eat(':')) return false;
    bool found = false, ok = true;
    size_t i = 0;
    record_detail::AnyField(T::JSONFields(), [&](const auto& f) {
      if (f.name != key) {
        ++i;
        return false;
      }
      found = true;
      const uint64_t bit = uint64_t{1} << i;
      ok = !(seen & bit) && Read(in, v.*(f.member));
      seen |= bit;
      return true;
    });
    if (!found || !ok) return false;
    if (in.Eat('}')) return true;
    if (!in.Eat(',')) return false;
  }
}

template <class T>
bool Read(Cursor& in, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (in.Word("null")) return true;
    std::string_view s;
    if (!in.String(s)) return false;
    v.assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.Word("null")) return true;
    if (in.Word("true")) return v = true, true;
    if (in.Word("false")) return v = false, true;
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    if (in.Word("null")) return true;
    std::string_view digits;
    if (!in.Integer(digits)) return false;
    // The same conversions and bounds as the integer codec.
    if constexpr (std::is_signed_v<T>) {
      auto got = ParseInt64(digits);
      if (!got || *got < std::numeric_limits<T>::min() || *got > std::numeric_limits<T>::max()) return false;
      v = static_cast<T>(*got);
    } else {
      auto got = ParseUint64(digits);
      if (!got || *got > std::numeric_limits<T>::max()) return false;
      v = static_cast<T>(*got);
    }
    return true;
  } else if constexpr (record_detail::IsOptional<T>::value) {
    if (in.Word("null")) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return Read(in, *v);
  } else if constexpr (record_detail::IsVector<T>::value) {
    if (in.Word("null")) {
      v.clear();
      return true;
    }
    if (!in.Eat('[')) return false;
    v.clear();
    if (in.Eat(']')) return true;
    for (;;) {
      if (!Read(in, v.emplace_back())) return false;
      if (in.Eat(']')) return true;
      if (!in.Eat(',')) return false;
    }
  } else {
    return ReadRecord(in, v);
  }
}

}  // namespace text_detail

// The record read straight from the text where it can be; the result (the
// record, or the error) is that of Decode into a fresh record.
template <Record T>
requires std::is_default_constructible_v<T> util::Result<T> DecodeRecord(std::string_view text) {
  if constexpr (text_detail::Direct<T>::value) {
    T direct{};
    text_detail::Cursor in(text);
    if (text_detail::ReadRecord(in, direct)) return direct;
  }
  T v{};
  if (auto st = Decode(text, v); !st) return util::Fail(st.error());
  return v;
}

}  // namespace tavrin::vxjson
