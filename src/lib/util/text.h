// Small shared text forms: booleans, HTTP header keys and status texts, URL
// percent-encoding and query encoding.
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
// Whether CanonicalHeaderKey would give the key back unchanged.
bool IsCanonicalHeaderKey(std::string_view key);

// The standard reason phrase of an HTTP status ("Not Found"), "" if unknown.
std::string_view StatusText(int status);

// Percent-encodes for a query component (space becomes "+").
std::string QueryEscape(std::string_view text);
// Percent-encodes for a path segment (space becomes "%20").
std::string PathEscape(std::string_view text);

// The one percent-decoder: "%XX" (either case of hex digit) becomes its
// byte; a "%" not followed by two hex digits is an error naming it
// ("invalid URL escape \"%zz\""), unless `keep_malformed` lets it stand
// as it is.
struct PercentDecodeOptions {
  bool plus_is_space = false;   // query components: "+" is a space
  bool keep_malformed = false;  // lenient readers: a malformed escape stays text
};
Result<std::string> PercentDecode(std::string_view text, PercentDecodeOptions opts = {});
// Reverses QueryEscape; malformed escapes are an error.
inline Result<std::string> QueryUnescape(std::string_view text) { return PercentDecode(text, {.plus_is_space = true}); }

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
// The words of s between runs of the white space TrimSpace removes; none
// for a blank text.
std::vector<std::string> Fields(std::string_view s);
// The items with `sep` between each two.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Lexical clean-up of a slash-separated path: doubled slashes, "." elements
// and resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tavrin::util
