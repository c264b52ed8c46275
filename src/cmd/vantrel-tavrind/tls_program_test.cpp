// What the running program's TLS listeners offer, as a client sees it: an
// RSA key pair on both the main web listener and the sensor link (so that
// static-RSA key exchange would be possible at all), and every TLS 1.2
// suite the client's OpenSSL knows tried against each, one at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;

// Whether a TLS handshake with these s_client options completes.
bool Handshakes(int port, const std::string& options) {
  auto r = testing::RunShell(
      util::Sprintf("openssl s_client -connect 127.0.0.1:%d -servername localhost %s </dev/null 2>&1", port, options));
  return r.output.find("Cipher is (NONE)") == std::string::npos && r.output.find("New, ") != std::string::npos;
}

TEST(ServerTLS, BothListenersOfferForwardSecretAEADSuitesOnly) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  Site s;
  const auto cert = (s.dir / "tls/rsa.pem").string(), key = (s.dir / "tls/rsa.key").string();
  auto made = testing::RunShell(util::Sprintf(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout %s -out %s -subj /CN=localhost -days 2 2>&1", key, cert));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ::chmod(key.c_str(), 0600);
  s.Write();
  // The same key pair on the sensor link.
  vxjson::JSONObject messaging;
  ASSERT_TRUE(vxjson::Decode(testing::ReadFile(s.conf), messaging));
  auto link = messaging.AsObject("messaging");
  auto options = link.AsObject("http-options");
  options.Set("certificate-path", vxjson::JSONValue(cert));
  options.Set("key-path", vxjson::JSONValue(key));
  link.Set("http-options", vxjson::JSONValue(options));
  s.extra = vxjson::JSONObject{{"ssl-certificate-path", vxjson::JSONValue(cert)},
                               {"ssl-key-path", vxjson::JSONValue(key)},
                               {"messaging", vxjson::JSONValue(link)}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 30s)) << srv.p.Describe();

  // Every TLS 1.2 suite OpenSSL can offer, security level 0 so that it
  // offers the weak ones too.
  auto listed = testing::RunShell("openssl ciphers -tls1_2 -s 'ALL:@SECLEVEL=0' 2>&1");
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  std::vector<std::string> suites;
  std::istringstream in(listed.output);
  for (std::string name; std::getline(in, name, ':');) {
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    // TLS 1.3 suites are listed too; they are tried below on their own.
    if (!name.empty() && !name.starts_with("TLS_")) suites.push_back(name);
  }
  ASSERT_GT(suites.size(), 20u) << listed.output;
  const std::set<std::string> want = {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
                                      "ECDHE-RSA-CHACHA20-POLY1305"};
  for (const auto& [listener, port] : {std::pair{"web", s.port}, std::pair{"sensor link", s.link_port}}) {
    SCOPED_TRACE(listener);
    std::set<std::string> accepted;
    for (const auto& suite : suites)
      if (Handshakes(port, "-tls1_2 -cipher '" + suite + ":@SECLEVEL=0'")) accepted.insert(suite);
    EXPECT_EQ(accepted, want);
    EXPECT_TRUE(Handshakes(port, "-tls1_3")) << "TLS 1.3 with its own suites";
    EXPECT_FALSE(Handshakes(port, "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'"));
  }
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
