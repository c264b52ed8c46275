// Exporter metadata (the form of each dynamic log-exporter type a sensor
// publishes), the resolution of bro.exporters.<instance>.<field> keys to
// their field description, the configuration filters that combine parameter
// and exporter metadata, and the renames of outdated parameter and package
// keys.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/metadata/apirecords.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::metadata {

struct ExporterTypeFieldOption {
  std::string Label;
  std::string Value;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("label", &ExporterTypeFieldOption::Label),
                          Field("value", &ExporterTypeFieldOption::Value));
  }
};

struct ExporterTypeField {
  std::string Type;  // ExporterFieldType
  std::string Name;
  std::string FieldName;
  JSONValue DefaultValue;
  std::optional<bool> InUI;
  std::optional<bool> ReadOnly;
  std::string Description;
  std::optional<bool> DeviceSpecific;
  std::vector<ExporterTypeFieldOption> Options;
  std::optional<bool> Multi;
  std::optional<bool> ShowControls;
  int64_t NumRows = 0;
  std::optional<bool> Inline;
  std::optional<bool> NoLog;
  std::optional<std::string> Language;
  std::vector<ExporterFieldValidator> Validators;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using F = ExporterTypeField;
    return vxjson::Fields(Field("type", &F::Type), Field("name", &F::Name), Field("fieldName", &F::FieldName),
                          Field("defaultValue", &F::DefaultValue), Field("inUI", &F::InUI, OmitEmpty),
                          Field("readOnly", &F::ReadOnly, OmitEmpty), Field("description", &F::Description, OmitEmpty),
                          Field("deviceSpecific", &F::DeviceSpecific, OmitEmpty),
                          Field("options", &F::Options, OmitEmpty), Field("multi", &F::Multi, OmitEmpty),
                          Field("showControls", &F::ShowControls, OmitEmpty), Field("numRows", &F::NumRows, OmitEmpty),
                          Field("inline", &F::Inline, OmitEmpty), Field("noLog", &F::NoLog, OmitEmpty),
                          Field("language", &F::Language, OmitEmpty), Field("validators", &F::Validators, OmitEmpty));
  }

  bool IsPassword() const { return Type == "password"; }
  // Whether the field's value must never be logged.
  bool LogRedacted() const { return IsPassword() || NoLog.value_or(false); }
  // The field as a parameter record; the sensor's metadata decides its
  // controller ("bro.exporters.dynamic.enable" when the sensor has it).
  ParamMetadataPtr ToParamMetadata(const ConfigMetadata* sensor) const;
};

struct ExporterTypeFieldSetCondition {
  std::string FieldName;
  JSONValue Value;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("fieldName", &ExporterTypeFieldSetCondition::FieldName),
                          Field("value", &ExporterTypeFieldSetCondition::Value));
  }
};

struct ExporterTypeElement;

struct ExporterTypeFieldSet {
  uint64_t Columns = 0;
  std::vector<ExporterTypeElement> Elements;
  std::string Title;
  std::optional<bool> InPanel;
  std::vector<ExporterTypeFieldSetCondition> Conditions;
  static constexpr auto JSONFields();
};

struct ExporterTypeElement {
  std::string Type;  // "field" or "fieldSet"
  std::optional<ExporterTypeField> FieldProperties;
  std::optional<ExporterTypeFieldSet> FieldSetProperties;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using E = ExporterTypeElement;
    return vxjson::Fields(Field("type", &E::Type), Field("fieldProperties", &E::FieldProperties, OmitEmpty),
                          Field("fieldSetProperties", &E::FieldSetProperties, OmitEmpty));
  }
};

constexpr auto ExporterTypeFieldSet::JSONFields() {
  using vxjson::Field;
  using vxjson::OmitEmpty;
  using S = ExporterTypeFieldSet;
  return vxjson::Fields(Field("columns", &S::Columns), Field("elements", &S::Elements),
                        Field("title", &S::Title, OmitEmpty), Field("inPanel", &S::InPanel, OmitEmpty),
                        Field("conditions", &S::Conditions, OmitEmpty));
}

