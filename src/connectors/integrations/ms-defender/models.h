// What the Microsoft Defender connector shows and reads: its texts and logo,
// its region list, its configuration form and input capability, the stored
// answers and the records of the API's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::msdefender {

extern const ui::models::ConnectorText Text;

// Region label to API base URL, in the form's order; the first (US) is the
// default everywhere. The two government clouds GCC-High and DoD share one.
extern const std::vector<std::pair<std::string, std::string>> kRegions;
inline constexpr std::string_view kTokenPath = "/oauth2/v2.0/token";
// The identity platform's public login endpoint (the resolver's default).
inline constexpr std::string_view kDefaultLoginBase = "https://login.microsoftonline.com/";
// The API's application ID URI with "/.default" (the form's and the
// resolver's default scope).
inline constexpr std::string_view kDefaultScope = "https://api.securitycenter.microsoft.com/.default";

// The start-up check of the region list: ten options, each an https base
// URL without a path, GCC-High and DoD on the same one.
util::Status CheckRegions();

// The embedded PNG in standard Base64, or "logo for Microsoft Defender not
// embedded".
util::Result<std::string> GetMSDefenderLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string TenantID;
  std::string BaseURL;
  bool EnableCustomRegion = false;
  std::string CustomBaseURL;

  // "tenantID is required" when empty. The tenant becomes part of the token
  // address, so it must also be a GUID or a domain name.
  util::Status Valid() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("tenantID", &Config::TenantID), Field("baseURL", &Config::BaseURL),
                          Field("enableCustomRegion", &Config::EnableCustomRegion),
                          Field("customBaseURL", &Config::CustomBaseURL));
  }
};

struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  std::string EnrichmentType;
  std::vector<std::string> MachineStatus;
  std::vector<std::string> HostEnrichmentFields;
  std::vector<std::string> InputCVESeverity;
  std::vector<std::string> CVEEnrichmentFields;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // The statuses and severities go into the API's filter text, so each
  // (trimmed; severities in any letter case) must be one of its options or
  // empty; the column picks must be among theirs.
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(Field("type", &I::EnrichmentType), Field("machineStatus", &I::MachineStatus),
                          Field("hostFields", &I::HostEnrichmentFields), Field("cveSeverity", &I::InputCVESeverity),
                          Field("cveFields", &I::CVEEnrichmentFields));
  }
};

// ---- the API's records

struct IpAddress {
  std::string Address, MACAddress, Type, OperationalStatus;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("ipAddress", &IpAddress::Address), Field("macAddress", &IpAddress::MACAddress),
                          Field("type", &IpAddress::Type), Field("operationalStatus", &IpAddress::OperationalStatus));
  }
};

struct Machine {
  std::string ID, ComputerDnsName, OSPlatform, OSVersion, OSProcessor;
  std::vector<IpAddress> IpAddresses;
  std::string OnboardingStatus;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using M = Machine;
    return vxjson::Fields(Field("id", &M::ID), Field("computerDnsName", &M::ComputerDnsName),
                          Field("osPlatform", &M::OSPlatform), Field("osVersion", &M::OSVersion),
                          Field("osProcessor", &M::OSProcessor), Field("ipAddresses", &M::IpAddresses),
                          Field("onboardingStatus", &M::OnboardingStatus));
  }
};

struct Vulnerability {
  std::string ID, CveId, MachineId;
  std::optional<std::string> FixingKbId;
  std::string ProductName, ProductVendor, ProductVersion, Severity;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using V = Vulnerability;
    return vxjson::Fields(Field("id", &V::ID), Field("cveId", &V::CveId), Field("machineId", &V::MachineId),
                          Field("fixingKbId", &V::FixingKbId), Field("productName", &V::ProductName),
                          Field("productVendor", &V::ProductVendor), Field("productVersion", &V::ProductVersion),
                          Field("severity", &V::Severity));
  }
};

// A null entry of the machine list is kept as none (the run refuses it).
struct HostsResponse {
  std::vector<std::optional<Machine>> Value;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("value", &HostsResponse::Value)); }
};

struct VulnerabilityResponse {
  std::vector<Vulnerability> Value;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("value", &VulnerabilityResponse::Value)); }
};

}  // namespace tavrin::connectors::integrations::msdefender
