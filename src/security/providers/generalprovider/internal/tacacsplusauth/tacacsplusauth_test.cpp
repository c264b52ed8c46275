/*
 * Runs the TACACS+ provider against an in-process test server and a real user store, and checks
 * both ends of each login. A case scripts the server with AddUser, Authorize and SetMode, builds a
 * provider from JSON through Make, and calls Login. It then reads the result, what the server
 * recorded in starts() and requests(), and in some cases the stored user. Server and store last
 * for a whole test body, so loops over cases compare against counts taken just before the login,
 * and alice's record can outlive the case that created it.
 */
#include "security/providers/generalprovider/internal/tacacsplusauth/tacacsplusauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/vxjson/codec.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/datastore/userdb/userdb.h"
#include "testing/tacacsserver.h"
#include "testing/testing.h"

namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using userdb::Backend;

constexpr const char* kSecret = "tac-shared";
constexpr const char* kRemote = "192.0.2.7";

// A user without Roles yields an empty list, so callers can compare with an expected vector
// directly. The stored order is kept, which makes those comparisons depend on order as well.
std::vector<std::string> RoleNames(const userdb::User& u) {
  std::vector<std::string> names;
  for (const auto& r : u.Roles.value_or(std::vector<userdb::Role>{})) names.push_back(r.Name);
  return names;
}

// The TACACS+ server and the user store of the backend; the block is
// written as the configuration file has it and validated as start-up does.
class TacacsProviderTest : public userdb::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may skip or fail, and returning from it does not stop this function, so the
    // store must not be touched before this check.
    if (IsSkipped() || HasFatalFailure()) return;
    // The store belongs to the fixture, so the shared_ptr gets a deleter that does nothing; a
    // normal one would delete an object it does not own.
    users_ = std::make_shared<userdb::UserRepository>(std::shared_ptr<userdb::Repository>(&Store(), [](auto*) {}));
    server_.AddUser("alice", "wonder land");
    server_.AddUser("bob", "builder");
  }

  // extra_json is appended after the defaults, so a key given there appears twice in the object.
  // The cases that pass "enable": false or a shorter read time-out rely on the decoder letting the
  // later value win.
  std::unique_ptr<Provider> Make(const std::string& extra_json) {
    std::string json = R"({"server": ")" + server_.address() + R"(", "shared-secret": ")" + kSecret +
                       R"(", "enable": true, "read-timeout-ms": 5000, "write-timeout-ms": 5000)" +
                       (extra_json.empty() ? "" : ", " + extra_json) + "}";
    config::TacacsPlusConfig c;
    // EXPECT is used because ASSERT needs a function returning void. A bad block is therefore
    // reported, but a provider is still built from it.
    EXPECT_TRUE(vxjson::Decode(json, c)) << json;
    EXPECT_TRUE(c.Validate());
    return std::make_unique<Provider>(c);
  }

  authentication::AuthResult Login(Provider& p, const std::string& user, const std::string& password) {
    return p.DoAuthenticate(users_.get(), kRemote, user, password);
  }

  bool Stored(const std::string& user) {
    return Store().FindUserByUsernameAuthenticator(user, "tacacs-plus").has_value();
  }

  testing::TacacsServer server_{kSecret};
  std::shared_ptr<userdb::UserRepository> users_;
};

// With no "req" block the provider asks its default question, whose only argument is
// service=vantrel- followed by the role name. The Authorize calls for the viewer role use that
// same string.
constexpr const char* kViewerMapping = R"("authz-role-mapping": [{"role": "global_viewer"}])";

