// The request context every API handler works with: the framework's request
// extended with the request's session (who the caller is, which
// organisations the caller may act in, the permission action that admitted
// the request) and how JSON answers are written. The context middleware
// makes one per request and keeps it in the request's store; it is also the
// request's remote-user context for sensor calls and its identity for the
// audit and change-lock middleware.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/apidclient/usercontext.h"
#include "lib/util/error.h"
#include "lib/webctx/identity.h"
#include "lib/webctx/webctx.h"

namespace tavrin::vxjson {
class JSONValue;
}
namespace tavrin::security::session {
class Cache;
struct Session;
}  // namespace tavrin::security::session

namespace tavrin::ctx {

inline constexpr std::string_view kCustomContextKey = "CustomContextKey";
inline constexpr std::string_view kUsernameAttemptKey = "login-username-attempt";
inline constexpr std::string_view kHighestPermActionKey = "highest_perm_action";

class CustomContext final : public apidclient::RemoteUserContext, public webctx::Identity {
 public:
  CustomContext(webctx::Context& c, std::string request_id, security::session::Cache* cache)
      : c_(c), requestID_(std::move(request_id)), sessionCache_(cache) {}

  webctx::Context& Framework() const { return c_; }

  // Session-derived values; empty text without a session.
  std::shared_ptr<security::session::Session> GetSession() const;
  std::string UserID() const;
  std::string Username() const override;
  std::string Authenticator() const override;
  std::string GetSessionTenantID() const;
  std::vector<std::string> GetAvailableTenants() const;
  std::optional<std::any> GetSessionProperty(std::string_view key) const;
  std::any GetOrAddSessionProperty(const std::string& key, std::any value);
  // The first of the route's actions the session holds.
  std::pair<std::string, bool> GetTopMatchedPermissionAction(std::span<const std::string_view> actions) const;
  bool IsAuthorizedTenant(std::string_view tenant_id) const;
  util::Result<std::string> RegisterSession(std::shared_ptr<security::session::Session> s,
                                            std::chrono::nanoseconds max_duration);

  // Request-derived values.
  std::string AddressForwardingChain() const override;
  std::string RemoteAddress() const override;
  std::string RequestID() const override { return requestID_; }
  std::string UsernameAttempt() const;

  std::string GetContentType() const { return ContentType; }
  void SetContentType(std::string t) { ContentType = std::move(t); }
  bool GetPrettyPrintJSON() const { return PrettyPrintJSON; }
  void SetPrettyPrintJSON(bool on) { PrettyPrintJSON = on; }

  // Encodes and sends the value; an unencodable value answers 500 with the
  // fixed error record instead.
  util::Status JSON(int status, const vxjson::JSONValue& value);

  // "remoteAddr=...; requestId=...; _name=value" for lock diagnostics.
  std::string ToString() const;

  std::string ContentType;  // "" means "application/json"
  bool PrettyPrintJSON = false;

 private:
  webctx::Context& c_;
  std::string requestID_;
  security::session::Cache* sessionCache_;
};

// The reply content types of JSON answers: the object form for every JSON
// reply whose handler chose no other type, the collection form for lists.
// "application/json" until the REST API sets its tagged forms at start-up
// (before serving; read without locks afterwards).
std::string DefaultJSONContentType();
std::string JSONContentTypeArray();
void SetJSONContentTypes(std::string object_type, std::string array_type);

// The request's CustomContext, or null outside the context middleware.
CustomContext* From(webctx::Context& c);
const CustomContext* From(const webctx::Context& c);

// The global middleware that makes the CustomContext of every request and
// logs the request's outcome line.
webctx::Middleware Middleware(security::session::Cache* cache);

}  // namespace tavrin::ctx
