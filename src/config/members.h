// What the configuration's own walks over the records' member tables share
// (the unknown-key warning in config.cpp, the reference in reference.cpp).
#pragma once

#include <optional>

namespace tavrin::config::members {

// A member's type without std::optional: an optional block or value is
// walked as the block or value itself.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

}  // namespace tavrin::config::members
