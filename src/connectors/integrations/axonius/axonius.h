// The Axonius connector's vendor logic: its configuration, key and input
// records, the saved-query device request (its body written key by key) and
// the paged query, and the host and CVE runs that turn the devices into a
// Zeek TSV file (or their error) for the run's processor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/records.h"
#include "connectors/runs/runs.h"
#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::integrations::axonius {

inline constexpr std::string_view kDevicesPath = "/api/v2/assets/devices";
inline constexpr int64_t kPageLimit = 1000;

struct Config {
  static constexpr std::string_view kJSONName = "axonius.Config";
  std::string AxoniusURL;

  // "axonius URL is required" when empty; an address that is not https with
  // a host is refused too, as every request carries the API secret and key.
  util::Status Valid() const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("axoniusURL", &Config::AxoniusURL)); }
};

// The API key, stored beside the shared authentication answers.
struct Auth {
  static constexpr std::string_view kJSONName = "axonius.Auth";
  std::string APIKey;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("apiKey", &Auth::APIKey)); }
};

struct InputData {
  static constexpr std::string_view kJSONName = "axonius.InputData";
  std::string EnrichmentType;
  std::string SavedQueryID;
  std::vector<std::string> HostEnrichmentFields;
  std::vector<std::string> CVEEnrichmentFields;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // "savedQueryID is required" when empty.
  util::Status Valid() const;
  // Every selected column must be one the rows can fill.
  util::Status CheckFields() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(Field("type", &I::EnrichmentType), Field("savedQueryID", &I::SavedQueryID),
                          Field("hostFields", &I::HostEnrichmentFields), Field("cveFields", &I::CVEEnrichmentFields));
  }
};

// ---- the device query

struct PageParams {
  int64_t Offset = 0;
  int64_t Limit = 0;
};

// The request body; absent and empty values are left out of its text.
struct AssetsRequestBody {
  std::optional<bool> IncludeMetadata;
  std::string SavedQueryID;
  std::optional<PageParams> Page;
  std::string NextPage;
  std::vector<std::string> Fields;
  std::optional<bool> IncludeDetails;
  std::optional<bool> UseCacheEntry;

  // The first page's body for a saved query.
  static AssetsRequestBody ForQuery(std::string saved_query_id);
};

// The body's JSON text, keys in the vendor's order (include_metadata,
// saved_query_id, page, next_page, fields, include_details, use_cache_entry).
std::string MarshalBody(const AssetsRequestBody& body);

struct NetworkInterface {
  std::vector<std::string> Ips;
  std::vector<int64_t> IpsRaw;
  std::vector<std::string> IpsV4;
  std::vector<int64_t> IpsV4Raw;
  std::string Mac;
  std::string Manufacturer;
  std::vector<std::string> Subnets;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using N = NetworkInterface;
    return vxjson::Fields(Field("ips", &N::Ips), Field("ips_raw", &N::IpsRaw), Field("ips_v4", &N::IpsV4),
                          Field("ips_v4_raw", &N::IpsV4Raw), Field("mac", &N::Mac),
                          Field("manufacturer", &N::Manufacturer), Field("subnets", &N::Subnets));
  }
};

struct SoftwareCves {
  std::string AxoniusStatus, AxoniusStatusLastUpdate, CVEDescription, CVEID, CVESeverity, Cvss2Score, CvssStr,
      CvssVector, FirstFetchTime, LastFetchTime, SoftwareName, SoftwareVendor, SoftwareVersion, Status, VersionRaw;
  std::vector<std::string> CVEList;
  double Cvss = 0, Cvss2ScoreNum = 0, ExploitabilityScore = 0;
  vxjson::JSONValue ImpactScore;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using S = SoftwareCves;
    return vxjson::Fields(
        Field("axonius_status", &S::AxoniusStatus), Field("axonius_status_last_update", &S::AxoniusStatusLastUpdate),
        Field("cve_description", &S::CVEDescription), Field("cve_id", &S::CVEID),
        Field("cve_severity", &S::CVESeverity), Field("cvss2_score", &S::Cvss2Score), Field("cvss_str", &S::CvssStr),
        Field("cvss_vector", &S::CvssVector), Field("first_fetch_time", &S::FirstFetchTime),
        Field("last_fetch_time", &S::LastFetchTime), Field("software_name", &S::SoftwareName),
        Field("software_vendor", &S::SoftwareVendor), Field("software_version", &S::SoftwareVersion),
        Field("status", &S::Status), Field("version_raw", &S::VersionRaw), Field("cve_list", &S::CVEList),
        Field("cvss", &S::Cvss), Field("cvss2_score_num", &S::Cvss2ScoreNum),
        Field("exploitability_score", &S::ExploitabilityScore), Field("impact_score", &S::ImpactScore));
  }
};

