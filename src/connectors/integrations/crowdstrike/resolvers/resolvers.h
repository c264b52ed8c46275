// The CrowdStrike connector's face to the server: the fetch method that
// answers at once and leaves the vendor work to a run of its own.
#pragma once

#include <chrono>
#include <optional>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::crowdstrike::resolvers {

inline constexpr std::string_view kConnectorID = "crowdstrike-v1";
inline constexpr std::string_view kFolder = "CrowdStrike";

using runs::FetchAnswer;

// The self-description: texts, logo, forms and the input and intel
// capabilities.
util::Result<ui::models::AppConnector> ConnectorCrowdStrike(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner; outlives no processor).
  runs::Runner* Runs = nullptr;
  // The input run's time limit.
  ui::models::Clock::duration InputLimit = std::chrono::minutes(10);
  // The intel run's time limit in place of the one the stores choose, for
  // tests.
  std::optional<ui::models::Clock::duration> IntelLimit;
  // Extra trust and the destination guard's loopback switch, for tests;
  // the guard itself is always on, as the vendor host is a setting.
  auth::models::ClientOptions Client;

  FetchAnswer CrowdstrikeFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
  // The intel run: its time limit chosen from the local stores.
  FetchAnswer CrowdstrikeFetchIntel(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::crowdstrike::resolvers
