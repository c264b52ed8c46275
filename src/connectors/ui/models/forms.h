// The server-driven form model of connectors: a connector's self-description
// (AppConnector), its field sets, fields, defaults, conditions, validators and
// select options, with their JSON forms; the GraphQL JSON scalar; the text
// checks run on every connector description; ExtractData; and the records
// exchanged between the server and a connector at fetch time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connectors/ui/models/enums.h"
#include "connectors/ui/models/settings.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::ui::models {

using vxjson::Field;
using vxjson::OmitEmpty;

// ---- default values -----------------------------------------------------------

// A default, option value or expected value, always held as text: INT in
// decimal, BOOL "true"/"false", lists and objects as their JSON text.
struct UIDefaultValue {
  UIDefaultValueType ValueType;
  std::optional<std::string> Value;

  // Checks the type only: "valueType is required", "valueType %s is invalid".
  util::Status Validate() const;

  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("valueType", &UIDefaultValue::ValueType, OmitEmpty),
                          Field("value", &UIDefaultValue::Value, OmitEmpty));
  }
  bool operator==(const UIDefaultValue&) const = default;
};

// A validated default value; raises (util::Error) when the type is bad, as a
// form with a bad type is a defect of the connector that defines it.
UIDefaultValue NewUIDefaultValue(std::string_view value_type, std::optional<std::string> value = std::nullopt);

// ---- validators ---------------------------------------------------------------

struct UIRangeValidator {
  std::string Message;
  int64_t Min = 0;
  int64_t Max = 0;
  const std::string& GetMessage() const { return Message; }
  void IsUIDynamicValidator() const {}
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("message", &UIRangeValidator::Message), Field("min", &UIRangeValidator::Min),
                          Field("max", &UIRangeValidator::Max));
  }
  bool operator==(const UIRangeValidator&) const = default;
};

struct UIRegexValidator {
  std::string Message;
  std::string Pattern;
  const std::string& GetMessage() const { return Message; }
  void IsUIDynamicValidator() const {}
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("message", &UIRegexValidator::Message), Field("pattern", &UIRegexValidator::Pattern));
  }
  bool operator==(const UIRegexValidator&) const = default;
};

struct UIURLValidator {
  std::string Message;
  std::vector<std::string> Protocols;
  std::optional<bool> TrailingSlash;  // true: path must end in "/", false: must not
  std::vector<std::string> FileExtensions;
  bool RequireTLD = false;
  std::vector<std::string> AllowedTLDs;
  std::vector<std::string> AllowedSLDs;
  const std::string& GetMessage() const { return Message; }
  void IsUIDynamicValidator() const {}
  static constexpr auto JSONFields() {
    return vxjson::Fields(
        Field("message", &UIURLValidator::Message), Field("protocols", &UIURLValidator::Protocols),
        Field("trailingSlash", &UIURLValidator::TrailingSlash),
        Field("fileExtensions", &UIURLValidator::FileExtensions), Field("requireTLD", &UIURLValidator::RequireTLD),
        Field("allowedTLDs", &UIURLValidator::AllowedTLDs), Field("allowedSLDs", &UIURLValidator::AllowedSLDs));
  }
  bool operator==(const UIURLValidator&) const = default;
};

// One of the three validator records, held by value. Its JSON form is the
// record's own; decoding picks the record by its keys.
struct UIDynamicValidator {
  std::variant<UIRangeValidator, UIRegexValidator, UIURLValidator> v;

  UIDynamicValidator() = default;
  UIDynamicValidator(UIRangeValidator r) : v(std::move(r)) {}
  UIDynamicValidator(UIRegexValidator r) : v(std::move(r)) {}
  UIDynamicValidator(UIURLValidator r) : v(std::move(r)) {}

  const std::string& GetMessage() const;
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const UIDynamicValidator&) const = default;
};
void EncodeJSON(vxjson::Writer& w, const UIDynamicValidator& v);
void DecodeJSON(const vxjson::JSONValue& j, UIDynamicValidator& v, vxjson::DecodeContext& c);

// ---- fields, field sets, conditions ------------------------------------------

struct UIDynamicSelectOption {
  std::string Label;
  UIDefaultValue Value;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("label", &UIDynamicSelectOption::Label), Field("value", &UIDynamicSelectOption::Value));
  }
  bool operator==(const UIDynamicSelectOption&) const = default;
};

struct UIDynamicCondition {
  std::string FieldName;
  UIDynamicConditionOperator Operator;
  UIDefaultValue ExpectedValue;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("fieldName", &UIDynamicCondition::FieldName),
                          Field("operator", &UIDynamicCondition::Operator),
                          Field("expectedValue", &UIDynamicCondition::ExpectedValue));
  }
  bool operator==(const UIDynamicCondition&) const = default;
};

