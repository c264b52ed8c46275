// The Suricata policy model: a policy with its rule sources, modifier files
// and single modifiers, the defaults of new policies, the stored rules and
// build errors, and the domain operations on them (validation, defaults,
// merging into a sensor configuration, mirroring file-backed inputs and
// turning records into the rule-set builder's resources). The JSON forms are
// those of the REST API. None of the operations takes a lock: the caller
// owns the record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/crypter.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"

namespace tavrin::fileapi {
class Reader;
class FsFile;
}  // namespace tavrin::fileapi
namespace tavrin::metadata {
class ConfigMetadata;
}

namespace tavrin::domain {

using util::TimePoint;
using vxjson::JSONObject;
using vxjson::JSONValue;

// A JSON document kept as its compact text and embedded as JSON (not as a
// string) in the record's JSON form; empty text is written as null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};
void EncodeJSON(vxjson::Writer& w, const RawJSON& v);
void DecodeJSON(const JSONValue& j, RawJSON& v, vxjson::DecodeContext& c);

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The two rule-management switches of a policy; both keys are always
// written, an absent switch as null.
struct SuricataConfig {
  std::optional<bool> EnableFlowbits;
  std::optional<bool> DeleteDisabledRules;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("srmEnableFlowBits", &SuricataConfig::EnableFlowbits),
                          Field("srmDeleteDisabledRules", &SuricataConfig::DeleteDisabledRules));
  }
  // The record as a JSON object map (absent switches as null values).
  util::Result<JSONObject> Unmarshal() const;
  util::Result<std::string> Marshal() const;
  bool operator==(const SuricataConfig&) const = default;
};

// Every switch the patch sets replaces the base's: (merged, its JSON text).
util::Result<std::pair<SuricataConfig, std::string>> PatchSuricataConfig(const SuricataConfig& base,
                                                                         const SuricataConfig& patch);

// The common reading of a source or a modifier file by ToSuricataResources.
class SuricataResourceRecord {
 public:
  virtual ~SuricataResourceRecord() = default;
  virtual int64_t ResourceID() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual std::string ResourceURL() const = 0;
  virtual std::string ResourceName() const = 0;
  virtual const HeaderMap* GetHeaders() const = 0;
};

struct SuricataModifierFile final : SuricataResourceRecord {
  int64_t ID = 0;
  int64_t SuricataPolicyID = 0;  // not in JSON
  std::optional<int64_t> FileID;
  bool Enabled = false;
  std::string Status;
  std::string Name;  // "enable.conf", "disable.conf" or "modify.conf"
  std::string URL;   // the "file" URL of the local mirror
  TimePoint CreatedAt{};
  std::string CreatedBy;
  std::optional<TimePoint> UpdatedAt;
  std::string UpdatedBy;

