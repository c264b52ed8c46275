/*
 * Counts events per combination of label values and keeps the counters findable by full name. Inc
 * and Value bring the label values to the number of label names, then use them as the key of one
 * map under the counter's mutex. The registry has a mutex of its own and shares ownership of each
 * counter with its callers.
 */
#include "lib/counters/counters.h"

namespace tavrin::counters {

CounterVec::CounterVec(std::string name_space, std::string name, std::string help, std::vector<std::string> label_names)
    : full_name_(name_space.empty() ? name : name_space + "_" + name),
      help_(std::move(help)),
      label_names_(std::move(label_names)) {}

// With two label names, {"x"} becomes {"x", ""} and {"x", "y", "z"} becomes {"x", "y"}.
std::vector<std::string> CounterVec::Key(const std::vector<std::string>& label_values) const {
  std::vector<std::string> key(label_names_.size());
  for (size_t i = 0; i < key.size() && i < label_values.size(); ++i) key[i] = label_values[i];
  return key;
}

// Label values given in full are the key as they are: a count already
// made is found without a copy (the queue counts every event this way).
void CounterVec::Inc(const std::vector<std::string>& label_values) {
  if (label_values.size() == label_names_.size()) {
    std::lock_guard g(mu_);
    if (auto it = counts_.find(label_values); it != counts_.end()) {
      ++it->second;
      return;
    }
    // A new entry starts at 0, so the first event leaves it at 1.
    ++counts_[label_values];
    return;
  }
  auto key = Key(label_values);
  std::lock_guard g(mu_);
  ++counts_[std::move(key)];
}

uint64_t CounterVec::Value(const std::vector<std::string>& label_values) const {
  std::vector<std::string> padded;
  if (label_values.size() != label_names_.size()) padded = Key(label_values);
  const auto& key = label_values.size() == label_names_.size() ? label_values : padded;
  std::lock_guard g(mu_);
  // A lookup through find adds no entry, so reading an uncounted combination doesn't make it
  // appear in Snapshot.
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void CounterVec::Reset() {
  std::lock_guard g(mu_);
  counts_.clear();
}

std::map<std::vector<std::string>, uint64_t> CounterVec::Snapshot() const {
  std::lock_guard g(mu_);
  return counts_;
}

util::Status MemoryRegistry::Register(std::shared_ptr<CounterVec> counter) {
  std::lock_guard g(mu_);
  // Copied first, because the counter is moved away in the next statement and the error text still
  // needs its name.
  auto name = counter->FullName();
  if (!counters_.emplace(name, std::move(counter)).second)
    return util::Fail("duplicate metrics collector registration attempted: " + name);
  return util::Ok();
}

std::shared_ptr<CounterVec> MemoryRegistry::Find(const std::string& full_name) const {
  std::lock_guard g(mu_);
  auto it = counters_.find(full_name);
  return it == counters_.end() ? nullptr : it->second;
}

}  // namespace tavrin::counters
