// The README's certificate commands, run as written in a directory made by
// scripts/first-run: the sensor CA they make and the appliance certificate
// they issue let an appliance onto the running server's sensor link, and a
// certificate issued the same way under a domain that is not one of
// "device-domains" does not.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vantrel-tavrind/testsupport/linksite.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The command blocks (lines indented by four blanks) of the README section
// under `heading`, up to the next heading.
std::vector<std::string> ReadmeBlocks(const std::string& heading) {
  std::istringstream in(testing::ReadFile(testing::SourceDir() / "README.md"));
  std::vector<std::string> blocks;
  std::string block;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      if (inside) break;
      inside = line == heading;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Server, AnApplianceLinksWithTheCertificatesTheReadmeMakes) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  const auto blocks = ReadmeBlocks("### The sensor CA and an appliance's certificate");
  ASSERT_EQ(blocks.size(), 2u) << "the README's section holds the CA's block, then the appliance's";
  const std::string& make_ca = blocks[0];
  const std::string& issue = blocks[1];
  ASSERT_THAT(issue, HasSubstr("uid=s1\n"));
  ASSERT_THAT(issue, HasSubstr(".appliance.devices.vantrel.net"));

  // The server's directory as the quick start leaves it.
  testing::TempDir home;
  auto fr = testing::RunShell("cd " + home.path().string() + " && " +
                              (testing::SourceDir() / "scripts/first-run").string() + " 2>&1");
  ASSERT_EQ(fr.exit_code, 0) << fr.output;
  // The README's commands as they are; then the same issue for another
  // appliance under a domain the server does not take.
  home.Write("ca.sh", make_ca);
  home.Write("s1.sh", issue);
  home.Write("s2.sh", Replaced(Replaced(issue, "uid=s1", "uid=s2"), "devices.vantrel.net", "devices.example.com"));
  for (const char* step : {"ca.sh", "s1.sh", "s2.sh"}) {
    auto r = testing::RunShell("cd " + home.path().string() + " && sh -eu " + step + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << step << ":\n" << r.output;
  }
  EXPECT_EQ(fs::status(home.path() / "s1.key").permissions() & fs::perms::others_read, fs::perms::none);

  vxjson::JSONObject conf;
  ASSERT_TRUE(vxjson::Decode(testing::ReadFile(home.path() / "vantrel-tavrind.conf"), conf));
  const std::string community = conf.AsObject("messaging").AsString("community-string");
  ASSERT_FALSE(community.empty());
  const int port = testing::FreePort();
  const int link = testing::FreePort();
  const auto patch = home.Write("ports.json", util::Sprintf(R"({"bind-address": "127.0.0.1:%d",
      "messaging": {"http-options": {"bind-address": "127.0.0.1:%d"}},
      "metrics-config": {"storage-disabled": true}})",
                                                            port, link));
  testing::ChildProcess srv({.args = {Program(), "service-process-exec"},
                             .env = {"TAVRIN_CONFIG_PATCH_FILE=" + patch.string()},
                             .cwd = home.path()});
  ASSERT_TRUE(srv.WaitForPort(port, 90s)) << srv.Describe();
  ASSERT_TRUE(srv.WaitForPort(link, 10s)) << srv.Describe();

  // The link's certificate is first-run's self-signed one: the appliance
  // trusts it as it is.
  const testing::CertKey server{home.path() / "var/tls/web.pem", home.path() / "var/tls/web.key"};
  {
    SiteAppliances s1(link, server, community, {home.path() / "s1.pem", home.path() / "s1.key"});
    ASSERT_TRUE(s1.agent->Connect("s1", s1.api)) << srv.Describe();
    // Admitted: through the challenge with the community string, recorded,
    // and polled by the server.
    EXPECT_TRUE(testing::Eventually([&] { return s1.agent->Authenticated() == 1; })) << srv.Describe();
    EXPECT_TRUE(testing::Eventually([&] { return !s1.api->Requests().empty(); })) << srv.Describe();
    EXPECT_TRUE(testing::Eventually([&] {
      auto uids = Texts((home.path() / "var/sensor-catalog").string(), "SELECT UID FROM Sensor");
      return std::find(uids.begin(), uids.end(), "s1") != uids.end();
    })) << srv.Describe();
  }
  {
    SiteAppliances s2(link, server, community, {home.path() / "s2.pem", home.path() / "s2.key"});
    EXPECT_FALSE(s2.agent->Connect("s2", s2.api));
    EXPECT_EQ(s2.agent->Authenticated(), 0u);
  }
  ::kill(srv.pid(), SIGTERM);
  EXPECT_EQ(srv.Wait(), 0) << srv.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
