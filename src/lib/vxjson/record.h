// Declarative JSON forms of records. A record lists its members once:
//
//   struct Sensor {
//     std::string name;
//     int64_t id = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//     static constexpr auto JSONFields() {
//       using vxjson::Field;
//       return vxjson::Fields(Field("name", &Sensor::name), Field("id", &Sensor::id),
//                             Field("note", &Sensor::note, vxjson::OmitEmpty),
//                             Field("tags", &Sensor::tags, vxjson::OmitEmpty));
//     }
//   };
//
// and gets both directions: vxjson::Encode(sensor) / vxjson::Decode(text,
// sensor) / vxjson::FromJSON(value, sensor) / vxjson::ToJSON(sensor).
//
// Records are written with their members in the order listed (maps and
// JSONObjects keep sorted keys). Decoding matches keys exactly first and then
// without regard to letter case, ignores unknown keys, leaves members whose
// key is missing or null untouched (null empties optionals, lists, maps and
// JSON values), and on a value of the wrong kind keeps going and reports the
// first mismatch as an UnmarshalTypeError naming the member's dotted path.
// A member type's own decoder may refuse a value of the right kind with an
// error of its own (DecodeContext::Fail); that error is the result, before
// any mismatch.
//
// Member types: std::string, bool, integers, double, TriBool, std::optional,
// std::vector, std::map with text keys, nested records, JSONValue, JSONObject
// and JSONArray. Other types plug in with two functions found by
// argument-dependent lookup:
//   void EncodeJSON(vxjson::Writer&, const T&);
//   void DecodeJSON(const vxjson::JSONValue&, T&, vxjson::DecodeContext&);
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

// Member flags.
inline constexpr unsigned OmitEmpty = 1;    // left out when empty, false, zero, absent or null
inline constexpr unsigned NullIfEmpty = 2;  // an empty list or map is written as null
inline constexpr unsigned Inline = 4;       // a nested record's members are written into this object

template <class T, class M>
struct FieldDef {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// The member table JSONFields() returns. Not a std::tuple: every file that
// includes a record analyses its table, and deducing and constructing a
// std::tuple of tens of members costs a large overload resolution each time
// (libstdc++'s constrained constructors), where this one constructor does not.
namespace record_detail {

template <size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... F>
class FieldSlots;

template <size_t... I, class... F>
class FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
 public:
  constexpr explicit FieldSlots(F... f) : FieldSlot<I, F>{f}... {}
  // Calls fn with each member's entry, in table order.
  template <class Fn>
  constexpr void ForEach(Fn&& fn) const {
    (fn(static_cast<const FieldSlot<I, F>&>(*this).field), ...);
  }
  // Calls fn in table order until it returns true; whether one did.
  template <class Fn>
  constexpr bool Any(Fn&& fn) const {
    return (fn(static_cast<const FieldSlot<I, F>&>(*this).field) || ...);
  }
};

}  // namespace record_detail

template <class... F>
class FieldList : public record_detail::FieldSlots<std::index_sequence_for<F...>, F...> {
 public:
  using record_detail::FieldSlots<std::index_sequence_for<F...>, F...>::FieldSlots;
};

template <class... F>
constexpr FieldList<F...> Fields(F... fields) {
  return FieldList<F...>(fields...);
}

namespace record_detail {

// A table written as a std::tuple still works, at the cost above.
template <class L, class Fn>
constexpr void ForEachField(const L& list, Fn&& fn) {
  if constexpr (requires { list.ForEach(fn); })
    list.ForEach(fn);
  else
    std::apply([&](const auto&... f) { (fn(f), ...); }, list);
}

template <class L, class Fn>
constexpr bool AnyField(const L& list, Fn&& fn) {
  if constexpr (requires { list.Any(fn); })
    return list.Any(fn);
  else
    return std::apply([&](const auto&... f) { return (fn(f) || ...); }, list);
}

}  // namespace record_detail

template <class T>
concept Record = requires {
  T::JSONFields();
};

