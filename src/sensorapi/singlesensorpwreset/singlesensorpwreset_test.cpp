// The hook in front of the server's own password change, with the sensor
// "local" linked as a simulated appliance behind the real configuration
// manager, and a stand-in of the server's handler (and of the user store's
// hash read) after it.
#include "sensorapi/singlesensorpwreset/singlesensorpwreset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "domain/services.h"
#include "lib/httputil/recover.h"
#include "lib/libc/crypt.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"
#include "sensorapi/app/testsupport/linkedsensor.h"

namespace tavrin::sensorapi::singlesensorpwreset {
namespace {

using webctx::testsupport::MemoryContext;

constexpr std::string_view kUserID = "0b5e6a3c-9d2f-4c1e-8a7b-3f1d2e4c5b6a";
constexpr std::string_view kAdminKey = "security.user.admin.password";
const std::string kCurrent = "Old-Pass-1#x";
const std::string kNew = "New-Pass-2#y";

// The quoting adds the quotes and escapes of both values. Body("x", "y") gives
// {"password":"x","cur_password":"y"}, which is 35 bytes; the size tests pad such a text with
// spaces.
std::string Body(const std::string& next, const std::string& current) {
  return util::Sprintf(R"({"password":%q,"cur_password":%q})", next, current);
}

// The manager's apply, with the sensors it was asked for.
class RecordingApplier final : public domain::ConfigurationManagerApplier {
 public:
  explicit RecordingApplier(domain::ConfigurationManagerApplier& m) : m_(m) {}
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext& u) override {
    return m_.ApplyConfigurationToAllSensors(u);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext& u, int64_t id) override {
    return m_.ApplyConfigurationToExporterFilter(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext& u,
                                                                           int64_t id) override {
    return m_.ApplyConfigurationToGroup(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext& u,
                                                                            int64_t id) override {
    return m_.ApplyConfigurationToPolicy(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext& u,
                                                                            const std::string& uid) override {
    // Recorded before the call is passed on, so an apply that fails in the manager counts as asked
    // for too.
    applied.push_back(uid);
    return m_.ApplyConfigurationToSensor(u, uid);
  }
  std::vector<std::string> applied;

 private:
  domain::ConfigurationManagerApplier& m_;
};

// Each test gets a fresh linked sensor, store and hook. A test picks the user with As, sets the
// mode and the handler's behaviour through the fields, sends a request with Put, and then looks at
// the reply, at seen_ (what reached the handler), at Stored and at the applier's list.
class ResetHook : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = testing::sensorsim::SensorModel::Typical(6, 2);
    model.inputs = "[]";
    // Takes off the two closing braces of the metadata JSON so that more parameters can be
    // appended; they are put back after the loop. Every added entry begins with a comma, so the
    // text must already hold an entry before it.
    model.metadata.resize(model.metadata.size() - 2);
    for (const char* user : {"admin", "monitor"})
      model.metadata += util::Sprintf(R"(,"security.user.%s.password":{"type":"string","vx:type":"Password"})", user);
    model.metadata += "}}";
    l_ = std::make_unique<app::testsupport::LinkedSensor>("local", "org1", std::move(model));
    auto hash = libc::Sha512Crypt(kCurrent);
    ASSERT_TRUE(hash);
    hash_ = *hash;
    Services s;
    s.DB = &l_->Server().DB();
    s.Connections = &l_->Manager().Connected();
    applier_ = std::make_unique<RecordingApplier>(l_->Manager());
    s.Applier = applier_.get();
    // Reads hash_ at the time of the call, through the fixture, so a test could change the stored
    // hash between two requests.
    s.FindHashByUserID = [this](const std::string& id) -> util::Result<std::string> {
      if (id != kUserID) return util::Fail("record not found");
      return hash_;
    };
    s.SingleSensorMode = [this] { return single_.load(); };
    // Plays the server's own password change. It records the body before it raises or answers, so
    // the size of seen_ counts the calls that end in an exception as well.
    auto standIn = [this](webctx::Context& c) -> util::Status {
      auto body = c.ReadAllBody();
      seen_.push_back(body ? *body : "<unreadable>");
      if (serverRaises_) throw webctx::HTTPError(500, "raised by the server's handler");
      return c.JSON(serverStatus_, "{}");
    };
    // The order matters: recovery is outermost, so an HTTPError thrown further in becomes a reply,
    // and the session is attached inside the ctx middleware but before the hook, which needs it.
    // The hook is built once here, so whatever it keeps between requests lasts for the whole test.
    chain_ = httputil::DefaultRecoverConfig.Middleware()(ctx::Middleware(nullptr)(
        [this, h = SystemUserPasswordResetHook(std::move(s))(standIn)](webctx::Context& c) {
          // Looked up at each request, so As takes effect for the next Put, and a reset session_
          // sends the request without a session.
          if (session_) security::session::AttachSession(c, session_);
          return h(c);
        }));
  }
  // A system user's session of the name.
  void As(const std::string& user, bool system = true) {
    session_ = std::make_shared<security::session::Session>();
    session_->ID = std::string(kUserID);
    session_->Username = user;
    session_->IsSystemUser = system;
    session_->RequirePasswordChange = true;
  }
  // As a client sends it: a JSON body with its type and length.
  std::unique_ptr<MemoryContext> Put(std::string body) {
    webctx::Headers h;
    h.Set("Content-Type", "application/json");
    // The length has to be taken before the body is moved into the request below.
    h.Set("Content-Length", std::to_string(body.size()));
    auto c = std::make_unique<MemoryContext>(MemoryContext::Request{.method = "PUT",
                                                                     .target = "/tavrin/v1/current/password-reset",
                                                                     .headers = std::move(h),
                                                                     .body = std::move(body)});
    (void)chain_(*c);
    // The status returned by the chain is dropped; tests judge the reply kept in the context.
    return c;
  }
  std::string Stored(std::string_view key) {
    auto ex = l_->Server().DB().GetSensorDesiredConfigByUID("local");
    if (!ex) return "<none>";
    const auto* v = ex->Get(std::string(key)).string_if();
    return v ? *v : "<absent>";
  }
  // Whether the stored value stands for the password (kept in clear or as
  // a hash of it).
  bool StoredIs(std::string_view key, const std::string& password) {
    const std::string v = Stored(key);
    return v == password || libc::MatchesHash(password, v);
  }

  // Members are destroyed in reverse order, and this order relies on it: chain_ holds pointers
  // into l_ and applier_, and applier_ refers to the manager inside l_. Keep l_ first and chain_
  // last.
  std::unique_ptr<app::testsupport::LinkedSensor> l_;
  std::unique_ptr<RecordingApplier> applier_;
  std::string hash_;
  std::atomic<bool> single_{true};
  int serverStatus_ = 200;
  bool serverRaises_ = false;
  std::shared_ptr<security::session::Session> session_;
  std::vector<std::string> seen_;
  webctx::Handler chain_;
};

// Leaves out one condition at a time: first the mode, then the system user, and at last the
// session.
TEST_F(ResetHook, OutsideItsCaseTheRequestPassesUntouched) {
  single_ = false;
  As("admin");
  EXPECT_EQ(Put(Body(kNew, kCurrent))->ResponseStatus(), 200);
  single_ = true;
  As("admin", false);
  // 35 bytes of JSON and 20000 spaces make 20035 bytes, well over kMaxBody (10240), so a cut by
  // the hook would show in seen_.
  const std::string long_body = Body("x", "y") + std::string(20000, ' ');
  EXPECT_EQ(Put(long_body)->ResponseStatus(), 200);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0], Body(kNew, kCurrent));
  EXPECT_EQ(seen_[1], long_body) << "a user who is no system user keeps the whole body";
  EXPECT_EQ(Stored(kAdminKey), "<absent>");
  session_.reset();
  auto none = Put(Body(kNew, kCurrent));
  EXPECT_EQ(none->ResponseStatus(), 401);
  EXPECT_THAT(none->Body(), ::testing::HasSubstr("Not authenticated."));
}

