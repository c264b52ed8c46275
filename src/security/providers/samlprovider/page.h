// The page "acs" that answers the assertion consumer, and the script
// "/saml/acs.js" it loads: the page hands the new session (or the error) to
// the web UI through the browser's local storage and moves on to "/login".
// Every value is escaped for its place in an HTML attribute.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/vxjson/value.h"

namespace tavrin::security::providers::samlprovider {

struct AcsPageData {
  // Success: the values of the hidden inputs by data key ("auth-token",
  // "username", "theme", "theme-modal", "permissions", "roles", "is-admin",
  // "is-editor", "user-id", and "user-menu" from the "isMenuOpen" setting).
  std::map<std::string, std::string> values;
  // Failure: status and message.
  std::optional<int> errorStatus;
  std::string errorMessage;
};

// Text made safe inside a double-quoted HTML attribute or element content.
std::string EscapeHTML(std::string_view text);

// The compact JSON text of a value, without a trailing newline.
std::string JSONText(const vxjson::JSONValue& v);

std::string RenderAcsPage(const AcsPageData& data);

std::string_view AcsScript();

}  // namespace tavrin::security::providers::samlprovider