// The first field named `name` in depth-first element order.
const ExporterTypeField* find(const std::vector<ExporterTypeElement>& elements, std::string_view name);

struct ExporterTypeMetadata {
  std::map<std::string, JSONValue> Deployment;  // ExporterTypeDeployment, carried unchanged
  std::string Description;
  std::vector<ExporterTypeElement> Elements;
  std::map<std::string, std::string> Icons;
  std::string Name;
  std::string Type;
  std::string Version;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using T = ExporterTypeMetadata;
    return vxjson::Fields(Field("deployment", &T::Deployment), Field("description", &T::Description),
                          Field("elements", &T::Elements), Field("icons", &T::Icons), Field("name", &T::Name),
                          Field("type", &T::Type), Field("version", &T::Version));
  }

  util::Result<ExporterTypeMetadata> Clone() const;
  // The field of a full key (bro.exporters.<instance>.<field...>) or of a
  // bare field name.
  const ExporterTypeField* Find(std::string_view key) const;
  // Drops the fields marked device-specific, at any depth.
  void RemoveDeviceSpecificFields();
};

// Exporter type name to its form.
class ExporterMetadata {
 public:
  std::map<std::string, ExporterTypeMetadata> Types;

  static util::Result<ExporterMetadata> Decode(std::string_view json);
  util::Result<std::string> Encode() const;
  util::Result<ExporterMetadata> Clone() const;

  // The field of an exporter parameter key under a configuration (which
  // names the instance's type in bro.exporters.<instance>.type).
  const ExporterTypeField* Find(const JSONObject& config, std::string_view key) const;
  bool IsPassword(const JSONObject& config, std::string_view key) const;
  // The type names in ascending byte order.
  std::vector<std::string> Keys() const;
  // Normalises a value as the sensor reported it (text) and stores it under
  // the key: numbers and booleans as JSON values, passwords as "$6$" hashes.
  util::Status ProcessExporterField(JSONObject& config, std::string_view key, std::string_view value) const;
};

void EncodeJSON(vxjson::Writer& w, const ExporterMetadata& m);
void DecodeJSON(const JSONValue& j, ExporterMetadata& m, vxjson::DecodeContext& c);

// The "absent metadata" forms.
const ExporterTypeField* Find(const ExporterMetadata* md, const JSONObject& config, std::string_view key);

// Adds comma-separated exporter instance names (and disabled names) to
// "bro.exporters.instances" and "bro.exporters.disabled".
void AddInstances(JSONObject& config, std::string_view instances, std::string_view disabled);

// An exporter filter expression without its "comment" keys (top level and
// inside objects of "operands" lists, at any depth).
JSONObject RemoveComments(const JSONObject& expr);

// (kept, dropped): exporter keys of instances not listed in
// "bro.exporters.instances" (of the configuration, else of the base) are
// dropped unless the parameter metadata knows the key.
std::pair<JSONObject, JSONObject> FilterInstances(const ConfigMetadata* md, const JSONObject& base,
                                                  const JSONObject& config);
// (known, rest): the keys the parameter or exporter metadata knows.
std::pair<JSONObject, JSONObject> Filter(const ConfigMetadata& md, const ExporterMetadata* exporters,
                                         const JSONObject& base, const JSONObject& config);
// The entries of the configuration that are enabled under the background
// overlaid by the configuration.
JSONObject FilterByControllers(const ConfigMetadata& md, const ExporterMetadata* exporters, const JSONObject& config,
                               const JSONObject& background);

// ---- renames -------------------------------------------------------------------------

using NamePair = std::pair<std::string, std::string>;
const std::vector<NamePair>& NameChanges();
const std::map<std::string, std::string, std::less<>>& NameChangesOldToNew();
const std::vector<NamePair>& PkgNameChanges();

// A copy of the metadata under the new keys; nullptr for absent metadata.
ConfigMetadataPtr ToNewNames(const ConfigMetadata* md);

}  // namespace tavrin::metadata
