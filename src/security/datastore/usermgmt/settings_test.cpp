/*
 * Drives the settings routes with real sessions on both backends and checks what a change does to
 * the stored values, the live settings, the FedRAMP flag and the open sessions. Each test creates
 * its accounts before Start and takes tokens after it, then sends changes as one of those users.
 * Results are read back from the replies, from settings_, from the session cache and, for secrets
 * and audit records, from what was stored. The steps inside a test build on each other, since a
 * successful change stays in force for those that follow.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/globals/process.h"
#include "security/datastore/usermgmt/testsupport/accountserver.h"
#include "testing/testing.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using userdb::Backend;
using vxjson::JSONObject;
using vxjson::JSONValue;


class ServerSettingsTest : public testsupport::AccountServer {
 protected:
  // Takes the full path of the route, whereas Call below is given the path from "/settings" on.
  authentication::testsupport::Reply Patch(const std::string& token, const std::string& body) {
    return WithToken("PATCH", "/tavrin/v1/settings", token, body);
  }
  // Asks the session cache directly, so an ended session can't be confused with a request refused
  // for another reason.
  bool Alive(const std::string& token) { return cache_->Lookup(token) != nullptr; }
};

TEST_P(ServerSettingsTest, ReadingAndRefusedChanges) {
  Admin("root");
  Create(LocalUser("viewer"));
  Start();
  const std::string root = TokenOf("root");
  const std::string viewer = TokenOf("viewer");
  // Stores a real secret first, so that the redaction below has something to hide.
  ASSERT_EQ(Patch(root, R"({"slack_notification_webhook_url": "https://hooks.example/T0/B0/s3cr3t"})").status, 200);

  auto all = Call("GET", "/settings", viewer);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_TRUE(all.json.Contains("ldap.enable"));
  // The version is a setting, but not one this list shows. Reading it by key goes through the same
  // filter, so it is answered below as a key that does not exist.
  EXPECT_FALSE(all.json.Contains("tavrin.version"));
  EXPECT_EQ(all.json.AsString("slack_notification_webhook_url"), "**REDACTED**");
  // Searches the whole body, so the secret can't slip out under another key either.
  EXPECT_THAT(all.body, Not(HasSubstr("s3cr3t")));
  struct Read {
    std::string key;
    int status;
    std::string body;
  };
  for (const auto& k : std::vector<Read>{
           {"tavrin.version", 404, R"({"message":"key does not exist"})"},
           {"slack_notification_webhook_url", 200, R"({"value":"**REDACTED**"})"},
           {"strict_pw.min_length", 200, R"({"value":8})"},
       }) {
    auto r = Call("GET", "/settings/" + k.key, viewer);
    EXPECT_EQ(r.status, k.status) << k.key;
    EXPECT_EQ(r.body, k.body + "\n") << k.key;
  }

  // The viewer may read the settings but not change them.
  EXPECT_EQ(Patch(viewer, R"({"banner_text": "x"})").status, 403);
  struct Change {
    std::string body;
    int status;
    std::string message;
  };
  // The cases stop at different steps: a value of the wrong type, or a body that is no object,
  // fails while decoding; a key that isn't writable fails next; a writable key with a bad value, 3
  // where at least 6 is needed, fails in validation.
  const std::vector<Change> refused = {
      {R"({"ldap.enable": true})", 400, "Attempt to write setting 'ldap.enable' which is not writable"},
      {R"({"tavrin.version": "9"})", 400, "Attempt to write setting 'tavrin.version' which is not writable"},
      {R"({"strict_pw.min_length": 3})", 400,
       "The minimum password length must be greater than or equal to 6. The provided value was 3."},
      {R"({"strict_pw.min_length": "long"})", 400, "Unable to deserialize request data"},
      {"[1]", 400, "Unable to deserialize request data"},
  };
  for (const auto& k : refused) {
    auto r = Patch(root, k.body);
    EXPECT_EQ(r.status, k.status) << k.body << ": " << r.body;
    EXPECT_EQ(r.json.AsString("message"), k.message) << k.body;
  }
  EXPECT_EQ(settings_->Get()->StrictPwMinLength.Value(), 8) << "nothing of a refused change is kept";

  // A key that names no setting changes nothing.
  auto unknown = Patch(root, R"({"no.such.setting": 1})");
  // An unknown key never enters the set of changed keys. If it did, the check for writable keys
  // would answer 400.
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.json.AsInt64("strict_pw.min_length"), 8);
  EXPECT_TRUE(unknown.json.Contains("tavrin.version")) << "the change's reply has every key";
  EXPECT_TRUE(Alive(root));
}

TEST_P(ServerSettingsTest, FedRampModeOnAndOff) {
  auto root = Admin("root");
  // Turning FedRAMP mode on ends the sessions opened without a second factor, so the caller needs
  // one to outlive its own change.
  Enrol(root.ID, std::string(testsupport::kTotpSecret));
  Start();
  std::string token = TokenWith2fa("root", std::string(testsupport::kTotpSecret));

  // Refused as a whole: FedRAMP mode does not come on for a change it
  // refuses.
  auto mixed = Patch(token, R"({"security.fedramp_mode.enable": true, "banner_text": "hello"})");
  EXPECT_EQ(mixed.status, 400);
  EXPECT_EQ(mixed.json.AsString("message"), "Attempt to write setting 'banner_text' in fedramp mode which is not writable");
  EXPECT_FALSE(globals::FedRAMPMode());
  // The live settings weren't hardened either, not even in part.
  EXPECT_FALSE(settings_->Get()->CommonCriteriaEnable.Value());

  // Checked against the hardened values it would meet (a minimum length of
  // 15), though the live minimum is 8.
  auto clash = Patch(token, R"({"security.fedramp_mode.enable": true, "strict_pw.max_length.enable": true,
                                "strict_pw.max_length": 12})");
  // With the live minimum of 8 a maximum of 12 would pass; with the hardened minimum of 15 it
  // can't, since 15 is more than 12.
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_THAT(clash.json.AsString("message"), HasSubstr("The minimum password length must be less than or equal"));
  EXPECT_FALSE(globals::FedRAMPMode());

  auto on = Patch(token, R"({"security.fedramp_mode.enable": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(globals::FedRAMPMode());
  auto shown = Call("GET", "/settings", token);
  // 15 is forced on the live settings; the stored 8 comes back when the mode goes off.
  EXPECT_EQ(shown.json.AsInt64("strict_pw.min_length"), 15);
  EXPECT_TRUE(shown.json.AsBoolean("2fa.enabled"));
  EXPECT_TRUE(shown.json.AsBoolean("security.fedramp_mode.enable"));
  // The caller passed the second factor, so its session stays.
  EXPECT_TRUE(Alive(token));

  // The body doesn't name the FedRAMP key, so the mode already in force decides. The hardened key
  // is refused before any passcode is looked at, so the made-up one plays no part.
  auto locked = Patch(token, R"({"2fa.enabled": false, "passcode_2fa": "000000"})");
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.json.AsString("message"), "Attempt to write setting '2fa.enabled' in fedramp mode which is not writable");
  // Keys outside the hardened set can still be changed while the mode is on.
  EXPECT_EQ(Patch(token, R"({"expire_pw.min_days": 2})").status, 200);

  auto off = Patch(token, R"({"security.fedramp_mode.enable": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(globals::FedRAMPMode());
  EXPECT_EQ(off.json.AsInt64("strict_pw.min_length"), 8) << "the stored settings are back";
  // The second factor was forced on but never stored as on, so reloading the settings turns it off
  // again.
  EXPECT_FALSE(off.json.AsBoolean("2fa.enabled"));
  // This change was stored while the mode was on, so it survives the reload.
  EXPECT_EQ(off.json.AsInt64("expire_pw.min_days"), 2);
  EXPECT_TRUE(cache_->Lookup(token)->PropertyIs(session::k2faDisabledProperty, "true"));

  // The forced values are the details of the change's audit record.
  bool detailed = false;
  // Several changes succeeded in this test, so it is enough that one of their records carries the
  // forced value. The search runs over the encoded record and doesn't depend on where the details
  // sit in it.
  for (const auto& r : AuditRecords()) {
    if (r.AsString("key") != "GlobalSettingsUpdateSucceeded") continue;
    const std::string text = vxjson::MustEncode(JSONValue(r));
    if (text.find("\"strict_pw.min_length\":15") != std::string::npos) detailed = true;
  }
  EXPECT_TRUE(detailed);
}

TEST_P(ServerSettingsTest, SecondFactorSwitchAndSessionExpiry) {
  auto root = Admin("root");
  Enrol(root.ID, std::string(testsupport::kTotpSecret));
  Admin("plain");
  Create(LocalUser("viewer"));
  // Set before the server starts, so that root's login below goes through the second factor.
  Settings([](auto& s) { s.Login2faEnabled.SetValue(true); });
  Start();
  const std::string token = TokenWith2fa("root", std::string(testsupport::kTotpSecret));

  struct Case {
    std::string body, message;
  };
  // Turning the factor off asks an enrolled caller for a code. These refusals put their text under
  // "error" and name the caller, unlike the "message" replies of the other checks. Five digits are
  // too few for a valid code, so the second case can't pass by chance.
  for (const auto& k : std::vector<Case>{
           {R"({"2fa.enabled": false})", "User must provide 2fa passcode"},
           {R"({"2fa.enabled": false, "passcode_2fa": "12345"})", "Invalid 2fa passcode"},
       }) {
    auto r = Patch(token, k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(r.json.AsString("error"), k.message) << k.body;
    EXPECT_EQ(r.json.AsString("authenticatedUserID"), root.ID);
  }
  EXPECT_TRUE(settings_->Get()->Login2faEnabled.Value());
  // A current code made from the same secret root was enrolled with.
  auto off = Patch(token, R"({"2fa.enabled": false, "passcode_2fa": ")" + Oathtool(std::string(testsupport::kTotpSecret)) + R"("})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(off.json.AsBoolean("2fa.enabled"));
  EXPECT_EQ(off.json.AsString("passcode_2fa"), "");
  // Starts as a word that isn't an empty passcode, so a missing row can't pass for one.
  std::string stored = "absent";
  (void)db_->QueryRow("SELECT value FROM server_settings WHERE key = 'passcode_2fa'").Scan(stored);
  // Stored sealed, like every secret setting.
  auto opened = crypter_->DecryptString(stored);
  ASSERT_TRUE(opened) << stored;
  EXPECT_EQ(*opened, "") << "a passcode is never stored";
  // The mark matters later: it makes this session count as one without a second factor, although
  // it was opened with one.
  EXPECT_TRUE(cache_->Lookup(token)->PropertyIs(session::k2faDisabledProperty, "true"));

  // Turned on by an administrator without a secret: every session opened
  // without the second factor ends, the caller's among them.
  const std::string plain = TokenOf("plain");
  const std::string viewer = TokenOf("viewer");
  // This applies to a caller without a secret, such as "plain". Its change ends the sessions
  // without a second factor, its own included.
  ASSERT_EQ(Patch(plain, R"({"2fa.enabled": true})").status, 200);
  EXPECT_FALSE(Alive(plain));
  EXPECT_FALSE(Alive(viewer));
  EXPECT_FALSE(Alive(token)) << "marked when the second factor went off";

  // Multi-organisation mode off ends every session.
  Settings([](auto& s) { s.Login2faEnabled.SetValue(false); });
  const std::string again = TokenOf("plain");
  // Opened with the second factor, to show that this change spares no session, unlike the one
  // before.
  const std::string second = TokenWith2fa("root", std::string(testsupport::kTotpSecret));
  ASSERT_EQ(Patch(again, R"({"multiple_org.enable": false})").status, 200);
  EXPECT_FALSE(Alive(again));
  EXPECT_FALSE(Alive(second));
}

// Runs each test on both stores, so storing, sealing and reloading settings must work alike on
// them.
INSTANTIATE_TEST_SUITE_P(Backends, ServerSettingsTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
