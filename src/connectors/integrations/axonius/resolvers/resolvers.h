// The Axonius connector's face to the server: its self-description and the
// fetch method that answers at once and leaves the saved query to a run of
// its own.
#pragma once

#include <chrono>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::axonius::resolvers {

inline constexpr std::string_view kConnectorID = "axonius-v1";
inline constexpr std::string_view kFolder = "Axonius";

using runs::FetchAnswer;

// The self-description: texts, logo, forms and the input capability.
util::Result<ui::models::AppConnector> ConnectorAxonius(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // The run's time limit; tests shorten it.
  ui::models::Clock::duration InputLimit = std::chrono::minutes(10);
  // Extra trust and the destination guard's loopback switch, for tests;
  // the guard itself is always on, as the Axonius address is a setting.
  auth::models::ClientOptions Client;

  // Checks, in order: the saved query, the API secret, the Axonius URL, the
  // API key; each failure refuses the fetch and starts no run.
  FetchAnswer AxoniusFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::axonius::resolvers
