/*
 * Supplies the fixed data from which the Axonius connector is described: its texts, the logo and
 * the two forms a user fills in. The column lists feed the Columns helper, which makes a
 * multiple-choice field of each, and InputCapability shows one of the two fields depending on the
 * chosen enrichment type. The field names are a contract with the records in axonius.h: what is
 * entered under them is decoded by the JSON keys of Config and InputData, so a name must change in
 * both places. Nothing here keeps state or talks to the network.
 */
#include "connectors/integrations/axonius/models.h"

#include "connectors/domain/sdui.h"
#include "lib/util/base64.h"
#include "lib/util/resources.h"

namespace tavrin::connectors::integrations::axonius {

using namespace ui::models;

const ConnectorText kConnectorText{
    .Name = "Axonius",
    .Description =
        "Axonius is a cybersecurity asset management platform that gives companies a unified view of all their "
        "technology assets. It aggregates data from existing systems to automatically discover, manage, and "
        "enforce security policies across the entire technology footprint, from on-premises to cloud "
        "environments.",
    .DocURL = "https://docs.vantrel.example/connectors/axonius",
    .Version = "axonius-v1",
};

// The address is not offered as a column, because the file has an ip column whatever is selected,
// and a selection that names "ip" is refused. The vector is built during static initialisation, so
// another file's static initialisers must not read it.
const std::vector<std::string> kHostFieldOptions = {"mac",    "hostname",    "uid", "machine_domain", "os_version",
                                                    "status", "criticality", "cid", "desc",           "source"};
// The framework's CVE column list (DefaultCVEFields), spelt out: another
// library's globals may not be built yet while this one's are.
const std::vector<std::string> kCVEFieldOptions = {"hostname",       "uid",        "cid",   "criticality",
                                                   "machine_domain", "os_version", "source"};

namespace {

constexpr std::string_view kLogoPath = "src/connectors/integrations/axonius/assets/logo.png";

// Called with the type alone, it passes on no value at all, which the std::optional keeps distinct
// from a value that is given.
UIDefaultValue Default(std::string_view type, std::optional<std::string> value = std::nullopt) {
  return NewUIDefaultValue(type, std::move(value));
}

// The value is compared for equality as a STRING, so it must be spelt exactly like an option value
// of the named field, such as "host" for "type".
UIDynamicCondition When(std::string field, std::string value) {
  return UIDynamicCondition{
      .FieldName = std::move(field), .Operator = operators::EQ, .ExpectedValue = Default("STRING", std::move(value))};
}

const std::string kFieldsDescription =
    "Only selected fields will be included in the input file. To reduce the file size, only select necessary "
    "fields.";

// Default and options come from the same list, so the form starts with all the columns selected
// and the default cannot name a column that is not on offer. The name must be InputData's JSON key
// for that selection, hostFields or cveFields.
UIDynamicField Columns(std::string name, std::string label, const std::vector<std::string>& columns) {
  return UIDynamicField{.Type = fieldtypes::SelectMultiple,
                        .Description = kFieldsDescription,
                        .Label = std::move(label),
                        .FieldName = std::move(name),
                        .DefaultValue = Default("ARRAY_STRING", domain::JSONList(columns)),
                        .Options = domain::ValueOptions(columns)};
}

}  // namespace

util::Result<std::string> GetAxoniusLogo() {
  auto png = util::resources::Get(kLogoPath);
  // A missing resource and an empty one fail alike, so a build without the picture gives an error
  // and not a description with a blank logo.
  if (!png || png->empty()) return util::Fail("logo for Axonius not embedded");
  return util::Base64Encode(*png);
}

// The one field is decoded into Config::AxoniusURL through the key "axoniusURL". The validator
// here serves the form; Config::Valid checks for https and a host again when a fetch arrives, so
// the two rules should be changed together.
std::vector<UIDynamicFieldSet> ConfigSettings() {
  // https only: every request carries the API secret and key.
  UIDynamicField url{.Type = fieldtypes::Input,
                     .Description = "Provide the Axonius URL for the API connection.",
                     .Label = "Axonius URL",
                     .FieldName = "axoniusURL",
                     .Required = true,
                     .DefaultValue = Default("STRING"),
                     .Validators = {UIURLValidator{
                         .Message = "Enter a valid URL", .Protocols = {"https"}, .RequireTLD = true}}};
  return {UIDynamicFieldSet{.Columns = 1,
                            .Label = "API Connection Settings",
                            .Description = "Configure the API connection settings for Axonius.",
                            .Advanced = false,
                            .Fields = {url}}};
}

// Both column sets are part of the capability, and their conditions on "type" decide which one
// applies: "host" brings up hostFields and "cve" brings up cveFields. As "cve" is the default
// type, a new form opens with the CVE columns.
AppConnectorCapability InputCapability() {
  // The run compares these option values with their case: "host" is accepted, while "Host" ends in
  // an invalid enrichment type error. The capitalised words are labels for the user.
  UIDynamicField type{.Type = fieldtypes::Select,
                      .Label = "Enrichment type",
                      .FieldName = "type",
                      .DefaultValue = Default("STRING", "cve"),
                      .Options = domain::GenerateOptions({{"CVE", "cve"}, {"Host", "host"}})};
  // InputData::Valid refuses an empty ID as well, so the rule also holds for input that did not
  // come through this form.
  UIDynamicField query{
      .Type = fieldtypes::Input,
      .Description =
          "The ID of the saved query in Axonius to use for enrichment: the last part of the saved query's address "
          "in the Axonius web application, after \"/saved-queries/\". For example, in "
          "https://axonius.example.com/devices/saved-queries/65f1c0a2b3d4e5f60718293a the ID is "
          "65f1c0a2b3d4e5f60718293a.",
      .Label = "Query ID",
      .FieldName = "savedQueryID",
      .Required = true,
      .DefaultValue = Default("STRING", "")};
  return AppConnectorCapability{
      .Feature = features::Input,
      .Description =
          "Axonius' integrations enhances Vantrel's capabilities by enriching Zeek logs with actionable data, "
          "enabling host enrichment with EDR information and proactive CVE vulnerability analysis to identify and "
          "prioritize critical security risks.",
      .FieldSets =
          {
              UIDynamicFieldSet{.Label = "Enrichment Type",
                                .Description = "Select the enrichment data you would like to utilize",
                                .Fields = {type, query}},
              UIDynamicFieldSet{
                  .Label = "Host Enrichment",
                  .Description = "Provides host information (such as IP, MAC, HostName, OS, Host UID). Use the "
                                 "default filename 'hosts_data.tsv' to work with the Brindlemoor package.",
                  .Fields = {Columns("hostFields", "Host Enrichment fields to include", kHostFieldOptions)},
                  .Conditions = {When("type", "host")}},
              UIDynamicFieldSet{
                  .Label = "CVE Enrichment",
                  .Description = "Provides CVE enrichment information (such as IP, CVE List, HostName, Host UID, "
                                 "Machine Domain). Use the default filename 'cve_data.tsv' to work with the "
                                 "Quellmarsh package.",
                  .Fields = {Columns("cveFields", "CVE Enrichment fields to include", kCVEFieldOptions)},
                  .Conditions = {When("type", "cve")}},
          },
      .Fetch = "axoniusFetchInput",
      .Validate = "axoniusValidateInput",
  };
}

}  // namespace tavrin::connectors::integrations::axonius
