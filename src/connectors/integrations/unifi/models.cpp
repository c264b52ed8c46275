/*
 * Builds the forms an operator fills in for UniFi and checks the stored answers before they turn
 * into request addresses. ConfigSettings and InputCapability write each field under the JSON key
 * that Config and InputData decode, so a renamed field must change on both sides. Config::Valid
 * has to pass before the URL methods are used, because BaseURL puts Hostname into the address as
 * it stands. InputData::Check holds the selected columns to the same list the form offers.
 */
#include "connectors/integrations/unifi/models.h"

#include <set>

#include "connectors/domain/sdui.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::unifi {

using namespace ui::models;

const ConnectorText Text{
    .Name = "UniFi",
    .Description =
        "A networking and IT management platform that provides centrally managed Wi-Fi, switching, routing, and "
        "physical security solutions for businesses and organizations.",
    .DocURL = "https://docs.vantrel.example/connectors/unifi",
    .Version = "unifi-v1",
};

const ConnectorFieldSetText CloudFSText{
    .Label = "UniFi Site Manager",
    .Description =
        "The UniFi Site Manager cloud console (unifi.ui.com) is not supported; connect to the local "
        "device that runs the UniFi Network Application instead."};
const ConnectorFieldText AllSiteText{
    .Label = "Use all available sites",
    .Description = "Enable to use all available sites or disable to provide a specific site"};
const ConnectorFieldSetText SpecifySiteText{.Label = "Site Configuration",
                                            .Description = "Specify the UniFi Site ID for this integration"};
const ConnectorFieldText SiteText{.Label = "Site ID(s)",
                                  .Description = "Enter the UniFi Site ID for this integration",
                                  .Placeholder = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"};
const ConnectorFieldText HostnameFSText{
    .Label = "Local Hostname",
    .Description =
        "The hostname, FQDN, or IP address of the local network device that runs the UniFi Network Application.",
    .Placeholder = "for example, unifi-router"};

// Serves both as the form's options and as the set InputData::Check accepts: taking a name out
// makes stored answers that still select it fail.
const std::vector<std::string> allHostFields = {"mac",     "hostname", "uid",  "machine_type", "os_version",
                                                "os_type", "status",   "desc", "source"};
// Leaves out "uid" and "desc". Each name must also stand in allHostFields, or an answer that keeps
// the defaults would fail InputData::Check.
const std::vector<std::string> defaultHostFields = {"mac",     "hostname", "machine_type", "os_version",
                                                    "os_type", "status",   "source"};

namespace {

// When nothing is found under this key, GetUnifiLogo fails, and the connector's description fails
// with it.
constexpr std::string_view kLogoPath = "src/connectors/integrations/unifi/assets/logo.png";

// No value and an empty value are kept apart: the hostname field passes none, while the siteIDs
// field passes "".
UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

// The expected value is the text "false", spelled as Checkbox defaults are. The hostname set hangs
// on "cloud" this way, and the siteIDs set on "allSites".
UIDynamicCondition WhenFalse(std::string field) {
  return UIDynamicCondition{
      .FieldName = std::move(field), .Operator = operators::EQ, .ExpectedValue = Default("BOOL", "false")};
}

UIDynamicField Checkbox(std::string name, std::string label, std::string description, std::string value) {
  return UIDynamicField{.Type = fieldtypes::Checkbox,
                        .Description = std::move(description),
                        .Label = std::move(label),
                        .FieldName = std::move(name),
                        .DefaultValue = Default("BOOL", std::move(value))};
}

// An empty view passes, so a caller that needs a certain number of digits must check the length
// itself, as ValidSiteID does.
bool HexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A DNS name (letters, digits, "-" and "." in labels that neither begin nor
// end with "-"), an IPv4 address, or an IPv6 address in brackets.
bool ValidHost(std::string_view host) {
  // 253 characters is the longest DNS name in text form. The empty test also has to precede
  // front(), which is undefined on an empty view.
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    // The shortest IPv6 address is "::", so "[::]" with its four characters is the least that can
    // pass. The dot is let through below for addresses that end in dotted IPv4 form.
    if (host.size() < 4 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(HexDigits(std::string_view(&c, 1)) || c == ':' || c == '.')) return false;
    return true;
  }
  size_t start = 0;
  // The bound is "<=" so that a trailing dot is noticed: for "a." the second round starts at 2,
  // equal to the size, finds an empty label and refuses it. For "a.b" the last label ends at 3,
  // start becomes 4 and the loop stops.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    // DNS allows 63 characters per label. Testing for an empty label first refuses "a..b" and
    // keeps front() and back() defined.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = end + 1;
  }
  return true;
}

// Splits off the port and leaves the host to ValidHost. Brackets are handled first because an IPv6
// address has colons of its own: "[::1]:8443" gives "[::1]" and "8443". Without brackets the first
// colon separates, so a bare "::1" leaves an empty host and is refused.
bool ValidHostPort(std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      // Refused here because an empty port means "no port given" further down; "router:" would
      // otherwise count as "router".
      if (port.empty()) return false;
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty()) {
    // Five digits keep n at 99999 or less, so the sum below cannot overflow an int. "70000" gets
    // through here and is refused by the range test.
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return ValidHost(host);
}

}  // namespace

