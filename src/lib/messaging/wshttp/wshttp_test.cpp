/*
 * Checks the link's configuration rules without opening a connection: which identity a certificate
 * name, a chain or a header yields, which origins are accepted, and what the server and client
 * builders produce or refuse. Most tests run a table of cases, with a trace or message naming the
 * failing one. The builder tests write real certificates into a temporary directory and vary
 * copies of one working Config, so each refusal comes from the one setting that was changed.
 */
#include "lib/messaging/wshttp/wshttp.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::messaging::wshttp {
namespace {

// The common starting point, a TCP address with the default path. Tests change fields after Init
// has run, so their edits are what the code under test sees.
Config TLSMode() {
  Config c;
  c.BindAddress = "127.0.0.1:9443";
  c.URLPath = std::string(kDefaultURLPath);
  c.Init();
  return c;
}

// Covers the pattern's parts in turn: the identity before the first dot, the free middle labels,
// the accepted endings and the domain. "rack4device" passes because only the end of the text
// before the domain is compared.
TEST(Identity, CommonNamePattern) {
  Config c = TLSMode();
  struct Case {
    std::string cn;
    std::optional<std::string> id;
  };
  std::vector<Case> cases = {
      {"s1.appliance.devices.vantrel.net", "s1"},
      {"s1.x.id.devices.vantrel.io", "s1"},
      {"abc-9.rack4device.devices.vantrel.net", "abc-9"},
      {"s1.appliance.devices.example.com", std::nullopt},  // another domain
      {"s1appliance.devices.vantrel.net", std::nullopt},   // no dot after the identity
      {".appliance.devices.vantrel.net", std::nullopt},
      {"s1.appliance.Devices.vantrel.net", std::nullopt},  // case-sensitive
      {"s1.sensor.devices.vantrel.net", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cn);
    EXPECT_EQ(IdentityFromCommonName(c, k.cn), k.id);
  }
  // Setting the list replaces the built-in domains instead of adding to them: the new domain
  // matches, and a name under "devices.vantrel.net" no longer does.
  c.DeviceDomains = {"sensors.example.org"};
  EXPECT_EQ(IdentityFromCommonName(c, "s2.device.sensors.example.org"), "s2");
  EXPECT_EQ(IdentityFromCommonName(c, "s2.device.devices.vantrel.net"), std::nullopt);
}

TEST(Identity, FromTheVerifiedChainAndTheUidHeader) {
  web::ConnInfo tls;
  tls.tls = true;
  // The leaf's "localhost" does not fit the pattern, so "s7" can come only from the second
  // certificate. This proves that the search goes on up the chain.
  tls.peer_chain = {{"CN=x", "localhost", "", ""}, {"CN=y", "s7.appliance.devices.vantrel.net", "", ""}};
  web::ConnInfo no_cert;
  no_cert.tls = true;
  struct Case {
    std::string name;
    bool allow_uid;
    const web::ConnInfo* conn;
    std::optional<std::string_view> uid;
    std::string want;  // identity, or "error: " and the text's start
  };
  // The cases without "allow-uid-header" show that a header can only confirm the certificate's
  // name: "s7" passes, "abc" is refused, and with no certificate even a lone header is refused. An
  // empty header must behave as if it were absent.
  std::vector<Case> cases = {
      {"chain, leaf upward", false, &tls, std::nullopt, "s7"},
      {"uid equal to the certificate", false, &tls, "s7", "s7"},
      {"uid naming another sensor", false, &tls, "abc", "error: X-Uid \"abc\" does not name"},
      {"uid without certificate", false, &no_cert, "abc",
       "error: Sensor Identity not contained in client certificates"},
      {"neither", false, &no_cert, std::nullopt, "error: Sensor Identity not contained in client certificates"},
      {"no TLS", false, nullptr, std::nullopt, "error: Sensor Identity not contained in client certificates"},
      {"empty uid is no uid", false, &tls, "", "s7"},
      // With "allow-uid-header" the header names the sensor whatever it shows.
      {"allowed uid", true, &tls, "abc", "abc"},
      {"allowed uid without certificate", true, &no_cert, "abc", "abc"},
      {"allowed, no uid", true, &tls, std::nullopt, "s7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = TLSMode();
    c.AllowUIDHeader = k.allow_uid;
    auto id = VerifiedDeviceIdentity(c, k.conn, k.uid);
    if (k.want.starts_with("error: ")) {
      ASSERT_FALSE(id);
      // Skips the seven characters of "error: ". Only the start of the message is compared, so the
      // table need not repeat the whole text with both names.
      EXPECT_TRUE(id.error().Message().starts_with(k.want.substr(7))) << id.error().Message();
    } else {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, k.want);
    }
  }
}

// Single-sensor mode and unix sockets: the one local sensor is a peer of
// the unix socket or one that showed a verified certificate, whatever it
// names itself; any other peer is nobody.
TEST(Identity, TheLocalSensorIsALocalOrCertifiedPeer) {
  web::ConnInfo unix_peer;
  unix_peer.transport = "unix";
  unix_peer.remote_addr = "user://pid_42/uid_0/gid_0";
  web::ConnInfo certified;
  certified.transport = "tcp";
  certified.tls = true;
  certified.peer_chain = {{"CN=workstation", "workstation.example.com", "", ""}};
  // Copied from the certified peer and stripped of its chain, so the certificate is the only
  // difference between the two.
  web::ConnInfo tls_only = certified;
  tls_only.peer_chain.clear();
  web::ConnInfo plain;
  plain.transport = "tcp";
  Config unix_socket = TLSMode();
  unix_socket.BindAddress = "unix:/run/x.sock";
  // Switched off explicitly, so that the unix address alone has to lead to the "local" identity.
  unix_socket.SingleSensorModeEnable = false;
  Config single = TLSMode();
  single.SingleSensorModeEnable = true;
  struct Case {
    std::string name;
    const Config* config;
    const web::ConnInfo* conn;
    bool local;
  };
  const std::vector<Case> cases = {
      {"unix address, unix peer", &unix_socket, &unix_peer, true},
      {"unix address, certified peer", &unix_socket, &certified, true},
      {"unix address, plain peer", &unix_socket, &plain, false},
      {"unix address, no connection", &unix_socket, nullptr, false},
      {"single, certified peer", &single, &certified, true},
      {"single, unix peer", &single, &unix_peer, true},
      {"single, TLS without a certificate", &single, &tls_only, false},
      {"single, plain peer", &single, &plain, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Passes the header "abc" in each case. The expected "local" shows that the header does not
    // rename the one sensor, and the refusals show that it does not admit a peer either.
    auto id = VerifiedDeviceIdentity(*k.config, k.conn, "abc");
    if (k.local) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, "local");
    } else {
      ASSERT_FALSE(id) << *id;
      // Compares with the sentinel itself, so a refusal for another reason would fail the test.
      EXPECT_TRUE(id.error().Is(ErrNoIdentity)) << id.error().Message();
    }
  }
}

