#include "cmd/vantrel-tavrind/apidoc.h"

#include <algorithm>
#include <string>

#include "rest/rest.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "sensorapi/app/app.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace {

constexpr std::string_view kGroup = "/tavrin/v1";

// The path as the group registers it: the index "/" is "/tavrin/v1/" (the
// path without its final "/" is another route, which answers 404).
std::string InGroup(std::string_view path) { return std::string(kGroup) + std::string(path); }

// What a handler of the sensor API answers that the defaults do not say:
// the media types of its replies.
struct Replies {
  std::string_view handler;
  std::vector<std::string> produces;
};
const Replies kReplies[] = {
    {"gatherDiagnostics", {"application/gzip"}},
    {"getMetrics", {"text/plain"}},
    {"GETAuditLogs", {"application/zip"}},
};

std::vector<std::string> ProducesOf(std::string_view handler) {
  for (const auto& r : kReplies)
    if (r.handler == handler) return r.produces;
  return {};
}

// The records an operation's handler binds and answers, from its table's
// own list.
void Attach(docs::Operation& op, const std::vector<vxjson::BodyDoc>& bodies) {
  for (const auto& b : bodies) {
    if (b.handler != op.OperationID) continue;
    op.Request = b.request;
    op.Replies = b.replies;
    return;
  }
}

}  // namespace

std::vector<docs::Operation> DocumentedOperations() {
  std::vector<docs::Operation> out;
  for (const auto& row : sensorapi::app::RouteTable()) {
    if (row.Handler == "swagger") continue;  // the page itself
    const std::string path = InGroup(row.Path);
    auto statuses = docs::DefaultStatuses(row.Method, path, row.LockAt != sensorapi::app::Lock::None);
    // A row registered only in some modes (or with some parts) answers 404
    // where it is not; the document is the same in every mode.
    if (row.Condition != sensorapi::app::When::Always && std::find(statuses.begin(), statuses.end(), 404) == statuses.end())
      statuses.insert(std::upper_bound(statuses.begin(), statuses.end(), 404), 404);
    out.push_back({std::string(row.Method), path, std::string(row.Handler), "", std::move(statuses),
                   ProducesOf(row.Handler)});
    Attach(out.back(), sensorapi::app::BodyTable());
  }
  for (const auto& row : rest::RouteTable()) {
    out.push_back({std::string(row.Method), InGroup(row.Path), std::string(row.Handler), "", {}});
    Attach(out.back(), rest::BodyTable());
  }
  // User management's rows keep their statuses; their tags are the
  // document's own (by path), like every other row's.
  for (const auto& row : security::datastore::usermgmt::RouteTable()) {
    out.push_back({std::string(row.Method), InGroup(row.Path), std::string(row.Handler), "", row.Statuses});
    Attach(out.back(), security::datastore::usermgmt::BodyTable());
  }
  // Routes the login service, the web shell and the assembly register
  // themselves.
  const std::vector<docs::Operation> own = {
      {"GET", "/ping", "getPing", "info", {200, 503}, {"text/plain"}},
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
