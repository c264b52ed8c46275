// The GitLab connector's face to the server: its self-description,
// the fetch method that answers at once and leaves the download to a run of
// its own, and its registry entry.
#pragma once

#include <string_view>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::gitlab::resolvers {

inline constexpr std::string_view kFolder = "Gitlab";
// The queries of the connectors' private schema (an embedded resource).
inline constexpr std::string_view kSchemaPath = "src/connectors/integrations/gitlab/resolvers/schema.graphql";

util::Result<ui::models::AppConnector> ConnectorGitlab(const ui::models::Context& ctx);
// The same over a logo of the caller's (the describe failure's tests).
util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver : filedownload::Resolver {
  runs::FetchAnswer GitlabFetch(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::gitlab::resolvers
