// The JSON value model: JSONValue (a tagged value), JSONArray and JSONObject,
// the classification into JSONType, the typed readers and coercions, key sets
// (BoolMap, CaseInsensitiveStringSet) and the tri-state TriBool.
//
// Numbers read from JSON are kept as their literal text (numeric text), so
// "1.50" stays "1.50" and large integers keep every digit.
//
// JSONArray and JSONObject share their contents on copy and copy them on the
// first change (copy on write), so handing a configuration around costs a
// reference count. A JSONObject keeps its entries sorted by key (byte-wise),
// which gives the writer its key order for free and lets comparisons of two
// objects walk both in step. Both distinguish an absent value (what a
// default-constructed one is; it encodes as null) from an empty one.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/exception.h"

namespace tavrin::vxjson {

class JSONValue;
class BoolMap;

namespace detail {
template <class T>
class Node;
struct Access;
}  // namespace detail

enum JSONType : int {
  TypeInvalid = 0,
  TypeArray = 1,
  TypeObject = 2,
  TypeNumber = 3,
  TypeString = 4,
  TypeNull = 5,
  TypeBoolean = 6,
  TypeUndefined = 7,
};

// "<INVALID>", "Array", "Object", "Number", "string", "null", "Boolean",
// "undefined"; "" for any other value.
std::string_view String(JSONType t);

// A JSON number held as its literal text.
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

using StringList = std::vector<std::string>;

// "a, b" style joining.
std::string Join(const StringList& list, std::string_view separator);

class JSONArray {
 public:
  using Rep = std::vector<JSONValue>;

  // The special members of the three value types are compiled once, in
  // value.cpp: values are copied and dropped in nearly every file, and the
  // shared pointers' and the variant's code inline was emitted in each.
  JSONArray();  // absent
  JSONArray(const JSONArray&);
  JSONArray(JSONArray&&) noexcept;
  JSONArray& operator=(const JSONArray&);
  JSONArray& operator=(JSONArray&&) noexcept;
  ~JSONArray();
  JSONArray(std::initializer_list<JSONValue> values);
  explicit JSONArray(Rep values);

  static JSONArray New();                 // empty, present
  static JSONArray NewWithLen(size_t n);  // n null values (NewArrayWithLen)

  bool IsAbsent() const { return rep_ == nullptr; }
  size_t size() const;
  bool empty() const { return size() == 0; }
  const JSONValue& operator[](size_t i) const;
  const JSONValue* begin() const;
  const JSONValue* end() const;

  void Append(JSONValue v);
  void Set(size_t i, JSONValue v);  // i < size()
  Rep& Mutable();                   // the contents for changing (unshares them)

  // A new list holding the same values (shallow); the error is always none.
  util::Result<JSONArray> Copy() const;

  // Whether two handles share their contents (a copy not yet changed).
  bool SharesWith(const JSONArray& o) const { return rep_ == o.rep_; }

  bool operator==(const JSONArray& o) const;

 private:
  friend struct detail::Access;
  // Shared contents (node.h), nullptr when absent; one reference held.
  detail::Node<JSONValue>* rep_ = nullptr;
};

class JSONObject {
 public:
  using Entry = std::pair<std::string, JSONValue>;
  using Rep = std::vector<Entry>;  // sorted by key, keys unique

  JSONObject();  // absent
  JSONObject(const JSONObject&);
  JSONObject(JSONObject&&) noexcept;
  JSONObject& operator=(const JSONObject&);
  JSONObject& operator=(JSONObject&&) noexcept;
  ~JSONObject();
  JSONObject(std::initializer_list<Entry> entries);
  // Entries in any order; on a repeated key the later one wins.
  static JSONObject FromEntries(Rep entries);

  static JSONObject New();  // empty, present (NewObject)

  bool IsAbsent() const { return rep_ == nullptr; }
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Iteration in key order.
  const Entry* begin() const;
  const Entry* end() const;

  const JSONValue* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The value of the key, null when missing.
  const JSONValue& Get(std::string_view key) const;

  // Sets the key (creating the object if absent).
  void Set(std::string key, JSONValue value);
  // The key's value for changing, inserted as null when missing.
  JSONValue& At(std::string_view key);
  bool Remove(std::string_view key);
  void Clear();

  // Copy: a new map with the same keys and values; absent gives empty.
  JSONObject Copy() const;
  // Clone: absent stays absent; otherwise as Copy.
  JSONObject Clone() const;

  // Every key with true.
  vxjson::BoolMap ToBoolMap() const;

