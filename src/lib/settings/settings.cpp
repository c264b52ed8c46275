/*
 * Builds and caches the metadata of record types, and uses it to fill, merge, read and write
 * records through filters. A Filter operation gets the key map of its filter from metadataOfType,
 * which builds a type's metadata on first use, then applies the per-setting helpers to each key.
 * Values written from JSON, merges and declared default texts all pass through the same ConvertTo
 * rules. The process-wide cache is the shared state: its three levels are locked in one fixed
 * order, and published key maps are replaced, not edited. Records themselves are not locked here.
 */
#include "lib/settings/settings.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <sstream>

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"
#include "lib/vxsync/reentrant.h"

namespace tavrin::settings {

void Raise(util::Error e) { throw Error(std::move(e)); }

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int64: return "int64";
    case Kind::String: return "string";
  }
  // Reached only when k holds a number outside the enumerators, which a cast can produce.
  return "none";
}

namespace {

// ---- conversion ----------------------------------------------------------------

std::string_view SourceKindName(const vxjson::JSONValue& v) {
  using K = vxjson::JSONValue::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return "bool";
    case K::Int64: return "int64";
    case K::Float64: return "float64";
    case K::Number: return "number";
    case K::String: return "string";
    case K::Array: return "array";
    case K::Object: return "object";
  }
  return "invalid";
}

template <class T>
std::string_view TargetKindName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else
    return "uint64";
}

// Names a field type for the log: property types get their own names, plain fields fall through to
// the kind name.
template <class T>
std::string TargetTypeName() {
  if constexpr (std::is_same_v<T, BoolProp>)
    return "settings.BoolProp";
  else if constexpr (std::is_same_v<T, Int64Prop>)
    return "settings.Int64Prop";
  else if constexpr (std::is_same_v<T, StringProp>)
    return "settings.StringProp";
  else
    return std::string(TargetKindName<T>());
}

util::Error ReflectError(const vxjson::JSONValue& src, std::string_view target) {
  // Null gets its own message because it is also what a setting without a default holds;
  // setDefaultValue passes this text on.
  if (src.IsNull()) return util::Error(util::Sprintf("can not convert a null value to %v", target));
  return util::Errorf("can not reflect on a settings type of kind %v to %v", SourceKindName(src), target);
}

// Booleans take only booleans and the texts "true" and "false": a number
// or any other text is refused rather than read as false.
util::Result<bool> ToBool(const vxjson::JSONValue& src) {
  if (auto* b = src.bool_if()) return *b;
  if (auto* s = src.string_if()) {
    if (*s == "true") return true;
    if (*s == "false") return false;
    return util::Fail(util::Sprintf("parsing %q: not a boolean (true or false)", *s));
  }
  return util::Fail(ReflectError(src, "bool"));
}

// Lets strings and numbers kept as text share one path, so the JSON values "10" and 10 both give
// 10 in an integer field. Returns null for the other kinds.
const std::string* TextOf(const vxjson::JSONValue& src) {
  if (auto* s = src.string_if()) return s;
  return src.number_if();
}

// Works in int64_t first and narrows only after the range check. For int8_t, 200 exceeds 127 and
// is refused, while -128 passes.
template <class T>
util::Result<T> ToSigned(const vxjson::JSONValue& src) {
  int64_t v;
  const std::string* text = TextOf(src);
  if (text) {
    auto p = vxjson::ParseInt64(*text);
    if (!p) return util::Fail(p.error());
    v = *p;
  } else if (auto* i = src.int64_if()) {
    v = *i;
  } else {
    return util::Fail(ReflectError(src, TargetKindName<T>()));
  }
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    // A value that came as text is quoted as written; one that came as an int64 is printed as a
    // number.
    if (text) return util::Fail(util::Sprintf("parsing %q: value out of range", *text));
    return util::Fail(util::Sprintf("value %d out of range for %s", v, TargetKindName<T>()));
  }
  return static_cast<T>(v);
}

