// The server's model of the configuration schema a sensor publishes: one
// ParamMetadata per dotted parameter key inside a ConfigMetadata document,
// and the rules every other part applies to configurations through it
// (which parameters are enabled, which keys a sensor knows, the server's own
// file-valued parameters, the sensor's capabilities and the fixed
// corrections of the published schema).
//
// ConfigMetadata values carry no lock: every operation except Migrate only
// reads its receiver and returns new values, so one document may be read by
// several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::metadata {

using vxjson::JSONObject;
using vxjson::JSONValue;

// The boolean parameter that switches another one on, optionally negated.
// Its JSON form is one string: the key, with a leading "!" when negated; ""
// or null for none.
class ParamControllerExpression {
 public:
  ParamControllerExpression() = default;
  ParamControllerExpression(std::string field_name, bool negate) : fieldName(std::move(field_name)), negate(negate) {}

  // "!" + key when negated, else the key.
  std::string String() const;
  const std::string& PropName() const { return fieldName; }
  bool Negated() const { return negate; }
  bool Empty() const { return fieldName.empty() && !negate; }

  // The JSON string (the key escaped as JSON requires).
  std::string MarshalJSON() const;
  // Reads the raw bytes of one JSON value; see parammeta.cpp for the lenient
  // reading of malformed input. Fails only on input shorter than 2 bytes.
  util::Status UnmarshalJSON(std::string_view raw);

  // The expression's value under a configuration: no key gives true (false
  // when negated); otherwise the key's value read as a boolean, inverted
  // when negated.
  bool Enabled(const JSONObject& config) const;

  bool operator==(const ParamControllerExpression&) const = default;

  std::string fieldName;
  bool negate = false;
};

void EncodeJSON(vxjson::Writer& w, const ParamControllerExpression& e);
void DecodeJSON(const JSONValue& j, ParamControllerExpression& e, vxjson::DecodeContext& c);

// One check of an exporter field, carried into the parameter's record.
struct ExporterFieldValidator {
  std::string Type;  // ExporterValidatorType
  JSONValue Value;
  std::string Message;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("type", &ExporterFieldValidator::Type),
                          Field("value", &ExporterFieldValidator::Value, vxjson::OmitEmpty),
                          Field("message", &ExporterFieldValidator::Message));
  }
  bool operator==(const ExporterFieldValidator&) const = default;
};

// Core types of the sensor ("vx:type").
inline constexpr std::string_view CoreTypeBoolean = "Boolean";
inline constexpr std::string_view CoreTypePassword = "Password";
inline constexpr std::string_view CoreTypeFile = "File";
inline constexpr std::string_view CoreTypeSet = "Set";
inline constexpr std::string_view CoreTypeText = "Text";
inline constexpr std::string_view AccessReadWrite = "ReadWrite";
inline constexpr std::string_view AccessWriteOnly = "WriteOnly";

struct ParamMetadata {
  std::string AccessType;
  ParamControllerExpression Controller;
  std::string InternalController;
  std::string Description;
  std::string Name;
  bool Mandatory = false;
  std::string Summary;
  std::string CoreType;
  std::string Encoding;
  std::string AccountType;
  std::string Type;
  std::optional<std::vector<std::string>> Choices;
  bool MultiValuedCsv = false;
  bool DeviceSpecific = false;
  bool SystemSetting = false;
  std::string Validator;
  std::vector<ExporterFieldValidator> ExporterValidators;  // never serialised
  bool RequiresReboot = false;
  JSONValue DefaultValue;
  std::optional<int64_t> Minimum;
  std::optional<int64_t> Maximum;
  std::optional<std::vector<std::string>> Enum;
  std::string Format;
  std::vector<JSONObject> OneOf;
  bool WriteOnly = false;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using P = ParamMetadata;
    return vxjson::Fields(Field("vx:accessType", &P::AccessType, OmitEmpty), Field("vx:controller", &P::Controller),
                          Field("vx:internalController", &P::InternalController, OmitEmpty),
                          Field("vx:description", &P::Description, OmitEmpty), Field("vx:name", &P::Name, OmitEmpty),
                          Field("vx:mandatory", &P::Mandatory), Field("vx:summary", &P::Summary, OmitEmpty),
                          Field("vx:type", &P::CoreType, OmitEmpty), Field("vx:encoding", &P::Encoding, OmitEmpty),
                          Field("vx:accountType", &P::AccountType, OmitEmpty), Field("type", &P::Type, OmitEmpty),
                          Field("vx:choices", &P::Choices, OmitEmpty), Field("vx:multiValuedCSV", &P::MultiValuedCsv),
                          Field("vx:deviceSpecific", &P::DeviceSpecific), Field("vx:systemSetting", &P::SystemSetting),
                          Field("vx:validator", &P::Validator), Field("vx:requiresReboot", &P::RequiresReboot),
                          Field("vx:default", &P::DefaultValue, OmitEmpty), Field("minimum", &P::Minimum, OmitEmpty),
                          Field("maximum", &P::Maximum, OmitEmpty), Field("enum", &P::Enum, OmitEmpty),
                          Field("format", &P::Format, OmitEmpty), Field("oneOf", &P::OneOf, OmitEmpty),
                          Field("writeOnly", &P::WriteOnly, OmitEmpty));
  }

  bool IsPassword() const { return CoreType == CoreTypePassword; }
  bool IsFile() const { return CoreType == CoreTypeFile; }
  // Whether the sensor never reports the value back: a password, a
  // write-only access type or the JSON Schema writeOnly flag.
  bool IsSecret() const { return IsPassword() || WriteOnly || AccessType == AccessWriteOnly; }
  vxjson::JSONType GetJSONType() const;
  std::shared_ptr<ParamMetadata> Clone() const { return std::make_shared<ParamMetadata>(*this); }

  bool operator==(const ParamMetadata&) const = default;
};

