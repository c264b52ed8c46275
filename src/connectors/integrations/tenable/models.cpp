/*
 * Builds the settings forms of the Tenable connector and checks what comes back from them.
 * ConfigSettings describes the connection form and InputCapability the input form; both are
 * assembled from the small builders in the unnamed namespace, which fill in the field types,
 * defaults, options and ranges. The option tables are shared: InputCapability offers their values
 * and InputData::Check accepts the same values, so a change to a table moves both sides together.
 * Config::Valid tests the base URL, while Validate and TimeLimit bring numbers back into range
 * instead of refusing them.
 */
#include "connectors/integrations/tenable/models.h"

#include <set>

#include "connectors/domain/sdui.h"
#include "connectors/integrations/records.h"
#include "lib/logctl/logger.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::tenable {

using namespace ui::models;

const ConnectorText Text{
    .Name = "Tenable",
    .Description =
        "Tenable provides comprehensive exposure management capabilities.  This connector supports both Tenable "
        "Vulnerability Management and Tenable Security Center.",
    .DocURL = "https://docs.vantrel.example/connectors/tenable",
    .Version = "tenable-v1",
};

const ConnectorFieldSetText EnrichmentTypeFSText{.Label = "Enrichment Type",
                                                 .Description = "Select the enrichment data source."};
const ConnectorFieldSetText HostEnrichmentTypeFSText{
    .Label = "Host Enrichment",
    .Description = "Provides host information (such as IP, MAC, HostName, OS, Host UID). Use the default filename "
                   "'hosts_data.tsv' to work with the Brindlemoor package."};
// Used by the CVE field sets of both products, so a change of wording shows in both forms.
const ConnectorFieldSetText CVEEnrichmentTypeFSText{
    .Label = "CVE Enrichment",
    .Description = "Provides CVE enrichment information (such as IP, CVE List, HostName, Host UID, Machine Domain). "
                   "Use the default filename 'cve_data.tsv' to work with the Quellmarsh package."};
// Also labels the "severitySC" field, so the text has to hold for both products; only the options
// and defaults differ.
const ConnectorFieldText SeverityFTextVM{
    .Label = "Filter by Severity",
    .Description = "To limit by severity, select from the options below. Only selected severities are received."};
const ConnectorFieldText InitialSyncDaysFTextVM{
    .Label = "Initial Sync (Days)",
    .Description = "Number of days to retrieve vulnerabilities data for initial sync."};

