// Redaction of secret values: a process-wide registry of key names (and
// shell-style name patterns, see pathmatch.h) whose values are secrets, the
// filtered copy of request bodies written to audit records and logs, and the
// debug renderings of configurations. Every secret value, at any depth and of
// any kind, is replaced by "**REDACTED**".
//
// Keys are compared in lower case: keys are lower-cased before the test and
// names and patterns when they are registered, so a name registered as
// "DB.Password" protects the key "db.password" and "DB.PASSWORD" alike.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

inline constexpr std::string_view kRedacted = "**REDACTED**";

// Registers a key name, or a pattern when it holds "*" or "?". False when it
// was registered already or the pattern is malformed.
bool AddSplatPassword(std::string_view name);

// The registered names and patterns as compact JSON (names and patterns to
// booleans, keys sorted).
util::Result<std::string> DumpPasswordsAsJSON();

// Adds the names of a JSON object of names to booleans (a name counts as
// registered whatever its boolean); names with "*" or "?" become patterns.
// Nothing is added when the text does not decode.
util::Status LoadPasswordsFromJSON(std::string_view json);

// Whether an already lower-cased key is a registered name or matches a
// registered pattern.
bool splatFilter(std::string_view lowered_key);

// Whether a key is secret: its lower-cased form is a built-in secret name
// ("password", "auth_token", ...), a registered name, or matches a pattern.
bool IsSecretKey(std::string_view key);

// A copy of the body with every secret value replaced, nested objects and
// lists filtered the same way.
JSONObject FilterBodyObj(const JSONObject& body);

// One-text debug renderings: "JSONObject label: {k: v, ...}" with secret
// values replaced (in development mode one entry per line), and
// "BoolMap label: {k: true, ...}".
std::string Splat(const JSONObject& obj, std::string_view label);
std::string Splat(const BoolMap& set, std::string_view label);

// Forgets every registered name and pattern (the built-in names stay).
// For tests.
void ResetSplatPasswordsForTest();

}  // namespace tavrin::vxjson
