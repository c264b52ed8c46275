// The GitHub connector's face to the server: its self-description,
// the fetch method that answers at once and leaves the download to a run of
// its own, and its registry entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::github::resolvers {

inline constexpr std::string_view kFolder = "Github";
// The queries of the connectors' private schema (an embedded resource).
inline constexpr std::string_view kSchemaPath = "src/connectors/integrations/github/resolvers/schema.graphql";

util::Result<ui::models::AppConnector> ConnectorGithub(const ui::models::Context& ctx);
// The same over a logo of the caller's (the describe failure's tests).
util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo);

// The registration of this connector.
runs::ConnectorEntry Entry();

struct Resolver : filedownload::Resolver {
  // Host names besides GitHub's own that a URL may name (the site's GitHub
  // Enterprise servers), lower case.
  std::vector<std::string> ExtraHosts;

  runs::FetchAnswer GithubFetch(const ui::models::Context& ctx, const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::github::resolvers
