// The Vantrel connector's face to the server: its self-description, the two
// fetch methods that answer at once and leave the work to a run through the
// content cache, and its registry entry.
#pragma once

#include <string_view>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/vantrel/models/models.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::vantrel::resolvers {

inline constexpr std::string_view kFolder = "Vantrel";
inline constexpr std::string_view kSchemaPath = "src/connectors/integrations/vantrel/resolvers/schema.graphql";

util::Result<ui::models::AppConnector> ConnectorVantrel(const ui::models::Context& ctx);
// The same over a logo of the caller's (the describe failure's tests).
util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo);

runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  runs::Runner* Runs = nullptr;
  // The service's endpoints (tests point them at the loopback service).
  models::Endpoints Endpoints;
  // Extra trust and the guard's loopback switch for tests; the guard itself
  // is always on (Base.AllowLoopbackDestinations, the server's switch, lets
  // loopback through too).
  auth::models::ClientOptions Client;

  runs::FetchAnswer VantrelFetchIntel(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
  runs::FetchAnswer VantrelFetchAssetClassification(const ui::models::Context& ctx,
                                                    const ui::models::AppConnectorInput& input) const;
  runs::FetchAnswer Fetch(const models::Capability& cap, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::vantrel::resolvers
