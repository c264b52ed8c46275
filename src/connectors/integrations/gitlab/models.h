// What the GitLab connector shows and reads: its texts and logo, the
// capability form of its raw file URL, the configuration a file source
// gives, and the conversion of a raw file URL into the address of GitLab's
// repository-files API.
#pragma once

#include <string>
#include <string_view>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::gitlab {

extern const ui::models::ConnectorText Text;
extern const filedownload::CapabilityText CapabilityTexts;

inline constexpr std::string_view kLogoPath = "src/connectors/integrations/gitlab/assets/logo.png";

// The embedded PNG in base64, or "logo for Gitlab not embedded".
util::Result<std::string> GetGitlabLogo(std::string_view path = kLogoPath);

ui::models::AppConnectorCapability GitlabCapability(ui::models::AppConnectorFeature feature);

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string RawFileURL;

  // "a raw file URL is required" when empty.
  util::Status Valid() const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("rawFileUrl", &Config::RawFileURL)); }
};

// The API's query: the ref alone.
struct queryParam {
  std::string Ref;
  // "ref=" and the query-escaped ref; "" for an empty ref.
  std::string ToValues() const;
};

// "scheme://host/group/sub/project/-/raw/main/dir/file.txt" ->
// "scheme://host/api/v4/projects/group%2Fsub%2Fproject/repository/files/dir%2Ffile.txt/raw?ref=main":
// the decoded path split at its one "/-/raw/", the ref up to the next "/",
// both paths escaped again as one path segment each. The URL's user
// information, query and fragment are not carried over. Failures: the URL
// parser's errors, "invalid GitLab raw file URL: %s" and "invalid branch or
// file path in URL: %s" (the URL, its password masked).
util::Result<std::string> convertToGitLabAPIURL(const std::string& raw_url);

}  // namespace tavrin::connectors::integrations::gitlab