TEST_P(TacacsProviderTest, AsciiAndPapCredentials) {
  server_.Authorize("alice", "service=vantrel-global_viewer", 1);
  server_.Authorize("bob", "service=vantrel-global_viewer", 1);
  struct Case {
    int type;
    std::string user, password;
    bool accepted;
  } cases[] = {
      {1, "alice", "wonder land", true}, {1, "alice", "wonder", false}, {1, "carol", "x", false},
      {2, "bob", "builder", true},       {2, "bob", "", false},         {2, "carol", "builder", false},
  };
  // Each case builds its own provider, since the authentication type is fixed in its
  // configuration. Carol is unknown to the server, and is tried with bob's password too, so that a
  // known password under the wrong name is covered.
  for (const auto& c : cases) {
    auto p =
        Make(std::string(kViewerMapping) + R"(, "authn-request-config": {"type": )" + std::to_string(c.type) + "}");
    const size_t before = server_.starts().size();
    auto r = Login(*p, c.user, c.password);
    const std::string what = std::to_string(c.type) + " " + c.user + "/" + c.password;
    // One START is expected even for bob's empty password, so that refusal has to come from the
    // server's answer. The assertion also guards back(), which is undefined on an empty list.
    ASSERT_EQ(server_.starts().size(), before + 1) << what;
    const auto start = server_.starts().back();
    EXPECT_EQ(start.authen_type, c.type) << what;
    EXPECT_EQ(start.port, "web") << what;
    EXPECT_EQ(start.rem_addr, kRemote) << what;
    EXPECT_EQ(start.action, 1) << what;
    // The ASCII flow sends the name in a CONTINUE, PAP in the START.
    EXPECT_EQ(start.user, c.type == 1 ? "" : c.user) << what;
    if (c.accepted) {
      ASSERT_TRUE(r.user && !r.error) << what << ": " << (r.error ? r.error->Message() : "");
      EXPECT_EQ(r.user->Username, c.user);
      EXPECT_EQ(r.user->Authenticator, "tacacs-plus");
      EXPECT_EQ(r.user->Theme, "dark-theme");
      EXPECT_EQ(RoleNames(*r.user), std::vector<std::string>{"global_viewer"});
    } else {
      ASSERT_TRUE(r.error) << what;
      EXPECT_FALSE(r.user);
      // A refused credential must count as an authentication failure, unlike the connection errors
      // in ConnectionFailures.
      EXPECT_TRUE(p->IsAuthFailure(*r.error)) << r.error->Message();
      EXPECT_THAT(r.error->Message(), HasSubstr("Failed to validate username and password for " + c.user));
    }
    // The count of outstanding logins has to return to zero after refusals as well as successes; a
    // leak would use up the max-concurrent-requests allowance.
    EXPECT_EQ(p->pending(), 0);
  }
}

// By default replies 1 and 2 grant the role while 0x10 and 0x11 do not. A res-status-map overrides
// just the statuses it lists: {"2": false} still lets reply 1 grant. Its keys are decimal text, so
// "16" is the entry for reply 0x10.
TEST_P(TacacsProviderTest, MappingRequestAndGrantingStatuses) {
  struct Case {
    std::string status_map;  // "" for the default
    uint8_t reply;
    bool granted;
  } cases[] = {
      {"", 1, true},
      {"", 2, true},
      {"", 0x10, false},
      {"", 0x11, false},
      {R"({"2": false})", 1, true},
      {R"({"2": false})", 2, false},
      {R"({"16": true})", 0x10, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.status_map + " reply " + std::to_string(c.reply);
    std::string mapping = R"("authz-role-mapping": [{"role": "global_viewer")";
    if (!c.status_map.empty()) mapping += R"(, "res-status-map": )" + c.status_map;
    mapping += "}]";
    auto p = Make(mapping);
    // Authorize is called again for the same user and argument in each round; the new reply has to
    // take the place of the previous one.
    server_.Authorize("alice", "service=vantrel-global_viewer", c.reply);
    const size_t before = server_.requests().size();
    auto r = Login(*p, "alice", "wonder land");

    // One mapping means one authorization request per login.
    ASSERT_EQ(server_.requests().size(), before + 1) << what;
    const auto req = server_.requests().back();
    // The mapping has no "req" block, so these are the values the provider fills in by itself.
    EXPECT_EQ(req.authen_method, 6);
    EXPECT_EQ(req.priv_lvl, 15);
    EXPECT_EQ(req.authen_type, 1);
    EXPECT_EQ(req.authen_service, 0);
    EXPECT_EQ(req.port, "web");
    EXPECT_EQ(req.user, "alice");
    EXPECT_EQ(req.rem_addr, kRemote);
    EXPECT_EQ(req.args, std::vector<std::string>{"service=vantrel-global_viewer"});
    if (c.granted) {
      ASSERT_TRUE(r.user) << what << ": " << (r.error ? r.error->Message() : "");
      EXPECT_EQ(RoleNames(*r.user), std::vector<std::string>{"global_viewer"}) << what;
    } else {
      ASSERT_TRUE(r.error) << what;
      EXPECT_THAT(r.error->Message(), HasSubstr("No roles assigned to user")) << what;
      // A correct password with no granted role is still an authentication failure, not a server
      // fault.
      EXPECT_TRUE(p->IsAuthFailure(*r.error));
    }
  }
}

TEST_P(TacacsProviderTest, NoGrantedRoleCreatesNoUser) {
  // The server accepts the password, but no mapping grants a role.
  auto p =
      Make(R"("authz-role-mapping": [{"role": "global_viewer"}, {"role": "no_such_role", "req": {"args": ["x=1"]}}])");
  server_.Authorize("alice", "x=1", 1);  // granted, but the store has no such role
  auto r = Login(*p, "alice", "wonder land");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(), HasSubstr("No roles assigned to user"));
  EXPECT_TRUE(p->IsAuthFailure(*r.error));
  EXPECT_FALSE(Stored("alice"));
}

