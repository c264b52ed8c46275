/*
 * Decides which JSON keys are secret and builds copies and debug texts of bodies with those values
 * replaced. The registered names and patterns live in one process-wide registry: changes take its
 * mutex exclusively, lookups and renderings take it shared. A key is lower-cased, then looked up
 * among the fixed names, the registered names and last the patterns. FilterObject and FilterValue
 * call each other down a body and take no lock themselves, so their caller must hold it for the
 * whole walk.
 */
#include "lib/vxjson/redact.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/globals/devmode.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/pathmatch.h"

namespace tavrin::vxjson {

namespace {

// Brackets or a backslash alone make no pattern: "[b" is a plain name, while "*[a" is a pattern
// and has to be well formed.
bool IsPattern(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

struct Registry {
  // Entries must be in lower case, since they are looked up with the lowered key. Being const,
  // they need no lock and survive a reset.
  const BoolMap other_passwords{{"cur_password", true},
                                {"passcode_2fa", true},
                                {"passcode", true},
                                {"password", true},
                                {"webhook_url", true},
                                {"auth_token", true},
                                {"auth_username", true},
                                {"webhook_notification_secrets", true},
                                {"slack_notification_webhook_url", true}};
  // Not recursive: code that holds mu must not call a function that takes it again, such as
  // IsSecretKey.
  std::shared_mutex mu;
  // Presence makes a name secret; the boolean is merely kept for the dump.
  BoolMap names;     // guarded by mu
  BoolMap patterns;  // guarded by mu

  // Under a hold of mu (either kind).
  bool Registered(std::string_view lowered) const {
    if (names.Contains(lowered)) return true;
    // Patterns are tried one after another, so a key that is not secret costs a match against each
    // of them.
    for (const auto& [pattern, _] : patterns) {
      auto m = PathMatch(pattern, lowered);
      if (m && *m) return true;
    }
    return false;
  }
  bool Secret(std::string_view key) const {
    const std::string lowered = util::ToLower(key);
    return other_passwords.Contains(lowered) || Registered(lowered);
  }
};

Registry& R() {
  // A function-local static is built once even when threads race for it, and as it is never
  // deleted, it can still be used while static objects are destroyed.
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

// Under a shared hold: the value with every secret inside it replaced.
JSONValue FilterValue(const Registry& r, const JSONValue& v);

JSONObject FilterObject(const Registry& r, const JSONObject& body) {
  JSONObject::Rep out;
  out.reserve(body.size());
  for (const auto& [key, value] : body) {
    // The key is judged before its value is looked at, so a secret object or list is replaced
    // whole and not descended into. The key keeps its own spelling.
    if (r.Secret(key))
      out.emplace_back(key, JSONValue(std::string(kRedacted)));
    else
      out.emplace_back(key, FilterValue(r, value));
  }
  return JSONObject::FromEntries(std::move(out));
}

JSONValue FilterValue(const Registry& r, const JSONValue& v) {
  if (const JSONObject* o = v.object_if()) {
    // An absent object is returned as it is instead of being rebuilt from no entries; absent lists
    // below are treated alike.
    if (o->IsAbsent()) return v;
    return JSONValue(FilterObject(r, *o));
  }
  if (const JSONArray* a = v.array_if()) {
    if (a->IsAbsent()) return v;
    JSONArray out = JSONArray::New();
    // List items have no key of their own, so a plain text in a list is copied, and secrets are
    // found in the objects among the items.
    for (const JSONValue& item : *a) out.Append(FilterValue(r, item));
    return JSONValue(std::move(out));
  }
  return v;
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool AddSplatPassword(std::string_view name) {
  Registry& r = R();
  std::string lowered = util::ToLower(name);
  std::unique_lock hold(r.mu);
  if (!IsPattern(lowered)) {
    // A name loaded earlier with false counts as registered too, and its boolean stays as it was.
    if (r.names.Contains(lowered)) return false;
    r.names.Set(std::move(lowered), true);
    return true;
  }
  if (r.patterns.Contains(lowered)) return false;
  // The text "x" is arbitrary: the call serves to learn whether the pattern is well formed, and
  // whether it matches does not matter.
  if (!PathMatch(lowered, "x")) return false;
  r.patterns.Set(std::move(lowered), true);
  return true;
}

util::Result<std::string> DumpPasswordsAsJSON() {
  Registry& r = R();
  JSONObject::Rep entries;
  {
    // The entries are copied under the hold and encoded after it. Names never contain "*" or "?"
    // here and patterns do, so no key comes twice.
    std::shared_lock hold(r.mu);
    for (const auto& [k, v] : r.names) entries.emplace_back(k, JSONValue(v));
    for (const auto& [k, v] : r.patterns) entries.emplace_back(k, JSONValue(v));
  }
  EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = Encode(JSONValue(JSONObject::FromEntries(std::move(entries))), opts);
  if (!text) return util::Fail(util::Errorf("Failed to marshal splat passwords: %v", text.error()));
  return *text;
}

util::Status LoadPasswordsFromJSON(std::string_view json) {
  JSONValue decoded;
  auto st = Decode(json, decoded);
  // A null document passes and loads nothing, while one such as [1] decodes but is turned into an
  // error.
  if (st && !decoded.IsNull() && !decoded.IsObject()) {
    st = util::Fail(util::Sprintf("cannot read %s as an object of names to booleans", JSONKindName(decoded)));
  }
  // Collected before the registry is touched, so that {"x": true, "y": "yes"} fails at y without
  // having added x.
  std::vector<std::pair<std::string, bool>> loaded;
  if (st && decoded.IsObject()) {
    for (const auto& [name, value] : *decoded.object_if()) {
      if (value.IsNull()) {
        loaded.emplace_back(util::ToLower(name), false);
      } else if (const bool* b = value.bool_if()) {
        loaded.emplace_back(util::ToLower(name), *b);
      } else {
        st = util::Fail(util::Sprintf("the value of %q is a %s, not a boolean", name, JSONKindName(value)));
        break;
      }
    }
  }
  if (!st) return util::Fail(util::Errorf("Failed to Unmarshal splat passwords: %v", st.error()));

  Registry& r = R();
  std::unique_lock hold(r.mu);
  for (auto& [name, value] : loaded) r.names.Set(std::move(name), value);
  // Patterns first land among the names and are moved here under the same exclusive hold, so no
  // reader sees them in between. They are listed first so that names is not changed while it is
  // walked.
  std::vector<std::string> moved;
  for (const auto& [name, _] : r.names)
    if (IsPattern(name)) moved.push_back(name);
  for (auto& name : moved) {
    // Has to come before the next line, which moves the text out of name.
    r.names.Remove(name);
    r.patterns.Set(std::move(name), true);
  }
  return util::Ok();
}

// Leaves out the fixed names: "password" gives false here unless it was registered.
bool splatFilter(std::string_view lowered_key) {
  Registry& r = R();
  std::shared_lock hold(r.mu);
  return r.Registered(lowered_key);
}

bool IsSecretKey(std::string_view key) {
  Registry& r = R();
  std::shared_lock hold(r.mu);
  return r.Secret(key);
}

JSONObject FilterBodyObj(const JSONObject& body) {
  Registry& r = R();
  // One hold for the whole walk, so the entire body is judged by the same state of the registry.
  std::shared_lock hold(r.mu);
  return FilterObject(r, body);
}

std::string Splat(const JSONObject& obj, std::string_view label) {
  Registry& r = R();
  std::vector<std::string> entries;
  {
    std::shared_lock hold(r.mu);
    for (const auto& [key, value] : obj) {  // the object keeps its keys sorted byte-wise
      if (r.Secret(key)) {
        // The value itself is never passed to the formatter; a secret of another kind than text
        // just gets a note.
        entries.push_back(value.IsString() ? util::Sprintf("%v: %v", key, kRedacted)
                                           : util::Sprintf("%v: %v (password NOT a string)", key, kRedacted));
      } else {
        entries.push_back(util::Sprintf("%v: %v", key, FilterValue(r, value)));
      }
    }
  }
  if (globals::DevMode()) {
    // This form ends in a newline; the BoolMap one below does not, and has a space before its
    // colon.
    return util::Sprintf("JSONObject %v - %d:\n - %v\n", label, static_cast<int64_t>(entries.size()),
                         JoinTexts(entries, "\n - "));
  }
  return util::Sprintf("JSONObject %v: {%v}", label, JoinTexts(entries, ", "));
}

// Nothing is redacted, since the values are booleans; the keys are shown as they are.
std::string Splat(const BoolMap& set, std::string_view label) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : set) entries.push_back(util::Sprintf("%s: %v", key, value));
  if (globals::DevMode()) {
    return util::Sprintf("BoolMap %v - %d :\n - %v", label, static_cast<int64_t>(entries.size()),
                         JoinTexts(entries, "\n - "));
  }
  return util::Sprintf("BoolMap %v: {%v}", label, JoinTexts(entries, ", "));
}

void ResetSplatPasswordsForTest() {
  Registry& r = R();
  std::unique_lock hold(r.mu);
  r.names = BoolMap();
  r.patterns = BoolMap();
}

}  // namespace tavrin::vxjson
