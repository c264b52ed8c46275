// The CrowdStrike Falcon connector's vendor logic: its configuration and
// input records, the effective API address, the FQL filters, the query
// encoding, and the host and vulnerability runs that page through the API
// and hand a Zeek TSV file (or their error) to the run's processor.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/records.h"
#include "connectors/runs/runs.h"
#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/util/text.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::crowdstrike {

inline constexpr std::string_view kHostsPath = "/discover/combined/hosts/v1";
inline constexpr std::string_view kVulnsPath = "/spotlight/combined/vulnerabilities/v1";
inline constexpr int64_t kPageLimit = 1000;

// Region label to API URL, in the form's order; US1 is the default.
extern const std::vector<std::pair<std::string, std::string>> kRegions;

struct Config {
  static constexpr std::string_view kJSONName = "crowdstrike.Config";
  std::string HostOverride;
  std::string BasepathOverride;
  std::string BaseURL;
  bool ShouldOverride = false;

  std::string GetHost() const;
  std::string GetBasepath() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("hostOverride", &Config::HostOverride),
                          Field("basePathOverride", &Config::BasepathOverride), Field("baseURL", &Config::BaseURL),
                          Field("shouldOverrideHost", &Config::ShouldOverride));
  }
};

// The host followed by the base path, written back into BaseURL. Only an
// https URL with a host is accepted: the token request carries the client
// secret.
util::Result<std::string> EffectiveBaseURL(Config& config);
// Scheme, host and port of a URL: the data requests replace the path.
util::Result<std::string> Origin(std::string_view url);

struct InputData {
  static constexpr std::string_view kJSONName = "crowdstrike.InputData";
  std::string EnrichmentType;
  std::string HostEnrichmentType;
  std::vector<std::string> HostEnrichmentFields;
  std::vector<std::string> InputCVEStatus;
  std::vector<std::string> InputCVESeverity;
  std::vector<std::string> CVEEnrichmentFields;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // Every option answer must be one of its field's options.
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(Field("type", &I::EnrichmentType), Field("hostEntityType", &I::HostEnrichmentType),
                          Field("hostFields", &I::HostEnrichmentFields), Field("cveStatus", &I::InputCVEStatus),
                          Field("cveSeverity", &I::InputCVESeverity), Field("cveFields", &I::CVEEnrichmentFields));
  }
};

struct QueryParams {
  int64_t Limit = 0;
  std::string After;
  std::string Sort;
  std::string Filter;
  std::vector<std::string> Facet;
  bool IncludeDeleted = false;

  util::QueryValues ToValues() const;
};

// A value between single quotes, with "'" and "\" escaped by a backslash.
std::string QuoteFQL(std::string_view value);
// Kinds "hosts" and "cve"; an empty list when there is nothing to filter.
std::vector<std::string> buildCrowdStrikeFilter(std::string_view kind, const InputData& input);

// ---- vendor records

struct NetworkInterface {
  std::string InterfaceAlias, InterfaceDescription, LocalIP, MACAddress, NetworkPrefix;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using N = NetworkInterface;
    return vxjson::Fields(Field("interface_alias", &N::InterfaceAlias),
                          Field("interface_description", &N::InterfaceDescription), Field("local_ip", &N::LocalIP),
                          Field("mac_address", &N::MACAddress), Field("network_prefix", &N::NetworkPrefix));
  }
};

struct Host {
  std::string ID, AID, CID, Hostname, EntityType, CurrentLocalIP;
  int64_t LocalIPsCount = 0;
  std::string MachineDomain, OSVersion, Criticality;
  std::vector<NetworkInterface> NetworkInterfaces;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using H = Host;
    return vxjson::Fields(Field("id", &H::ID), Field("aid", &H::AID), Field("cid", &H::CID),
                          Field("hostname", &H::Hostname), Field("entity_type", &H::EntityType),
                          Field("current_local_ip", &H::CurrentLocalIP), Field("local_ips_count", &H::LocalIPsCount),
                          Field("machine_domain", &H::MachineDomain), Field("os_version", &H::OSVersion),
                          Field("criticality", &H::Criticality), Field("network_interfaces", &H::NetworkInterfaces));
  }
};

// The host's rows for the selected columns: one per interface with a MAC
// address; none when the host has no current address.
std::vector<HostData> HostRows(const Host& host);

// Records each row's uid and ip (the host map of the vulnerability run).
class HostMapWriter : public shared_libs::tsv_utils::RowWriter {
 public:
  util::Status WriteRecord(const shared_libs::tsv_utils::Record& record) override;
  std::map<std::string, std::vector<std::string>> Map;
};

// ---- runs (their results leave through the run fields' processor)

void GetHosts(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input);
util::Result<std::map<std::string, std::vector<std::string>>> GetHostMapping(const ui::models::Context& run,
                                                                             const ui::models::HttpClient& client,
                                                                             const Config& config,
                                                                             const InputData& input);
void GetVulns(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input, const std::map<std::string, std::vector<std::string>>& host_map);
// Dispatches on the enrichment type.
void FetchInput(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);

}  // namespace tavrin::connectors::integrations::crowdstrike
