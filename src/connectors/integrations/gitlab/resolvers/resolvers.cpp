#include "connectors/integrations/gitlab/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/gitlab/models.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::gitlab::resolvers {

namespace {

const filedownload::Connector kConnector{
    .Name = "GitLab", .FilePattern = "gitlab-*.tsv", .Convert = convertToGitLabAPIURL};

}  // namespace

util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo) {
  if (!logo) return util::Fail(util::Errorf("unable to fetch gitlab logo: %w", logo.error()));
  using namespace auth::models::authtypes;
  auto auth = auth::sdui::BuildAuth({NoAuth, Token});
  for (auto& set : auth) {
    if (set.Label != "Token") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "authToken") {
        f.Label = "Access Token";
        f.Description = "Enter your GitLab access token";
      } else if (f.FieldName == "authTokenHeader") {
        f.Hidden = true;  // keeps the framework's "Authorization"
      } else if (f.FieldName == "authTokenScheme") {
        f.Hidden = true;
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "Bearer");
      }
    }
  }
  // The forms show the sets without their own headings.
  filedownload::DropHeadings(auth);
  return filedownload::Describe(Text, *logo, "GitLab", std::move(auth), CapabilityTexts);
}

util::Result<ui::models::AppConnector> ConnectorGitlab(const ui::models::Context& /*ctx*/) {
  return DescribeWithLogo(GetGitlabLogo());
}

runs::FetchAnswer Resolver::GitlabFetch(const ui::models::Context& /*ctx*/,
                                        const ui::models::AppConnectorInput& input) const {
  return filedownload::Fetch(*this, kConnector, input, filedownload::ConfigURL(&Config::RawFileURL));
}

runs::ConnectorEntry Entry() {
  return filedownload::MakeEntry(Text, kFolder, "ConnectorGitlab", ConnectorGitlab, "GitlabFetch",
                                 runs::ResolverFetch(&Resolver::GitlabFetch));
}

}  // namespace tavrin::connectors::integrations::gitlab::resolvers