// Text is parsed as uint64_t, so it can reach the upper half of a 64-bit field. For uint8_t, 300
// exceeds 255 and is refused.
template <class T>
util::Result<T> ToUnsigned(const vxjson::JSONValue& src) {
  const std::string* text = TextOf(src);
  if (text) {
    auto p = vxjson::ParseUint64(*text);
    if (!p) return util::Fail(p.error());
    if (*p > std::numeric_limits<T>::max()) return util::Fail(util::Sprintf("parsing %q: value out of range", *text));
    return static_cast<T>(*p);
  }
  // In a uint64_t field an int64 of -1 becomes 18446744073709551615; in the narrower types
  // negative values are refused.
  if (auto* i = src.int64_if()) {
    // A signed number keeps its bits in a 64-bit field.
    if constexpr (sizeof(T) == 8) return static_cast<T>(*i);
    if (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<T>::max())
      return util::Fail(util::Sprintf("value %d out of range for %s", *i, TargetKindName<T>()));
    return static_cast<T>(*i);
  }
  return util::Fail(ReflectError(src, TargetKindName<T>()));
}

// A number kept as text is copied character for character, so its spelling survives. Null,
// float64, arrays and objects are refused.
util::Result<std::string> ToText(const vxjson::JSONValue& src) {
  if (auto* s = TextOf(src)) return *s;
  if (auto* b = src.bool_if()) return std::string(*b ? "true" : "false");
  if (auto* i = src.int64_if()) return std::to_string(*i);
  return util::Fail(ReflectError(src, "string"));
}

// The bool test has to come first: std::is_signed_v<bool> is false, so a bool would otherwise end
// up in ToUnsigned.
template <class T>
util::Result<T> ConvertTo(const vxjson::JSONValue& src) {
  if constexpr (std::is_same_v<T, bool>)
    return ToBool(src);
  else if constexpr (std::is_same_v<T, std::string>)
    return ToText(src);
  else if constexpr (std::is_signed_v<T>)
    return ToSigned<T>(src);
  else
    return ToUnsigned<T>(src);
}

// Tells property fields from plain ones at compile time: void for a plain field, the value type
// for a Prop. The conversion code branches on this.
template <class T>
struct PropValue {
  using type = void;
};
template <class T>
struct PropValue<Prop<T>> {
  using type = T;
};

// ---- metadata cache --------------------------------------------------------------

constexpr std::string_view kTypeLockLabel = "settingsByFilterThenTypeMetadata";
constexpr std::string_view kFilterLockLabel = "settingsByTypeMetadata";
constexpr std::string_view kEmptyFilter = "Invalid filter used. make sure these are init on startup...";

// The key level of one filter of one type. The key map is never changed in
// place: a build publishes a larger map, so a reader keeps a consistent one.
struct KeySlot {
  std::shared_ptr<const KeyMap> keys;  // guarded by sem3
};
struct FilterMap {
  std::map<std::string, std::shared_ptr<KeySlot>, std::less<>> by_filter;  // guarded by sem2
};

// Type name, then filter name, then key. Each level has one lock for the whole cache, not one per
// type or filter. Types are told apart by name alone, so two record types must not share a name.
struct Cache {
  std::map<std::string, std::shared_ptr<FilterMap>, std::less<>> by_type;  // guarded by sem1
  std::shared_mutex sem1, sem2, sem3;
};

Cache& TheCache() {
  static Cache* c = new Cache();  // lives for the process
  return *c;
}

// Separates two kinds of miss: type_known false means the metadata has yet to be built, while true
// with null keys means the type is cached but has no such filter.
struct Lookup {
  bool type_known = false;
  std::shared_ptr<const KeyMap> keys;
};

// Takes the shared locks from the outer level inwards, the same order as Insert, so that readers
// and writers can't block each other in a cycle. The returned pointer keeps its key map alive even
// if Insert publishes another one meanwhile.
Lookup LookupCached(std::string_view filter, const RecordType& type) {
  if (filter.empty()) Raise(util::Error(std::string(kEmptyFilter)));
  Cache& c = TheCache();
  Lookup out;
  vxsync::ReentrantLocker l1(c.sem1, kTypeLockLabel);
  l1.LockShared();
  auto t = c.by_type.find(type.Name());
  if (t == c.by_type.end()) return out;
  out.type_known = true;
  vxsync::ReentrantLocker l2(c.sem2, kFilterLockLabel);
  l2.LockShared();
  auto f = t->second->by_filter.find(filter);
  if (f == t->second->by_filter.end()) return out;
  vxsync::ReentrantLocker l3(c.sem3, kFilterLockLabel);
  l3.LockShared();
  out.keys = f->second->keys;
  return out;
}

