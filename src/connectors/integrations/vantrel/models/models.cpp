/*
 * Holds the fixed data of the connector and turns it into forms, checks and limits. The two
 * Capability constants drive the rest: CapabilityForm combines one with its wording from TextsOf,
 * TimeLimit reads its timeouts, and the resolver passes it on to the fetch. Config answers are to
 * be checked with Valid before QVSServerURL picks an endpoint from them. Nothing here changes
 * after start-up, so the functions share no mutable state. The form's field names and the JSON
 * names in the header must stay equal, or an answer given in the form is not the one decoded.
 */
#include "connectors/integrations/vantrel/models/models.h"

#include <algorithm>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"

namespace tavrin::connectors::integrations::vantrel::models {

using namespace ui::models;

// Version does double duty: the registry entry uses it as the connector's ID, so changing it
// changes the ID too.
const ConnectorText Text{
    .Name = "Vantrel",
    .Description =
        "Manages authentication for the Vantrel Cloud Services used with Vantrel's threat intelligence, asset "
        "classification and more.",
    .DocURL = "https://docs.vantrel.example/connectors/vantrel",
    .Version = "vantrel-v1",
};

// The two timeouts are what TimeLimit applies. TextsOf repeats them as plain numbers for the form,
// here 10 and 60, and once more in its wording, so a change has to be made in all those places.
const Capability Intel{.Feature = features::Intel,
                       .Entitlement = "vantrel-intel",
                       .Feed = "standard",
                       .FetchName = "vantrelFetchIntel",
                       .DefaultTimeout = std::chrono::minutes(10),
                       .MaxTimeout = std::chrono::minutes(60),
                       .DesiredName = false};
// DesiredName is true here, so FetchContent passes the cached name on as CustomFilename; for Intel
// it passes an empty string.
const Capability AssetClassification{.Feature = features::AssetClassification,
                                     .Entitlement = "asset-classification",
                                     .Feed = "standard",
                                     .FetchName = "vantrelFetchAssetClassification",
                                     .DefaultTimeout = std::chrono::minutes(30),
                                     .MaxTimeout = std::chrono::minutes(90),
                                     .DesiredName = true};

namespace {

// Shown as it stands in the form's code block, line breaks included; no code here parses it.
constexpr std::string_view kIntelExample = R"({
  "_path": "intel",
  "_system_name": "sensor-01",
  "ts": "2026-01-15T10:23:45.123456Z",
  "uid": "CHhAvVGS1DHFjwGM9",
  "id.orig_h": "10.0.0.15",
  "id.orig_p": 52814,
  "id.resp_h": "203.0.113.66",
  "id.resp_p": 443,
  "seen.indicator": "203.0.113.66",
  "seen.indicator_type": "Intel::ADDR",
  "seen.where": "Conn::IN_ORIG",
  "matched": [
    "Intel::ADDR"
  ],
  "sources": [
    "Vantrel Threat Intelligence"
  ]
})";

constexpr std::string_view kAssetExample = R"({
  "_path": "asset_classification",
  "_system_name": "sensor-01",
  "_write_ts": "2026-01-15T10:23:45.123456Z",
  "ts": "2026-01-15T10:23:45.123456Z",
  "ip": "10.0.0.42",
  "confidence": 92,
  "device_type": "printer",
  "type_name": "Network Printer",
  "type_group": "Peripherals",
  "brand": "ExampleBrand",
  "model": "LaserJet 4000",
  "os_name": "Embedded Linux",
  "os_version": "4.19",
  "sources": [
    "dhcp",
    "http"
  ]
})";

// The wording and numbers of one capability's form. The strings are owned, while example is a view
// and therefore has to point at text that lives for the whole program, as the two constants above
// do.
struct CapabilityTexts {
  std::string description, about_label, about_description, paragraph, example_label, advanced_description,
      timeout_description, validator_message;
  std::string_view example;
  int64_t min, max, default_minutes;
};

