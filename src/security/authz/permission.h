// Coarse access rights: the permission level of a user (globally and per
// sensor group), the default permission a user gets on new sensor groups,
// the access class of the sensors' own API, the administrator flag, and the
// three tri-state flags that tell the web UI what the current user may do
// with a record it shows.
//
// Texts that are not one of a type's values can be held (they come from
// stored rows and request bodies); where such a value is compared, merged or
// written it counts as "none". Operations that Go-style callers make on a
// missing value (an absent optional) are the free functions taking a pointer.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::security::authz {

// The access class the sensors' own API understands: "S" (superuser), "RW"
// (read-write), "RO" (read-only) or "" (no access).
using MorskAccessLevel = std::string;
inline constexpr std::string_view MorskAccessSuperuser = "S";
inline constexpr std::string_view MorskAccessReadWrite = "RW";
inline constexpr std::string_view MorskAccessReadOnly = "RO";

// A user's level, highest first: "admin", "editor", "rules_editor",
// "viewer", "downloader", "none".
class PermissionLevel {
 public:
  PermissionLevel() = default;
  PermissionLevel(std::string v) : value_(std::move(v)) {}  // NOLINT: a text value
  PermissionLevel(const char* v) : value_(v) {}             // NOLINT

  const std::string& String() const { return value_; }
  // Whether the text is one of the six levels.
  bool IsValid() const;

  // The higher of the two; "none" when neither is a level.
  PermissionLevel Merge(const PermissionLevel& other) const;
  // Whether this level is at least the other. A text that is not a level is
  // first replaced in place by "none", so it never outranks anything.
  bool IsGreaterThanOrEqualTo(const PermissionLevel& other);
  // "admin" "S"; "editor" "RW"; "rules_editor" and "viewer" "RO"; else "".
  security::authz::MorskAccessLevel MorskAccessLevel() const;
  // The level beside a single sensor: "editor" becomes "admin"; the other
  // levels stay; anything else is "none".
  PermissionLevel SingleSensorLevel() const;

  // The level as a JSON string; a text that is not a level is written as
  // "none" after a warning naming it.
  util::Result<std::string> MarshalJSON() const;
  // Reads a level from raw JSON (see the .cpp for the accepted forms). A
  // value that is no level is logged and refused with an HTTP 400 error,
  // except while configuration files are read (vxjson's skip of schema
  // enforcement), when the level is left unchanged.
  util::Status UnmarshalJSON(std::string_view raw);

  bool operator==(const PermissionLevel&) const = default;
  util::FmtArg ToFmtArg() const { return util::FmtArg::String(value_); }

 private:
  std::string value_;
};

inline const PermissionLevel LevelAdmin{"admin"}, LevelEditor{"editor"}, LevelRulesEditor{"rules_editor"},
    LevelViewer{"viewer"}, LevelDownloader{"downloader"}, LevelNone{"none"};

// The forms of a missing level: Merge gives the other level unchanged;
// IsGreaterThanOrEqualTo is true; MorskAccessLevel ""; SingleSensorLevel
// "none"; MarshalJSON and UnmarshalJSON fail with "nil permission level".
PermissionLevel Merge(const PermissionLevel* level, const PermissionLevel& other);
bool IsGreaterThanOrEqualTo(PermissionLevel* level, const PermissionLevel& other);
MorskAccessLevel ToMorskAccessLevel(const PermissionLevel* level);
PermissionLevel SingleSensorLevel(const PermissionLevel* level);
util::Result<std::string> MarshalJSON(const PermissionLevel* level);
util::Status UnmarshalJSON(PermissionLevel* level, std::string_view raw);

// The default permission on new sensor groups, highest first: "editor",
// "viewer", "downloader", "none"; the empty text stands for "none".
class Action {
 public:
  Action() = default;
  Action(std::string v) : value_(std::move(v)) {}  // NOLINT: a text value
  Action(const char* v) : value_(v) {}             // NOLINT

