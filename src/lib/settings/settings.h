// A declarative framework for records of typed settings.
//
// A settings record is a plain struct whose fields each declare a key, a
// default text and a list of filter names. The struct publishes these
// declarations once, as a RecordType returned by a static member
// `SettingsType()`:
//
//   struct Mine {
//     settings::BoolProp Enabled;
//     settings::Int64Prop Limit;
//     static const settings::RecordType& SettingsType() {
//       static const settings::RecordType t("pkg.Mine", {
//           settings::Field(&Mine::Enabled, "feature.enable", "false", "public"),
//           settings::Field(&Mine::Limit, "feature.limit", "10"),
//       });
//       return t;
//     }
//   };
//
// The framework reads the declarations the first time a record type is used,
// keeps the metadata in a process-wide cache, and offers filter operations:
// list a filter's keys, point the settings at their defaults, copy set values
// between records, and convert between a record and a JSON object in one of
// four serialisation modes.
//
// Failures of the filter operations are raised: settings::Error for misuse
// (wrong mode, unknown filter, records of different types, a field without a
// default), vxexception BadRequest naming the key when a JSON member holds a
// value that does not fit its setting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/settings/property.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::settings {

// A plain failure of the framework, raised.
class Error : public std::runtime_error {
 public:
  explicit Error(util::Error e) : std::runtime_error(e.Message()), error_(std::move(e)) {}
  const util::Error& error() const { return error_; }

 private:
  util::Error error_;
};
[[noreturn]] void Raise(util::Error e);

// The kind of a setting: none for a plain field (or a property declared
// without a default), else the property's value kind.
enum class Kind { None, Bool, Int64, String };
std::string_view KindName(Kind k);

// Where a field of a record lives, typed.
using FieldRef = std::variant<BoolProp*, Int64Prop*, StringProp*, bool*, int8_t*, int16_t*, int32_t*, int64_t*,
                              uint8_t*, uint16_t*, uint32_t*, uint64_t*, std::string*>;

// One field's declarations. `json` is the field's JSON name declaration
// ("key" or "key,omitempty"); no key or the key "-" means no setting.
// `filter` lists filter names separated by commas.
struct FieldDecl {
  std::string fieldName;
  std::optional<std::string> json;
  std::optional<std::string> default_text;
  std::optional<std::string> filter;
  std::function<FieldRef(void* record)> access;
  FieldRef type_tag;  // a null pointer of the field's type
  FieldRef Of(void* record) const { return access(record); }
};

// The published declarations of one record type, fields in declaration order.
class RecordType {
 public:
  RecordType(std::string name, std::vector<FieldDecl> fields) : name_(std::move(name)), fields_(std::move(fields)) {}
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;
  const std::string& Name() const { return name_; }
  const std::vector<FieldDecl>& Fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<FieldDecl> fields_;
};

template <class R, class M>
FieldDecl Field(M R::*member, std::optional<std::string_view> json,
                std::optional<std::string_view> default_text = std::nullopt,
                std::optional<std::string_view> filter = std::nullopt, std::string_view fieldName = "") {
  static_assert(std::is_constructible_v<FieldRef, M*>, "unsupported settings field type");
  FieldDecl d;
  d.fieldName = std::string(fieldName);
  if (json) d.json = std::string(*json);
  if (default_text) d.default_text = std::string(*default_text);
  if (filter) d.filter = std::string(*filter);
  d.type_tag = FieldRef(static_cast<M*>(nullptr));
  d.access = [member](void* record) -> FieldRef { return &(static_cast<R*>(record)->*member); };
  return d;
}

template <class R>
concept Record = requires {
  { R::SettingsType() } -> std::same_as<const RecordType&>;
};

// Metadata of one setting of one record type.
struct SettingInfo {
  Kind propType = Kind::None;
  const RecordType* record_type = nullptr;
  const FieldDecl* field = nullptr;
  size_t field_index = 0;
  std::string Name;
  std::string DefaultAsString;
  vxjson::JSONValue Default;  // the parsed default (null without one)
  // The shared default of a property; only the one of its kind is set.
  std::unique_ptr<DefaultCell<bool>> DefaultBoolPtr;
  std::unique_ptr<DefaultCell<std::string>> DefaultStrPtr;
  std::unique_ptr<DefaultCell<int64_t>> DefaultInt64Ptr;
  std::vector<std::string> IncludedFilters;
  bool has_default = false;

  // The current default, dynamically typed (the shared cell for a property).
  vxjson::JSONValue DefaultValue() const;
  // {"default": ..., "filter": [...], "prop": ...}
  vxjson::JSONObject ToJSONObject() const;
};

using KeyMap = std::map<std::string, std::shared_ptr<const SettingInfo>, std::less<>>;

// The name of the filter every setting belongs to.
inline constexpr std::string_view AllPropertiesName = "*";

struct SerializeMode {
  bool initialized = false;
  bool skipUnset = false;      // ToJSON leaves out settings without an explicit value
  bool applyDefaults = false;  // FromJSON populates defaults first
};
inline constexpr SerializeMode SerializeAllValues{true, false, true};
inline constexpr SerializeMode Default{true, true, true};
inline constexpr SerializeMode AsIs{true, false, false};
inline constexpr SerializeMode PruneDefaults{true, true, false};

