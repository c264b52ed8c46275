#include "connectors/integrations/ms-defender/models.h"

#include <cctype>
#include <set>

#include "connectors/domain/helpers.h"
#include "connectors/domain/sdui.h"
#include "connectors/integrations/records.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::msdefender {

using namespace ui::models;

const ConnectorText Text{
    .Name = "Microsoft Defender",
    .Description =
        "Microsoft Defender is a set of security tools that provides real-time protection against viruses, "
        "malware, and other threats.",
    .DocURL = "https://docs.vantrel.example/connectors/microsoft-defender",
    .Version = "MSDefender-v1",
};

const std::vector<std::pair<std::string, std::string>> kRegions = {
    {"United States (US)", "https://api-us.securitycenter.microsoft.com"},
    {"European Union (EU)", "https://api-eu.securitycenter.microsoft.com"},
    {"United Kingdom (UK)", "https://api-uk.securitycenter.microsoft.com"},
    {"Australia (AU)", "https://api-au.securitycenter.microsoft.com"},
    {"Switzerland (SWA)", "https://api-ch.securitycenter.microsoft.com"},
    {"India (INA)", "https://api-in.securitycenter.microsoft.com"},
    {"United Arab Emirates (AEA)", "https://api-ae.securitycenter.microsoft.com"},
    {"GCC", "https://api-gcc.securitycenter.microsoft.us"},
    {"GCC-High", "https://api-gov.securitycenter.microsoft.us"},
    {"DoD", "https://api-gov.securitycenter.microsoft.us"},
};

namespace {

constexpr std::string_view kLogoPath = "src/connectors/integrations/ms-defender/assets/logo.png";
const std::string kCustomRegionDesc =
    "Provide a custom region for the Microsoft Defender API. This is useful if you are using a custom region that is "
    "not listed in the dropdown.";
const std::string kAdvancedDescription =
    "These settings are available for advanced use cases and typically do not require any adjustments";
const std::string kFieldsDescription =
    "Selected fields are included in the input file. To reduce the file size, only select necessary fields.";

using Pairs = std::vector<domain::OptionPair>;
const Pairs allHostTypes = {{"On Boarded", "onboarded"},
                            {"Can Be Onboarded", "canBeOnboarded"},
                            {"Unsupported", "unsupported"},
                            {"Insufficient Info", "insufficientInfo"}};
const Pairs allCVESeverities = {{"Critical", "critical"}, {"High", "high"}, {"Medium", "medium"}, {"Low", "low"}};
const std::vector<std::string> defaultHostFields = {"mac", "hostname", "uid", "os_version", "status", "desc", "source"};
const std::vector<std::string> defaultCVEFields = {"hostname", "uid", "os_version", "source"};
const std::vector<std::string> defaultCVESeverities = {"critical", "high"};

UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

std::set<std::string> Values(const Pairs& pairs) {
  std::set<std::string> out;
  for (const auto& p : pairs) out.insert(p.second);
  return out;
}

std::vector<UIDynamicCondition> When(std::string field, std::string_view type, std::string value) {
  return {UIDynamicCondition{
      .FieldName = std::move(field), .Operator = operators::EQ, .ExpectedValue = Default(type, std::move(value))}};
}

UIDynamicField Multi(std::string name, std::string label, std::string description,
                     const std::vector<std::string>& defaults, const Pairs& options, bool required) {
  return UIDynamicField{.Type = fieldtypes::SelectMultiple,
                        .Description = std::move(description),
                        .Label = std::move(label),
                        .FieldName = std::move(name),
                        .Required = required,
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(defaults)),
                        .Options = domain::GenerateOptions(options)};
}

// Each value (trimmed, and through `fold`) empty or one of `ok`.
template <class Fold>
util::Status OneOf(std::string_view field, const std::vector<std::string>& values, const std::set<std::string>& ok,
                   Fold fold) {
  for (const auto& v : values) {
    const std::string key = fold(std::string(util::TrimSpace(v)));
    if (!key.empty() && !ok.count(key)) return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  }
  return util::Ok();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsGUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Labels of letters, digits and inner hyphens, at least two of them.
bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t labels = 0;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

}  // namespace

util::Status CheckRegions() {
  if (kRegions.size() != 10)
    return util::Fail(util::Errorf("invalid region list: %d options, want 10", static_cast<int64_t>(kRegions.size())));
  for (const auto& [label, url] : kRegions) {
    auto origin = domain::HTTPSOrigin(url, "a region's API URL");
    if (label.empty() || !origin || *origin != url)
      return util::Fail(util::Errorf("invalid region %q: %q is no https base URL", label, url));
  }
  if (kRegions[8].first != "GCC-High" || kRegions[9].first != "DoD" || kRegions[8].second != kRegions[9].second)
    return util::Fail("invalid region list: GCC-High and DoD must share one API URL");
  return util::Ok();
}

util::Result<std::string> GetMSDefenderLogo() {
  auto png = util::resources::Get(kLogoPath);
  if (!png || png->empty()) return util::Fail("logo for Microsoft Defender not embedded");
  return util::Base64Encode(*png);
}

