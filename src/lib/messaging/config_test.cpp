/*
 * Checks the messaging block's defaults, limits and file checks, and the transport settings nested
 * in it. The Validate tests work on real files: Files creates them, Block returns a configuration
 * that passes, and each table row spoils or changes part of it before Validate runs. The remaining
 * tests need no certificate files, because they use a unix socket in single-sensor mode or never
 * call Validate.
 */
#include "lib/messaging/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/messaging/message.h"
#include "testing/testing.h"

namespace tavrin::messaging {
namespace {

// A TLS-mode block whose files exist: CA directory, certificate, key 0600.
struct Files {
  testing::TempDir dir;
  std::string ca_dir, cert, key;
  Files() {
    // These three entries exercise the CA walk: an upper-case extension, a file in a
    // sub-directory, and a file that must be left out.
    dir.Write("cas/b.PEM", "b");
    dir.Write("cas/a/inner.pem", "a");
    dir.Write("cas/notes.txt", "not a CA");
    ca_dir = (dir / "cas").string();
    // The certificate and key lie outside cas, so the walk does not pick them up as authorities.
    cert = dir.Write("server.pem", "cert").string();
    key = dir.Write("server.key", "key").string();
    ::chmod(key.c_str(), 0600);
  }
  // Validate changes the block in place, so each case takes a new one. Timings, limits and UID
  // stay unset here, which lets the defaults show.
  Config Block() const {
    Config c;
    c.CommunityString = "secret";
    c.HTTPOptions.BindAddress = "127.0.0.1:0";
    c.HTTPOptions.CaCertificatePath = ca_dir;
    c.HTTPOptions.CertificatePath = cert;
    c.HTTPOptions.KeyPath = key;
    return c;
  }
};

TEST(Validate, DefaultsAndLimits) {
  Files f;
  auto c = f.Block();
  // The streamed second call is evaluated only when the assertion fails, so a passing run
  // validates once.
  ASSERT_TRUE(c.Validate()) << c.Validate().error().Message();
  EXPECT_EQ(c.ReplyTimeout, 600000);
  EXPECT_EQ(c.ReconnectInterval, 15000);
  EXPECT_EQ(c.MaxMessageSize, 2863344427LL);
  // Shows that Validate also passed the size on to the process-wide limit, not just to its own
  // field.
  EXPECT_EQ(MaxHTTPBodySize(), 2863344427LL);
  EXPECT_EQ(c.Threads, 20);
  EXPECT_EQ(c.ConcurrentConnRequests, 25);
  const auto& h = c.HTTPOptions;
  EXPECT_EQ(h.URLPath, "/tavrin/v1/internal/websocket");
  EXPECT_EQ(h.SoftSensorURLPath, "/tavrin/v1/internal/softsensor/websocket");
  EXPECT_EQ(h.Timeout, 239000);
  EXPECT_EQ(h.SSLHostName, wshttp::kDefaultSSLHostName);
  EXPECT_EQ(h.LimitCiphers, true);
  EXPECT_EQ(h.LimitCiphersList, wshttp::kDefaultCipherSuites);
  EXPECT_EQ(h.MinTLSVersion, 0x0303);
  EXPECT_EQ(h.MaxTLSVersion, 0);
  // The CA directory walk: ".pem" in any case, sub-directories where they
  // sort, other files left out.
  EXPECT_EQ(h.CaCertificatePaths, (std::vector<std::string>{f.ca_dir + "/a/inner.pem", f.ca_dir + "/b.PEM"}));

  // Inputs first, with zero standing for unset, then the values expected after Validate. A row
  // with an error leaves the expected values unused.
  struct Case {
    int64_t reply, reconnect, timeout, conc;
    int64_t want_reply, want_reconnect, want_timeout;
    std::string error;
  };
  // The second row sits just below the minimums: 500 is raised to 1000, a reconnect interval of
  // 999 falls back to 15000 and a timeout of 999 to 20000, while 200 requests are still allowed.
  // The third row shows that exactly 1000 is kept, and the last that 201 is one too many.
  std::vector<Case> cases = {
      {0, 0, 0, 0, 600000, 15000, 239000, ""},
      {500, 999, 999, 200, 1000, 15000, 20000, ""},
      {1000, 1000, 1000, 1, 1000, 1000, 1000, ""},
      {0, 0, 0, 201, 0, 0, 0, "messaging concurrent-conn-requests cannot exceed 200 (current value: 201)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply);
    auto b = f.Block();
    b.ReplyTimeout = k.reply;
    b.ReconnectInterval = k.reconnect;
    b.HTTPOptions.Timeout = k.timeout;
    b.ConcurrentConnRequests = k.conc;
    auto st = b.Validate();
    if (!k.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.error);
      // The expected timings of a refused row are placeholders and must not be compared.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b.ReplyTimeout, k.want_reply);
    EXPECT_EQ(b.ReconnectInterval, k.want_reconnect);
    EXPECT_EQ(b.HTTPOptions.Timeout, k.want_timeout);
  }
}

TEST(Validate, RequiredValuesAndFiles) {
  Files f;
  // Each change starts from a block that passes, so the error can be traced to that change alone.
  // Some rows alter the key file's mode instead of the block.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // "" passes
  };
  // This path is never created, whereas the empty directory must exist: it has to get past stat()
  // and the walk to reach the "did not find any" error.
  std::string missing = (f.dir / "missing").string();
  std::string empty_dir = (f.dir / "empty").string();
  std::filesystem::create_directories(empty_dir);
  std::vector<Case> cases = {
      {"no secret", [](Config& c) { c.CommunityString.clear(); },
       "messaging configuration is missing the required parameter: community-string"},
      {"no bind address", [](Config& c) { c.HTTPOptions.BindAddress.clear(); },
       "messaging http options is missing the required parameter: bind-address"},
      {"CA path missing", [&](Config& c) { c.HTTPOptions.CaCertificatePath = missing; },
       "failed to stat() " + missing + ": stat: No such file or directory"},
      {"CA directory without PEM files", [&](Config& c) { c.HTTPOptions.CaCertificatePath = empty_dir; },
       "did not find any ca pem files in: " + empty_dir},
      {"CA file", [&](Config& c) { c.HTTPOptions.CaCertificatePath = f.cert; }, ""},
      {"certificate missing", [&](Config& c) { c.HTTPOptions.CertificatePath = missing; },
       "messaging http options certificate-path is not readable: " + missing + ": "},
      {"key missing", [&](Config& c) { c.HTTPOptions.KeyPath = missing; },
       "messaging http options key-path is not readable: " + missing + ": "},
      {"key 0640", [&](Config&) { ::chmod(f.key.c_str(), 0640); }, ""},
      {"key 0644", [&](Config&) { ::chmod(f.key.c_str(), 0644); }, "SSL key is world readable: " + f.key},
      {"key 0604", [&](Config&) { ::chmod(f.key.c_str(), 0604); }, "SSL key is world readable: " + f.key},
      {"unix socket: single-sensor mode needs no files",
       [&](Config& c) {
         // The mode is not set, so the address alone turns it on. With all three paths pointing at
         // a missing file, passing proves that none of them is opened.
         c.HTTPOptions.BindAddress = "unix:" + (f.dir / "s.sock").string();
         c.HTTPOptions.CaCertificatePath = missing;
         c.HTTPOptions.KeyPath = missing;
         c.HTTPOptions.CertificatePath = missing;
       },
       ""},
      // On a TCP address the one local sensor is known by its certificate:
      // the three files are needed, none defaulted, and checked as always.
      {"TCP address in single-sensor mode with its files",
       [&](Config& c) {
         // A TCP address does not imply the mode, so these rows switch it on. The CA path names a
         // single file here, which is used without a directory walk.
         c.HTTPOptions.SingleSensorModeEnable = true;
         c.HTTPOptions.CaCertificatePath = f.cert;
       },
       ""},
      {"TCP address in single-sensor mode without authorities",
       [&](Config& c) {
         c.HTTPOptions.SingleSensorModeEnable = true;
         // Expecting the TLS message rather than a stat() failure shows that the default CA
         // directory was not filled in first.
         c.HTTPOptions.CaCertificatePath.clear();
       },
       "the sensor link on a TCP address needs TLS with trusted client certificates"},
      {"TCP address in single-sensor mode without a key",
       [&](Config& c) {
         c.HTTPOptions.SingleSensorModeEnable = true;
         c.HTTPOptions.KeyPath.clear();
       },
       "the sensor link on a TCP address needs TLS with trusted client certificates"},
      {"TCP address in single-sensor mode without a certificate",
       [&](Config& c) {
         c.HTTPOptions.SingleSensorModeEnable = true;
         c.HTTPOptions.CertificatePath.clear();
       },
       "the sensor link on a TCP address needs TLS with trusted client certificates"},
      {"TCP address in single-sensor mode with a missing key",
       [&](Config& c) {
         c.HTTPOptions.SingleSensorModeEnable = true;
         // A path that is given but missing gets past the test for empty paths and fails later, at
         // the readability check.
         c.HTTPOptions.KeyPath = missing;
       },
       "messaging http options key-path is not readable: " + missing + ": "},
      {"unix socket with the mode off still needs the files",
       [&](Config& c) {
         c.HTTPOptions.BindAddress = "unix:" + (f.dir / "s.sock").string();
         // An explicit false overrides what the unix address would imply. The CA and certificate
         // are still good, so the key is the first thing to fail.
         c.HTTPOptions.SingleSensorModeEnable = false;
         c.HTTPOptions.KeyPath = missing;
       },
       "messaging http options key-path is not readable: " + missing + ": "},
  };
  // The rows share one set of files, so the key goes back to 0600 before each; otherwise the 0604
  // row would make the later TCP row fail.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::chmod(f.key.c_str(), 0600);
    auto c = f.Block();
    k.change(c);
    auto st = c.Validate();
    if (k.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // Only the beginning is compared, since some expected texts stop before the system's own
      // reason.
      EXPECT_TRUE(st.error().Message().starts_with(k.error)) << st.error().Message();
    }
  }

