/*
 * Holds the wording of the SentinelOne connector and assembles from it the two forms a user fills
 * in: the connection settings and the choice of enrichment input. The texts and option lists are
 * constants that the form builders read at each call, and small helpers turn them into fields,
 * defaults and display conditions. The answers come back as Config and InputData, whose checks are
 * here too; the column picks are held to the same lists that the form offers, so form and check
 * change together.
 */
#include "connectors/integrations/sentinelone/models.h"

#include "connectors/domain/sdui.h"
#include "connectors/integrations/records.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"

namespace tavrin::connectors::integrations::sentinelone {

using namespace ui::models;

// CheckTexts does not cover this text; it goes through the field set, field and capability texts
// below.
const ConnectorText Text{
    .Name = "SentinelOne",
    .Description =
        "SentinelOne provide an autonomous platform that uses AI to prevent, detect, and respond to cyber threats "
        "across endpoints, cloud workloads, and identities in real-time.",
    .DocURL = "https://docs.vantrel.example/connectors/sentinelone",
    .Version = "SentinelOne-v1",
};

const ConnectorFieldSetText ConnectionFSText{
    .Label = "API Connection Settings", .Description = "Configure the URL of your SentinelOne Management Console."};
const ConnectorFieldText BaseURLFText{
    .Label = "SentinelOne Management Console URL",
    .Description = "The Base URL of your SentinelOne Management Console for API requests."};
const ConnectorCapabilityText CapabilityText{
    .Description =
        "SentinelOne integrations enhance sensor capabilities by enriching Zeek logs with actionable data, enabling "
        "host enrichment with EDR information and proactive CVE vulnerability analysis to identify and prioritize "
        "critical security risks."};
const ConnectorFieldSetText EnrichmentTypeFSText{.Label = "Enrichment Type",
                                                 .Description = "Select the enrichment data source."};
// The file name appears here only as advice to the user; changing it in this text renames nothing.
const ConnectorFieldSetText HostEnrichmentFSText{
    .Label = "Host Enrichment",
    .Description =
        "Provides host information (such as IP, MAC, HostName, OS, Host UID). Use the default filename "
        "'hosts_data.tsv' to work with the Brindlemoor package."};
const ConnectorFieldText ManagedStateFText{
    .Label = "Filter by Managed State",
    .Description =
        "To limit by managed state, select from the options below. Only selected managed states will be received."};
const ConnectorFieldSetText CVEEnrichmentFSText{
    .Label = "CVE Enrichment",
    .Description =
        "Provides CVE enrichment information (such as IP, CVE List, HostName, Host UID, Machine Domain). "
        "Use the default filename 'cve_data.tsv' to work with the Quellmarsh package."};
const ConnectorFieldText SeverityFText{
    .Label = "Filter by Severity",
    .Description = "To limit by severity, select from the options below. Only selected severities are received."};
const ConnectorFieldSetText AdvancedFSText{
    .Label = "Advanced settings",
    .Description = "These settings are available for advanced use cases and typically do not require any adjustments"};

const std::vector<std::string> kDefaultManagedStates = {"Secured", "Unsecured", "Unsupported", "Unknown"};

namespace {

// The key under which the image is embedded, so moving the file means changing this path as well,
// or GetSentinelOneLogo fails.
constexpr std::string_view kLogoPath = "src/connectors/integrations/sentinelone/assets/logo.png";
const std::string kFieldsDescription =
    "Only selected fields will be included in the input file. To reduce the file size, only select necessary "
    "fields.";

using Pairs = std::vector<domain::OptionPair>;
// The option labelled "Unsecured" carries the console's value "Unmanaged".
const Pairs allHosts = {
    {"Secured", "Secured"}, {"Unsecured", "Unmanaged"}, {"Unsupported", "Unsupported"}, {"Unknown", "Unknown"}};
// In each pair the label comes first and the stored value second. Defaults must be given as
// values, so defaultCVESeverities says "CRITICAL" and not "Critical".
const Pairs allCVESeverities = {{"Critical", "CRITICAL"}, {"High", "HIGH"}, {"Medium", "MEDIUM"}, {"Low", "LOW"}};
// This list has three uses: the columns offered in the form, the ones picked by default, and the
// ones InputData::Check accepts. A name added here is therefore offered and preselected at once,
// and a name removed makes stored answers that still hold it fail the check. The same goes for
// defaultCVEFields.
const std::vector<std::string> defaultHostFields = {
    "mac", "hostname", "uid", "machine_domain", "machine_type", "os_version", "os_type", "status", "desc", "source"};
const std::vector<std::string> defaultCVEFields = {"hostname", "uid", "machine_domain", "os_version", "source"};
const std::vector<std::string> defaultCVESeverities = {"CRITICAL", "HIGH"};

// Without a value only the type is passed on, as for the base URL, which has no sensible preset.
UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

// Ties a field set to the answer of the select named "type" in InputCapability. The argument must
// equal one of that select's option values, not its label, or the condition can never hold. The
// result is a list with this single condition.
std::vector<UIDynamicCondition> When(std::string_view type) {
  return {UIDynamicCondition{
      .FieldName = "type", .Operator = operators::EQ, .ExpectedValue = Default("STRING", std::string(type))}};
}

// A default value is carried as one string, so the list of defaults is turned into JSON text and
// marked ARRAY_STRING. The entries of defaults must be option values; an empty list preselects
// nothing.
UIDynamicField Multi(std::string name, std::string label, std::optional<std::string> description,
                     const std::vector<std::string>& defaults, const Pairs& options) {
  return UIDynamicField{.Type = fieldtypes::SelectMultiple,
                        .Description = std::move(description),
                        .Label = std::move(label),
                        .FieldName = std::move(name),
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(defaults)),
                        .Options = domain::GenerateOptions(options)};
}

}  // namespace