// Adds a finished build to the cache under all three exclusive locks. Two threads may both have
// found the type unknown and built it; the second one to arrive merges into the first one's
// entries.
void Insert(const RecordType& type, const std::map<std::string, KeyMap>& built) {
  Cache& c = TheCache();
  vxsync::ReentrantLocker l1(c.sem1, kTypeLockLabel);
  l1.LockExclusive();
  vxsync::ReentrantLocker l2(c.sem2, kFilterLockLabel);
  l2.LockExclusive();
  vxsync::ReentrantLocker l3(c.sem3, kFilterLockLabel);
  l3.LockExclusive();
  auto& fm = c.by_type[type.Name()];
  if (!fm) fm = std::make_shared<FilterMap>();
  for (const auto& [filter, keys] : built) {
    if (filter.empty()) Raise(util::Error(std::string(kEmptyFilter)));
    auto& slot = fm->by_filter[filter];
    if (!slot) slot = std::make_shared<KeySlot>();
    // Works on a copy because readers may still be walking the published map without a lock.
    auto next = slot->keys ? std::make_shared<KeyMap>(*slot->keys) : std::make_shared<KeyMap>();
    // Records hold raw pointers to the DefaultCells inside the first SettingInfo. Replacing that
    // entry could leave them dangling and would split the records between two defaults.
    for (const auto& [key, info] : keys) next->emplace(key, info);  // the first entry of a key stays
    slot->keys = std::move(next);
  }
}

// Cuts at commas and trims nothing: "a,b" gives "a" and "b", "a, b" gives "a" and " b", and "a,"
// gives "a" and an empty name, which Insert refuses.
std::vector<std::string> SplitFilters(const std::string& decl) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = decl.find(',', start);
    out.push_back(decl.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Returns null for a field that is no setting. The info keeps raw pointers to the type and its
// field, so the RecordType must live as long as the cache; a function-local static does.
std::shared_ptr<SettingInfo> buildSettingInfo(const RecordType& type, const FieldDecl& field, size_t index) {
  if (!field.json) return nullptr;
  // "feature.limit,omitempty" gives "feature.limit". Without a comma find returns npos and the
  // whole text is the key. ",omitempty" gives an empty key, so the field name is used instead.
  std::string key = field.json->substr(0, field.json->find(','));
  if (key.empty()) key = field.fieldName;
  if (key.empty() || key == "-") return nullptr;

  auto info = std::make_shared<SettingInfo>();
  info->record_type = &type;
  info->field = &field;
  info->field_index = index;
  info->Name = key;
  if (field.default_text) {
    info->DefaultAsString = *field.default_text;
    // The default text is treated like a JSON string: "10" becomes 10 for an Int64Prop, while
    // "yes" for a BoolProp raises here, on first use of the type.
    const vxjson::JSONValue text(*field.default_text);
    // The visit is only for the static type of the field. The pointer in type_tag is null and must
    // not be dereferenced.
    std::visit(
        [&](auto* p) {
          using F = std::remove_pointer_t<decltype(p)>;
          using V = typename PropValue<F>::type;
          if constexpr (!std::is_void_v<V>) {
            auto v = ConvertTo<V>(text);
            if (!v) Raise(util::Errorf("Invalid default %q for %v: %v", *field.default_text, key, v.error()));
            info->Default = vxjson::JSONValue(*v);
            if constexpr (std::is_same_v<V, bool>) {
              info->propType = Kind::Bool;
              // The cell is the live default that properties point to; info->Default keeps the
              // declared one.
              info->DefaultBoolPtr = std::make_unique<DefaultCell<bool>>(*v);
            } else if constexpr (std::is_same_v<V, int64_t>) {
              info->propType = Kind::Int64;
              info->DefaultInt64Ptr = std::make_unique<DefaultCell<int64_t>>(*v);
            } else {
              info->propType = Kind::String;
              info->DefaultStrPtr = std::make_unique<DefaultCell<std::string>>(*v);
            }
          } else {
            auto v = ConvertTo<F>(text);
            if (!v) Raise(util::Errorf("Invalid default %q for %v: %v", *field.default_text, key, v.error()));
            // A plain field gets no cell and keeps propType None; its default is copied into each
            // record by setDefaultValue.
            info->Default = vxjson::JSONValue(*v);
          }
        },
        field.type_tag);
    info->has_default = true;
  }
  if (field.filter && !field.filter->empty()) info->IncludedFilters = SplitFilters(*field.filter);
  return info;
}

std::map<std::string, KeyMap> buildMetadataOf(const RecordType& type) {
  std::map<std::string, KeyMap> built;
  // This reference stays valid while built gains more filters, because inserting into a std::map
  // does not move existing entries.
  KeyMap& all = built[std::string(AllPropertiesName)];
  const auto& fields = type.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    auto info = buildSettingInfo(type, fields[i], i);
    // When two fields declare the same key, the first one wins, and the later one is dropped
    // together with its filters.
    if (!info || all.contains(info->Name)) continue;
    all.emplace(info->Name, info);
    // The filters share the SettingInfo of the full map, so a changed shared default shows through
    // each of them.
    for (const auto& f : info->IncludedFilters) built[f].emplace(info->Name, info);
  }
  return built;
}

