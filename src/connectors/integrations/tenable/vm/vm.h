// The Vulnerability Management run of the Tenable connector: the assets
// (and, for a CVE file source, the findings) are brought up to date in the
// file source's local store through bulk exports, initial on an empty store
// and incremental after, the store is aged and purged, and the host or CVE
// file is written from the whole store and handed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connectors/integrations/records.h"
#include "connectors/integrations/tenable/models.h"
#include "connectors/integrations/tenable/vm/store.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::tenable::vm {

using ui::models::HttpClient;

inline constexpr std::string_view kSource = "Tenable Vulnerability Management";

// Dispatches on the enrichment type; every failure goes to ProcessError.
void FetchInputVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input);
util::Status FetchHostsVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input);
util::Status FetchVulnsVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input);
util::Status syncAssetExportVM(const Context& run, const HttpClient& client, const Config& config,
                               const InputData& input, SqliteDBVM& store);

// "<PersistPath>/<EntityID>-tenablevm.db"; an entity ID that would leave the
// folder is refused.
util::Result<std::string> StorePathVM(const InputData& input);

// The file from the store, handed to the input's processor as
// "hosts_data.tsv" or "cve_data.tsv"; on failure nothing is handed over and
// no file is left behind.
util::Status exportAssetsFromDatabaseVM(const Context& ctx, SqliteDBVM& store, const InputData& input);
util::Status exportVulnsFromDatabaseVM(const Context& ctx, SqliteDBVM& store, const InputData& input);

std::optional<HostData> ConvertAssetToHostDataVM(const DbAssetDataVM& asset, const Selection& selected);
std::optional<CVEdata> ConvertVulnToCVEDataVM(const VulnerabilityDataVM& vuln, const Selection& selected);

}  // namespace tavrin::connectors::integrations::tenable::vm