// A request without an origin passes, letters match in any case, and a different port or
// unparsable text is refused.
TEST(Upgrade, OriginRule) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool ok;
  };
  std::vector<Case> cases = {
      {std::nullopt, "link:9443", true},
      {"https://link:9443", "link:9443", true},
      {"https://LINK:9443", "link:9443", true},
      {"https://link:9444", "link:9443", false},
      {"https://evil.example", "link:9443", false},
      {"not a url", "link:9443", false},
  };
  for (const auto& k : cases) EXPECT_EQ(CheckOrigin(k.origin, k.host).has_value(), k.ok) << k.origin.value_or("-");
}

TEST(Dialler, AddressAndProxyCredentials) {
  Config c = TLSMode();
  EXPECT_EQ(buildClientDialAddress(c), "wss://127.0.0.1:9443/tavrin/v1/internal/websocket");
  // The same Config is changed step by step, so each expectation depends on the assignments before
  // it. On a unix socket the socket's path does not appear in the URL at all.
  c.BindAddress = "unix:/run/link.sock";
  EXPECT_EQ(buildClientDialAddress(c), "ws://127.0.0.1:8080/tavrin/v1/internal/websocket");
  // Single-sensor mode on a TCP address dials over TLS too.
  c.BindAddress = "10.1.1.1:80";
  c.SingleSensorModeEnable = true;
  EXPECT_EQ(buildClientDialAddress(c), "wss://10.1.1.1:80/tavrin/v1/internal/websocket");

  struct Case {
    std::string user, pass;
    std::optional<std::string> header;
  };
  std::vector<Case> cases = {
      {"u", "p", "Basic dTpw"},
      {"u", "", "Basic dQ=="},
      {"", "p", "Basic cA=="},
      {"", "", std::nullopt},
  };
  for (const auto& k : cases) {
    // Starts from a bare Config because getProxyAuth reads nothing but the two proxy fields.
    Config p;
    p.ProxyUsername = k.user;
    p.ProxyPassword = k.pass;
    EXPECT_EQ(getProxyAuth(p), k.header) << k.user << ":" << k.pass;
  }
}