// Hands f a typed pointer into the record. rec must be a record of the type that info describes,
// as the accessor casts it without a check.
template <class F>
decltype(auto) VisitField(const SettingInfo& info, void* rec, F&& f) {
  return std::visit(std::forward<F>(f), info.field->Of(rec));
}

}  // namespace

// ---- metadata ----------------------------------------------------------------------

vxjson::JSONValue SettingInfo::DefaultValue() const {
  if (DefaultBoolPtr) return DefaultBoolPtr->Load();
  if (DefaultInt64Ptr) return DefaultInt64Ptr->Load();
  if (DefaultStrPtr) return DefaultStrPtr->Load();
  return Default;
}

// "default" is the declared text, not the current shared default, and is empty when none was
// declared.
vxjson::JSONObject SettingInfo::ToJSONObject() const {
  vxjson::JSONArray filters = vxjson::JSONArray::New();
  for (const auto& f : IncludedFilters) filters.Append(f);
  return vxjson::JSONObject{{"prop", Name}, {"default", DefaultAsString}, {"filter", filters}};
}

// After building, it looks the filter up again instead of using its own build, so that a thread
// that lost the race gets the infos that are really cached.
std::shared_ptr<const KeyMap> metadataOfType(std::string_view filter, const RecordType& type) {
  auto found = LookupCached(filter, type);
  if (found.type_known) return found.keys;
  Insert(type, buildMetadataOf(type));
  found = LookupCached(filter, type);
  if (!found.keys) Raise(util::Error("Invalid filter is defined"));
  return found.keys;
}

std::vector<std::shared_ptr<const SettingInfo>> SettingsInOrder(const RecordType& type) {
  auto all = metadataOfType(AllPropertiesName, type);
  std::vector<std::shared_ptr<const SettingInfo>> out;
  if (!all) return out;
  for (const auto& [k, info] : *all) out.push_back(info);
  // KeyMap is sorted by key, so declaration order is restored through field_index. The indexes are
  // distinct, which makes the result unique.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->field_index < b->field_index; });
  return out;
}

// ---- per-setting helpers -------------------------------------------------------------

