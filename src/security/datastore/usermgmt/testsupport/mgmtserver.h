// The user-management API served in process with the web shell's chain:
// recovery, request context, audit, the "/tavrin/v1" group with its
// authorization check, session activation and group guard, the login
// service's routes and then the route table (with the OAuth2 server and
// its token route when a test asks for them). Every test runs on SQLite and
// on PostgreSQL; its sessions are real (users log in with POST /login), and
// the organisation routes work on a real sensor database.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "lib/httputil/recover.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/audit/testsupport/records.h"
#include "security/authentication/authentication.h"
#include "domain/config.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::datastore::usermgmt::testsupport {

// The sensors a test declares connected.
class FakeConnections final : public SensorConnections {
 public:
  bool IsConnected(std::string_view uid) const override {
    std::lock_guard lock(mu_);
    const std::string key(uid);
    if (connected_.contains(key)) return true;
    // A link that lands right after the first question about it.
    if (connecting_.erase(key) > 0) connected_.insert(key);
    return false;
  }
  void Connect(const std::string& uid) {
    std::lock_guard lock(mu_);
    connected_.insert(uid);
  }
  void ConnectAfterFirstAsk(const std::string& uid) {
    std::lock_guard lock(mu_);
    connecting_.insert(uid);
  }

 private:
  mutable std::mutex mu_;
  mutable std::set<std::string> connected_, connecting_;
};

struct Reply {
  int status = 0;
  webctx::Headers headers;
  std::string body;
  vxjson::JSONValue json;
  // A member of an object reply ("" when absent or not text).
  std::string Text(std::string_view key) const {
    const auto* o = json.object_if();
    return o ? o->AsString(key) : std::string();
  }
};

// The ErrorResp body: the text as "message" and "title".
inline std::string ErrorBody(const std::string& text) {
  return vxjson::MustEncode(vxjson::JSONValue(
      vxjson::JSONObject{{"message", vxjson::JSONValue(text)}, {"title", vxjson::JSONValue(text)}}));
}

// The refusal of a record that breaks the rule on one of its fields (the
// keys in the order the server writes them).
inline std::string InvalidBody(const std::string& field, const std::string& rule) {
  const std::string why = util::Sprintf("failed on the %q rule", rule);
  return util::Sprintf(
             R"({"message":"Invalid request data","errors":{%q:%q},"title":"Invalid request data","diagnostics":%q})",
             field, why, field + ": " + why + "\n") +
         "\n";
}

