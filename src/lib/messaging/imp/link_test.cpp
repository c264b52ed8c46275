// The link end to end: the server's messenger on its own web server, the
// sensor's messenger dialling it (ListenToServer), over TLS with test
// certificates on loopback and over a unix socket.
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/util/gofmt.h"
#include "lib/vxnet/vxnet.h"
#include "lib/vxsync/pool.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"
#include "web/websocket.h"

namespace tavrin::messaging::imp {
namespace {

// The link tests expect the server to know this device as "s1", the first label of this name.
constexpr std::string_view kDeviceCN = "s1.appliance.devices.vantrel.net";

// A server messenger serving its link on loopback, and the sensors that dial it.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    ca_ = testing::MakeCA(dir_.path());
    server_cert_ = testing::MakeSignedCert(dir_.path(), "server", ca_, "localhost", testing::CertUse::Server);
    device_ = testing::MakeSignedCert(dir_.path(), "device", ca_, kDeviceCN, testing::CertUse::Client);
  }
  // The order matters: stopping the sensors makes their ListenToServer loops return, and only then
  // can the waits on runs_ finish. The handler pool goes last because the messengers post work to
  // it. server_ and web_ are null when a test failed before creating them.
  void TearDown() override {
    for (auto& s : sensors_) s->Stop();
    for (auto& r : runs_) r.wait();
    if (server_) server_->Stop();
    if (web_) web_->Close();
    pool_.Stop();
  }

  Config ServerBlock() {
    Config c;
    c.CommunityString = "secret";
    c.HTTPOptions.BindAddress = "127.0.0.1:0";
    c.HTTPOptions.CaCertificatePath = ca_.cert.string();
    c.HTTPOptions.CertificatePath = server_cert_.cert.string();
    c.HTTPOptions.KeyPath = server_cert_.key.string();
    return c;
  }

  // Starts the server side on a free port with TLS.
  void ServeTLS(Config c = {}) {
    // An empty community string marks the default argument; a config that has one is served as
    // given.
    if (c.CommunityString.empty()) c = ServerBlock();
    auto m = NewMessenger(c, false, io_, pool_);
    ASSERT_TRUE(m) << m.error().Message();
    server_ = std::move(*m);
    // Runs on a handler pool thread while the test thread waits, hence the lock and the wake-up.
    server_->SetOnConnect([this](const ConnectionPtr& conn) {
      std::lock_guard g(mu_);
      connected_.push_back(conn->RemoteIdentity());
      cv_.notify_all();
    });
    server_->ConfigureServerHandler(app_);
    auto l = wshttp::BuildServerNetListener(server_->GetConfig().HTTPOptions);
    ASSERT_TRUE(l) << l.error().Message();
    web_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto tcp = web_->ListenTCP("127.0.0.1:0", l->tls);
    ASSERT_TRUE(tcp) << tcp.error().Message();
    // Port 0 lets the system pick a free port, so the real address is known only here. SensorBlock
    // copies address_, so it must be called after ServeTLS.
    address_ = tcp->Address();
  }

  Config SensorBlock(std::string secret = "secret") {
    Config c;
    c.CommunityString = std::move(secret);
    // 1000 is the smallest interval with which ListenToServer redials; with 999 it would return
    // after the first connection ended.
    c.ReconnectInterval = 1000;
    c.HTTPOptions.BindAddress = address_;
    c.HTTPOptions.CaCertificatePath = ca_.cert.string();
    c.HTTPOptions.CertificatePath = device_.cert.string();
    c.HTTPOptions.KeyPath = device_.key.string();
    // The address dialled is an IP, so the name to check against the server certificate is given
    // separately.
    c.HTTPOptions.SSLHostName = "localhost";
    return c;
  }