util::Status convert(FieldRef target, const vxjson::JSONValue& source, bool isDefault) {
  // The source is converted before the field is written, so a value that does not fit leaves the
  // target unchanged.
  return std::visit(
      [&](auto* p) -> util::Status {
        using F = std::remove_pointer_t<decltype(p)>;
        // The check avoids building the type name for each conversion while development logging is
        // off.
        if (logctl::PropertySets.DevOn())
          logctl::PropertySets.Devf("Convert types %v -> %v", SourceKindName(source), TargetTypeName<F>());
        using V = typename PropValue<F>::type;
        if constexpr (!std::is_void_v<V>) {
          auto v = ConvertTo<V>(source);
          if (!v) return util::Fail(v.error());
          // Only a property can honour isDefault: it keeps an explicit value against a default
          // write. A plain field has no such flag and is overwritten in both cases.
          p->setValue(std::move(*v), isDefault);
        } else {
          auto v = ConvertTo<F>(source);
          if (!v) return util::Fail(v.error());
          *p = std::move(*v);
        }
        return util::Ok();
      },
      target);
}

// Returns null for a plain field, which is how hasValue picks its rule.
settableProperty* getProperty(const SettingInfo& info, void* rec) {
  return VisitField(info, rec, [](auto* p) -> settableProperty* {
    using F = std::remove_pointer_t<decltype(p)>;
    if constexpr (std::is_base_of_v<settableProperty, F>)
      return p;
    else
      return nullptr;
  });
}

// For a property this is the effective value, so an unset one reports its shared default.
vxjson::JSONValue getValue(const SettingInfo& info, void* rec) {
  return VisitField(info, rec, [](auto* p) -> vxjson::JSONValue {
    using F = std::remove_pointer_t<decltype(p)>;
    if constexpr (std::is_base_of_v<settableProperty, F>)
      return p->getValue();
    else
      return vxjson::JSONValue(*p);
  });
}

// A plain field can't record that it was set, so it is compared with its default. With default
// "10", a plain field holding 10 counts as unset and 11 as set, whereas an Int64Prop explicitly
// set to 10 counts as set. A plain field without a default always counts as set.
bool hasValue(const SettingInfo& info, void* rec) {
  if (auto* prop = getProperty(info, rec)) return prop->HasValue();
  return !info.has_default || !(getValue(info, rec) == info.Default);
}

// A property is only pointed at the shared cell, so an explicit value stays in force. The raw
// pointer remains good because the cache keeps the SettingInfo for the life of the process.
void setDefaultValue(const SettingInfo& info, void* rec) {
  bool pointed = VisitField(info, rec, [&](auto* p) -> bool {
    using F = std::remove_pointer_t<decltype(p)>;
    if constexpr (std::is_same_v<F, BoolProp>) {
      if (!info.DefaultBoolPtr) return false;
      p->SetDefaultRef(info.DefaultBoolPtr.get());
      return true;
    } else if constexpr (std::is_same_v<F, Int64Prop>) {
      if (!info.DefaultInt64Ptr) return false;
      p->SetDefaultRef(info.DefaultInt64Ptr.get());
      return true;
    } else if constexpr (std::is_same_v<F, StringProp>) {
      if (!info.DefaultStrPtr) return false;
      p->SetDefaultRef(info.DefaultStrPtr.get());
      return true;
    } else {
      return false;
    }
  });
  // What goes on from here is a plain field, whose current value is overwritten, or a property
  // declared without a default, whose null Default fails to convert and raises.
  if (pointed) return;
  if (auto st = convert(info.field->Of(rec), info.Default, true); !st)
    Raise(util::Errorf("The setting %q has no usable default: %v", info.Name, st.error()));
}

// The write is explicit, so a property counts as set afterwards even if v equals its default. A
// null v is refused like any other misfit, unlike in Prop::UnmarshalJSON, which skips it.
void set(const SettingInfo& info, void* rec, const vxjson::JSONValue& v) {
  if (auto st = convert(info.field->Of(rec), v, false); !st)
    vxexception::BadRequest.RaiseNew(st.error(), "Invalid value for setting %q: %v", info.Name, st.error());
}

// ---- filter operations ------------------------------------------------------------

namespace {
std::shared_ptr<const KeyMap> MetadataOf(std::string_view filter, detail::Erased r) {
  // Checked before the record, so an empty filter name raises even for a null record.
  if (filter.empty()) Raise(util::Error(std::string(kEmptyFilter)));
  // A null record yields null and the caller decides: populating and merging then do nothing,
  // while the JSON operations raise.
  if (!r.type) return nullptr;
  return metadataOfType(filter, *r.type);
}
}  // namespace

