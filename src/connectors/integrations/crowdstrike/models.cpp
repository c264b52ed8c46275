/*
 * Builds the fixed descriptions from which a UI can draw the CrowdStrike connector: its texts, its
 * logo, the connection form, and the forms for enrichment and for threat intel. The form functions
 * take no arguments and assemble their field sets afresh on each call, from the constants here and
 * the region and intel lists in the connector's headers. Within a form, FieldName is the key of an
 * answer, and a condition refers to another field by that same name, so the two have to change
 * together. Defaults are written as text beside a type tag, whatever the type.
 */
#include "connectors/integrations/crowdstrike/models.h"

#include "connectors/domain/sdui.h"
#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "connectors/integrations/crowdstrike/intel.h"
#include "lib/util/base64.h"
#include "lib/util/resources.h"

namespace tavrin::connectors::integrations::crowdstrike {

using namespace ui::models;

// Defined const at namespace scope, which would make it private to this file; the extern
// declaration in models.h is what lets other files link to it. The intel tests pass the Version
// text as their ConnectorID.
const ConnectorText kConnectorText{
    .Name = "CrowdStrike",
    .Description =
        "A cybersecurity technology company that provides endpoint security, threat intelligence, and "
        "cyberattack response services.",
    .DocURL = "https://docs.vantrel.example/connectors/crowdstrike",
    .Version = "crowdstrike-v1",
};

namespace {

// The key of the embedded image, not a file opened at run time. If the asset moves and this text
// does not follow, the build still passes and GetCrowdStrikeLogo starts to fail.
constexpr std::string_view kLogoPath = "src/connectors/integrations/crowdstrike/assets/logo.png";

// Leaving out the value means that there is no default, which differs from an empty text given as
// one: the host override has none, while the entity filter starts at "". Booleans and numbers come
// as text too, such as "false" or "30".
UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

// One equality test on another field of the same form. The type has to be that field's own type
// and the value its stored value, not its label: "host", not "Host".
UIDynamicCondition When(std::string field, std::string_view type, std::string value) {
  return UIDynamicCondition{
      .FieldName = std::move(field), .Operator = operators::EQ, .ExpectedValue = Default(type, std::move(value))};
}

// Serves both as the options and as the default selection, so a name added here is offered and
// preselected by one edit. Like the other lists and strings here it is built during static
// initialisation, so the form functions should not be called from another file's static
// initialiser.
const std::vector<std::string> kHostFieldOptions = {"mac",    "hostname",    "uid", "machine_domain", "os_version",
                                                    "status", "criticality", "cid", "desc",           "source"};
// The host list without mac, status and desc. The two lists are kept apart, so a column meant for
// both enrichments has to be added twice.
const std::vector<std::string> kCVEFieldOptions = {"hostname",       "uid",        "cid",   "criticality",
                                                   "machine_domain", "os_version", "source"};
const std::string kFieldsDescription =
    "Only selected fields will be included in the input file. To reduce the file size, only select necessary "
    "fields.";
// Shared by the enrichment and the intel forms, so the wording has to fit column choices as well
// as time limits.
const std::string kAdvancedDescription =
    "These settings are available for advanced use cases and typically do not require any adjustments";

}  // namespace

// Looks the image up and encodes it again on each call; nothing is cached here.
util::Result<std::string> GetCrowdStrikeLogo() {
  auto png = util::resources::Get(kLogoPath);
  // An empty resource counts as a missing one. Encoding it would give an empty text that looks
  // like a success to the caller.
  if (!png || png->empty()) return util::Fail("CrowdStrike logo not embedded");
  return util::Base64Encode(*png);
}

// The checkbox shouldOverrideHost splits the form in two: "false" shows the region, "true" shows
// the custom host and the base path. Its own field set carries no condition, since it has to stay
// visible for the choice to be changed back.
std::vector<UIDynamicFieldSet> ConfigSettings() {
  std::vector<domain::OptionPair> regions;
  // kRegions holds label and URL pairs; they are copied because GenerateOptions is given
  // OptionPair values. The order is kept, so the first region listed is also the first one
  // offered.
  for (const auto& [label, url] : kRegions) regions.push_back({label, url});

  // The default "false" matches the condition of the region set, so a new form opens with the
  // region list and hides both override fields.
  UIDynamicField override_host{
      .Type = fieldtypes::Checkbox,
      .Description =
          "Override the default CrowdStrike API host.  Only set this option if instructed by CrowdStrike "
          "Support.",
      .Label = "Host Override",
      .FieldName = "shouldOverrideHost",
      .DefaultValue = Default("BOOL", "false")};
  // The default is the URL of the first entry, not its label, because the URL is what gets stored
  // under baseURL. Reordering kRegions therefore changes the default region, and the list must
  // hold at least one entry.
  UIDynamicField region{.Type = fieldtypes::Select,
                        .Description = "Select the CrowdStrike region for API requests.",
                        .Label = "Region",
                        .FieldName = "baseURL",
                        .Required = true,
                        .DefaultValue = Default("STRING", kRegions[0].second),
                        .Options = domain::GenerateOptions(regions)};
  // https only: the token request carries the client secret.
  UIDynamicField host{
      .Type = fieldtypes::Input,
      .Description = "Provide a custom API host URL to override the default CrowdStrike region endpoint",
      .Label = "Custom API Host",
      .FieldName = "hostOverride",
      .DefaultValue = Default("STRING"),
      .Validators = {UIRegexValidator{
          .Message = "Enter a valid URL",
          .Pattern =
              R"(^https:\/\/([a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}(:\d+)?(\/[a-zA-Z0-9@:%._\+~#=-]*)?(\?[a-zA-Z0-9&%=._-]*)?(#[a-zA-Z0-9_-]*)?$)"}}};
  // The pattern takes an empty text or a path that begins with a slash: "/CrowdStrike" and "/"
  // pass, "CrowdStrike" does not. Dots, spaces and query strings are refused as well.
  UIDynamicField base_path{
      .Type = fieldtypes::Input,
      .Description =
          "Provide a custom API base path to override the default path. This can be useful if using a "
          "proxy server with path-based routing (for example /CrowdStrike).",
      .Label = "Base Path Override",
      .FieldName = "basePathOverride",
      .DefaultValue = Default("STRING"),
      .Validators = {UIRegexValidator{.Message = "Enter a valid base path starting with '/'",
                                      .Pattern = R"(^$|^\/[a-zA-Z0-9\-_\/]*$)"}}};
  // The last two sets carry the same condition, so the host and the base path appear and vanish
  // together. The expected values are the checkbox states written as text.
  return {
      UIDynamicFieldSet{.Columns = 1,
                        .Label = "API Connection Settings",
                        .Description = "Configure connection settings for CrowdStrike APIs.",
                        .Fields = {override_host}},
      UIDynamicFieldSet{.Columns = 1,
                        .Description = "Select the region associated with your CrowdStrike environment (required).",
                        .Fields = {region},
                        .Conditions = {When("shouldOverrideHost", "BOOL", "false")}},
      UIDynamicFieldSet{.Columns = 1, .Fields = {host}, .Conditions = {When("shouldOverrideHost", "BOOL", "true")}},
      UIDynamicFieldSet{
          .Columns = 1, .Fields = {base_path}, .Conditions = {When("shouldOverrideHost", "BOOL", "true")}},
  };
}

// The field "type" steers the whole form: the sets that follow it are each tied to "host" or
// "cve", so the settings of one enrichment are hidden while the other is selected.
AppConnectorCapability InputCapability() {
  // With "cve" as the default, a new form opens on the CVE filters and the CVE columns. The stored
  // values are the lower-case ones, and the conditions further down compare against those.
  UIDynamicField type{.Type = fieldtypes::Select,
                      .Label = "Enrichment type",
                      .FieldName = "type",
                      .DefaultValue = Default("STRING", "cve"),
                      .Options = domain::GenerateOptions({{"CVE", "cve"}, {"Host", "host"}})};
  // The empty default selects "All", which means no limit by type. "All" has to stay the first
  // option, because its label is set again by index below.
  UIDynamicField entity{
      .Type = fieldtypes::Select,
      .Description = "Retrieves all entity types by default. To limit by entity type, select from the options below.",
      .Label = "Filter by Entity Type",
      .FieldName = "hostEntityType",
      .DefaultValue = Default("STRING", ""),
      .Options = domain::GenerateOptions(
          {{"All", ""}, {"Managed", "managed"}, {"Unmanaged", "unmanaged"}, {"Unsupported", "unsupported"}})};
  // GenerateOptions shows the value for an empty label; "All" stands for the empty value.
  entity.Options[0].Label = "All";
  // Builds a multiple choice from its parts. The preselected values come as a list and are turned
  // into JSON text, since a default can hold nothing but text; they should be option values, not
  // labels.
  auto multi = [](std::string name, std::string label, std::string description, std::vector<std::string> defaults,
                  std::vector<UIDynamicSelectOption> options) {
    return UIDynamicField{.Type = fieldtypes::SelectMultiple,
                          .Description = std::move(description),
                          .Label = std::move(label),
                          .FieldName = std::move(name),
                          .DefaultValue = Default("ARRAY_STRING", domain::JSONList(defaults)),
                          .Options = std::move(options)};
  };
  // Open and reopened entries are preselected, closed and expired ones have to be asked for. The
  // stored value behind "Reopened" is "reopen".
  UIDynamicField status = multi(
      "cveStatus", "Filter by Status",
      "To limit by status, select from the options below. Only selected CVE statuses will be received.",
      {"open", "reopen"},
      domain::GenerateOptions({{"Open", "open"}, {"Reopened", "reopen"}, {"Closed", "closed"}, {"Expired", "expired"}}));
  // Starts with the two highest levels. "unknown" and "none" are separate values, so choosing one
  // does not bring in the other.
  UIDynamicField severity =
      multi("cveSeverity", "Filter by Severity",
            "To limit by severity, select from the options below. Only selected severities will be received.",
            {"critical", "high"},
            domain::GenerateOptions({{"Critical", "critical"},
                                     {"High", "high"},
                                     {"Medium", "medium"},
                                     {"Low", "low"},
                                     {"Unknown", "unknown"},
                                     {"None", "none"}}));
  // The same list is passed as default and as options, so a new form includes every column and the
  // user narrows it down.
  UIDynamicField host_fields = multi("hostFields", "Host Enrichment fields to include", kFieldsDescription,
                                     kHostFieldOptions, domain::ValueOptions(kHostFieldOptions));
  UIDynamicField cve_fields = multi("cveFields", "CVE Enrichment fields to include", kFieldsDescription,
                                    kCVEFieldOptions, domain::ValueOptions(kCVEFieldOptions));
  // Begins with a space because it is appended straight after the full stop of both enrichment
  // descriptions.
  const std::string scopes =
      " Requires read permission from API client scopes: 'Hosts', 'Assets', 'Vulnerabilities', and 'Event streams'.";
  // Two sets are called "Advanced Settings", but their conditions exclude each other, so one at
  // most is visible. Each keeps its own field name, hostFields or cveFields, so the two column
  // choices do not overwrite one another.
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description =
          "CrowdStrike Falcon integrations enhance Vantrel capabilities by enriching Zeek logs with "
          "actionable data, enabling host enrichment with EDR information and proactive CVE vulnerability "
          "analysis to identify and prioritize critical security risks.",
      .FieldSets =
          {
              UIDynamicFieldSet{.Label = "", .Description = "", .Fields = {type}},
              UIDynamicFieldSet{.Label = "Host Enrichment",
                                .Description = "Provides host information (such as IP, MAC, HostName, OS, Host UID). "
                                               "Use the default filename 'hosts_data.tsv' to work with the "
                                               "Brindlemoor package." +
                                               scopes,
                                .Fields = {entity},
                                .Conditions = {When("type", "STRING", "host")}},
              UIDynamicFieldSet{
                  .Label = "CVE Enrichment",
                  .Description = "Provides CVE enrichment information (such as IP, CVE List, HostName, Host UID, "
                                 "Machine Domain). Use the default filename 'cve_data.tsv' to work with the "
                                 "Quellmarsh package." +
                                 scopes,
                  .Fields = {status, severity},
                  .Conditions = {When("type", "STRING", "cve")}},
              UIDynamicFieldSet{.Label = "Advanced Settings",
                                .Description = kAdvancedDescription,
                                .Advanced = true,
                                .Fields = {host_fields},
                                .Conditions = {When("type", "STRING", "host")}},
              UIDynamicFieldSet{.Label = "Advanced Settings",
                                .Description = kAdvancedDescription,
                                .Advanced = true,
                                .Fields = {cve_fields},
                                .Conditions = {When("type", "STRING", "cve")}},
          },
      .Fetch = "crowdstrikeFetchInput",
      .Validate = "crowdstrikeValidateInput",
  };
}

