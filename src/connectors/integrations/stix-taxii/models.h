// What the STIX/TAXII connector shows and reads: its texts and logo, the
// configuration form of the discovery URL, the intel capability's three
// field sets, and the answers of one fetch (collection, days back, time
// limit, columns and the per-type switches and confidences).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::stix_taxii {

extern const ui::models::ConnectorText Text;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/stix-taxii/assets/logo.png";

// The embedded PNG in base64, or "STIX/TAXII logo not embedded" (the path
// is a parameter for the tests of a missing logo).
util::Result<std::string> GetStixTaxiiLogo(std::string_view path = kLogoPath);

// The configuration: the discovery endpoint, also the client's base URL.
struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string TaxiiDiscoveryServerURL;

  // "TAXII Discovery Server URL is required" when empty.
  util::Status Valid() const;

  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("taxiiDiscoveryServerURL", &Config::TaxiiDiscoveryServerURL));
  }
};

// The ten indicator types in the form's (and the conversion's table) order.
struct IndicatorType {
  std::string_view Label;
  std::string_view Name;
};
inline constexpr std::array<IndicatorType, 10> kIndicatorTypes{{
    {"Domain", "domain"},
    {"Email Address", "email_address"},
    {"Filename", "filename"},
    {"IPv4 Address", "ipv4_address"},
    {"IPv6 Address", "ipv6_address"},
    {"MD5 Hash", "hash_md5"},
    {"SHA1 Hash", "hash_sha1"},
    {"SHA256 Hash", "hash_sha256"},
    {"URL", "url"},
    {"Username", "username"},
}};

// The optional intel columns, in the form's order.
extern const std::vector<std::string> kOptionalIntelFields;

// One type's four answers.
struct TypeSettings {
  bool Enabled = false;
  int64_t Confidence = 0;
  bool DoNotice = false;
  int64_t DoNoticeConfidence = 0;
};

// The capability's answers and the run's identity. An absent answer is its
// zero value, as the stored answers always hold the form's keys.
struct IntelData {
  static constexpr std::string_view kJSONName = "models.IntelData";
  std::string CollectionName;
  int64_t SinceInDays = 0;
  int64_t ContextTimeoutMinutes = 0;
  std::vector<std::string> IntelFields;
  std::array<TypeSettings, kIndicatorTypes.size()> Types{};
  runs::RunFields Run;     // not decoded
  int64_t MaxRetries = 0;  // not decoded: the client settings' "maxRetries"

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("collectionName", &IntelData::CollectionName),
                          Field("sinceInDays", &IntelData::SinceInDays),
                          Field("contextTimeoutMinutes", &IntelData::ContextTimeoutMinutes),
                          Field("intelFields", &IntelData::IntelFields));
  }

  // The settings of a type name; nullptr for a name outside the ten.
  const TypeSettings* Type(std::string_view name) const;
  // "Collection Name is required", then "since (Days) must be between 1 and 90".
  util::Status Valid() const;
  // The run's limit: contextTimeoutMinutes when in 1..120, else 10 minutes.
  std::chrono::minutes TimeLimit() const;
};

// The answers decoded: the fixed keys as ExtractData reads them, then the
// forty per-type keys ("domain", "domain_confidence", "domain_do_notice",
// "domain_do_notice_confidence", ...); a per-type key of the wrong kind fails
// with "extracting models.IntelData data: %s: ...".
util::Result<IntelData> DecodeIntelData(const ui::models::JSON& data);

// The configuration set (the discovery URL) and the intel capability.
std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability IntelCapability();

}  // namespace tavrin::connectors::integrations::stix_taxii
