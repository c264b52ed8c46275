/*
 * Turns a finished audit record into one line of JSON and fills in the members that can be
 * derived. Complete has to run before ToJSON, which writes type, source, level, key, message and
 * outcome as they stand, even when empty. Derived text goes only into empty members, so completing
 * a record again keeps its first key and message while level and outcome are set anew.
 */
#include "security/audit/record.h"

#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::security::audit {

namespace {

void OptString(vxjson::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

util::Result<std::string> Record::ToJSON() const {
  std::string out;
  vxjson::Writer w(out, vxjson::EncodeOptions{.trailing_newline = false});
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("source");
  w.String(Source);
  w.Key("level");
  w.String(Level);
  w.Key("key");
  w.String(Key);
  w.Key("msg");
  w.String(Msg);
  OptString(w, "rid", RID);
  w.Key("audit_event");
  const auto& a = Action;
  w.BeginObject();
  w.Key("outcome");
  w.String(a.Outcome);
  OptString(w, "method", a.Method);
  if (!a.Params.empty()) {
    w.Key("params");
    w.Value(a.Params);
  }
  OptString(w, "path", a.Path);
  OptString(w, "remote_host", a.RemoteHost);
  // Zero means that no status was set, as in a background record.
  if (a.Status != 0) {
    w.Key("status");
    w.Int(a.Status);
  }
  OptString(w, "user", a.User);
  w.Key("timestamp");
  w.String(util::FormatRFC3339Nano(a.TimeStamp));
  OptString(w, "host", a.Host);
  OptString(w, "user_agent", a.UserAgent);
  OptString(w, "referer", a.Referer);
  OptString(w, "id", a.ID);
  if (a.Body) {
    w.Key("body");
    w.Value(*a.Body);
  }
  if (!a.FormData.empty()) {
    w.Key("form_data");
    w.BeginObject();
    for (const auto& [k, v] : a.FormData) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (a.ApplyCtx) {
    w.Key("apply_context");
    w.Value(*a.ApplyCtx);
  }
  if (!a.Details.empty()) {
    w.Key("details");
    w.Value(a.Details);
  }
  w.EndObject();
  w.EndObject();
  w.Finish();
  // Errors are not checked at each write; the writer is asked once at the end, and a failure
  // discards the partial text.
  if (!w.ok()) return util::Fail(*w.error());
  return out;
}

std::string DeriveKey(ActionType t, bool success) {
  std::string name = String(t), key;
  size_t start = 0;
  for (;;) {
    size_t us = name.find('_', start);
    std::string piece = util::ToLower(name.substr(start, us == std::string::npos ? std::string::npos : us - start));
    // An empty piece, as between two underscores, has no first letter to raise. "user2fa_enroll"
    // gives "User2fa" and "Enroll", then the ending.
    if (!piece.empty()) piece[0] = util::ToUpper(piece.substr(0, 1))[0];
    key += piece;
    if (us == std::string::npos) break;
    start = us + 1;
  }
  return key + (success ? "Succeeded" : "Failed");
}

std::string DeriveMessage(ActionType t, bool success) {
  std::string msg = util::ToLower(String(t));
  if (!msg.empty()) msg[0] = util::ToUpper(msg.substr(0, 1))[0];
  for (char& ch : msg)
    if (ch == '_') ch = ' ';
  return msg + (success ? " succeeded." : " failed.");
}

void Record::Complete(bool writes_file) {
  Type = "auditlog";
  Source = "tavrind";
  // Time points carry no zone; they are written in UTC.
  if (Action.Success) {
    Level = "info";
    Action.Outcome = "success";
  } else {
    Level = "error";
    Action.Outcome = "failure";
  }
  // Must not depend on the key or message: the id goes even when both were set by the caller.
  if (!writes_file) RID.clear();
  if (Key.empty()) Key = DeriveKey(Action.Type, Action.Success);
  if (Msg.empty()) Msg = Action.Description.empty() ? DeriveMessage(Action.Type, Action.Success) : Action.Description;
}

}  // namespace tavrin::security::audit