// Unlike the other two forms this one has no conditions, so no answer hides another field. The
// intel tests send their settings under these same field names, for example publishedDays and
// intelFields.
AppConnectorCapability IntelCapability() {
  // A number typed as text, with its default given as text and its bounds checked by the range
  // validator. Fields made here are optional until the caller says otherwise.
  auto input_int = [](std::string name, std::string label, std::string description, std::string value,
                      UIRangeValidator range) {
    return UIDynamicField{.Type = fieldtypes::Input,
                          .Description = std::move(description),
                          .Label = std::move(label),
                          .FieldName = std::move(name),
                          .DefaultValue = Default("INT", std::move(value)),
                          .Validators = {std::move(range)}};
  };
  // The bounds match the message, 1 to 90, and the default of 30 lies inside them.
  UIDynamicField days = input_int("publishedDays", "Intel Download in days",
                                  "Number of days back to fetch intel indicators based on published date.", "30",
                                  UIRangeValidator{"Published Days must be between 1 and 90.", 1, 90});
  // Set afterwards because input_int has no parameter for it. It matters here: the intel run
  // accepts settings without publishedDays and then sends no age condition at all, while a missing
  // time limit merely falls back to a default.
  days.Required = true;
  days.Placeholder = "e.g., 30";
  // Has no FieldName, so it shows a text and adds no setting. The intel tests show the effect it
  // warns of: a changed confidence makes the next run fetch the whole window again.
  UIDynamicField alert{.Type = fieldtypes::Alert,
                       .Description =
                           "WARNING: Any changes to the intel filters, or indicator settings, will invalidate the "
                           "local database cache and delay building an intel file.",
                       .Label = "Alert",
                       .DefaultValue = Default("STRING", "warning")};
  // The wording follows the field name: "actors" and "targets" have their own, and any other name
  // gets "threat types". A further filter made with this helper needs its own case.
  auto chips = [](std::string name, std::string label, std::string what, const std::vector<std::string>& options) {
    // Reading name for the description and then moving it into FieldName works because designated
    // initialisers run in order, description first. The empty default means nothing is selected
    // and so nothing is filtered.
    return UIDynamicField{.Type = fieldtypes::Chips,
                          .Description = "By default, all " + what + " are included.  To limit the intel, select the " +
                                         (name == "actors" ? std::string("adversary names")
                                                           : name == "targets" ? std::string("targets")
                                                                               : std::string("threat types")) +
                                         " to filter the indicators.",
                          .Label = std::move(label),
                          .FieldName = std::move(name),
                          .DefaultValue = Default("ARRAY_STRING", ""),
                          .Options = domain::ValueOptions(options)};
  };
  // Free text, where the three chips filters offer fixed lists; several families go into one
  // answer, separated by commas.
  UIDynamicField malware{.Type = fieldtypes::Input,
                         .Description =
                             "By default, all Malware Families are included.  To limit the intel, provide a "
                             "comma-separated list of malware families to filter the indicators.",
                         .Label = "Malware Families",
                         .FieldName = "malware_families",
                         .DefaultValue = Default("STRING", "")};
  // Offers the optional columns alone and starts with all of them. Even when the selection is
  // emptied, the file keeps indicator, indicator_type and meta.source.
  UIDynamicField fields{.Type = fieldtypes::SelectMultiple,
                        .Description =
                            "In addition to mandatory fields, only selected fields will be included in the intel "
                            "file. To reduce the file size, only select the fields you need.",
                        .Label = "Intel optional fields to include",
                        .FieldName = "intelFields",
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(kIntelOptionalFields)),
                        .Options = domain::ValueOptions(kIntelOptionalFields)};
  // The default repeats the fallback in IntelTimeLimit, which the tests check: 0 or 121 gives 90
  // there. A change to the default or the bounds has to be made in both places.
  UIDynamicField initial = input_int("contextTimeoutInitial", "Context Timeout for Initial Sync (Minutes)",
                                     "Set the context timeout for initial sync. Default is 90 minutes.", "90",
                                     UIRangeValidator{"Value must be between 1 and 120", 1, 120});
  // Kept shorter than the initial limit, since this run continues from stored markers. Its
  // fallback works the same way: 0 or 51 gives 10.
  UIDynamicField incremental = input_int("contextTimeoutIncremental", "Context Timeout for Incremental Sync (Minutes)",
                                         "Set the context timeout for incremental sync. Default is 10 minutes.", "10",
                                         UIRangeValidator{"Value must be between 1 and 50", 1, 50});
  // Each pair is a label and the setting's key; the settings also use that key with a suffix, as
  // in ip_address_confidence. The last entry, https, is no indicator type of its own: it decides
  // whether https URLs are written to the file.
  const std::vector<domain::IndicatorKind> kinds = {
      {"IP Address", "ip_address"}, {"IP Address Block", "ip_address_block"}, {"Domain", "domain"},
      {"Email Address", "email_address"}, {"Filename", "filename"}, {"MD5 Hash", "hash_md5"},
      {"SHA256 Hash", "hash_sha256"}, {"Username", "username"}, {"X509 Subject", "x509_subject"},
      {"URL", "url"}, {"HTTPS", "https"}};
  // The confidence levels offered for the indicator types, with "high" passed below as the
  // default. A value the fetch does not know, such as "certain", is refused before a run starts.
  const std::vector<domain::OptionPair> levels = {
      {"High", "high"}, {"Medium", "medium"}, {"Low", "low"}, {"Unverified", "unverified"}};
  return AppConnectorCapability{
      .Feature = features::Intel,
      .Description =
          "CrowdStrike's Falcon Threat Intelligence provides real-time, actionable intelligence on emerging threats, "
          "enabling organizations to proactively defend against cyber attacks.",
      .FieldSets =
          {
              UIDynamicFieldSet{.Columns = 1,
                                .Label = "Intel Settings",
                                .Description = "Configure the settings for fetching threat intelligence indicators "
                                               "from CrowdStrike.",
                                .Fields = {days}},
              UIDynamicFieldSet{.Fields = {alert}},
              UIDynamicFieldSet{.Columns = 1,
                                .Label = "Threat Intel Filters",
                                .Description = "Apply filters to narrow down the threat intelligence indicators you "
                                               "want to fetch from CrowdStrike Threat Intelligence.",
                                .Advanced = true,
                                .Fields = {chips("threat_types", "Threat Types", "Threat Types", kThreatTypes),
                                           chips("targets", "Targets", "Target types", kTargets),
                                           chips("actors", "Adversaries", "Adversaries", kAdversaries), malware}},
              UIDynamicFieldSet{.Columns = 3,
                                .Label = "Indicator Types",
                                .Description = "Select the types of indicators you want to include from CrowdStrike "
                                               "Threat Intelligence.",
                                .Advanced = true,
                                .Fields = domain::GenerateIntelIndicatorFieldsString(kinds, levels, "high")},
              UIDynamicFieldSet{.Label = "Advanced Settings",
                                .Description = kAdvancedDescription,
                                .Advanced = true,
                                .Fields = {fields, initial, incremental}},
          },
      .Fetch = "crowdstrikeFetchIntel",
      .Validate = "crowdstrikeValidateIntel",
  };
}

}  // namespace tavrin::connectors::integrations::crowdstrike
