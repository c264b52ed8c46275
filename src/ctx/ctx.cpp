/*
 * Gives each request a CustomContext that tells who is asking and writes JSON replies. Middleware
 * creates it, stores it in the web context, runs the handler and logs the outcome; From finds it
 * again for code that holds just the web context. The reply functions also work where no
 * CustomContext was stored and then use the defaults. The default content types are shared by the
 * whole process, replaced through SetJSONContentTypes and read through a copy kept per thread.
 */
#include "ctx/ctx.h"
#include "ctx/reply.h"

#include <atomic>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/session/session.h"
#include "web/router.h"

namespace tavrin::ctx {

// Looks the session up on each call instead of keeping it. The result may be null, which the
// accessors below turn into an empty value.
std::shared_ptr<security::session::Session> CustomContext::GetSession() const { return security::session::Get(c_); }

std::string CustomContext::UserID() const {
  auto s = GetSession();
  return s ? s->ID : std::string();
}
std::string CustomContext::Username() const {
  auto s = GetSession();
  return s ? s->Username : std::string();
}
std::string CustomContext::Authenticator() const {
  auto s = GetSession();
  return s ? s->Authenticator : std::string();
}
std::string CustomContext::GetSessionTenantID() const {
  auto s = GetSession();
  return s ? s->TenantID : std::string();
}
std::vector<std::string> CustomContext::GetAvailableTenants() const {
  auto s = GetSession();
  return s ? s->AvailableTenants : std::vector<std::string>();
}
std::optional<std::any> CustomContext::GetSessionProperty(std::string_view key) const {
  auto s = GetSession();
  return s ? s->GetSessionProperty(key) : std::nullopt;
}
// Without a session the value is dropped and an empty any comes back, so a caller has to check
// before casting.
std::any CustomContext::GetOrAddSessionProperty(const std::string& key, std::any value) {
  auto s = GetSession();
  return s ? s->GetOrAddSessionProperty(key, std::move(value)) : std::any();
}

// The flag only says whether the matched text is non-empty; no session and no match look the same
// to the caller.
std::pair<std::string, bool> CustomContext::GetTopMatchedPermissionAction(
    std::span<const std::string_view> actions) const {
  auto s = GetSession();
  if (!s) return {std::string(), false};
  std::string m = security::authz::permissionaction::HasPermissionAction(s->PermissionActions, actions);
  return {m, !m.empty()};
}

// A session is required even for the two special names, so the null check has to come first. Any
// other tenant must equal the session's own exactly.
bool CustomContext::IsAuthorizedTenant(std::string_view tenant_id) const {
  auto s = GetSession();
  if (!s) return false;
  logctl::Debugf("IsAuthorizedTenant(): sessionTenantID=%v", s->TenantID);
  if (tenant_id == "ALL" || tenant_id == "shared") return true;
  return tenant_id == s->TenantID;
}

util::Result<std::string> CustomContext::RegisterSession(std::shared_ptr<security::session::Session> s,
                                                         std::chrono::nanoseconds max_duration) {
  // Middleware may be given a null cache, in which case registering fails with an error instead of
  // dereferencing it.
  if (!sessionCache_) return util::Fail(util::Error("no session cache"));
  return sessionCache_->RegisterSession(c_, std::move(s), max_duration);
}

std::string CustomContext::AddressForwardingChain() const { return c_.RequestHeader("X-Forwarded-For"); }
std::string CustomContext::RemoteAddress() const { return std::string(c_.RemoteAddr()); }

// The name from a login attempt, if one was stored for this request. Middleware logs it when there
// is no session user.
std::string CustomContext::UsernameAttempt() const {
  const auto* v = c_.Get<std::string>(kUsernameAttemptKey);
  return v ? *v : std::string();
}

// Encodes the whole value before anything is sent, so a failure can still become a 500 in place of
// the requested status. The cause goes to the log, and the client gets a general message.
util::Status CustomContext::JSON(int status, const vxjson::JSONValue& value) {
  auto bytes = vxjson::Encode(value, PrettyPrintJSON);
  const std::string type = ContentType.empty() ? DefaultJSONContentType() : ContentType;
  if (!bytes) {
    logctl::Errorf("Failed to encode json response: %v", bytes.error());
    httputil::ErrorResp r;
    r.Message = r.Title = std::string(httputil::kCheckLogsMessage);
    return c_.Blob(500, type, r.ToJSON());
  }
  return c_.Blob(status, type, *bytes);
}

util::Status ReplyJSON(webctx::Context& c, int status, const vxjson::JSONValue& value) {
  // A stored CustomContext brings its own content type and pretty-printing; without one the value
  // is encoded with the encoder's defaults.
  if (auto* cc = From(c)) return cc->JSON(status, value);
  auto bytes = vxjson::Encode(value);
  if (!bytes) return ReplyEncodeFailure(c, bytes.error());
  return c.Blob(status, DefaultJSONContentType(), *bytes);
}

// Sends text that is already encoded as it is, without parsing it, so the caller answers for its
// being JSON.
util::Status ReplyJSONText(webctx::Context& c, int status, std::string_view json) {
  const auto* cc = From(c);
  return c.Blob(status, cc && !cc->ContentType.empty() ? cc->ContentType : DefaultJSONContentType(), json);
}

util::Status ReplyEncodeFailure(webctx::Context& c, const util::Error& err) {
  logctl::Errorf("Failed to encode json response: %v", err);
  return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
}

std::string CustomContext::ToString() const {
  std::string s = "remoteAddr=" + std::string(c_.RemoteAddr());
  if (!requestID_.empty()) s += "; requestId=" + requestID_;
  // The route may be null, in which case no parameters are listed. With one, a parameter id of 7
  // adds "; _id=7".
  if (const auto* route = web::MatchedRoute(c_))
    for (const auto& name : route->param_names) s += "; _" + name + "=" + c_.Param(name);
  return s;
}

namespace {
struct ContentTypes {
  std::string object = "application/json";
  std::string array = "application/json";
};
// The types with a count of their changes: a reader keeps the types it read
// last, per thread, and loads them again only after a change. The shared
// pointer's own atomic load takes a lock that every reply's content type
// made the I/O threads contend for.
struct JSONTypeState {
  std::atomic<std::shared_ptr<const ContentTypes>> types{std::make_shared<const ContentTypes>()};
  std::atomic<uint64_t> changes{0};
};
// A function-local static is built on first use, safely across threads, and so is ready for
// callers that run during start-up.
JSONTypeState& JSONTypes() {
  static JSONTypeState state;
  return state;
}
// The reference points into this thread's own copy. It holds until the same thread calls again
// after a change, so the callers below copy the string out at once.
const ContentTypes& CurrentJSONTypes() {
  auto& state = JSONTypes();
  thread_local std::shared_ptr<const ContentTypes> mine;
  thread_local uint64_t seen = 0;
  // The count is read before the types. If a change lands in between, the thread holds new types
  // under an old count and merely loads once more; the other order could mark old types as
  // current.
  const uint64_t changes = state.changes.load(std::memory_order_acquire);
  if (!mine || changes != seen) {
    mine = state.types.load();
    seen = changes;
  }
  return *mine;
}
}  // namespace

std::string DefaultJSONContentType() { return CurrentJSONTypes().object; }
std::string JSONContentTypeArray() { return CurrentJSONTypes().array; }
void SetJSONContentTypes(std::string object_type, std::string array_type) {
  auto& state = JSONTypes();
  // Both types are swapped in as one object, and before the count is raised, so a reader that sees
  // the new count also finds the new types.
  state.types.store(std::make_shared<const ContentTypes>(ContentTypes{std::move(object_type), std::move(array_type)}));
  state.changes.fetch_add(1, std::memory_order_acq_rel);
}

// Gives null when Middleware has not run for this context. The object stays owned by the shared
// pointer stored in c, so the raw pointer must not outlive that entry.
CustomContext* From(webctx::Context& c) {
  auto* p = c.Get<std::shared_ptr<CustomContext>>(kCustomContextKey);
  return p ? p->get() : nullptr;
}
const CustomContext* From(const webctx::Context& c) {
  const auto* p = c.Get<std::shared_ptr<CustomContext>>(kCustomContextKey);
  return p ? p->get() : nullptr;
}

// The cache is held as a plain pointer, so it has to outlive the handlers built here.
webctx::Middleware Middleware(security::session::Cache* cache) {
  return [cache](webctx::Handler next) -> webctx::Handler {
    return [cache, next = std::move(next)](webctx::Context& c) -> util::Status {
      logctl::Debugf("Running session context middleware %v %v", c.Method(), c.RequestURI());
      // The request ID is read from the response headers, so whatever sets it there has to run
      // before this middleware.
      auto cc = std::make_shared<CustomContext>(c, c.ResponseHeaders().Value("X-Request-Id"), cache);
      // Must happen before next(c), or From finds nothing inside the handler.
      c.Set(std::string(kCustomContextKey), cc);
      // The identity shares ownership with cc, so both refer to one object.
      webctx::SetIdentity(c, std::shared_ptr<const webctx::Identity>(cc, cc.get()));
      // Temporary upload files belong to the request's form and go with it,
      // also when the handler throws.
      auto st = next(c);
      // Read after the handler, so that a login made during this request can show up in its log
      // line.
      std::string user = cc->Username();
      if (user.empty()) user = cc->UsernameAttempt();
      const int status = c.ResponseStatus();
      // Success is logged at debug level; everything else, redirects included, goes to the info
      // level.
      if (status >= 200 && status <= 299) {
        logctl::Debugf("%v %v: %v (%v) requestId:%v user:%v", c.Method(), c.RequestURI(), status,
                       util::StatusText(status), cc->RequestID(), user);
      } else {
        logctl::Infof("%v %v: %v (%v) requestId:%v user:%v", c.Method(), c.RequestURI(), status,
                      util::StatusText(status), cc->RequestID(), user);
      }
      return st;
    };
  };
}

}  // namespace tavrin::ctx