  template <class M = SuricataModifierFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &M::ID), Field("fileId", &M::FileID, OmitEmpty), Field("enabled", &M::Enabled),
                          Field("status", &M::Status), Field("name", &M::Name), Field("url", &M::URL),
                          Field("created", &M::CreatedAt), Field("created_by", &M::CreatedBy),
                          Field("last_modified", &M::UpdatedAt, OmitEmpty), Field("modified_by", &M::UpdatedBy));
  }

  // Checks the name against the modifier-file table and, for an enabled
  // file, gives it the "file" URL <dir>/<file id> of the mirror.
  util::Status Validate(std::string_view mirror_dir);
  // Writes the content to the mirror path of URL; nothing without content.
  util::Status Mirror(fileapi::Reader* content) const;

  int64_t ResourceID() const override { return ID; }
  bool IsEnabled() const override { return Enabled; }
  std::string ResourceURL() const override { return URL; }
  std::string ResourceName() const override { return Name; }
  const HeaderMap* GetHeaders() const override { return nullptr; }
  bool operator==(const SuricataModifierFile&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(SuricataModifierFile);

// Source kinds as stored.
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceURL = "url";
inline constexpr std::string_view kSourceCrowdStrike = "CRWD";
inline constexpr std::string_view kSourceETPro = "et-pro";
inline constexpr std::string_view kSourceETProCloud = "et-pro-cloud";

struct SuricataSource final : SuricataResourceRecord {
  int64_t ID = 0;
  int64_t SuricataPolicyID = 0;  // not in JSON
  std::optional<int64_t> FileID;
  std::string Filename;
  HeaderMap Headers;
  std::string Name;
  std::string EntityType;
  std::string Notes;
  std::string URL;
  bool Enabled = false;
  TimePoint CreatedAt{};
  std::string CreatedBy;
  std::optional<TimePoint> UpdatedAt;
  std::string UpdatedBy;

  template <class S = SuricataSource>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &S::ID), Field("fileId", &S::FileID, OmitEmpty),
                          Field("filename", &S::Filename, OmitEmpty), Field("headers", &S::Headers, OmitEmpty),
                          Field("name", &S::Name), Field("entityType", &S::EntityType), Field("notes", &S::Notes),
                          Field("url", &S::URL), Field("enabled", &S::Enabled), Field("created", &S::CreatedAt),
                          Field("created_by", &S::CreatedBy), Field("last_modified", &S::UpdatedAt, OmitEmpty),
                          Field("modified_by", &S::UpdatedBy));
  }

  // Keeps only the last path element of Name, checks the kind and, for a
  // "file" source, sets the mirror URL <dir>/<hash>/<file name>.
  util::Status Validate(std::string_view mirror_dir, std::string_view hash, std::string_view file_name);
  // Writes the content for an enabled "file" source; nothing otherwise.
  util::Status Mirror(fileapi::Reader* content) const;

  // Secret header values (the CrowdStrike "clientSecret") encrypted for
  // storage: each value that is not yet in the stored-secret form is
  // encrypted, and a redaction marker handed back by a client takes the
  // value of `stored` (the record as stored) for that header.
  util::Status SealSecretHeaders(const StringCrypter& crypter, const SuricataSource* stored);
  // The plain header values for a fetch.
  util::Status OpenSecretHeaders(const StringCrypter& crypter);
  // A copy for replies, logs and audit bodies: secret header values replaced
  // by "**REDACTED**".
  SuricataSource Redacted() const;

  int64_t ResourceID() const override { return ID; }
  bool IsEnabled() const override { return Enabled; }
  std::string ResourceURL() const override { return URL; }
  std::string ResourceName() const override { return Name; }
  const HeaderMap* GetHeaders() const override { return &Headers; }
  bool operator==(const SuricataSource&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(SuricataSource);

// Whether a header of a source carries a secret (compared ignoring case).
bool IsSecretSourceHeader(std::string_view name);

struct SuricataPolicy {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> TenantID;
  std::string Description;
  std::string HomeNet;
  std::optional<int64_t> ClassificationFileID;
  std::optional<int64_t> ConfigFileID;
  std::optional<int64_t> ReferenceFileID;
  std::optional<int64_t> RulesFileID;
  std::optional<int64_t> ThresholdFileID;
  std::vector<SuricataModifierFile> ModifierFiles;
  std::vector<SuricataSource> Sources;
  bool RulesAutomation = false;
  RawJSON Settings;
  SuricataConfig Config;
  bool UseModifierFiles = false;
  std::string CreatedBy, UpdatedBy;
  TimePoint CreatedAt{}, UpdatedAt{};

  template <class P = SuricataPolicy>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &P::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &P::Description, Max(kMaxTextLength)));
  }

  template <class P = SuricataPolicy>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("id", &P::ID), Field("name", &P::Name), Field("tenantID", &P::TenantID),
        Field("description", &P::Description), Field("homeNet", &P::HomeNet),
        Field("suricata-classification-file-id", &P::ClassificationFileID),
        Field("suricata-yaml-file-id", &P::ConfigFileID), Field("suricata-reference-file-id", &P::ReferenceFileID),
        Field("suricata-file-id", &P::RulesFileID), Field("suricata-threshold-file-id", &P::ThresholdFileID),
        Field("modifierFiles", &P::ModifierFiles), Field("sources", &P::Sources),
        Field("rulesAutomation", &P::RulesAutomation), Field("settings", &P::Settings), Field("config", &P::Config),
        Field("useModifierFiles", &P::UseModifierFiles), Field("createdBy", &P::CreatedBy),
        Field("updatedBy", &P::UpdatedBy), Field("createdAt", &P::CreatedAt), Field("updatedAt", &P::UpdatedAt));
  }

  // The five file-id properties and their ids (absent ones included).
  std::map<std::string, std::optional<int64_t>> GetFileIDs() const;
  // Writes the known settings and the five file ids (decimal text, "" for
  // none) into a sensor configuration.
  util::Status Merge(JSONObject& configuration) const;
  // Checks the name and keeps only the settings the configuration filter
  // accepts against the metadata.
  util::Status Validate(const metadata::ConfigMetadata* md);
  // Fills missing settings from the defaults; stored values win.
  util::Status ApplyDefaultSettings(const JSONObject& defaults);
  util::Result<JSONObject> UnmarshalSettings() const;
  util::Status UnmarshalConfig(std::string_view text);
  // Absent switches become false.
  util::Status ApplyDefaultConfig();
};
VXJSON_OUT_OF_LINE_CODEC(SuricataPolicy);

// The content of a new policy.
struct SuricataDefaults {
  JSONObject Settings;
  SuricataConfig Config;
  std::vector<SuricataModifierFile> ModifierFiles;
  std::vector<SuricataSource> Sources;
  bool UseModifierFiles = false;
  std::string HomeNet;
  bool RulesAutomation = false;

  template <class D = SuricataDefaults>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("settings", &D::Settings), Field("srm", &D::Config),
                          Field("modifier_files", &D::ModifierFiles), Field("sources", &D::Sources),
                          Field("useModifierFiles", &D::UseModifierFiles), Field("homeNet", &D::HomeNet),
                          Field("rulesAutomation", &D::RulesAutomation));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SuricataDefaults);

