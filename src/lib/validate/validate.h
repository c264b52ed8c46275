// The struct validator: request records declare their validation rules next
// to their JSON fields, and Struct checks every rule of a record at once.
//
//   struct Tag {
//     std::string Name, ColorCode;
//     static constexpr auto ValidationRules() {
//       using namespace validate;
//       return Rules(Rule("name", &Tag::Name, Required, Min(1)),
//                    Rule("color-code", &Tag::ColorCode, Required, HexColor));
//     }
//   };
//
// A rule names the member by its JSON key, so that a refusal names the
// field as the client wrote it. The checks, by the member's kind:
//   Required  text not empty, number not 0, list not empty, optional present
//   Min(n)    text of at least n characters (code points), number >= n,
//             list of at least n entries
//   Max(n)    the same, at most n
//   NotBlank  text with a character other than a blank (space, tab, line
//             break, vertical tab, form feed); an empty text fails too
//   HexColor  "#" and 3, 4, 6 or 8 hexadecimal digits
//   IfPresent placed first: an absent optional passes the member's checks
// An absent optional member fails its first check (a rule on an optional
// member demands the member) unless the rule starts with IfPresent; a
// present one is checked as its value. A member's checks stop at its first
// failure.
//
// Names and free texts that outside callers write are bounded with
// Max(kMaxNameLength) and Max(kMaxTextLength): every list a client reads
// carries what any other client wrote, so one hostile writer must not be
// able to grow it without limit. The bounds are checked when a request is
// bound, never when stored records are read: a longer name already stored
// still loads and lists.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::validate {

// The bound of a name, in characters (a sensor name's too).
inline constexpr int64_t kMaxNameLength = 255;
// The bound of a free text such as a description, in characters.
inline constexpr int64_t kMaxTextLength = 4096;

// One failed check: the member's JSON key and the check's tag ("required",
// "min=1", "max=255", "notblank", "hexcolor").
struct FieldError {
  std::string field;
  std::string tag;
  bool operator==(const FieldError&) const = default;
};

// The payload of a failed Struct (found with err.As<FieldErrors>()), in the
// order the rules are declared.
struct FieldErrors {
  std::vector<FieldError> errors;
};

// The message of a failed Struct: "validation failed: name (required),
// color-code (hexcolor)".
std::string Describe(const std::vector<FieldError>& errors);

namespace detail {
size_t CodePoints(std::string_view text);
bool IsHexColor(std::string_view text);
bool IsBlank(std::string_view text);
template <class V>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;
template <class V>
inline constexpr bool kIsVector = false;
template <class V, class A>
inline constexpr bool kIsVector<std::vector<V, A>> = true;
// The size a Min/Max check measures: code points of a text, entries of a
// list, the value of a number.
template <class V>
int64_t Measure(const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return static_cast<int64_t>(CodePoints(std::string_view(v)));
  } else if constexpr (kIsVector<V>) {
    return static_cast<int64_t>(v.size());
  } else {
    static_assert(std::is_arithmetic_v<V>, "Min and Max measure texts, lists and numbers");
    return static_cast<int64_t>(v);
  }
}
}  // namespace detail

struct RequiredCheck {
  std::string Tag() const { return "required"; }
  template <class V>
  bool operator()(const V& v) const {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return !std::string_view(v).empty();
    } else if constexpr (detail::kIsVector<V>) {
      return !v.empty();
    } else {
      return v != V{};
    }
  }
};
inline constexpr RequiredCheck Required{};

struct MinCheck {
  int64_t n;
  std::string Tag() const { return "min=" + std::to_string(n); }
  template <class V>
  bool operator()(const V& v) const {
    return detail::Measure(v) >= n;
  }
};
constexpr MinCheck Min(int64_t n) { return MinCheck{n}; }

struct MaxCheck {
  int64_t n;
  std::string Tag() const { return "max=" + std::to_string(n); }
  template <class V>
  bool operator()(const V& v) const {
    return detail::Measure(v) <= n;
  }
};
constexpr MaxCheck Max(int64_t n) { return MaxCheck{n}; }

