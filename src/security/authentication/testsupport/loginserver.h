// The login service on a loopback web server over the user store of the
// test's backend (SQLite and PostgreSQL), with the API group's chain as the
// web shell builds it, the shared audit logger writing into the test's
// directory, and a client that logs in and calls routes with the token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "lib/globals/process.h"
#include "lib/httputil/recover.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/audit/testsupport/records.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::authentication::testsupport {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  webctx::Headers headers;
  std::string body;
  vxjson::JSONObject json;
};

// The login service on the web server over the user store of the backend,
// with the API group's chain as the web shell builds it.
class LoginServer : public userdb::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    audit::Config ac;
    ac.DirectoryPath = (dir_ / "audit").string();
    audit::SetSharedAuditLogger(audit::Logger::NewLogger(ac).value());
    Store();
    // Test users start without a pending password change.
    Settings([](auto& s) { s.LoginPwChangeOnResetEnable.SetValue(false); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown(5s);
    io_.Stop();
    io_.Join();
    if (auto l = audit::SharedAuditLogger()) l->Stop(false);
    audit::SetSharedAuditLogger(nullptr);
    globals::SetSingleSensorMode(false);
  }

  // The routes under test, registered after the login service's own.
  virtual void AddRoutes(web::Group&) {}

  void Settings(const std::function<void(serversettings::PropertySet&)>& f) {
    auto rec = serversettings::NewPropertySet();
    f(rec);
    settings_->Merge(nullptr, rec, false);
  }

  // Starts the server; the configuration block may be changed first.
  void Start(config::GeneralAuthConfig general = {}) {
    general.ApplyDefaults();
    session::CacheOptions co;
    co.settings = settings_.get();
    co.trim_task = false;
    cache_ = session::Cache::newCache(12h, 30min, nullptr, co).value();
    ASSERT_TRUE(cache_->ApplyAutoLogoutSettings(true));
    users_ = std::make_shared<userdb::UserRepository>(repo_);
    auto a = Authenticator::New({}, users_, cache_, settings_.get(), general, {});
    ASSERT_TRUE(a) << a.error().Message();
    auth_ = *a;
    app_.Use(httputil::DefaultRecoverConfig.Middleware());
    app_.Use(ctx::Middleware(cache_.get()));
    app_.Use(audit::Middleware());
    app_.GET("/tavrin/v1/settings/public", [this](webctx::Context& c) { return auth_->GetPublicSettings(c); });
    auth_->SetupLoginEndpoint(app_);
    auto& api = app_.NewGroup("/tavrin/v1");
    api.Use(EnsureAuthorizationHeader());
    api.Use(cache_->ActivateSessionFromCache());
    api.Use(auth_->ActivateSessionFromBasicAuth());
    api.Use(permission::RequireAndValidateRequest());
    auth_->Setup2FAEndpoint(api);
    auth_->LogoutOptionsQuery = [](webctx::Context& c) { return c.NoContent(204); };
    auth_->SetupLogoutEndpoint(api);
    auth_->SetupAuthConfigEndpoints(api);
    AddRoutes(api);
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }

  Reply Do(std::string method, std::string path, std::string body = {}, webctx::Headers h = {}) {
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = web::Fetch(io_, method, base_ + path, {}, body, h);
    EXPECT_TRUE(r) << r.error().Message();
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    if (!out.body.empty() && out.body.front() == '{') {
      EXPECT_TRUE(vxjson::Decode(out.body, out.json)) << out.body;
    }
    return out;
  }
  Reply Login(const std::string& user, const std::string& password, const std::string& method = "local") {
    vxjson::JSONObject o{{"username", vxjson::JSONValue(user)}, {"password", vxjson::JSONValue(password)}};
    if (!method.empty()) o.Set("method", vxjson::JSONValue(method));
    return Do("POST", "/tavrin/v1/login", vxjson::MustEncode(o));
  }
  Reply WithToken(std::string method, std::string path, const std::string& token, std::string body = {}) {
    return Do(std::move(method), std::move(path), std::move(body), {{"Authorization", "Bearer " + token}});
  }
  Reply WithBasic(const std::string& path, const std::string& credentials) {
    return Do("GET", path, {}, {{"Authorization", "Basic " + util::Base64Encode(credentials)}});
  }

  userdb::User Admin(const std::string& name) {
    auto u = LocalUser(name);
    u.AddGlobalAdminRole();
    return Create(std::move(u));
  }

  std::vector<vxjson::JSONObject> AuditRecords() {
    return security::audit::testsupport::ReadRecords(dir_ / "audit" / "audit_log.json");
  }

  vxsync::IoPool io_{2, "login-test"};
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
  std::shared_ptr<session::Cache> cache_;
  std::shared_ptr<userdb::UserRepository> users_;
  std::shared_ptr<Authenticator> auth_;
};

}  // namespace tavrin::security::authentication::testsupport
