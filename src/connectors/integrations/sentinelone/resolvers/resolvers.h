// The SentinelOne connector's face to the server: its self-description and
// the fetch method that answers at once and leaves the console work to a run
// of its own.
#pragma once

#include <chrono>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::sentinelone::resolvers {

inline constexpr std::string_view kConnectorID = "SentinelOne-v1";
inline constexpr std::string_view kFolder = "SentinelOne";

using runs::FetchAnswer;

// The self-description: texts, logo, forms and the input capability.
util::Result<ui::models::AppConnector> ConnectorSentinelOne(const ui::models::Context& ctx);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // The input run's time limit (tests shorten it).
  ui::models::Clock::duration InputLimit = std::chrono::minutes(10);
  // Extra trust, the destination guard's loopback switch and the waits
  // between tries, for tests; the guard itself is always on, as the console
  // address is a setting.
  auth::models::ClientOptions Client;

  // Refuses at once (negative acknowledgement) answers that do not decode,
  // column picks outside their options, and a console URL that is empty or
  // not https.
  FetchAnswer SentinelOneFetchInput(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::sentinelone::resolvers
