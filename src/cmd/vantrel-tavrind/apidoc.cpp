#include "cmd/vantrel-tavrind/apidoc.h"

#include <string>

#include "rest/rest.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "sensorapi/app/app.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace {

constexpr std::string_view kGroup = "/tavrin/v1";

std::string InGroup(std::string_view path) { return std::string(kGroup) + std::string(path == "/" ? "" : path); }

}  // namespace

std::vector<docs::Operation> DocumentedOperations() {
  std::vector<docs::Operation> out;
  for (const auto& row : sensorapi::app::RouteTable()) {
    if (row.Handler == "swagger") continue;  // the page itself
    const std::string path = InGroup(row.Path);
    out.push_back({std::string(row.Method), path, std::string(row.Handler), "",
                   docs::DefaultStatuses(row.Method, path, row.LockAt != sensorapi::app::Lock::None)});
  }
  for (const auto& row : rest::RouteTable())
    out.push_back({std::string(row.Method), InGroup(row.Path), std::string(row.Handler), "", {}});
  // User management's rows keep their statuses; their tags are the
  // document's own (by path), like every other row's.
  for (const auto& row : security::datastore::usermgmt::RouteTable())
    out.push_back({std::string(row.Method), InGroup(row.Path), std::string(row.Handler), "", row.Statuses});
  // Routes the login service, the web shell and the assembly register
  // themselves.
  const std::vector<docs::Operation> own = {
      {"GET", "/ping", "getPing", "info", {200, 503}},
      {"POST", "/tavrin/v1/login", "login", "auth", {200, 400, 401, 500}},
      {"GET", "/tavrin/v1/settings/public", "getPublicSettings", "auth", {200}},
      {"POST", "/tavrin/v1/logout", "logout", "auth", {200, 401}},
      {"POST", "/tavrin/v1/auth/expire", "expireSession", "auth", {200, 401}},
      {"PUT", "/tavrin/v1/auth/default", "putDefaultAuth", "auth", {200, 400, 401, 403, 500}},
      {"POST", "/tavrin/v1/current/2fa/verify", "verifySecondFactor", "auth", {200, 400, 401}},
      {"POST", "/tavrin/v1/users/:unused/2fa/verify", "verifyUserSecondFactor", "auth", {200, 400, 401}},
      {"POST", "/tavrin/v1/oauth2/token", "createOauth2Token", "oauth2Auth", {200, 400, 401, 500}},
  };
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace tavrin::cmd::vantrel_tavrind