  // Per-key readers.
  util::Status inBounds(std::string_view key) const;
  util::Result<int64_t> NumberAsInt64(std::string_view key) const;
  int64_t AsInt64(std::string_view key) const;
  JSONArray AsArray(std::string_view key) const;
  JSONObject AsObject(std::string_view key) const;
  std::string AsString(std::string_view key) const;
  bool AsBoolean(std::string_view key) const;

  // Set algebra and comparison (receiver old, argument new); see algebra.cpp.
  std::tuple<JSONObject, JSONObject, JSONObject> Delta3(const JSONObject& next) const;
  std::tuple<JSONObject, JSONObject, JSONObject> Delta3Basic(const JSONObject& next) const;
  JSONObject Delta(const JSONObject& next) const;
  bool Equals(const JSONObject& other) const;
  JSONObject Intersect(const JSONObject& other) const;
  JSONObject Filter(const vxjson::BoolMap& keys) const;
  JSONObject Subtract(const vxjson::BoolMap& keys) const;
  JSONObject Merge(const JSONObject& other) const;
  JSONObject MergeNotNil(const JSONObject& other) const;
  StringList SortedKeys() const;
  std::string FmtPropNames() const;

  // Text form of one key's value (a missing key reads as null); see codec.h.
  util::Result<std::pair<std::string, JSONType>> ValueAsString(std::string_view key) const;
  std::pair<std::string, JSONType> MustValueAsString(std::string_view key) const;
  util::Status ValueFromString(std::string_view key, std::string_view text, JSONType type);
  void MustValueFromString(std::string_view key, std::string_view text, JSONType type);

  bool SharesWith(const JSONObject& o) const { return rep_ == o.rep_; }
  // Deep equality of kinds and contents (int64 1 and numeric text "1" differ).
  bool operator==(const JSONObject& o) const;

