// Ordering of exporter metadata versions.
#pragma once

#include <string_view>

namespace tavrin::util {

// Semantic Versioning 2.0.0 precedence of a and b, each read with a leading
// "v" added when missing; "1" counts as 1.0.0 and "1.2" as 1.2.0. A text that
// is not a valid version sorts before every valid one; two invalid texts are
// equal. -1 when a sorts first, 1 when b does, 0 when equal.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tavrin::util