// The second login drops the viewer role and gains the editor role, so the result must hold the
// editor alone. A provider that merged roles would return both.
TEST_P(TacacsProviderTest, RolesAreReplacedAtEveryLogin) {
  auto p = Make(R"("authz-role-mapping": [{"role": "global_viewer"}, {"role": "global_editor"}])");
  server_.Authorize("alice", "service=vantrel-global_viewer", 1);
  auto first = Login(*p, "alice", "wonder land");
  // The streamed text is evaluated only when the assertion fails, so error is not dereferenced on
  // a successful login.
  ASSERT_TRUE(first.user) << first.error->Message();
  EXPECT_EQ(RoleNames(*first.user), std::vector<std::string>{"global_viewer"});

  server_.Authorize("alice", "service=vantrel-global_viewer", 0x10);
  server_.Authorize("alice", "service=vantrel-global_editor", 2);
  auto second = Login(*p, "alice", "wonder land");
  ASSERT_TRUE(second.user) << second.error->Message();
  // The same ID shows that the second login found and updated the existing record instead of
  // creating another.
  EXPECT_EQ(second.user->ID, first.user->ID);
  EXPECT_EQ(RoleNames(*second.user), std::vector<std::string>{"global_editor"});
  // Reading the store directly proves that the new roles were saved, not just set on the returned
  // user.
  auto stored = Store().FindUserByUsernameAuthenticator("alice", "tacacs-plus");
  ASSERT_TRUE(stored);
  EXPECT_EQ(RoleNames(*stored), std::vector<std::string>{"global_editor"});
}

// A mapping whose "req" cannot be read keeps its place in mappings() with an error text, and
// neither the constructor nor the other mappings fail because of it. Here 300 does not fit the
// protocol's one-byte method field, and "high" is not a number.
TEST_P(TacacsProviderTest, AlwaysAssignedAndUnreadableMappings) {
  auto p = Make(R"("authz-role-mapping": [
      {"role": "global_admin", "req": {"method": 300}},
      {"role": "global_editor", "req": {"priv-lvl": "high"}},
      {"role": "global_viewer", "req": {"always-assign-role": true}}])");
  ASSERT_EQ(p->mappings().size(), 3u);
  EXPECT_FALSE(p->mappings()[0].error.empty());
  EXPECT_FALSE(p->mappings()[1].error.empty());
  // The server would grant both roles if asked, so their absence from the result shows that the
  // unreadable mappings were skipped rather than refused.
  server_.Authorize("alice", "service=vantrel-global_admin", 1);
  server_.Authorize("alice", "service=vantrel-global_editor", 1);
  const size_t before = server_.requests().size();
  auto r = Login(*p, "alice", "wonder land");
  ASSERT_TRUE(r.user) << r.error->Message();
  EXPECT_EQ(RoleNames(*r.user), std::vector<std::string>{"global_viewer"});
  EXPECT_EQ(server_.requests().size(), before) << "no mapping asked the server";
}

