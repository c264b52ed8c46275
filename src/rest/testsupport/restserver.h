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
  // Atomic, so a restart counted while a request is served can be read from the test's own thread.
  std::atomic<int> restarts{0};
};

// Owns everything a handler test needs and is ready for requests once constructed. A failed set-up
// step throws, so a test never gets a partly built server.
class RestServer {
 public:
  // `prepare` runs after the default services are filled in and before the API takes them, so a
  // test can replace or clear a field, for example set Monitor to null.
  explicit RestServer(std::function<void(Services&)> prepare = {}) {
    // The store comes first because the user repository below is given a pointer to it.
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    if (!db_) throw std::runtime_error("no store");
    auto sqlite = sql::OpenSQLite((dir_ / "users.db").string());
    if (!sqlite) throw std::runtime_error(sqlite.error().Message());
    auto users = security::datastore::userdb::SetUpRepository(std::shared_ptr<sql::Database>(std::move(*sqlite)), false,
                                                              {&settings_, db_.get()});
    if (!users) throw std::runtime_error(users.error().Message());
    users_ = std::make_unique<security::datastore::userdb::UserRepository>(std::move(*users));
    loop_ = std::make_unique<sensorapi::app::testsupport::LoopbackGroup>(dir_.path());

    Services sv;
    sv.DB = db_.get();
    sv.UserDB = users_.get();
    sv.Monitor = &monitor_;
    if (prepare) prepare(sv);
    api_ = std::make_unique<API>(std::move(sv));

    // Routes have to be registered before Serve starts taking requests.
    api_->SetupEndpoints(loop_->App(), loop_->Group());
    loop_->Serve();
  }
  // Serving ends before the store's background tasks do, so that handlers are not left working on
  // a store that is shutting down.
  ~RestServer() {
    loop_->Stop();
    db_->StopBackgroundTasks();
  }

  std::string Mint(const Caller& who) { return loop_->Mint(who); }
  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token,
                         std::string body = {}, webctx::Headers headers = {}) {
    return loop_->Do(method, path, token, std::move(body), std::move(headers));
  }

  using Part = sensorapi::app::testsupport::FormPart;
  // POST of a multipart form.
  web::ClientResponse Upload(std::string_view path, const std::string& token, const std::vector<Part>& parts) {
    return loop_->Upload(path, token, parts);
  }

  std::vector<vxjson::JSONObject> AuditRecords() { return loop_->AuditRecords(); }

  // Counts the regular files directly inside the content directory; each true adds 1, and
  // subdirectories are neither counted nor entered. Two files beside one folder give 2. A missing
  // directory throws.
  size_t Blobs() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(db_->Config().FileContentPath)) n += e.is_regular_file();
    return n;
  }

  sensordb::SensorDB& DB() { return *db_; }
  // The very object whose address the user repository received.
  serversettings::ServerSettings& Settings() { return settings_; }
  CountingMonitor& Monitor() { return monitor_; }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  // Declaration order matters, as members are destroyed in reverse: the loopback group goes first,
  // then the API, then the monitor, users, settings and store it was built on. The temporary
  // directory goes last, after the objects that keep files in it.
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  serversettings::ServerSettings settings_;
  std::unique_ptr<security::datastore::userdb::UserRepository> users_;
  CountingMonitor monitor_;
  std::unique_ptr<API> api_;
  std::unique_ptr<sensorapi::app::testsupport::LoopbackGroup> loop_;
};

}  // namespace tavrin::rest::testsupport
