// A map whose entries expire after a time of inactivity or of life, with an
// eviction callback run on a task of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/logctl/logger.h"
#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"

namespace tavrin::vxsync {

enum class EvictionReason : int { EvictionByTimeout = 0, EvictionByDeletion = 1 };
inline constexpr EvictionReason EvictionByTimeout = EvictionReason::EvictionByTimeout;
inline constexpr EvictionReason EvictionByDeletion = EvictionReason::EvictionByDeletion;

// "EvictionByTimeout", "EvictionByDeletion", any other value "Invalid".
std::string String(EvictionReason r);
inline util::FmtArg FmtValue(EvictionReason r) { return util::FmtArg::Stringer(String(r), "vxsync.EvictionReason"); }

// Made by the map constructors for an expiry (or a honoured maximum) under 1 s:
// "Expiry time <d> is less than minimum expiry 1s"; Is(ErrInvalidExpiry) holds.
extern const util::Error ErrInvalidExpiry;
util::Error InvalidExpiry(std::chrono::nanoseconds d);
// The error of UpdateExpiry under 1 s.
util::Error ExpiryTooLow(std::chrono::nanoseconds d);

inline constexpr std::chrono::nanoseconds kMinimumExpiry = std::chrono::seconds(1);

using MapClock = std::chrono::steady_clock;
using MapTime = MapClock::time_point;

template <class K, class V>
class TimedMap {
 public:
  using OnEvictFunc = std::function<void(const K& key, const V& value, EvictionReason reason)>;
  virtual ~TimedMap() = default;

  // Every operation but OnEvict first evicts the expired entries, reading the
  // clock once for the whole operation.
  virtual void Delete(const K& key) = 0;
  // A found entry counts as accessed now.
  virtual std::optional<V> Load(const K& key) = 0;
  // Set before the map is shared.
  virtual void OnEvict(OnEvictFunc handler) = 0;
  // A new entry replaces any of the same key; the replaced one is not reported.
  virtual void Store(K key, V value) = 0;
  // As Store, the entry living at most `max` (when above 0) from now.
  virtual void StoreWithMaxDuration(K key, V value, std::chrono::nanoseconds max) = 0;
  // Replaces the value of a live entry, which keeps its creation time, its
  // own maximum and its last access: a changed value does not extend the
  // entry's life. False (nothing stored) when the key has no live entry.
  virtual bool Replace(const K& key, V value) = 0;
  virtual void Trim() = 0;
  virtual util::Status UpdateExpiry(std::chrono::nanoseconds expiry) = 0;
};

// Where eviction handlers run and where the map reads the time. Defaults:
// the process-wide Background() pool and the steady clock.
struct TimedMapOptions {
  Executor* executor = nullptr;
  std::function<MapTime()> now;
};

namespace detail {

template <class K, class V>
class TimedMapImpl final : public TimedMap<K, V> {
 public:
  using typename TimedMap<K, V>::OnEvictFunc;

  TimedMapImpl(std::chrono::nanoseconds expiry, std::chrono::nanoseconds maxExpiry, bool updateLifetimeOnAccess,
               bool honorMaxExpiry, std::string debugName, TimedMapOptions opts)
      : expiry_(expiry),
        maxExpiry_(maxExpiry),
        updateLifetimeOnAccess_(updateLifetimeOnAccess),
        honorMaxExpiry_(honorMaxExpiry),
        debugName_(std::move(debugName)),
        executor_(opts.executor ? opts.executor : &Background()),
        now_(opts.now ? std::move(opts.now) : [] { return MapClock::now(); }) {}

  void Delete(const K& key) override {
    Evicted out;
    {
      std::lock_guard g(lock_);
      auto now = now_();
      Sweep(now, out);
      auto it = items_.find(key);
      if (it != items_.end()) Evict(it, EvictionByDeletion, out);
    }
    Report(out);
  }

  std::optional<V> Load(const K& key) override {
    Evicted out;
    std::optional<V> v;
    {
      std::lock_guard g(lock_);
      auto now = now_();
      Sweep(now, out);
      auto it = items_.find(key);
      if (it != items_.end()) {
        it->second.lastAccessedAt = now;
        v = it->second.value;
      }
    }
    Report(out);
    return v;
  }

  void OnEvict(OnEvictFunc handler) override { onEvictHandler_ = std::move(handler); }

  void Store(K key, V value) override { StoreWithMaxDuration(std::move(key), std::move(value), {}); }

  void StoreWithMaxDuration(K key, V value, std::chrono::nanoseconds max) override {
    Evicted out;
    {
      std::lock_guard g(lock_);
      auto now = now_();
      Sweep(now, out);
      Item item{now, now, max > std::chrono::nanoseconds::zero() ? max : std::chrono::nanoseconds::zero(),
                std::move(value)};
      earliest_ = std::min(earliest_, TimeOfExpiry(item));
      items_.insert_or_assign(std::move(key), std::move(item));
    }
    Report(out);
  }