// Chooses by Feature alone. Only AssetClassification is tested for; a capability with another
// feature falls through to the intel wording, so a third one needs its own branch here. The bounds
// are in minutes and belong to the form's validator, and default_minutes is what the form shows
// before the user types.
CapabilityTexts TextsOf(const Capability& cap) {
  if (cap.Feature == features::AssetClassification)
    return {
        .description = "Fetch asset classification catalog from Vantrel Cloud Services. Sensors use this catalog to "
                       "generate asset_classification.log with device identification data.",
        .about_label = "About Asset Classification",
        .about_description = "Asset classification generates a dedicated log stream identifying network devices by "
                             "type, manufacturer, model, and operating system.",
        .paragraph =
            "This capability requires no configuration. The asset classification catalog (~900MB) will be "
            "automatically downloaded from Vantrel Cloud Services and distributed to your sensors. Sensors will "
            "generate a new asset_classification.log containing device identification data for discovered network "
            "assets including device type, manufacturer, model, operating system, and confidence scoring.",
        .example_label = "Example asset_classification.log Entry",
        .advanced_description = "Advanced settings for asset classification downloads. These options are typically "
                                "not required for standard deployments.",
        .timeout_description = "Maximum time to wait for asset catalog download. Large files (~900MB) may require "
                               "longer timeouts on slow networks. Valid range: 30-90 minutes.",
        .validator_message = "Download timeout must be between 30 and 90 minutes",
        .example = kAssetExample,
        .min = 30,
        .max = 90,
        .default_minutes = 30};
  // Reached for every feature but AssetClassification. The range starts at 5 minutes here and at
  // 30 there, and the sentences in timeout_description and validator_message name the same bounds.
  return {.description = "Fetch Zeek threat intelligence from Vantrel Cloud Services. Sensors use this to generate "
                         "intel.log entries for detected indicators of compromise.",
          .about_label = "About Threat Intelligence",
          .about_description = "Zeek threat intelligence enables sensors to match network traffic against known "
                               "indicators of compromise.",
          .paragraph = "This capability requires no configuration. Zeek threat intelligence data will be "
                       "automatically downloaded from Vantrel Cloud Services and distributed to your sensors. Sensors "
                       "will generate intel.log entries when network traffic matches known indicators of compromise "
                       "(IOCs) such as IP addresses, domains, URLs, and file hashes.",
          .example_label = "Example intel.log Entry",
          .advanced_description = "Advanced settings for intel downloads. These options are typically not required "
                                  "for standard deployments.",
          .timeout_description = "Maximum time to wait for intel download. Intel files are typically small, so the "
                                 "default is sufficient for most networks. Valid range: 5-60 minutes.",
          .validator_message = "Download timeout must be between 5 and 60 minutes",
          .example = kIntelExample,
          .min = 5,
          .max = 60,
          .default_minutes = 10};
}

}  // namespace

// A resource that is absent and one that is present but empty give the same error, so a caller
// never receives an empty logo as a success.
util::Result<std::string> GetVantrelLogo(std::string_view path) {
  auto png = util::resources::Get(path);
  if (!png || png->empty()) return util::Fail("vantrel logo not embedded");
  return util::Base64Encode(*png);
}

// The comparison is exact and case-sensitive: "cloud" and an empty answer are both refused, and
// the message quotes the value as it was given.
util::Status Config::Valid() const {
  if (QVSEnvironment == "CLOUD" || QVSEnvironment == "GOVCLOUD") return util::Ok();
  return util::Fail(util::Errorf("qvsEnvironment must be 'CLOUD' or 'GOVCLOUD', got: %s", QVSEnvironment));
}

// Does no checking of its own. "cloud" or an empty value quietly yields the commercial endpoint,
// which is why Valid has to come first.
std::string Config::QVSServerURL(const Endpoints& endpoints) const {
  return QVSEnvironment == "GOVCLOUD" ? endpoints.GovCloud : endpoints.Cloud;
}

// With Intel (default 10, top 60), 0 and -5 give 10, 7 stays 7, and 500 gives 60. The form's lower
// bound plays no part: 3 stays 3 minutes.
std::chrono::minutes TimeLimit(const Capability& cap, int64_t minutes) {
  if (minutes <= 0) return cap.DefaultTimeout;
  // Compared as plain counts before a duration is built, so even a huge answer ends at the top
  // instead of being converted.
  if (minutes >= cap.MaxTimeout.count()) return cap.MaxTimeout;
  return std::chrono::minutes(minutes);
}

