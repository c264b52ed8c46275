// The background work of a Vantrel fetch: the capability's feed through
// the process's content cache, and exactly one hand-over to the output
// processor. The cached file itself is handed over: it lies under the
// persistent folder, so the server copies it and leaves it in place.
#pragma once

#include <string>

#include "connectors/integrations/vantrel/models/models.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/http.h"

namespace tavrin::connectors::integrations::vantrel {

void FetchContent(const ui::models::Context& run, const ui::models::HttpClient& client, const std::string& server_url,
                  const models::Capability& cap, const runs::RunFields& order);

}  // namespace tavrin::connectors::integrations::vantrel