 private:
  friend struct detail::Access;
  Rep& Mut();
  // Shared contents (node.h), nullptr when absent; one reference held.
  detail::Node<Entry>* rep_ = nullptr;
};

class JSONValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Int64, Float64, Number, String, Array, Object };

  // Out of line (value.cpp), as for the arrays and objects.
  JSONValue();
  JSONValue(const JSONValue&);
  JSONValue(JSONValue&&) noexcept;
  JSONValue& operator=(const JSONValue&);
  JSONValue& operator=(JSONValue&&) noexcept;
  ~JSONValue();
  JSONValue(std::nullptr_t);
  JSONValue(bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) JSONValue(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<uint64_t>(INT64_MAX)) {
        SetBeyondInt64(i);
        return;
      }
    }
    SetInt64(static_cast<int64_t>(i));
  }
  JSONValue(double d);
  JSONValue(float f);
  JSONValue(std::string s);
  JSONValue(std::string_view s);
  JSONValue(const char* s);
  JSONValue(NumberText n);
  JSONValue(JSONArray a);
  JSONValue(JSONObject o);

  static JSONValue Number(std::string text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsNumberText() const { return kind() == Kind::Number; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Direct access; nullptr when the kind differs.
  const bool* bool_if() const { return std::get_if<bool>(&v_); }
  const int64_t* int64_if() const { return std::get_if<int64_t>(&v_); }
  const double* float64_if() const { return std::get_if<double>(&v_); }
  const std::string* number_if() const {
    auto* n = std::get_if<NumberText>(&v_);
    return n ? &n->text : nullptr;
  }
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const JSONArray* array_if() const { return std::get_if<JSONArray>(&v_); }
  const JSONObject* object_if() const { return std::get_if<JSONObject>(&v_); }
  JSONArray* array_if() { return std::get_if<JSONArray>(&v_); }
  JSONObject* object_if() { return std::get_if<JSONObject>(&v_); }

  bool operator==(const JSONValue& o) const;

  // The default text form used in messages ("%v"): texts as themselves,
  // numbers in decimal, lists as [a b], maps as map[k:v].
  util::FmtArg ToFmtArg() const;

 private:
  void SetInt64(int64_t i);
  void SetBeyondInt64(uint64_t i);  // as numeric text
  std::variant<std::monostate, bool, int64_t, double, NumberText, std::string, JSONArray, JSONObject> v_;
};

// ---- classification and typed readers -------------------------------------

// Parses as a base-10 signed 64-bit integer or as a 64-bit float (decimal or
// exponent notation, also NaN and Inf).
bool isValidNumber(std::string_view text);

// The type of a value; numeric text that is not a valid number gives
// TypeInvalid and a type-conversion exception.
util::Result<JSONType> GetType(const JSONValue& v);
// GetType with its error ignored (TypeInvalid where it fails).
JSONType mustTypeNoException(const JSONValue& v);

util::Error newTypeConversionException(JSONType expected, JSONType actual);
util::Error newTypeConversionValueException(const JSONValue& v, JSONType expected,
                                            const std::optional<util::Error>& cause);

// The number's text ("1.50" stays "1.50", float64 1.5 gives "1.500000").
// On failure the text is "0" (or "" for null) and the error is set; both are
// returned so callers that want the text anyway can have it.
struct NumberResult {
  std::string text;
  std::optional<util::Error> error;
};
NumberResult Number(const JSONValue& v);
util::Result<int64_t> NumberAsInt64(const JSONValue& v);
// The lenient integer coercion: texts and numeric texts parse as an integer
// first, then as a float truncated toward zero; floats truncate.
util::Result<int64_t> EnsureInt64(const JSONValue& v);
util::Result<JSONArray> Array(const JSONValue& v);
util::Result<JSONObject> Object(const JSONValue& v);
util::Result<std::string> String(const JSONValue& v);
util::Result<bool> Boolean(const JSONValue& v);

// ---- key sets --------------------------------------------------------------

// A map from text to boolean used as a set of keys; membership is presence.
class BoolMap {
 public:
  using Map = std::map<std::string, bool, std::less<>>;

  // Out of line (value.cpp): the map's tree code inline was emitted again in
  // every file that handles key sets.
  BoolMap();
  BoolMap(const BoolMap&);
  BoolMap(BoolMap&&) noexcept;
  BoolMap& operator=(const BoolMap&);
  BoolMap& operator=(BoolMap&&) noexcept;
  ~BoolMap();
  BoolMap(std::initializer_list<std::pair<const std::string, bool>> entries);
  explicit BoolMap(Map m);

  bool Contains(std::string_view key) const;
  void Add(std::string key);
  void Set(std::string key, bool value);
  void Remove(std::string_view key);
  std::optional<bool> Get(std::string_view key) const;

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  const Map& map() const { return m_; }

  // Set algebra (receiver old, argument new).
  BoolMap Delta(const BoolMap& next, bool with_added) const;
  std::tuple<BoolMap, BoolMap, BoolMap> Delta3(const BoolMap& next) const;
  BoolMap Intersect(const BoolMap& other) const;
  BoolMap Subtract(const BoolMap& other) const;
  BoolMap Filter(const BoolMap& other) const;
  BoolMap Merge(const BoolMap& other) const;
  std::pair<BoolMap, BoolMap> Bisect(const BoolMap& other) const;
  std::pair<BoolMap, BoolMap> Polygraph() const;
  StringList List() const;

  bool operator==(const BoolMap&) const = default;
  util::FmtArg ToFmtArg() const;

 private:
  Map m_;
};

BoolMap NewTrueBoolMap(const StringList& keys);
BoolMap MergeBoolMaps(std::initializer_list<const BoolMap*> maps);
template <class... M>
BoolMap MergeBoolMaps(const M&... maps) {
  return MergeBoolMaps({&maps...});
}

// A set of texts kept lower-cased; lookups lower-case too.
class CaseInsensitiveStringSet {
 public:
  CaseInsensitiveStringSet() = default;
  void Add(std::string_view text);
  bool Contains(std::string_view text) const;
  size_t size() const { return m_.size(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, bool, std::less<>> m_;
};

CaseInsensitiveStringSet NewCaseInsensitiveStringSet(std::initializer_list<std::string_view> texts);
CaseInsensitiveStringSet NewCaseInsensitiveStringSetOfSets(std::initializer_list<const CaseInsensitiveStringSet*> sets);

// ---- TriBool ---------------------------------------------------------------

// 0 unset, 1 true, 2 false. JSON form: null, true, false.
enum TriBool : int { TriBoolNull = 0, TriBoolTrue = 1, TriBoolFalse = 2 };

inline constexpr std::string_view NullBytes = "null";
inline constexpr std::string_view TrueBytes = "true";
inline constexpr std::string_view FalseBytes = "false";

TriBool OptionalBool(bool b);
// "null", "true" or "false"; raises "Invalid tri bool value: %v" otherwise.
std::string String(TriBool t);
// Raises like String for a value outside 0..2.
bool BoolOrDefault(TriBool t, bool dflt);
util::Result<std::string> MarshalJSON(TriBool t);
// Looks at the first byte of a JSON literal only.
util::Status UnmarshalJSON(std::string_view json, TriBool& t);

}  // namespace tavrin::vxjson
