// Rendering of printf-style message texts with the verbs the system's
// messages use ("%v", "%s", "%d", "%q", "%x", "%03d", "%w", "%T", ...), with
// the classic Go-style output forms: "<nil>" for absent values, lists as
// "[a b]", maps as "map[k:v]" with sorted keys, durations as "1m30s", times as
// "2006-01-02 15:04:05.999999999 +0000 UTC", and the "%!d(string=x)" forms for
// mismatched or missing arguments.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::util {

class FmtArg;

// A type that renders itself provides `std::string String() const` (used by
// %v, %s and %q), or a member `FmtArg ToFmtArg() const`, or a free function
// `FmtArg FmtValue(const T&)` found by argument-dependent lookup.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Duration, Time, List, Map, Pointer };

  // The factories and the special members are compiled once, in gofmt.cpp:
  // every Sprintf and Errorf call builds these, and inline they were emitted
  // again in each file that formats (a string member each, twice).
  FmtArg();  // nil
  FmtArg(const FmtArg&);
  FmtArg(FmtArg&&) noexcept;
  FmtArg& operator=(const FmtArg&);
  FmtArg& operator=(FmtArg&&) noexcept;
  ~FmtArg();
  static FmtArg Nil(std::string_view type_name = "");
  static FmtArg Bool(bool v);
  static FmtArg Int(int64_t v, std::string_view type_name = "int");
  static FmtArg Uint(uint64_t v, std::string_view type_name = "uint");
  static FmtArg Float(double v, std::string_view type_name = "float64");
  static FmtArg String(std::string v, std::string_view type_name = "string");
  static FmtArg Bytes(std::string v);
  static FmtArg Err(const util::Error& e);
  static FmtArg Duration(std::chrono::nanoseconds d);
  static FmtArg Time(std::chrono::system_clock::time_point t);
  static FmtArg List(std::vector<FmtArg> items, std::string_view type_name = "[]interface {}");
  // Map entries as key, value pairs; they are printed sorted by key.
  static FmtArg Map(std::vector<std::pair<FmtArg, FmtArg>> entries, std::string_view type_name = "map[string]interface {}");
  static FmtArg Pointer(const void* p, std::string_view type_name = "*void");
  // A value that renders as text with %v/%s/%q (a Stringer).
  static FmtArg Stringer(std::string text, std::string_view type_name);

  Kind kind() const { return kind_; }
  const std::string& type_name() const { return type_; }
  bool is_stringer() const { return stringer_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const std::string& text() const { return s_; }
  const std::vector<FmtArg>& items() const { return items_; }
  const util::Error* error() const { return err_.get(); }

 private:
  Kind kind_ = Kind::Nil;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<FmtArg> items_;  // list items; for maps key, value alternating
  std::shared_ptr<util::Error> err_;
  std::string type_ = "";
  bool stringer_ = false;
};

namespace fmt_detail {
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToFmtArg = requires(const T& v) {
  { v.ToFmtArg() } -> std::same_as<FmtArg>;
};
template <class T>
concept HasFmtValue = requires(const T& v) {
  { FmtValue(v) } -> std::same_as<FmtArg>;
};
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;
template <class T>
concept SelfRange = std::ranges::range<T> && std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<T>>, T> &&
                    requires(const T& v) {
                      { v.string() } -> std::convertible_to<std::string>;
                    };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, FmtArg>) {
    return v;
  } else if constexpr (fmt_detail::HasToFmtArg<D>) {
    return v.ToFmtArg();
  } else if constexpr (fmt_detail::HasFmtValue<D>) {
    return FmtValue(v);
  } else if constexpr (std::is_same_v<D, util::Error>) {
    return FmtArg::Err(v);
  } else if constexpr (fmt_detail::HasString<D>) {
    return FmtArg::Stringer(v.String(), "stringer");
  } else if constexpr (std::is_same_v<D, bool>) {
    return FmtArg::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return FmtArg::Int(static_cast<unsigned char>(v), "int32");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg::Int(static_cast<int64_t>(v), sizeof(D) == 8 ? "int64" : "int");
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg::Uint(static_cast<uint64_t>(v), sizeof(D) == 8 ? "uint64" : "uint");
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg::Float(static_cast<double>(v), sizeof(D) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_enum_v<D>) {
    return FmtArg::Int(static_cast<int64_t>(v), "int");
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return FmtArg::Nil();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return FmtArg::Nil();
    }
    return FmtArg::String(std::string(std::string_view(v)));
  } else if constexpr (fmt_detail::IsDuration<D>::value) {
    return FmtArg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return FmtArg::Time(v);
  } else if constexpr (fmt_detail::IsOptional<D>::value) {
    if (!v) return FmtArg::Nil();
    return MakeFmtArg(*v);
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> || std::is_same_v<D, std::span<const uint8_t>>) {
    return FmtArg::Bytes(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (fmt_detail::SelfRange<D>) {
    // A range of its own type (std::filesystem::path: each element a path)
    // would recurse without end: it is written as its text.
    return FmtArg::String(v.string());
  } else if constexpr (fmt_detail::MapLike<D>) {
    std::vector<std::pair<FmtArg, FmtArg>> entries;
    for (const auto& [k, val] : v) entries.emplace_back(MakeFmtArg(k), MakeFmtArg(val));
    return FmtArg::Map(std::move(entries));
  } else if constexpr (std::ranges::range<D>) {
    std::vector<FmtArg> items;
    for (const auto& item : v) items.push_back(MakeFmtArg(item));
    return FmtArg::List(std::move(items));
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return FmtArg::Nil();
    return FmtArg::Pointer(static_cast<const void*>(v));
  } else if constexpr (requires { v.what(); }) {
    return FmtArg::String(std::string(v.what()), "error");
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type: give it String(), ToFmtArg() or FmtValue()");
  }
}

// The argument types formatted in most files are compiled once, in
// gofmt.cpp; inline, every file that formats one generated its own copy.
extern template FmtArg MakeFmtArg<std::string>(const std::string&);
extern template FmtArg MakeFmtArg<std::string_view>(const std::string_view&);
extern template FmtArg MakeFmtArg<const char*>(const char* const&);
extern template FmtArg MakeFmtArg<char*>(char* const&);
extern template FmtArg MakeFmtArg<int>(const int&);
extern template FmtArg MakeFmtArg<long>(const long&);
extern template FmtArg MakeFmtArg<unsigned int>(const unsigned int&);
extern template FmtArg MakeFmtArg<unsigned long>(const unsigned long&);
extern template FmtArg MakeFmtArg<bool>(const bool&);
extern template FmtArg MakeFmtArg<double>(const double&);
extern template FmtArg MakeFmtArg<Error>(const Error&);

// Renders `format` with the arguments.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// The default form of one value ("%v").
template <class T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

// An error whose text is the rendered format; every argument given to a "%w"
// verb becomes a cause of the new error, so Is/As see through it.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return ErrorfArgs(format, list);
  }
}