  AppMessenger& StartSensor(Config c) {
    auto m = NewMessenger(c, false, io_, pool_);
    EXPECT_TRUE(m) << m.error().Message();
    sensors_.push_back(std::move(*m));
    // The reference stays valid when sensors_ grows, because the vector moves the pointers and not
    // the messengers.
    AppMessenger& s = *sensors_.back();
    // ListenToServer blocks until the sensor is stopped, so it gets a thread of its own. The
    // future is kept because destroying it here would wait for that thread.
    runs_.push_back(std::async(std::launch::async, [&s] { (void)s.ListenToServer("server"); }));
    return s;
  }

  // Counts connect callbacks, so a sensor that reconnects is counted again. Gives false after 20
  // seconds without reaching n.
  bool WaitConnected(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return connected_.size() >= n; });
  }

  testing::TempDir dir_;
  testing::CertKey ca_, server_cert_, device_;
  // Both pools are declared ahead of the messengers and the web server that refer to them, so they
  // are destroyed after them.
  vxsync::IoPool io_{4};
  vxsync::BlockingPool pool_{16, 1024};
  web::App app_;
  std::unique_ptr<AppMessenger> server_;
  std::unique_ptr<web::Server> web_;
  std::string address_;
  std::vector<std::unique_ptr<AppMessenger>> sensors_;
  std::vector<std::future<void>> runs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> connected_;
};

TEST_F(LinkTest, SensorAuthenticatesOverTLSAndAnswersCalls) {
  ServeTLS();
  auto& sensor = StartSensor(SensorBlock());
  // Adding the handler after the sensor started is in time: the test sends no call until the
  // connection is reported.
  sensor.AddTopicHandler("/echo", [](const ConnectionPtr& c, Message m) {
    (void)c->SendMessage(NewJSONReplyMessage(m, "echo " + m.Body));
  });
  ASSERT_TRUE(WaitConnected(1));
  EXPECT_EQ(connected_[0], "s1");  // from the verified certificate
  EXPECT_TRUE(server_->IsConnected("s1"));

  // Callers at once, answered as they come; a large body crosses the 64 KiB
  // limit of unauthenticated peers.
  std::vector<std::future<util::Result<Message>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      Message m;
      m.Topic = "/echo";
      m.Body = i == 0 ? std::string(200000, 'x') : std::to_string(i);
      return server_->SendMessageWithReply("s1", m);
    }));
  for (int i = 0; i < 8; ++i) {
    // Comparing each reply with its own index would expose replies handed to the wrong caller. The
    // reply body is JSON, so for i = 3 it is "echo 3" with the quotes included.
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body,
              vxjson::MustEncode(vxjson::JSONValue("echo " + (i == 0 ? std::string(200000, 'x') : std::to_string(i)))));
  }
}

TEST_F(LinkTest, WrongCommunityStringIsNeverListed) {
  // Capturing starts before the server does, so no early log line is missed.
  testing::LogCapture logs;
  ServeTLS();
  StartSensor(SensorBlock("wrong"));
  EXPECT_TRUE(logs.WaitFor("auth failure during sensor connect", 1));
  // The sensor got no server response: it reports the closed connection.
  EXPECT_TRUE(logs.WaitFor("Failed to get response from server  ", 1));
  // Both ends have logged the failure by now, so the first exchange is over and an empty table
  // means a refusal, not a slow start.
  EXPECT_FALSE(server_->IsConnected("s1"));
  EXPECT_TRUE(connected_.empty());
}

