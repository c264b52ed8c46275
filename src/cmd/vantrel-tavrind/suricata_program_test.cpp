// The Suricata policy routes in the running program: a policy created over
// the API with a loopback rule source is handed to the rule updater, shows
// "processing" while its source is being fetched, then its rules; a
// modifier added afterwards is applied by the rebuild.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFeed =
    "alert tcp any any -> any 80 (msg:\"feed \\\"a\\\"\"; sid:3001; rev:1;)\n"
    "alert tcp any any -> any 81 (msg:\"feed b\"; sid:3002; rev:1;)\n";

// A rule server whose answers wait until the test opens it (bounded, so a
// failing test cannot hang it).
class HeldFeed {
 public:
  HeldFeed()
      : server_([this](const testing::HttpRequest&) {
          std::unique_lock l(mu_);
          ++asked_;
          cv_.notify_all();
          cv_.wait_for(l, 60s, [&] { return open_; });
          testing::HttpResponse out;
          out.body = kFeed;
          return out;
        }) {}
  ~HeldFeed() {
    Open();
    server_.Stop();
  }
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitAsked() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 90s, [&] { return asked_ > 0; });
  }
  std::string url() const { return server_.url() + "/feed.rules"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int asked_ = 0;
  testing::HttpServer server_;
};

// The rules of the policy whose SID is `sid`, read until `pred` holds or a
// minute passed.
template <class P>
vxjson::JSONObject WaitRule(const Site& s, const std::string& token, int64_t id, const std::string& sid, P pred) {
  const std::string query = "/suricata/" + std::to_string(id) + "/rules?pageSize=0&searchParams=" +
                            util::QueryEscape(util::Sprintf(R"({"sid": [%q]})", sid));
  vxjson::JSONObject rule;
  for (int i = 0; i < 600; ++i) {
    auto r = Curl(s, "GET", query, token);
    if (r.json.object_if()) {
      auto items = r.json.object_if()->AsArray("items");
      if (items.size() == 1) rule = items[0].object_if()->Copy();
      if (!rule.IsAbsent() && pred(rule)) return rule;
    }
    std::this_thread::sleep_for(100ms);
  }
  return rule;
}

TEST(SuricataProgram, CreatedPolicyIsProcessedThenBuiltAndRebuiltAfterAModifier) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  HeldFeed feed;
  Site s;
  MakeRoot(s, "Root-pass-1");
  if (HasFatalFailure()) return;
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string token = Login(s, "root", "Root-pass-1");
  ASSERT_FALSE(token.empty());

  auto created = Curl(s, "POST", "/suricata", token,
                      util::Sprintf(R"({"name": "loopback", "rulesAutomation": true, "sources": [
                          {"name": "feed", "entityType": "url", "url": %q, "enabled": true},
                          {"name": "cs", "entityType": "CRWD", "headers": {"Clientsecret": ["never-shown"]}}]})",
                                    feed.url()));
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.json.object_if()->AsInt64("id");
  const std::string path = "/suricata/" + std::to_string(id);

  // While the source is being fetched the build is in progress.
  ASSERT_TRUE(feed.WaitAsked()) << srv.p.Describe();
  auto status = Curl(s, "GET", path + "/status", token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.json.object_if() && status.json.object_if()->AsBoolean("processing")) << status.body;
  feed.Open();

  auto rule = WaitRule(s, token, id, "3001", [](const vxjson::JSONObject&) { return true; });
  ASSERT_FALSE(rule.IsAbsent()) << srv.p.Describe();
  EXPECT_FALSE(rule.AsBoolean("disabled"));
  // The message as it reads, not the rule option's quoted, escaped text;
  // and found by it.
  EXPECT_EQ(rule.AsString("message"), "feed \"a\"");
  auto by_message = Curl(s, "GET",
                         path + "/rules?searchParams=" + util::QueryEscape(R"({"message": ["feed \"a\""]})"), token);
  ASSERT_NE(by_message.json.object_if(), nullptr) << by_message.body;
  EXPECT_EQ(by_message.json.object_if()->AsArray("items").size(), 1u) << by_message.body;

  auto added = Curl(s, "POST", path + "/modifiers", token,
                    R"({"modifications": [{"action": "-", "match": {"key": "sid", "value": "3001"}}]})");
  EXPECT_EQ(added.status, 204) << added.body;
  rule = WaitRule(s, token, id, "3001", [](const vxjson::JSONObject& r) { return r.AsBoolean("disabled"); });
  EXPECT_TRUE(rule.AsBoolean("disabled")) << srv.p.Describe();

  auto got = Curl(s, "GET", path, token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("never-shown"), std::string::npos) << got.body;
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