// The argument lists formatted in most files, compiled once in gofmt.cpp
// (as the argument types above).
extern template std::string Sprintf<std::string>(std::string_view, const std::string&);
extern template std::string Sprintf<std::string, std::string>(std::string_view, const std::string&, const std::string&);
extern template std::string Sprintf<Error>(std::string_view, const Error&);
extern template std::string Sprintf<std::string_view>(std::string_view, const std::string_view&);
extern template std::string Sprintf<std::string, Error>(std::string_view, const std::string&, const Error&);
extern template std::string Sprintf<unsigned long, unsigned long>(std::string_view, const unsigned long&,
                                                                  const unsigned long&);
extern template std::string Sprintf<long>(std::string_view, const long&);
extern template std::string Sprintf<int>(std::string_view, const int&);
extern template std::string Sprintf<unsigned long, std::string, Error>(std::string_view, const unsigned long&,
                                                                       const std::string&, const Error&);
extern template std::string Sprintf<unsigned long>(std::string_view, const unsigned long&);
extern template std::string Sprintf<std::string_view, std::string>(std::string_view, const std::string_view&,
                                                                   const std::string&);
extern template std::string Sprintf<std::string, std::string, std::string>(std::string_view, const std::string&,
                                                                           const std::string&, const std::string&);
extern template std::string Sprintf<const char*>(std::string_view, const char* const&);
extern template std::string Sprintf<long, long>(std::string_view, const long&, const long&);
extern template std::string Sprintf<std::string_view, std::string_view>(std::string_view, const std::string_view&,
                                                                        const std::string_view&);
extern template std::string Sprintf<std::string, std::string, Error>(std::string_view, const std::string&,
                                                                     const std::string&, const Error&);
extern template std::string Sprintf<long, Error>(std::string_view, const long&, const Error&);
extern template std::string Sprintf<long, std::string>(std::string_view, const long&, const std::string&);
extern template std::string Sprintf<std::string, long>(std::string_view, const std::string&, const long&);
extern template std::string Sprintf<std::string_view, Error>(std::string_view, const std::string_view&, const Error&);
extern template std::string Sprintf<std::string, std::string, std::string, std::string>(
    std::string_view, const std::string&, const std::string&, const std::string&, const std::string&);
extern template std::string Sprintf<std::string, std::string_view>(std::string_view, const std::string&,
                                                                   const std::string_view&);
extern template std::string Sprintf<int, std::string>(std::string_view, const int&, const std::string&);
extern template std::string Sprintf<unsigned long, std::string>(std::string_view, const unsigned long&,
                                                                const std::string&);
extern template Error Errorf<std::string, Error>(std::string_view, const std::string&, const Error&);
extern template Error Errorf<Error>(std::string_view, const Error&);
extern template Error Errorf<int, Error>(std::string_view, const int&, const Error&);
extern template Error Errorf<std::string>(std::string_view, const std::string&);
extern template Error Errorf<std::string_view, Error>(std::string_view, const std::string_view&, const Error&);
extern template Error Errorf<long, Error>(std::string_view, const long&, const Error&);
extern template Error Errorf<std::string, std::string>(std::string_view, const std::string&, const std::string&);
extern template Error Errorf<std::string, std::string, Error>(std::string_view, const std::string&, const std::string&,
                                                              const Error&);
extern template Error Errorf<std::string_view>(std::string_view, const std::string_view&);
extern template Error Errorf<int>(std::string_view, const int&);

// Go-style quoting of a text ("%q"): double quotes, backslash escapes for
// quotes, backslashes and control characters, \x for bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace tavrin::util