class MgmtTest : public userdb::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    audit::Config ac;
    ac.DirectoryPath = (dir_ / "audit").string();
    audit::SetSharedAuditLogger(audit::Logger::NewLogger(ac).value());
    sensor_db_ = sensordb::testsupport::OpenFreshStore(sensor_dir_, sensordb::testsupport::StoreConfig(sensor_dir_),
                                                        sensordb::testsupport::StoreOptions());
    ASSERT_TRUE(sensor_db_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    io_.Stop();
    io_.Join();
    if (sensor_db_) sensor_db_->StopBackgroundTasks();
    if (auto l = audit::SharedAuditLogger()) l->Stop(false);
    audit::SetSharedAuditLogger(nullptr);
  }

  void Settings(const std::function<void(serversettings::PropertySet&)>& f) {
    auto rec = serversettings::NewPropertySet();
    f(rec);
    settings_->Merge(nullptr, rec, false);
  }

  // Starts the server over the test's store; `single_sensor` opens the
  // store in single-sensor mode; `providers` makes the login service's
  // outside providers once the store (users_) is open.
  void Start(bool single_sensor = false, std::function<authentication::Providers()> providers = {}) {
    // Test users start without a pending password change.
    Settings([](auto& s) { s.LoginPwChangeOnResetEnable.SetValue(false); });
    auto options = Options();
    options.single_sensor_mode = single_sensor;
    auto opened = userdb::SetUpRepository(db_, false, options);
    ASSERT_TRUE(opened) << opened.error().Message();
    repo_ = opened->Repo;
    users_ = std::make_shared<userdb::UserRepository>(repo_);
    session::CacheOptions co;
    co.settings = settings_.get();
    co.trim_task = false;
    if (with_oauth2_) {
      oauth2::TokenStoreOptions to;
      to.trim_task = false;
      tokens_ = std::make_shared<oauth2::TokenStore>(to);
      auto m = oauth2::SetupOauth2Manager(users_.get(), sensor_db_.get(), tokens_, oauth2_config_);
      ASSERT_TRUE(m) << m.error().Message();
      oauth2_ = *m;
    }
    cache_ = session::Cache::newCache(std::chrono::hours(12), std::chrono::minutes(30), tokens_, co).value();
    config::GeneralAuthConfig general;
    general.ApplyDefaults();
    auto a = authentication::Authenticator::New(providers ? providers() : authentication::Providers{}, users_, cache_,
                                                settings_.get(), general, {});
    ASSERT_TRUE(a) << a.error().Message();
    auth_ = *a;
    Services sv;
    sv.SessionCache = cache_.get();
    sv.DB = users_.get();
    sv.SecretService = sensor_db_.get();
    sv.SensorDB = sensor_side_ ? sensor_side_ : sensor_db_.get();
    sv.ConfigMgr = &connections_;
    sv.GeneralProvider = auth_.get();
    sv.Settings = settings_.get();
    sv.HashPool = hash_pool_;
    sv.TokenManager = oauth2_.get();
    auto m = UserMgmt::New(sv);
    ASSERT_TRUE(m) << m.error().Message();
    mgmt_ = *m;

    app_.Use(httputil::DefaultRecoverConfig.Middleware());
    app_.Use(ctx::Middleware(cache_.get()));
    app_.Use(audit::Middleware());
    auth_->SetupLoginEndpoint(app_);
    auto& api = app_.NewGroup("/tavrin/v1");
    api.Use(authentication::EnsureAuthorizationHeader());
    api.Use(cache_->ActivateSessionFromCache());
    api.Use(auth_->ActivateSessionFromBasicAuth());
    api.Use(permission::RequireAndValidateRequest());
    auth_->Setup2FAEndpoint(api);
    auth_->LogoutOptionsQuery = [](webctx::Context& c) { return c.NoContent(204); };
    auth_->SetupLogoutEndpoint(api);
    mgmt_->SetupEndpoints(api);
    // The token route needs no session: the client authenticates itself.
    if (auto token = mgmt_->HandlerFor("createOauth2Token")) app_.POST("/tavrin/v1/oauth2/token", token);
    ASSERT_FALSE(app_.RegistrationError());
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }

  Reply Do(std::string_view method, std::string_view path, const std::string& token = {}, std::string body = {}) {
    webctx::Headers h;
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = web::Fetch(io_, method, base_ + std::string(path), {}, std::move(body), std::move(h));
    EXPECT_TRUE(r) << r.error().Message();
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    if (!out.body.empty() && (out.body.front() == '{' || out.body.front() == '[')) {
      EXPECT_TRUE(vxjson::Decode(out.body, out.json)) << out.body;
    }
    return out;
  }
  // The API's own path under "/tavrin/v1".
  Reply API(std::string_view method, std::string_view path, const std::string& token, std::string body = {}) {
    return Do(method, "/tavrin/v1" + std::string(path), token, std::move(body));
  }

  // A session token from POST /login; the test fails without one.
  std::string Login(const std::string& user, const std::string& password, const std::string& method = "local") {
    vxjson::JSONObject o{{"username", vxjson::JSONValue(user)},
                         {"password", vxjson::JSONValue(password)},
                         {"method", vxjson::JSONValue(method)}};
    auto r = Do("POST", "/tavrin/v1/login", {}, vxjson::MustEncode(o));
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    return r.Text("token");
  }

  // The first administrator, made in the store as the shell command makes
  // it; its token.
  std::string Administrator(const std::string& name = "root") {
    auto u = LocalUser(name, kPassword);
    u.AddGlobalAdminRole();
    admin_id_ = Create(std::move(u)).ID;
    return Login(name, kPassword);
  }

  // A role made through POST /roles; its id.
  int64_t MakeRole(const std::string& admin, const std::string& name, const std::string& actions) {
    vxjson::JSONObject o{{"name", vxjson::JSONValue(name)}, {"permission_actions", vxjson::JSONValue(actions)}};
    auto r = API("POST", "/roles", admin, vxjson::MustEncode(o));
    EXPECT_EQ(r.status, 200) << r.body;
    auto found = Store().FindRoleByName(name);
    EXPECT_TRUE(found && *found) << name;
    return found && *found ? (*found)->ID : 0;
  }

  // A local user made through POST /users with the given roles (and extra
  // members); its id.
  std::string MakeUser(const std::string& admin, const std::string& name, std::vector<int64_t> roles,
                       vxjson::JSONObject extra = {}) {
    vxjson::JSONObject o = extra.IsAbsent() ? vxjson::JSONObject::New() : extra;
    o.Set("username", vxjson::JSONValue(name));
    if (!o.Contains("password")) o.Set("password", vxjson::JSONValue(kPassword));
    vxjson::JSONArray list = vxjson::JSONArray::New();
    for (int64_t id : roles) list.Append(vxjson::JSONValue(vxjson::JSONObject{{"id", vxjson::JSONValue(id)}}));
    o.Set("roles", vxjson::JSONValue(std::move(list)));
    auto r = API("POST", "/users", admin, vxjson::MustEncode(o));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Text("id");
  }

  std::vector<vxjson::JSONObject> AuditRecords() {
    return security::audit::testsupport::ReadRecords(dir_ / "audit" / "audit_log.json");
  }

  static constexpr const char* kPassword = "Secret-pass-1";

  testing::TempDir sensor_dir_;
  std::unique_ptr<sensordb::SensorDB> sensor_db_;
  // The organisation side the object gets; the sensor database when null.
  domain::UserDBRepo* sensor_side_ = nullptr;
  // The pool new users' password hashes are made on; the object's own when null.
  vxsync::BlockingPool* hash_pool_ = nullptr;
  FakeConnections connections_;
  vxsync::IoPool io_{2, "mgmt-test"};
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
  std::shared_ptr<session::Cache> cache_;
  std::shared_ptr<userdb::UserRepository> users_;
  std::shared_ptr<authentication::Authenticator> auth_;
  std::shared_ptr<UserMgmt> mgmt_;
  std::string admin_id_;
  // Set before Start: the OAuth2 server with its token store behind the
  // session cache, on this configuration.
  bool with_oauth2_ = false;
  domain::Oauth2Config oauth2_config_;
  std::shared_ptr<oauth2::TokenStore> tokens_;
  std::shared_ptr<oauth2::Manager> oauth2_;
};

}  // namespace tavrin::security::datastore::usermgmt::testsupport
