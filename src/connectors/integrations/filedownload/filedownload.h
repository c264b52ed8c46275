// What the file-download connectors (Generic HTTP, GitHub, GitLab) share:
// the work order of a fetch, the one-field URL capability, the fetch with
// its checks in their fixed order, and the work routine that streams the
// file to disk and hands it, or the error, to the output processor exactly
// once. Each connector brings its texts, its configuration check and, for
// GitLab, the address conversion.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::filedownload {

// The time a download may take from the start of its run.
inline constexpr std::chrono::minutes kTimeLimit{10};

// The work order of one fetch. The keys below are decoded from the
// capability's answers only so that a value of the wrong kind is refused as
// the answers' decoding would; the run itself always takes the call's
// entity, feature, connector, folders and processor (Run).
struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  std::string EntityID;
  std::string Feature;
  std::string ConnectorID;
  runs::RunFields Run;  // not decoded

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("entityID", &InputData::EntityID), Field("feature", &InputData::Feature),
                          Field("connectorID", &InputData::ConnectorID));
  }
};

// One connector's values in the shared parts.
struct Connector {
  std::string Name;         // "Generic HTTP": the log lines
  std::string FilePattern;  // "generichttp-*.tsv"
  // Turns the file source's URL into the address fetched (GitLab's API
  // address); called in the run after the file exists, so its error is
  // reported like a download's. Empty: the URL itself.
  std::function<util::Result<std::string>(const std::string& url)> Convert;
};

// The texts of the capability form.
struct CapabilityText {
  std::string Description;       // "Download a file from the specified URL."
  std::string FieldName;         // "fileUrl"
  std::string Label;             // "File URL"
  std::string FieldDescription;  // "Provide the file URL to download."
  std::string Placeholder;
  std::string ValidatorMessage;  // "Enter a valid URL"
  std::string Fetch;             // "genericHttpFetch"
  std::string Validate;          // "genericHttpValidate"
};

// The embedded PNG at the resource path in standard base64 (with "="
// fill), or the error `missing` when no image is there.
util::Result<std::string> EmbeddedLogo(std::string_view path, std::string_view missing);

// One set of one column and one required URL field (https, then http; no
// trailing slash; a top-level domain required).
ui::models::AppConnectorCapability URLCapability(const CapabilityText& text, ui::models::AppConnectorFeature feature);

// The self-description every download connector gives: the texts, the logo
// as a data URL, the authentication sets as the connector adjusted them, the
// client and transport sets, and one capability each for INPUT and INTEL.
ui::models::AppConnector Describe(const ui::models::ConnectorText& text, std::string_view logo_base64,
                                  std::string_view logo_alt, std::vector<ui::models::UIDynamicFieldSet> auth,
                                  const CapabilityText& capability);

// Clears every set's label and description (the forms that show the
// authentication sets without headings).
void DropHeadings(std::vector<ui::models::UIDynamicFieldSet>& sets);

// A download connector's registry entry: its one describe and one fetch
// method.
runs::ConnectorEntry MakeEntry(const ui::models::ConnectorText& text, std::string_view folder,
                               std::string_view describe_name, runs::ConnectorEntry::Describe describe,
                               std::string_view fetch_name, runs::ConnectorEntry::Fetch fetch);

// The resolver of every download connector.
struct Resolver {
  runs::Resolver Base;
  // Where accepted runs go (the server's runner).
  runs::Runner* Runs = nullptr;
  // Extra trust, connect_to and the destination guard's loopback switch,
  // for tests (Base.AllowLoopbackDestinations, the server's switch, lets
  // loopback through too); the guard itself is always on, as the URL is the
  // operator's answer and the run may carry credentials.
  auth::models::ClientOptions Client;
  // The run's time limit (tests shorten it).
  ui::models::Clock::duration Limit = kTimeLimit;
};

// Decodes the connector's configuration from the capability's answers,
// checks it and gives the URL to download.
using URLFromData = std::function<util::Result<std::string>(const ui::models::JSON& data)>;

// The URL member of a connector's configuration, decoded from the answers
// and checked with its Valid.
template <class Config>
URLFromData ConfigURL(std::string Config::*url) {
  return [url](const ui::models::JSON& data) -> util::Result<std::string> {
    auto config = ui::models::ExtractData<Config>(data);
    if (!config) return util::Fail(config.error());
    if (auto st = config->Valid(); !st) return util::Fail(st.error());
    return std::move(*config).*url;
  };
}

// The fetch: the work order, the authentication answers, the configuration
// (`url_from`), in that order, each failure refused with its error and no
// run; accepted, one run on the runner under the time limit. Both answers
// carry the input's entity and feature.
runs::FetchAnswer Fetch(const Resolver& resolver, const Connector& connector,
                        const ui::models::AppConnectorInput& input, const URLFromData& url_from);

// The run: a new private file in the order's folder, the download streamed
// into it (after the connector's conversion), synced, and Process with its
// digest; or, on any failure, the file removed, "error encountered during
// <Name> fetch <feature>: <error>" logged and ProcessError.
void DownloadAndProcessFile(const ui::models::Context& run, const ui::models::HttpClient& client,
                            const Connector& connector, const std::string& url, const runs::RunFields& order);

}  // namespace tavrin::connectors::integrations::filedownload