util::Status CheckTexts() {
  // Generic because three different text types pass through it. The caller supplies the printed
  // form for the message: a field set labelled "Enrichment Type" with an empty description would
  // show as "{Enrichment Type }".
  auto check = [](const auto& text, std::string shown) -> util::Status {
    if (auto st = text.IsValid(); !st) return util::Fail(util::Errorf("invalid text %v: %v", shown, st.error()));
    return util::Ok();
  };
  auto set = [&](const ConnectorFieldSetText& t) { return check(t, util::Sprintf("{%s %s}", t.Label, t.Description)); };
  auto field = [&](const ConnectorFieldText& t) { return check(t, util::Sprintf("{%s %s}", t.Label, t.Description)); };
  // The braces evaluate all nine checks before the loop starts, and the loop returns the first
  // failure in the order written here. Reordering the entries changes which error is reported when
  // several texts are invalid.
  for (auto st : {set(ConnectionFSText), field(BaseURLFText),
                  check(CapabilityText, util::Sprintf("{%s}", CapabilityText.Description)), set(EnrichmentTypeFSText),
                  set(HostEnrichmentFSText), field(ManagedStateFText), set(CVEEnrichmentFSText), field(SeverityFText),
                  set(AdvancedFSText)})
    if (!st) return st;
  return util::Ok();
}

util::Result<std::string> GetSentinelOneLogo() {
  auto png = util::resources::Get(kLogoPath);
  // An embedded but empty file counts as missing, so a caller never receives an empty string as a
  // logo.
  if (!png || png->empty()) return util::Fail("SentinelOne logo not embedded");
  return util::Base64Encode(*png);
}

// The field name "baseURL" has to match the key in Config::JSONFields, since that is where the
// answer is read back.
std::vector<UIDynamicFieldSet> ConfigSettings() {
  // https only: every request carries the API key.
  UIDynamicField base{.Type = fieldtypes::Input,
                      .Description = BaseURLFText.Description,
                      .Label = BaseURLFText.Label,
                      .FieldName = "baseURL",
                      .Required = true,
                      .DefaultValue = Default("STRING"),
                      .Validators = {UIURLValidator{.Message = "Enter a URL (requires a valid protocol: https)",
                                                    .Protocols = {"https"},
                                                    .TrailingSlash = false,
                                                    .RequireTLD = true}}};
  return {UIDynamicFieldSet{
      .Columns = 1, .Label = ConnectionFSText.Label, .Description = ConnectionFSText.Description, .Fields = {base}}};
}

