/*
 * Keeps a count per name in a map, where an absent name reads as 0. Changes hold the lock
 * exclusively from lookup to write, so the earlier count they return belongs to that very change;
 * Level only shares the lock.
 */
#include "lib/vxsync/flags.h"

#include <mutex>

#include "lib/util/gofmt.h"

namespace tavrin::vxsync {

uint64_t Flags::IncrementBy(const std::string& name, uint64_t n) {
  std::unique_lock g(lock_);
  uint64_t& count = data_[name];
  uint64_t before = count;
  count = before + n;
  return before;
}

util::Result<uint64_t> Flags::DecrementBy(const std::string& name, uint64_t n) {
  std::unique_lock g(lock_);
  auto it = data_.find(name);
  uint64_t before = it == data_.end() ? 0 : it->second;
  if (n > before)
    return util::Fail(
        util::Errorf("Invalid rollover value on decrement of '%v'. Total is %v current is %v", name, before, n));
  if (n == before) {
    if (it != data_.end()) data_.erase(it);
  } else {
    // The count is above n here, hence above 0, so the name was found and the iterator is valid.
    it->second = before - n;
  }
  return before;
}

bool Flags::Clear(const std::string& name) {
  std::unique_lock g(lock_);
  auto it = data_.find(name);
  if (it == data_.end()) return false;
  // An IncrementBy of 0 can leave an entry whose count is 0.
  bool was = it->second > 0;
  data_.erase(it);
  return was;
}

uint64_t Flags::Level(const std::string& name) const {
  std::shared_lock g(lock_);
  auto it = data_.find(name);
  return it == data_.end() ? 0 : it->second;
}

}  // namespace tavrin::vxsync
