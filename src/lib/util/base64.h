// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::util {

std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const uint8_t> data);

// Strict decoding with padding; line breaks are skipped as the standard
// decoders do. Errors name the offending byte ("illegal base64 data at input
// byte %d").
Result<std::string> Base64Decode(std::string_view text);

// The URL- and file-name-safe alphabet ("-" and "_"), without padding
// (RFC 4648 section 5), as tokens and PKCE challenges carry it.
std::string Base64URLEncode(std::string_view data);
// Refuses "+", "/", "=" and a length no encoding gives ("illegal base64url
// data").
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace tavrin::util
