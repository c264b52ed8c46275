/*
 * Implements the JSON value types and the readers that turn a value into a C++ type or an error.
 * Arrays and objects are handles on counted nodes: copying a handle takes a reference, and
 * changing contents first passes through Unshared, which gives the handle a vector it alone holds.
 * Object entries stay strictly ascending by key; FromEntries establishes that order, insertion
 * keeps it, and lookups rely on it for binary search. The typed readers branch on the value's kind
 * and report mismatches as errors, which the object's lenient per-key readers replace with
 * defaults. Key sets and the tri-state use no nodes.
 */
#include "lib/vxjson/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/util/text.h"
#include "lib/vxjson/node.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::vxjson {

// The mixed capitals show up in error texts: reading a text value as an array reports "Expected:
// Array Actual: string".
std::string_view String(JSONType t) {
  switch (t) {
    case TypeInvalid: return "<INVALID>";
    case TypeArray: return "Array";
    case TypeObject: return "Object";
    case TypeNumber: return "Number";
    case TypeString: return "string";
    case TypeNull: return "null";
    case TypeBoolean: return "Boolean";
    case TypeUndefined: return "undefined";
  }
  // An enum based on int can hold a number that no enumerator names; such a value ends here.
  return "";
}

std::string Join(const StringList& list, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator goes before each element except the first, so an empty list gives "" and a
    // single element stands alone.
    if (i) out += separator;
    out += list[i];
  }
  return out;
}

// ---- JSONArray ---------------------------------------------------------------

namespace {
// Get returns a reference, so a missing key needs a null value that outlives the call. The local
// static is built once, on first use, even with several threads.
const JSONValue& NullValue() {
  static const JSONValue v;
  return v;
}
}  // namespace

namespace {

// A handle's reference to shared contents (node.h), for both kinds.
template <class N>
N* Held(N* rep) {
  // An absent handle has a null pointer and therefore no count to raise.
  if (rep) rep->Ref();
  return rep;
}
template <class N>
void Drop(N* rep) {
  if (rep) rep->Unref();
}
// Assignment: the new contents are held (or taken) before the old ones go,
// as the source may be this handle or lie inside the old contents.
template <class N>
void Assign(N*& rep, N* held) {
  // Assigning a handle to itself with a count of 1 shows why the order matters: Held makes it 2,
  // and the Drop here brings it back to 1, so the node survives.
  Drop(std::exchange(rep, held));
}

}  // namespace

