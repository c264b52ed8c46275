/*
 * Describes the GitHub connector, answers its fetch requests and builds its registry entry. A
 * fetch hands the shared filedownload code a callback that turns the request's data into a checked
 * URL, so a configuration that fails Valid yields an error in place of a URL. The check reads
 * ExtraHosts, which FromSite fills from the site's addresses.
 */
#include "connectors/integrations/github/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/github/models.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::github::resolvers {

namespace {

const filedownload::Connector kConnector{.Name = "GitHub", .FilePattern = "github-*.tsv"};

}  // namespace

util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo) {
  if (!logo) return util::Fail(util::Errorf("unable to fetch Github logo: %w", logo.error()));
  using namespace auth::models::authtypes;
  auto auth = auth::sdui::BuildAuth({NoAuth, Basic});
  // The Basic set is found by its label, so this loop has to run before DropHeadings clears the
  // labels.
  for (auto& set : auth) {
    if (set.Label != "Basic") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "username") {
        f.Description = "Enter your GitHub username";
      } else if (f.FieldName == "password") {
        f.Label = "Access Token or Password";
        f.Description = "Enter your GitHub access token or password";
      }
    }
  }
  // The forms show the sets without their own headings.
  filedownload::DropHeadings(auth);
  return filedownload::Describe(Text, *logo, "GitHub", std::move(auth), CapabilityTexts);
}

util::Result<ui::models::AppConnector> ConnectorGithub(const ui::models::Context& /*ctx*/) {
  return DescribeWithLogo(GetGithubLogo());
}

runs::FetchAnswer Resolver::GithubFetch(const ui::models::Context& /*ctx*/,
                                        const ui::models::AppConnectorInput& input) const {
  // The callback holds a pointer to the resolver, which therefore has to outlive every call of it.
  auto url = [this](const ui::models::JSON& data) -> util::Result<std::string> {
    auto config = ui::models::ExtractData<Config>(data);
    if (!config) return util::Fail(config.error());
    if (auto st = config->Valid(ExtraHosts); !st) return util::Fail(st.error());
    // The configuration is local to the callback, so its string can be moved out once the check
    // has passed.
    return std::move(config->RawFileURL);
  };
  return filedownload::Fetch(*this, kConnector, input, url);
}

namespace {

// The site's own GitHub hosts (the server configuration's).
void FromSite(Resolver& r) { r.ExtraHosts = r.Base.Addresses.GitHubHosts; }

}  // namespace

// FromSite goes in beside the method because ExtraHosts starts empty: without it, URLs on the
// site's own GitHub hosts would be refused.
runs::ConnectorEntry Entry() {
  return filedownload::MakeEntry(Text, kFolder, "ConnectorGithub", ConnectorGithub, "GithubFetch",
                                 runs::ResolverFetch(&Resolver::GithubFetch, FromSite));
}

}  // namespace tavrin::connectors::integrations::github::resolvers
