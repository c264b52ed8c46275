// The user-management object's inside: its handlers and the reply and
// request helpers they share.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/reply.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/error.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describer.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/webctx.h"
#include "security/datastore/oauth2/server.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/account.h"
#include "security/datastore/usermgmt/usermgmt.h"

namespace tavrin::security::session {
struct Session;
}
namespace tavrin::serversettings {
struct PropertySet;
}

namespace tavrin::security::datastore::usermgmt {

// The reply to a body that does not decode, and to any unexpected failure.
inline constexpr std::string_view kBadBody = "Unable to deserialize request data";
inline constexpr std::string_view kInternalLogout = "Some internal errors happened, please check the log.";

// The rows of BodyTable, which the handlers' files add as the program loads.
vxjson::BodyDocs& Bodies();

// ---- replies ----

// The bodies of the refusals user management writes itself.
struct HTTPErrorResp {
  std::string Error;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("error", &HTTPErrorResp::Error)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"error", "Why the request was refused", "Invalid request"}}); }
};
// {"message": text}: httputil's OK and message replies, in the same form.
struct HTTPMessageResp {
  std::string Message;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("message", &HTTPMessageResp::Message)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"message", "What happened", "OK"}}); }
};
// {"value": v}: one setting's value, read or written.
struct SettingValue {
  vxjson::JSONValue Value;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("value", &SettingValue::Value)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"value", "The setting's value", "true"}}); }
};
struct HTTPErrorRespWithStatus {
  std::string Message;
  int64_t Status = 0;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("message", &HTTPErrorRespWithStatus::Message),
                          vxjson::Field("status", &HTTPErrorRespWithStatus::Status));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"message", "Why the request was refused", "role not found"},
                         {"status", "The reply's HTTP status", "404"}});
  }
};
struct HTTPErrorRespWithUserID {
  std::string AuthenticatedUserID;
  std::string Error;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("authenticatedUserID", &HTTPErrorRespWithUserID::AuthenticatedUserID),
                          vxjson::Field("error", &HTTPErrorRespWithUserID::Error));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"authenticatedUserID", "The id of the user who made the request",
                          "3f1c2a9e-5b7d-4c1e-9a2f-6d8e0b4a7c13"},
                         {"error", "Why the request was refused", "User no longer exists"}});
  }
};

// status with {"error": text} (HTTPErrorResp).
util::Status replyError(webctx::Context& c, int status, std::string_view text);
// status with {"message": text, "status": status} (HTTPErrorRespWithStatus).
util::Status replyWithStatus(webctx::Context& c, int status, std::string_view text);
// 500 with the generic text, after the caller logged the cause.
util::Status replyInternal(webctx::Context& c);
// status with {"error": text, "authenticatedUserID": user_id}
// (HTTPErrorRespWithUserID).
util::Status replyWithUserID(webctx::Context& c, int status, std::string_view text, std::string_view user_id);
// The error's HTTP status (500 when it carries none) with
// {"error": its text, "authenticatedUserID": the caller's user id}.
util::Status sendErrorResponse(webctx::Context& c, const session::Session& s, const util::Error& err);
// An exception of the kind (its HTTP status) whose text is exactly `text`.
util::Error Refusal(const vxexception::ExceptionBase& kind, std::string text);
// A value, or a record in its documented (declared) member order, as JSON
// in the request context's content type.
using ctx::ReplyJSON;
template <class T>
util::Status ReplyRecord(webctx::Context& c, int status, const T& record) {
  return ctx::ReplyRecordInOrder(c, status, record);
}

// ---- requests ----

// The request body's JSON value, bound by the server's request binder
// (httputil::BindJSON): one value of type "application/json"; a failure is
// the binder's HTTP error, whose text names the fault.
util::Result<vxjson::JSONValue> readBody(webctx::Context& c);
// The body bound into the target the same way.
template <class T>
util::Status decodeBody(webctx::Context& c, T& target) {
  return httputil::BindJSON(c, target);
}
// The reply to a body that does not bind: the binder's 413 for one over the
// route's limit, else 400 with the ErrorResp "Unable to deserialize request
// data".
util::Status refuseBody(webctx::Context& c, const util::Error& err);
// decodeBody, or false after a WARN line and the reply 400 with the
// ErrorResp "Unable to deserialize request data" (its outcome in `reply`).
template <class T>
bool decodeOrRefuse(webctx::Context& c, T& target, util::Status& reply);