// Where decoding is and the first mismatch found.
class DecodeContext {
 public:
  void Push(std::string_view name) { path_.push_back(name); }
  void Pop() { path_.pop_back(); }
  // Out of line (record.cpp), like Error(): every codec instantiation calls
  // them, and inline they were compiled again in each file that decodes.
  void Mismatch(std::string got, std::string expected);
  void Mismatch(const JSONValue& got, std::string expected);
  const std::optional<UnmarshalTypeError>& error() const { return error_; }
  // A value refused by its type's own decoder; the first one is kept.
  void Fail(util::Error e) {
    if (!failure_) failure_ = std::move(e);
  }
  const std::optional<util::Error>& failure() const { return failure_; }
  void SetOffset(int64_t offset) {
    if (error_) error_->offset = offset;
  }
  // The mismatch as an error value ("json: cannot unmarshal ...").
  util::Error Error() const;

 private:
  std::vector<std::string_view> path_;
  std::optional<UnmarshalTypeError> error_;
  std::optional<util::Error> failure_;
};

template <class T>
struct Codec;

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasAdl = requires(Writer& w, const T& v, const JSONValue& j, T& t, DecodeContext& c) {
  EncodeJSON(w, v);
  DecodeJSON(j, t, c);
};

}  // namespace record_detail

// The type name used in mismatch errors.
template <class T>
std::string JSONTypeName() {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, TriBool>)
    return "vxjson.TriBool";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>)
    return sizeof(T) == 4 ? "float32" : "float64";
  // Prefixes appended to, not inserted before the inner name: g++ 12's
  // optimizer reports a bogus overflow for `"*" + std::string&&`.
  else if constexpr (IsOptional<T>::value)
    return std::string("*").append(JSONTypeName<typename T::value_type>());
  else if constexpr (IsVector<T>::value)
    return std::string("[]").append(JSONTypeName<typename T::value_type>());
  else if constexpr (IsStringMap<T>::value)
    return std::string("map[string]").append(JSONTypeName<typename T::mapped_type>());
  else if constexpr (std::is_same_v<T, JSONObject>)
    return "vxjson.JSONObject";
  else if constexpr (std::is_same_v<T, JSONArray>)
    return "vxjson.JSONArray";
  else if constexpr (std::is_same_v<T, JSONValue>)
    return "interface {}";
  else if constexpr (requires { T::kJSONName; })
    return std::string(T::kJSONName);
  else
    return "struct";
}

// ---- scalar codecs -------------------------------------------------------------

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const JSONValue& j, std::string& v, DecodeContext& c) {
    if (auto* s = j.string_if())
      v = *s;
    else if (!j.IsNull())
      c.Mismatch(j, "string");
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const JSONValue& j, bool& v, DecodeContext& c) {
    if (auto* b = j.bool_if())
      v = *b;
    else if (!j.IsNull())
      c.Mismatch(j, "bool");
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <>
struct Codec<TriBool> {
  static void Encode(Writer& w, TriBool v) {
    switch (v) {
      case TriBoolTrue: w.Bool(true); return;
      case TriBoolFalse: w.Bool(false); return;
      case TriBoolNull: w.Null(); return;
    }
    w.SetError(util::Errorf("Invalid tri bool value: %v", static_cast<int>(v)));
    w.Null();
  }
  static void Decode(const JSONValue& j, TriBool& v, DecodeContext& c) {
    if (j.IsNull())
      v = TriBoolNull;
    else if (auto* b = j.bool_if())
      v = *b ? TriBoolTrue : TriBoolFalse;
    else
      c.Mismatch(j, "vxjson.TriBool");
  }
  static bool IsEmpty(TriBool v) { return v == TriBoolNull; }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static void Encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  }
  static void Decode(const JSONValue& j, I& v, DecodeContext& c) {
    if (j.IsNull()) return;
    if constexpr (std::is_signed_v<I>) {
      std::optional<int64_t> got;
      if (auto* i = j.int64_if())
        got = *i;
      else if (auto* n = j.number_if()) {
        if (auto p = ParseInt64(*n)) got = *p;
      }
      if (!got || *got < std::numeric_limits<I>::min() || *got > std::numeric_limits<I>::max()) return Bad(j, c);
      v = static_cast<I>(*got);
    } else {
      std::optional<uint64_t> got;
      if (auto* i = j.int64_if()) {
        if (*i >= 0) got = static_cast<uint64_t>(*i);
      } else if (auto* n = j.number_if()) {
        if (auto p = ParseUint64(*n)) got = *p;
      }
      if (!got || *got > std::numeric_limits<I>::max()) return Bad(j, c);
      v = static_cast<I>(*got);
    }
  }
  static bool IsEmpty(I v) { return v == 0; }

 private:
  static void Bad(const JSONValue& j, DecodeContext& c) {
    if (auto* n = j.number_if())
      c.Mismatch("number " + *n, JSONTypeName<I>());
    else if (j.float64_if())
      c.Mismatch("number " + FormatFloatJSON(*j.float64_if()), JSONTypeName<I>());
    else
      c.Mismatch(j, JSONTypeName<I>());
  }
};

