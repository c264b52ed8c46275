// The content processors and the Suricata rule updater in the running
// program: a stored Suricata policy whose source is a loopback rule server
// is handed to the updater at start, built, and its rule file stored; the
// stop ends the processors in their order before the stores close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "cmd/vantrel-tavrind/startup.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "config/config.h"
#include "domain/suricata.h"
#include "lib/util/gofmt.h"
#include "sensordb/sensordb.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

const std::vector<std::string> kContentDebug = {"TAVRIN_LOG_LEVEL=DEBUG"};

constexpr const char* kLoopbackFeed =
    "alert tcp any any -> any 80 (msg:\"loopback feed a\"; sid:3001; rev:1;)\n"
    "alert tcp any any -> any 81 (msg:\"loopback feed b\"; sid:3002; rev:1;)\n";

TEST(Content, StoredSuricataPolicyIsBuiltFromALoopbackSourceAndStored) {
  testing::HttpServer rules([](const testing::HttpRequest& r) {
    testing::HttpResponse out;
    if (r.target != "/feed.rules") {
      out.status = 404;
      return out;
    }
    out.body = kLoopbackFeed;
    return out;
  });
  Site s;
  {
    // The first start makes the store; the policy is added while no server
    // runs.
    Server first(s);
    ASSERT_TRUE(first.p.WaitForPort(s.port, 90s)) << first.p.Describe();
    ASSERT_EQ(first.Stop(), 0) << first.p.Describe();
  }
  int64_t id = 0;
  {
    auto db = OpenSiteStore(s);
    ASSERT_TRUE(db);
    domain::SuricataPolicy p;
    p.Name = "loopback";
    p.TenantID = "shared";
    p.CreatedBy = p.UpdatedBy = "tester";
    p.RulesAutomation = true;
    domain::SuricataSource feed;
    feed.Name = "feed";
    feed.EntityType = "url";
    feed.URL = rules.url() + "/feed.rules";
    feed.Enabled = true;
    p.Sources = {feed};
    auto st = db->AddSuricataPolicy(p);
    ASSERT_TRUE(st) << st.error().Message();
    id = p.ID;
    db->Close();
  }

  Server srv(s, {}, kContentDebug);
  ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("sending suricata policy %d to the updater", id), 90s))
      << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("suricata policy %d's rule set updated with file", id), 60s))
      << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_FALSE(rules.requests().empty());

  // The four stops in their order, all before the sensor database closes.
  const auto messages = LogMessages(srv.p.Stderr());
  const std::vector<std::string> order = {"Shutdown signal received, stopping processors",
                                          "File source consumer stopped",
                                          "Yara consumer Stopped",
                                          "file source scheduler has stopped",
                                          "collection sync debouncer shut down",
                                          "release: sensor database"};
  auto at = messages.begin();
  for (const auto& want : order) {
    at = std::find(at, messages.end(), want);
    ASSERT_NE(at, messages.end()) << "missing or out of order: " << want << "\n" << srv.p.Describe();
  }

  auto db = OpenSiteStore(s);
  ASSERT_TRUE(db);
  auto p = db->GetSuricataPolicy(id);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->RulesFileID);
  auto file = db->GetFileInfo(*p->RulesFileID);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Name, "suricata.rules");
  EXPECT_EQ(file->CreatedBy, "updater");
  const auto blob = std::filesystem::path(db->Config().FileContentPath) / file->Hash;
  ASSERT_TRUE(std::filesystem::exists(blob)) << blob;
  const std::string stored = testing::ReadFile(blob);
  EXPECT_NE(stored.find("sid:3001"), std::string::npos) << stored;
  EXPECT_NE(stored.find("sid:3002"), std::string::npos) << stored;
  db->Close();
}

// A stop signal that arrives while start-up is still running, once the
// sensor link may open, is kept and ends the server in order when start-up
// is done: neither lost (a server running on for ever) nor the default
// death of the process.
TEST(Content, StopSignalDuringStartUpIsAnOrderlyStop) {
  Site s;
  Server srv(s, {}, kContentDebug);
  ASSERT_TRUE(srv.p.WaitForOutput("start-up step 38: sensor-link listener", 90s)) << srv.p.Describe();
  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  const auto messages = LogMessages(srv.p.Stderr());
  EXPECT_THAT(messages, Contains("Received signal 15, stopping")) << srv.p.Describe();
  EXPECT_THAT(messages, Contains("Shutdown signal received, stopping processors")) << srv.p.Describe();
  EXPECT_THAT(messages, Contains("release: sensor database")) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