// The permission action the route's guard recorded ("" when none).
std::string matchedAction(const webctx::Context& c);
// The caller's session (every guarded route has one).
std::shared_ptr<session::Session> callerSession(webctx::Context& c);

// The comma-separated actions of a role or session, trimmed, blanks skipped.
std::vector<std::string> splitActions(std::string_view actions);

struct UserMgmt::Impl {
  explicit Impl(UserMgmt& m) : m(m) {}

  UserMgmt& m;
  std::unique_ptr<vxsync::BlockingPool> own_pool;  // when no hash pool was given
  vxsync::BlockingPool* hash_pool = nullptr;
  // Creations waiting for a hash, each holding a handler thread: beyond the
  // bound a creation is refused at once (503), so that a burst of them never
  // takes every handler thread from the rest of the server.
  std::atomic<int> hashing{0};
  int max_hashing = 8;
  std::map<std::string, webctx::Handler, std::less<>> handlers;
  std::unique_ptr<oauth2::oauth2Server> oauth2;  // with the token manager
  // The caller's own account, the server settings, the second factor and
  // the providers.
  std::unique_ptr<AccountRoutes> account;
  // Revokes through the OAuth2 manager when no revoker was given.
  std::unique_ptr<TokenRevoker> own_revoker;

  void BindHandlers();
  userdb::Repository& Store() const;
  std::shared_ptr<const serversettings::PropertySet> Settings() const;
  bool SingleSensor() const;

  // The first action of `requested` (comma-separated) that is no catalogue
  // action, or that the caller does not hold: the refusal to answer, or
  // nothing when the caller may grant them all.
  std::optional<webctx::HTTPError> checkGrantable(const session::Session& caller, std::string_view requested);
  // checkGrantable over the stored actions of the roles a user is given.
  std::optional<webctx::HTTPError> checkGrantableRoles(const session::Session& caller,
                                                       const std::vector<userdb::Role>& roles);

  // Users.
  void setUserDisplayPermission(const session::Session& s, userdb::User& u);
  void setUserDisplayPermission(const session::Session& s, userdb::User& u, bool editor);
  // Whether the session holds "edit_all_users".
  static bool IsEditor(const session::Session& s);
  util::Status getUsers(webctx::Context& c);
  util::Status postUser(webctx::Context& c);
  util::Status getUsersID(webctx::Context& c);
  util::Status putUsersID(webctx::Context& c);
  util::Status deleteUsersID(webctx::Context& c);
  util::Status deleteUsers(webctx::Context& c);
  util::Status patchUsers(webctx::Context& c);
  // The refusal of deleting this user by this caller, if any.
  std::optional<webctx::HTTPError> deleteRefusal(const session::Session& caller, const std::string& id);

  // Roles.
  util::Status postRoles(webctx::Context& c);
  util::Status getRoles(webctx::Context& c);
  util::Status getRolesAllActions(webctx::Context& c);
  util::Status putRoles(webctx::Context& c);
  util::Status putRolesID(webctx::Context& c);
  util::Status deleteRolesID(webctx::Context& c);
  util::Status deleteRoles(webctx::Context& c);

  // Organisations.
  util::Status getTenants(webctx::Context& c);
  util::Status createTenant(webctx::Context& c);
  util::Status updateTenant(webctx::Context& c);
  util::Status deleteTenant(webctx::Context& c);
  util::Status updateTenantUsers(webctx::Context& c);
  util::Status getTenantUsers(webctx::Context& c);
};

// Runs `f` (returning util::Result<T> or util::Status) on the pool and
// waits for its outcome; a pool that refuses the work, or work that
// throws, is a failure.
template <class F>
auto OnPool(vxsync::BlockingPool& pool, F f) -> decltype(f()) {
  try {
    return pool.Submit(std::move(f)).get();
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

template <class T>
bool decodeOrRefuse(webctx::Context& c, T& target, util::Status& reply) {
  if (auto st = decodeBody(c, target); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    reply = refuseBody(c, st.error());
    return false;
  }
  return true;
}

}  // namespace tavrin::security::datastore::usermgmt