namespace {

constexpr std::string_view kLogoPath = "src/connectors/integrations/tenable/assets/logo.png";
// Serves as both the placeholder and the validator message of the base URL field. Like the other
// strings and vectors here it is built during static initialization, so a static initializer in
// another source file that calls ConfigSettings or InputCapability could run before these values
// exist.
const std::string kBaseURLHint = "Enter a valid URL, (i.e. https://cloud.tenable.com)";
const std::string kAdvancedDescription =
    "These settings are available for advanced use cases and typically do not require any adjustments.";
const std::string kFieldsDescription =
    "Only selected fields will be included in the input file. To reduce the file size, only select necessary "
    "fields.";
const std::string kTimeoutDescription =
    "The maximum amount of time to wait for the connector to fetch data. Default is 10 minutes.";
const std::string kSizeLimitDescription =
    "The maximum size of the API response in MBs(Per request). If the response size is larger than this, the "
    "system will give an error.";

using Pairs = std::vector<domain::OptionPair>;
// In these tables the first member of a pair is the label and the second the value that is
// submitted and checked.
const Pairs allProducts = {{"Tenable Security Center", std::string(ProductTenableSC)},
                           {"Tenable Vulnerability Management", std::string(ProductTenableVM)}};
const Pairs allSeveritiesVM = {{"Critical", "critical"}, {"High", "high"}, {"Medium", "medium"}, {"Low", "low"}};
const std::vector<std::string> defaultSeverities = {"critical", "high"};
// This product's severities are submitted as digits held in strings, unlike the words of the other
// table: "High" is sent as "3". The defaults "4" and "3" below are therefore Critical and High,
// the same choice as defaultSeverities.
const Pairs allSeveritiesSC = {{"Critical", "4"}, {"High", "3"}, {"Medium", "2"}, {"Low", "1"}};
const std::vector<std::string> defaultSeveritiesSC = {"4", "3"};
const Pairs allPluginSC = {{"Active", "Active"}, {"Passive", "Passive"}, {"Event", "Event"}};
const std::vector<std::string> defaultPluginSC = {"Active", "Passive", "Event"};
// The four field lists that start here each do three jobs: they are the options offered, the
// options selected at first, and the values Check accepts. Adding a key makes it selectable,
// selected by default and valid in one step.
const std::vector<std::string> defaultHostFieldsVM = {"hostname", "uid",    "machine_domain", "os_version",
                                                      "os_type",  "source", "mac",            "criticality"};
const std::vector<std::string> defaultCVEFieldsVM = {"hostname",   "uid",    "machine_domain",
                                                     "os_version", "source", "criticality"};
const std::vector<std::string> defaultHostFieldsSC = {"hostname", "uid", "os_version", "source"};
const std::vector<std::string> defaultCVEFieldsSC = {"hostname", "uid", "os_version", "source"};

// Leaving out `value` gives a default with a type but no value, which is distinct from passing an
// empty string.
UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

// Turns plain keys into option pairs with an empty label, since the field lists carry no display
// text.
Pairs Keys(const std::vector<std::string>& keys) {
  Pairs out;
  for (const auto& k : keys) out.push_back({"", k});
  return out;
}

// Keeps the submitted half of each pair, so Check compares with "critical" and not with the label
// "Critical".
std::vector<std::string> Values(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

UIDynamicCondition When(std::string field, std::string_view value) {
  return UIDynamicCondition{
      .FieldName = std::move(field), .Operator = operators::EQ, .ExpectedValue = Default("STRING", std::string(value))};
}
// The names "product" and "type" must match the FieldName of the two selectors in InputCapability,
// and the values must match their option values; otherwise a field set's conditions would never
// hold.
std::vector<UIDynamicCondition> On(std::string_view product, std::string_view type) {
  return {When("product", product), When("type", type)};
}

// The default is carried as a single string tagged ARRAY_STRING, so the list is encoded by
// domain::JSONList first. Each default should also be a value in `options`.
UIDynamicField Multi(std::string_view name, std::string label, std::string description,
                     const std::vector<std::string>& defaults, const Pairs& options) {
  return UIDynamicField{.Type = fieldtypes::SelectMultiple,
                        .Description = std::move(description),
                        .Label = std::move(label),
                        .FieldName = std::string(name),
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(defaults)),
                        .Options = domain::GenerateOptions(options)};
}

// The default is passed as text although its type is INT, and nothing here compares it with `min`
// and `max`. The message is separate text too, so a changed bound needs its message changed at the
// call.
UIDynamicField Number(std::string name, std::string label, std::string description, std::string value,
                      std::string message, int64_t min, int64_t max) {
  return UIDynamicField{.Type = fieldtypes::Input,
                        .Description = std::move(description),
                        .Label = std::move(label),
                        .FieldName = std::move(name),
                        .DefaultValue = Default("INT", std::move(value)),
                        .Validators = {UIRangeValidator{.Message = std::move(message), .Min = min, .Max = max}}};
}

// The range 1 to 120 and the default of 10 are the same numbers InputData::TimeLimit uses; change
// them together. Only the message varies between callers.
UIDynamicField Timeout(std::string message) {
  return Number("contextTimeoutMinutes", "Connector Timeout (Minutes)", kTimeoutDescription, "10",
                std::move(message), 1, 120);
}
// The lower bound is the caller's, 20 in the host form and 0 in the CVE form, while the upper
// bound of 500 is common. InputData::Validate applies its own minimum to the submitted number
// afterwards.
UIDynamicField SizeLimit(std::string message, int64_t min) {
  return Number("apiResponseSizeLimitSC", "API Response Size Limit (MB)", kSizeLimitDescription, "20",
                std::move(message), min, 500);
}
// Both field sets that include this use the same field name, so the host and CVE forms fill one
// setting.
UIDynamicField RemoveAfter() {
  return Number("removeAfterDaysVM", "Remove After (Days)", "Remove assets not seen in the last N days.", "30",
                "Value must be between 1 and 365", 1, 365);
}

UIDynamicFieldSet Advanced(std::vector<UIDynamicField> fields, std::vector<UIDynamicCondition> when) {
  return UIDynamicFieldSet{.Label = "Advanced Settings",
                           .Description = kAdvancedDescription,
                           .Advanced = true,
                           .Fields = std::move(fields),
                           .Conditions = std::move(when)};
}

// Stops at the first value that is not allowed and names it with its field. The match is exact and
// case-sensitive; an empty list passes, as there is nothing to refuse.
util::Status OneOf(std::string_view field, const std::vector<std::string>& values,
                   const std::vector<std::string>& ok) {
  const std::set<std::string> allowed(ok.begin(), ok.end());
  for (const auto& v : values)
    if (!allowed.count(v)) return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  return util::Ok();
}

}  // namespace