JSONArray::JSONArray() = default;
JSONArray::JSONArray(const JSONArray& o) : rep_(Held(o.rep_)) {}
// Takes over the source's reference without touching the count and leaves the source absent, not
// empty. Being noexcept lets a growing std::vector move its elements instead of copying them.
JSONArray::JSONArray(JSONArray&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
JSONArray& JSONArray::operator=(const JSONArray& o) {
  Assign(rep_, Held(o.rep_));
  return *this;
}
JSONArray& JSONArray::operator=(JSONArray&& o) noexcept {
  if (this != &o) Assign(rep_, std::exchange(o.rep_, nullptr));
  return *this;
}
JSONArray::~JSONArray() { Drop(rep_); }

JSONObject::JSONObject() = default;
JSONObject::JSONObject(const JSONObject& o) : rep_(Held(o.rep_)) {}
JSONObject::JSONObject(JSONObject&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
JSONObject& JSONObject::operator=(const JSONObject& o) {
  Assign(rep_, Held(o.rep_));
  return *this;
}
JSONObject& JSONObject::operator=(JSONObject&& o) noexcept {
  if (this != &o) Assign(rep_, std::exchange(o.rep_, nullptr));
  return *this;
}
JSONObject::~JSONObject() { Drop(rep_); }

// The variant starts at its first alternative, std::monostate, which is Kind::Null.
JSONValue::JSONValue() = default;
JSONValue::JSONValue(const JSONValue&) = default;
JSONValue::JSONValue(JSONValue&&) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue&) = default;
JSONValue& JSONValue::operator=(JSONValue&&) noexcept = default;
JSONValue::~JSONValue() = default;
JSONValue::JSONValue(std::nullptr_t) {}
JSONValue::JSONValue(bool b) : v_(b) {}
void JSONValue::SetInt64(int64_t i) { v_ = i; }
// An int64 cannot hold these values and a double would round them, so the digits are kept as text:
// 18446744073709551615 keeps its 20 digits.
void JSONValue::SetBeyondInt64(uint64_t i) { v_ = NumberText{std::to_string(i)}; }
JSONValue::JSONValue(double d) : v_(d) {}
// Widening is exact, but it keeps the float's rounding: 0.1f does not compare equal to the double
// 0.1.
JSONValue::JSONValue(float f) : v_(static_cast<double>(f)) {}
JSONValue::JSONValue(std::string s) : v_(std::move(s)) {}
// The alternative is named because std::string's constructor from a view is explicit, so the
// variant would not choose it by itself.
JSONValue::JSONValue(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
// Without this overload a string literal would convert to bool, as a built-in pointer conversion
// ranks ahead of one through a class. The pointer must not be null.
JSONValue::JSONValue(const char* s) : v_(std::string(s)) {}
JSONValue::JSONValue(NumberText n) : v_(std::move(n)) {}
JSONValue::JSONValue(JSONArray a) : v_(std::move(a)) {}
JSONValue::JSONValue(JSONObject o) : v_(std::move(o)) {}
// The text is taken unchecked. GetType and the number readers parse it when they are asked, and
// that is where a malformed one is reported.
JSONValue JSONValue::Number(std::string text) { return JSONValue(NumberText{std::move(text)}); }
// Kinds are compared before contents, and numeric texts compare as text, so "1.5" and "1.50"
// differ.
bool JSONValue::operator==(const JSONValue& o) const { return v_ == o.v_; }

JSONArray::JSONArray(std::initializer_list<JSONValue> values) : rep_(detail::ArrayNode::NewVector(Rep(values))) {}
JSONArray::JSONArray(Rep values) : rep_(detail::ArrayNode::NewVector(std::move(values))) {}

// Needed for an empty but present array, since JSONArray{} picks the default constructor and gives
// an absent one.
JSONArray JSONArray::New() { return JSONArray(Rep{}); }
JSONArray JSONArray::NewWithLen(size_t n) { return JSONArray(Rep(n)); }

size_t JSONArray::size() const { return rep_ ? rep_->size() : 0; }
// There is no check: the array must be present and i below size().
const JSONValue& JSONArray::operator[](size_t i) const { return rep_->data()[i]; }
// An absent array gives two null pointers, which form a valid empty range for loops and
// std::equal.
const JSONValue* JSONArray::begin() const { return rep_ ? rep_->data() : nullptr; }
const JSONValue* JSONArray::end() const { return rep_ ? rep_->data() + rep_->size() : nullptr; }

namespace {

// The node's contents as a vector this handle alone holds: shared contents
// are copied, inline ones (unshared) moved into the vector form.
template <class T>
std::vector<T>& Unshared(detail::Node<T>*& rep) {
  using Node = detail::Node<T>;
  if (rep == nullptr) {
    // Changing an absent array or object makes it present.
    rep = Node::NewVector({});
  } else if (!rep->Unique() || rep->form() == Node::Form::kInline) {
    // Everything that may fail (allocating, copying) happens before the
    // old contents are touched, so a failure leaves them as they were.
    Node* fresh = Node::NewVector({});
    // The fresh node belongs to no handle yet, so a failure has to release it here before passing
    // the exception on.
    try {
      std::vector<T>& v = fresh->vec();
      if (rep->Unique()) {
        // With the room reserved, push_back does not allocate, and moving an element does not
        // throw, so the old contents cannot be left half moved.
        v.reserve(rep->size());
        for (T* e = rep->data(), *end = e + rep->size(); e != end; ++e) v.push_back(std::move(*e));
      } else {
        // This copy is shallow: nested arrays and objects gain a reference and are unshared later,
        // when they are changed themselves.
        v.assign(rep->data(), rep->data() + rep->size());
      }
    } catch (...) {
      fresh->Unref();
      throw;
    }
    // Gives up this handle's reference. Other holders, if there are any, keep the old node as it
    // was.
    rep->Unref();
    rep = fresh;
  }
  return rep->vec();
}

}  // namespace

// Use the returned reference before copying the array again. A copy shares the node, so a later
// write through the old reference would show up in both.
JSONArray::Rep& JSONArray::Mutable() { return Unshared(rep_); }

// The value arrives as its own copy, so an element of this array, or the array itself, can be
// appended. In the latter case the copy holds the old node, Mutable makes a new one, and no cycle
// forms.
void JSONArray::Append(JSONValue v) { Mutable().push_back(std::move(v)); }
// An index at or past the size throws std::out_of_range, by which time the contents have already
// been unshared.
void JSONArray::Set(size_t i, JSONValue v) { Mutable().at(i) = std::move(v); }

// Unlike the object's Copy, this builds a separate node at once. An absent array comes out present
// and empty.
util::Result<JSONArray> JSONArray::Copy() const { return JSONArray(Rep(begin(), end())); }

bool JSONArray::operator==(const JSONArray& o) const {
  // The same node needs no walk, and two absent arrays match here too. An absent array also equals
  // an empty one, as both have size 0.
  if (rep_ == o.rep_) return true;
  if (size() != o.size()) return false;
  return std::equal(begin(), end(), o.begin());
}

// ---- JSONObject --------------------------------------------------------------

namespace {

struct KeyLess {
  // Comparing through a view lets lower_bound search for a key without building a std::string.
  bool operator()(const JSONObject::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
};

}  // namespace

// Goes through FromEntries so that order and repeats are settled: b:1, a:2, b:3 becomes a:2, b:3.
JSONObject::JSONObject(std::initializer_list<Entry> entries) { *this = FromEntries(Rep(entries)); }

namespace detail {

// Returns how many leading entries to keep. What lies beyond that count is left over from the
// collapse, and the caller must cut it off.
size_t SortKeepingLast(JSONObject::Entry* entries, size_t n) {
  using Entry = JSONObject::Entry;
  // Input from the writer (or any sorted source) is strictly ascending: one
  // pass tells, and then there is nothing to sort or collapse.
  bool strictly_sorted = true;
  for (size_t i = 1; i < n; ++i) {
    if (!KeyBefore(entries[i - 1].first, entries[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  if (strictly_sorted) return n;
  // The sort must be stable: equal keys then stay in input order, so the last of a run is the one
  // given last.
  std::stable_sort(entries, entries + n, [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    // An entry with an equal successor is skipped. From a:2, b:1, b:3, the entry b:1 is passed
    // over, b:3 moves into slot 1, and the result is 2.
    if (r + 1 < n && entries[r + 1].first == entries[r].first) continue;
    // Moving an entry onto itself could lose its text, hence the test.
    if (w != r) entries[w] = std::move(entries[r]);
    ++w;
  }
  return w;
}

}  // namespace detail

JSONObject JSONObject::FromEntries(Rep entries) {
  // The resize must follow the sort, as it drops the leftovers behind the returned count.
  entries.resize(detail::SortKeepingLast(entries.data(), entries.size()));
  JSONObject out;
  out.rep_ = detail::ObjectNode::NewVector(std::move(entries));
  return out;
}

JSONObject JSONObject::New() {
  JSONObject o;
  o.rep_ = detail::ObjectNode::Empty();
  // This reference is the handle's own. Without it the destructor's Unref would give back one that
  // was not taken.
  o.rep_->Ref();
  return o;
}

size_t JSONObject::size() const { return rep_ ? rep_->size() : 0; }
const JSONObject::Entry* JSONObject::begin() const { return rep_ ? rep_->data() : nullptr; }
const JSONObject::Entry* JSONObject::end() const { return rep_ ? rep_->data() + rep_->size() : nullptr; }

const JSONValue* JSONObject::Find(std::string_view key) const {
  if (!rep_) return nullptr;
  auto it = std::lower_bound(begin(), end(), key, KeyLess{});
  // lower_bound yields the first entry not less than the key, so a hit still has to be confirmed:
  // with keys a and c, a search for b lands on c.
  if (it == end() || it->first != key) return nullptr;
  return &it->second;
}

// A missing key and a stored null look the same here; Find or Contains tells them apart. A
// reference into the object lasts until its contents change or go away.
const JSONValue& JSONObject::Get(std::string_view key) const {
  const JSONValue* v = Find(key);
  return v ? *v : NullValue();
}

JSONObject::Rep& JSONObject::Mut() { return Unshared(rep_); }

namespace {

// Room for one entry more. An object's keys are mostly all there when one
// is set: a copy made to change an object shared with another (the copy is
// exactly as long as the original) then gets a few keys. Doubling its
// capacity for the first of them would keep about as much unused as used,
// for as long as the object lives (a connection's whole configuration, for
// one); an eighth more is enough. Inserting into the sorted entries moves
// the ones after it anyway, so the growth still costs in proportion.
void RoomForOne(JSONObject::Rep& r) {
  if (r.size() < r.capacity()) return;
  // A full vector of 80 entries asks for room for 90, one of 8 for 12. The floor of 4 decides for
  // objects of up to 39 entries.
  r.reserve(r.size() + std::max<size_t>(4, r.size() / 8));
}

}  // namespace

void JSONObject::Set(std::string key, JSONValue value) {
  Rep& r = Mut();
  // A key beyond the last one is appended with no search or shifting, so filling an object in
  // ascending order stays cheap.
  if (r.empty() || r.back().first < key) {
    RoomForOne(r);
    r.emplace_back(std::move(key), std::move(value));
    return;
  }
  auto it = std::lower_bound(r.begin(), r.end(), std::string_view(key), KeyLess{});
  if (it != r.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // The position is kept as an index because RoomForOne may reallocate and invalidate the
  // iterator.
  const auto at = it - r.begin();
  RoomForOne(r);
  r.emplace(r.begin() + at, std::move(key), std::move(value));
}

// Even a call meant for reading unshares the contents and may insert a null. The reference is good
// until the next insertion or removal.
JSONValue& JSONObject::At(std::string_view key) {
  Rep& r = Mut();
  auto it = std::lower_bound(r.begin(), r.end(), key, KeyLess{});
  if (it != r.end() && it->first == key) return it->second;
  const auto at = it - r.begin();
  RoomForOne(r);
  return r.emplace(r.begin() + at, std::string(key), JSONValue())->second;
}

bool JSONObject::Remove(std::string_view key) {
  // Looking first keeps a missing key from causing a copy of shared contents.
  if (!Find(key)) return false;
  Rep& r = Mut();
  // The search is repeated because Mut may have moved the entries to another node. The key is
  // known to be there, so the iterator can be erased without a check.
  auto it = std::lower_bound(r.begin(), r.end(), key, KeyLess{});
  r.erase(it);
  return true;
}

// The object ends present and empty, even if it was absent. Other handles on the old node keep
// their contents.
void JSONObject::Clear() { *this = New(); }

JSONObject JSONObject::Copy() const {
  if (!rep_) return New();
  return *this;  // shared until either side changes
}

JSONObject JSONObject::Clone() const {
  if (!rep_) return JSONObject();
  return Copy();
}

BoolMap JSONObject::ToBoolMap() const {
  BoolMap::Map m;
  // The entries come in ascending order, the same order the map uses, so the hint at the end makes
  // each insertion constant time.
  for (const auto& [k, v] : *this) m.emplace_hint(m.end(), k, true);
  return BoolMap(std::move(m));
}

bool JSONObject::operator==(const JSONObject& o) const {
  if (rep_ == o.rep_) return true;
  if (size() != o.size()) return false;
  // Keys are sorted and unique in both objects, so equal objects match entry by entry at the same
  // position.
  return std::equal(begin(), end(), o.begin());
}

util::Status JSONObject::inBounds(std::string_view key) const {
  // Absence is tested first, as Contains would be false for it too and the result would be the
  // missing-key error. A key stored with null counts as present.
  if (!rep_) return util::Fail(newTypeConversionException(TypeArray, TypeUndefined));
  if (!Contains(key)) return util::Fail(NewException(ErrUndefinedProp(), key, std::nullopt).ToError());
  return util::Ok();
}

util::Result<int64_t> JSONObject::NumberAsInt64(std::string_view key) const {
  if (auto st = inBounds(key); !st) return std::unexpected(st.error());
  // The qualifier is needed: inside the class the plain name finds the member that takes a key.
  return vxjson::NumberAsInt64(Get(key));
}

// A missing key, a wrong kind and an unreadable number give 0, just like a stored 0. Use
// NumberAsInt64 where the difference matters.
int64_t JSONObject::AsInt64(std::string_view key) const { return NumberAsInt64(key).value_or(0); }

JSONArray JSONObject::AsArray(std::string_view key) const {
  // The fallback is an absent array, not an empty one; AsObject does the same for objects.
  if (!inBounds(key)) return {};
  return Array(Get(key)).value_or(JSONArray());
}

JSONObject JSONObject::AsObject(std::string_view key) const {
  if (!inBounds(key)) return {};
  return Object(Get(key)).value_or(JSONObject());
}

std::string JSONObject::AsString(std::string_view key) const {
  if (!inBounds(key)) return {};
  return String(Get(key)).value_or(std::string());
}

bool JSONObject::AsBoolean(std::string_view key) const {
  if (!inBounds(key)) return false;
  // No coercion takes place: the text "true" is not a Bool and reads as false.
  return Boolean(Get(key)).value_or(false);
}

// ---- JSONValue ---------------------------------------------------------------

util::FmtArg JSONValue::ToFmtArg() const {
  // kind() is the variant's index cast to Kind, so the enumerators and the variant's alternatives
  // must stay in the same order. Arrays and objects recurse, one level of calls per level of
  // nesting.
  switch (kind()) {
    case Kind::Null: return util::FmtArg::Nil();
    case Kind::Bool: return util::FmtArg::Bool(*bool_if());
    case Kind::Int64: return util::FmtArg::Int(*int64_if(), "int64");
    case Kind::Float64: return util::FmtArg::Float(*float64_if(), "float64");
    case Kind::Number: return util::FmtArg::Stringer(*number_if(), "json.Number");
    case Kind::String: return util::FmtArg::String(*string_if());
    case Kind::Array: {
      std::vector<util::FmtArg> items;
      for (const auto& v : *array_if()) items.push_back(v.ToFmtArg());
      return util::FmtArg::List(std::move(items));
    }
    case Kind::Object: {
      std::vector<std::pair<util::FmtArg, util::FmtArg>> entries;
      for (const auto& [k, v] : *object_if()) entries.emplace_back(util::FmtArg::String(k), v.ToFmtArg());
      return util::FmtArg::Map(std::move(entries));
    }
  }
  return util::FmtArg::Nil();
}

// ---- classification and readers ---------------------------------------------

bool isValidNumber(std::string_view text) { return ParseInt64(text).has_value() || ParseFloat64(text).has_value(); }

util::Error newTypeConversionException(JSONType expected, JSONType actual) {
  return NewException(ErrTypeConversion(), util::Sprintf("Expected: %v Actual: %v", String(expected), String(actual)),
                      std::nullopt)
      .ToError();
}

// Puts the value itself into the message: numeric text abc gives "abc is not a Number".
util::Error newTypeConversionValueException(const JSONValue& v, JSONType expected,
                                            const std::optional<util::Error>& cause) {
  return NewException(ErrTypeConversion(), util::Sprintf("%v is not a %v", v, String(expected)), cause).ToError();
}

util::Result<JSONType> GetType(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: return TypeNull;
    case JSONValue::Kind::Number:
      // Numeric text is parsed on each call, since a value can be built from text that is no
      // number.
      if (isValidNumber(*v.number_if())) return TypeNumber;
      return std::unexpected(newTypeConversionValueException(v, TypeNumber, std::nullopt));
    case JSONValue::Kind::Int64:
    case JSONValue::Kind::Float64: return TypeNumber;
    case JSONValue::Kind::String: return TypeString;
    case JSONValue::Kind::Bool: return TypeBoolean;
    case JSONValue::Kind::Array: return TypeArray;
    case JSONValue::Kind::Object: return TypeObject;
  }
  return std::unexpected(newTypeConversionValueException(v, TypeUndefined, std::nullopt));
}

JSONType mustTypeNoException(const JSONValue& v) { return GetType(v).value_or(TypeInvalid); }

namespace {
// Six decimals are fixed, so small values lose their digits: 0.0000001 becomes "0.000000".
std::string SixDigits(double d) { return util::Sprintf("%f", d); }
}  // namespace

NumberResult Number(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: return {"", newTypeConversionException(TypeNumber, TypeNull)};
    case JSONValue::Kind::Number: {
      const std::string& t = *v.number_if();
      // The parse only checks; the literal text is returned untouched.
      if (ParseInt64(t) || ParseFloat64(t)) return {t, std::nullopt};
      break;
    }
    case JSONValue::Kind::Int64: return {std::to_string(*v.int64_if()), std::nullopt};
    case JSONValue::Kind::Float64: return {SixDigits(*v.float64_if()), std::nullopt};
    case JSONValue::Kind::String: {
      const std::string& t = *v.string_if();
      // A string is rewritten from its parsed value, unlike numeric text: the string "1.50" gives
      // "1.500000".
      if (auto i = ParseInt64(t)) return {std::to_string(*i), std::nullopt};
      if (auto f = ParseFloat64(t)) return {SixDigits(*f), std::nullopt};
      break;
    }
    default: break;
  }
  // Reached by kinds that are no number and by text that does not parse. For bad numeric text the
  // actual type reads "<INVALID>".
  return {"0", newTypeConversionException(TypeNumber, mustTypeNoException(v))};
}

util::Result<int64_t> NumberAsInt64(const JSONValue& v) {
  if (v.IsNull()) return std::unexpected(newTypeConversionException(TypeNumber, TypeNull));
  if (auto* i = v.int64_if()) return *i;
  NumberResult n = Number(v);
  if (n.error) return std::unexpected(*n.error);
  auto parsed = ParseInt64(n.text);
  if (parsed) return *parsed;
  // Text that is a number but not an int64 ends here with the parse error as cause:
  // 9223372036854775808 is one too large, and 1.50 has a fraction. EnsureInt64 converts both.
  return std::unexpected(NewException(ErrNumberOverflow(), util::ToText(v), parsed.error()).ToError());
}

namespace {

int64_t Truncate(double d) {
  // NaN compares false with both limits below and would reach the cast, which C++ leaves undefined
  // for it.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds to 2^63, the first value too large. The next double below it
  // is 2^63 - 1024, which fits, so what passes both limits can be cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

util::Result<int64_t> EnsureInt64(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::String:
    case JSONValue::Kind::Number: {
      // Integers go the exact way first: a float holds only 53 bits, so
      // 2^53 + 1 read as a float would come back as 2^53.
      const std::string& t = v.IsString() ? *v.string_if() : *v.number_if();
      auto i = ParseInt64(t);
      if (i) return *i;
      // The text 1e3 comes this way and gives 1000. Integers too long for int64 do as well, and
      // Truncate clamps them: 99999999999999999999 gives the int64 maximum.
      if (auto f = ParseFloat64(t)) return Truncate(*f);
      // A string gets a message that names the value; numeric text passes on the error of the
      // integer parse.
      return std::unexpected(v.IsString()
                                 ? util::Errorf("Invalid type conversion - value %v could not be converted to int64", v)
                                 : i.error());
    }
    case JSONValue::Kind::Int64: return *v.int64_if();
    case JSONValue::Kind::Float64: return Truncate(*v.float64_if());
    default: break;
  }
  return std::unexpected(util::Errorf("Invalid type conversion - value %v could not be converted to int64", v));
}

util::Result<JSONArray> Array(const JSONValue& v) {
  // The result shares the value's contents until one side changes. A null value is an error here,
  // while an absent array stored as an array is returned as absent.
  if (auto* a = v.array_if()) return *a;
  return std::unexpected(newTypeConversionException(TypeArray, mustTypeNoException(v)));
}

util::Result<JSONObject> Object(const JSONValue& v) {
  if (auto* o = v.object_if()) return *o;
  return std::unexpected(newTypeConversionException(TypeObject, mustTypeNoException(v)));
}

util::Result<std::string> String(const JSONValue& v) {
  if (auto* s = v.string_if()) return *s;
  return std::unexpected(newTypeConversionException(TypeString, mustTypeNoException(v)));
}

util::Result<bool> Boolean(const JSONValue& v) {
  if (auto* b = v.bool_if()) return *b;
  return std::unexpected(newTypeConversionException(TypeBoolean, mustTypeNoException(v)));
}

// ---- BoolMap -------------------------------------------------------------------

BoolMap::BoolMap() = default;
BoolMap::BoolMap(const BoolMap&) = default;
BoolMap::BoolMap(BoolMap&&) noexcept = default;
BoolMap& BoolMap::operator=(const BoolMap&) = default;
BoolMap& BoolMap::operator=(BoolMap&&) noexcept = default;
BoolMap::~BoolMap() = default;
BoolMap::BoolMap(std::initializer_list<std::pair<const std::string, bool>> entries) : m_(entries) {}
BoolMap::BoolMap(Map m) : m_(std::move(m)) {}
// The map's std::less<> compares views with its strings directly, so no key is built. A key stored
// with false counts as contained.
bool BoolMap::Contains(std::string_view key) const { return m_.find(key) != m_.end(); }
// Overwrites, so a key held with false becomes true.
void BoolMap::Add(std::string key) { m_.insert_or_assign(std::move(key), true); }
void BoolMap::Set(std::string key, bool value) { m_.insert_or_assign(std::move(key), value); }
util::FmtArg BoolMap::ToFmtArg() const { return util::MakeFmtArg(m_); }

void BoolMap::Remove(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::optional<bool> BoolMap::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

BoolMap NewTrueBoolMap(const StringList& keys) {
  BoolMap m;
  for (const auto& k : keys) m.Add(k);
  return m;
}

BoolMap MergeBoolMaps(std::initializer_list<const BoolMap*> maps) {
  BoolMap out;
  // Later maps win on a shared key: a:true merged with a:false gives a:false. The pointers must
  // not be null.
  for (const BoolMap* m : maps)
    for (const auto& [k, v] : *m) out.Set(k, v);
  return out;
}

// Iterating over the set yields the lower-cased form, not the text as it was given.
void CaseInsensitiveStringSet::Add(std::string_view text) { m_.insert_or_assign(util::ToLower(text), true); }
bool CaseInsensitiveStringSet::Contains(std::string_view text) const {
  return m_.find(util::ToLower(text)) != m_.end();
}

CaseInsensitiveStringSet NewCaseInsensitiveStringSet(std::initializer_list<std::string_view> texts) {
  CaseInsensitiveStringSet s;
  for (auto t : texts) s.Add(t);
  return s;
}

CaseInsensitiveStringSet NewCaseInsensitiveStringSetOfSets(
    std::initializer_list<const CaseInsensitiveStringSet*> sets) {
  CaseInsensitiveStringSet out;
  for (const auto* s : sets)
    for (const auto& [k, v] : *s) out.Add(k);
  return out;
}

// ---- TriBool -------------------------------------------------------------------

namespace {
// The cast makes the message show the number, such as 7.
util::Error valueError(TriBool t) { return util::Errorf("Invalid tri bool value: %v", static_cast<int>(t)); }
}  // namespace

TriBool OptionalBool(bool b) { return b ? TriBoolTrue : TriBoolFalse; }

std::string String(TriBool t) {
  switch (t) {
    case TriBoolNull: return std::string(NullBytes);
    case TriBoolTrue: return std::string(TrueBytes);
    case TriBoolFalse: return std::string(FalseBytes);
  }
  // Raise must not return, as the function has no value to give for a number outside the
  // enumerators.
  Raise(valueError(t));
}

bool BoolOrDefault(TriBool t, bool dflt) {
  switch (t) {
    case TriBoolNull: return dflt;
    case TriBoolTrue: return true;
    case TriBoolFalse: return false;
  }
  Raise(valueError(t));
}

util::Result<std::string> MarshalJSON(TriBool t) {
  switch (t) {
    case TriBoolNull: return std::string(NullBytes);
    case TriBoolTrue: return std::string(TrueBytes);
    case TriBoolFalse: return std::string(FalseBytes);
  }
  // Here a bad value comes back as an error, where String raises it.
  return std::unexpected(valueError(t));
}

util::Status UnmarshalJSON(std::string_view json, TriBool& t) {
  if (json.empty()) return util::Fail("unexpected end of JSON input");
  // t is written on success alone. Leading whitespace is not skipped, so " true" fails, while
  // "tru" passes as true.
  switch (json[0]) {
    case 'f': t = TriBoolFalse; return util::Ok();
    case 'n': t = TriBoolNull; return util::Ok();
    case 't': t = TriBoolTrue; return util::Ok();
    default: break;
  }
  return util::Fail(util::Errorf("triBool must be of 'null', 'false' or 'true'. got '%v'", json));
}

}  // namespace tavrin::vxjson