struct HexColorCheck {
  std::string Tag() const { return "hexcolor"; }
  bool operator()(std::string_view v) const { return detail::IsHexColor(v); }
};
inline constexpr HexColorCheck HexColor{};

struct NotBlankCheck {
  std::string Tag() const { return "notblank"; }
  bool operator()(std::string_view v) const { return !detail::IsBlank(v); }
};
inline constexpr NotBlankCheck NotBlank{};

// Not a check: marks a member that may be left out (its tag only names
// the mark for those that read the rules, such as the API document).
struct IfPresentCheck {
  std::string Tag() const { return "omitempty"; }
};
inline constexpr IfPresentCheck IfPresent{};

// How a record is checked.
struct Options {
  // JSON keys whose rules are not checked: a creation checks its record
  // before the store assigns the "id" that a stored record requires.
  std::vector<std::string_view> skip;
  // A change that may leave members out and keep their stored values: a
  // member at its zero value (an absent optional, an empty text or list, a
  // 0) passes its checks; what is given is checked in full.
  bool partial = false;
};

// The rules of one member.
template <class R, class M, class... Checks>
struct FieldRule {
  std::string_view key;
  M R::*member;
  std::tuple<Checks...> checks;

  void Check(const R& record, const Options& opts, std::vector<FieldError>& out) const {
    for (std::string_view k : opts.skip)
      if (k == key) return;
    const M& value = record.*member;
    if constexpr (detail::kIsOptional<M>) {
      if (!value.has_value() && (opts.partial || kLeadsWithIfPresent)) return;
    }
    if constexpr (std::equality_comparable<M>) {
      if (opts.partial && value == M{}) return;
    }
    std::apply([&](const auto&... c) { (void)(CheckOne(value, c, out) && ...); }, checks);
  }

 private:
  static constexpr bool kLeadsWithIfPresent = [] {
    if constexpr (sizeof...(Checks) == 0) {
      return false;
    } else {
      return std::is_same_v<std::tuple_element_t<0, std::tuple<Checks...>>, IfPresentCheck>;
    }
  }();

  // False (stopping the member's checks) on the first failure.
  template <class C>
  bool CheckOne(const M& value, const C& check, std::vector<FieldError>& out) const {
    if constexpr (std::is_same_v<C, IfPresentCheck>) {
      return true;
    } else {
      return CheckValue(value, check, out);
    }
  }
  template <class C>
  bool CheckValue(const M& value, const C& check, std::vector<FieldError>& out) const {
    bool ok;
    if constexpr (detail::kIsOptional<M>) {
      ok = value.has_value() && check(*value);
    } else {
      ok = check(value);
    }
    if (!ok) out.push_back(FieldError{std::string(key), check.Tag()});
    return ok;
  }
};

template <class R, class M, class... Checks>
constexpr FieldRule<R, M, Checks...> Rule(std::string_view key, M R::*member, Checks... checks) {
  return {key, member, std::tuple<Checks...>(checks...)};
}

template <class... F>
constexpr std::tuple<F...> Rules(F... fields) {
  return std::tuple<F...>(fields...);
}

// A record that declares its rules.
template <class T>
concept HasRules = requires { T::ValidationRules(); };

// The failed checks of a record, in declaration order; none for a record
// without rules.
template <class T>
std::vector<FieldError> Failures(const T& record, const Options& opts = {}) {
  std::vector<FieldError> out;
  if constexpr (HasRules<T>) {
    static constexpr auto rules = T::ValidationRules();
    std::apply([&](const auto&... f) { (f.Check(record, opts, out), ...); }, rules);
  }
  return out;
}

// Every rule of the record checked (as opts say); a failure carries
// FieldErrors.
template <class T>
util::Status Struct(const T& record, const Options& opts = {}) {
  auto failures = Failures(record, opts);
  if (failures.empty()) return util::Ok();
  std::string message = Describe(failures);
  return util::Fail(util::Error::WithPayload(std::move(message), FieldErrors{std::move(failures)}));
}

}  // namespace tavrin::validate
