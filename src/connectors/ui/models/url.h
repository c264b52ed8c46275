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
};

util::Result<ParsedURL> ParseURL(std::string_view text);

}  // namespace tavrin::connectors::ui::models
