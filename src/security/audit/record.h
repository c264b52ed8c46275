// The audit record: one line of the audit file, and the body posted to the
// sensor's audit service in single-sensor mode.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lib/audit/audit.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/value.h"
#include "security/audit/actiontype.h"

namespace tavrin::security::audit {

// What happened. Type, Success, Description and APIRequest are not written:
// Outcome, the record's Key and Msg carry them.
struct Action {
  ActionType Type = ActionType::Zero;
  bool Success = false;
  std::string Outcome;  // "success" or "failure"
  std::string Description;
  bool APIRequest = false;  // the record describes a web request
  std::string Method;
  vxjson::JSONObject Params;  // query parameter to its values joined by ","
  std::string Path;
  std::string RemoteHost;
  int Status = 0;
  std::string User;
  util::TimePoint TimeStamp;
  std::string Host;
  std::string UserAgent;
  std::string Referer;
  std::string ID;  // the request id
  std::optional<vxjson::JSONValue> Body;
  std::map<std::string, std::string> FormData;
  std::optional<vxjson::JSONValue> ApplyCtx;
  vxjson::JSONObject Details;
};

class Record : public ::tavrin::audit::Recorder {
 public:
  std::string Type;
  std::string Source;
  std::string Level;
  std::string Key;
  std::string Msg;
  std::string RID;  // the record's own random id
  audit::Action Action;

  // The record's JSON text (members in the order above, "audit_event" last;
  // empty optional members left out), without a trailing newline.
  util::Result<std::string> ToJSON() const override;

  // Fills in what every written record carries: type "auditlog", source
  // "tavrind", the time in UTC, level and outcome from Success, a key and a
  // message derived from the action type when none is set. Without an audit
  // file the record id is dropped.
  void Complete(bool writes_file);
};

// "user_login" -> "UserLoginSucceeded" / "UserLoginFailed".
std::string DeriveKey(ActionType t, bool success);
// "user_login" -> "User login succeeded." / "User login failed.".
std::string DeriveMessage(ActionType t, bool success);

}  // namespace tavrin::security::audit
