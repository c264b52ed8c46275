// A set of named counters, safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "lib/util/error.h"

namespace tavrin::vxsync {

class Flags {
 public:
  // Each answers the count before the change.
  uint64_t IncrementBy(const std::string& name, uint64_t n);
  uint64_t Increment(const std::string& name) { return IncrementBy(name, 1); }
  // Marks the name; true when it was already marked.
  bool Set(const std::string& name) { return IncrementBy(name, 1) != 0; }
  // n above the count is an error and changes nothing; reaching 0 removes the
  // name.
  util::Result<uint64_t> DecrementBy(const std::string& name, uint64_t n);
  util::Result<uint64_t> Decrement(const std::string& name) { return DecrementBy(name, 1); }
  // Removes the name; true when it had a count above 0.
  bool Clear(const std::string& name);
  uint64_t Level(const std::string& name) const;
  bool IsSet(const std::string& name) const { return Level(name) != 0; }

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, uint64_t, std::less<>> data_;
};

inline std::unique_ptr<Flags> NewFlags() { return std::make_unique<Flags>(); }

}  // namespace tavrin::vxsync