util::Status CheckTexts() {
  // Both lambdas are generic because field texts and field-set texts are different types; all they
  // need is Label, Description and IsValid.
  auto shown = [](const auto& t) { return util::Sprintf("{%s %s}", t.Label, t.Description); };
  auto check = [&](const auto& t) -> util::Status {
    if (auto st = t.IsValid(); !st) return util::Fail(util::Errorf("invalid text %v: %v", shown(t), st.error()));
    return util::Ok();
  };
  if (auto st = check(CloudFSText); !st) return st;
  if (auto st = check(AllSiteText); !st) return st;
  if (auto st = check(SpecifySiteText); !st) return st;
  return check(SiteText);
}

util::Result<std::string> GetUnifiLogo() {
  auto png = util::resources::Get(kLogoPath);
  // A resource that is present but empty counts as missing, so an empty image is not passed on as
  // a logo.
  if (!png || png->empty()) return util::Fail("unifi logo not embedded");
  return util::Base64Encode(*png);
}

// Walks the five groups with `at` as the next unread position: the hyphens must stand at 8, 13, 18
// and 23, and a full ID ends at 36.
bool ValidSiteID(std::string_view id) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      if (at >= id.size() || id[at] != '-') return false;
      ++at;
    }
    // The length is compared first because substr shortens its result at the end of the text
    // without complaint, and HexDigits accepts a short piece.
    if (id.size() < at + kGroups[i] || !HexDigits(id.substr(at, kGroups[i]))) return false;
    at += kGroups[i];
  }
  // Text after the last group is refused: with 37 characters, `at` stops at 36.
  return at == id.size();
}

util::Status Config::Valid() const {
  // Hostname is not looked at for the cloud console, since BaseURL then ignores it.
  if (Cloud) return util::Ok();
  if (Hostname.empty()) return util::Fail("hostname or UniFi Site Manager is required");
  if (!ValidHostPort(Hostname))
    return util::Fail(util::Errorf("invalid hostname %q: want a host name or address with an optional port", Hostname));
  return util::Ok();
}

// Hostname may carry its port: "unifi-router:8443" goes whole between the scheme and the fixed
// path. The other URL methods build on this result, so a changed path here moves them all.
std::string Config::BaseURL() const {
  if (Cloud) return std::string(kCloudBaseURL);
  return util::Sprintf("https://%s/proxy/network/integration/v1", Hostname);
}
std::string Config::SiteURL() const { return BaseURL() + "/sites"; }
// The ID is escaped to remain a single path segment; one that passes ValidSiteID holds just
// hexadecimal digits and hyphens.
std::string Config::AdoptedDeviceURL(std::string_view site_id) const {
  return SiteURL() + "/" + util::PathEscape(site_id) + "/devices";
}
// Sits beside "/sites" and takes no site ID, so devices awaiting adoption are not asked for per
// site.
std::string Config::PendingAdoptionDeviceURL() const { return BaseURL() + "/pending-devices"; }
std::string Config::ClientURL(std::string_view site_id) const {
  return SiteURL() + "/" + util::PathEscape(site_id) + "/clients";
}

