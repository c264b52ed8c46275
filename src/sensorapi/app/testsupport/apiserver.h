// The REST API served in process for handler tests: the same chain as the
// server's start-up (recovery, request context, audit, the "/tavrin/v1"
// group with its session chain, then the route table) on a loopback HTTP
// server, over a fresh sensor database, with sessions minted directly in the
// session cache, multipart uploads, and the audit records read back from
// "audit_log.json".
#pragma once

#include <map>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/blocks.h"
#include "ctx/ctx.h"
#include "lib/httputil/recover.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::sensorapi::app::testsupport {

// The error body of the handlers: the text as "message" and "title".
inline std::string ErrorBody(const std::string& text) {
  return util::Sprintf(R"({"message":%q,"title":%q})", text, text) + "\n";
}

// The refusal of a request record that breaks its rules: "Invalid request
// data", with each failed field and its rule under "errors" and as a line
// of "diagnostics".
inline std::string InvalidBody(const std::map<std::string, std::string>& failed) {
  std::string errors, diagnostics;
  for (const auto& [field, rule] : failed) {
    const std::string why = util::Sprintf("failed on the %q rule", rule);
    errors += util::Sprintf("%s%q:%q", errors.empty() ? "" : ",", field, why);
    diagnostics += field + ": " + why + "\n";
  }
  return util::Sprintf(R"({"message":"Invalid request data","errors":{%s},"title":"Invalid request data","diagnostics":%q})",
                       errors, diagnostics) +
         "\n";
}

struct Caller {
  std::string actions;  // comma-separated permission actions
  std::string tenant;
  std::vector<std::string> available;
  std::string user = "tester";
};

// A live session holding the caller's actions, registered in the cache; its
// token.
inline std::string MintSession(security::session::Cache& cache, const Caller& who) {
  auto s = std::make_shared<security::session::Session>();
  s->ID = who.user + "-id";
  s->Username = who.user;
  s->Authenticator = "local";
  s->TenantID = who.tenant;
  s->AvailableTenants = who.available.empty() ? std::vector<std::string>{who.tenant} : who.available;
  s->PermissionActions = who.actions;
  s->HasPassed2FA = true;
  webctx::testsupport::MemoryContext c("POST", "/tavrin/v1/login");
  auto token = cache.RegisterSession(c, s, std::chrono::nanoseconds(0));
  if (!token) throw std::runtime_error(token.error().Message());
  return *token;
}

// One request to the base URL and path with the bearer token (none when
// empty); a body without a type goes as JSON.
inline web::ClientResponse FetchAs(vxsync::IoPool& io, const std::string& base, std::string_view method,
                                   std::string_view path, const std::string& token, std::string body,
                                   webctx::Headers headers) {
  if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
  if (!body.empty() && !headers.Has("Content-Type")) headers.Set("Content-Type", "application/json");
  auto r = web::Fetch(io, method, base + std::string(path), {}, std::move(body), std::move(headers));
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// One part of a multipart form: a file part when a file name is set.
struct FormPart {
  std::string name;
  std::string value;
  std::string filename;
};
// The body and headers of a multipart form of the parts, in order.
inline std::pair<std::string, webctx::Headers> MultipartRequest(const std::vector<FormPart>& parts) {
  const std::string boundary = "api-test-boundary-7d1";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  webctx::Headers h;
  h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  return {std::move(body), std::move(h)};
}

// Every audit record in "audit_log.json" of the directory, one JSON object
// each.
inline std::vector<vxjson::JSONObject> ReadAuditRecords(const std::filesystem::path& audit_dir) {
  std::vector<vxjson::JSONObject> out;
  const auto file = audit_dir / "audit_log.json";
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(testing::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    vxjson::JSONObject o;
    if (!line.empty() && vxjson::Decode(line, o)) out.push_back(std::move(o));
  }
  return out;
}

// What every in-process API server shares: the audit logger under "audit"
// of a directory, a session cache, the server's chain before the routes
// (recovery, request context, audit, the group "/tavrin/v1" with its session
// chain) and the loopback listener.
class LoopbackGroup {
 public:
  explicit LoopbackGroup(const std::filesystem::path& dir) : audit_dir_(dir / "audit") {
    security::audit::Config ac;
    ac.DirectoryPath = audit_dir_.string();
    auto logger = security::audit::Logger::NewLogger(ac);
    if (!logger) throw std::runtime_error(logger.error().Message());
    audit_ = *logger;
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    if (!cache) throw std::runtime_error(cache.error().Message());
    cache_ = *cache;
    app_.Use(httputil::DefaultRecoverConfig.Middleware());
    app_.Use(ctx::Middleware(cache_.get()));
    app_.Use(security::audit::Middleware(audit_));
    group_ = &app_.NewGroup("/tavrin/v1");
    group_->Use(cache_->ActivateSessionFromCache());
    group_->Use(security::permission::RequireAndValidateRequest());
  }
  ~LoopbackGroup() { Stop(); }

  web::App& App() { return app_; }
  web::Group& Group() { return *group_; }

  // Serves once the routes are registered.
  void Serve() {
    if (auto err = app_.RegistrationError()) throw std::runtime_error(err->Message());
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = server_->ListenTCP("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    base_ = util::Sprintf("http://127.0.0.1:%d/tavrin/v1", l->Port());
  }
  // Ends serving; requests in flight finish first.
  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::seconds(10));
    io_.Stop();
    io_.Join();
    server_.reset();
  }

  // A live session holding the caller's actions; its token.
  std::string Mint(const Caller& who) { return MintSession(*cache_, who); }
  // "http://127.0.0.1:PORT/tavrin/v1" once serving.
  const std::string& Base() const { return base_; }
  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token,
                         std::string body = {}, webctx::Headers headers = {}) {
    return FetchAs(io_, base_, method, path, token, std::move(body), std::move(headers));
  }
  // POST of a multipart form.
  web::ClientResponse Upload(std::string_view path, const std::string& token, const std::vector<FormPart>& parts) {
    auto [body, headers] = MultipartRequest(parts);
    return Do("POST", path, token, std::move(body), std::move(headers));
  }
  // Every audit record written so far, one JSON object each.
  std::vector<vxjson::JSONObject> AuditRecords() { return ReadAuditRecords(audit_dir_); }

 private:
  std::filesystem::path audit_dir_;
  std::shared_ptr<security::audit::Logger> audit_;
  std::shared_ptr<security::session::Cache> cache_;
  web::App app_;
  web::Group* group_ = nullptr;
  vxsync::IoPool io_{2, "api-test"};
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

