// The Tenable Security Center side of the Tenable connector: one run reads
// the server's hosts ("/rest/hosts", paged by offsets) or its vulnerability
// details ("/rest/analysis", paged by a posted query) and hands one Zeek TSV
// file, or its error, to the run's processor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/tenable/models.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::tenable::sc {

inline constexpr std::string_view kHostsPath = "/rest/hosts";
inline constexpr std::string_view kAnalysisPath = "/rest/analysis";
inline constexpr int64_t kHostPageSize = 10000;
inline constexpr int64_t kAnalysisPageSize = 10000;
inline constexpr int kAnalysisAttempts = 3;
inline constexpr std::string_view kSource = "Tenable Security Center";

struct HostSC {
  std::string ID, UUID, TenableUUID, Name, OS, IPAddress;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &HostSC::ID), Field("uuid", &HostSC::UUID),
                          Field("tenableUUID", &HostSC::TenableUUID), Field("name", &HostSC::Name),
                          Field("os", &HostSC::OS), Field("ipAddress", &HostSC::IPAddress));
  }
};

struct HostsResponseSC {
  std::string Type;
  std::vector<HostSC> Response;
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  std::vector<std::string> Warnings;
  int64_t Timestamp = 0;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using H = HostsResponseSC;
    return vxjson::Fields(Field("type", &H::Type), Field("response", &H::Response),
                          Field("error_code", &H::ErrorCode), Field("error_msg", &H::ErrorMsg),
                          Field("warnings", &H::Warnings), Field("timestamp", &H::Timestamp));
  }
};

struct SeveritySC {
  std::string Name;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("name", &SeveritySC::Name)); }
};

struct VulnDetailsResultSC {
  std::string IP, CVE, DNSName, UUID, OS, PluginID, Port, Protocol;
  SeveritySC Severity;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using V = VulnDetailsResultSC;
    return vxjson::Fields(Field("ip", &V::IP), Field("cve", &V::CVE), Field("dnsName", &V::DNSName),
                          Field("uuid", &V::UUID), Field("operatingSystem", &V::OS), Field("pluginID", &V::PluginID),
                          Field("port", &V::Port), Field("protocol", &V::Protocol), Field("severity", &V::Severity));
  }
};

struct VulnDetailsSC {
  // The server sends the count as a JSON string holding the number.
  std::string TotalRecords;
  std::vector<VulnDetailsResultSC> Results;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("totalRecords", &VulnDetailsSC::TotalRecords),
                          Field("results", &VulnDetailsSC::Results));
  }
};

struct VulnDetailsResponseSC {
  std::string Type;
  VulnDetailsSC Response;
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using V = VulnDetailsResponseSC;
    return vxjson::Fields(Field("type", &V::Type), Field("response", &V::Response),
                          Field("error_code", &V::ErrorCode), Field("error_msg", &V::ErrorMsg));
  }
};

// Decodes one analysis page; "totalRecords" must be a string holding a
// non-negative decimal number.
util::Result<VulnDetailsResponseSC> DecodeVulnDetails(std::string_view body);

// The analysis query for records [start, end): compact JSON, keys in a fixed
// order, written by hand so the bytes never depend on a serialiser.
util::Result<std::string> GetVulnPostBodySC(std::string_view severity, std::string_view plugin_type, int64_t start,
                                            int64_t end);

// The hosts page address: the base URL's path followed by kHostsPath, its
// own query kept and "startOffset", "endOffset" and "limit" set (keys in
// name order).
util::Result<std::string> HostsPageURL(std::string_view base_url, int64_t offset);

// Dispatches on the enrichment type ("host" or "cve").
void FetchInputSC(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                  const InputData& input);
void GetHostsSC(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);
void GetVulnsSC(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);

}  // namespace tavrin::connectors::integrations::tenable::sc