TEST(Dialler, ClientTLSAndLocalIdentity) {
  testing::TempDir dir;
  // One authority signs both client certificates, so "device" and "other" differ in their common
  // names: only the first follows the identity pattern.
  auto ca = testing::MakeCA(dir.path());
  auto device =
      testing::MakeSignedCert(dir.path(), "device", ca, "s9.appliance.devices.vantrel.net", testing::CertUse::Client);
  auto other = testing::MakeSignedCert(dir.path(), "other", ca, "workstation.example.com", testing::CertUse::Client);
  // Has authorities but no certificate or key. Used as it is, it also serves as the case in which
  // the client has nothing to take an identity from.
  auto base = [&] {
    Config c = TLSMode();
    c.CaCertificatePaths = {ca.cert.string()};
    return c;
  };

  Config c = base();
  c.CertificatePath = device.cert.string();
  c.KeyPath = device.key.string();
  auto t = BuildClientTLSConfig(c);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->local_identity, "s9");
  ASSERT_TRUE(t->options);
  EXPECT_EQ(t->options->server_name, c.SSLHostName);
  EXPECT_EQ(t->options->ca_files, c.CaCertificatePaths);
  // With no versions configured, the unset minimum becomes TLS 1.2 and the unset maximum stays
  // open.
  EXPECT_EQ(t->options->min_version, web::TLSVersion::TLS12);
  EXPECT_EQ(t->options->max_version, web::TLSVersion::Any);
  // Forward-secret AEAD suites only, by default.
  EXPECT_EQ(t->options->cipher_suites,
            (std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));

  // Keeps the device certificate, whose name would give "s9", so "given" shows that ClientUID
  // takes precedence.
  Config named = c;
  named.ClientUID = "given";
  EXPECT_EQ(BuildClientTLSConfig(named)->local_identity, "given");

  // The files are readable and well formed; the failure comes from "workstation.example.com",
  // which yields no identity.
  Config mismatch = base();
  mismatch.CertificatePath = other.cert.string();
  mismatch.KeyPath = other.key.string();
  EXPECT_EQ(BuildClientTLSConfig(mismatch).error().Message(), "Failed to get device id from client certificate");

  EXPECT_EQ(BuildClientTLSConfig(base()).error().Message(), "Client certificate and key were not specified");

  // 0x0304 lies above 0x0303 and so maps to TLS13 at both ends, and with the limit off the suite
  // list stays empty.
  Config unlimited = c;
  unlimited.LimitCiphers = false;
  unlimited.MinTLSVersion = 0x0304;
  unlimited.MaxTLSVersion = 0x0304;
  auto u = BuildClientTLSConfig(unlimited);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->options->cipher_suites.empty());
  EXPECT_EQ(u->options->min_version, web::TLSVersion::TLS13);
  EXPECT_EQ(u->options->max_version, web::TLSVersion::TLS13);

  Config unknown = c;
  // 0x1234 is not in the suite table. The message prints it as four hex digits, the way the
  // setting is written.
  unknown.LimitCiphersList = std::vector<uint16_t>{0x1234};
  EXPECT_EQ(BuildClientTLSConfig(unknown).error().Message(), "unknown TLS cipher suite 0x1234");

  // The authorities are still configured here, yet no options come back, because the unix address
  // returns before the TLS part.
  Config local = base();
  local.BindAddress = "unix:/run/x.sock";
  auto l = BuildClientTLSConfig(local);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->options);
  EXPECT_EQ(l->local_identity, "local");

  // The local sensor over TCP: TLS with its certificate, whatever name the
  // certificate carries; none at all is refused.
  Config single_tcp = base();
  single_tcp.SingleSensorModeEnable = true;
  // Uses the certificate whose name was refused above. In single-sensor mode it only has to be
  // there, and the identity is "local".
  single_tcp.CertificatePath = other.cert.string();
  single_tcp.KeyPath = other.key.string();
  auto st = BuildClientTLSConfig(single_tcp);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(st->options);
  EXPECT_EQ(st->options->cert_file, other.cert.string());
  EXPECT_EQ(st->local_identity, "local");
  Config single_bare = base();
  single_bare.SingleSensorModeEnable = true;
  EXPECT_EQ(BuildClientTLSConfig(single_bare).error().Message(), "Client certificate and key were not specified");
}

