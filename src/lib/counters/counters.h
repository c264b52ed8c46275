// Labelled counters and the registry that exposes them. The metrics
// gatherer's registry implements Registry; until it exists, MemoryRegistry
// keeps what is registered so that it can be read back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::counters {

// A family of counters told apart by label values. Safe for concurrent use.
class CounterVec {
 public:
  // The full name is namespace + "_" + name ("tavrin_async_queue_msg_count").
  CounterVec(std::string name_space, std::string name, std::string help, std::vector<std::string> label_names);

  const std::string& FullName() const { return full_name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // Adds one to the counter of the label values (given in label order;
  // missing values count as empty, extra ones are ignored).
  void Inc(const std::vector<std::string>& label_values);
  // The count of the label values; 0 for a combination never counted.
  uint64_t Value(const std::vector<std::string>& label_values) const;
  // Removes every label combination: all counts start again at zero.
  void Reset();
  // Every combination counted since the last reset, by label values.
  std::map<std::vector<std::string>, uint64_t> Snapshot() const;

 private:
  std::vector<std::string> Key(const std::vector<std::string>& label_values) const;

  std::string full_name_, help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t> counts_;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Fails when a collector of the same full name is registered already.
  virtual util::Status Register(std::shared_ptr<CounterVec> counter) = 0;
};

class MemoryRegistry final : public Registry {
 public:
  util::Status Register(std::shared_ptr<CounterVec> counter) override;
  // The registered counter of that full name, or none.
  std::shared_ptr<CounterVec> Find(const std::string& full_name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CounterVec>> counters_;
};

}  // namespace tavrin::counters