struct UIDynamicField {
  std::optional<int64_t> ID;
  std::optional<UIDynamicFieldType> Type;
  std::optional<std::string> Description;
  std::string Label;
  std::optional<std::string> Placeholder;
  bool Encrypt = false;
  std::string FieldName;
  bool Required = false;
  bool Disabled = false;
  bool Advanced = false;
  bool Hidden = false;
  UIDefaultValue DefaultValue;
  std::vector<UIDynamicValidator> Validators;
  std::vector<UIDynamicSelectOption> Options;

  static constexpr auto JSONFields() {
    return vxjson::Fields(
        Field("id", &UIDynamicField::ID, OmitEmpty), Field("type", &UIDynamicField::Type, OmitEmpty),
        Field("description", &UIDynamicField::Description, OmitEmpty), Field("label", &UIDynamicField::Label),
        Field("placeholder", &UIDynamicField::Placeholder, OmitEmpty), Field("encrypt", &UIDynamicField::Encrypt),
        Field("fieldName", &UIDynamicField::FieldName), Field("required", &UIDynamicField::Required),
        Field("disabled", &UIDynamicField::Disabled), Field("advanced", &UIDynamicField::Advanced),
        Field("hidden", &UIDynamicField::Hidden), Field("defaultValue", &UIDynamicField::DefaultValue),
        Field("validators", &UIDynamicField::Validators), Field("options", &UIDynamicField::Options));
  }
  bool operator==(const UIDynamicField&) const = default;
};

struct UIDynamicFieldSet {
  std::optional<int64_t> ID;
  std::optional<int64_t> Columns;
  std::string Label;
  std::optional<std::string> Description;
  std::optional<bool> Advanced;
  std::vector<UIDynamicField> Fields;
  std::vector<UIDynamicCondition> Conditions;

  static constexpr auto JSONFields() {
    return vxjson::Fields(
        Field("id", &UIDynamicFieldSet::ID, OmitEmpty), Field("columns", &UIDynamicFieldSet::Columns, OmitEmpty),
        Field("label", &UIDynamicFieldSet::Label), Field("description", &UIDynamicFieldSet::Description, OmitEmpty),
        Field("advanced", &UIDynamicFieldSet::Advanced, OmitEmpty), Field("fields", &UIDynamicFieldSet::Fields),
        Field("conditions", &UIDynamicFieldSet::Conditions));
  }
  bool operator==(const UIDynamicFieldSet&) const = default;
};

// ---- components -----------------------------------------------------------------

struct UIImage {
  std::string ID;
  std::string URL;
  std::string Alt;
  void IsUIComponent() const {}
  const std::string& GetID() const { return ID; }
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("id", &UIImage::ID), Field("url", &UIImage::URL), Field("alt", &UIImage::Alt));
  }
  bool operator==(const UIImage&) const = default;
};

struct UIMarkdown {
  std::string ID;
  std::string Markdown;
  void IsUIComponent() const {}
  const std::string& GetID() const { return ID; }
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("id", &UIMarkdown::ID), Field("markdown", &UIMarkdown::Markdown));
  }
  bool operator==(const UIMarkdown&) const = default;
};

// ---- the self-description ---------------------------------------------------------

struct AppConnectorCapability {
  AppConnectorFeature Feature;
  std::string Description;
  std::vector<UIDynamicFieldSet> FieldSets;
  std::string Fetch;
  std::string Validate;
  static constexpr auto JSONFields() {
    return vxjson::Fields(
        Field("feature", &AppConnectorCapability::Feature), Field("description", &AppConnectorCapability::Description),
        Field("fieldSets", &AppConnectorCapability::FieldSets), Field("fetch", &AppConnectorCapability::Fetch),
        Field("validate", &AppConnectorCapability::Validate));
  }
  bool operator==(const AppConnectorCapability&) const = default;
};

struct AppConnector {
  std::string ID;
  std::string Name;
  std::string Description;
  UIImage Logo;
  std::string Readme;
  std::string DocURL;
  std::vector<AppConnectorTag> Tags;
  std::vector<UIDynamicFieldSet> Config;
  std::vector<UIDynamicFieldSet> Auth;
  std::vector<UIDynamicFieldSet> Client;
  std::vector<UIDynamicFieldSet> Transport;
  std::vector<AppConnectorCapability> Capabilities;

  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("id", &AppConnector::ID), Field("name", &AppConnector::Name),
                          Field("description", &AppConnector::Description), Field("logo", &AppConnector::Logo),
                          Field("readme", &AppConnector::Readme), Field("docURL", &AppConnector::DocURL),
                          Field("tags", &AppConnector::Tags), Field("config", &AppConnector::Config),
                          Field("auth", &AppConnector::Auth), Field("client", &AppConnector::Client),
                          Field("transport", &AppConnector::Transport),
                          Field("capabilities", &AppConnector::Capabilities));
  }
  bool operator==(const AppConnector&) const = default;
};

