/*
 * Supplies the GitLab connector's texts, logo and form, checks its configuration and rewrites a
 * raw file URL into an address of the repository-files API. The configuration check asks only that
 * the URL isn't empty; its shape is tested during the rewrite. The rewrite cuts the parsed path
 * into project, ref and file, then escapes the project and the file with EscapeSegment and the ref
 * through ToValues.
 */
#include "connectors/integrations/gitlab/models.h"

#include <cctype>

#include "connectors/ui/models/settings.h"
#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::gitlab {

const ui::models::ConnectorText Text{
    .Name = "GitLab",
    .Description = "GitLab is a complete DevOps platform that enables professionals to perform all the tasks in a "
                   "project from project planning and source code management to monitoring and security.",
    .DocURL = "https://docs.vantrel.example/connectors/gitlab",
    .Version = "GitLab-v1",
};

const filedownload::CapabilityText CapabilityTexts{
    .Description = "Download a raw file from the specified URL from GitLab.",
    .FieldName = "rawFileUrl",
    .Label = "Raw File URL",
    .FieldDescription = "Provide the raw file URL to download.",
    .Placeholder = "https://gitlab.example.com/group/subgroup/project/-/raw/branch/path/to/file.txt",
    .ValidatorMessage = "Enter a Raw File URL",
    .Fetch = "gitlabFetch",
    .Validate = "gitlabValidate",
};

util::Result<std::string> GetGitlabLogo(std::string_view path) {
  return filedownload::EmbeddedLogo(path, "logo for Gitlab not embedded");
}

ui::models::AppConnectorCapability GitlabCapability(ui::models::AppConnectorFeature feature) {
  return filedownload::URLCapability(CapabilityTexts, std::move(feature));
}

util::Status Config::Valid() const {
  if (RawFileURL.empty()) return util::Fail("a raw file URL is required");
  return util::Ok();
}

// Escaping keeps a ref from spilling into the rest of the query: "a&b" becomes "ref=a%26b".
std::string queryParam::ToValues() const { return Ref.empty() ? "" : "ref=" + util::QueryEscape(Ref); }

namespace {

// One path segment: the unreserved characters and "$&+=:@" stay, every
// other byte ("/", ";" and "," among them) becomes "%XX".
std::string EscapeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte is taken as unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 can have as plain char.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' ||
        c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      util::AppendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> convertToGitLabAPIURL(const std::string& raw_url) {
  const std::string shown = ui::models::RedactURL(raw_url);
  auto u = ui::models::ParseURL(raw_url);
  if (!u) return util::Fail(u.error());

  constexpr std::string_view kRaw = "/-/raw/";
  const size_t at = u->path.find(kRaw);
  // The second search starts one byte on, not after the whole marker, so that overlapping markers
  // count too: in "/-/raw/-/raw/" the second begins at offset 6, on the slash that ends the first.
  if (at == std::string::npos || u->path.find(kRaw, at + 1) != std::string::npos)
    return util::Fail(util::Sprintf("invalid GitLab raw file URL: %s", shown));
  const std::string first = u->path.substr(0, at);
  const std::string second = u->path.substr(at + kRaw.size());

  auto base = ui::models::ParseURL(u->scheme + "://" + u->host + first);
  if (!base) return util::Fail(base.error());

  std::string project = first.starts_with("/") ? first.substr(1) : first;
  const size_t slash = second.find('/');
  // Both a ref and a file are needed: "main" has no slash, "/file.txt" has it at 0, and "main/"
  // has it at 4, the last of 5 characters.
  if (slash == std::string::npos || slash == 0 || slash == second.size() - 1)
    return util::Fail(util::Sprintf("invalid branch or file path in URL: %s", shown));
  const queryParam query{.Ref = second.substr(0, slash)};
  const std::string file = second.substr(slash + 1);

  std::string api = util::Sprintf("%s://%s/api/v4/projects/%s/repository/files/%s/raw", base->scheme, base->host,
                                   EscapeSegment(project), EscapeSegment(file));
  // The parse serves as a check alone. The string is returned as built, which keeps its "%2F"
  // escapes as they were written.
  if (auto check = ui::models::ParseURL(api); !check) return util::Fail(check.error());
  const std::string q = query.ToValues();
  return q.empty() ? api : api + "?" + q;
}

}  // namespace tavrin::connectors::integrations::gitlab
