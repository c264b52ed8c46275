// What the Generic HTTP connector shows and reads: its texts and logo, the
// capability form of its one URL, and the configuration a file source gives.
#pragma once

#include <string>
#include <string_view>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::generic_http {

extern const ui::models::ConnectorText Text;
extern const filedownload::CapabilityText CapabilityTexts;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/generic-http/assets/logo.png";

// The embedded PNG in base64, or "logo for Generic HTTP not embedded" (the
// path is a parameter for the tests of a missing logo).
util::Result<std::string> GetGenericHttpLogo(std::string_view path = kLogoPath);

ui::models::AppConnectorCapability GenericHttpCapability(ui::models::AppConnectorFeature feature);

// The settings of one file source: its URL, from the capability's answers.
struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string FileURL;

  // "a file URL is required" when empty.
  util::Status Valid() const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("fileUrl", &Config::FileURL)); }
};

}  // namespace tavrin::connectors::integrations::generic_http