std::vector<UIDynamicFieldSet> ConfigSettings() {
  std::vector<domain::OptionPair> regions(kRegions.begin(), kRegions.end());
  const std::string us = kRegions[0].second;
  UIDynamicField tenant{
      .Type = fieldtypes::Input,
      .Description = "Enter your Microsoft Defender tenant ID. You can find your tenant ID in the Azure portal.",
      .Label = "Tenant ID",
      .Encrypt = true,
      .FieldName = "tenantID",
      .Required = true,
      .DefaultValue = Default("STRING")};
  UIDynamicField custom_switch{.Type = fieldtypes::Checkbox,
                               .Description = kCustomRegionDesc,
                               .Label = "Enable Custom Region",
                               .FieldName = "enableCustomRegion",
                               .DefaultValue = Default("BOOL", "false")};
  UIDynamicField region{.Type = fieldtypes::Select,
                        .Description = "Select the region closest to your geolocation to improve performance.",
                        .Label = "Region",
                        .FieldName = "baseURL",
                        .Required = true,
                        .DefaultValue = Default("STRING", us),
                        .Options = domain::GenerateOptions(regions)};
  UIDynamicField shown{
      .Type = fieldtypes::Input, .FieldName = "baseURL", .Disabled = true, .DefaultValue = Default("STRING", us)};
  // https only: every API request carries the bearer token.
  UIDynamicField custom{
      .Type = fieldtypes::Input,
      .Description = kCustomRegionDesc,
      .Label = "Custom Region",
      .FieldName = "customBaseURL",
      .Required = true,
      .DefaultValue = Default("STRING", us),
      .Validators = {UIURLValidator{
          .Message = "Enter a URL (requires a valid protocol: https)", .Protocols = {"https"}, .RequireTLD = true}}};
  return {
      UIDynamicFieldSet{.Columns = 1, .Fields = {tenant}},
      UIDynamicFieldSet{.Columns = 1, .Fields = {custom_switch}},
      UIDynamicFieldSet{
          .Columns = 1, .Fields = {region, shown}, .Conditions = When("enableCustomRegion", "BOOL", "false")},
      UIDynamicFieldSet{.Columns = 1, .Fields = {custom}, .Conditions = When("enableCustomRegion", "BOOL", "true")},
  };
}

AppConnectorCapability InputCapability() {
  UIDynamicField type{.Type = fieldtypes::Select,
                      .Label = "Enrichment type",
                      .FieldName = "type",
                      .DefaultValue = Default("STRING", "cve"),
                      .Options = domain::GenerateOptions({{InputEnrichmentCVE.Label, InputEnrichmentCVE.Value},
                                                          {InputEnrichmentHost.Label, InputEnrichmentHost.Value}})};
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description =
          "The Microsoft Defender Endpoint Security integration enhances Vantrel capabilities by enriching Zeek logs "
          "with actionable data, enabling host enrichment with EDR information and proactive CVE vulnerability "
          "analysis to identify and prioritize critical security risks.",
      .FieldSets =
          {
              UIDynamicFieldSet{
                  .Label = "Enrichment Type", .Description = "Select the enrichment data to use.", .Fields = {type}},
              UIDynamicFieldSet{
                  .Label = "Host Enrichment",
                  .Description = "Provides host information (such as IP, MAC, HostName, OS, Host UID). Use the "
                                 "default filename 'hosts_data.tsv' to work with the Brindlemoor package.",
                  .Fields = {Multi("machineStatus", "Filter by Machine Status",
                                   "To limit by machine status, select from the options below. Only selected machine "
                                   "statuses will be retrieved. ",
                                   {}, allHostTypes, false)},
                  .Conditions = When("type", "STRING", "host")},
              UIDynamicFieldSet{
                  .Label = "CVE Enrichment",
                  .Description = "Provides CVE enrichment information (such as IP, CVE List, HostName, Host UID, "
                                 "Machine Domain). Use the default filename 'cve_data.tsv' to work with the "
                                 "Quellmarsh package.",
                  .Fields = {Multi("cveSeverity", "Filter by Severity",
                                   "To limit by severity select from the options below. Only selected severities will "
                                   "be received. ",
                                   defaultCVESeverities, allCVESeverities, false)},
                  .Conditions = When("type", "STRING", "cve")},
              UIDynamicFieldSet{.Label = "Advanced settings",
                                .Description = kAdvancedDescription,
                                .Advanced = true,
                                .Fields = {Multi("hostFields", "Host Enrichment fields to include", kFieldsDescription,
                                                 defaultHostFields, domain::SameLabel(defaultHostFields), true)},
                                .Conditions = When("type", "STRING", "host")},
              UIDynamicFieldSet{.Label = "Advanced settings",
                                .Description = kAdvancedDescription,
                                .Advanced = true,
                                .Fields = {Multi("cveFields", "CVE Enrichment fields to include", kFieldsDescription,
                                                 defaultCVEFields, domain::SameLabel(defaultCVEFields), true)},
                                .Conditions = When("type", "STRING", "cve")},
          },
      .Fetch = "msdefenderFetchInput",
      .Validate = "msdefenderValidateInput",
  };
}

util::Status Config::Valid() const {
  if (TenantID.empty()) return util::Fail("tenantID is required");
  if (!IsGUID(TenantID) && !IsDomainName(TenantID))
    return util::Fail(util::Errorf("tenantID must be a GUID or a domain name, got %q", TenantID));
  return util::Ok();
}

util::Status InputData::Check() const {
  auto same = [](std::string s) { return s; };
  auto lower = [](std::string s) { return util::ToLower(s); };
  if (auto st = OneOf("machineStatus", MachineStatus, Values(allHostTypes), same); !st) return st;
  if (auto st = OneOf("cveSeverity", InputCVESeverity, Values(allCVESeverities), lower); !st) return st;
  if (auto st = domain::CheckOptions("hostFields", HostEnrichmentFields, defaultHostFields); !st) return st;
  return domain::CheckOptions("cveFields", CVEEnrichmentFields, defaultCVEFields);
}

}  // namespace tavrin::connectors::integrations::msdefender
