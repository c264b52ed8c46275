// Small shared text forms: booleans, HTTP header keys and status texts, URL
// query encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::util {

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else is an error naming the text.
Result<bool> ParseBool(std::string_view text);

// "content-type" -> "Content-Type"; a key holding a space or a byte that is not
// a header token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// The standard reason phrase of an HTTP status ("Not Found"), "" if unknown.
std::string_view StatusText(int status);

// Percent-encodes for a query component (space becomes "+").
std::string QueryEscape(std::string_view text);
// Percent-encodes for a path segment (space becomes "%20").
std::string PathEscape(std::string_view text);
// Reverses QueryEscape; malformed escapes are an error.
Result<std::string> QueryUnescape(std::string_view text);

// "a=1&b=x+y&b=z": keys sorted, values in their given order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
std::string EncodeQuery(const QueryValues& values);
Result<QueryValues> ParseQuery(std::string_view query);

// Reads exactly `len` decimal digits of `s` starting at `pos` into `out`;
// false when the text is too short or holds a non-digit there.
bool FixedDigits(std::string_view s, size_t pos, size_t len, int& out);

// ASCII case helpers.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// Lexical clean-up of a slash-separated path: doubled slashes, "." elements
// and resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tavrin::util
