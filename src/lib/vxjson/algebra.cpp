/*
 * Compares JSON objects and flag maps and derives differences, intersections and merges from them.
 * Object values are compared through a Form, a typed text view, and one of two comparators; the
 * crypt-aware one also accepts a clear password against its hash by calling the installed hash
 * function. That function pointer is the only mutable state shared between calls. Results of the
 * comparing operations pass through Rebuild, which normalises values to what their text form would
 * give back, whereas filters and merges copy entries as they are. The linear walks over two
 * objects rely on entries sorted by key.
 */
#include "lib/vxjson/algebra.h"

#include <algorithm>
#include <atomic>

#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::vxjson {

namespace {

// Atomic because it may be replaced while other threads compare; until one is installed, it is
// null and hash comparisons fail.
std::atomic<CryptFunction> crypt_function{nullptr};

// The text form of one value. Texts, numeric texts, booleans and null are
// viewed in place; other kinds are rendered into `buf`. Raises when the
// value has no text form.
struct Form {
  // Points into the viewed value, into buf or at a literal, so a Form must not outlive the
  // JSONValue it was built from.
  std::string_view text;
  JSONType type = TypeNull;
  std::string buf;

  explicit Form(const JSONValue& v) {
    switch (v.kind()) {
      case JSONValue::Kind::Null: text = "NULL", type = TypeNull; return;
      case JSONValue::Kind::String: text = *v.string_if(), type = TypeString; return;
      case JSONValue::Kind::Number: text = *v.number_if(), type = TypeNumber; return;
      case JSONValue::Kind::Bool: text = *v.bool_if() ? "true" : "false", type = TypeBoolean; return;
      default: {
        auto [t, ty] = MustValueAsString(v);
        buf = std::move(t);
        text = buf;
        type = ty;
      }
    }
  }
  Form(std::string_view t, JSONType ty) : text(t), type(ty) {}
  Form(const Form&) = delete;  // `text` may point into `buf`
  Form& operator=(const Form&) = delete;
};

// Stands in for a key that is missing on the old side, which makes missing and null compare as
// equal in Delta.
const Form kNullForm{"NULL", TypeNull};

// Whether a container reads back from its JSON text unchanged: no int64 or
// float64 inside (they come back as numeric text), every numeric text a JSON
// number, every text valid UTF-8.
bool RoundTrips(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null:
    case JSONValue::Kind::Bool: return true;
    case JSONValue::Kind::Int64:
    case JSONValue::Kind::Float64: return false;
    case JSONValue::Kind::Number: return IsJSONNumber(*v.number_if());
    case JSONValue::Kind::String: return IsValidUTF8(*v.string_if());
    case JSONValue::Kind::Array: {
      const JSONArray& a = *v.array_if();
      // An absent container is reported as not round-tripping, so Rebuild sends it through its
      // text form instead of sharing it.
      if (a.IsAbsent()) return false;
      for (const auto& e : a)
        if (!RoundTrips(e)) return false;
      return true;
    }
    case JSONValue::Kind::Object: {
      const JSONObject& o = *v.object_if();
      if (o.IsAbsent()) return false;
      // One failing key or element at any depth disqualifies the whole container: an int64 nested
      // in an array inside the object is enough.
      for (const auto& [k, e] : o)
        if (!IsValidUTF8(k) || !RoundTrips(e)) return false;
      return true;
    }
  }
  return false;
}

// The value rebuilt from its text form (ValueFromString of ValueAsString):
// int64 and float64 become numeric text, containers a decoded copy. A
// container that would read back unchanged is shared instead of re-read.
JSONValue Rebuild(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null:
    case JSONValue::Kind::Bool:
    case JSONValue::Kind::String: return v;
    case JSONValue::Kind::Number:
      // A numeric text that fails this check leaves the switch and takes the text path at the end.
      if (isValidNumber(*v.number_if())) return v;
      break;
    // The integer 42 becomes the numeric text "42", so results do not depend on how the number was
    // held.
    case JSONValue::Kind::Int64: return JSONValue::Number(std::to_string(*v.int64_if()));
    case JSONValue::Kind::Float64: return JSONValue::Number(FormatFloatShortest(*v.float64_if()));
    case JSONValue::Kind::Array:
    case JSONValue::Kind::Object:
      if (RoundTrips(v)) return v;
      break;
  }
  auto [text, type] = MustValueAsString(v);
  return MustValueFromString(text, type);
}

