/*
 * Tests the client against a FreeRADIUS server, against a loopback UDP socket with hand-made
 * replies, and without any server for argument and configuration errors. The RadiusServer fixture
 * starts one server for its whole suite and skips or fails its tests when that did not work.
 * UdpPeer answers from its own thread with whatever a test's function returns, and SignedAccept
 * builds replies whose two signatures can be spoiled separately. The remaining tests cover
 * time-outs, a closed port and the path from TOML text through Config to the client's settings.
 */
#include "security/authentication/radius/radius.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testing/freeradius.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::security::authentication::radius {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kSecret = "s3cret-shared";

// One server for the suite: alice is accepted with her password; the user
// "challenge" is answered with an Access-Challenge.
class RadiusServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The challenge user has two Reply-Message lines so that a test can tell the first from the
    // rest.
    server_ = new testing::FreeRadiusPeer(kSecret,
                                          "alice Cleartext-Password := \"wonder land\"\n"
                                          "challenge Cleartext-Password := \"x\"\n"
                                          "\tReply-Message := \"Enter the code from your token\",\n"
                                          "\tReply-Message += \"second line\",\n"
                                          "\tState := \"round-1\",\n"
                                          "\tService-Type := Authenticate-Only\n");
    // The outcome is stored rather than asserted here, so that SetUp can decide between a skip and
    // a failure for each test.
    status_ = new util::Status(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete status_;
  }
  void SetUp() override {
    // A missing server program skips the test unless peers are required; another start failure
    // always fails it.
    if (!*status_) {
      if (status_->error().Is(testing::ErrPeerMissing) && !testing::PeersRequired())
        GTEST_SKIP() << status_->error().Message();
      FAIL() << status_->error().Message();
    }
  }
  static Client MakeClient(std::string secret = kSecret, std::vector<Option> options = {}) {
    auto c = Client::New("udp", server_->address(), secret, options);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // Static because one server serves the whole suite: created before its first test and deleted
  // after its last.
  static testing::FreeRadiusPeer* server_;
  static util::Status* status_;
};
testing::FreeRadiusPeer* RadiusServer::server_ = nullptr;
util::Status* RadiusServer::status_ = nullptr;

TEST_F(RadiusServer, AcceptsAndRejects) {
  Client client = MakeClient();
  struct Case {
    std::string user, password;
    bool accepted;
  } cases[] = {
      {"alice", "wonder land", true},
      {"alice", "wonder lan", false},
      {"alice", "", false},
      {"bob", "wonder land", false},
      // A password longer than one 16-byte block exercises the hiding chain.
      {"alice", "wonder land but much longer than sixteen", false},
  };
  for (const auto& c : cases) {
    // A rejection is a result holding false, not an error, hence the assertion on r before its
    // value is compared.
    auto r = client.Authenticate(c.user, c.password);
    ASSERT_TRUE(r) << c.user << "/" << c.password << ": " << r.error().Message();
    EXPECT_EQ(*r, c.accepted) << c.user << "/" << c.password;
  }
}

TEST_F(RadiusServer, ChallengeCarriesFirstReplyMessageAndAttributes) {
  auto r = MakeClient().Authenticate("challenge", "x");
  ASSERT_FALSE(r);
  // The challenge travels as the payload of the error; a null pointer here would mean that the
  // call failed for some other reason.
  const auto* challenge = r.error().As<ChallengeRequired>();
  ASSERT_NE(challenge, nullptr) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Enter the code from your token");
  EXPECT_EQ(challenge->description, "Enter the code from your token");
  // The service type arrives as the number 8 and is turned back into its name. Comparing the whole
  // map also shows that nothing else was added.
  EXPECT_EQ(challenge->attributes,
            (std::map<std::string, std::string>{{"state", "round-1"}, {"service-type", "Authenticate-Only"}}));
}

