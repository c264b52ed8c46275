/*
 * Runs the RADIUS provider against a real FreeRADIUS process and a real user store, once per
 * database backend. The suite starts one server and remembers the outcome; tests that need it call
 * Running(), which builds a provider from a TOML file pointing at that server, or gives null.
 * Tests of construction alone go through FromFile() and work without a server, since building the
 * client does not need one to answer.
 */
#include "security/providers/radiusprovider/radiusprovider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/datastore/userdb/userdb.h"
#include "testing/freeradius.h"
#include "testing/testing.h"

namespace tavrin::security::providers::radiusprovider {
namespace {

using ::testing::HasSubstr;
using userdb::Backend;

constexpr const char* kSecret = "radius-shared";

// One FreeRADIUS server for the suite, each test on the user store of its
// backend. alice is accepted with her password; "challenge" is answered
// with an Access-Challenge.
class RadiusProviderTest : public userdb::StoreTest {
 protected:
  // Start's result is kept rather than asserted here, so that tests which need no server still run
  // when it could not start.
  static void SetUpTestSuite() {
    server_ = new testing::FreeRadiusPeer(kSecret,
                                          "alice Cleartext-Password := \"wonder land\"\n"
                                          "challenge Cleartext-Password := \"x\"\n"
                                          "\tReply-Message := \"Enter the code from your token\",\n"
                                          "\tState := \"round-1\"\n");
    status_ = new util::Status(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete status_;
  }
  void SetUp() override {
    StoreTest::SetUp();
    // The base class may have skipped or failed the test, in which case there may be no store for
    // the next line to use.
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture keeps ownership of the store. The empty deleter lets the provider hold a
    // shared_ptr to it without destroying it when the last copy goes.
    users_ = std::make_shared<userdb::UserRepository>(std::shared_ptr<userdb::Repository>(&Store(), [](auto*) {}));
  }

  // The provider of a TOML file with these lines.
  util::Result<std::shared_ptr<Authenticator>> FromFile(const std::string& toml) {
    return Authenticator::New(dir_.Write("radius.toml", toml).string(), users_);
  }
  // Gives a provider for the suite's server, or null. Callers skip on null, but a failure recorded
  // here still counts against the test.
  std::shared_ptr<Authenticator> Running() {
    if (!*status_) {
      // A missing FreeRADIUS is tolerated only where peers are not required; any other start
      // error, or a missing one that is required, fails the test.
      if (status_->error().Is(testing::ErrPeerMissing) && !testing::PeersRequired()) return nullptr;
      ADD_FAILURE() << status_->error().Message();
      return nullptr;
    }
    auto p = FromFile("Enable = true\nAddress = \"" + server_->address() + "\"\nSharedSecret = \"" + kSecret +
                      "\"\nTimeout = \"5s\"\n");
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  static testing::FreeRadiusPeer* server_;
  static util::Status* status_;
  std::shared_ptr<userdb::UserRepository> users_;
};
testing::FreeRadiusPeer* RadiusProviderTest::server_ = nullptr;
util::Status* RadiusProviderTest::status_ = nullptr;

TEST_P(RadiusProviderTest, AcceptCreatesTheUserOnceAndFindsItAfter) {
  auto p = Running();
  if (!p) GTEST_SKIP() << "no FreeRADIUS";
  // The first accepted login finds no record and has to create one; the later checks show it under
  // the "radius" authenticator with no roles.
  auto first = p->Authenticate("alice", "wonder land");
  ASSERT_TRUE(first.user) << first.error->Message();
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.user->Username, "alice");
  EXPECT_EQ(first.user->Authenticator, "radius");
  EXPECT_TRUE(first.user->Roles.value_or(std::vector<userdb::Role>{}).empty());
  EXPECT_FALSE(first.user->ID.empty());

  auto second = p->Authenticate("alice", "wonder land");
  ASSERT_TRUE(second.user) << second.error->Message();
  // The same ID together with a row count of one proves that the second login found the record
  // instead of creating another.
  EXPECT_EQ(second.user->ID, first.user->ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'alice'"), 1);
}

// A wrong password and an unknown user must give the same error text, while a challenge must be
// told apart by its own error kind.
TEST_P(RadiusProviderTest, RejectAndChallenge) {
  auto p = Running();
  if (!p) GTEST_SKIP() << "no FreeRADIUS";
  struct Case {
    std::string user, password;
    bool challenge;
    std::string text;
  } cases[] = {
      {"alice", "wrong", false, "credentials failed to authenticate with RADIUS"},
      {"nobody", "wonder land", false, "credentials failed to authenticate with RADIUS"},
      {"challenge", "x", true, "[Enter the code from your token]"},
  };
  for (const auto& c : cases) {
    auto r = p->Authenticate(c.user, c.password);
    ASSERT_TRUE(r.error) << c.user;
    EXPECT_FALSE(r.user) << c.user;
    EXPECT_EQ(userdb::ErrChallengeRequired().IsInstance(*r.error), c.challenge) << r.error->Message();
    // Exactly one of the two kinds may match, so the expectation is the negation of the one above.
    EXPECT_EQ(userdb::ErrAuthFailed().IsInstance(*r.error), !c.challenge) << r.error->Message();
    EXPECT_THAT(r.error->Message(), HasSubstr(c.text));
    if (c.challenge) {
      // The original challenge has to stay reachable through the wrapping store error, with its
      // attributes, not just its text.
      const auto* challenge = r.error->As<authentication::radius::ChallengeRequired>();
      ASSERT_NE(challenge, nullptr);
      EXPECT_EQ(challenge->attributes.at("state"), "round-1");
    }
    // Refused logins must leave the user table alone, a correct password answered with a challenge
    // included.
    EXPECT_FALSE(Store().FindUserByUsernameAuthenticator(c.user, "radius")) << "no user for a refused login";
  }
}

// The first four cases spell the keys in different letter cases and use host names, IPv4 and
// bracketed IPv6 addresses; all must load. The rest fail at different stages: decoding, the enable
// check, or building the client.
TEST_P(RadiusProviderTest, ConstructionFromTheFile) {
  struct Case {
    std::string toml;
    std::string error;    // "" for success
    std::string address;  // as the client holds it
  } cases[] = {
      {"Enable = true\nAddress = \"radius.example:1812\"\nSharedSecret = \"s\"\n", "", "radius.example:1812"},
      {"enable = true\naddress = \"192.0.2.1:1812\"\nsharedsecret = \"s\"\n", "", "192.0.2.1:1812"},
      {"ENABLE = true\nADDRESS = \"[::1]:1812\"\nSHAREDSECRET = \"s\"\n", "", "[::1]:1812"},
      {"enable = true\naddress = \"[2001:db8::1]:11812\"\nsharedSecret = \"s\"\nmaxPacketErrors = 3\n", "",
       "[2001:db8::1]:11812"},
      {"Enable = false\nAddress = \"h:1\"\nSharedSecret = \"s\"\n",
       "RADIUS authenticator isn't enabled in its configuration", ""},
      {"Address = \"h:1\"\nSharedSecret = \"s\"\n", "RADIUS authenticator isn't enabled in its configuration", ""},
      {"Enable = true\nAddress = \"h:1\"\nSharedSecret = \"\"\n", "creating RADIUS provider: secret cannot be empty",
       ""},
      {"Enable = true\nAddress = \"h:1\"\n", "creating RADIUS provider: secret cannot be empty", ""},
      {"Enable = true\nAddress = \"radius.example\"\nSharedSecret = \"s\"\n",
       "creating RADIUS provider: parsing host:", ""},
      {"Enable = \"yes\"\n", "decoding TOML config:", ""},
      {"Enable = true\nAddress = [\n", "decoding TOML config:", ""},
  };
  for (const auto& c : cases) {
    auto p = FromFile(c.toml);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.toml << ": " << p.error().Message();
      EXPECT_EQ((*p)->client().address(), c.address) << c.toml;
      EXPECT_EQ((*p)->Settings().AsString("address"), c.address);
      EXPECT_EQ((*p)->Settings().size(), 2u) << "address and network only, never the secret";
    } else {
      ASSERT_FALSE(p) << c.toml;
      // Only the start is compared, because the end of a decoding or host parsing message comes
      // from lower layers.
      EXPECT_THAT(p.error().Message(), ::testing::StartsWith(c.error)) << c.toml;
    }
  }
  auto disabled = FromFile("Enable = false\n");
  ASSERT_FALSE(disabled);
  // Callers tell a disabled provider from a broken one by this sentinel, so matching text alone is
  // not enough.
  EXPECT_TRUE(disabled.error().Is(ErrNotEnabled));

  auto missing = Authenticator::New((dir_ / "none.toml").string(), users_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("opening \"" + (dir_ / "none.toml").string() + "\""));
  // This file would also fail for its missing secret; getting the repository message shows that
  // the null check comes first.
  auto no_store = Authenticator::New(dir_.Write("ok.toml", "Enable = true\n").string(), nullptr);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "UserRepository should not be nil");
}

TEST_P(RadiusProviderTest, OnlyTheEnableSettingIsWritten) {
  // Counting relative to the rows already present keeps the test independent of what the store
  // setup writes.
  const int64_t before = Count("SELECT COUNT(*) FROM server_settings");
  auto p = FromFile("Enable = true\nAddress = \"h:1812\"\nSharedSecret = \"s\"\n");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings"), before + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'radius.enable' AND value = 'true'"), 1);
  // The settings held in memory must show the change too, not only the table.
  EXPECT_TRUE(settings_->Get()->RadiusEnable.Value());

  // A file that does not enable the provider writes nothing.
  EXPECT_FALSE(FromFile("Enable = false\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings"), before + 1);
}

// Each test above runs twice, once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, RadiusProviderTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::providers::radiusprovider