TEST_F(ResetHook, TheSensorTakesThePasswordOnceTheServerChangedIt) {
  As("admin");
  l_->Sensor().ClearRequests();
  // The JSON takes 57 of the 20057 bytes, so the cut at 10240 removes nothing but trailing spaces
  // and the rest still parses.
  auto c = Put(Body(kNew, kCurrent) + std::string(20000, ' '));
  EXPECT_EQ(c->ResponseStatus(), 200) << c->Body();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].size(), kMaxBody) << "the server's handler reads the same cut body";
  EXPECT_TRUE(StoredIs(kAdminKey, kNew)) << Stored(kAdminKey);
  EXPECT_FALSE(session_->RequirePasswordChange);
  EXPECT_EQ(applier_->applied, std::vector<std::string>{"local"}) << "applied once the server changed it";
}

TEST_F(ResetHook, AFailedServerChangeGivesTheSensorItsPasswordBack) {
  As("admin");
  // The hook stores the new password before it calls the handler, so this status is what makes it
  // write the current one back. The key then holds kCurrent, although it had no value before the
  // request.
  serverStatus_ = 500;
  l_->Sensor().ClearRequests();
  EXPECT_EQ(Put(Body(kNew, kCurrent))->ResponseStatus(), 500);
  EXPECT_TRUE(StoredIs(kAdminKey, kCurrent)) << Stored(kAdminKey);
  EXPECT_TRUE(applier_->applied.empty()) << "the sensor is not given a password the server refused";
  EXPECT_TRUE(session_->RequirePasswordChange);
  // A handler that raises is answered by the recovery middleware, and the
  // sensor keeps its password too.
  serverStatus_ = 200;
  // With the status back at 200, the next 500 can come from the exception alone. This covers the
  // way out of the hook on which the handler returns nothing.
  serverRaises_ = true;
  EXPECT_EQ(Put(Body(kNew, kCurrent))->ResponseStatus(), 500);
  EXPECT_TRUE(StoredIs(kAdminKey, kCurrent)) << Stored(kAdminKey);
  EXPECT_TRUE(applier_->applied.empty());
  // Nothing is pending: a retry is not refused as in progress.
  serverRaises_ = false;
  EXPECT_EQ(Put(Body(kNew, kCurrent))->ResponseStatus(), 200);
}