// Display labels of the tags.
extern const std::map<std::string, std::string, std::less<>> AppConnectorTagLabels;

// ---- the JSON scalar ----------------------------------------------------------------

// A table from text keys to JSON values.
using JSON = vxjson::JSONObject;

// GraphQL output: compact JSON, keys in byte order, "<", ">" and "&" escaped.
// A value that cannot be encoded is logged on the plain standard-error log
// and nothing is written.
void MarshalGQL(const JSON& object, std::string& out);
// GraphQL input: an object becomes the table, null an absent table; any
// other value fails with "failed to unmarshal gql byte data %v".
util::Status UnmarshalGQL(const vxjson::JSONValue& input, JSON& target);

// Decodes the object into a record by its JSON names (exact match first, then
// without letter case; unknown keys ignored; a member of the wrong kind fails
// with the decoder's error unchanged).
template <class T>
util::Status ToStruct(const JSON& object, T& target) {
  auto text = vxjson::Encode(vxjson::JSONValue(object));
  if (!text) return util::Fail(util::Errorf("unable to transform to struct: %w", text.error()));
  auto parsed = vxjson::Parse(*text);
  if (!parsed) return util::Fail(parsed.error());
  return vxjson::FromJSON(*parsed, target);
}

// A fresh T filled from the object, or "extracting %T data: %w".
template <class T>
util::Result<T> ExtractData(const JSON& object) {
  T target{};
  if (auto st = ToStruct(object, target); !st)
    return util::Fail(util::Errorf("extracting %s data: %w", vxjson::JSONTypeName<T>(), st.error()));
  return target;
}

// ---- text checks ----------------------------------------------------------------------

struct ConnectorText {
  std::string Name, Description, DocURL, Version;
  util::Status IsValid() const;
};
struct ConnectorFieldSetText {
  std::string Label, Description;
  util::Status IsValid() const;
};
struct ConnectorFieldText {
  std::string Label, Description, Placeholder;
  UIDefaultValue DefaultValue;
  util::Status IsValid() const;
};
struct ConnectorCapabilityText {
  std::string Description;
  util::Status IsValid() const;
};

// ---- runtime records ------------------------------------------------------------------

struct AppConnectorInput {
  std::string EntityID;
  AppConnectorFeature Feature;
  std::string ConnectorID;
  JSON Connector;
  JSON Auth;
  JSON Data;
  std::optional<ClientConfigInput> ClientConfig;
  std::optional<TransportConfigInput> TransportConfig;
  static constexpr auto JSONFields() {
    return vxjson::Fields(
        Field("entityID", &AppConnectorInput::EntityID), Field("feature", &AppConnectorInput::Feature),
        Field("connectorID", &AppConnectorInput::ConnectorID), Field("connector", &AppConnectorInput::Connector),
        Field("auth", &AppConnectorInput::Auth), Field("data", &AppConnectorInput::Data),
        Field("clientConfig", &AppConnectorInput::ClientConfig),
        Field("transportConfig", &AppConnectorInput::TransportConfig));
  }
};

struct AppConnectorAcknowledgement {
  std::string EntityID;
  AppConnectorFeature Feature;
  bool Success = false;
  std::optional<std::string> Message;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("entityID", &AppConnectorAcknowledgement::EntityID),
                          Field("feature", &AppConnectorAcknowledgement::Feature),
                          Field("success", &AppConnectorAcknowledgement::Success),
                          Field("message", &AppConnectorAcknowledgement::Message));
  }
};

struct AppConnectorOutput {
  std::string EntityID;
  AppConnectorFeature Feature;
  std::string Sha256;
  std::string Filepath;
  std::string CustomFilename;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("entityID", &AppConnectorOutput::EntityID),
                          Field("feature", &AppConnectorOutput::Feature), Field("sha256", &AppConnectorOutput::Sha256),
                          Field("filepath", &AppConnectorOutput::Filepath),
                          Field("desiredName", &AppConnectorOutput::CustomFilename));
  }
};

// The error travels as its text in the JSON form.
struct AppConnectorOutputError {
  std::string EntityID;
  AppConnectorFeature Feature;
  std::optional<util::Error> Error;
};
void EncodeJSON(vxjson::Writer& w, const AppConnectorOutputError& v);
void DecodeJSON(const vxjson::JSONValue& j, AppConnectorOutputError& v, vxjson::DecodeContext& c);

// How a connector hands over its result (the server's file-source processor
// implements it).
class AppConnectorOutputProcessor {
 public:
  virtual ~AppConnectorOutputProcessor() = default;
  virtual util::Status Process(const AppConnectorOutput& output) = 0;
  virtual util::Status ProcessError(const AppConnectorOutputError& output) = 0;
};

}  // namespace tavrin::connectors::ui::models