// One required choice. The option values are the very strings Config::Valid accepts, so a new
// environment needs an option here, a case there and an endpoint in QVSServerURL. The field name
// has to match the key Config decodes.
std::vector<UIDynamicFieldSet> ConfigForm() {
  UIDynamicField env{
      .Type = fieldtypes::Select,
      .Description = "Select Commercial Cloud for standard deployments or GovCloud for US Government FedRAMP "
                     "environments.",
      .Label = "Environment",
      .FieldName = "qvsEnvironment",
      .Required = true,
      .DefaultValue = NewUIDefaultValue("STRING", "CLOUD"),
      .Options = {{.Label = "Vantrel Cloud", .Value = NewUIDefaultValue("STRING", "CLOUD")},
                  {.Label = "Vantrel GovCloud", .Value = NewUIDefaultValue("STRING", "GOVCLOUD")}}};
  return {UIDynamicFieldSet{.Columns = 1,
                            .Label = "QVS Environment",
                            .Description = "Select the Vantrel Cloud Services environment. All file sources from "
                                           "this connector will use this environment.",
                            .Fields = {std::move(env)}}};
}

// Builds two field sets: one that explains the capability and one, marked as advanced, with its
// single setting. FetchName goes out with the form as the name of the fetch to call.
AppConnectorCapability CapabilityForm(const Capability& cap) {
  const CapabilityTexts t = TextsOf(cap);
  // Neither field has a FieldName: they only display their default value, a paragraph and the
  // sample log entry, and ask for no answer.
  UIDynamicFieldSet about{
      .Columns = 1,
      .Label = t.about_label,
      .Description = t.about_description,
      .Fields = {UIDynamicField{.Type = fieldtypes::Paragraph, .DefaultValue = NewUIDefaultValue("STRING", t.paragraph)},
                 UIDynamicField{.Type = fieldtypes::CodeBlock,
                                .Label = t.example_label,
                                .DefaultValue = NewUIDefaultValue("STRING", std::string(t.example))}}};
  // The field name is the key CapabilityData decodes. The default travels as text with the type
  // "INT", so 30 minutes goes out as "30". The range validator belongs to the form; on the fetch
  // side TimeLimit does its own limiting.
  UIDynamicFieldSet advanced{
      .Columns = 1,
      .Label = "Advanced Settings",
      .Description = t.advanced_description,
      .Advanced = true,
      .Fields = {UIDynamicField{.Type = fieldtypes::Input,
                                .Description = t.timeout_description,
                                .Label = "Download Timeout (minutes)",
                                .FieldName = "downloadTimeoutMinutes",
                                .DefaultValue = NewUIDefaultValue("INT", std::to_string(t.default_minutes)),
                                .Validators = {UIRangeValidator{.Message = t.validator_message, .Min = t.min, .Max = t.max}}}}};
  return AppConnectorCapability{.Feature = cap.Feature,
                                .Description = t.description,
                                .FieldSets = {std::move(about), std::move(advanced)},
                                .Fetch = cap.FetchName};
}

// Stops at the first text that fails and quotes it in the error. It covers each capability's
// description and the label and description of its first field set; the other wording from TextsOf
// is not looked at. Entry registers it as the connector's check.
util::Status CheckTexts() {
  for (const Capability* cap : {&AssetClassification, &Intel}) {
    const CapabilityTexts t = TextsOf(*cap);
    if (auto st = ConnectorCapabilityText{.Description = t.description}.IsValid(); !st)
      return util::Fail(util::Errorf("invalid text {%s}: %v", t.description, st.error()));
    if (auto st = ConnectorFieldSetText{.Label = t.about_label, .Description = t.about_description}.IsValid(); !st)
      return util::Fail(util::Errorf("invalid text {%s %s}: %v", t.about_label, t.about_description, st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations::vantrel::models