TEST_F(RadiusServer, ExtraAttributesAreSent) {
  // The server ignores them for PAP, but drops a request whose attributes
  // are malformed: an accept shows they were encoded soundly.
  auto r = MakeClient().Authenticate("alice", "wonder land", {{"state", "round-1"}, {"service-type", "Login-User"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
}

TEST_F(RadiusServer, WrongSecretGetsNoVerifiedReply) {
  // The server drops the request (its Message-Authenticator fails), so the
  // exchange ends at its bound.
  auto r = MakeClient("not-the-secret", {WithRetry(50ms), WithTimeout(400ms)}).Authenticate("alice", "wonder land");
  ASSERT_FALSE(r);
  // The time-out and not ErrTooManyPacketErrors, because no datagram comes back to be counted. Is
  // still finds the sentinel under the "packet exchange: " prefix.
  EXPECT_TRUE(r.error().Is(ErrExchangeTimeout)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("packet exchange: "));
}

// Covers addresses that split into host and port, with brackets and zone kept when joined again,
// and those that do not. An IPv6 address without brackets is refused because its port cannot be
// told apart.
TEST(RadiusClient, New) {
  struct Case {
    std::string address, want_address, want_error;
  } cases[] = {
      {"[::1]:1812", "[::1]:1812", ""},
      {"[fe80::1%eth0]:1812", "[fe80::1%eth0]:1812", ""},
      {"radius.example.net:1812", "radius.example.net:1812", ""},
      {"192.0.2.7:1645", "192.0.2.7:1645", ""},
      {"192.0.2.7", "", "parsing host: address 192.0.2.7: missing port in address"},
      {"[::1]", "", "parsing host: address [::1]: missing port in address"},
      {"::1:1812", "", "parsing host: address ::1:1812: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto client = Client::New("udp", c.address, "secret");
    if (c.want_error.empty()) {
      ASSERT_TRUE(client) << c.address << ": " << client.error().Message();
      EXPECT_EQ(client->address(), c.want_address);
    } else {
      ASSERT_FALSE(client) << c.address;
      EXPECT_EQ(client.error().Message(), c.want_error);
    }
  }
  auto empty = Client::New("udp", "127.0.0.1:1812", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrSecretEmpty));
  // The address and secret are good here, so the network name alone causes the failure.
  EXPECT_FALSE(Client::New("tcp", "127.0.0.1:1812", "secret"));

  // These values are also what a configuration file falls back to when it leaves the keys out.
  auto defaults = Client::New("udp", "127.0.0.1:1812", "secret");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->settings().retry, 1s);
  EXPECT_EQ(defaults->settings().max_packet_errors, 10);
  EXPECT_EQ(defaults->settings().timeout, 30s);
  EXPECT_FALSE(defaults->settings().insecure_skip_verify);
}

// The long values sit one past their limits: 254 against 253 for an attribute and 129 against 128
// for the password. The messages carry no "packet exchange: " prefix, which shows that they come
// from building the request.
TEST(RadiusClient, RequestBuildingErrors) {
  testing::ReservedPort nowhere;  // never reached: each case fails before sending
  struct Case {
    std::optional<std::string> host_name;
    std::map<std::string, std::string> attributes;
    std::string password, want;
  } cases[] = {
      {std::string(254, 'h'), {}, "pw", "NASIdentifier: string too long"},
      {"nas", {{"colour", "red"}}, "pw", "unsupported attribute \"colour\""},
      {"nas", {{"service-type", "Framed-User"}}, "pw", "unsupported service type \"Framed-User\""},
      {"nas", {{"state", std::string(254, 's')}}, "pw", "state: string too long"},
      {"nas", {}, std::string(129, 'p'), "password: string too long"},
  };
  for (const auto& c : cases) {
    auto client =
        Client::New("udp", nowhere.address(), "secret", {WithHostName([&] { return c.host_name; }), WithTimeout(1s)});
    ASSERT_TRUE(client);
    auto r = client->Authenticate("alice", c.password, c.attributes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A UDP socket on loopback that a test thread answers from.
class UdpPeer {
 public:
  // Port 0 lets the kernel pick a free one, which getsockname then reads back for address().
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The order matters: the shutdown wakes the thread blocked in recvfrom, join waits for it to
  // leave, and only then is the descriptor closed, so the thread never uses a closed one. Without
  // Serve there is no thread to join.
  ~UdpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Answers every request with reply(request).
  void Serve(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reply) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      for (;;) {
        std::vector<uint8_t> buf(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Ends the thread once the destructor has shut the socket down; an empty datagram or an
        // error does the same.
        if (n <= 0) return;
        buf.resize(static_cast<size_t>(n));
        // Counted before the answer goes out, so a client that has seen a reply can rely on its
        // request being in the count.
        ++requests;
        auto out = reply(buf);
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // Atomic because the serving thread writes it while the test thread reads it.
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An Access-Accept to `req` signed with `secret`; `mac_secret` keys its
// Message-Authenticator (none when empty).
std::vector<uint8_t> SignedAccept(const std::vector<uint8_t>& req, std::string_view secret,
                                  std::string_view mac_secret) {
  // The length stays below 256 (20 bare, 20 + 2 + 16 = 38 with the MAC), so its high octet can
  // remain 0.
  std::vector<uint8_t> out(20, 0);
  out[0] = 2;
  out[1] = req[1];
  // These octets serve both the MAC and the digest, and are replaced by the response authenticator
  // only at the end.
  std::memcpy(out.data() + 4, req.data() + 4, 16);  // the request authenticator, for the MAC
  if (!mac_secret.empty()) {
    out.push_back(80);
    out.push_back(18);
    out.resize(out.size() + 16, 0);
  }
  // Set before the MAC and the digest are computed, as both cover the length.
  out[3] = static_cast<uint8_t>(out.size());
  if (!mac_secret.empty()) {
    unsigned int n = 0;
    HMAC(EVP_md5(), mac_secret.data(), static_cast<int>(mac_secret.size()), out.data(), out.size(),
         out.data() + out.size() - 16, &n);
  }
  // The digest covers the finished MAC, so a MAC made with the wrong key still sits under a valid
  // response authenticator. That lets a test reach the Message-Authenticator check on its own.
  std::vector<uint8_t> hashed = out;
  hashed.insert(hashed.end(), secret.begin(), secret.end());
  unsigned int n = 0;
  EVP_Digest(hashed.data(), hashed.size(), out.data() + 4, &n, EVP_md5(), nullptr);
  return out;
}

// Each bad reply breaks one rule, and the "(last: ...)" part of the error shows which check
// refused it.
TEST(RadiusClient, RepliesAreVerified) {
  using Reply = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // "" for accepted
  } cases[] = {
      {"signed, with MAC", [](auto& req) { return SignedAccept(req, "secret", "secret"); }, ""},
      {"signed, no MAC", [](auto& req) { return SignedAccept(req, "secret", ""); }, ""},
      {"wrong response authenticator", [](auto& req) { return SignedAccept(req, "other", ""); },
       "invalid response authenticator"},
      {"wrong Message-Authenticator", [](auto& req) { return SignedAccept(req, "secret", "other"); },
       "invalid Message-Authenticator"},
      {"other identifier",
       [](auto& req) {
         auto r = req;
         // Changing the copied request gives the reply an identifier one bit off from the real
         // one.
         r[1] ^= 1;
         return SignedAccept(r, "secret", "");
       },
       "identifier does not match the request"},
      {"short", [](auto&) { return std::vector<uint8_t>(12, 2); }, "short packet"},
  };
  for (const auto& c : cases) {
    UdpPeer peer;
    peer.Serve(c.reply);
    // With two bad replies tolerated, the third ends the exchange, after sends at about 0, 20 and
    // 40 ms. The default time-out of 30 s plays no part.
    auto client = Client::New("udp", peer.address(), "secret", {WithRetry(20ms), WithMaxPacketErrors(2)});
    ASSERT_TRUE(client);
    auto r = client->Authenticate("alice", "pw");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(*r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrTooManyPacketErrors)) << c.name << ": " << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
    // The peer sends one reply per request, so three bad replies need at least three requests.
    EXPECT_GE(peer.requests.load(), 3) << c.name;  // the ignored replies answered re-sent requests
  }
}

TEST(RadiusClient, InsecureSkipVerifyTakesAnUnverifiedReply) {
  UdpPeer peer;
  // A bare 20-octet accept whose authenticator is never computed. Its identifier and length still
  // have to be right, since skipping does not cover them.
  peer.Serve([](const std::vector<uint8_t>& req) {
    std::vector<uint8_t> out(20, 0);
    out[0] = 2;
    out[1] = req[1];
    out[3] = 20;
    return out;
  });
  auto client = Client::New("udp", peer.address(), "secret", {WithInsecureSkipVerify()});
  ASSERT_TRUE(client);
  auto r = client->Authenticate("alice", "pw");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
}

TEST(RadiusClient, SilentServerEndsAtTheBound) {
  // Holding the port open matters: nothing reports it as unreachable, so only the time-out can end
  // the exchange.
  UdpPeer peer;  // bound, never answers
  auto client = Client::New("udp", peer.address(), "secret", {WithRetry(20ms), WithTimeout(200ms)});
  ASSERT_TRUE(client);
  auto r = client->Authenticate("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExchangeTimeout)) << r.error().Message();
}

TEST(RadiusClient, ClosedPortIsAnExchangeError) {
  int port;
  {
    UdpPeer gone;
    port = std::stoi(gone.address().substr(10));
  }
  // The time-out of 5 s is far longer than a refusal takes on loopback, so the error below cannot
  // be mistaken for it.
  auto client = Client::New("udp", "127.0.0.1:" + std::to_string(port), "secret", {WithRetry(20ms), WithTimeout(5s)});
  ASSERT_TRUE(client);
  auto r = client->Authenticate("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("packet exchange: read: Connection refused"));
}

// One text per accepted spelling. The durations "2s", 2000000000 and "2000ms" all come to two
// seconds, the bare integer being nanoseconds.
TEST(RadiusConfig, KeySpellingsAndDurations) {
  for (std::string_view text : {
           "Enable = true\nAddress = \"[::1]:1812\"\nSharedSecret = \"s\"\nRetryDuration = \"2s\"\n",
           "enable = true\naddress = \"[::1]:1812\"\nsharedsecret = \"s\"\nretryduration = 2000000000\n",
           "ENABLE = true\nADDRESS = \"[::1]:1812\"\nSHAREDSECRET = \"s\"\nRETRYDURATION = \"2000ms\"\n",
           "enable = true\naddress = \"[::1]:1812\"\nsharedSecret = \"s\"\nretryDuration = \"2s\"\n",
       }) {
    auto c = ParseConfig(text);
    ASSERT_TRUE(c) << text << c.error().Message();
    EXPECT_TRUE(c->enable) << text;
    EXPECT_EQ(c->address, "[::1]:1812") << text;
    EXPECT_EQ(c->shared_secret, "s") << text;
    EXPECT_EQ(c->retry_duration, 2s) << text;
  }
}

TEST(RadiusConfig, OptionsKeepDefaultsForValuesNotAboveZero) {
  // An explicit 0 has to act like a missing key: the client keeps its limit of 10. Network is left
  // out, so New receives an empty name and falls back to "udp".
  auto c = ParseConfig("Enable = true\nAddress = \"127.0.0.1:1812\"\nSharedSecret = \"s\"\nMaxPacketErrors = 0\n");
  ASSERT_TRUE(c);
  auto client = Client::New(c->network, c->address, c->shared_secret, c->Options());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->settings().network, "udp");
  EXPECT_EQ(client->settings().max_packet_errors, 10);
  EXPECT_EQ(client->settings().retry, 1s);
  EXPECT_EQ(client->settings().timeout, 30s);

  // Every value differs from its default, so an option that got lost would show.
  c = ParseConfig(
      "Enable = true\nAddress = \"127.0.0.1:1812\"\nSharedSecret = \"s\"\nMaxPacketErrors = 3\n"
      "RetryDuration = \"250ms\"\nTimeout = \"5s\"\nInsecureSkipVerify = true\nNetwork = \"udp4\"\n");
  ASSERT_TRUE(c);
  client = Client::New(c->network, c->address, c->shared_secret, c->Options());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->settings().network, "udp4");
  EXPECT_EQ(client->settings().max_packet_errors, 3);
  EXPECT_EQ(client->settings().retry, 250ms);
  EXPECT_EQ(client->settings().timeout, 5s);
  EXPECT_TRUE(client->settings().insecure_skip_verify);
}

// A quoted number is not taken for an integer. The last text fails in the TOML parser itself, so
// only the common prefix is compared.
TEST(RadiusConfig, Errors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Enable = \"yes\"\n", "decoding TOML config: Enable: expected a bool"},
      {"RetryDuration = \"soon\"\n", "decoding TOML config: RetryDuration: invalid duration"},
      {"MaxPacketErrors = \"3\"\n", "decoding TOML config: MaxPacketErrors: expected an integer"},
      {"Enable = \n", "decoding TOML config: "},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(RadiusConfig, LoadWarnsAboutReadableSecretAndSkipVerify) {
  testing::TempDir dir;
  auto missing = LoadConfig(dir / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("opening \"" + (dir / "absent.toml").string() + "\": "));

  auto path = dir.Write("radius.toml",
                        "Enable = true\nAddress = \"127.0.0.1:1812\"\nSharedSecret = \"topsecret\"\n"
                        "InsecureSkipVerify = true\n");
  // Group read alone is enough for the warning; it does not take access for others as well.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  testing::LogCapture logs;
  auto c = LoadConfig(path);
  ASSERT_TRUE(c);
  std::string all;
  for (const auto& l : logs.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("readable by group or others"));
  EXPECT_THAT(all, HasSubstr("InsecureSkipVerify"));
  // The warnings may name the file and the setting but must not print the secret.
  EXPECT_THAT(all, ::testing::Not(HasSubstr("topsecret")));

  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  testing::LogCapture quiet;
  ASSERT_TRUE(LoadConfig(path));
  // Looks only for the permission warning, because the file still turns verification off and so
  // still draws the other one.
  for (const auto& l : quiet.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("readable by group")));
}

}  // namespace
}  // namespace tavrin::security::authentication::radius