TEST(Listener, WhatStartUpServes) {
  testing::TempDir dir;
  auto ca = testing::MakeCA(dir.path());
  auto server = testing::MakeSignedCert(dir.path(), "server", ca, "localhost", testing::CertUse::Server);

  // Binds a real socket in the temporary directory, which has to outlive the listener; dir is
  // declared first and therefore destroyed last.
  Config unix_socket;
  unix_socket.BindAddress = "unix:" + (dir / "link.sock").string();
  auto u = BuildServerNetListener(unix_socket);
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_TRUE(u->unix_listener);
  EXPECT_EQ(u->unix_listener->Addr(), (dir / "link.sock").string());
  EXPECT_FALSE(u->tls);

  Config tls = TLSMode();
  tls.CertificatePath = server.cert.string();
  tls.KeyPath = server.key.string();
  tls.CaCertificatePaths = {ca.cert.string()};
  // The options are checked on their own because the context built from them below is only tested
  // for being set.
  auto o = ServerTLSOptions(tls);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->client_auth, web::ClientAuth::VerifyIfGiven);
  EXPECT_EQ(o->client_ca_files, tls.CaCertificatePaths);
  auto t = BuildServerNetListener(tls);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->tls);
  EXPECT_FALSE(t->unix_listener);

  // Single-sensor mode on a TCP address: TLS that requires a certificate of
  // the trusted authorities, or no start without the three files.
  Config single = tls;
  single.SingleSensorModeEnable = true;
  auto so = ServerTLSOptions(single);
  ASSERT_TRUE(so);
  EXPECT_EQ(so->client_auth, web::ClientAuth::RequireAndVerify);
  auto st = BuildServerNetListener(single);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->tls);
  EXPECT_FALSE(st->unix_listener);
  // Each entry removes files from a fresh copy of the valid single-sensor Config. One missing file
  // must be refused with the same sentinel as all three.
  struct Missing {
    std::string name;
    std::function<void(Config&)> drop;
  };
  const std::vector<Missing> missing_files = {
      {"every file",
       [](Config& c) {
         c.CertificatePath.clear();
         c.KeyPath.clear();
         c.CaCertificatePaths.clear();
       }},
      {"certificate", [](Config& c) { c.CertificatePath.clear(); }},
      {"key", [](Config& c) { c.KeyPath.clear(); }},
      {"authorities", [](Config& c) { c.CaCertificatePaths.clear(); }},
  };
  for (const auto& m : missing_files) {
    SCOPED_TRACE(m.name);
    Config c = single;
    m.drop(c);
    auto refused = BuildServerNetListener(c);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrLinkNeedsClientCertificates)) << refused.error().Message();
  }

  // The path is set but nothing exists there. The authority file fails in the readability check
  // and the key file later, when the TLS context is built; both must stop the listener.
  Config missing = tls;
  missing.CaCertificatePaths = {(dir / "gone.pem").string()};
  EXPECT_FALSE(BuildServerNetListener(missing));
  Config bad_key = tls;
  bad_key.KeyPath = (dir / "gone.key").string();
  EXPECT_FALSE(BuildServerNetListener(bad_key));
}

}  // namespace
}  // namespace tavrin::messaging::wshttp