  // The mode check is skipped only on request.
  ::chmod(f.key.c_str(), 0644);
  // The same 0644 key was refused in the table above.
  auto c = f.Block();
  EXPECT_TRUE(c.Validate(true));
}

// Uses a unix socket in single-sensor mode, where the default certificate path is written but not
// read, so the test does not depend on that file existing.
TEST(Validate, DefaultFilesDependOnTheOwnIdentity) {
  testing::TempDir dir;
  Config c;
  c.CommunityString = "s";
  c.HTTPOptions.BindAddress = "unix:" + (dir / "s.sock").string();
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.HTTPOptions.CertificatePath, kDefaultCertificatePath);
  EXPECT_TRUE(c.HTTPOptions.KeyPath.empty());  // only outside single-sensor mode
  EXPECT_TRUE(c.HTTPOptions.CaCertificatePaths.empty());

  Config d;
  d.CommunityString = "s";
  // With an identity of its own the block gets no default certificate: the path stays empty
  // instead of naming the shared one.
  d.UID = "sensor-7";
  d.HTTPOptions.BindAddress = "unix:" + (dir / "s.sock").string();
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(d.HTTPOptions.ClientUID, "sensor-7");
  EXPECT_TRUE(d.HTTPOptions.CertificatePath.empty());
}

