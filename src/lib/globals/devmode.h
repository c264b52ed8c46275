// The development-mode switch, set from the server configuration: debug
// renderings become one entry per line.
#pragma once

#include <atomic>

namespace tavrin::globals {

namespace detail {
inline std::atomic<bool> dev_mode{false};
}

inline bool DevMode() { return detail::dev_mode.load(std::memory_order_relaxed); }
inline void SetDevMode(bool on) { detail::dev_mode.store(on, std::memory_order_relaxed); }

}  // namespace tavrin::globals