  bool Replace(const K& key, V value) override {
    Evicted out;
    bool found = false;
    {
      std::lock_guard g(lock_);
      Sweep(now_(), out);
      auto it = items_.find(key);
      if (it != items_.end()) {
        it->second.value = std::move(value);
        found = true;
      }
    }
    Report(out);
    return found;
  }

  void Trim() override {
    Evicted out;
    {
      std::lock_guard g(lock_);
      Sweep(now_(), out);
    }
    Report(out);
  }

  util::Status UpdateExpiry(std::chrono::nanoseconds expiry) override {
    if (expiry < kMinimumExpiry) return util::Fail(ExpiryTooLow(expiry));
    Evicted out;
    {
      std::lock_guard g(lock_);
      expiry_ = expiry;
      earliest_ = MapTime::min();  // every expiry time changed
      Sweep(now_(), out);
    }
    Report(out);
    return util::Ok();
  }

 private:
  struct Item {
    MapTime createdAt;
    MapTime lastAccessedAt;
    std::chrono::nanoseconds itemSpecificMaxDuration;  // 0: none
    V value;
  };
  using Evicted = std::vector<std::tuple<K, V, EvictionReason>>;

  MapTime TimeOfExpiry(const Item& it) const {
    MapTime t = (updateLifetimeOnAccess_ ? it.lastAccessedAt : it.createdAt) + expiry_;
    if (it.itemSpecificMaxDuration > std::chrono::nanoseconds::zero())
      t = std::min(t, it.createdAt + it.itemSpecificMaxDuration);
    if (honorMaxExpiry_) t = std::min(t, it.createdAt + maxExpiry_);
    return t;
  }

  // Evicts every expired entry. `earliest_` is a lower bound of the entries'
  // expiry times (a refresh only moves a time later), so nothing can have
  // expired before it and the walk is skipped.
  void Sweep(MapTime now, Evicted& out) {
    if (now < earliest_) return;
    MapTime earliest = MapTime::max();
    for (auto it = items_.begin(); it != items_.end();) {
      MapTime t = TimeOfExpiry(it->second);
      if (t <= now) {
        it = Evict(it, EvictionByTimeout, out);
      } else {
        earliest = std::min(earliest, t);
        ++it;
      }
    }
    earliest_ = earliest;
  }

  typename std::map<K, Item>::iterator Evict(typename std::map<K, Item>::iterator it, EvictionReason why,
                                             Evicted& out) {
    if (onEvictHandler_) out.emplace_back(it->first, std::move(it->second.value), why);
    return items_.erase(it);
  }

  // Starts one task per evicted entry, after the mutex is released, so the
  // handlers may use the map.
  void Report(Evicted& out) {
    for (auto& [k, v, why] : out) {
      auto call = [h = onEvictHandler_, k = std::move(k), v = std::move(v), why = why] { h(k, v, why); };
      if (auto st = executor_->Post(call); !st) {
        logctl::Errorf("%v: eviction handler not queued (%v); running it here", debugName_, st.error());
        call();
      }
    }
  }

  std::mutex lock_;
  std::map<K, Item> items_;
  MapTime earliest_ = MapTime::max();
  std::chrono::nanoseconds expiry_;
  const std::chrono::nanoseconds maxExpiry_;
  const bool updateLifetimeOnAccess_;
  const bool honorMaxExpiry_;
  const std::string debugName_;
  Executor* executor_;
  std::function<MapTime()> now_;
  OnEvictFunc onEvictHandler_;
};

}  // namespace detail

// Entries live `expiry` from their creation or, with refresh_on_access, from
// their last Load, and never more than `maxLifetime` from their creation.
template <class K, class V>
util::Result<std::unique_ptr<TimedMap<K, V>>> NewTimedMapWithMaxLifetime(std::chrono::nanoseconds expiry,
                                                                         std::chrono::nanoseconds maxLifetime,
                                                                         bool refresh_on_access, std::string name,
                                                                         TimedMapOptions opts = {}) {
  if (expiry < kMinimumExpiry) return util::Fail(InvalidExpiry(expiry));
  if (maxLifetime < kMinimumExpiry) return util::Fail(InvalidExpiry(maxLifetime));
  return std::unique_ptr<TimedMap<K, V>>(std::make_unique<detail::TimedMapImpl<K, V>>(
      expiry, maxLifetime, refresh_on_access, true, std::move(name), std::move(opts)));
}

template <class K, class V>
util::Result<std::unique_ptr<TimedMap<K, V>>> NewTimedMapWithUnlimitedLifetime(std::chrono::nanoseconds expiry,
                                                                               bool refresh_on_access, std::string name,
                                                                               TimedMapOptions opts = {}) {
  if (expiry < kMinimumExpiry) return util::Fail(InvalidExpiry(expiry));
  return std::unique_ptr<TimedMap<K, V>>(std::make_unique<detail::TimedMapImpl<K, V>>(
      expiry, std::chrono::nanoseconds::zero(), refresh_on_access, false, std::move(name), std::move(opts)));
}

}  // namespace tavrin::vxsync