// Each way of not getting a usable answer must give ErrConnectFailed with status 502 and must not
// pass for a wrong password. The block is written out here because the address varies and the 300
// ms limits keep the silent case short.
TEST_P(TacacsProviderTest, ConnectionFailures) {
  struct Case {
    const char* name;
    testing::TacacsServer::Mode mode;
    bool closed_port;
  } cases[] = {
      {"another protocol's reply", testing::TacacsServer::Mode::kGarbage, false},
      {"no answer", testing::TacacsServer::Mode::kSilent, false},
      {"nothing listening", testing::TacacsServer::Mode::kServe, true},
  };
  for (const auto& c : cases) {
    server_.SetMode(c.mode);
    // Held for the whole round, so the port stays reserved while the provider tries to connect to
    // it.
    testing::ReservedPort refusing;
    const std::string address = c.closed_port ? refusing.address() : server_.address();
    config::TacacsPlusConfig conf;
    ASSERT_TRUE(vxjson::Decode(R"({"server": ")" + address + R"(", "shared-secret": "x", "enable": true,
        "read-timeout-ms": 300, "write-timeout-ms": 300, "authz-role-mapping": [{"role": "global_viewer"}]})",
                               conf));
    ASSERT_TRUE(conf.Validate());
    Provider p(conf);
    auto r = Login(p, "alice", "wonder land");
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(ErrConnectFailed().IsInstance(*r.error)) << c.name << ": " << r.error->Message();
    EXPECT_FALSE(p.IsAuthFailure(*r.error)) << c.name;
    EXPECT_THAT(r.error->Message(), HasSubstr("Failed to connect to TACACS+ server at " + address)) << c.name;
    EXPECT_EQ(vxexception::Exception::FromError(*r.error)->HTTPStatusCode(), 502) << c.name;
  }
  server_.SetMode(testing::TacacsServer::Mode::kServe);
}

TEST_P(TacacsProviderTest, DisabledProviderRefusesEveryLogin) {
  auto p = Make(R"("enable": false)");
  auto r = Login(*p, "alice", "wonder land");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(ErrConnectFailed().IsInstance(*r.error));
  EXPECT_THAT(r.error->Message(), HasSubstr("TACACS+ is not enabled"));
  // The refusal comes before any START reaches the server.
  EXPECT_TRUE(server_.starts().empty());
}

TEST_P(TacacsProviderTest, LoginsBeyondTheCapAreRefusedAtOnce) {
  server_.SetMode(testing::TacacsServer::Mode::kSilent);
  // The read time-out only has to outlast the moment between the first
  // login getting under way and the second one being refused; the case
  // waits it out in full.
  auto p = Make(std::string(kViewerMapping) + R"(, "max-concurrent-requests": 1, "read-timeout-ms": 1000)");
  authentication::AuthResult first;
  std::thread held([&] { first = Login(*p, "alice", "wonder land"); });
  // The silent server holds the first login until its read time-out.
  for (int i = 0; i < 2000 && p->pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  // This must not be an ASSERT: returning while the thread is still joinable would end the process
  // through std::terminate.
  EXPECT_EQ(p->pending(), 1) << "the first login never got under way";

  auto second = Login(*p, "bob", "builder");
  // The join comes before the assertions for the same reason, and because the thread writes to
  // first until it finishes.
  held.join();
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(ErrConnectFailed().IsInstance(*second.error));
  // The count includes the login being refused: one pending plus this one makes 2, against a limit
  // of 1.
  EXPECT_THAT(second.error->Message(), HasSubstr("Too many outstanding requests for tacacs. current_count:2, max:1"));
  ASSERT_TRUE(first.error);  // the silent server let it time out
  EXPECT_EQ(p->pending(), 0);
  server_.SetMode(testing::TacacsServer::Mode::kServe);
}

// Two of the errors share status 401, so callers have to tell them apart by kind, not by status.
TEST(TacacsExceptions, StatusesAndKinds) {
  EXPECT_EQ(ErrAuthFailed().HTTPStatusCode(), 401);
  EXPECT_EQ(ErrCreateRetrieveUserFailed().HTTPStatusCode(), 401);
  EXPECT_EQ(ErrConnectFailed().HTTPStatusCode(), 502);
  EXPECT_FALSE(ErrAuthFailed().IsInstance(ErrCreateRetrieveUserFailed()));
  EXPECT_TRUE(vxexception::AuthenticationFailed.IsSupertypeOf(ErrAuthFailed().ExceptionType()));
  EXPECT_TRUE(vxexception::NetworkConnectivity.IsSupertypeOf(ErrConnectFailed().ExceptionType()));
}

// Runs each TEST_P case once per backend; the plain TEST above needs no store and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, TacacsProviderTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth
