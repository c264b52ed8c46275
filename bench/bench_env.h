// The settings a benchmark takes from its environment.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tavrin::bench {

// The whole number the variable `name` holds, else `fallback` (unset or
// empty).
inline int64_t EnvOr(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

}  // namespace tavrin::bench
