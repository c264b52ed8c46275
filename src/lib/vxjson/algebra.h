// Comparison of configuration values through their text form, where a
// password stored as a crypt hash ("$6$..." or bcrypt "$2...") counts as
// equal to its clear text. The set operations themselves are members of
// JSONObject and BoolMap (value.h).
//
// The hashing lives in the password-hash package above this one; start-up
// plugs it in with libc::InstallCryptComparison().
// Until then every hash comparison fails (logged) and counts as different.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

// Given a clear password and a stored hash used as salt, returns the hash of
// the password in the stored hash's scheme: equal to the stored hash exactly
// when the password matches it.
using CryptFunction = util::Result<std::string> (*)(std::string_view password, std::string_view stored_hash);

// Installs (or, with nullptr, removes) the hash function. Safe from any task.
void SetCryptFunction(CryptFunction f);
CryptFunction GetCryptFunction();

// Whether the two types count as equal (an empty text against null only adds
// a debug line; the types still differ).
bool EqualTypes(JSONType old_type, std::string_view old_text, JSONType new_type, std::string_view new_text);

// True when `hashed` is a crypt hash ("$" then a digit) and hashing `clear`
// with it as salt gives exactly `hashed`.
bool EqualsCryptStrategy(std::string_view clear, std::string_view hashed);

// The crypt-aware and the plain comparison of two text forms.
bool cryptComparator(std::string_view old_text, JSONType old_type, std::string_view new_text, JSONType new_type);
bool basicComparator(std::string_view old_text, JSONType old_type, std::string_view new_text, JSONType new_type);

using Comparator = bool (*)(std::string_view, JSONType, std::string_view, JSONType);
// The body shared by Delta3 and Delta3Basic: added, changed, removed.
std::tuple<JSONObject, JSONObject, JSONObject> delta3(const JSONObject& old_obj, const JSONObject& new_obj,
                                                      Comparator cmp);

}  // namespace tavrin::vxjson
