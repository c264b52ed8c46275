/*
 * Handles take and give back a shared mutex and log slow waits and holds. A Lock call first drops
 * a hold of the other kind, then goes through Acquire; every release, the destructor's included,
 * ends in Release. The two share one stopwatch: Acquire times the wait and restarts it once the
 * lock is held, and Release stops it to get the hold. The two atomics are process-wide settings,
 * while the remaining state is per handle and unsynchronized.
 */
#include "lib/vxsync/reentrant.h"

#include <atomic>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"

namespace tavrin::vxsync {

namespace {

std::atomic<int64_t> threshold_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
// -1: not yet read from the Locks subsystem.
std::atomic<int> debug_locks{-1};

}  // namespace

std::chrono::nanoseconds LockWarningThreshold() { return std::chrono::nanoseconds(threshold_ns.load()); }
void SetLockWarningThreshold(std::chrono::nanoseconds d) { threshold_ns.store(d.count()); }

bool DebugLocks() {
  int v = debug_locks.load();
  if (v < 0) {
    int now = logctl::Locks.DevOn() ? 1 : 0;
    // Stores only over -1, so a SetDebugLocks made since the load above wins; the reload then
    // returns whichever value stuck.
    debug_locks.compare_exchange_strong(v, now);
    return debug_locks.load() == 1;
  }
  return v == 1;
}
void SetDebugLocks(bool on) { debug_locks.store(on ? 1 : 0); }

// The taker comes from `where`. Naming the taker's caller needs a stack walk
// (microseconds, under a loader lock), so it is done only for handles that
// log every acquisition; other handles show "<invalid_func>" for it.
// Always inlined into LockShared/LockExclusive, so that frame 1 of the walk is
// the lock operation and frame 2 the taker.
__attribute__((always_inline)) inline vxdebug::SourceInfo ReentrantLocker::WhereTaken(std::source_location where) {
  if (!debugLock_) return vxdebug::SourceInfo{where.function_name(), where.line(), nullptr, 0};
  return vxdebug::GetSourceInfo(1, where);
}

// The debug setting is copied here, so a later SetDebugLocks affects new handles only.
ReentrantLocker::ReentrantLocker(std::shared_mutex& lock, LockContext context)
    : lock_(lock), debugLock_(DebugLocks()), context_(std::move(context)) {}

ReentrantLocker::~ReentrantLocker() { Unlock(); }

void ReentrantLocker::LockShared(std::source_location where) {
  if (writeLockHeld_) Release(where);
  if (readLockHeld_) return;
  Acquire(false, WhereTaken(where));
}

void ReentrantLocker::LockExclusive(std::source_location where) {
  // A shared_mutex has no upgrade: asking for it exclusively while this handle still holds it
  // shared would wait on itself.
  if (readLockHeld_) Release(where);
  if (writeLockHeld_) return;
  Acquire(true, WhereTaken(where));
}

void ReentrantLocker::Unlock(std::source_location where) { Release(where); }

void ReentrantLocker::Acquire(bool exclusive, const vxdebug::SourceInfo& where) {
  // Set before the first message, which then names the new taker while the state still reads
  // [unlocked].
  whereTaken_ = where;
  if (debugLock_) logctl::Debugf("%v: Acquiring lock", String());
  duration_.Restart();
  if (exclusive) {
    lock_.lock();
    writeLockHeld_ = true;
  } else {
    lock_.lock_shared();
    readLockHeld_ = true;
  }
  auto wait = duration_.Stop();
  if (wait >= LockWarningThreshold()) {
    logctl::Warnf("%v: Lock acquired in %v", String(), wait);
  } else if (debugLock_) {
    logctl::Debugf("%v: Lock acquired in %v", String(), wait);
  }
  duration_.Restart();
}

void ReentrantLocker::Release(std::source_location where) {
  if (!readLockHeld_ && !writeLockHeld_) return;
  auto hold = duration_.Stop();
  if (writeLockHeld_) {
    lock_.unlock();
    writeLockHeld_ = false;
  } else {
    lock_.unlock_shared();
    readLockHeld_ = false;
  }
  // Logged after the unlock, so writing the message does not prolong the hold; whereTaken_ still
  // names the taker.
  if (hold >= LockWarningThreshold()) {
    logctl::Warnf("%v: Lock held for %v. Unlocked at: %v", String(), hold, where.function_name());
  } else if (debugLock_) {
    logctl::Debugf("%v: Lock held for %v. Unlocked at: %v", String(), hold, where.function_name());
  }
}

std::string ReentrantLocker::String() const {
  const char* state = writeLockHeld_ ? "LockExclusive()" : readLockHeld_ ? "LockShared()" : "[unlocked]";
  return util::Sprintf("%v %v([%v]):%v (%p).%v", whereTaken_.Caller(), whereTaken_.Func(), context_.Text(),
                       whereTaken_.Line1, util::FmtArg::Pointer(&lock_, "*sync.RWMutex"), state);
}

}  // namespace tavrin::vxsync
