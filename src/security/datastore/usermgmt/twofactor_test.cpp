/*
 * Drives enrolment, recovery codes and reset over HTTP against a test account server, on both
 * database backends, and checks the code generator by itself. The server tests create their users,
 * start the server, log in for a token and then call the routes. Results are read back from
 * replies, the store, the session cache and the audit records. The audit counts at the end of a
 * test cover every earlier request in it, so adding a call to a route under test can change the
 * expected numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "security/datastore/usermgmt/account.h"
#include "security/datastore/usermgmt/testsupport/accountserver.h"
#include "lib/util/random.h"
#include "testing/testing.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using userdb::Backend;
using vxjson::JSONObject;
using vxjson::JSONValue;


// The test parameter picks the backend. The helpers below cover what the tests share: a user who
// is asked for a second factor, the codes in a reply, and a check of a token or passcode.
class SecondFactorTest : public testsupport::AccountServer {
 protected:
  // The user's own switch on, so that its logins ask for the second factor.
  userdb::User WithOwn2fa(userdb::User u) {
    // Replaces the settings as a whole. "2fa.is_enrolled" is left out and reads as false, so the
    // user starts unenrolled.
    u.UserSettings = JSONObject{{"2fa.enabled", JSONValue(true)}};
    return Create(std::move(u));
  }
  // An entry that is not a string becomes "", so it still counts towards the size and then fails
  // the pattern check instead of vanishing.
  std::vector<std::string> Codes(const authentication::testsupport::Reply& r) {
    std::vector<std::string> out;
    for (const auto& v : r.json.AsArray("recovery_codes")) out.push_back(v.string_if() ? *v.string_if() : "");
    return out;
  }
  // The same route takes authenticator passcodes and recovery codes; the tests expect 200 for an
  // accepted one and 400 for a refused one.
  int Verify(const std::string& token, const std::string& passcode) {
    return Call("POST", "/current/2fa/verify", token, JSONObject{{"passcode", JSONValue(passcode)}}).status;
  }
  bool Alive(const std::string& token) { return cache_->Lookup(token) != nullptr; }
};

// Follows one user through two enrolments, the proof of the second key, and later logins with
// recovery codes. The steps build on each other: the first set of codes is kept to show that the
// second enrolment made it void.
TEST_P(SecondFactorTest, EnrolmentThenLoginsWithTheKeyAndTheCodes) {
  auto alice = WithOwn2fa(LocalUser("alice"));
  Start();
  auto login = Login("alice", "Secret-pass-1");
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(login.json.AsBoolean("2fa.should_enroll"));
  const std::string token = login.json.AsString("token");

  auto first = Call("POST", "/current/2fa/enroll", token);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string secret = first.json.AsString("secret");
  // 20 key bytes are 160 bits, which is 32 Base32 characters with no "=" padding.
  EXPECT_THAT(secret, ::testing::MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_EQ(first.json.AsString("url"),
            "otpauth://totp/Vantrel:alice?algorithm=SHA1&digits=6&issuer=Vantrel&period=30&secret=" + secret);
  const auto old_codes = Codes(first);
  ASSERT_EQ(old_codes.size(), 16u);
  for (const auto& code : old_codes) EXPECT_THAT(code, ::testing::MatchesRegex("[0-9a-f]{5}-[0-9a-f]{5}"));
  // A set drops duplicates, so 16 entries left means that all the codes differ.
  EXPECT_EQ(std::set<std::string>(old_codes.begin(), old_codes.end()).size(), 16u);

  // Enrolled only once the key is proved: until then enrolment starts
  // again with a new key and new codes.
  auto second = Call("POST", "/current/2fa/enroll", token);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string key = second.json.AsString("secret");
  EXPECT_NE(key, secret);
  const auto codes = Codes(second);
  ASSERT_EQ(codes.size(), 16u);
  auto rows = db_->QueryRC("SELECT hashed_value FROM recovery_codes WHERE user_id = ?", {alice.ID});
  ASSERT_TRUE(rows);
  int stored = 0;
  while (rows->Next()) {
    std::string hash;
    ASSERT_TRUE(rows->Scan(hash));
    // The prefix of a bcrypt hash at cost 10, which shows that a hash was stored and at which
    // cost.
    EXPECT_THAT(hash, ::testing::StartsWith("$2b$10$"));
    EXPECT_EQ(std::find(codes.begin(), codes.end(), hash), codes.end()) << "a clear code stored";
    ++stored;
  }
  // 16 and not 32: the second enrolment replaced the rows of the first.
  EXPECT_EQ(stored, 16);

  // Proving the second key completes the enrolment, so the next enrol call meets the 409 branch.
  EXPECT_EQ(Verify(token, Oathtool(key)), 200);
  auto again = Call("POST", "/current/2fa/enroll", token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Store().FindUserByID(alice.ID).value().TotpSecret.value_or(""), key) << "the key stays";

  // Recovery codes at later logins: an earlier set's code is refused, a
  // code counts with or without its dash, and once.
  auto t1 = Login("alice", "Secret-pass-1").json.AsString("token");
  // The refusal leaves the session usable, as the next check with the same token succeeds.
  EXPECT_EQ(Verify(t1, old_codes[0]), 400);
  std::string undashed = codes[0];
  // Index 5 is the dash, after the first five digits.
  undashed.erase(5, 1);
  EXPECT_EQ(Verify(t1, undashed), 200);
  auto t2 = Login("alice", "Secret-pass-1").json.AsString("token");
  // The code was spent in its undashed form, and the dashed form must count as the same code.
  EXPECT_EQ(Verify(t2, codes[0]), 400) << "used up";
  EXPECT_EQ(Verify(t2, codes[1]), 200);

  // Encoding the whole record to text catches a secret in any field, not just in the expected
  // ones.
  for (const auto& rec : AuditRecords()) {
    const std::string text = vxjson::MustEncode(JSONValue(rec));
    EXPECT_THAT(text, Not(HasSubstr(key)));
    for (const auto& code : codes) EXPECT_THAT(text, Not(HasSubstr(code)));
  }
  int enrolments = 0;
  for (const auto& rec : AuditRecords())
    if (rec.AsString("key").starts_with("User2faEnroll")) ++enrolments;
  // Two successful enrolments and the one refused with 409. The prefix match takes in both the
  // succeeded and the failed key.
  EXPECT_EQ(enrolments, 3);
}

// Bob is enrolled and must send a passcode, while carol is not and needs none. Each makes one new
// set.
TEST_P(SecondFactorTest, NewRecoveryCodesAskAnEnrolledCallerForTheSecondFactor) {
  auto bob = WithOwn2fa(LocalUser("bob"));
  Enrol(bob.ID, std::string(testsupport::kTotpSecret));
  Create(LocalUser("carol"));
  Start();
  const std::string token = TokenWith2fa("bob", std::string(testsupport::kTotpSecret));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const auto& k : std::vector<Case>{
           {"", 400, "User must provide 2fa passcode"},
           {R"({"passcode_2fa": "000000"})", 400, "Invalid 2fa passcode"},
       }) {
    // Sends the body as raw text, which allows the case with no body at all; the full path is
    // written out here.
    auto r = WithToken("POST", "/tavrin/v1/current/2fa/recovery/codes", token, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.json.AsString("error"), k.error) << k.body;
  }
  auto made = Call("POST", "/current/2fa/recovery/codes", token,
                   JSONObject{{"passcode_2fa", JSONValue(Oathtool(std::string(testsupport::kTotpSecret)))}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Codes(made).size(), 16u);
  // The table holds a single set for bob after the renewal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recovery_codes WHERE user_id = '" + bob.ID + "'"), 16);

  // Not enrolled: nothing to prove.
  auto plain = Call("POST", "/current/2fa/recovery/codes", TokenOf("carol"));
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Codes(plain).size(), 16u);

  std::map<std::string, int> keys;
  for (const auto& rec : AuditRecords()) {
    ++keys[rec.AsString("key")];
    const std::string text = vxjson::MustEncode(JSONValue(rec));
    for (const auto& code : Codes(made)) EXPECT_THAT(text, Not(HasSubstr(code)));
  }
  // One success each for bob and carol; the two failures below are the refused cases in the table.
  EXPECT_EQ(keys["UserRecoveryCodesGenerateSucceeded"], 2);
  EXPECT_EQ(keys["UserRecoveryCodesGenerateFailed"], 2);
}

// First the refusals, then a reset by an administrator, one by the user, and one for a user
// without a session. The refusals come first because they rely on dave being enrolled and on the
// server-wide switch being off.
TEST_P(SecondFactorTest, ResetOfAnEnrolment) {
  auto root = Admin("root");
  auto dave = WithOwn2fa(LocalUser("dave"));
  Enrol(dave.ID, std::string(testsupport::kTotpSecret));
  auto erin = Create(LocalUser("erin"));
  Start();
  const std::string admin = TokenOf("root");
  const std::string own = TokenWith2fa("dave", std::string(testsupport::kTotpSecret));

  struct Case {
    std::string name, token, id;
    int status;
    std::string body;
  };
  // Each row is refused by a different check in post2faReset, in the order in which the handler
  // makes them. The audit count at the end uses the size of this table.
  const std::vector<Case> refused = {
      {"unknown id, before the access check", own, "00000000-0000-0000-0000-000000000001", 404,
       R"({"message":"User not found","status":404})"},
      {"another's account with only get_user_myself", own, root.ID, 401,
       R"({"message":"user is not accessible","title":"user is not accessible"})"},
      {"neither switch on", admin, erin.ID, 409, R"({"message":"2FA must be enabled for it to be reset","status":409})"},
      {"own enrolment without the passcode", own, dave.ID, 400,
       R"({"authenticatedUserID":")" + dave.ID + R"(","error":"User must provide 2fa passcode"})"},
  };
  for (const auto& k : refused) {
    auto r = Call("POST", "/users/" + k.id + "/2fa/reset", k.token);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    // Bodies are compared whole, and the encoded reply ends in a newline.
    EXPECT_EQ(r.body, k.body + "\n") << k.name;
  }

  // An administrator resets another's; that user's latest session ends.
  auto reset = Call("POST", "/users/" + dave.ID + "/2fa/reset", admin);
  EXPECT_EQ(reset.status, 204) << reset.body;
  EXPECT_FALSE(Alive(own));
  auto after = Store().FindUserByID(dave.ID).value();
  // The fallback "x" tells an empty stored key from a missing one: the check passes only if the
  // value is present and empty.
  EXPECT_EQ(after.TotpSecret.value_or("x"), "");
  EXPECT_FALSE(after.UserSettings.AsBoolean("2fa.is_enrolled"));
  EXPECT_TRUE(after.UserSettings.AsBoolean("2fa.enabled")) << "the other settings stay";

  // One's own, with the second factor: it ends one's own session.
  Enrol(dave.ID, std::string(testsupport::kTotpSecret));
  // The reset by the administrator ended the earlier session, so dave needs a new login after
  // being enrolled again.
  const std::string mine = TokenWith2fa("dave", std::string(testsupport::kTotpSecret));
  auto self = Call("POST", "/users/" + dave.ID + "/2fa/reset", mine,
                   JSONObject{{"passcode_2fa", JSONValue(Oathtool(std::string(testsupport::kTotpSecret)))}});
  EXPECT_EQ(self.status, 204) << self.body;
  EXPECT_FALSE(Alive(mine));
  // A user with no live session is reset all the same.
  Settings([](auto& s) { s.Login2faEnabled.SetValue(true); });
  // The same request got 409 above. The server-wide switch is now on, which is enough without
  // erin's own.
  EXPECT_EQ(Call("POST", "/users/" + erin.ID + "/2fa/reset", admin).status, 204);

  std::map<std::string, int> keys;
  for (const auto& rec : AuditRecords()) ++keys[rec.AsString("key")];
  // Dave's reset by root, his own, and erin's.
  EXPECT_EQ(keys["User2faResetSucceeded"], 3);
  EXPECT_EQ(keys["User2faResetFailed"], static_cast<int>(refused.size()));
}

// Calls the generator directly, without a server, for a good run and for one with a broken random
// source.
TEST(RecoveryCodes, SixteenHashedCodesOrNone) {
  vxsync::BlockingPool pool(4, 64, "codes-test");
  auto codes = generateRecoveryCodes(pool);
  ASSERT_TRUE(codes) << codes.error().Message();
  ASSERT_EQ(codes->size(), 16u);
  for (const auto& c : *codes) {
    EXPECT_THAT(c.Value, ::testing::MatchesRegex("[0-9a-f]{5}-[0-9a-f]{5}"));
    // The hash is of the code with its dash, exactly as shown to the user.
    EXPECT_TRUE(libc::MatchesHash(c.Value, c.HashedValue));
  }
  EXPECT_THAT(randomHex(5).value(), ::testing::MatchesRegex("[0-9a-f]{10}"));

  // A random source that fails gives no codes at all.
  auto previous = util::SetRandomSourceForTesting([](std::span<uint8_t>) -> util::Status {
    return util::Fail("no entropy");
  });
  auto none = generateRecoveryCodes(pool);
  // Put back before the assertions: a failed ASSERT returns from the test at once, which would
  // leave the broken source in place for the tests that follow.
  util::SetRandomSourceForTesting(previous);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("no entropy"));
  pool.Stop();
}

// Runs each SecondFactorTest once per backend. The RecoveryCodes test is a plain TEST and runs
// once.
INSTANTIATE_TEST_SUITE_P(Backends, SecondFactorTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