TEST(TransportSettings, BindAddressForms) {
  struct Case {
    std::string bind;
    // Unset lets the address decide the mode; true or false overrides it without changing whether
    // the address counts as a unix socket.
    std::optional<bool> forced;
    bool single, unix_socket;
    std::string local, remote;
  };
  std::vector<Case> cases = {
      {"unix:/run/s.sock", std::nullopt, true, true, "/run/s.sock", "127.0.0.1:8080"},
      {"unix:/run/s.sock", false, false, true, "/run/s.sock", "127.0.0.1:8080"},
      {"unix:", std::nullopt, true, true, "", "127.0.0.1:8080"},
      {"unix", std::nullopt, false, false, "unix", "unix"},
      {"Unix:/x", std::nullopt, false, false, "Unix:/x", "Unix:/x"},
      {"10.0.0.1:9000", std::nullopt, false, false, "10.0.0.1:9000", "10.0.0.1:9000"},
      {"10.0.0.1:9000", true, true, false, "10.0.0.1:9000", "10.0.0.1:9000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bind);
    wshttp::Config h;
    h.BindAddress = k.bind;
    h.SingleSensorModeEnable = k.forced;
    EXPECT_EQ(h.SingleSensorMode(), k.single);
    EXPECT_EQ(h.IsUnixSocketBindAddress(), k.unix_socket);
    EXPECT_EQ(h.LocalBindAddress(), k.local);
    EXPECT_EQ(h.RemoteHostFromBindAddress(), k.remote);
  }
}

TEST(TransportSettings, ConfigurationForm) {
  Config c;
  ASSERT_TRUE(vxjson::Decode(R"({"reply-timeout": 5000, "community-string": "s",
      "http-options": {"bind-address": "unix:/x", "limit-ciphers": false, "limit-ciphers-list": [156],
                       "socket-options": {"recv-timeout-ms": 1500}, "client-server-adddress": "h:1",
                       "device-domains": ["a.example", "b.example"], "allow-uid-header": true}})",
                             c));
  EXPECT_EQ(c.ReplyTimeout, 5000);
  EXPECT_EQ(c.HTTPOptions.LimitCiphers, false);
  EXPECT_EQ(c.HTTPOptions.LimitCiphersList, (std::vector<uint16_t>{156}));
  EXPECT_EQ(c.HTTPOptions.SocketOptions.RecvTimeoutMS, 1500);
  EXPECT_EQ(c.HTTPOptions.ClientServerAddress, "h:1");
  EXPECT_EQ(c.HTTPOptions.Domains(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(c.HTTPOptions.AllowUIDHeader);
  // Present limits are kept by Init; absent ones take the defaults.
  c.HTTPOptions.Init();
  // The false from the text survives Init, so an absent setting must stay distinguishable from one
  // switched off.
  EXPECT_EQ(c.HTTPOptions.LimitCiphers, false);
  wshttp::Config fresh;
  fresh.Init();
  EXPECT_EQ(fresh.LimitCiphersList, wshttp::kDefaultCipherSuites);
  EXPECT_EQ(fresh.Domains(), wshttp::kDefaultDeviceDomains);

  // Encoding has to write the same key that decoding accepted, or a saved block would lose the
  // value when read back.
  auto text = vxjson::MustEncode(c);
  EXPECT_EQ(text.find("\"uid\""), std::string::npos);  // left out when empty
  EXPECT_NE(text.find("\"client-server-adddress\":\"h:1\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::messaging
