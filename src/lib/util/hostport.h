// "host:port" and "[v6]:port" split the way Go's net.SplitHostPort splits
// them: the brackets go, a missing port or a bare IPv6 literal is an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/util/error.h"

namespace tavrin::util {

// (host, port); the error reads "address A: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The inverse: brackets around a host that holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tavrin::util