// One device of a reply. The keys are the vendor's flat field names; every
// one is decoded with its type, so a value of another type fails the reply.
struct AssetDetails {
  using Any = vxjson::JSONValue;
  using Anys = std::vector<vxjson::JSONValue>;
  using Texts = std::vector<std::string>;
  std::string InternalAxonID;
  Texts Adapters;
  int64_t AdapterListLength = 0;
  Texts Labels;
  Anys AdapterAssetEntitiesInfo;
  Texts AdapterListLengthDetails;
  Any CsCid;
  Texts CsCidDetails;
  Texts AdaptersDetails;
  Texts InternalAxonIDDetails;
  Texts LabelsDetails;
  Texts MetaDataClientUsed;
  Anys DeviceCriticalityDetails;
  Anys DescriptionDetails;
  Any DomainPreferred;
  Anys DomainPreferredDetails;
  Any HostnamePreferred;
  Anys HostnamePreferredDetails;
  std::vector<NetworkInterface> NetworkInterfaces;
  Texts NetworkInterfacesIps;
  std::vector<Texts> NetworkInterfacesIpsDetails;
  Texts NetworkInterfacesMac;
  Anys NetworkInterfacesMacDetails;
  std::string OsTypeDistributionPreferred;
  Anys OsTypeDistributionPreferredDetails;
  std::string OsTypePreferred;
  Anys OsTypePreferredDetails;
  Anys StatusPreferredDetails;
  Texts UniqueAdapterNamesDetails;
  std::string StatusPreferred;
  std::vector<SoftwareCves> SoftwareCVEs;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using A = AssetDetails;
    return vxjson::Fields(
        Field("internal_axon_id", &A::InternalAxonID), Field("adapters", &A::Adapters),
        Field("adapter_list_length", &A::AdapterListLength), Field("labels", &A::Labels),
        Field("adapter_asset_entities_info", &A::AdapterAssetEntitiesInfo),
        Field("adapter_list_length_details", &A::AdapterListLengthDetails),
        Field("adapters_data.crowd_strike_adapter.cs_cid", &A::CsCid),
        Field("adapters_data.crowd_strike_adapter.cs_cid_details", &A::CsCidDetails),
        Field("adapters_details", &A::AdaptersDetails), Field("internal_axon_id_details", &A::InternalAxonIDDetails),
        Field("labels_details", &A::LabelsDetails), Field("meta_data.client_used", &A::MetaDataClientUsed),
        Field("specific_data.data.axonius_classification_identifier.device_criticality_details",
              &A::DeviceCriticalityDetails),
        Field("specific_data.data.description_details", &A::DescriptionDetails),
        Field("specific_data.data.domain_preferred", &A::DomainPreferred),
        Field("specific_data.data.domain_preferred_details", &A::DomainPreferredDetails),
        Field("specific_data.data.hostname_preferred", &A::HostnamePreferred),
        Field("specific_data.data.hostname_preferred_details", &A::HostnamePreferredDetails),
        Field("specific_data.data.network_interfaces", &A::NetworkInterfaces),
        Field("specific_data.data.network_interfaces.ips", &A::NetworkInterfacesIps),
        Field("specific_data.data.network_interfaces.ips_details", &A::NetworkInterfacesIpsDetails),
        Field("specific_data.data.network_interfaces.mac", &A::NetworkInterfacesMac),
        Field("specific_data.data.network_interfaces.mac_details", &A::NetworkInterfacesMacDetails),
        Field("specific_data.data.os.type_distribution_preferred", &A::OsTypeDistributionPreferred),
        Field("specific_data.data.os.type_distribution_preferred_details", &A::OsTypeDistributionPreferredDetails),
        Field("specific_data.data.os.type_preferred", &A::OsTypePreferred),
        Field("specific_data.data.os.type_preferred_details", &A::OsTypePreferredDetails),
        Field("specific_data.data.status_preferred_details", &A::StatusPreferredDetails),
        Field("unique_adapter_names_details", &A::UniqueAdapterNamesDetails),
        Field("specific_data.data.status_preferred", &A::StatusPreferred),
        Field("specific_data.data.software_cves", &A::SoftwareCVEs));
  }
};

struct PageMeta {
  int64_t Number = 0, Size = 0, TotalPages = 0, TotalResources = 0;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("number", &PageMeta::Number), Field("size", &PageMeta::Size),
                          Field("totalPages", &PageMeta::TotalPages),
                          Field("totalResources", &PageMeta::TotalResources));
  }
};
struct ResponseMeta {
  std::string CacheLastUpdated;
  bool IsDataFromCache = false;
  PageMeta Page;
  std::string NextPage;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using M = ResponseMeta;
    return vxjson::Fields(Field("cache_last_updated", &M::CacheLastUpdated),
                          Field("is_data_from_cache", &M::IsDataFromCache), Field("page", &M::Page),
                          Field("next_page", &M::NextPage));
  }
};
struct AssetsResponse {
  std::vector<AssetDetails> Assets;
  ResponseMeta Meta;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("assets", &AssetsResponse::Assets), vxjson::Field("meta", &AssetsResponse::Meta));
  }
};

// A reply's body as a page, or "unable to unmarshal assets response: %w".
util::Result<AssetsResponse> DecodeAssets(std::string_view body);

// Pages through the saved query, one page in memory at a time, giving each
// device to `each` in reply order; a failure of `each` ends the query with
// its error.
using DeviceSink = std::function<util::Status(const AssetDetails&)>;
util::Status FetchAssets(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                         const InputData& input, const DeviceSink& each);

// ---- rows

// A device's host rows: one per distinct address over all its interfaces,
// each with the MAC of the first interface that lists it; none for a device
// without an id or interfaces. Columns outside the selection stay empty.
std::vector<HostData> HostRows(const AssetDetails& device, const Selection& selected);
// A device's CVE rows: one per address and vulnerability identifier.
std::vector<CVEdata> CVERows(const AssetDetails& device, const Selection& selected);

// ---- runs (their results leave through the run fields' processor)

void GetHosts(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input);
void GetVulns(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const InputData& input);
// Dispatches on the enrichment type.
void FetchInput(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);

}  // namespace tavrin::connectors::integrations::axonius
