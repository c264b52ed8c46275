// What the GitHub connector shows and reads: its texts and logo, the
// capability form of its raw file URL, and the configuration a file source
// gives, which must name one of GitHub's own hosts.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::github {

extern const ui::models::ConnectorText Text;
extern const filedownload::CapabilityText CapabilityTexts;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/github/assets/logo.png";

// The hosts a raw file URL may name: the instance's credentials go nowhere
// else.
inline constexpr std::array<std::string_view, 3> kHosts = {"raw.githubusercontent.com", "gist.githubusercontent.com",
                                                           "api.github.com"};

// The embedded PNG in base64, or "logo for Github not embedded".
util::Result<std::string> GetGithubLogo(std::string_view path = kLogoPath);

ui::models::AppConnectorCapability GithubCapability(ui::models::AppConnectorFeature feature);

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string RawFileURL;

  // "a raw file URL is required" when empty; "a raw file URL on a GitHub
  // host is required" when the URL names no host of kHosts nor of `extra`
  // (the site's own GitHub hosts, lower case).
  util::Status Valid(std::span<const std::string> extra = {}) const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("rawFileUrl", &Config::RawFileURL)); }
};

}  // namespace tavrin::connectors::integrations::github