// Returns the first failure, with the label and description of the text that caused it. A new
// field set or field text is checked only once it is added to one of the two loops.
util::Status CheckTexts() {
  auto check = [](const auto& text, std::string shown) -> util::Status {
    if (auto st = text.IsValid(); !st) return util::Fail(util::Errorf("invalid text %v: %v", shown, st.error()));
    return util::Ok();
  };
  auto set = [](const ConnectorFieldSetText& t) { return util::Sprintf("{%s %s}", t.Label, t.Description); };
  auto field = [](const ConnectorFieldText& t) { return util::Sprintf("{%s %s}", t.Label, t.Description); };
  // The lists hold pointers so that the texts are not copied; the two text types need separate
  // loops because one initializer list takes a single element type.
  for (const auto* t : {&EnrichmentTypeFSText, &HostEnrichmentTypeFSText, &CVEEnrichmentTypeFSText})
    if (auto st = check(*t, set(*t)); !st) return st;
  for (const auto* t : {&SeverityFTextVM, &InitialSyncDaysFTextVM})
    if (auto st = check(*t, field(*t)); !st) return st;
  return util::Ok();
}

// An image that is missing and one that is present but empty give the same error, so a caller
// never receives an empty logo as success.
util::Result<std::string> GetTenableLogo() {
  auto png = util::resources::Get(kLogoPath);
  if (!png || png->empty()) return util::Fail("Tenable logo not embedded");
  return util::Base64Encode(*png);
}

std::vector<UIDynamicFieldSet> ConfigSettings() {
  // https only: every request carries the access and secret keys.
  UIDynamicField base{
      .Type = fieldtypes::Input,
      .Description =
          "Provide the Base URL of the selected Tenable product. The default port is 443. Please specify the Port "
          "if you are using a non-default port.",
      .Label = "Base URL",
      .Placeholder = kBaseURLHint,
      .FieldName = "baseURL",
      .Required = true,
      .DefaultValue = Default("STRING"),
      .Validators = {UIURLValidator{
          .Message = kBaseURLHint, .Protocols = {"https"}, .TrailingSlash = false, .RequireTLD = true}}};
  return {UIDynamicFieldSet{.Columns = 1, .Fields = {base}}};
}

// The product and type selectors carry no conditions. Every other field set is tagged through On
// with one product and type pair, so the defaults, the Vulnerability Management product with
// "cve", select the CVE sets of that product.
AppConnectorCapability InputCapability() {
  UIDynamicField product{.Type = fieldtypes::Select,
                         .FieldName = "product",
                         .DefaultValue = Default("STRING", std::string(ProductTenableVM)),
                         .Options = domain::GenerateOptions(allProducts)};
  UIDynamicField type{
      .Type = fieldtypes::Select,
      .Label = "Enrichment Type",
      .FieldName = "type",
      .DefaultValue = Default("STRING", "cve"),
      .Options = domain::GenerateOptions({{InputEnrichmentCVE.Label, InputEnrichmentCVE.Value},
                                          {InputEnrichmentHost.Label, InputEnrichmentHost.Value}})};
  UIDynamicField severity_vm = Multi("severityVM", SeverityFTextVM.Label, SeverityFTextVM.Description,
                                     defaultSeverities, allSeveritiesVM);
  UIDynamicField initial_sync = Number("initialSyncDaysVM", InitialSyncDaysFTextVM.Label,
                                       InitialSyncDaysFTextVM.Description, "30", "Value must be between 1 and 365",
                                       1, 365);
  // Shared by the Timeout calls whose wording is the same; it has to agree with the range set
  // inside Timeout.
  const std::string between = "Value must be between 1 and 120";
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description =
          "Tenable integration provides vulnerability data from Tenable to enrich Zeek logs with CVE information for "
          "comprehensive security analysis.",
      .FieldSets =
          {
              UIDynamicFieldSet{.Label = "Product",
                                .Description = "Select the Tenable product you want to use. Tenable Security Center "
                                               "and Tenable Vulnerability Management are supported.",
                                .Fields = {product}},
              UIDynamicFieldSet{
                  .Label = EnrichmentTypeFSText.Label, .Description = EnrichmentTypeFSText.Description,
                  .Fields = {type}},
              UIDynamicFieldSet{.Label = HostEnrichmentTypeFSText.Label,
                                .Description = HostEnrichmentTypeFSText.Description,
                                .Fields = {RemoveAfter()},
                                .Conditions = On(ProductTenableVM, "host")},
              Advanced({Multi(HostFieldsKeyVM, "Host Enrichment fields to include", kFieldsDescription,
                              defaultHostFieldsVM, Keys(defaultHostFieldsVM)),
                        Timeout(between)},
                       On(ProductTenableVM, "host")),
              UIDynamicFieldSet{.Label = CVEEnrichmentTypeFSText.Label,
                                .Description = CVEEnrichmentTypeFSText.Description,
                                .Fields = {severity_vm, initial_sync, RemoveAfter()},
                                .Conditions = On(ProductTenableVM, "cve")},
              Advanced({Multi(CVEFieldsKeyVM, "CVE Enrichment fields to include", kFieldsDescription,
                              defaultCVEFieldsVM, Keys(defaultCVEFieldsVM)),
                        Timeout(between)},
                       On(ProductTenableVM, "cve")),
              Advanced({Multi(HostFieldsKeySC, "Host Enrichment fields to include", kFieldsDescription,
                              defaultHostFieldsSC, Keys(defaultHostFieldsSC)),
                        SizeLimit("API response size limit must be between 20MB and 500MB", 20),
                        Timeout("Value must be between 1 minute and 120 minutes")},
                       On(ProductTenableSC, "host")),
              UIDynamicFieldSet{
                  .Label = CVEEnrichmentTypeFSText.Label,
                  .Description = CVEEnrichmentTypeFSText.Description,
                  .Fields = {Multi("severitySC", SeverityFTextVM.Label, SeverityFTextVM.Description,
                                   defaultSeveritiesSC, allSeveritiesSC),
                             Multi("pluginSC", "Filter by Plugin Type",
                                   "To limit by plugin type, select from the options below. Only selected plugin "
                                   "types are received.",
                                   defaultPluginSC, allPluginSC)},
                  .Conditions = On(ProductTenableSC, "cve")},
              Advanced({Multi(CVEFieldsKeySC, "CVE Enrichment fields to include", kFieldsDescription,
                              defaultCVEFieldsSC, Keys(defaultCVEFieldsSC)),
                        SizeLimit("API response size limit must be between 0 and 500", 0), Timeout(between)},
                       On(ProductTenableSC, "cve")),
          },
      .Fetch = "tenableFetchInput",
      .Validate = "tenableValidateInput",
  };
}