template <>
struct Codec<double> {
  static void Encode(Writer& w, double v) { w.Float(v); }
  static void Decode(const JSONValue& j, double& v, DecodeContext& c) {
    if (auto* d = j.float64_if())
      v = *d;
    else if (auto* i = j.int64_if())
      v = static_cast<double>(*i);
    else if (auto* n = j.number_if()) {
      auto p = ParseFloat64(*n);
      if (p)
        v = *p;
      else
        c.Mismatch("number " + *n, "float64");
    } else if (!j.IsNull())
      c.Mismatch(j, "float64");
  }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<JSONValue> {
  static void Encode(Writer& w, const JSONValue& v) { w.Value(v); }
  static void Decode(const JSONValue& j, JSONValue& v, DecodeContext&) { v = j; }
  static bool IsEmpty(const JSONValue& v) { return v.IsNull(); }
};

template <>
struct Codec<JSONObject> {
  static void Encode(Writer& w, const JSONObject& v) { w.Value(JSONValue(v)); }
  static void Decode(const JSONValue& j, JSONObject& v, DecodeContext& c) {
    if (j.IsNull())
      v = JSONObject();
    else if (auto* o = j.object_if())
      v = *o;
    else
      c.Mismatch(j, "vxjson.JSONObject");
  }
  static bool IsEmpty(const JSONObject& v) { return v.empty(); }
};

template <>
struct Codec<JSONArray> {
  static void Encode(Writer& w, const JSONArray& v) { w.Value(JSONValue(v)); }
  static void Decode(const JSONValue& j, JSONArray& v, DecodeContext& c) {
    if (j.IsNull())
      v = JSONArray();
    else if (auto* a = j.array_if())
      v = *a;
    else
      c.Mismatch(j, "vxjson.JSONArray");
  }
  static bool IsEmpty(const JSONArray& v) { return v.empty(); }
};

// ---- composite codecs ----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::Encode(w, *v);
    else
      w.Null();
  }
  static void Decode(const JSONValue& j, std::optional<T>& v, DecodeContext& c) {
    if (j.IsNull()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(j, *v, c);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void Encode(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static void Decode(const JSONValue& j, std::vector<T, A>& v, DecodeContext& c) {
    if (j.IsNull()) {
      v.clear();
      return;
    }
    const JSONArray* a = j.array_if();
    if (!a) return c.Mismatch(j, JSONTypeName<std::vector<T, A>>());
    v.clear();
    v.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) Codec<T>::Decode((*a)[i], v[i], c);
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  using M = std::map<std::string, V, C, A>;
  static void Encode(Writer& w, const M& m) {
    w.BeginObject();
    for (const auto& [k, e] : m) {  // std::string orders byte-wise, as the writer wants
      w.Key(k);
      Codec<V>::Encode(w, e);
    }
    w.EndObject();
  }
  static void Decode(const JSONValue& j, M& m, DecodeContext& c) {
    if (j.IsNull()) {
      m.clear();
      return;
    }
    const JSONObject* o = j.object_if();
    if (!o) return c.Mismatch(j, JSONTypeName<M>());
    for (const auto& [k, e] : *o) {
      c.Push(k);
      Codec<V>::Decode(e, m[k], c);
      c.Pop();
    }
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <class T>
requires record_detail::HasAdl<T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) { EncodeJSON(w, v); }
  static void Decode(const JSONValue& j, T& v, DecodeContext& c) { DecodeJSON(j, v, c); }
  static bool IsEmpty(const T&) { return false; }
};

// ---- records -------------------------------------------------------------------

namespace record_detail {

template <class T>
void EncodeMembers(Writer& w, const T& v);

template <class F, class T>
void EncodeField(Writer& w, const F& f, const T& v) {
  using M = std::remove_cvref_t<decltype(v.*(f.member))>;
  const M& m = v.*(f.member);
  if constexpr (Record<M>) {
    if (f.flags & Inline) {
      EncodeMembers(w, m);
      return;
    }
  }
  if ((f.flags & OmitEmpty) && Codec<M>::IsEmpty(m)) return;
  w.Key(f.name);
  if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    if ((f.flags & NullIfEmpty) && m.empty()) {
      w.Null();
      return;
    }
  }
  Codec<M>::Encode(w, m);
}

template <class T>
void EncodeMembers(Writer& w, const T& v) {
  ForEachField(T::JSONFields(), [&](const auto& f) { EncodeField(w, f, v); });
}

// Finds the member for a key and decodes into it; `exact` picks the pass.
template <class T>
bool DecodeKey(std::string_view key, const JSONValue& j, T& v, DecodeContext& c, bool exact);

template <class F, class T>
bool DecodeFieldIfMatch(const F& f, std::string_view key, const JSONValue& j, T& v, DecodeContext& c, bool exact) {
  using M = std::remove_cvref_t<decltype(v.*(f.member))>;
  M& m = v.*(f.member);
  if constexpr (Record<M>) {
    if (f.flags & Inline) return DecodeKey(key, j, m, c, exact);
  }
  if (exact ? f.name != key : !util::EqualFold(f.name, key)) return false;
  c.Push(f.name);
  Codec<M>::Decode(j, m, c);
  c.Pop();
  return true;
}

template <class T>
bool DecodeKey(std::string_view key, const JSONValue& j, T& v, DecodeContext& c, bool exact) {
  return AnyField(T::JSONFields(), [&](const auto& f) { return DecodeFieldIfMatch(f, key, j, v, c, exact); });
}

}  // namespace record_detail

// The codec of a record from its JSONFields() table.
template <Record T>
struct RecordCodec {
  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    record_detail::EncodeMembers(w, v);
    w.EndObject();
  }
  static void Decode(const JSONValue& j, T& v, DecodeContext& c) {
    if (j.IsNull()) return;
    const JSONObject* o = j.object_if();
    if (!o) return c.Mismatch(j, JSONTypeName<T>());
    for (const auto& [k, e] : *o) {
      if (!record_detail::DecodeKey(k, e, v, c, true)) record_detail::DecodeKey(k, e, v, c, false);
    }
  }
  static bool IsEmpty(const T&) { return false; }
};