TEST_F(LinkTest, IdentityIsRequiredBeforeTheUpgrade) {
  ServeTLS();
  struct Case {
    std::string name;
    bool cert;
    std::string uid;
    int status;
  };
  std::vector<Case> cases = {
      {"no certificate", false, "", 401},
      {"no certificate, uid only", false, "s1", 401},
      {"uid naming another sensor", true, "abc", 401},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    web::TLSClientOptions t;
    t.ca_files = {ca_.cert.string()};
    t.server_name = "localhost";
    if (k.cert) {
      t.cert_file = device_.cert.string();
      t.key_file = device_.key.string();
    }
    auto tls = web::NewClientTLS(t);
    ASSERT_TRUE(tls);
    web::DialOptions o;
    o.tls = *tls;
    if (!k.uid.empty()) o.headers.Set("X-Uid", k.uid);
    auto ws = web::DialWebSocket(io_, "wss://" + address_ + "/tavrin/v1/internal/websocket", o);
    // The refusal is an ordinary HTTP reply, so dialling fails and its error carries the status.
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().Message().find(util::Sprintf("status %d", k.status)), std::string::npos)
        << ws.error().Message();
  }
  // The reply names the reason.
  web::TLSClientOptions t;
  t.ca_files = {ca_.cert.string()};
  auto tls = web::NewClientTLS(t);
  ASSERT_TRUE(tls);
  auto conn = web::ClientConn::Dial(io_, "https://" + address_, {.tls = *tls});
  ASSERT_TRUE(conn) << conn.error().Message();
  // A plain GET without upgrade headers gets the same answer, since the identity is checked before
  // the upgrade is tried.
  auto r = (*conn)->Do({.target = "/tavrin/v1/internal/websocket"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body,
            "{\"message\":\"Can not determine remote identity\",\"title\":\"Can not determine remote identity\"}\n");
}

TEST_F(LinkTest, UidHeaderWhenAllowed) {
  auto c = ServerBlock();
  c.HTTPOptions.AllowUIDHeader = true;
  ServeTLS(c);
  auto s = SensorBlock();
  // The certificate still names "s1", but with AllowUIDHeader the server takes "abc". The exchange
  // succeeds only if the sensor computes its response with that same name.
  s.UID = "abc";  // sent as "X-Uid"
  StartSensor(s);
  ASSERT_TRUE(WaitConnected(1));
  EXPECT_EQ(connected_[0], "abc");
}

TEST_F(LinkTest, UnixSocketNamesThePeerProcess) {
  auto path = (dir_ / "link.sock").string();
  Config c;
  c.CommunityString = "secret";
  c.HTTPOptions.BindAddress = "unix:" + path;
  auto m = NewMessenger(c, false, io_, pool_);
  ASSERT_TRUE(m);
  server_ = std::move(*m);
  server_->SetOnConnect([this](const ConnectionPtr& conn) {
    std::lock_guard g(mu_);
    connected_.push_back(conn->RemoteIdentity());
    cv_.notify_all();
  });
  server_->ConfigureServerHandler(app_);
  app_.GET("/whoami", [](webctx::Context& ctx) { return ctx.String(200, ctx.RemoteAddr()); });
  auto l = wshttp::BuildServerNetListener(server_->GetConfig().HTTPOptions);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(l->unix_listener);
  web_ = std::make_unique<web::Server>(io_, app_.AsHandler());
  // The listener made from the messenger's options is handed to the web server, without TLS. The
  // last argument turns the peer's process credentials into the remote address.
  ASSERT_TRUE(web_->ServeListener(l->unix_listener->Release(), nullptr, vxnet::UnixSocketToUnixUserRemoteAddr));

  // Plain requests see who is calling.
  auto conn = web::ClientConn::Dial(io_, "http://localhost", {.unix_socket = path});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = (*conn)->Do({.target = "/whoami"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, util::Sprintf("user://pid_%v/uid_%v/gid_%v", static_cast<uint32_t>(getpid()),
                                   static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())));

  // The sensor beside the server dials the socket with its options.
  Config s;
  s.CommunityString = "secret";
  s.ReconnectInterval = 1000;
  s.HTTPOptions.BindAddress = "unix:" + path;
  s.HTTPOptions.SocketOptions.RecvTimeoutMS = 1500;
  auto& sensor = StartSensor(s);
  ASSERT_TRUE(WaitConnected(1));
  // Over the unix socket there is no certificate to take a name from, and the sensor is listed as
  // "local".
  EXPECT_EQ(connected_[0], "local");
  (void)sensor;
}

}  // namespace
}  // namespace tavrin::messaging::imp
