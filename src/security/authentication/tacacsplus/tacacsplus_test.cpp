#include "security/authentication/tacacsplus/tacacsplus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/tacacsserver.h"
#include "testing/testing.h"

namespace tavrin::security::authentication::tacacsplus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSecret = "tac-key";

class Tacacs : public ::testing::Test {
 protected:
  Tacacs() : server_(kSecret) {
    server_.AddUser("alice", "wonder land");
    server_.Authorize("alice", "service=vantrel-global_viewer", kAuthorPassAdd);
    server_.Authorize("alice", "service=vantrel-auditor", kAuthorPassRepl);
  }
  Client MakeClient(std::string secret = kSecret, ClientOptions options = {}) {
    return Client(server_.address(), std::move(secret), options);
  }
  testing::TacacsServer server_;
};

TEST_F(Tacacs, AsciiLoginAsksForUserThenPassword) {
  for (auto [password, want] : {std::pair{"wonder land", kAuthenPass}, std::pair{"wrong", kAuthenFail}}) {
    AuthenStart start;
    start.port = "web";
    start.rem_addr = "192.0.2.10";
    auto r = MakeClient().SendAuthenStart(start);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->reply.status, kAuthenGetUser);
    ASSERT_TRUE(r->session && r->session->open());
    auto user = r->session->Continue("alice");
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->status, kAuthenGetPass);
    EXPECT_EQ(user->flags & 0x01, 0x01);  // no echo for the password
    auto final = r->session->Continue(password);
    ASSERT_TRUE(final) << final.error().Message();
    EXPECT_EQ(final->status, want) << password;
    EXPECT_FALSE(r->session->open());
  }
  auto starts = server_.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].minor_version, 0);
  EXPECT_EQ(starts[0].authen_type, kAuthenTypeASCII);
  EXPECT_EQ(starts[0].port, "web");
  EXPECT_EQ(starts[0].rem_addr, "192.0.2.10");
  EXPECT_EQ(starts[0].user, "");
}

TEST_F(Tacacs, PapCarriesThePasswordInTheStart) {
  for (auto [password, want] : {std::pair{"wonder land", kAuthenPass}, std::pair{"wrong", kAuthenFail}}) {
    AuthenStart start;
    start.authen_type = kAuthenTypePAP;
    start.user = "alice";
    start.data = password;
    start.port = "web";
    auto r = MakeClient().SendAuthenStart(start);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->reply.status, want) << password;
    EXPECT_EQ(r->session, nullptr);
  }
  ASSERT_EQ(server_.starts().size(), 2u);
  EXPECT_EQ(server_.starts()[0].minor_version, 1);
  EXPECT_EQ(server_.starts()[0].user, "alice");
}

TEST_F(Tacacs, ClosingAnOpenSessionAborts) {
  auto r = MakeClient().SendAuthenStart({});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->session);
  r->session->Close();
  EXPECT_FALSE(r->session->open());
  auto again = r->session->Continue("alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrProtocol));
  // The server is free for the next session.
  AuthenStart pap{.authen_type = kAuthenTypePAP, .user = "alice", .data = "wonder land"};
  auto next = MakeClient().SendAuthenStart(pap);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->reply.status, kAuthenPass);
}

TEST_F(Tacacs, AuthorizationRequest) {
  struct Case {
    std::string user, arg;
    uint8_t want;
  } cases[] = {
      {"alice", "service=vantrel-global_viewer", kAuthorPassAdd},
      {"alice", "service=vantrel-auditor", kAuthorPassRepl},
      {"alice", "service=vantrel-admin", kAuthorFail},
      {"bob", "service=vantrel-global_viewer", kAuthorFail},
  };
  for (const auto& c : cases) {
    AuthorRequest req;
    req.user = c.user;
    req.port = "web";
    req.rem_addr = "192.0.2.10";
    req.args = {c.arg};
    auto r = MakeClient().SendAuthorRequest(req);
    ASSERT_TRUE(r) << c.arg << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.want) << c.user << " " << c.arg;
  }
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].authen_method, 6);
  EXPECT_EQ(seen[0].priv_lvl, 15);
  EXPECT_EQ(seen[0].authen_type, kAuthenTypeASCII);
  EXPECT_EQ(seen[0].port, "web");
  EXPECT_EQ(seen[0].rem_addr, "192.0.2.10");
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_THAT(seen[0].args, ElementsAre("service=vantrel-global_viewer"));
}