class APIServer {
 public:
  // `prepare` may change the services (TSDB, gatherer, single-sensor mode)
  // before the object is made, `store` the store's options before it opens,
  // `configure` hand the object its managers before the routes are added.
  explicit APIServer(std::function<void(Services&)> prepare = {},
                     std::function<void(sensordb::OpenOptions&)> store = {},
                     std::function<void(SensorAPI&)> configure = {}) {
    auto options = sensordb::testsupport::StoreOptions();
    if (store) store(options);
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_), std::move(options));
    if (!db_) throw std::runtime_error("no store");
    sensors_.DataPath = dir_.path().string();
    sensors_.SelfScheme = "http";
    loop_ = std::make_unique<LoopbackGroup>(dir_.path());

    Services sv;
    sv.Config = &sensors_;
    sv.DB = db_.get();
    sv.SecretService = db_.get();
    sv.ConfigRepo = db_.get();
    if (prepare) prepare(sv);
    auto api = SensorAPI::New(sv);
    if (!api) throw std::runtime_error(api.error().Message());
    api_ = *api;
    if (configure) configure(*api_);
    api_->AddHandlers(loop_->App(), loop_->Group());
    loop_->Serve();
  }
  ~APIServer() {
    loop_->Stop();
    db_->StopBackgroundTasks();
  }

  std::string Mint(const Caller& who) { return loop_->Mint(who); }
  const std::string& Base() const { return loop_->Base(); }
  web::App& App() { return loop_->App(); }
  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token,
                         std::string body = {}, webctx::Headers headers = {}) {
    return loop_->Do(method, path, token, std::move(body), std::move(headers));
  }
  web::ClientResponse Upload(std::string_view path, const std::string& token, const std::vector<FormPart>& parts) {
    return loop_->Upload(path, token, parts);
  }
  std::vector<vxjson::JSONObject> AuditRecords() { return loop_->AuditRecords(); }

  // A sensor record as registration leaves it (no group).
  void Record(const std::string& uid, const std::string& tenant) {
    domain::SensorCatalogItem s;
    s.UID = s.Name = uid;
    s.TenantID = tenant;
    s.CreatedBy = s.UpdatedBy = "seed";
    s.GroupID = 0;
    if (auto st = db_->CreateSensor(s); !st) throw std::runtime_error(st.error().Message());
  }
  // Puts the sensor in a new group of its tenant whose new policy governs
  // it; the policy's id.
  int64_t UnderPolicy(const std::string& uid, const std::string& tenant) {
    domain::Policy p;
    p.Name = "policy of " + uid;
    p.TenantID = tenant;
    p.Configuration = vxjson::JSONObject::New();
    p.CreatedBy = p.UpdatedBy = "seed";
    if (auto st = db_->AddPolicy(p); !st) throw std::runtime_error(st.error().Message());
    domain::SensorGroup g;
    g.Name = "group of " + uid;
    g.TenantID = tenant;
    g.PolicyID = p.ID;
    g.CreatedBy = g.UpdatedBy = "seed";
    auto gid = db_->AddSensorGroup(g);
    if (!gid) throw std::runtime_error(gid.error().Message());
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.GroupID = *gid;
    item.UpdatedBy = "seed";
    if (auto st = db_->UpdateSensor(item, domain::SensorTags::Keep); !st) throw std::runtime_error(st.error().Message());
    return p.ID;
  }
  sensordb::SensorDB& DB() { return *db_; }
  SensorAPI& API() { return *api_; }
  config::SensorsConfig& Sensors() { return sensors_; }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  config::SensorsConfig sensors_;
  std::shared_ptr<SensorAPI> api_;
  std::unique_ptr<LoopbackGroup> loop_;
};

}  // namespace tavrin::sensorapi::app::testsupport
