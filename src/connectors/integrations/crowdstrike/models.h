// What the CrowdStrike connector shows: its texts, its configuration form,
// its input capability and its logo.
#pragma once

#include <string>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::crowdstrike {

extern const ui::models::ConnectorText kConnectorText;

// The embedded PNG in standard Base64, or "CrowdStrike logo not embedded".
util::Result<std::string> GetCrowdStrikeLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();
// The INTEL feature's form: the age window, the filters, the ten indicator
// types (and the https switch) and the advanced columns and time limits.
ui::models::AppConnectorCapability IntelCapability();

}  // namespace tavrin::connectors::integrations::crowdstrike
