/*
 * Supplies the fixed texts, the logo and the single capability from which the Tor exit-node
 * connector describes itself. The capability's checkbox answers under "generateNotice", the same
 * name InputData decodes it by, so the two must change together.
 */
#include "connectors/integrations/torexitnoderelay/models.h"

#include "lib/util/base64.h"
#include "lib/util/resources.h"

namespace tavrin::connectors::integrations::torexitnoderelay {

using namespace ui::models;

const ConnectorText Text{
    .Name = "Tor Exit Node Relay",
    .Description = "Tor (The Onion Router) is primarily used for anonymous communication and private web browsing. "
                   "This connector queries the Tor project for a list of exit nodes and creates an intelligence file.",
    .DocURL = "https://docs.vantrel.example/connectors/tor-exit-node-relay",
    .Version = "torexitnoderelay-v1",
};

std::string GetTorExitNodeRelayLogo(std::string_view path) {
  auto png = util::resources::Get(path);
  if (!png) return "";
  return util::Base64Encode(*png);
}

AppConnectorCapability TorCapability() {
  // The default is the text "true" with the type BOOL, and it concerns the form only: a fetch
  // whose answers lack the field decodes to false.
  UIDynamicField notice{
      .Type = fieldtypes::Checkbox,
      .Description = "Generate a notice if a match is found.",
      .Label = "Generate Notice",
      .FieldName = "generateNotice",
      .Required = true,
      .DefaultValue = NewUIDefaultValue("BOOL", "true"),
  };
  return AppConnectorCapability{
      .Feature = features::Intel,
      .Description = "Queries the Tor project for a list of exit nodes and creates an intelligence file.",
      .FieldSets = {UIDynamicFieldSet{.Label = "Intel Settings", .Fields = {std::move(notice)}}},
      .Fetch = "torexitnoderelayFetchInput",
      .Validate = "",
  };
}

}  // namespace tavrin::connectors::integrations::torexitnoderelay
