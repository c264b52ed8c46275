/*
 * Both methods work under the one mutex and stamp the entry they touch with the next clock value,
 * so the smallest stamp marks the entry to drop.
 */
#include "sensordb/schemacache.h"

#include <algorithm>

namespace tavrin::sensordb {

domain::ConfigMetadataPtr SchemaCache::Find(const std::string& hash) {
  std::lock_guard g(mu_);
  auto it = entries_.find(hash);
  if (it == entries_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.md;
}

void SchemaCache::Keep(const std::string& hash, domain::ConfigMetadataPtr md) {
  if (!md) return;
  std::lock_guard g(mu_);
  if (auto it = entries_.find(hash); it != entries_.end()) {
    it->second = Entry{std::move(md), ++clock_};
    return;
  }
  // With a capacity of 2 and stamps a=3, b=2, the scan picks b. Capacity is at least 1, so a full
  // map has an element to erase.
  if (entries_.size() >= capacity_)
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    }));
  entries_.emplace(hash, Entry{std::move(md), ++clock_});
}

}  // namespace tavrin::sensordb
