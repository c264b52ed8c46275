// The fetch of one connector-powered file source: the stored instance and
// the connector's preloaded description become one call of the fetch
// method that the capability for the source's type names.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/settings.h"
#include "domain/files.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorgraph {

namespace models = connectors::ui::models;

// The first capability for the source's type ("yara", "input", "intel",
// "resource", "suricata"): "unsupported FileSource type: %s",
// "AppConnector %s does not support feature %s".
util::Result<models::AppConnectorCapability> IdentifyCapabilityFromFileSource(const models::AppConnector& connector,
                                                                              const domain::FileSource& source);

// The names of the capability's numeric fields: an INT default or a range
// validator.
std::set<std::string> NumericFields(const models::AppConnectorCapability& capability);

// Turns texts of `numeric` fields (at any depth of nested objects; lists
// left alone) that read as a decimal integer within 64 bits, or as a finite
// decimal number, into numbers. Every other text stays: a repository name
// "2024" or a ref "007" is no number, and "nan", infinities and hexadecimal
// floats are never numbers.
void CoerceJSONNumbers(vxjson::JSONObject& data, const std::set<std::string>& numeric);

// The client and transport settings under "client" and "transport" of the
// instance's settings. Member names match without letter case (an exact
// match first); a member of the wrong type keeps its default and is
// warned about ("Failed to unmarshal client config: %v"); anything but an
// object gives all defaults. Never fails.
models::ClientConfigInput ExtractClientConfig(const vxjson::JSONObject& settings);
models::TransportConfigInput ExtractTransportConfig(const vxjson::JSONObject& settings);

// The fetch's input from the decrypted instance and the source's answers:
// "failed to unmarshal connector config: %w", "failed to unmarshal
// connector auth: %w", "file source data is required", "failed to
// unmarshal file source data: %w".
util::Result<models::AppConnectorInput> BuildAppConnectorInput(const domain::FileSource& source,
                                                              const domain::FileSourceData* data,
                                                              const domain::TavrinConnector& instance,
                                                              const models::AppConnectorCapability& capability);

// The resolver side of one connector as the invocation calls it.
struct ConnectorResolver {
  const connectors::runs::ConnectorEntry* Entry = nullptr;
  std::string Member;  // the type name messages print ("GenericHTTP")
  connectors::runs::Resolver Base;
  connectors::runs::Runner* Runner = nullptr;
};

// Calls the capability's fetch method on `resolver` (none: "resolver is
// invalid (nil)"), finding it by its name or by the name with its first
// letter upper-cased; an exception inside becomes "panic during connector
// capability %s: %v".
util::Result<models::AppConnectorAcknowledgement> InvokeConnectorCapability(
    const models::Context& ctx, const models::AppConnectorCapability& capability,
    const models::AppConnectorInput& input, const ConnectorResolver* resolver);

}  // namespace tavrin::sensorgraph
