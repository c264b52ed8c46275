/*
 * Exercises the TACACS+ client against an in-process test server, covering logins, aborts,
 * authorization, transport failures and length limits. The fixture gives each test a fresh server
 * with one user and two authorization rules, and the server's records of received packets show
 * what really went over the wire. Tests therefore check both the replies the client returns and
 * the fields the server parsed. The last test turns this round and drives the same server with a
 * separate Perl client, which keeps client and server from agreeing on a shared mistake.
 */
#include "security/authentication/tacacsplus/tacacsplus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testing/tacacsserver.h"
#include "testing/testing.h"

namespace tavrin::security::authentication::tacacsplus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSecret = "tac-key";

// Starts each test with empty records, so the counts of starts and requests below cover that
// test's own traffic.
class Tacacs : public ::testing::Test {
 protected:
  Tacacs() : server_(kSecret) {
    server_.AddUser("alice", "wonder land");
    server_.Authorize("alice", "service=vantrel-global_viewer", kAuthorPassAdd);
    server_.Authorize("alice", "service=vantrel-auditor", kAuthorPassRepl);
  }
  // Makes a new client on each call. The secret can be replaced to provoke a mismatch with the
  // server, and the options to shorten a time-out.
  Client MakeClient(std::string secret = kSecret, ClientOptions options = {}) {
    return Client(server_.address(), std::move(secret), options);
  }
  testing::TacacsServer server_;
};

TEST_F(Tacacs, AsciiLoginAsksForUserThenPassword) {
  // The right and the wrong password take the same path up to the last reply, so a refusal shows
  // up as a FAIL status and not as an error.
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
    // A final status makes Continue drop the connection, while the session object itself stays
    // valid to ask.
    EXPECT_FALSE(r->session->open());
  }
  // Both rounds of the loop are recorded, hence two. The START carries no user, which is why the
  // server asks for one.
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
    // PAP is settled by the first reply, so no session is handed out even when the password is
    // wrong.
    EXPECT_EQ(r->session, nullptr);
  }
  ASSERT_EQ(server_.starts().size(), 2u);
  // PAP must go out with minor version 1, where the ASCII login above uses 0.
  EXPECT_EQ(server_.starts()[0].minor_version, 1);
  EXPECT_EQ(server_.starts()[0].user, "alice");
}

TEST_F(Tacacs, ClosingAnOpenSessionAborts) {
  auto r = MakeClient().SendAuthenStart({});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->session);
  r->session->Close();
  EXPECT_FALSE(r->session->open());
  // The connection is gone after Close, so this fails before anything is sent. The pointer
  // r->session is still set; open() is what tells the two states apart.
  auto again = r->session->Continue("alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrProtocol));
  // The server is free for the next session.
  AuthenStart pap{.authen_type = kAuthenTypePAP, .user = "alice", .data = "wonder land"};
  auto next = MakeClient().SendAuthenStart(pap);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->reply.status, kAuthenPass);
}

// Covers both passing statuses, an argument without a rule and a user without one. A refusal is a
// normal response with status FAIL, so every call must succeed.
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
  // Refused requests are recorded too, which makes four. The first entry also proves the defaults
  // of AuthorRequest, since the loop sets neither method, privilege level nor type.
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
  // With different pads the reply may fail to parse or decode to some arbitrary status. Either
  // outcome is accepted; what must not appear is a pass.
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
  // The short read time-out keeps the test quick; the default would wait 45 seconds for the
  // missing reply.
  auto silent = MakeClient(kSecret, {.read_timeout = 200ms}).SendAuthenStart({});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(ErrTimeout)) << silent.error().Message();

  server_.SetMode(testing::TacacsServer::Mode::kGarbage);
  auto garbage = MakeClient().SendAuthenStart({});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Is(ErrProtocol)) << garbage.error().Message();

  // Provides an address where the connection attempt is expected to fail, so the error has to come
  // from the dial step.
  testing::ReservedPort nowhere;
  auto refused = Client(nowhere.address(), kSecret).SendAuthenStart({});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("dial"));

  // Without a port the address cannot be split, and the call fails before it resolves or connects.
  auto no_port = Client("127.0.0.1", kSecret).SendAuthorRequest({});
  ASSERT_FALSE(no_port);
  EXPECT_THAT(no_port.error().Message(), HasSubstr("missing port"));
}