TEST_F(Tacacs, WrongSecretNeverPasses) {
  AuthenStart pap{.authen_type = kAuthenTypePAP, .user = "alice", .data = "wonder land"};
  auto r = MakeClient("other-key").SendAuthenStart(pap);
  if (r) {
    EXPECT_NE(r->reply.status, kAuthenPass);
  }
  auto a = MakeClient("other-key").SendAuthorRequest({.user = "alice", .args = {"service=vantrel-global_viewer"}});
  if (a) {
    EXPECT_NE(a->status, kAuthorPassAdd);
  }
}

TEST_F(Tacacs, TransportFailures) {
  server_.SetMode(testing::TacacsServer::Mode::kSilent);
  auto silent = MakeClient(kSecret, {.read_timeout = 200ms}).SendAuthenStart({});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(ErrTimeout)) << silent.error().Message();

  server_.SetMode(testing::TacacsServer::Mode::kGarbage);
  auto garbage = MakeClient().SendAuthenStart({});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Is(ErrProtocol)) << garbage.error().Message();

  testing::ReservedPort nowhere;
  auto refused = Client(nowhere.address(), kSecret).SendAuthenStart({});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("dial"));

  auto no_port = Client("127.0.0.1", kSecret).SendAuthorRequest({});
  ASSERT_FALSE(no_port);
  EXPECT_THAT(no_port.error().Message(), HasSubstr("missing port"));
}

TEST_F(Tacacs, OverlongFieldsAreRefusedBeforeSending) {
  std::string big(256, 'x');
  EXPECT_FALSE(MakeClient().SendAuthenStart({.user = big}));
  EXPECT_FALSE(MakeClient().SendAuthenStart({.data = big}));
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.port = big}));
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.args = {big}}));
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.args = std::vector<std::string>(256, "a=b")}));
  EXPECT_TRUE(server_.starts().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// The test server checked against an independent client (Debian's
// Authen::TacacsPlus), so that the client above is not only checked
// against code written with it.
TEST_F(Tacacs, ServerAnswersAnIndependentClient) {
  if (testing::RunShell("perl -MAuthen::TacacsPlus -e 1 2>&1").exit_code != 0) {
    if (testing::PeersRequired()) FAIL() << "Authen::TacacsPlus (libauthen-tacacsplus-perl) is missing";
    GTEST_SKIP() << "Authen::TacacsPlus (libauthen-tacacsplus-perl) is missing";
  }
  struct Case {
    std::string type, password, want;
  } cases[] = {
      {"ASCII", "wonder land", "1"},
      {"ASCII", "wrong", "0"},
      {"PAP", "wonder land", "1"},
      {"PAP", "wrong", "0"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    std::string script = "use Authen::TacacsPlus; my $t = Authen::TacacsPlus->new(Host => '127.0.0.1', Port => " +
                         std::to_string(server_.port()) + ", Key => '" + kSecret +
                         "', Timeout => 5) or die Authen::TacacsPlus::errmsg(); print $t->authen('alice', '" +
                         c.password + "', Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_" + c.type + "()) ? 1 : 0;";
    auto path = dir.Write("check.pl", script);
    auto r = testing::RunShell("perl " + path.string() + " 2>&1");
    EXPECT_EQ(r.output, c.want) << c.type << " " << c.password;
  }
  auto starts = server_.starts();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].minor_version, 0);
  EXPECT_EQ(starts[2].minor_version, 1);
}

}  // namespace
}  // namespace tavrin::security::authentication::tacacsplus