util::Status Config::Valid() const {
  if (BaseURL.empty()) return util::Fail("baseURL is required");
  auto scheme_end = BaseURL.find("://");
  bool https = scheme_end != std::string::npos && util::EqualFold(BaseURL.substr(0, scheme_end), "https");
  bool host = https && BaseURL.size() > scheme_end + 3 && BaseURL.find_first_of("/?#", scheme_end + 3) != scheme_end + 3;
  // The URL passes through RedactURL before it is quoted; keep that, since a base URL can have
  // credentials typed into it and the error text may be shown.
  if (!https || !host)
    return util::Fail(util::Errorf("the Tenable base URL must be an https URL, got %q", RedactURL(BaseURL)));
  return util::Ok();
}

// Changes the object in place: a limit below the minimum is raised to it without an error, and a
// higher one is left alone. It has to run before the limit is read.
void InputData::Validate() {
  if (APIResponseSizeLimitSC < kMinResponseSizeLimitSC) APIResponseSizeLimitSC = kMinResponseSizeLimitSC;
}

std::string InputData::TenableUserAgent() const {
  return util::Sprintf("Integration/1.0 (Vantrel Inc.; %s; Build/%s)", Build.Application, Build.Build);
}

// A number outside 1 to 120 is replaced by the default and not moved to the nearest bound: 0 and
// 121 both give 10 minutes, while 120 stays 120.
std::chrono::minutes InputData::TimeLimit() const {
  if (ContextTimeoutMinutes < 1 || ContextTimeoutMinutes > 120) return std::chrono::minutes(10);
  return std::chrono::minutes(ContextTimeoutMinutes);
}

// Checks the multiple-choice lists of both products, whichever product is selected, so a bad value
// left in the other product's list is refused as well. The first failing list decides the error.
util::Status InputData::Check() const {
  if (auto st = OneOf("severitySC", SeveritySC, Values(allSeveritiesSC)); !st) return st;
  if (auto st = OneOf("pluginSC", PluginSC, Values(allPluginSC)); !st) return st;
  if (auto st = OneOf("hostFieldsSC", HostEnrichmentFieldsSC, defaultHostFieldsSC); !st) return st;
  if (auto st = OneOf("cveFieldsSC", CVEEnrichmentFieldsSC, defaultCVEFieldsSC); !st) return st;
  if (auto st = OneOf("severityVM", SeverityVM, Values(allSeveritiesVM)); !st) return st;
  if (auto st = OneOf("hostFieldsVM", HostEnrichmentFieldsVM, defaultHostFieldsVM); !st) return st;
  return OneOf("cveFieldsVM", CVEEnrichmentFieldsVM, defaultCVEFieldsVM);
}

// A Sleep function, when set, replaces the context's own wait, which lets a caller control the
// delay. The result of whichever one ran is returned unchanged.
bool InputData::Wait(const Context& ctx, ui::models::Clock::duration d) const {
  if (Sleep) return Sleep(ctx, d);
  return ctx.SleepFor(d);
}

}  // namespace tavrin::connectors::integrations::tenable
