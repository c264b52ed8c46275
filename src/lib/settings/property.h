// Typed settings properties: a value that is either set explicitly or falls
// back to a default shared by every populated record of the same type.
//
// The shared default lives in a DefaultCell owned by the metadata cache of
// the record type (settings.h). Cells are written while other threads read
// records (a new default reaches every record at once), so a cell is the one
// piece of a property that synchronises itself; the property's own fields are
// plain data and belong to whoever owns the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::settings {

// The shared default of one setting.
template <class T>
class DefaultCell {
 public:
  DefaultCell() = default;
  explicit DefaultCell(T v) : v_(std::move(v)) {}
  T Load() const { return v_.load(std::memory_order_acquire); }
  void Store(T v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<T> v_{};
};

template <>
class DefaultCell<std::string> {
 public:
  DefaultCell() = default;
  explicit DefaultCell(std::string v) : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard lock(m_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lock(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  std::string v_;
};

// What the framework reads of any property.
class settableProperty {
 public:
  virtual ~settableProperty() = default;
  virtual bool HasValue() const = 0;
  // The effective value, dynamically typed.
  virtual vxjson::JSONValue getValue() const = 0;
};

namespace detail {
std::string TypeNameOf(const bool*);
std::string TypeNameOf(const int64_t*);
std::string TypeNameOf(const std::string*);
}  // namespace detail

template <class T>
class Prop final : public settableProperty {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>);

 public:
  Prop() = default;
  Prop(const Prop& o) = default;
  Prop& operator=(const Prop& o) = default;

  bool HasValue() const override { return hasValue_; }
  // `value` when set explicitly or without a default reference, else the
  // shared default.
  T Value() const { return (hasValue_ || defaultRef_ == nullptr) ? value_ : defaultRef_->Load(); }
  T DefaultValue() const { return defaultRef_ ? defaultRef_->Load() : T{}; }

  void SetValue(T v) { setValue(std::move(v), false); }
  // With a default reference the shared default changes (for every record
  // that shares it); without one this is a default write.
  void SetDefault(T v) {
    if (defaultRef_) {
      defaultRef_->Store(std::move(v));
      return;
    }
    setValue(std::move(v), true);
  }

  // "true"/"false", a JSON string or a JSON number.
  std::string MarshalJSON() const;
  // "null" leaves the property as it is. Otherwise the bytes must hold a
  // JSON value of the property's type; on success the property is set.
  util::Status UnmarshalJSON(std::string_view bytes);

  std::string String() const;

  // An explicit write (isDefault false) always stores; a default write never
  // replaces an explicit value.
  void setValue(T v, bool isDefault) {
    if (hasValue_) {
      if (isDefault) return;
      value_ = std::move(v);
    } else {
      value_ = std::move(v);
      hasValue_ = !isDefault;
    }
  }

  vxjson::JSONValue getValue() const override { return vxjson::JSONValue(Value()); }

  // For the framework: the shared default this property falls back to.
  void SetDefaultRef(DefaultCell<T>* ref) { defaultRef_ = ref; }
  const DefaultCell<T>* defaultRef() const { return defaultRef_; }

 private:
  T value_{};
  bool hasValue_ = false;
  DefaultCell<T>* defaultRef_ = nullptr;
};

using BoolProp = Prop<bool>;
using StringProp = Prop<std::string>;
using Int64Prop = Prop<int64_t>;

extern template class Prop<bool>;
extern template class Prop<std::string>;
extern template class Prop<int64_t>;

}  // namespace tavrin::settings