// Compares a recomputed hash with the stored one in time that depends on
// the lengths only, so a wrong password does not learn how close it came.
bool EqualHashText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all positions instead of returning at the first mismatch, which
  // would make the time depend on the matching prefix.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Same(const Form& a, const Form& b, Comparator cmp) { return cmp(a.text, a.type, b.text, b.type); }

}  // namespace

void SetCryptFunction(CryptFunction f) { crypt_function.store(f); }
CryptFunction GetCryptFunction() { return crypt_function.load(); }

bool EqualTypes(JSONType old_type, std::string_view old_text, JSONType new_type, std::string_view new_text) {
  // An empty string on the old side pairs with null or TypeInvalid, but on the new side with null
  // alone. This settles the types only: null's text is "NULL", so the comparators still find the
  // texts different.
  if (old_type == TypeString && old_text.empty() && (new_type == TypeNull || new_type == TypeInvalid)) {
    logctl::Debugf("originalIsEmptyString");
    return true;
  }
  if (new_type == TypeString && new_text.empty() && old_type == TypeNull) {
    logctl::Debugf("intendedIsEmptyString");
    return true;
  }
  return old_type == new_type;
}

bool EqualsCryptStrategy(std::string_view clear, std::string_view hashed) {
  // Filters out texts that cannot be hashes before the costly call: "$6$ab" goes on, while "$",
  // "$x" and "secret" stop here.
  if (hashed.size() < 2 || hashed[0] != '$' || hashed[1] < '0' || hashed[1] > '9') return false;
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread removes the function in between.
  CryptFunction f = crypt_function.load();
  if (!f) {
    logctl::Infof("unexpected error from Crypt: %v", "no password-hash function installed");
    return false;
  }
  // The stored hash is passed as the salt, so the result is comparable with it as a whole. A
  // failed call is logged and counts as no match.
  auto r = f(clear, hashed);
  if (!r) {
    logctl::Infof("unexpected error from Crypt: %v", r.error());
    return false;
  }
  return EqualHashText(*r, hashed);
}

bool cryptComparator(std::string_view old_text, JSONType old_type, std::string_view new_text, JSONType new_type) {
  if (!EqualTypes(old_type, old_text, new_type, new_text)) return false;
  // Identical texts are settled first, which spares the hashing. After that both directions are
  // tried, since either side may hold the clear text.
  return old_text == new_text || EqualsCryptStrategy(old_text, new_text) || EqualsCryptStrategy(new_text, old_text);
}

bool basicComparator(std::string_view old_text, JSONType old_type, std::string_view new_text, JSONType new_type) {
  return EqualTypes(old_type, old_text, new_type, new_text) && old_text == new_text;
}

// ---- JSONObject ------------------------------------------------------------------

std::tuple<JSONObject, JSONObject, JSONObject> delta3(const JSONObject& old_obj, const JSONObject& new_obj,
                                                      Comparator cmp) {
  JSONObject::Rep added, changed, removed;
  const JSONObject::Entry* a = old_obj.begin();
  const JSONObject::Entry* ae = old_obj.end();
  const JSONObject::Entry* b = new_obj.begin();
  const JSONObject::Entry* be = new_obj.end();
  // Both sides are sorted by key: walk them in step.
  while (a != ae || b != be) {
    // An exhausted side counts as the larger key, so the other side drains. With old {a:1, b:2}
    // and new {b:3, c:4}, a is removed, b is changed to 3 and c is added.
    int c = a == ae ? 1 : b == be ? -1 : a->first.compare(b->first);
    if (c < 0) {
      removed.emplace_back(a->first, Rebuild(a->second));
      ++a;
    } else if (c > 0) {
      added.emplace_back(b->first, Rebuild(b->second));
      ++b;
    } else {
      Form fa(a->second), fb(b->second);
      // Compares texts, not numeric values: the numeric texts "1.0" and "1" count as a change. The
      // new side's value is reported.
      if (!Same(fa, fb, cmp)) changed.emplace_back(b->first, Rebuild(b->second));
      ++a, ++b;
    }
  }
  return {JSONObject::FromEntries(std::move(added)), JSONObject::FromEntries(std::move(changed)),
          JSONObject::FromEntries(std::move(removed))};
}