struct CopySuricataPolicyParams {
  std::string Name;
  std::string Description;
  std::optional<std::string> TenantID;
  // An empty name makes the copy's name from the source's.
  static constexpr auto ValidationRules() {
    using namespace validate;
    using C = CopySuricataPolicyParams;
    return Rules(Rule("name", &C::Name, Max(kMaxNameLength)), Rule("description", &C::Description, Max(kMaxTextLength)));
  }
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using C = CopySuricataPolicyParams;
    return vxjson::Fields(Field("name", &C::Name), Field("description", &C::Description),
                          Field("tenantID", &C::TenantID));
  }
};

struct SuricataError {
  std::string Type;
  std::map<std::string, JSONValue> Properties;
  std::string Message;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("type", &SuricataError::Type), Field("properties", &SuricataError::Properties),
                          Field("message", &SuricataError::Message));
  }
};

struct SuricataErrors {
  std::map<std::string, SuricataError> Modifiers;
  std::map<std::string, SuricataError> Sources;
  std::vector<std::string> Output;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("modifiers", &SuricataErrors::Modifiers), Field("sources", &SuricataErrors::Sources),
                          Field("output", &SuricataErrors::Output, vxjson::NullIfEmpty));
  }
};

// One stored rule of a policy's last build: the rule's own JSON keys with
// these members at the same level ("filename" is this record's).
struct SuricataRule {
  updater::suricata::Rule Rule;
  int64_t ID = 0;
  std::string Classtype;
  std::string Filename;
  std::string Message;
  std::string RawOptions;
  std::string Revision;
  std::string SID;
  TimePoint UpdatedAt{};
};
void EncodeJSON(vxjson::Writer& w, const SuricataRule& v);
void DecodeJSON(const JSONValue& j, SuricataRule& v, vxjson::DecodeContext& c);

// One page of a rule search.
struct SuricataRules {
  std::vector<SuricataRule> Items;
  int64_t TotalItemCount = 0;  // rules matching the search
  int64_t TotalPageCount = 0;
  int64_t TotalRuleCount = 0;  // all rules of the policy
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = SuricataRules;
    return vxjson::Fields(Field("items", &R::Items), Field("totalItemCount", &R::TotalItemCount),
                          Field("totalPageCount", &R::TotalPageCount), Field("totalRuleCount", &R::TotalRuleCount));
  }
};

// A resource that something still uses: "unable to remove %s: resource in
// use". Carried as the payload of the error (found with As<>).
struct ResourceInUseError {
  std::string ResourceName;  // "SuricataPolicy", "Connector"
  std::string ResourceID;
  std::string Error() const;
};
util::Error NewResourceInUseError(std::string resource_name, std::string resource_id);

// ---- single modifiers ---------------------------------------------------------------

struct SuricataModifier {
  std::optional<updater::suricata::Modifier> Modifier;
  int64_t ID = 0;
  int64_t PolicyID = 0;  // not in JSON
  std::string Comment;
  std::string CreatedBy, UpdatedBy;
  TimePoint CreatedAt{}, UpdatedAt{};

  util::Status Validate();
  // Refuses control characters in the match and change keys and values, and
  // in the comment any but line feeds and tabs: each would end a line of the
  // modifier file and start a modifier of its own there.
  util::Status ValidateText() const;
  // The comment as "# " lines, then the modifier's one-line text.
  std::string String() const;
};
void EncodeJSON(vxjson::Writer& w, const SuricataModifier& v);
void DecodeJSON(const JSONValue& j, SuricataModifier& v, vxjson::DecodeContext& c);

// The modifiers' texts, one per line, no final line feed.
std::string String(const std::vector<SuricataModifier>& modifiers);

// ---- builder resources ------------------------------------------------------------------

// Where the local copy of a file-backed entry lies, derived from the mirror
// directory and what the store knows of the file (never from a stored URL):
// <dir>/<file id> for a modifier file, <dir>/<hash>/<file name> for a file
// source, whose hash and name must each be one plain path element
// ("invalid file name for source file %q" with the source's name).
std::string ModifierFileMirrorPath(std::string_view dir, int64_t file_id);
util::Result<std::string> SourceMirrorPath(std::string_view dir, std::string_view hash, std::string_view file_name,
                                           std::string_view source_name);
// "file://" and the absolute path in URL form.
std::string FileURL(std::string_view path);

// Resource name or source kind to builder input kind; nullopt when unknown.
std::optional<updater::suricata::ResourceType> UpdaterResourceType(std::string_view name);

// The enabled records as builder resources, in order; a record whose URL
// does not parse is logged and left out.
std::vector<updater::suricata::Resource> ToSuricataResources(const std::vector<const SuricataResourceRecord*>& records);

// A plain modifier file (one match per line) in the modifier language: the
// file's action ("-", "+", "~" by its name) in front of every match line.
// Files of other names come back unread. The input is closed when read.
util::Result<std::unique_ptr<fileapi::FsFile>> AugmentSuricataModifierFileContent(
    std::string_view path, std::unique_ptr<fileapi::FsFile> content);

}  // namespace tavrin::domain
