/*
 * Keeps metric readings compactly by splitting them into a shared table of names and a vector of
 * values. Assign asks the pool for a table when the names differ from those held, then writes the
 * values in the same order, so position i in both belongs to one metric. The pool holds weak
 * references, and a table's deleter removes its entry. One mutex guards the pool's entries, while
 * finished tables are read without it because they never change.
 */
#include "sensorapi/configuration/keptmetrics.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tavrin::sensorapi::configuration {
namespace {

// Both sides are sorted and unique, so a pairwise walk suffices; comparing sizes first keeps it
// from running past the end of the reading.
bool SameMetricNames(const KeptMetrics::Names& names, const std::map<std::string, double>& reading) {
  return names.size() == reading.size() &&
         std::equal(names.begin(), names.end(), reading.begin(), [](const std::string& n, const auto& e) {
           return n == e.first;
         });
}

// Depends on the order of the names, which the map fixes. Equal hashes are not taken as equal
// names: Share compares the names themselves.
size_t HashMetricNames(const std::map<std::string, double>& reading) {
  size_t h = reading.size();
  for (const auto& [name, v] : reading) h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(name);
  return h;
}

// The tables in use, by the hash of their names. An entry goes when its
// table's last holder lets go (the table's deleter), so the pool keeps no
// copy of names nobody reports any more.
struct MetricNamesPool {
  struct Entry {
    const KeptMetrics::Names* table;
    std::weak_ptr<const KeptMetrics::Names> held;
  };
  std::mutex mu;
  std::unordered_multimap<size_t, Entry> tables;

  std::shared_ptr<const KeptMetrics::Names> Share(const std::map<std::string, double>& reading) {
    const size_t h = HashMetricNames(reading);
    {
      std::lock_guard g(mu);
      auto [from, to] = tables.equal_range(h);
      for (auto it = from; it != to; ++it)
        if (auto t = it->second.held.lock(); t && SameMetricNames(*t, reading)) return t;
    }
    // Built outside the lock; a table made meanwhile by another sensor wins.
    auto* names = new KeptMetrics::Names;
    names->reserve(reading.size());
    for (const auto& [name, v] : reading) names->push_back(name);
    std::shared_ptr<const KeptMetrics::Names> made(names, [this, h](const KeptMetrics::Names* t) {
      {
        std::lock_guard g(mu);
        auto [from, to] = tables.equal_range(h);
        // Found by address, since the weak reference has already expired when the deleter runs.
        // The entry goes before the table is deleted, so no new table can reuse the address while
        // the old entry stands.
        for (auto it = from; it != to; ++it)
          if (it->second.table == t) {
            tables.erase(it);
            break;
          }
      }
      delete t;
    });
    // Searched again because another thread may have added the same names while the lock was free.
    // If its table wins, the guard, declared after `made`, is released first, so the deleter of
    // `made` can take the mutex.
    std::lock_guard g(mu);
    auto [from, to] = tables.equal_range(h);
    for (auto it = from; it != to; ++it)
      if (auto t = it->second.held.lock(); t && *t == *made) return t;
    tables.emplace(h, Entry{names, made});
    return made;
  }
};

// Never destroyed: a connection ended during exit still gives its table back.
MetricNamesPool& TheMetricNamesPool() {
  static MetricNamesPool* pool = new MetricNamesPool;
  return *pool;
}

}  // namespace

KeptMetrics KeptMetrics::Of(const std::map<std::string, double>& reading) {
  KeptMetrics m;
  m.Assign(reading);
  return m;
}

void KeptMetrics::Assign(const std::map<std::string, double>& reading) {
  if (reading.empty()) {
    names_.reset();
    values_.clear();
    values_.shrink_to_fit();
    return;
  }
  // Unchanged names skip the pool and its mutex altogether.
  if (!names_ || !SameMetricNames(*names_, reading)) names_ = TheMetricNamesPool().Share(reading);
  values_.resize(reading.size());
  values_.shrink_to_fit();
  size_t i = 0;
  for (const auto& [name, v] : reading) values_[i++] = v;
}

const double* KeptMetrics::Find(std::string_view name) const {
  if (!names_) return nullptr;
  // Binary search relies on the byte-wise order the names took from the map. The pointer returned
  // leads into values_, so a later Assign may invalidate it.
  auto it = std::lower_bound(names_->begin(), names_->end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names_->end() || *it != name) return nullptr;
  return &values_[static_cast<size_t>(it - names_->begin())];
}

std::map<std::string, double> KeptMetrics::ToMap() const {
  std::map<std::string, double> out;
  // Names ascend, so the end is the right hint for each insertion. An empty reading has no name
  // table, but then the loop does not run.
  for (size_t i = 0; i < values_.size(); ++i) out.emplace_hint(out.end(), (*names_)[i], values_[i]);
  return out;
}

size_t KeptMetrics::NameTablesHeld() {
  MetricNamesPool& p = TheMetricNamesPool();
  std::lock_guard g(p.mu);
  return p.tables.size();
}

}  // namespace tavrin::sensorapi::configuration
