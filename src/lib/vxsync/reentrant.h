// A per-use handle on a shared reader/writer lock: re-entrant within the
// handle, and warning when a wait or a hold reaches the warning threshold.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/util/gofmt.h"
#include "lib/vxdebug/sourceinfo.h"
#include "lib/vxdebug/stopwatch.h"

namespace tavrin::vxsync {

// Waits and holds at least this long are logged at warning level (5 s).
std::chrono::nanoseconds LockWarningThreshold();
void SetLockWarningThreshold(std::chrono::nanoseconds d);

// Whether new handles log every acquisition at debug level: by default the
// state of the Locks subsystem in the DEV mask when first asked.
bool DebugLocks();
void SetDebugLocks(bool on);

// What a lock protects, as text for messages. A text is kept as it is; an
// object with ToString(), String() or GoString() (in that order of preference)
// is asked when a message is written and must outlive the handle; any other
// value is printed in its default form at once.
class LockContext {
 public:
  LockContext() : text_("<nil>") {}
  LockContext(std::nullptr_t) : text_("<nil>") {}
  template <class T>
  requires std::convertible_to<const T&, std::string_view> LockContext(const T& text)
      : text_(std::string(std::string_view(text))) {}
  template <class T>
  requires(!std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t> &&
           !std::is_same_v<T, LockContext>) LockContext(const T& value) {
    if constexpr (requires {
                    { value.ToString() } -> std::convertible_to<std::string>;
                  }) {
      lazy_ = [p = &value] { return std::string(p->ToString()); };
    } else if constexpr (requires {
                           { value.String() } -> std::convertible_to<std::string>;
                         }) {
      lazy_ = [p = &value] { return std::string(p->String()); };
    } else if constexpr (requires {
                           { value.GoString() } -> std::convertible_to<std::string>;
                         }) {
      lazy_ = [p = &value] { return std::string(p->GoString()); };
    } else {
      text_ = util::ToText(value);
    }
  }
  std::string Text() const { return lazy_ ? lazy_() : text_; }

 private:
  std::string text_;
  std::function<std::string()> lazy_;
};

// One handle per use, used by one task; the shared mutex is what is shared.
// A handle holds its lock at most once: a second LockShared is a no-op and one
// Unlock releases. Switching between shared and exclusive releases first and
// then acquires, so others may take the lock in between. The destructor
// releases whatever the handle still holds.
class ReentrantLocker {
 public:
  ReentrantLocker(std::shared_mutex& lock, LockContext context = {});
  ~ReentrantLocker();
  ReentrantLocker(const ReentrantLocker&) = delete;
  ReentrantLocker& operator=(const ReentrantLocker&) = delete;

  void LockShared(std::source_location where = std::source_location::current());
  void LockExclusive(std::source_location where = std::source_location::current());
  void Unlock(std::source_location where = std::source_location::current());

  bool HoldsShared() const { return readLockHeld_; }
  bool HoldsExclusive() const { return writeLockHeld_; }

  // "<caller of the taker> <taker>([<context>]):<line> (<lock address>).<state>"
  // with the state "LockShared()", "LockExclusive()" or "[unlocked]".
  std::string String() const;
  std::string ToString() const { return String(); }
  std::string GoString() const { return String(); }

 private:
  vxdebug::SourceInfo WhereTaken(std::source_location where);
  void Acquire(bool exclusive, const vxdebug::SourceInfo& where);
  void Release(std::source_location where);

  std::shared_mutex& lock_;
  bool readLockHeld_ = false;
  bool writeLockHeld_ = false;
  bool debugLock_;
  vxdebug::StopWatchImpl duration_;
  LockContext context_;
  vxdebug::SourceInfo whereTaken_;
};

inline ReentrantLocker NewLocker(std::shared_mutex& lock, LockContext context = {}) {
  return ReentrantLocker(lock, std::move(context));
}

}  // namespace tavrin::vxsync
