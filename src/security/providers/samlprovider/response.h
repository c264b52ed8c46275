// The assertion consumer's check of a SAML response (HTTP-POST binding):
// decoded, its signatures checked against the trusted IdP certificates and
// bound by ID to the elements used, an encrypted assertion opened with our
// key, then destination, issuer, recipient and conditions checked. Time and
// audience problems come back as warnings for the caller to act on.
// Internal to the package.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "security/providers/samlprovider/documents.h"

namespace tavrin::security::providers::samlprovider {

using TimePoint = std::chrono::system_clock::time_point;

struct AssertionInfo {
  std::string NameID;
  // Attribute values by attribute name, each in document order.
  std::map<std::string, std::vector<std::string>> Values;
  struct Warnings {
    bool InvalidTime = false;
    bool NotInAudience = false;
  } WarningInfo;
  std::optional<TimePoint> SessionNotOnOrAfter;
  // The assertion's ID, its end of validity (for the replay cache) and the
  // request it answers ("" when IdP-initiated).
  std::string AssertionID;
  std::optional<TimePoint> NotOnOrAfter;
  std::string InResponseTo;
  // The assertion's Conditions as text, for the log.
  std::string Conditions;

  // The first value of an attribute, or none when absent or without values.
  std::optional<std::string> First(const std::string& name) const;
  std::string String() const;
};

// Validates the base64 text of a "SAMLResponse" form field at `now`.
util::Result<AssertionInfo> RetrieveAssertionInfo(const SPSettings& sp, std::string_view encoded, TimePoint now);

}  // namespace tavrin::security::providers::samlprovider