using ParamMetadataPtr = std::shared_ptr<ParamMetadata>;
// Parameter key to record; records are held by reference.
using ConfigMetaMap = std::map<std::string, ParamMetadataPtr, std::less<>>;

// One correction: a key and a raw JSON object decoded onto its record.
struct PropertyMutation {
  std::string Key;
  std::string Mutation;
};
using PropertyMutations = std::vector<PropertyMutation>;

class ConfigMetadata;
using ConfigMetadataPtr = std::shared_ptr<ConfigMetadata>;

inline constexpr int64_t CurrentMetadataRevision = 1;

// The chain of controllers is followed at most this many links deep; a
// longer chain disables the parameter.
inline constexpr int MaxControllerDepth = 32;

class ConfigMetadata {
 public:
  std::string ID;            // "$id"
  std::string Schema;        // "$schema"
  int64_t Revision = 0;      // server-side corrections applied by Migrate; not serialised
  std::string Description;   // "description"
  std::string Type;          // "type"
  ConfigMetaMap Properties;  // "properties"

  // A document of type "object" without parameters.
  static ConfigMetadataPtr New();

  // Decodes a document. A controller expression shorter than 2 bytes fails
  // the whole document.
  static util::Result<ConfigMetadataPtr> Decode(std::string_view json);
  util::Result<std::string> Encode(bool pretty = false) const;

  // An independent copy (every entry record copied).
  ConfigMetadataPtr Clone() const;

  // The entry of the key, or of its numbered file family
  // ("input-file-id.3" -> "input-file-id.*"); nullptr when none.
  const ParamMetadata* Find(std::string_view key) const;
  ParamMetadata* FindMutable(std::string_view key);

  // Find for the keys of a walk in ascending key order (an object's
  // entries): each lookup goes on from where the last one stopped in the
  // properties, which are in key order too, so a thousand keys cost one
  // walk of both instead of a thousand searches. A key below the last one
  // is searched for. The schema stays unchanged while the finder is used.
  class OrderedFinder {
   public:
    explicit OrderedFinder(const ConfigMetadata& md) : md_(md), at_(md.Properties.begin()) {}
    const ParamMetadata* Find(std::string_view key);

   private:
    const ConfigMetadata& md_;
    ConfigMetaMap::const_iterator at_;
    std::string_view last_;
  };

  // A corrected copy: each list in order (an empty argument means the one
  // list PropertyChanges).
  ConfigMetadataPtr ApplyMutations(const std::vector<PropertyMutations>& lists = {}) const;
  // A copy with the server's file-valued virtual parameters.
  ConfigMetadataPtr InjectVirtualProps() const;

  bool HasAnyOf(const std::vector<std::string>& keys) const;
  bool HasGCS() const;
  bool HasKafkaAVRO() const;
  bool HasZPCAP() const;
  bool HasYara() const;
  bool HasSuricata() const;
  bool HasAdvSuricata() const;
  bool HasAdvSuricataPhase2() const;

  // A copy of the receiver with the other's header and entries laid over it.
  ConfigMetadataPtr Merge(const ConfigMetadata* other) const;
  // Brings the document to CurrentMetadataRevision in place.
  void Migrate();

  // (plain part, file part) of a configuration.
  std::pair<JSONObject, JSONObject> ExtractFileProps(const JSONObject& config) const;

  bool Enabled(const JSONObject& config, std::string_view key) const;
  bool EnabledProp(const JSONObject& config, const ParamMetadata* param) const;

 private:
  bool EnabledPropVia(const JSONObject& config, const ParamMetadata* param, std::string_view key,
                      std::vector<std::string_view>& chain) const;
};

// The operations that accept absent metadata (nullptr).
ConfigMetadataPtr Clone(const ConfigMetadata* md);
ConfigMetadataPtr ApplyMutations(const ConfigMetadata* md, const std::vector<PropertyMutations>& lists = {});
ConfigMetadataPtr Merge(const ConfigMetadata* md, const ConfigMetadata* other);
bool HasAnyOf(const ConfigMetadata* md, const std::vector<std::string>& keys);
bool Enabled(const ConfigMetadata* md, const JSONObject& config, std::string_view key);

// ---- package tables ---------------------------------------------------------------

// Suricata resource file name to the virtual parameter that carries it.
const std::map<std::string, std::string, std::less<>>& SuricataResourcePropMap();
const vxjson::BoolMap& WellKnownOutboundPasswordConfigKeys();
const vxjson::BoolMap& WellKnownInboundPasswordConfigKeys();
const vxjson::BoolMap& WellKnownPasswordConfigKeys();
const std::vector<std::string>& SuricataDetectPropNames();
// The switches of the sensor packages whose presence marks a release with
// the advanced Suricata features (read from the embedded table).
const std::vector<std::string>& AdvancedSuricataInferredPropNames();
inline constexpr std::string_view DeprecatedAdvSuricataDetectPropName = "suricata.config.mode";
inline constexpr std::string_view AdvSuricataPhase2DetectPropName = "bro.export.files.max_size";
const PropertyMutations& PropertyChanges();

// Whether a registered internal controller exists, and its value.
std::optional<bool> EvalInternalController(std::string_view name, const JSONObject& config);

}  // namespace tavrin::metadata
