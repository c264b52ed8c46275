/*
 * Compares, combines and converts the access values, and moves them in and out of JSON. Ranking
 * rests on the order of kLevels and kActions: Merge returns the first entry that either side
 * holds, and the at-least test is built on Merge. Reading runs from DecodeJSON, which turns a
 * decoded value back into raw text, to UnmarshalJSON, and from there to Refuse for a text that
 * fits no accepted form. Writing a level or an action goes through MarshalJSON, which puts "none"
 * in place of an unknown text. The pointer overloads settle the null case and forward the rest to
 * the methods.
 */
#include "security/authz/permission.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>

#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/enforcement.h"
#include "lib/webctx/webctx.h"

namespace tavrin::security::authz {

namespace {

// Highest first; Merge walks this order.
constexpr std::array<std::string_view, 6> kLevels{"admin", "editor", "rules_editor", "viewer", "downloader", "none"};
// Highest first, since Action::Merge returns the first match. "none" is left out because the loops
// over this array fall through to it.
constexpr std::array<std::string_view, 3> kActions{"editor", "viewer", "downloader"};

// Bad stored values are worth a call stack when someone is chasing where
// they come from.
void MaybeLogStack() {
  if (!logctl::Authentication.DevOn()) return;
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += names ? names[i] : "?";
    text += '\n';
  }
  // backtrace_symbols returns one malloc block that holds both the array and its strings, so a
  // single free releases everything. On failure it returns null, which free accepts.
  std::free(names);
  logctl::Warnf("call stack:\n%s", text);
}

std::string Quoted(std::string_view v) { return util::Sprintf("\"%s\"", v); }

bool IsEmptyOrNone(std::string_view raw) {
  // The bare words count in any letter case. A quoted "none" does not match here, so callers that
  // accept it test for it themselves.
  return raw.empty() || raw == "\"\"" || util::EqualFold(raw, "null") || util::EqualFold(raw, "none");
}

// What a refused value reads as in the message: the raw text without the
// double quotes at either end.
std::string Stripped(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

util::Status Refuse(std::string_view format, std::string_view raw) {
  util::Error err(util::Sprintf(format, Stripped(raw)));
  // Logged ahead of the leniency check, so a bad value in a configuration file still leaves a
  // trace although the caller gets Ok.
  logctl::Errorf("%v", err);
  // Configuration files are read leniently: the field keeps its value.
  if (vxjson::ShouldSkipSchemaEnforcement()) return util::Ok();
  return util::Fail(webctx::HTTPError(400, err).ToError());
}

// The compact JSON text of a decoded value, for the raw-text readers.
std::string RawText(const vxjson::JSONValue& j) { return vxjson::Encode(j, {.trailing_newline = false}).value_or(""); }

const util::Error kNilLevel("nil permission level");
const util::Error kNilAction("nil action");
const util::Error kNilAdmin("nil tavrin admin settings");

}  // namespace

// ---- PermissionLevel ---------------------------------------------------------

bool PermissionLevel::IsValid() const {
  for (auto l : kLevels)
    if (value_ == l) return true;
  return false;
}

// Spelling must match kLevels exactly, so "viewer" merged with "Admin" gives "viewer".
PermissionLevel PermissionLevel::Merge(const PermissionLevel& other) const {
  for (auto l : kLevels)
    if (value_ == l || other.value_ == l) return PermissionLevel(std::string(l));
  return LevelNone;
}

// The receiver is at least as high as the other exactly when merging the two gives the receiver
// back. For "viewer" against "rules_editor" the merge gives "rules_editor", so the result is
// false. The receiver is normalised first because Merge never returns an unknown text: "foo" would
// otherwise fail even against "none".
bool PermissionLevel::IsGreaterThanOrEqualTo(const PermissionLevel& other) {
  if (!IsValid()) value_ = LevelNone.value_;
  return Merge(other) == *this;
}

MorskAccessLevel PermissionLevel::MorskAccessLevel() const {
  if (value_ == "admin") return std::string(MorskAccessSuperuser);
  if (value_ == "editor") return std::string(MorskAccessReadWrite);
  if (value_ == "rules_editor" || value_ == "viewer") return std::string(MorskAccessReadOnly);
  return "";
}

PermissionLevel PermissionLevel::SingleSensorLevel() const {
  // Has to come before the IsValid test, which would return "editor" unchanged.
  if (value_ == "editor") return LevelAdmin;
  if (IsValid()) return *this;
  return LevelNone;
}

util::Result<std::string> PermissionLevel::MarshalJSON() const {
  if (IsValid()) return Quoted(value_);
  logctl::Warnf("invalid permission level: '%v'", value_);
  MaybeLogStack();
  return Quoted(LevelNone.value_);
}

util::Status PermissionLevel::UnmarshalJSON(std::string_view raw) {
  // The order in which the texts are tried.
  static constexpr std::array<std::string_view, 6> kOrder{"editor",     "rules_editor", "viewer",
                                                          "downloader", "admin",        "none"};
  // The raw text is matched with its quotes on, and the stored value is the lower-case spelling
  // from kOrder. A quoted "ADMIN" is kept as admin, while a bare admin matches nothing and goes on
  // to Refuse.
  for (auto l : kOrder) {
    if (util::EqualFold(raw, Quoted(l))) {
      value_ = std::string(l);
      return util::Ok();
    }
  }
  if (IsEmptyOrNone(raw)) {
    value_ = LevelNone.value_;
    return util::Ok();
  }
  return Refuse("invalid permission level: '%v'", raw);
}

PermissionLevel Merge(const PermissionLevel* level, const PermissionLevel& other) {
  return level ? level->Merge(other) : other;
}

bool IsGreaterThanOrEqualTo(PermissionLevel* level, const PermissionLevel& other) {
  return level ? level->IsGreaterThanOrEqualTo(other) : true;
}

MorskAccessLevel ToMorskAccessLevel(const PermissionLevel* level) { return level ? level->MorskAccessLevel() : ""; }

PermissionLevel SingleSensorLevel(const PermissionLevel* level) {
  return level ? level->SingleSensorLevel() : LevelNone;
}

util::Result<std::string> MarshalJSON(const PermissionLevel* level) {
  if (!level) return util::Fail(kNilLevel);
  return level->MarshalJSON();
}

util::Status UnmarshalJSON(PermissionLevel* level, std::string_view raw) {
  if (!level) return util::Fail(kNilLevel);
  return level->UnmarshalJSON(raw);
}

// ---- Action ------------------------------------------------------------------

Action Action::Merge(const Action& other) const {
  for (auto a : kActions)
    if (value_ == a || other.value_ == a) return Action(std::string(a));
  return ActionNone;
}

PermissionLevel Action::PermissionLevel() const {
  // The three action names are also level names, so the text carries over unchanged. The level
  // type is qualified because inside this class PermissionLevel names the method.
  for (auto a : kActions)
    if (value_ == a) return security::authz::PermissionLevel(std::string(a));
  return LevelNone;
}

util::Result<std::string> Action::MarshalJSON() const {
  for (auto a : kActions)
    if (value_ == a) return Quoted(value_);
  // The empty text is an ordinary unset value here and is written quietly, whereas
  // PermissionLevel::MarshalJSON warns about it.
  if (!value_.empty() && value_ != "none") {
    logctl::Warnf("invalid action: '%v'", value_);
    MaybeLogStack();
  }
  return Quoted("none");
}

util::Status Action::UnmarshalJSON(std::string_view raw) {
  static constexpr std::array<std::string_view, 3> kOrder{"downloader", "viewer", "editor"};
  for (auto a : kOrder) {
    if (util::EqualFold(raw, Quoted(a))) {
      value_ = std::string(a);
      return util::Ok();
    }
  }
  // The quoted "none" is tested here because kOrder holds just the three ranked values.
  if (util::EqualFold(raw, "\"none\"") || IsEmptyOrNone(raw)) {
    value_ = ActionNone.value_;
    return util::Ok();
  }
  return Refuse("invalid action: '%v'", raw);
}

Action Merge(const Action* action, const Action& other) { return action ? action->Merge(other) : other; }

PermissionLevel ToPermissionLevel(const Action* action) { return action ? action->PermissionLevel() : LevelNone; }

util::Result<std::string> MarshalJSON(const Action* action) {
  if (!action) return util::Fail(kNilAction);
  return action->MarshalJSON();
}

util::Status UnmarshalJSON(Action* action, std::string_view raw) {
  if (!action) return util::Fail(kNilAction);
  return action->UnmarshalJSON(raw);
}

// ---- TavrinAdminSetting --------------------------------------------------------

util::Result<std::string> TavrinAdminSetting::MarshalJSON() const { return std::string(value ? "true" : "false"); }

util::Status TavrinAdminSetting::UnmarshalJSON(std::string_view raw) {
  if (util::EqualFold(raw, "\"true\"") || util::EqualFold(raw, "true")) {
    value = true;
    return util::Ok();
  }
  // Null and empty input read as false, so the flag is set only by an explicit true.
  if (util::EqualFold(raw, "\"false\"") || util::EqualFold(raw, "false") || IsEmptyOrNone(raw)) {
    value = false;
    return util::Ok();
  }
  return Refuse("invalid tavrin admin setting: '%s'", raw);
}

util::Result<std::string> MarshalJSON(const TavrinAdminSetting* setting) {
  if (!setting) return util::Fail(kNilAdmin);
  return setting->MarshalJSON();
}

util::Status UnmarshalJSON(TavrinAdminSetting* setting, std::string_view raw) {
  if (!setting) return util::Fail(kNilAdmin);
  return setting->UnmarshalJSON(raw);
}

// ---- record codecs -------------------------------------------------------------

void EncodeJSON(vxjson::Writer& w, const PermissionLevel& v) {
  // Both paths of MarshalJSON return a value, so the result can be dereferenced without a check.
  std::string text = *v.MarshalJSON();
  // The quotes are cut off because the writer adds its own: quoted "editor" has 8 characters, and
  // substr(1, 6) leaves the name.
  w.String(std::string_view(text).substr(1, text.size() - 2));
}

void DecodeJSON(const vxjson::JSONValue& j, PermissionLevel& v, vxjson::DecodeContext& c) {
  // Going back to JSON text gives strings their quotes again, which UnmarshalJSON needs to match a
  // level name.
  if (auto st = v.UnmarshalJSON(RawText(j)); !st) c.Fail(st.error());
}

void EncodeJSON(vxjson::Writer& w, const Action& v) {
  std::string text = *v.MarshalJSON();
  w.String(std::string_view(text).substr(1, text.size() - 2));
}

void DecodeJSON(const vxjson::JSONValue& j, Action& v, vxjson::DecodeContext& c) {
  if (auto st = v.UnmarshalJSON(RawText(j)); !st) c.Fail(st.error());
}

void EncodeJSON(vxjson::Writer& w, const TavrinAdminSetting& v) { w.Bool(v.value); }

// A JSON true arrives as bare text and the string "true" arrives quoted; UnmarshalJSON takes both.
void DecodeJSON(const vxjson::JSONValue& j, TavrinAdminSetting& v, vxjson::DecodeContext& c) {
  if (auto st = v.UnmarshalJSON(RawText(j)); !st) c.Fail(st.error());
}

}  // namespace tavrin::security::authz
