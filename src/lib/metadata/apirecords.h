// The records in which the server reads a sensor's own REST API: command
// descriptions with the access level each field needs, the package list
// with its package metadata, the software-update replies and the lists of
// Zeek logs, input files and CA bundles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::metadata {

// An access level: "read" < "rw" < "global-admins" < "system-only"; any
// other text (also "") ranks below all of them.
struct MorskApidNeededAccessLevel {
  // Kept exactly as received, even if it is no known level; only Rank gives it a meaning.
  std::string level;

  MorskApidNeededAccessLevel() = default;
  // Not explicit, like the next one, so plain text can be assigned to a field of this type. The
  // pointer form must not be given null, since std::string cannot be built from it.
  MorskApidNeededAccessLevel(std::string l) : level(std::move(l)) {}
  MorskApidNeededAccessLevel(const char* l) : level(l) {}

  int Rank() const;
  // Compares ranks, not text: "rw" (2000) covers "read" (1000) but not "global-admins" (4000). Two
  // unknown texts both rank 0, so each covers the other although == calls them different.
  bool IsGreaterThanOrEqualTo(const MorskApidNeededAccessLevel& other) const { return Rank() >= other.Rank(); }
  bool empty() const { return level.empty(); }
  std::string String() const { return level; }
  bool operator==(const MorskApidNeededAccessLevel&) const = default;
};
// Writes the level as a bare JSON string, not as an object with a "level" key. DecodeJSON reads
// the same form, so the two have to change together.
inline void EncodeJSON(vxjson::Writer& w, const MorskApidNeededAccessLevel& l) { w.String(l.level); }
// Leaves the reading to the string codec, which gets the caller's context. Unknown level names are
// not rejected here and simply rank 0 later.
inline void DecodeJSON(const vxjson::JSONValue& j, MorskApidNeededAccessLevel& l, vxjson::DecodeContext& c) {
  vxjson::Codec<std::string>::Decode(j, l.level, c);
}

// The constants are string views, and the level type has no implicit conversion from one. To build
// a level from a constant, go through std::string, as in std::string(AccessRW).
inline constexpr std::string_view AccessRead = "read";
inline constexpr std::string_view AccessRW = "rw";
inline constexpr std::string_view AccessGlobalAdmins = "global-admins";
inline constexpr std::string_view AccessSystemOnly = "system-only";

// One permitted value of a data field, paired with its explanation.
struct MorskApidDataFieldChoice {
  std::string Description;
  std::string Value;
  // The table ties each JSON key to the member that holds its value, and the records below all
  // follow this scheme. A member that is not listed does not travel, so a new one needs an entry
  // here as well as its declaration.
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("description", &MorskApidDataFieldChoice::Description),
                          Field("value", &MorskApidDataFieldChoice::Value));
  }
  bool operator==(const MorskApidDataFieldChoice&) const = default;
};

// Describes one input or output of a command. The same record serves parameters, request fields,
// response fields and variables, so a change here affects all four lists of MorskApidCommand.
struct MorskApidDataField {
  std::string Description;
  bool DeviceSpecific = false;
  bool Display = false;
  std::string Name;
  bool Required = false;
  std::string Type;
  std::vector<MorskApidDataFieldChoice> Choices;
  // Held as a JSON value and not as text, so a default can be a number, a boolean or a list just
  // as well as a string.
  vxjson::JSONValue Default;
  // An empty level ranks 0, so any level, even an unknown one, satisfies a field that names none.
  MorskApidNeededAccessLevel NeededAccessLevel;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using F = MorskApidDataField;
    return vxjson::Fields(Field("description", &F::Description), Field("device-specific", &F::DeviceSpecific),
                          Field("display", &F::Display), Field("name", &F::Name), Field("required", &F::Required),
                          Field("type", &F::Type), Field("choices", &F::Choices, OmitEmpty),
                          Field("default", &F::Default, OmitEmpty),
                          Field("needed-access-level", &F::NeededAccessLevel, OmitEmpty));
  }
  bool operator==(const MorskApidDataField&) const = default;
};

struct MorskApidResponse {
  std::string Description;
  int64_t Status = 0;
  std::string ServerUsageNotice;
  std::string UsageNotice;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using R = MorskApidResponse;
    return vxjson::Fields(Field("description", &R::Description), Field("status", &R::Status),
                          Field("server-usage-notice", &R::ServerUsageNotice, OmitEmpty),
                          Field("usage-notice", &R::UsageNotice, OmitEmpty));
  }
  bool operator==(const MorskApidResponse&) const = default;
};

