// The Microsoft Defender connector's face to the server: its
// self-description and the fetch method that answers at once and leaves the
// API work to a run of its own.
#pragma once

#include <chrono>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/ms-defender/models.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::msdefender::resolvers {

inline constexpr std::string_view kConnectorID = "MSDefender-v1";
inline constexpr std::string_view kFolder = "Msdefender";

using runs::FetchAnswer;

// The self-description: texts, logo, forms and the input capability.
util::Result<ui::models::AppConnector> ConnectorMSDefender(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // The input run's time limit (tests shorten it).
  ui::models::Clock::duration InputLimit = std::chrono::minutes(10);
  // The identity platform's login endpoint, ending with a slash; the tenant
  // follows it. A setting, never an answer: the client secret goes there.
  std::string LoginBase = std::string(kDefaultLoginBase);
  // The scope asked when the answers name none.
  std::string Scope = std::string(kDefaultScope);
  // Extra trust, the destination guard's loopback switch and the waits
  // between tries, for tests; the guard itself is always on.
  auth::models::ClientOptions Client;

  // Refuses at once (negative acknowledgement) answers that do not decode,
  // an empty or malformed tenant, an API URL that is not https, statuses or
  // severities outside their options and unknown column picks.
  FetchAnswer MsdefenderFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::msdefender::resolvers
