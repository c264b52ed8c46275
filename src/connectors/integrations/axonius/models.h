// What the Axonius connector shows: its texts, its connection form, its
// input capability and its logo.
#pragma once

#include <string>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::axonius {

extern const ui::models::ConnectorText kConnectorText;

// The host and CVE columns the input form offers, in option order.
extern const std::vector<std::string> kHostFieldOptions;
extern const std::vector<std::string> kCVEFieldOptions;

// The embedded PNG in standard Base64, or "logo for Axonius not embedded".
util::Result<std::string> GetAxoniusLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();

}  // namespace tavrin::connectors::integrations::axonius
