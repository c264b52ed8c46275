// The file-manager and notification routes served in process for handler
// tests: the server's chain (recovery, request context, audit, the
// "/tavrin/v1" group with its session chain, then the route table) on a
// loopback HTTP server, over a fresh sensor database and a user store on
// SQLite, with sessions minted directly in the session cache.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "domain/services.h"
#include "lib/httputil/recover.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "rest/rest.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/datastore/userdb/userdb.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::rest::testsupport {

using sensorapi::app::testsupport::Caller;
using sensorapi::app::testsupport::ErrorBody;

// Counts the restarts the settings route asks for.
class CountingMonitor final : public domain::Monitor {
 public:
  void RestartTimer() override { ++restarts; }
  util::Status Start() override { return util::Ok(); }
  void Stop() override {}
  std::atomic<int> restarts{0};
};

class RestServer {
 public:
  explicit RestServer(std::function<void(Services&)> prepare = {}) {
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    if (!db_) throw std::runtime_error("no store");
    auto sqlite = sql::OpenSQLite((dir_ / "users.db").string());
    if (!sqlite) throw std::runtime_error(sqlite.error().Message());
    auto users = security::datastore::userdb::SetUpRepository(std::shared_ptr<sql::Database>(std::move(*sqlite)), false,
                                                              {&settings_, db_.get()});
    if (!users) throw std::runtime_error(users.error().Message());
    users_ = std::make_unique<security::datastore::userdb::UserRepository>(std::move(*users));
    security::audit::Config ac;
    ac.DirectoryPath = (dir_ / "audit").string();
    auto logger = security::audit::Logger::NewLogger(ac);
    if (!logger) throw std::runtime_error(logger.error().Message());
    audit_ = *logger;
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    if (!cache) throw std::runtime_error(cache.error().Message());
    cache_ = *cache;

    Services sv;
    sv.DB = db_.get();
    sv.UserDB = users_.get();
    sv.Monitor = &monitor_;
    if (prepare) prepare(sv);
    api_ = std::make_unique<API>(std::move(sv));

    app_.Use(httputil::DefaultRecoverConfig.Middleware());
    app_.Use(ctx::Middleware(cache_.get()));
    app_.Use(security::audit::Middleware(audit_));
    auto& group = app_.NewGroup("/tavrin/v1");
    group.Use(cache_->ActivateSessionFromCache());
    group.Use(security::permission::RequireAndValidateRequest());
    api_->SetupEndpoints(app_, group);
    if (auto err = app_.RegistrationError()) throw std::runtime_error(err->Message());
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = server_->ListenTCP("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    base_ = util::Sprintf("http://127.0.0.1:%d/tavrin/v1", l->Port());
  }
  ~RestServer() {
    server_->Shutdown(std::chrono::seconds(10));
    io_.Stop();
    io_.Join();
    db_->StopBackgroundTasks();
  }

  std::string Mint(const Caller& who) { return sensorapi::app::testsupport::MintSession(*cache_, who); }

  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token,
                         std::string body = {}, webctx::Headers headers = {}) {
    return sensorapi::app::testsupport::FetchAs(io_, base_, method, path, token, std::move(body), std::move(headers));
  }

  struct Part {
    std::string name;
    std::string value;
    std::string filename;  // a file part when set
  };
  // POST of a multipart form.
  web::ClientResponse Upload(std::string_view path, const std::string& token, const std::vector<Part>& parts) {
    const std::string boundary = "rest-test-boundary-7d1";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    webctx::Headers h;
    h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    return Do("POST", path, token, std::move(body), std::move(h));
  }

  std::vector<vxjson::JSONObject> AuditRecords() {
    return sensorapi::app::testsupport::ReadAuditRecords(dir_ / "audit");
  }

  size_t Blobs() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(db_->Config().FileContentPath)) n += e.is_regular_file();
    return n;
  }

  sensordb::SensorDB& DB() { return *db_; }
  serversettings::ServerSettings& Settings() { return settings_; }
  CountingMonitor& Monitor() { return monitor_; }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  serversettings::ServerSettings settings_;
  std::unique_ptr<security::datastore::userdb::UserRepository> users_;
  CountingMonitor monitor_;
  std::shared_ptr<security::audit::Logger> audit_;
  std::shared_ptr<security::session::Cache> cache_;
  std::unique_ptr<API> api_;
  web::App app_;
  vxsync::IoPool io_{2, "rest-test"};
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

}  // namespace tavrin::rest::testsupport
