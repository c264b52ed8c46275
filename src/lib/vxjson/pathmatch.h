// Shell-style name patterns, as used for the names of secret keys:
// "*" matches any run of characters other than "/", "?" one character other
// than "/", "[...]" one character of a class ("^" after "[" negates it,
// "a-z" is a range), and a backslash takes the next character literally.
// Characters are UTF-8 code points; a byte that is not UTF-8 counts as one
// character.
#pragma once

#include <string_view>

#include "lib/util/error.h"

namespace tavrin::vxjson {

// The error of a malformed pattern (an unclosed or empty class, a range
// without an end, a trailing backslash).
extern const util::Error ErrBadPattern;

// Whether `name` matches all of `pattern`. A malformed pattern is reported
// whatever the name, so a pattern can be checked once against any text.
util::Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace tavrin::vxjson
