#include "cmd/vantrel-tavrind/apidoc.h"

#include <algorithm>
#include <string>

#include "domain/recorddocs.h"
#include "rest/rest.h"
#include "security/authentication/authentication.h"
#include "security/datastore/oauth2/server.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "sensorapi/app/app.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace {

constexpr std::string_view kGroup = "/tavrin/v1";

// The path as the group registers it: the index "/" is "/tavrin/v1/" (the
// path without its final "/" is another route, which answers 404).
std::string InGroup(std::string_view path) { return std::string(kGroup) + std::string(path); }

// What a handler answers that the defaults do not say: the media types of
// its replies (a file's).
struct Replies {
  std::string_view handler;
  std::vector<std::string> produces;
};
const Replies kReplies[] = {
    {"gatherDiagnostics", {"application/gzip"}},
    {"getMetrics", {"text/plain"}},
    {"GETAuditLogs", {"application/zip"}},
    {"getServerBackup", {"application/zip"}},
    {"downloadZPCAPHandler", {"application/vnd.tcpdump.pcap"}},
    {"getExporterIcon", {"image/png", "image/svg+xml", "application/octet-stream"}},
    {"getBundleFile", {"application/octet-stream"}},
    {"getFileContent", {"application/octet-string"}},
    {"downloadSuricataRulesModifiers", {"text/plain"}},
    {"getSensorUpdateImageByName", {"application/x-iso9660-image"}},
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
    op.Skip = b.skip;
    op.Form = b.form;
    op.Bodiless = b.bodiless;
    op.Consumes = b.consumes;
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
    out.push_back({std::string(row.Method), InGroup(row.Path), std::string(row.Handler), "", {}, ProducesOf(row.Handler)});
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
      // The logout route's description, from the sensor API's list of the
      // server's own endpoints.
      {"OPTIONS", "/tavrin/v1/logout", "HTTPHandleInternalOptions", "auth", {200, 401, 404}},
      // The web server's Basic authentication check, in single-sensor mode
      // only (404 elsewhere).
      {"GET", "/tavrin/v1/nginx-auth-provider", "basicAuthPluginEndpoint", "auth", {200, 401, 404}},
      {"POST", "/tavrin/v1/auth/expire", "expireSession", "auth", {200, 401}},
      {"PUT", "/tavrin/v1/auth/default", "putDefaultAuth", "auth", {200, 400, 401, 403, 500}},
      {"POST", "/tavrin/v1/current/2fa/verify", "verifySecondFactor", "auth", {200, 400, 401}},
      {"POST", "/tavrin/v1/users/:unused/2fa/verify", "verifyUserSecondFactor", "auth", {200, 400, 401}},
      {"POST", "/tavrin/v1/oauth2/token", "createOauth2Token", "oauth2Auth", {200, 400, 401, 500}},
  };
  for (auto op : own) {
    Attach(op, sensorapi::app::BodyTable());
    Attach(op, security::authentication::BodyTable());
    Attach(op, security::datastore::oauth2::TokenBodyTable());
    out.push_back(std::move(op));
  }
  return out;
}

std::string DocumentTemplate(std::vector<std::string>* problems) {
  return docs::BuildTemplate(DocumentedOperations(), problems, domain::RecordDocs());
}

}  // namespace tavrin::cmd::vantrel_tavrind
