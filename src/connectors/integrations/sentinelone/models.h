// What the SentinelOne connector shows and reads: its texts and logo, its
// configuration form and input capability, the stored answers and the
// records of the console's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::sentinelone {

extern const ui::models::ConnectorText Text;

// The nine texts the start-up check requires a label and a description on
// (the capability text a description), in the order they are checked.
extern const ui::models::ConnectorFieldSetText ConnectionFSText;
extern const ui::models::ConnectorFieldText BaseURLFText;
extern const ui::models::ConnectorCapabilityText CapabilityText;
extern const ui::models::ConnectorFieldSetText EnrichmentTypeFSText, HostEnrichmentFSText;
extern const ui::models::ConnectorFieldText ManagedStateFText;
extern const ui::models::ConnectorFieldSetText CVEEnrichmentFSText;
extern const ui::models::ConnectorFieldText SeverityFText;
extern const ui::models::ConnectorFieldSetText AdvancedFSText;
// "invalid text %v: %v" at the first text that fails.
util::Status CheckTexts();

// The embedded PNG in standard Base64, or "SentinelOne logo not embedded".
util::Result<std::string> GetSentinelOneLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();

// The managed states a host run reads when the answers hold none.
extern const std::vector<std::string> kDefaultManagedStates;

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string BaseURL;

  // "baseURL is required" when empty.
  util::Status Valid() const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("baseURL", &Config::BaseURL)); }
};

struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  std::string EnrichmentType;
  // None when the answers hold no list (key absent or null): the host run
  // then reads every managed state. An empty list reads none.
  std::optional<std::vector<std::string>> InputHostManagedState;
  std::vector<std::string> HostEnrichmentFields;
  std::vector<std::string> InputCVESeverity;
  std::vector<std::string> CVEEnrichmentFields;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // Every column pick must be one of its field's options.
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(Field("type", &I::EnrichmentType), Field("managedState", &I::InputHostManagedState),
                          Field("hostFields", &I::HostEnrichmentFields), Field("cveSeverity", &I::InputCVESeverity),
                          Field("cveFields", &I::CVEEnrichmentFields));
  }
};

// ---- the console's records

struct Pagination {
  std::string NextCursor;
  int64_t TotalItems = 0;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("nextCursor", &Pagination::NextCursor),
                          vxjson::Field("totalItems", &Pagination::TotalItems));
  }
};

struct NetworkInterface {
  std::vector<std::string> IpAddresses;
  std::string MacAddress;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("inet", &NetworkInterface::IpAddresses),
                          vxjson::Field("physical", &NetworkInterface::MacAddress));
  }
};

struct Agent {
  std::string Uuid, Id, Domain, ComputerName, OsName, OsType, MachineType;
  std::vector<NetworkInterface> NetworkInterfaces;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using A = Agent;
    return vxjson::Fields(Field("uuid", &A::Uuid), Field("id", &A::Id), Field("domain", &A::Domain),
                          Field("computerName", &A::ComputerName), Field("osName", &A::OsName),
                          Field("osType", &A::OsType), Field("machineType", &A::MachineType),
                          Field("networkInterfaces", &A::NetworkInterfaces));
  }
};

struct DiscoveredDevice {
  std::string Id, ManagedState, MacAddress, Domain;
  std::vector<std::string> Hostnames;
  std::string OsVersion;
  std::vector<std::string> IpAddresses;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using D = DiscoveredDevice;
    return vxjson::Fields(Field("id", &D::Id), Field("managedState", &D::ManagedState),
                          Field("macAddress", &D::MacAddress), Field("domain", &D::Domain),
                          Field("hostnames", &D::Hostnames), Field("osVersion", &D::OsVersion),
                          Field("ipAddresses", &D::IpAddresses));
  }
};

struct RogueDevice {
  std::string Id, MacAddress;
  std::vector<std::string> Hostnames;
  std::string OsVersion, IpAddress;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = RogueDevice;
    return vxjson::Fields(Field("id", &R::Id), Field("macAddress", &R::MacAddress), Field("hostnames", &R::Hostnames),
                          Field("osVersion", &R::OsVersion), Field("localIp", &R::IpAddress));
  }
};

struct Risk {
  std::string Id, CVEId, EndpointId;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("id", &Risk::Id), vxjson::Field("cveId", &Risk::CVEId),
                          vxjson::Field("endpointId", &Risk::EndpointId));
  }
};

// One page of a list read: its records and the cursor of the next page.
template <class R>
struct Page {
  std::vector<R> Data;
  Pagination Paging;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("data", &Page::Data), vxjson::Field("pagination", &Page::Paging));
  }
};
using Agents = Page<Agent>;
using NetworkDiscovery = Page<DiscoveredDevice>;
using Rouges = Page<RogueDevice>;
using ApplicationManagementRisk = Page<Risk>;

struct NetworkDiscoverySettings {
  struct Settings {
    std::string AccountId;
    bool Enabled = false;
    static constexpr auto JSONFields() {
      return vxjson::Fields(vxjson::Field("accountId", &Settings::AccountId),
                            vxjson::Field("enabled", &Settings::Enabled));
    }
  };
  Settings Data;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("data", &NetworkDiscoverySettings::Data)); }
};

}  // namespace tavrin::connectors::integrations::sentinelone
