#include "sensordb/storelock.h"

namespace tavrin::sensordb {

void StoreLock::lock() {
  std::unique_lock lk(mu_);
  ++s_.waiting_writers;
  writers_cv_.wait(lk, [&] { return !s_.writer && s_.readers == 0; });
  --s_.waiting_writers;
  s_.writer = true;
}

void StoreLock::unlock() {
  std::lock_guard lk(mu_);
  s_.writer = false;
  // The next writer goes first; readers only when no writer waits.
  if (s_.waiting_writers > 0)
    writers_cv_.notify_one();
  else
    readers_cv_.notify_all();
}

void StoreLock::lock_shared() {
  std::unique_lock lk(mu_);
  ++s_.waiting_readers;
  readers_cv_.wait(lk, [&] { return !s_.writer && s_.waiting_writers == 0; });
  --s_.waiting_readers;
  ++s_.readers;
}

void StoreLock::unlock_shared() {
  std::lock_guard lk(mu_);
  if (--s_.readers == 0 && s_.waiting_writers > 0) writers_cv_.notify_one();
}

StoreLock::State StoreLock::state() const {
  std::lock_guard lk(mu_);
  return s_;
}

}  // namespace tavrin::sensordb
