/*
 * Builds the texts and forms that present the connector, and decodes and checks the answers that
 * come back. The forms and the decoding are tied by key names: each FieldName set here must equal
 * a key in the JSONFields of Config or IntelData. The per-type settings instead follow
 * kIndicatorTypes, whose order also fixes the slots of IntelData::Types. DecodeIntelData checks
 * only the kinds of the answers, so a caller has to run Valid for the collection and the days,
 * while TimeLimit replaces an unusable limit by itself.
 */
#include "connectors/integrations/stix-taxii/models.h"

#include "connectors/domain/sdui.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::stix_taxii {

using namespace ui::models;

// The extern declaration in models.h is what makes this constant visible to other source files; a
// namespace-scope const is otherwise local to its own.
const ConnectorText Text{
    .Name = "STIX/TAXII",
    .Description =
        "Structured Threat Information eXpression (STIX) is a standardized language that uses a JSON-based lexicon to "
        "express and share threat intelligence information in a readable and consistent format. Trusted Automated "
        "eXchange of Intelligence Information (TAXII) is the format through which threat intelligence data is "
        "transmitted. STIX/TAXII forms a framework for sharing and using threat intelligence, creating an open-source "
        "platform that lets users search through records containing attack vector details such as malicious IP "
        "addresses, malware signatures, and threat actors.",
    .DocURL = "https://docs.vantrel.example/connectors/stix-taxii",
    .Version = "STIX/TAXII-v1",
};

// IntelCapability uses this list twice, as the options offered and as the default selection, so a
// column added here is also preselected.
const std::vector<std::string> kOptionalIntelFields = {"meta.desc",     "meta.do_notice", "meta.confidence",
                                                       "meta.verdict",  "meta.category",  "meta.kill_chain"};

util::Result<std::string> GetStixTaxiiLogo(std::string_view path) {
  auto png = util::resources::Get(path);
  // An image that is found but empty fails like a missing one, so success never carries an empty
  // text.
  if (!png || png->empty()) return util::Fail("STIX/TAXII logo not embedded");
  return util::Base64Encode(*png);
}

// Checks for emptiness only; the shape of the URL is left to the validator on the form's field.
util::Status Config::Valid() const {
  if (TaxiiDiscoveryServerURL.empty()) return util::Fail("TAXII Discovery Server URL is required");
  return util::Ok();
}

// Finds the name by exact, case-sensitive comparison and returns the slot at the same index:
// "filename" is entry 2, so it gives &Types[2]. The pointer leads into this object and must not
// outlive it.
const TypeSettings* IntelData::Type(std::string_view name) const {
  for (size_t i = 0; i < kIndicatorTypes.size(); ++i)
    if (kIndicatorTypes[i].Name == name) return &Types[i];
  return nullptr;
}

util::Status IntelData::Valid() const {
  if (CollectionName.empty()) return util::Fail("Collection Name is required");
  // Both ends are allowed. An absent answer decodes to 0 and so fails here; the form's default of
  // 30 is not filled in.
  if (SinceInDays < 1 || SinceInDays > 90) return util::Fail("since (Days) must be between 1 and 90");
  return util::Ok();
}

std::chrono::minutes IntelData::TimeLimit() const {
  // A value outside the range is no error: 120 gives 120 minutes, while 0 (an absent answer), -5
  // and 121 all fall through to the 10 below.
  if (ContextTimeoutMinutes >= 1 && ContextTimeoutMinutes <= 120) return std::chrono::minutes(ContextTimeoutMinutes);
  return std::chrono::minutes(10);
}

namespace {

// One per-type answer, exact key first and then without letter case (as the
// fixed keys are read); absent: the zero value.
const vxjson::JSONValue* Answer(const JSON& data, const std::string& key) {
  // The exact key wins, so with both "Domain" and "domain" stored, the lower-case one is read
  // wherever it stands.
  if (const auto* v = data.Find(key)) return v;
  for (const auto& [k, v] : data)
    if (util::EqualFold(k, key)) return &v;
  return nullptr;
}

// An absent or null answer leaves out as it was, so the field keeps its default from TypeSettings.
// There is no conversion: the text "true" is an error that names the key and the kind found.
util::Status ReadBool(const JSON& data, const std::string& key, bool& out) {
  const auto* v = Answer(data, key);
  if (!v || v->IsNull()) return util::Ok();
  if (!v->bool_if()) return util::Fail(util::Sprintf("%s: a %s is no boolean", key, vxjson::JSONKindName(*v)));
  out = *v->bool_if();
  return util::Ok();
}

// Treats absent and null as ReadBool does. No range is checked here, so a negative confidence is
// stored as it is.
util::Status ReadInt(const JSON& data, const std::string& key, int64_t& out) {
  const auto* v = Answer(data, key);
  if (!v || v->IsNull()) return util::Ok();
  auto n = vxjson::NumberAsInt64(*v);
  if (!n) return util::Fail(util::Sprintf("%s: a %s is no whole number", key, vxjson::JSONKindName(*v)));
  out = *n;
  return util::Ok();
}

}  // namespace