TEST_F(Tacacs, OverlongFieldsAreRefusedBeforeSending) {
  // One byte more than a one-byte length can express.
  std::string big(256, 'x');
  EXPECT_FALSE(MakeClient().SendAuthenStart({.user = big}));
  EXPECT_FALSE(MakeClient().SendAuthenStart({.data = big}));
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.port = big}));
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.args = {big}}));
  // Here each argument is short enough and the count of 256 is what breaks the limit.
  EXPECT_FALSE(MakeClient().SendAuthorRequest({.args = std::vector<std::string>(256, "a=b")}));
  // Empty records confirm that the refusals came from the client's own checks and not from the
  // server.
  EXPECT_TRUE(server_.starts().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// The test server checked against an independent client (Debian's
// Authen::TacacsPlus, with its own C code for the wire format), so that the
// client above is not only checked against code written with it. The Perl
// client sends an ASCII START without the user (minor version 0) and answers
// GETUSER and GETPASS; PAP and CHAP carry everything in the START (minor
// version 1).
TEST_F(Tacacs, ServerAnswersAnIndependentClient) {
  // Loads the module and exits, as a probe. If it is missing the test is skipped, unless the
  // environment demands the peers, in which case it fails.
  if (testing::RunShell("/usr/bin/perl -MAuthen::TacacsPlus -e 1 2>&1").exit_code != 0) {
    if (testing::PeersRequired()) FAIL() << "Authen::TacacsPlus (libauthen-tacacsplus-perl) is missing";
    GTEST_SKIP() << "Authen::TacacsPlus (libauthen-tacacsplus-perl) is missing";
  }
  // PAP's password length is one byte, the ASCII CONTINUE's two.
  const std::string long_password(255, 'p'), longer_password(300, 'q');
  server_.AddUser("bob", long_password);
  server_.AddUser("dave", longer_password);
  server_.AddUser("carol", "p\xc3\xa4ss w\xc3\xb6rd");
  // A raw string: the backslashes reach the script as typed, whereas the server was given the
  // actual bytes above.
  const std::string carol_password = R"(p\xc3\xa4ss w\xc3\xb6rd)";  // as the script reads it
  struct Case {
    std::string name, type, key, user, password;
    std::string want;  // "1", or the client's message for a refusal
  } cases[] = {
      {"ascii login", "ASCII", kSecret, "alice", "wonder land", "1"},
      {"pap login", "PAP", kSecret, "alice", "wonder land", "1"},
      {"ascii wrong password", "ASCII", kSecret, "alice", "wrong", "0\tAuthentication failed"},
      {"pap wrong password", "PAP", kSecret, "alice", "wrong", "0\tAuthentication failed"},
      {"ascii unknown user", "ASCII", kSecret, "mallory", "wonder land", "0\tAuthentication failed"},
      {"pap unknown user", "PAP", kSecret, "mallory", "wonder land", "0\tAuthentication failed"},
      // The server cannot read the START and answers an ERROR, which the
      // client cannot read either.
      {"ascii wrong secret", "ASCII", "other-key", "alice", "wonder land", "0\tProtocol error"},
      {"pap wrong secret", "PAP", "other-key", "alice", "wonder land", "0\tProtocol error"},
      {"ascii 255-byte password", "ASCII", kSecret, "bob", long_password, "1"},
      {"pap 255-byte password", "PAP", kSecret, "bob", long_password, "1"},
      {"ascii 300-byte password", "ASCII", kSecret, "dave", longer_password, "1"},
      {"ascii eight-bit password", "ASCII", kSecret, "carol", carol_password, "1"},
      {"pap eight-bit password", "PAP", kSecret, "carol", carol_password, "1"},
      // CHAP is not served: an ERROR, not a FAIL.
      {"chap", "CHAP", kSecret, "alice", "wonder land", "0\tProtocol error"},
  };
  std::string input;
  // One line per case with tabs between the fields, so a password may contain spaces but neither a
  // tab nor a newline.
  for (const auto& c : cases) input += c.type + "\t" + c.key + "\t" + c.user + "\t" + c.password + "\n";
  testing::TempDir dir;
  const auto in = dir.Write("cases", input);
  const auto script = testing::SourceDir() / "src/security/authentication/tacacsplus/testdata/authen.pl";
  // Standard error is merged into the output, so a warning from Perl upsets the line count below
  // and is shown in the failure message.
  auto r = testing::RunShell("/usr/bin/perl '" + script.string() + "' 127.0.0.1 " +
                             std::to_string(server_.port()) + " < '" + in.string() + "' 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream out(r.output);
  std::vector<std::string> got;
  for (std::string line; std::getline(out, line);) got.push_back(line);
  // Has to hold before the loop, which indexes got by case number.
  ASSERT_EQ(got.size(), std::size(cases)) << r.output;

  // Every START the server could read, in order: the fields it parsed are
  // the ones the client sent.
  auto starts = server_.starts();
  // Runs separately from i because cases with the wrong secret are expected to leave no START
  // behind. After the two of them, case 8 is matched with starts[6].
  size_t next = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i], c.want) << c.name;
    // The client's message has been checked by now; only the comparison with a recorded START is
    // skipped.
    if (c.key != kSecret) continue;
    ASSERT_LT(next, starts.size()) << c.name;
    const auto& s = starts[next++];
    const bool ascii = c.type == "ASCII";
    EXPECT_EQ(s.authen_type, ascii ? kAuthenTypeASCII : c.type == "PAP" ? kAuthenTypePAP : kAuthenTypeCHAP) << c.name;
    EXPECT_EQ(s.minor_version, ascii ? 0 : 1) << c.name;
    EXPECT_EQ(s.action, 1) << c.name;          // LOGIN
    EXPECT_EQ(s.authen_service, 1) << c.name;  // LOGIN
    // The Perl client leaves the user out of an ASCII START and sends it later, as the answer to
    // GETUSER.
    EXPECT_EQ(s.user, ascii ? "" : c.user) << c.name;
    EXPECT_FALSE(s.port.empty()) << c.name;
  }
  // Fourteen cases less the two with the wrong secret leave twelve; any surplus entry means that
  // an undecodable START was accepted.
  EXPECT_EQ(next, starts.size()) << "a START with the wrong secret was read as one";
}

}  // namespace
}  // namespace tavrin::security::authentication::tacacsplus