std::tuple<JSONObject, JSONObject, JSONObject> JSONObject::Delta3(const JSONObject& next) const {
  return delta3(*this, next, cryptComparator);
}

std::tuple<JSONObject, JSONObject, JSONObject> JSONObject::Delta3Basic(const JSONObject& next) const {
  return delta3(*this, next, basicComparator);
}

// Returns the new or changed entries of next, with its values; keys that next lacks are not
// reported. The old cursor only moves forward, so the walk is linear.
JSONObject JSONObject::Delta(const JSONObject& next) const {
  Rep out;
  const Entry* a = begin();
  const Entry* ae = end();
  for (const auto& [key, nv] : next) {
    while (a != ae && a->first < key) ++a;
    Form fb(nv);
    bool have_old = a != ae && a->first == key;
    // A Form cannot be copied or moved, so the optional builds it in place, and the reference
    // below selects it or the null form without a copy.
    std::optional<Form> fa_own;
    if (have_old) fa_own.emplace(a->second);
    const Form& fa = have_old ? *fa_own : kNullForm;
    // A key that is new in next with a null value is left out, because it equals the null form.
    if (!cryptComparator(fa.text, fa.type, fb.text, fb.type)) out.emplace_back(key, Rebuild(nv));
  }
  return FromEntries(std::move(out));
}

bool JSONObject::Equals(const JSONObject& other) const {
  if (empty() && other.empty()) return true;
  if (size() != other.size()) return false;
  // Same size and sorted: equal key sets line up entry by entry.
  const Entry* b = other.begin();
  for (const auto& [key, av] : *this) {
    // With equal sizes and sorted keys, the first mismatch proves the key sets differ, and b
    // cannot run past its end.
    if (b->first != key) return false;
    Form fa(av), fb(b->second);
    if (!cryptComparator(fa.text, fa.type, fb.text, fb.type)) return false;
    ++b;
  }
  return true;
}

JSONObject JSONObject::Intersect(const JSONObject& other) const {
  if (IsAbsent() || other.IsAbsent()) return New();
  // Walks the smaller object and looks up in the larger one. av and bv below restore the roles, so
  // the choice does not affect which side's value is kept.
  const bool walk_self = size() <= other.size();
  const JSONObject& small = walk_self ? *this : other;
  const JSONObject& large = walk_self ? other : *this;
  Rep out;
  for (const auto& [key, sv] : small) {
    const JSONValue* lv = large.Find(key);
    if (!lv) continue;
    const JSONValue& av = walk_self ? sv : *lv;
    const JSONValue& bv = walk_self ? *lv : sv;
    Form fa(av), fb(bv);
    if (!EqualTypes(fa.type, fa.text, fb.type, fb.text)) continue;
    // When one side is a hash of the other, the clear text is kept: if av is the hash, bv goes out
    // here, and the branch below handles the reverse.
    if (fa.text == fb.text || EqualsCryptStrategy(fb.text, fa.text)) {
      out.emplace_back(key, Rebuild(bv));
    } else if (EqualsCryptStrategy(fa.text, fb.text)) {
      out.emplace_back(key, Rebuild(av));
    }
  }
  return FromEntries(std::move(out));
}

// Selects by the presence of the key, so a key mapped to false in keys still counts; Subtract
// follows the same rule.
JSONObject JSONObject::Filter(const vxjson::BoolMap& keys) const {
  Rep out;
  for (const auto& e : *this)
    if (keys.Contains(e.first)) out.push_back(e);
  return FromEntries(std::move(out));
}

JSONObject JSONObject::Subtract(const vxjson::BoolMap& keys) const {
  Rep out;
  for (const auto& e : *this)
    if (!keys.Contains(e.first)) out.push_back(e);
  return FromEntries(std::move(out));
}