namespace detail {
// A record as the framework handles it: its type and its address (both null
// for a null reference).
struct Erased {
  const RecordType* type = nullptr;
  void* rec = nullptr;
};
template <class T>
Erased Erase(T& r) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Record<U>) {
    return {&U::SettingsType(), const_cast<void*>(static_cast<const void*>(&r))};
  } else if constexpr (std::is_pointer_v<U>) {
    static_assert(Record<std::remove_cv_t<std::remove_pointer_t<U>>>, "not a settings record");
    if (r == nullptr) return {};
    return Erase(*r);
  } else {
    static_assert(Record<std::remove_cv_t<typename U::element_type>>, "not a settings record");
    if (r == nullptr) return {};
    return Erase(*r);
  }
}
}  // namespace detail

// The metadata of a filter for a record type: nullptr when no setting of the
// type declares the filter. Builds the type's metadata on first use (raising
// "Invalid filter is defined" then for an undeclared filter); an empty
// filter name raises "Invalid filter used. make sure these are init on
// startup...".
std::shared_ptr<const KeyMap> metadataOfType(std::string_view filter, const RecordType& type);
// Every setting of the type in declaration order.
std::vector<std::shared_ptr<const SettingInfo>> SettingsInOrder(const RecordType& type);

// Per-setting helpers on a record of the setting's type.
vxjson::JSONValue getValue(const SettingInfo& info, void* rec);
bool hasValue(const SettingInfo& info, void* rec);
void setDefaultValue(const SettingInfo& info, void* rec);
// An explicit write through the conversion; a value that does not fit raises
// BadRequest naming the key.
void set(const SettingInfo& info, void* rec, const vxjson::JSONValue& v);
settableProperty* getProperty(const SettingInfo& info, void* rec);

// Writes a value into a field through the conversion rules; the error of a
// value that does not fit.
util::Status convert(FieldRef target, const vxjson::JSONValue& source, bool isDefault);

// A filter name; the operations act on the settings that declare it. The
// name is not copied: it must outlive the Filter (literals do).
class Filter {
 public:
  constexpr Filter(std::string_view name) : name_(name) {}
  constexpr std::string_view Name() const { return name_; }

  template <class R>
  vxjson::BoolMap KeysOf(const R& rec) const {
    auto e = detail::Erase(rec);
    return e.type ? KeysOfType(*e.type) : vxjson::BoolMap{};
  }
  template <Record R>
  vxjson::BoolMap KeysOfType() const {
    return KeysOfType(R::SettingsType());
  }
  vxjson::BoolMap KeysOfType(const RecordType& type) const;

  template <class R>
  void PopulateDefaults(R& rec) const {
    static_assert(!std::is_const_v<R>, "the record is written");
    PopulateDefaultsErased(detail::Erase(rec));
  }
  template <class D, class S>
  void Merge(D& dst, const S& src) const {
    static_assert(!std::is_const_v<D>, "the destination is written");
    merge(detail::Erase(dst), detail::Erase(src));
  }
  template <class R>
  void FromJSON(SerializeMode mode, R& rec, const vxjson::JSONObject& obj) const {
    static_assert(!std::is_const_v<R>, "the record is written");
    FromJSONErased(mode, detail::Erase(rec), obj);
  }
  // Decodes the bytes as a JSON object (numbers kept as text); the decoder's
  // error is returned and the record left untouched. Then FromJSON.
  template <class R>
  util::Status UnmarshalFilteredJSON(SerializeMode mode, R& rec, std::string_view bytes) const {
    static_assert(!std::is_const_v<R>, "the record is written");
    return UnmarshalErased(mode, detail::Erase(rec), bytes);
  }
  template <class R>
  vxjson::JSONObject ToJSON(SerializeMode mode, const R& rec) const {
    return ToJSONErased(mode, detail::Erase(rec));
  }
  // The compact JSON text of ToJSON's object, with its trailing newline.
  template <class R>
  util::Result<std::string> MarshalFilteredJSON(SerializeMode mode, const R& rec) const {
    return MarshalErased(mode, detail::Erase(rec));
  }

  friend constexpr bool operator==(Filter a, Filter b) { return a.name_ == b.name_; }

 private:
  void PopulateDefaultsErased(detail::Erased r) const;
  void merge(detail::Erased dst, detail::Erased src) const;
  void FromJSONErased(SerializeMode mode, detail::Erased r, const vxjson::JSONObject& obj) const;
  util::Status UnmarshalErased(SerializeMode mode, detail::Erased r, std::string_view bytes) const;
  vxjson::JSONObject ToJSONErased(SerializeMode mode, detail::Erased r) const;
  util::Result<std::string> MarshalErased(SerializeMode mode, detail::Erased r) const;

  std::string_view name_;
};

inline constexpr Filter AllProperties{AllPropertiesName};

}  // namespace tavrin::settings