TEST_F(ResetHook, APendingResetBlocksItsOwnAccountOnly) {
  auto props = l_->Props();
  {
    // The counter is raised under the lock of the properties, and the block releases it before Put
    // runs the whole chain on this same thread.
    std::unique_lock lock(props->Lock);
    // Stands for a reset still on its way to the sensor. Nothing lowers the counter again, so
    // "monitor" stays blocked to the end of the test, while "admin" has a key of its own and
    // passes.
    props->PendingPropertyChangeLocks->Increment("security.user.monitor.password");
  }
  As("monitor");
  auto blocked = Put(Body(kNew, kCurrent));
  EXPECT_EQ(blocked->ResponseStatus(), 409);
  EXPECT_THAT(blocked->Body(), ::testing::HasSubstr("Password reset is in progress"));
  EXPECT_TRUE(seen_.empty());
  As("admin");
  EXPECT_EQ(Put(Body(kNew, kCurrent))->ResponseStatus(), 200);
}

TEST_F(ResetHook, RefusalsLeaveTheServersPasswordAlone) {
  struct Case {
    std::string name, user, body;
    int status;
    std::string text;
  };
  // The cut case is 13 bytes of opening JSON, 10240 letters and 2 closing bytes, 10255 in all; the
  // cut at 10240 falls inside the string and leaves it unterminated. "operator" is a system user
  // here too, but has no password parameter, hence the refusal by name.
  const std::vector<Case> cases = {
      {"not JSON", "admin", "{", 400, "Invalid data sent to server"},
      {"cut inside the JSON", "admin", R"({"password":")" + std::string(kMaxBody, 'a') + "\"}", 400,
       "Invalid data sent to server"},
      {"no current password", "admin", Body(kNew, ""), 403, "Missing current password"},
      {"wrong current password", "admin", Body(kNew, "nope"), 403, "Wrong current password"},
      {"other account", "operator", Body(kNew, kCurrent), 400, "Invalid username"},
      {"no new password", "admin", Body("", kCurrent), 400, "No password specified."},
      {"the current one again", "admin", Body(kCurrent, kCurrent), 400, "Cannot reuse password for password reset."},
  };
  for (const auto& k : cases) {
    As(k.user);
    auto c = Put(k.body);
    EXPECT_EQ(c->ResponseStatus(), k.status) << k.name << ": " << c->Body();
    EXPECT_THAT(c->Body(), ::testing::HasSubstr(k.text)) << k.name;
  }
  // The cases share one fixture, so this check and the next cover all seven at once: a single call
  // or stored value from any of them would show.
  EXPECT_TRUE(seen_.empty()) << "no refusal reaches the server's handler";
  EXPECT_EQ(Stored(kAdminKey), "<absent>");

  // The same request succeeds while the sensor is linked. With the sensor away it must fail before
  // the handler runs, or the server would change a password that the sensor cannot take.
  l_->Disconnect();
  As("admin");
  auto away = Put(Body(kNew, kCurrent));
  EXPECT_EQ(away->ResponseStatus(), 503);
  EXPECT_THAT(away->Body(), ::testing::HasSubstr("not connected to the management service."));
  EXPECT_TRUE(seen_.empty());
  l_->Reconnect();
}

TEST(PasswordKeys, TheThreeAccounts) {
  EXPECT_EQ(PasswordKeyOf("admin"), std::optional<std::string_view>("security.user.admin.password"));
  EXPECT_EQ(PasswordKeyOf("monitor"), std::optional<std::string_view>("security.user.monitor.password"));
  EXPECT_EQ(PasswordKeyOf("netconfig"), std::optional<std::string_view>("security.user.netconfig.password"));
  // Names match exactly, including case.
  EXPECT_EQ(PasswordKeyOf("Admin"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::sensorapi::singlesensorpwreset
