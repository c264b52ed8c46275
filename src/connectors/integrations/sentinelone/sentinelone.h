// The SentinelOne connector's vendor logic: the console's request addresses,
// the cursor-paged list reads, the network-discovery setting, the host run
// (agents and, by managed state and that setting, discovered or rogue
// devices), the host map and the CVE run that joins the console's
// application risks to it. Runs hand a Zeek TSV file (or their error) to the
// run's processor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/records.h"
#include "connectors/integrations/sentinelone/models.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::sentinelone {

inline constexpr std::string_view kAgentsPath = "/web/api/v2.1/agents";
inline constexpr std::string_view kNetworkDiscoveryPath = "/web/api/v2.1/ranger/table-view";
inline constexpr std::string_view kRougesPath = "/web/api/v2.1/rogues/table-view";
inline constexpr std::string_view kRisksPath = "/web/api/v2.1/application-management/risks";
inline constexpr std::string_view kSettingsPath = "/web/api/v2.1/ranger/settings";
inline constexpr int64_t kPageLimit = 1000;

inline constexpr std::string_view kSourceAgents = "SentinelOne Agents";
inline constexpr std::string_view kSourceNetworkDiscovery = "SentinelOne Network Discovery";
inline constexpr std::string_view kSourceRouges = "SentinelOne Rouges";

enum class HostSource { Agents = 0, NetworkDiscovery = 1, Rouges = 2 };

// The console's address for a read: scheme, host and port of BaseURL, the
// endpoint path and the encoded query (keys sorted). "parsing base URL: %w"
// when BaseURL is no https URL with a host: every request carries the key.
util::Result<std::string> RequestURL(const Config& config, std::string_view path, const domain::QueryParams& q);

// The console's network-discovery switch (off when the answer lacks it).
util::Result<bool> IsNetworkDiscoveryEnabled(const ui::models::Context& run, const Config& config,
                                             const ui::models::HttpClient& client);

// The rows of one page, written through `w` with the selection; the first
// write failure ends the page. The run's end stops it between records.
util::Status WriteAgents(const ui::models::Context& run, const Agents& page, const Selection& selected,
                         shared_libs::tsv_utils::RowWriter& w);
util::Status WriteNetworkDiscovery(const ui::models::Context& run, const NetworkDiscovery& page,
                                   const Selection& selected, shared_libs::tsv_utils::RowWriter& w);
util::Status WriteRouges(const ui::models::Context& run, const Rouges& page, const Selection& selected,
                         shared_libs::tsv_utils::RowWriter& w);

// ---- runs (their results leave through the run fields' processor)

void GetHosts(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input);
// Every agent's usable interfaces as host rows, in the console's order.
util::Result<std::vector<HostData>> GetHostMapping(const ui::models::Context& run, const ui::models::HttpClient& client,
                                                   const Config& config, const InputData& input);
void GetVulns(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input, const std::vector<HostData>& host_map);
// Dispatches on the enrichment type (exact text).
void FetchInput(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);

}  // namespace tavrin::connectors::integrations::sentinelone