// One command of the sensor's API with the fields it takes and returns. The keys are hyphenated,
// and the members that carry OmitEmpty are the hidden flag, the two notices and the description.
struct MorskApidCommand {
  bool IsHiddenAPI = false;
  std::string ServerUsageNotice;
  std::string UsageNotice;
  std::string Command;
  std::vector<std::string> Component;
  std::string Description;
  int64_t MetaVersion = 0;
  std::string Method;
  bool RequiresConfirmation = false;
  std::string Resource;
  std::vector<MorskApidDataField> Parameters;
  std::vector<MorskApidDataField> RequestFields;
  std::vector<MorskApidDataField> ResponseFields;
  std::vector<MorskApidResponse> Responses;
  std::string Schema;
  std::string Summary;
  std::vector<MorskApidDataField> Variables;
  // Takes part in == although it has no JSON key. A command that has it set therefore differs from
  // its own copy after encoding and decoding.
  std::string ResourceSubPath;  // not serialised

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using C = MorskApidCommand;
    return vxjson::Fields(Field("is-hidden-api", &C::IsHiddenAPI, OmitEmpty),
                          Field("server-usage-notice", &C::ServerUsageNotice, OmitEmpty),
                          Field("usage-notice", &C::UsageNotice, OmitEmpty), Field("command", &C::Command),
                          Field("component", &C::Component), Field("description", &C::Description, OmitEmpty),
                          Field("meta-version", &C::MetaVersion), Field("method", &C::Method),
                          Field("requires-confirmation", &C::RequiresConfirmation), Field("resource", &C::Resource),
                          Field("parameters", &C::Parameters), Field("request-fields", &C::RequestFields),
                          Field("response-fields", &C::ResponseFields), Field("responses", &C::Responses),
                          Field("schema", &C::Schema), Field("summary", &C::Summary),
                          Field("variables", &C::Variables));
  }
  bool operator==(const MorskApidCommand&) const = default;
};

// The two fields every reply to a command that needs confirmation carries
// after the command's own response fields.
const std::vector<MorskApidDataField>& ConfirmationCommandResponseFieldMD();

// Resource URL to the commands of that resource.
using EndpointList = std::map<std::string, std::vector<MorskApidCommand>>;
// Returns the complete map or the decoder's error, never a partly filled map. Being a std::map,
// the result is walked in the order of the URLs, not in the order of the text.
util::Result<EndpointList> DecodeEndpointList(std::string_view json);

// ---- packages -----------------------------------------------------------------------

struct BroPackagesConfiguration {
  vxjson::JSONValue Default;
  std::string Description;
  std::string FullDescription;
  std::string Key;
  std::string Name;
  std::string ShortDescription;
  std::string Summary;
  std::string Type;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using B = BroPackagesConfiguration;
    return vxjson::Fields(Field("default", &B::Default, OmitEmpty), Field("description", &B::Description, OmitEmpty),
                          Field("full_description", &B::FullDescription, OmitEmpty), Field("key", &B::Key),
                          Field("name", &B::Name), Field("short_description", &B::ShortDescription, OmitEmpty),
                          Field("summary", &B::Summary, OmitEmpty), Field("type", &B::Type));
  }
  bool operator==(const BroPackagesConfiguration&) const = default;
};

// Groups settings under a feature, which also has a default value and a type of its own. The
// nesting ends here: a configuration entry holds no further entries.
struct BroPackagesFeature {
  std::vector<BroPackagesConfiguration> Configuration;
  vxjson::JSONValue Default;
  std::string Description;
  std::string Key;
  std::string Name;
  std::string Summary;
  std::string Type;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using B = BroPackagesFeature;
    return vxjson::Fields(Field("configuration", &B::Configuration, OmitEmpty),
                          Field("default", &B::Default, OmitEmpty), Field("description", &B::Description, OmitEmpty),
                          Field("key", &B::Key), Field("name", &B::Name), Field("summary", &B::Summary, OmitEmpty),
                          Field("type", &B::Type));
  }
  bool operator==(const BroPackagesFeature&) const = default;
};

// What a package says about itself: settings that belong to it directly, and features with
// settings of their own. Code that has to reach every setting must walk both lists.
struct BroPackagesMeta {
  std::vector<BroPackagesConfiguration> Configuration;
  std::string Description;
  std::vector<BroPackagesFeature> Features;
  std::string Key;
  std::string Name;
  // Each label name leads to a list of texts. The map keeps the names sorted, so walking it does
  // not depend on the order in which they arrived.
  std::map<std::string, std::vector<std::string>> Labels;
  std::string Summary;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using B = BroPackagesMeta;
    return vxjson::Fields(Field("configuration", &B::Configuration, OmitEmpty),
                          Field("description", &B::Description, OmitEmpty), Field("features", &B::Features, OmitEmpty),
                          Field("key", &B::Key), Field("name", &B::Name), Field("labels", &B::Labels, OmitEmpty),
                          Field("summary", &B::Summary, OmitEmpty));
  }
  // Renames the keys of the package, its configuration and its features
  // (and theirs) through the parameter renames.
  void ToNewNames();
  bool operator==(const BroPackagesMeta&) const = default;
};