// A filter that a cached type does not declare gives an empty set.
vxjson::BoolMap Filter::KeysOfType(const RecordType& type) const {
  vxjson::BoolMap out;
  if (auto keys = metadataOfType(name_, type))
    for (const auto& [k, info] : *keys) out.Add(k);
  return out;
}

void Filter::PopulateDefaultsErased(detail::Erased r) const {
  auto keys = MetadataOf(name_, r);
  if (!keys) return;
  for (const auto& [k, info] : *keys) setDefaultValue(*info, r.rec);
}

void Filter::merge(detail::Erased dst, detail::Erased src) const {
  // Two null records compare equal and fall through to the quiet return below; one null and one
  // real record raise.
  if (dst.type != src.type) Raise(util::Error("Needs to be the same type"));
  auto keys = MetadataOf(name_, dst);
  if (!keys) return;
  // Copied values become explicit in dst, and settings unset in src leave dst alone. For a
  // property, the destination's default reference is not touched.
  for (const auto& [k, info] : *keys)
    if (hasValue(*info, src.rec)) set(*info, dst.rec, getValue(*info, src.rec));
}

void Filter::FromJSONErased(SerializeMode mode, detail::Erased r, const vxjson::JSONObject& obj) const {
  // Catches a default-constructed SerializeMode; the predefined modes all set this flag.
  if (!mode.initialized) Raise(util::Error("bad call"));
  auto keys = MetadataOf(name_, r);
  if (!keys) Raise(util::Error("Can not unmarshal settings obj. no metadata"));
  // Defaults must come before the members: for a plain field a default is an ordinary overwrite
  // and would erase the value just read.
  if (mode.applyDefaults)
    for (const auto& [k, info] : *keys) setDefaultValue(*info, r.rec);
  for (const auto& [key, value] : obj) {
    // Keys outside this filter are skipped without an error, even when the record has such a
    // setting. Members are written one by one, so when a value raises, those before it stay
    // written.
    auto it = keys->find(key);
    if (it != keys->end()) set(*it->second, r.rec, value);
  }
}

// Errors take two routes: text that does not decode is returned as a Status before the record is
// touched, while a value that does not fit its setting is raised from set.
util::Status Filter::UnmarshalErased(SerializeMode mode, detail::Erased r, std::string_view bytes) const {
  vxjson::JSONObject obj;
  std::istringstream in{std::string(bytes)};
  if (auto st = vxjson::DecodeFromStream(in, obj); !st) return st;
  FromJSONErased(mode, r, obj);
  return util::Ok();
}

vxjson::JSONObject Filter::ToJSONErased(SerializeMode mode, detail::Erased r) const {
  if (!mode.initialized) Raise(util::Error("bad call"));
  auto keys = MetadataOf(name_, r);
  if (!keys) Raise(util::Error("Can not marshal settings obj. no metadata"));
  vxjson::JSONObject out = vxjson::JSONObject::New();
  for (const auto& [key, info] : *keys) {
    // With skipUnset, properties are left out unless set explicitly, and plain fields when they
    // equal their default. Without it, unset settings appear with their effective value.
    const bool include = !mode.skipUnset || hasValue(*info, r.rec);
    if (include) {
      // The value is replaced by a fixed text, as a setting may hold something that does not
      // belong in a log.
      logctl::PropertySets.Devf("ToJSON Property %v (%v) include: %v val: %v", key, key, include, "**REDACTED**");
      out.Set(key, getValue(*info, r.rec));
    } else {
      logctl::PropertySets.Devf("ToJSON Property %v (%v) include: %v val: %v", key, key, include, nullptr);
    }
  }
  return out;
}

// The Result covers encoding only; a wrong mode or missing metadata is raised from ToJSONErased.
util::Result<std::string> Filter::MarshalErased(SerializeMode mode, detail::Erased r) const {
  return vxjson::Encode(vxjson::JSONValue(ToJSONErased(mode, r)));
}

}  // namespace tavrin::settings