util::Result<IntelData> DecodeIntelData(const JSON& data) {
  // Fills the fixed keys and leaves Types at its defaults, as JSONFields does not list it; the
  // loop below adds the per-type answers.
  auto intel = ExtractData<IntelData>(data);
  if (!intel) return util::Fail(intel.error());
  for (size_t i = 0; i < kIndicatorTypes.size(); ++i) {
    const std::string name(kIndicatorTypes[i].Name);
    TypeSettings& t = intel->Types[i];
    // The braces run all four reads, left to right, before the loop looks at the first status. If
    // "domain" and "domain_confidence" are both of the wrong kind, the error names "domain". Slots
    // written by the other reads do not matter then, because the whole result is dropped.
    for (auto st : {ReadBool(data, name, t.Enabled), ReadInt(data, name + "_confidence", t.Confidence),
                    ReadBool(data, name + "_do_notice", t.DoNotice),
                    ReadInt(data, name + "_do_notice_confidence", t.DoNoticeConfidence)})
      if (!st) return util::Fail(util::Errorf("extracting models.IntelData data: %w", st.error()));
  }
  return intel;
}

// The field name must stay equal to the key in Config::JSONFields, or the entered URL would not
// reach Config.
std::vector<UIDynamicFieldSet> ConfigSettings() {
  UIDynamicField url{
      .Type = fieldtypes::Input,
      .Description = "Enter the URL of your TAXII discovery server.",
      .Label = "TAXII Discovery Server URL",
      .FieldName = "taxiiDiscoveryServerURL",
      .Required = true,
      .DefaultValue = NewUIDefaultValue("STRING"),
      .Validators = {UIURLValidator{
          .Message = "The URL must be a valid URL", .Protocols = {"https", "http"}, .RequireTLD = true}},
  };
  return {UIDynamicFieldSet{.Columns = 1, .Fields = {std::move(url)}}};
}

AppConnectorCapability IntelCapability() {
  UIDynamicField collection{
      .Type = fieldtypes::Input,
      .Description = "Enter the name of the collection for data retrieval.",
      .Label = "Collection Name",
      .FieldName = "collectionName",
      .Required = true,
      .DefaultValue = NewUIDefaultValue("STRING"),
  };
  // The validator's range is the one IntelData::Valid enforces, so the two have to change
  // together.
  UIDynamicField since{
      .Type = fieldtypes::Input,
      .Description = "Enter the number of days to retrieve indicator data from the TAXII server.",
      .Label = "Since (Days)",
      .Placeholder = "For example, 30",
      .FieldName = "sinceInDays",
      .DefaultValue = NewUIDefaultValue("INT", "30"),
      .Validators = {UIRangeValidator{"Since Days must be between 1 and 90.", 1, 90}},
  };
  std::vector<domain::IndicatorKind> kinds;
  // The name, not the label, is the base of the keys that DecodeIntelData looks up, such as
  // "ipv4_address_confidence".
  for (const auto& t : kIndicatorTypes) kinds.push_back({std::string(t.Label), std::string(t.Name)});
  std::vector<UIDynamicSelectOption> options;
  // Label and stored value are both the column name, so a selection comes back as the list of
  // column names itself.
  for (const auto& f : kOptionalIntelFields) options.push_back({.Label = f, .Value = NewUIDefaultValue("STRING", f)});
  UIDynamicField fields{
      .Type = fieldtypes::SelectMultiple,
      .Description = "The intel file includes mandatory fields and any optional fields you select. Choose only the "
                     "fields you need to minimize file size.",
      .Label = "Intel optional fields to include",
      .FieldName = "intelFields",
      .DefaultValue = NewUIDefaultValue("ARRAY_STRING", domain::JSONList(kOptionalIntelFields)),
      .Options = std::move(options),
  };
  // The default matches the 10 minutes that TimeLimit falls back to, so an empty answer and an
  // untouched one give the same limit.
  UIDynamicField timeout{
      .Type = fieldtypes::Input,
      .Description = "The maximum amount of time to wait for the context to be fetched. Default is 10 minutes.",
      .Label = "Context Timeout (Minutes)",
      .FieldName = "contextTimeoutMinutes",
      .DefaultValue = NewUIDefaultValue("INT", "10"),
      .Validators = {UIRangeValidator{"Value must be between 1 and 90", 1, 90}},
  };
  // The collection name is marked as required, so it sits in the one set that is not marked as
  // advanced. The field objects are moved into the sets and must not be used after this.
  return AppConnectorCapability{
      .Feature = features::Intel,
      .Description = "The STIX/TAXII connector imports indicator data from a TAXII server. This capability lets you "
                     "retrieve indicator data from a STIX/TAXII server and use them as an Intel source.",
      .FieldSets =
          {
              UIDynamicFieldSet{.Columns = 2,
                                .Label = "Intel Settings",
                                .Description = "Configure these settings for your TAXII connector.",
                                .Fields = {std::move(collection), std::move(since)}},
              UIDynamicFieldSet{.Columns = 4,
                                .Label = "Indicator Types",
                                .Description = "Select the indicator types you want to retrieve.",
                                .Advanced = true,
                                .Fields = domain::GenerateIntelIndicatorFieldsInt(kinds)},
              UIDynamicFieldSet{.Label = "Advanced Settings",
                                .Description = "These settings are available for advanced use cases and typically do "
                                               "not require any adjustment",
                                .Advanced = true,
                                .Fields = {std::move(fields), std::move(timeout)}},
          },
      .Fetch = "stixTaxiiFetchIntel",
      .Validate = "stixTaxiiValidateIntel",
  };
}

}  // namespace tavrin::connectors::integrations::stix_taxii