// Joins a package's state on the sensor with the metadata it carries. Name and PackageName are
// separate values under separate keys, "name" and "package_name", and Metadata has a Name of its
// own too.
struct MorskApidPackageInfo {
  std::string Name;
  std::string PackageName;
  bool Loaded = false;
  std::string Revision;
  bool Signed = false;
  std::string URL;
  std::string Version;
  BroPackagesMeta Metadata;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using P = MorskApidPackageInfo;
    return vxjson::Fields(Field("name", &P::Name), Field("package_name", &P::PackageName), Field("loaded", &P::Loaded),
                          Field("revision", &P::Revision), Field("signed", &P::Signed), Field("url", &P::URL),
                          Field("version", &P::Version), Field("metadata", &P::Metadata));
  }
  // Decided by the signature flag alone. Signed starts as false, so a default-constructed record
  // counts as custom.
  bool IsCustomPackage() const { return !Signed; }
  bool operator==(const MorskApidPackageInfo&) const = default;
};

// A list of package records held by reference.
class PackagesMeta {
 public:
  // Copying a PackagesMeta copies the pointers, not the records, so a change made through one copy
  // shows in the other. Decode fills in no null pointers, but Encode accepts them and writes null.
  std::vector<std::shared_ptr<MorskApidPackageInfo>> Packages;
  static util::Result<PackagesMeta> Decode(std::string_view json);
  // Returns the JSON array, or the writer's error if any record could not be written.
  util::Result<std::string> Encode() const;
  void ToNewNames();
};

// ---- software updates ------------------------------------------------------------------

struct MorskUpdateInfo {
  bool AutoUpdate = false;
  std::string Category;
  std::string Description;
  std::string ID;
  bool Pending = false;
  std::string Version;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using U = MorskUpdateInfo;
    return vxjson::Fields(Field("auto-update", &U::AutoUpdate), Field("category", &U::Category),
                          Field("description", &U::Description), Field("id", &U::ID), Field("pending", &U::Pending),
                          Field("version", &U::Version));
  }
  bool operator==(const MorskUpdateInfo&) const = default;
};
using MorskUpdatesResp = std::vector<MorskUpdateInfo>;

// Progress of an update as three independent flags plus a version number. Nothing in the type
// keeps the flags from being set together, so a reader has to test each one.
struct MorskUpdatingResp {
  bool Updating = false;
  bool DoneDownloading = false;
  bool IsError = false;
  int64_t Version = 0;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using U = MorskUpdatingResp;
    return vxjson::Fields(Field("updating", &U::Updating), Field("done_downloading", &U::DoneDownloading),
                          Field("is_error", &U::IsError), Field("version", &U::Version));
  }
  bool operator==(const MorskUpdatingResp&) const = default;
};

// Success starts as false, so a default-constructed reply does not pass for a successful one.
struct MorskUpdatesApplyResp {
  std::string Message;
  bool Success = false;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("message", &MorskUpdatesApplyResp::Message),
                          Field("success", &MorskUpdatesApplyResp::Success));
  }
  bool operator==(const MorskUpdatesApplyResp&) const = default;
};

// ---- other sensor lists ----------------------------------------------------------------

struct BroLog {
  std::string Category, Doc, Name, UIColor, URL;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("category", &BroLog::Category, OmitEmpty), Field("doc", &BroLog::Doc, OmitEmpty),
                          Field("name", &BroLog::Name, OmitEmpty), Field("ui_color", &BroLog::UIColor, OmitEmpty),
                          Field("url", &BroLog::URL, OmitEmpty));
  }
  bool operator==(const BroLog&) const = default;
};

// Only the hash, the entry count and the size carry OmitEmpty. Both numbers start at 0, so 0 may
// mean an empty input or simply a value that was not set.
struct BroInput {
  std::string ContentHash;
  std::string Description;
  int64_t Entries = 0;
  std::string Name;
  std::string Package;
  int64_t Size = 0;
  std::string Summary;
  bool Uploaded = false;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using B = BroInput;
    return vxjson::Fields(Field("content-hash", &B::ContentHash, OmitEmpty), Field("description", &B::Description),
                          Field("entries", &B::Entries, OmitEmpty), Field("name", &B::Name),
                          Field("package", &B::Package), Field("size", &B::Size, OmitEmpty),
                          Field("summary", &B::Summary), Field("uploaded", &B::Uploaded));
  }
  bool operator==(const BroInput&) const = default;
};

// None of the three keys carries OmitEmpty, and the checksum is plain text that this type neither
// parses nor compares with the bundle.
struct CABundle {
  std::string Name, URL, Checksum;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &CABundle::Name), Field("url", &CABundle::URL),
                          Field("checksum", &CABundle::Checksum));
  }
  bool operator==(const CABundle&) const = default;
};

}  // namespace tavrin::metadata