util::Status InputData::Check() const {
  const std::set<std::string> offered(allHostFields.begin(), allHostFields.end());
  for (const auto& f : HostEnrichmentFields)
    if (!offered.count(f)) return util::Fail(util::Errorf("hostFields: %q is not one of its options", f));
  // With all sites chosen, IDs left over from an earlier choice are not checked and cannot block
  // the run.
  if (!AllSites)
    for (const auto& id : SiteIDs)
      if (!ValidSiteID(id)) return util::Fail(util::Errorf("invalid site ID %q", id));
  return util::Ok();
}

// The cloud switch stays in the form although it is hidden: the hostname set's condition refers to
// it, and its default "false" is what brings that set up.
std::vector<UIDynamicFieldSet> ConfigSettings() {
  UIDynamicField cloud = Checkbox("cloud", CloudFSText.Label, CloudFSText.Description, "false");
  cloud.Disabled = true;
  cloud.Hidden = true;
  UIDynamicField host{.Type = fieldtypes::Input,
                      .Description = HostnameFSText.Description,
                      .Label = HostnameFSText.Label,
                      .Placeholder = HostnameFSText.Placeholder,
                      .FieldName = "hostname",
                      .Required = true,
                      .DefaultValue = Default("STRING")};
  return {UIDynamicFieldSet{.Fields = {cloud}},
          UIDynamicFieldSet{.Fields = {host}, .Conditions = {WhenFalse("cloud")}}};
}

AppConnectorCapability InputCapability() {
  UIDynamicField sites{.Type = fieldtypes::Chips,
                       .Description = SiteText.Description,
                       .Label = SiteText.Label,
                       .Placeholder = SiteText.Placeholder,
                       .FieldName = "siteIDs",
                       .Required = true,
                       .DefaultValue = Default("ARRAY_STRING", "")};
  // A default is a single string, so the preselected columns are passed as one JSON list.
  UIDynamicField fields{.Type = fieldtypes::SelectMultiple,
                        .Description =
                            "Only selected fields will be included in the input file. To reduce the file size, only "
                            "select necessary fields.",
                        .Label = "Host Enrichment fields to include",
                        .FieldName = "hostFields",
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(defaultHostFields)),
                        .Options = domain::ValueOptions(allHostFields)};
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description =
          "Populates hosts file from information gathered for devices (switches, access points, etc.,) and all "
          "connected clients, including physical devices (computers, smartphones) and VPN connections",
      .FieldSets =
          {
              UIDynamicFieldSet{.Fields = {Checkbox("allSites", AllSiteText.Label, AllSiteText.Description, "true")}},
              UIDynamicFieldSet{.Fields = {sites}, .Conditions = {WhenFalse("allSites")}},
              UIDynamicFieldSet{.Fields = {Checkbox("includeAdoptedUnifiDevices", "Include Adopted Unifi Devices",
                                                    "Include adopted Unifi devices information.", "true"),
                                           Checkbox("includeUnifiDevicesPendingAdoption",
                                                    "Include Unifi Devices Pending Adoption",
                                                    "Include unifi devices pending adoption information.", "true"),
                                           Checkbox("includeClients", "Include Connected Clients",
                                                    "Include connected clients information.", "true")}},
              UIDynamicFieldSet{.Label = "Advanced settings",
                                .Description = "These settings are available for advanced use cases and typically "
                                               "do not require any adjustments",
                                .Advanced = true,
                                .Fields = {fields}},
          },
      .Fetch = "unifiFetchInput",
      .Validate = "unifiValidateInput",
  };
}

}  // namespace tavrin::connectors::integrations::unifi