// Lays out one select followed by the field sets that depend on it: for each enrichment type a
// filter set and an advanced set with the column picks. The field names type, managedState,
// cveSeverity, hostFields and cveFields are the keys InputData decodes, so renaming one here
// without the other loses the answer.
AppConnectorCapability InputCapability() {
  // The default "cve" must be one of the two option values. With it the CVE sets meet their
  // condition from the start, and the host sets do so once the user switches to "host".
  UIDynamicField type{.Type = fieldtypes::Select,
                      .Label = "Enrichment Type",
                      .FieldName = "type",
                      .DefaultValue = Default("STRING", "cve"),
                      .Options = domain::GenerateOptions({{InputEnrichmentCVE.Label, InputEnrichmentCVE.Value},
                                                          {InputEnrichmentHost.Label, InputEnrichmentHost.Value}})};
  // Both advanced sets share their label and description and differ only in the field and the type
  // they belong to, so the condition is what keeps a user from seeing two alike.
  auto advanced = [](UIDynamicField f, std::string_view type) {
    return UIDynamicFieldSet{.Label = AdvancedFSText.Label,
                             .Description = AdvancedFSText.Description,
                             .Advanced = true,
                             .Fields = {std::move(f)},
                             .Conditions = When(type)};
  };
  // The severity filter starts with CRITICAL and HIGH picked, while the managed state filter
  // starts with no pick. The column picks use SameLabel, so the user sees the raw column names.
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description = CapabilityText.Description,
      .FieldSets =
          {
              UIDynamicFieldSet{.Label = EnrichmentTypeFSText.Label,
                                .Description = EnrichmentTypeFSText.Description,
                                .Fields = {type}},
              UIDynamicFieldSet{.Label = HostEnrichmentFSText.Label,
                                .Description = HostEnrichmentFSText.Description,
                                .Fields = {Multi("managedState", ManagedStateFText.Label, ManagedStateFText.Description,
                                                 {}, allHosts)},
                                .Conditions = When("host")},
              UIDynamicFieldSet{.Label = CVEEnrichmentFSText.Label,
                                .Description = CVEEnrichmentFSText.Description,
                                .Fields = {Multi("cveSeverity", SeverityFText.Label, SeverityFText.Description,
                                                 defaultCVESeverities, allCVESeverities)},
                                .Conditions = When("cve")},
              advanced(Multi("hostFields", "Host Enrichment fields to include", kFieldsDescription, defaultHostFields,
                             domain::SameLabel(defaultHostFields)),
                       "host"),
              advanced(Multi("cveFields", "CVE Enrichment fields to include", kFieldsDescription, defaultCVEFields,
                             domain::SameLabel(defaultCVEFields)),
                       "cve"),
          },
      .Fetch = "sentinelOneFetchInput",
      .Validate = "sentinelOneValidateInput",
  };
}

util::Status Config::Valid() const {
  // The message names the JSON key of the setting, not the label shown in the form.
  if (BaseURL.empty()) return util::Fail("baseURL is required");
  return util::Ok();
}

// The states and severities travel form-encoded in the query and are
// normalised there (a letter case the form does not offer still reads), so
// only the column picks are held to their options.
util::Status InputData::Check() const {
  // Both lists are checked whatever EnrichmentType says, so an unknown column in the list of the
  // type not chosen is refused too. The host list goes first, and its error hides one in the CVE
  // list. The default lists serve as the allowed names because the form builds its options from
  // them.
  if (auto st = domain::CheckOptions("hostFields", HostEnrichmentFields, defaultHostFields); !st) return st;
  return domain::CheckOptions("cveFields", CVEEnrichmentFields, defaultCVEFields);
}

}  // namespace tavrin::connectors::integrations::sentinelone