  const std::string& String() const { return value_; }

  // The higher of the two; "none" when neither is "editor", "viewer" or
  // "downloader".
  Action Merge(const Action& other) const;
  // "editor", "viewer" and "downloader" give the level of that name;
  // anything else "none".
  security::authz::PermissionLevel PermissionLevel() const;

  // The value as a JSON string: "" is written "none"; another text that is
  // not a value is written "none" after a warning naming it.
  util::Result<std::string> MarshalJSON() const;
  // As PermissionLevel::UnmarshalJSON, with this type's values.
  util::Status UnmarshalJSON(std::string_view raw);

  bool operator==(const Action&) const = default;
  util::FmtArg ToFmtArg() const { return util::FmtArg::String(value_); }

 private:
  std::string value_;
};

inline const Action ActionEditor{"editor"}, ActionViewer{"viewer"}, ActionDownloader{"downloader"}, ActionNone{"none"};

// The forms of a missing action: Merge gives the other value unchanged;
// PermissionLevel "none"; MarshalJSON and UnmarshalJSON fail with
// "nil action".
Action Merge(const Action* action, const Action& other);
PermissionLevel ToPermissionLevel(const Action* action);
util::Result<std::string> MarshalJSON(const Action* action);
util::Status UnmarshalJSON(Action* action, std::string_view raw);

// The flag that marks a user as a server administrator; JSON true or false.
struct TavrinAdminSetting {
  bool value = false;

  util::Result<std::string> MarshalJSON() const;
  // The JSON string "true" and the literal true (any case) read true; the
  // string "false", the literal false, null, none, "" and empty input read
  // false; anything else is refused as a level is.
  util::Status UnmarshalJSON(std::string_view raw);

  bool operator==(const TavrinAdminSetting&) const = default;
};

inline const TavrinAdminSetting TavrinAdminTrue{true}, TavrinAdminFalse{false};

// The forms of a missing flag: both fail with "nil tavrin admin settings".
util::Result<std::string> MarshalJSON(const TavrinAdminSetting* setting);
util::Status UnmarshalJSON(TavrinAdminSetting* setting, std::string_view raw);

// What the current user may do with a record shown to the UI; each flag is
// written only when set. Embedded (vxjson::Inline) in the records shown.
struct DisplayPermissions {
  vxjson::TriBool AllowEdit = vxjson::TriBoolNull;
  vxjson::TriBool AllowDelete = vxjson::TriBoolNull;
  vxjson::TriBool AllowRead = vxjson::TriBoolNull;

  void SetAllowEdit(bool v) { AllowEdit = vxjson::OptionalBool(v); }
  void SetAllowDelete(bool v) { AllowDelete = vxjson::OptionalBool(v); }
  void SetAllowRead(bool v) { AllowRead = vxjson::OptionalBool(v); }

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    using D = DisplayPermissions;
    return vxjson::Fields(Field("view.allow_edit", &D::AllowEdit, OmitEmpty),
                          Field("view.allow_delete", &D::AllowDelete, OmitEmpty),
                          Field("view.allow_read", &D::AllowRead, OmitEmpty));
  }
  bool operator==(const DisplayPermissions&) const = default;
};

// Record codecs: the values travel through the same MarshalJSON and
// UnmarshalJSON as above (a refusal is the decoding's error).
void EncodeJSON(vxjson::Writer& w, const PermissionLevel& v);
void DecodeJSON(const vxjson::JSONValue& j, PermissionLevel& v, vxjson::DecodeContext& c);
void EncodeJSON(vxjson::Writer& w, const Action& v);
void DecodeJSON(const vxjson::JSONValue& j, Action& v, vxjson::DecodeContext& c);
void EncodeJSON(vxjson::Writer& w, const TavrinAdminSetting& v);
void DecodeJSON(const vxjson::JSONValue& j, TavrinAdminSetting& v, vxjson::DecodeContext& c);

}  // namespace tavrin::security::authz
