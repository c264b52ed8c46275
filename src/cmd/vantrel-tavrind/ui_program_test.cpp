// The placeholder web UI the program compiles in, driven in Debian's headless
// Chromium: the banner shows only when "banner.enable" is on, and the page's
// sign-in sends the CSRF token, without which the server refuses the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(PlaceholderUI, BannerSwitchAndSignInWithTheCSRFToken) {
  TAVRIN_REQUIRE_PROGRAM("chromium");
  TAVRIN_REQUIRE_PROGRAM("python3");
  struct Case {
    std::string name;
    bool banner_enable;
  };
  const std::vector<Case> cases = {{"banner on", true}, {"banner off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    s.extra = vxjson::JSONObject{
        {"default-server-settings",
         vxjson::JSONValue(vxjson::JSONObject{{"banner.enable", vxjson::JSONValue(c.banner_enable)},
                                              {"banner_title", vxjson::JSONValue("Authorised use only")},
                                              {"banner_text", vxjson::JSONValue("Every session is recorded.")}})}};
    s.Write();
    MakeRoot(s, "Root-pass-1");
    if (HasFatalFailure()) return;
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    const auto script = testing::SourceDir() / "src/cmd/vantrel-tavrind/testdata/ui_page.py";
    auto run =
        testing::RunShell(util::Sprintf("timeout 150 /usr/bin/python3 %s https://127.0.0.1:%d/ %s root "
                                        "Root-pass-1 2>&1",
                                        script.string(), s.port, (s.dir / "profile").string()));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    vxjson::JSONObject got;
    ASSERT_TRUE(vxjson::Decode(run.output.substr(run.output.rfind("{\"status\"")), got)) << run.output;
    EXPECT_EQ(got.AsString("status"), "Public settings read from the server.") << run.output;
    EXPECT_EQ(got.AsBoolean("banner_hidden"), !c.banner_enable) << run.output;
    EXPECT_EQ(got.AsString("banner_title"), c.banner_enable ? "Authorised use only" : "") << run.output;
    // Before any session there is no token to send: a wrong password is
    // the server's own refusal, the right one signs in and hands out the
    // token with the session...
    EXPECT_EQ(got.AsString("refused"), "Sign-in refused (401): Login failed.") << run.output;
    EXPECT_EQ(got.AsString("signed_in"), "Signed in as root.") << run.output;
    // ...which the server then wants on every change from the browser, and
    // the page's form sends.
    EXPECT_THAT(got.AsString("no_header_status"), ::testing::StartsWith("400 ")) << run.output;
    EXPECT_THAT(got.AsString("no_header_status"), HasSubstr("missing csrf token in request header")) << run.output;
    EXPECT_EQ(got.AsString("signed_in_again"), "Signed in as root.") << run.output;
    EXPECT_TRUE(got.AsArray("errors").empty()) << run.output;
    EXPECT_EQ(srv.Stop(), 0);
  }
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
