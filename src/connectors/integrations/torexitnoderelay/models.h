// What the Tor exit-node connector shows and reads: its texts and logo, the
// one intel capability with its notice switch, and the work order of a fetch.
#pragma once

#include <string>
#include <string_view>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::torexitnoderelay {

extern const ui::models::ConnectorText Text;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/torexitnoderelay/assets/logo.png";
inline constexpr std::string_view kLogoAlt = "Tor Exit Node Relay";

// The Tor Project's bulk exit list. The server's configuration may name
// another address (a mirror, an isolated site's copy); this is its default.
inline constexpr std::string_view kTorBulkExitListURL = "https://check.torproject.org/torbulkexitlist";

// The embedded PNG in base64; empty (no error) when no image is there.
std::string GetTorExitNodeRelayLogo(std::string_view path = kLogoPath);

ui::models::AppConnectorCapability TorCapability();

// The work order of one fetch: the notice switch from the capability's
// answers (absent: false) and the run's identity, folders and processor.
struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  bool GenerateNotice = false;
  runs::RunFields Run;  // not decoded: always the call's and the resolver's

  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("generateNotice", &InputData::GenerateNotice));
  }
};

}  // namespace tavrin::connectors::integrations::torexitnoderelay