// A record that also declares EncodeJSON/DecodeJSON travels through those:
// see VXJSON_OUT_OF_LINE_CODEC below.
template <class T>
requires(!record_detail::HasAdl<T> && Record<T>) struct Codec<T> : RecordCodec<T> {
};

// Records with many members cost every source file that encodes them a large
// instantiation. Such a record keeps its JSONFields() table and declares its
// codec beside it with VXJSON_OUT_OF_LINE_CODEC(Type); one source file
// defines it with VXJSON_DEFINE_OUT_OF_LINE_CODEC(Type), and every other user
// calls that one definition. Both go in the record's namespace. Making the
// table a template over the record (`template <class R = Type> static
// constexpr auto JSONFields()` naming members as &R::member) keeps even its
// analysis out of the files that only include the record. The marker
// JSONCodecFromFields tells readers that its codec is the table's
// (DecodeRecord in recordtext.h reads such records straight from the text).
#define VXJSON_OUT_OF_LINE_CODEC(Type)                                   \
  constexpr bool JSONCodecFromFields(const Type*) { return true; }       \
  void EncodeJSON(::tavrin::vxjson::Writer& w, const Type& v);           \
  void DecodeJSON(const ::tavrin::vxjson::JSONValue& j, Type& v, ::tavrin::vxjson::DecodeContext& c)

#define VXJSON_DEFINE_OUT_OF_LINE_CODEC(Type)                                                                        \
  void EncodeJSON(::tavrin::vxjson::Writer& w, const Type& v) { ::tavrin::vxjson::RecordCodec<Type>::Encode(w, v); } \
  void DecodeJSON(const ::tavrin::vxjson::JSONValue& j, Type& v, ::tavrin::vxjson::DecodeContext& c) {               \
    ::tavrin::vxjson::RecordCodec<Type>::Decode(j, v, c);                                                            \
  }

