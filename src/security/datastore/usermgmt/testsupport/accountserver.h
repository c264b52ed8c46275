// The user-management routes behind the login service on a loopback server
// over a test store (SQLite and PostgreSQL): users log in over HTTP and call
// the routes with their tokens; the minimum-age clock is the test's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/globals/process.h"
#include "lib/libc/crypt.h"
#include "lib/vxsync/pool.h"
#include "security/authentication/testsupport/loginserver.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "testing/process.h"

namespace tavrin::security::datastore::usermgmt::testsupport {


using vxjson::JSONObject;
using vxjson::JSONValue;

// A TOTP key of the tests' own users.
inline constexpr std::string_view kTotpSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class AccountServer : public authentication::testsupport::LoginServer {
 protected:
  void TearDown() override {
    LoginServer::TearDown();
    pool_.Stop();
    globals::SetFedRAMPMode(false);
  }
  void AddRoutes(web::Group& api) override {
    Services sv;
    sv.SessionCache = cache_.get();
    sv.DB = users_.get();
    sv.GeneralProvider = auth_.get();
    sv.Settings = settings_.get();
    sv.HashPool = &pool_;
    sv.Now = [this] { return now_ + std::chrono::system_clock::now().time_since_epoch(); };
    auto m = UserMgmt::New(std::move(sv));
    ASSERT_TRUE(m) << m.error().Message();
    mgmt_ = *m;
    mgmt_->SetupEndpoints(api);
  }

  // A token of a fresh login; the test fails when the login does.
  std::string TokenOf(const std::string& user, const std::string& password = "Secret-pass-1") {
    auto r = Login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.AsString("token");
  }
  authentication::testsupport::Reply Call(const std::string& method, const std::string& path, const std::string& token, const JSONObject& body) {
    return WithToken(method, "/tavrin/v1" + path, token, vxjson::MustEncode(JSONValue(body)));
  }
  authentication::testsupport::Reply Call(const std::string& method, const std::string& path, const std::string& token) {
    return WithToken(method, "/tavrin/v1" + path, token);
  }

  // A token of a login that also passed the second factor with the code of
  // `secret` when the login asked for it.
  std::string TokenWith2fa(const std::string& user, const std::string& secret,
                           const std::string& password = "Secret-pass-1") {
    auto r = Login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string token = r.json.AsString("token");
    if (r.json.AsBoolean("2fa.required")) {
      auto v = Call("POST", "/current/2fa/verify", token, JSONObject{{"passcode", JSONValue(Oathtool(secret))}});
      EXPECT_EQ(v.status, 200) << v.body;
    }
    return token;
  }
  // Gives a stored user a TOTP secret, enrolled, with the second factor on
  // for its own logins.
  void Enrol(const std::string& user_id, const std::string& secret) {
    userdb::User change;
    change.ID = user_id;
    change.TotpSecret = secret;
    change.UserSettings = JSONObject{{"2fa.is_enrolled", JSONValue(true)}, {"2fa.enabled", JSONValue(true)}};
    auto st = Store().UpdateUser(change);
    EXPECT_TRUE(st) << st.error().Message();
  }

  // The clock of the minimum password age runs this far ahead.
  void MoveClock(std::chrono::nanoseconds by) { now_ += std::chrono::duration_cast<util::TimePoint::duration>(by); }

  // The code oathtool gives for a base32 key now.
  static std::string Oathtool(const std::string& secret) {
    ::tavrin::testing::ChildProcess p({.args = {"oathtool", "--totp", "-b", secret}});
    EXPECT_EQ(p.Wait(), 0) << p.Describe();
    std::string out = p.Stdout();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  vxsync::BlockingPool pool_{4, 64, "account-test-hash"};
  util::TimePoint now_{};
  std::shared_ptr<UserMgmt> mgmt_;
};

}  // namespace tavrin::security::datastore::usermgmt::testsupport
