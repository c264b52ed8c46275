/*
 * Supplies the texts, logo and capability form of the GitHub connector and decides whether a
 * configured raw file URL may be used. The form parts hand constant texts to the shared
 * filedownload helpers, so the host check is the one piece of logic here. It compares the parsed
 * host name, in lower case, with kHosts and with the hosts its caller passes in.
 */
#include "connectors/integrations/github/models.h"

#include <algorithm>

#include "connectors/ui/models/url.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::github {

const ui::models::ConnectorText Text{
    .Name = "GitHub",
    .Description = "GitHub is a cloud-based platform for hosting, managing, and collaborating on code using Git version "
                   "control. It enables developers to share projects, track changes, and contribute through pull "
                   "requests and issues.",
    .DocURL = "https://docs.vantrel.example/connectors/github",
    .Version = "github-v1",
};

const filedownload::CapabilityText CapabilityTexts{
    .Description = "Download a raw file from the specified URL from GitHub.",
    .FieldName = "rawFileUrl",
    .Label = "Raw File URL",
    .FieldDescription = "Provide the raw file URL to download.",
    .Placeholder = "https://raw.githubusercontent.com/owner/repository/main/path/to/file.txt",
    .ValidatorMessage = "Enter a Raw File URL",
    .Fetch = "githubFetch",
    .Validate = "githubValidate",
};

util::Result<std::string> GetGithubLogo(std::string_view path) {
  return filedownload::EmbeddedLogo(path, "logo for Github not embedded");
}

ui::models::AppConnectorCapability GithubCapability(ui::models::AppConnectorFeature feature) {
  return filedownload::URLCapability(CapabilityTexts, std::move(feature));
}

util::Status Config::Valid(std::span<const std::string> extra) const {
  if (RawFileURL.empty()) return util::Fail("a raw file URL is required");
  auto url = ui::models::ParseURL(RawFileURL);
  // A URL that can't be parsed gives an empty host and ends in the same error as a foreign one.
  const std::string host = url ? util::ToLower(url->hostname) : "";
  // Names must match in full: "raw.githubusercontent.com.example.com" is refused although it
  // begins with a known host. Entries of `extra` are compared as they stand, so one with capitals
  // would never match.
  if (host.empty() || (std::find(kHosts.begin(), kHosts.end(), host) == kHosts.end() &&
                       std::find(extra.begin(), extra.end(), host) == extra.end()))
    return util::Fail("a raw file URL on a GitHub host is required");
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations::github
