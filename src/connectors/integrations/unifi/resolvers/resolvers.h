// The UniFi connector's face to the server: its self-description, its
// start-up text checks and the fetch method that answers at once and leaves
// the lists of the Network Application to a run of its own.
#pragma once

#include <chrono>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::unifi::resolvers {

inline constexpr std::string_view kConnectorID = "unifi-v1";
inline constexpr std::string_view kFolder = "Unifi";

using runs::FetchAnswer;

// The capability text checked at start-up (the form shows a text of its own).
extern const ui::models::ConnectorCapabilityText InputText;

// The form texts, then the connector and capability texts ("invalid text
// %v: %v" at the first that fails).
util::Status CheckTexts();

// The self-description: texts, logo, forms and the input capability.
util::Result<ui::models::AppConnector> ConnectorUnifi(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // The run's time limit; tests shorten it.
  ui::models::Clock::duration InputLimit = std::chrono::minutes(10);
  // Extra trust and the destination guard's loopback switch, for tests;
  // the guard itself is always on, as the host name is a setting.
  auth::models::ClientOptions Client;

  FetchAnswer UnifiFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::unifi::resolvers
