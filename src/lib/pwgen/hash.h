// Storing and checking user passwords.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::pwgen {

// The bcrypt hash (cost 10) under which a password is stored.
util::Result<std::string> Hash(std::string_view password);

// Whether `password` is the one `stored` was made from. An empty or
// unreadable stored hash never matches.
bool Compare(std::string_view stored, std::string_view password);

}  // namespace tavrin::pwgen