// ---- entry points --------------------------------------------------------------

template <class T>
concept Encodable = requires(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
};

// The JSON text of a record or other encodable value, ending in one newline.
template <Encodable T>
requires(!std::is_convertible_v<const T&, JSONValue>) util::Result<std::string> Encode(const T& v,
                                                                                       const EncodeOptions& opts) {
  std::string out;
  Writer w(out, opts);
  Codec<T>::Encode(w, v);
  w.Finish();
  if (!w.ok())
    return std::unexpected(util::Errorf("Failed to serialize object to JSON (%d). %w",
                                        static_cast<int>(Record<T> ? TypeObject : TypeInvalid), *w.error()));
  return out;
}

template <Encodable T>
requires(!std::is_convertible_v<const T&, JSONValue>) util::Result<std::string> Encode(const T& v,
                                                                                       bool pretty = false) {
  EncodeOptions opts;
  opts.pretty = pretty;
  return Encode(v, opts);
}

template <Encodable T>
requires(!std::is_convertible_v<const T&, JSONValue>) std::string MustEncode(const T& v) {
  return mustBytes(Encode(v, false));
}

template <Encodable T>
requires(!std::is_convertible_v<const T&, JSONValue>) std::string MustEncodePretty(const T& v) {
  return mustBytes(Encode(v, true));
}

// Fills the target from a value; a mismatch is the UnmarshalTypeError error.
template <Encodable T>
util::Status FromJSON(const JSONValue& j, T& target) {
  DecodeContext c;
  Codec<T>::Decode(j, target, c);
  if (c.failure()) return util::Fail(*c.failure());
  if (c.error()) return util::Fail(c.Error());
  return util::Ok();
}

namespace detail {
template <class T>
util::Status DecodeParsed(std::string_view text, util::Result<JSONValue> parsed, T& target) {
  if (!parsed) return util::Fail(DecodeFailure(parsed.error()));
  DecodeContext c;
  Codec<T>::Decode(*parsed, target, c);
  if (c.failure()) return util::Fail(DecodeFailure(*c.failure()));
  if (c.error()) {
    const UnmarshalTypeError& e = *c.error();
    std::string_view kind = e.got;
    kind = kind.substr(0, kind.find(' '));  // "number 1.5" -> "number"
    c.SetOffset(ValueEndOffset(text, e.field, kind));
    return util::Fail(DecodeFailure(c.Error()));
  }
  return util::Ok();
}
}  // namespace detail

// Decodes the first JSON value of the text into the target; errors read
// "Failed to deserialize object from JSON. ..." with the cause on the chain.
template <Encodable T>
requires(!std::is_same_v<T, JSONValue> && !std::is_same_v<T, JSONObject> && !std::is_same_v<T, JSONArray>) util::Status
    Decode(std::string_view text, T& target) {
  return detail::DecodeParsed(text, Parse(text), target);
}

// As Decode, the text being exactly one JSON value: anything after it but
// white space is a syntax error.
template <Encodable T>
requires(!std::is_same_v<T, JSONValue> && !std::is_same_v<T, JSONObject> && !std::is_same_v<T, JSONArray>) util::Status
    DecodeWhole(std::string_view text, T& target) {
  return detail::DecodeParsed(text, ParseWhole(text), target);
}

// Decodes the first JSON value of the stream into the target, reading
// nothing after it.
template <Encodable T>
requires(!std::is_same_v<T, JSONValue> && !std::is_same_v<T, JSONObject> && !std::is_same_v<T, JSONArray>) util::Status
    DecodeFromStream(std::istream& in, T& target) {
  auto parsed = ParseStream(in);
  if (!parsed) return util::Fail(DecodeFailure(parsed.error()));
  if (auto st = FromJSON(*parsed, target); !st) return util::Fail(DecodeFailure(st.error()));
  return util::Ok();
}

// The value model form of a record (keys sorted, numbers as numeric text).
template <Encodable T>
util::Result<JSONValue> ToJSON(const T& v) {
  EncodeOptions opts;
  opts.trailing_newline = false;
  std::string out;
  Writer w(out, opts);
  Codec<T>::Encode(w, v);
  if (!w.ok()) return std::unexpected(*w.error());
  return Parse(out);
}

}  // namespace tavrin::vxjson
