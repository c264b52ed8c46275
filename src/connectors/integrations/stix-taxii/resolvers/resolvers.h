// The STIX/TAXII connector's face to the server: its self-description, the
// fetch method that checks the answers, answers at once and leaves the
// TAXII run to a task of its own, and its registry entry.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::stix_taxii::resolvers {

inline constexpr std::string_view kFolder = "StixTaxii";
inline constexpr std::string_view kSchemaPath = "src/connectors/integrations/stix-taxii/resolvers/schema.graphql";

util::Result<ui::models::AppConnector> ConnectorStixTaxii(const ui::models::Context& ctx);
// The same over a logo of the caller's (the describe failure's tests).
util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo);

runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  runs::Runner* Runs = nullptr;
  // Extra trust, connect_to and the destination guard's loopback switch,
  // for tests; the guard itself is always on, as the discovery reply may
  // name any host.
  auth::models::ClientOptions Client;
  // One minute of the time-limit setting (tests shorten it).
  ui::models::Clock::duration Minute = std::chrono::minutes(1);

  // The acknowledgement always names "INTEL"; the run's output and errors
  // carry the input's feature.
  runs::FetchAnswer StixTaxiiFetchIntel(const ui::models::Context& ctx,
                                        const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::stix_taxii::resolvers