namespace {

// Merges two sorted entry lists in one pass, with b winning on shared keys. Under skip_null, a
// null in b neither overrides nor adds, while nulls in a stay. For a {x:1} and b {x:null, y:null},
// the result is {x:1} with skip_null and {x:null, y:null} without.
JSONObject MergeImpl(const JSONObject& a, const JSONObject& b, bool skip_null) {
  JSONObject::Rep out;
  out.reserve(a.size() + b.size());
  const JSONObject::Entry* x = a.begin();
  const JSONObject::Entry* xe = a.end();
  const JSONObject::Entry* y = b.begin();
  const JSONObject::Entry* ye = b.end();
  while (x != xe || y != ye) {
    int c = x == xe ? 1 : y == ye ? -1 : x->first.compare(y->first);
    if (c < 0) {
      out.push_back(*x++);
    } else if (c > 0) {
      if (!(skip_null && y->second.IsNull())) out.push_back(*y);
      ++y;
    } else {
      out.push_back(skip_null && y->second.IsNull() ? *x : *y);
      ++x, ++y;
    }
  }
  return JSONObject::FromEntries(std::move(out));
}

}  // namespace

JSONObject JSONObject::Merge(const JSONObject& other) const { return MergeImpl(*this, other, false); }
JSONObject JSONObject::MergeNotNil(const JSONObject& other) const { return MergeImpl(*this, other, true); }

StringList JSONObject::SortedKeys() const {
  StringList out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first);
  return out;
}

std::string JSONObject::FmtPropNames() const { return Join(SortedKeys(), ", "); }

// ---- BoolMap ----------------------------------------------------------------------

BoolMap BoolMap::Delta(const BoolMap& next, bool with_added) const {
  BoolMap out;
  for (const auto& [k, v] : next) {
    auto old = Get(k);
    // The presence test comes first, so an old value of false is not mistaken for a missing key.
    // From {a:true} to {a:false, b:true}, the result is {a:false}, plus b when with_added is set.
    if (old ? *old != v : with_added) out.Set(k, v);
  }
  return out;
}

std::tuple<BoolMap, BoolMap, BoolMap> BoolMap::Delta3(const BoolMap& next) const {
  BoolMap added, changed, removed;
  for (const auto& [k, v] : next) {
    auto old = Get(k);
    if (!old) {
      added.Set(k, v);
    } else if (*old != v) {
      changed.Set(k, v);
    }
  }
  // Removed keys exist only on this side, so they need a second pass and keep their old flag.
  for (const auto& [k, v] : *this)
    if (!next.Contains(k)) removed.Set(k, v);
  return {std::move(added), std::move(changed), std::move(removed)};
}

BoolMap BoolMap::Intersect(const BoolMap& other) const {
  BoolMap out;
  for (const auto& [k, v] : *this) {
    auto o = other.Get(k);
    // Key and flag must both agree: {a:true} against {a:false} gives nothing here, while Filter
    // would keep a.
    if (o && *o == v) out.Set(k, v);
  }
  return out;
}

BoolMap BoolMap::Subtract(const BoolMap& other) const {
  BoolMap out;
  for (const auto& [k, v] : *this)
    if (!other.Contains(k)) out.Set(k, v);
  return out;
}

BoolMap BoolMap::Filter(const BoolMap& other) const {
  BoolMap out;
  for (const auto& [k, v] : *this)
    if (other.Contains(k)) out.Set(k, v);
  return out;
}

BoolMap BoolMap::Merge(const BoolMap& other) const { return MergeBoolMaps(*this, other); }

// Gives in one pass what Filter and Subtract give separately: entries whose key is in other, then
// the rest, regardless of other's flags.
std::pair<BoolMap, BoolMap> BoolMap::Bisect(const BoolMap& other) const {
  BoolMap in, out;
  for (const auto& [k, v] : *this) (other.Contains(k) ? in : out).Set(k, v);
  return {std::move(in), std::move(out)};
}

// Splits by the entry's own flag, true entries first; each entry lands in exactly one half.
std::pair<BoolMap, BoolMap> BoolMap::Polygraph() const {
  BoolMap t, f;
  for (const auto& [k, v] : *this) (v ? t : f).Set(k, v);
  return {std::move(t), std::move(f)};
}

// Lists every key, including those mapped to false.
StringList BoolMap::List() const {
  StringList out;
  for (const auto& [k, v] : *this) out.push_back(k);
  return out;
}

}  // namespace tavrin::vxjson
