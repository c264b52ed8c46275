// A URL reader with the leniency of the connectors' URL checks: a scheme is
// optional, percent escapes are decoded in the path, control characters,
// bad escapes, bad ports and malformed hosts are refused.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::connectors::ui::models {

struct ParsedURL {
  std::string scheme;  // lower-cased, "" when there is none
  std::string opaque;  // "mailto:x" style remainder
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // as written, with port and brackets
  std::string hostname;  // without port and brackets
  std::string port;
  std::string path;      // decoded
  std::string raw_path;  // as written
  std::string raw_query;
  std::string fragment;

  // scheme://host with the default port made explicit, for origin checks.
  std::string Origin() const;
  // The URL again, with the password masked when `redact` is set.
  std::string String(bool redact = false) const;
};

util::Result<ParsedURL> ParseURL(std::string_view text);

// Resolves a reference (a Location header) against a base URL.
util::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace tavrin::connectors::ui::models
