// The Tenable connector's face to the server: its self-description and the
// fetch method that answers at once and leaves the vendor work to a run of
// its own, on the Security Center or the Vulnerability Management side.
#pragma once

#include <chrono>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/tenable/models.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::tenable::resolvers {

inline constexpr std::string_view kConnectorID = "tenable-v1";
inline constexpr std::string_view kFolder = "Tenable";

using runs::FetchAnswer;

util::Result<ui::models::AppConnector> ConnectorTenable(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

// The key pair as the product expects it: Security Center reads it from
// "X-Apikey" whatever header the answers stored.
auth::models::AuthConfig KeyPairFor(const auth::models::AuthProfiles& profiles, std::string_view product);

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // Extra trust, the destination guard's loopback switch and the waits
  // between tries, for tests; the guard itself is always on, as the
  // Tenable address is a setting.
  auth::models::ClientOptions Client;
  // The length of one minute of the input's time limit (tests shorten it).
  ui::models::Clock::duration Minute = std::chrono::minutes(1);

  FetchAnswer TenableFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::tenable::resolvers
