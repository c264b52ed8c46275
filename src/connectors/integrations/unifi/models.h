// What the UniFi connector shows and reads: its texts and logo, its
// connection form and input capability, the stored answers with their
// checks, the integration API's addresses and its answer envelopes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::unifi {

extern const ui::models::ConnectorText Text;

// The form texts checked at start-up, in this order: CloudFSText,
// AllSiteText, SpecifySiteText, SiteText ("invalid text %v: %v" at the first
// that fails). HostnameFSText is used by the form only.
extern const ui::models::ConnectorFieldSetText CloudFSText, SpecifySiteText;
extern const ui::models::ConnectorFieldText AllSiteText, SiteText, HostnameFSText;
util::Status CheckTexts();

// The cloud console's API base. The console is not supported: the form
// hides and disables its switch, and only stored answers reach it.
inline constexpr std::string_view kCloudBaseURL = "https://api.ui.com/v1";

// The host columns the form offers, and those it selects by default.
extern const std::vector<std::string> allHostFields;
extern const std::vector<std::string> defaultHostFields;

// The embedded PNG in standard Base64, or "unifi logo not embedded".
util::Result<std::string> GetUnifiLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();

// A site ID as the integration API gives it (8-4-4-4-12 hexadecimal digits);
// nothing else is put into a request's path.
bool ValidSiteID(std::string_view id);

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  bool Cloud = false;
  std::string Hostname;

  // "hostname or UniFi Site Manager is required" without either; a host
  // name that is not a host or address with an optional port is refused,
  // as it becomes every request's address.
  util::Status Valid() const;

  std::string BaseURL() const;
  std::string SiteURL() const;
  std::string AdoptedDeviceURL(std::string_view site_id) const;
  std::string PendingAdoptionDeviceURL() const;
  std::string ClientURL(std::string_view site_id) const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("cloud", &Config::Cloud), Field("hostname", &Config::Hostname));
  }
};

struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  bool AllSites = false;
  std::vector<std::string> SiteIDs;
  bool IncludeAdoptedUnifiDevices = false;
  bool IncludeUnifiDevicesPendingAdoption = false;
  bool IncludeClients = false;
  std::vector<std::string> HostEnrichmentFields;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // Every selected column must be one the form offers; without all sites
  // every site ID must have the API's form ("invalid site ID %q").
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(Field("allSites", &I::AllSites), Field("siteIDs", &I::SiteIDs),
                          Field("includeAdoptedUnifiDevices", &I::IncludeAdoptedUnifiDevices),
                          Field("includeUnifiDevicesPendingAdoption", &I::IncludeUnifiDevicesPendingAdoption),
                          Field("includeClients", &I::IncludeClients), Field("hostFields", &I::HostEnrichmentFields));
  }
};

// ---- answer envelopes

template <class R>
struct Envelope {
  int64_t Count = 0, Limit = 0, Offset = 0, TotalCount = 0;
  std::vector<R> Data;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("count", &Envelope::Count), Field("limit", &Envelope::Limit),
                          Field("offset", &Envelope::Offset), Field("totalCount", &Envelope::TotalCount),
                          Field("data", &Envelope::Data));
  }
};

struct SiteData {
  std::string ID, InternalReference, Name;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &SiteData::ID), Field("internalReference", &SiteData::InternalReference),
                          Field("name", &SiteData::Name));
  }
};
using SitesResponse = Envelope<SiteData>;

struct DeviceData {
  std::string ID, Name, Model, MacAddress, IPAddress, State;
  bool Supported = false;
  std::string FirmwareVersion;
  std::vector<std::string> Features, Interfaces;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using D = DeviceData;
    return vxjson::Fields(Field("id", &D::ID), Field("name", &D::Name), Field("model", &D::Model),
                          Field("macAddress", &D::MacAddress), Field("ipAddress", &D::IPAddress),
                          Field("state", &D::State), Field("supported", &D::Supported),
                          Field("firmwareVersion", &D::FirmwareVersion), Field("features", &D::Features),
                          Field("interfaces", &D::Interfaces));
  }
};
using DevicesResponse = Envelope<DeviceData>;

struct DevicePendingAdoptionData {
  std::string MacAddress, IPAddress, Model, State;
  bool Supported = false;
  std::string FirmwareVersion;
  std::vector<std::string> Features;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using D = DevicePendingAdoptionData;
    return vxjson::Fields(Field("macAddress", &D::MacAddress), Field("ipAddress", &D::IPAddress),
                          Field("model", &D::Model), Field("state", &D::State), Field("supported", &D::Supported),
                          Field("firmwareVersion", &D::FirmwareVersion), Field("features", &D::Features));
  }
};
using DevicesPendingAdoptionResponse = Envelope<DevicePendingAdoptionData>;

struct ClientAccess {
  std::string Type;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("type", &ClientAccess::Type)); }
};
struct ClientData {
  std::string ID, Name, ConnectedAt, IPAddress, Type, MacAddress;
  ClientAccess Access;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using C = ClientData;
    return vxjson::Fields(Field("id", &C::ID), Field("name", &C::Name), Field("connectedAt", &C::ConnectedAt),
                          Field("ipAddress", &C::IPAddress), Field("type", &C::Type),
                          Field("macAddress", &C::MacAddress), Field("access", &C::Access));
  }
};
using ClientsResponse = Envelope<ClientData>;

}  // namespace tavrin::connectors::integrations::unifi
