// What the Vantrel connector shows and reads: its texts and logo, the
// environment choice with its two endpoints, the two capability forms and
// the records a fetch decodes from the stored answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::vantrel::models {

extern const ui::models::ConnectorText Text;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/vantrel/assets/logo.png";

// The service's two endpoints; defaults of the resolver's settings, so a
// test or an isolated site can point them elsewhere.
inline constexpr std::string_view kCloudURL = "https://qvs.cloud.vantrel.example";
inline constexpr std::string_view kGovCloudURL = "https://qvs.govcloud.vantrel.example";

struct Endpoints {
  std::string Cloud = std::string(kCloudURL);
  std::string GovCloud = std::string(kGovCloudURL);
};

// The logo in standard base64, or "vantrel logo not embedded".
util::Result<std::string> GetVantrelLogo(std::string_view path = kLogoPath);

// The connector's configuration answers.
struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string QVSEnvironment;

  // Exactly "CLOUD" or "GOVCLOUD": "qvsEnvironment must be 'CLOUD' or
  // 'GOVCLOUD', got: %s".
  util::Status Valid() const;
  // The government-cloud endpoint for "GOVCLOUD", the commercial one
  // otherwise.
  std::string QVSServerURL(const Endpoints& endpoints = {}) const;

  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("qvsEnvironment", &Config::QVSEnvironment));
  }
};

// One capability's answers and the run it becomes.
struct CapabilityData {
  static constexpr std::string_view kJSONName = "models.CapabilityData";
  int64_t DownloadTimeoutMinutes = 0;
  runs::RunFields Run;  // not decoded

  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("downloadTimeoutMinutes", &CapabilityData::DownloadTimeoutMinutes));
  }
};

// What differs between the two capabilities.
struct Capability {
  ui::models::AppConnectorFeature Feature;
  std::string Entitlement;
  std::string Feed;
  std::string FetchName;  // announced in the form
  std::chrono::minutes DefaultTimeout;
  std::chrono::minutes MaxTimeout;  // the form's range top
  bool DesiredName = false;         // the cached name goes with the output
};
extern const Capability Intel;
extern const Capability AssetClassification;

// The run's time limit: a value of 0 or less takes the default, one above
// the form's range its top.
std::chrono::minutes TimeLimit(const Capability& cap, int64_t minutes);

std::vector<ui::models::UIDynamicFieldSet> ConfigForm();
ui::models::AppConnectorCapability CapabilityForm(const Capability& cap);

// The texts of the forms (start-up check).
util::Status CheckTexts();

}  // namespace tavrin::connectors::integrations::vantrel::models
