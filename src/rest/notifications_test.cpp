// The notification routes over real stores: who sees and dismisses which
// notifications, the health-check settings and the Slack channel's settings
// and test message (against a loopback HTTPS receiver).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/updates.h"
#include "lib/util/timefmt.h"
#include "notifier/slack.h"
#include "rest/testsupport/restserver.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::rest {
namespace {

using testsupport::ErrorBody;
using testsupport::RestServer;

// Notification uids of a list reply, in order.
std::vector<std::string> Uids(const std::string& body) {
  // Decoding into a JSONArray means a reply that is not a list is recorded as a failure with its
  // body shown. EXPECT rather than ASSERT is needed because this helper returns a value, and
  // ASSERT's bare return would not compile here.
  vxjson::JSONArray list;
  EXPECT_TRUE(vxjson::Decode(body, list)) << body;
  std::vector<std::string> out;
  // An element that is not an object becomes "?" instead of being skipped, so the result keeps one
  // entry for each list element and a comparison shows at which position the reply is off.
  for (const auto& v : list) out.push_back(v.object_if() ? v.object_if()->AsString("uid") : "?");
  return out;
}

// googletest builds a new fixture for each TEST_F, so each test starts from the same six
// notifications and may dismiss them freely. A notification is tied to an organisation only
// through the sensor named in its properties, which is why the sensors are created first.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit std::pair in the first element fixes the type for the braced elements after it.
    // s-gone belongs to org1, like s-org1, so a test that treats the two differently does so
    // because the sensor was deleted.
    for (auto [uid, tenant] :
         {std::pair{"s-org1", "org1"}, {"s-org2", "org2"}, {"s-shared", "shared"}, {"s-gone", "org1"}}) {
      domain::SensorCatalogItem sensor;
      sensor.UID = uid;
      sensor.TenantID = tenant;
      ASSERT_TRUE(s_.DB().CreateSensor(sensor)) << uid;
    }
    // A fixed time, 18250 days after the clock's epoch, keeps the data independent of when the
    // test runs.
    auto at = util::TimePoint(std::chrono::hours(24 * 365 * 50));
    // The lambda must return void because ASSERT_TRUE returns without a value. It captures the
    // time by reference, so successive calls share and advance it.
    auto add = [&](std::string uid, std::optional<std::string> sensor, bool dismissed) {
      domain::Notification n;
      n.UUID = uid;
      n.Type = "health";
      n.Severity = "warning";
      n.Message = "m";
      n.TimeStamp = at;
      // Each notification is one minute older than the one added before it: n-server is the newest
      // and n-old the oldest, five minutes earlier. The distinct times give the list a definite
      // order, and the expected uid lists run from newest to oldest.
      at -= std::chrono::minutes(1);
      n.Properties = vxjson::JSONObject::New();
      // A notification without sensorUid concerns the server as a whole. The list and dismiss
      // tests expect different rights for it than for one that names a sensor.
      if (sensor) n.Properties.Set("sensorUid", vxjson::JSONValue(*sensor));
      ASSERT_TRUE(s_.DB().CreateNotification(n)) << uid;
      if (dismissed) {
        ASSERT_TRUE(s_.DB().DismissNotifications({uid}));
      }
    };
    add("n-server", std::nullopt, false);
    add("n-org1", "s-org1", false);
    add("n-org2", "s-org2", false);
    add("n-shared", "s-shared", false);
    add("n-gone", "s-gone", false);
    add("n-old", std::nullopt, true);
    // This has to come after n-gone was added. The notification stays in the store and now names a
    // sensor that can no longer be looked up, so its tenant cannot be found that way.
    ASSERT_TRUE(s_.DB().DeleteSensorByUID("s-gone"));
  }

  // Reads the stored state directly, not through the routes under test. A uid that is not found
  // returns false but also records a failure, so EXPECT_FALSE on this result cannot pass because
  // of a missing row.
  bool Dismissed(const std::string& uid) {
    auto n = s_.DB().GetNotification(uid);
    EXPECT_TRUE(n) << uid;
    return n && n->Dismissed;
  }

  RestServer s_;
};

TEST_F(Notifications, ListShowsWhatTheSessionMaySee) {
  // Both tokens belong to org1 and differ only in their action, so differences between their lists
  // come from the action alone.
  const auto lister = s_.Mint({.actions = "list_sensors", .tenant = "org1"});
  const auto reader = s_.Mint({.actions = "get_notifications", .tenant = "org1"});
  struct Case {
    std::string what;
    std::string token;
    std::string query;
    int status;
    std::vector<std::string> uids;
  };
  // The lister gets its own organisation's sensor, the shared one and the server-wide entries, but
  // not n-org2. The reader has no sensor action and is left with n-server and n-old, the two
  // without a sensor. The dismissed filter splits the lister's four entries into three and one.
  const std::vector<Case> cases = {
      // A sensor that is gone leaves its notification out instead of failing the list.
      {"sensor lister", lister, "", 200, {"n-server", "n-org1", "n-shared", "n-old"}},
      {"not dismissed", lister, "?dismissed=false", 200, {"n-server", "n-org1", "n-shared"}},
      {"dismissed", lister, "?dismissed=true", 200, {"n-old"}},
      {"notifications only", reader, "", 200, {"n-server", "n-old"}},
  };
  for (const auto& tc : cases) {
    auto r = s_.Do("GET", "/notifications" + tc.query, tc.token);
    // ASSERT stops here because an error reply has no list worth decoding.
    ASSERT_EQ(r.status, tc.status) << tc.what << ": " << r.body;
    EXPECT_EQ(Uids(r.body), tc.uids) << tc.what;
  }
  auto bad = s_.Do("GET", "/notifications?dismissed=maybe", lister);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("Invalid dismissed value"));
}

TEST_F(Notifications, DismissIsAllOrNothing) {
  const auto editor = s_.Mint({.actions = "edit_sensors", .tenant = "org1"});
  const auto sharer = s_.Mint({.actions = "edit_sensors_shared", .tenant = "org1"});
  const auto dismisser = s_.Mint({.actions = "dismiss_notifications", .tenant = "org1"});
  struct Case {
    std::string what;
    std::string token;
    std::string body;
    int status;
    std::string reply;
  };
  // Two of the lists put a uid the token may dismiss before one it may not: n-server before
  // n-org1, and n-org1 before n-org2. A route that dismissed entries while still checking would
  // leave the first one dismissed, which the check after the loop would catch.
  const std::vector<Case> cases = {
      {"not a list", editor, R"({"uid": 1})", 400, ErrorBody("Unable to deserialize request data")},
      {"sensor notification without sensor actions", dismisser, R"(["n-server", "n-org1"])", 403,
       ErrorBody("Only authorized users can dismiss these notifications.")},
      {"another organisation second", editor, R"(["n-org1", "n-org2"])", 403,
       ErrorBody("Only authorized users can dismiss these notifications.")},
      {"shared sensor without sharing", editor, R"(["n-shared"])", 403, ErrorBody("sensor s-shared is not accessible")},
      {"gone sensor without sharing", editor, R"(["n-gone"])", 403, ErrorBody("sensor s-gone is not accessible")},
  };
  for (const auto& tc : cases) {
    auto r = s_.Do("POST", "/notifications/dismiss", tc.token, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.what;
    EXPECT_EQ(r.body, tc.reply) << tc.what;
  }
  // Checked once after all the refusals, since none of them may have changed anything. n-server
  // and n-org1 matter most here, as they were the permitted halves of refused lists.
  for (const char* uid : {"n-server", "n-org1", "n-org2", "n-shared", "n-gone"})
    EXPECT_FALSE(Dismissed(uid)) << uid << " dismissed by a refused request";

  // An unknown uid does not refuse the request; the known one beside it is still dismissed.
  auto ok = s_.Do("POST", "/notifications/dismiss", editor, R"(["no-such-uid", "n-org1"])");
  EXPECT_EQ(ok.status, 204);
  EXPECT_TRUE(Dismissed("n-org1"));
  // A notification whose sensor is gone needs the same action as one for a shared sensor. The
  // editor was refused both above, while this token, holding only edit_sensors_shared, may dismiss
  // them together.
  auto gone = s_.Do("POST", "/notifications/dismiss", sharer, R"(["n-gone", "n-shared"])");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_TRUE(Dismissed("n-gone"));
  EXPECT_TRUE(Dismissed("n-shared"));
  auto server_wide = s_.Do("POST", "/notifications/dismiss", dismisser, R"(["n-server"])");
  EXPECT_EQ(server_wide.status, 204);
  EXPECT_TRUE(Dismissed("n-server"));
}

constexpr std::string_view kSettingsEditor = "get_notifications,edit_notifications";

TEST(NotificationSettings, DefaultsRangesAndTimerRestart) {
  RestServer s;
  const auto t = s.Mint({.actions = std::string(kSettingsEditor), .tenant = ""});
  auto defaults = s.Do("GET", "/settings/notifications", t);
  // The whole body is compared, so key order, the nesting and the trailing newline are all part of
  // what is checked.
  EXPECT_EQ(defaults.status, 200);
  EXPECT_EQ(defaults.body, R"({"backup":{"enabled":true},"cert_expiry":{"enabled":true,"warning_days":30},)"
                           R"("disk_space":{"enabled":true,"failure_threshold":95,"warning_threshold":85},)"
                           R"("health_check_interval_minutes":1440})"
                           "\n");
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  // The range rows sit just outside a limit: 10081 is one minute more than a week (7 * 24 * 60 =
  // 10080), and 0 is one below the minimum. The last row has the wrong type and is refused while
  // decoding, hence the general message.
  const std::vector<Case> cases = {
      {R"({"health_check_interval_minutes": 10081})", "Health check interval must be between 1 and 10080 minutes"},
      {R"({"health_check_interval_minutes": 0})", "Health check interval must be between 1 and 10080 minutes"},
      {R"({"disk_space_warning_threshold": 101})", "Disk space warning threshold must be between 1 and 100 percent"},
      {R"({"disk_space_failure_threshold": 0})", "Disk space failure threshold must be between 1 and 100 percent"},
      {R"({"cert_expiry_warning_days": 366})", "Certificate expiry warning days must be between 1 and 365"},
      {R"({"backup_enabled": "yes"})", "Unable to deserialize request data"},
  };
  for (const auto& tc : cases) {
    auto r = s.Do("PATCH", "/settings/notifications", t, tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.body, ErrorBody(tc.refusal)) << tc.body;
  }
  EXPECT_EQ(s.Monitor().restarts.load(), 0);
  // The setting is stored in seconds while the route speaks minutes: the default 1440 * 60 =
  // 86400, untouched by the refused requests.
  EXPECT_EQ(s.Settings().Get()->HealthNotificationInterval.Value(), 86400);

  auto thresholds = s.Do("PATCH", "/settings/notifications", t, R"({"disk_space_warning_threshold": 99})");
  EXPECT_EQ(thresholds.status, 200);
  EXPECT_EQ(s.Monitor().restarts.load(), 0) << "only a new interval restarts the timer";
  // 10080 is the upper limit itself and must be accepted.
  auto week = s.Do("PATCH", "/settings/notifications", t, R"({"health_check_interval_minutes": 10080})");
  EXPECT_EQ(week.status, 200);
  EXPECT_THAT(week.body, ::testing::HasSubstr(R"("health_check_interval_minutes":10080)"));
  // The threshold from the previous request is still there, so a PATCH changes only the fields it
  // names.
  EXPECT_THAT(week.body, ::testing::HasSubstr(R"("warning_threshold":99)"));
  // 10080 minutes * 60 = 604800 seconds.
  EXPECT_EQ(s.Settings().Get()->HealthNotificationInterval.Value(), 604800);
  EXPECT_EQ(s.Monitor().restarts.load(), 1);
}

TEST(SlackSettings, MaskShowsOnlyTheEnds) {
  EXPECT_EQ(MaskWebhookURL(""), "");
  // The mask keeps the first 26 and last 6 characters. At 32 or fewer these ends would cover the
  // whole text, so nothing is shown; at 33 exactly one character is hidden.
  EXPECT_EQ(MaskWebhookURL(std::string(32, 'a')), "***");
  EXPECT_EQ(MaskWebhookURL(std::string(33, 'a')), std::string(26, 'a') + "***" + std::string(6, 'a'));
  const std::string url40 = "https://hooks.slack.com/services/T0/B0/x";
  ASSERT_EQ(url40.size(), 40u);
  // The first 26 characters end in "/se" and the last 6 are "0/B0/x", so the 8 characters
  // "rvices/T" are replaced by the three stars.
  EXPECT_EQ(MaskWebhookURL(url40), "https://hooks.slack.com/se***0/B0/x");
}

TEST(SlackSettings, UpdateChecksEverythingBeforeStoring) {
  RestServer s;
  const auto t = s.Mint({.actions = std::string(kSettingsEditor), .tenant = ""});
  const std::string url = "https://hooks.slack.com/services/T000/B000/abcdefghijkl";
  auto set = s.Do("PATCH", "/settings/notifications/clients/slack", t,
                  R"({"enabled": true, "webhook_url": ")" + url + R"(", "severities": ["failed"]})");
  ASSERT_EQ(set.status, 200) << set.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(set.body, o));
  // The reply carries the masked form, while the store must hold the full URL, since messages
  // could not be sent with the mask.
  EXPECT_EQ(o.AsString("webhook_url"), url.substr(0, 26) + "***" + url.substr(url.size() - 6));
  EXPECT_TRUE(o.AsBoolean("enabled"));
  EXPECT_EQ(s.Settings().Get()->SlackNotificationWebhookURL.Value(), url);
  EXPECT_THAT(s.Settings().Get()->SlackNotificationConfig.Value(), ::testing::HasSubstr(R"("webhook_url":"")"))
      << "the URL lives in its own secret setting only";
  auto clients = s.Do("GET", "/settings/notifications/clients", t);
  EXPECT_EQ(clients.body,
            R"({"available_clients":["slack"],"clients":{"slack":{"configured":true,"enabled":true,"type":"slack"}}})"
            "\n");

  // The stored JSON is kept as text, so comparing it after the loop reveals a change in any field.
  const std::string before = s.Settings().Get()->SlackNotificationConfig.Value();
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The second row pairs a valid enabled value with a bad limit, and the severities row puts a
  // valid name before the bad one. Storing fields as they are checked would turn Slack off before
  // the refusal.
  const std::vector<Case> cases = {
      {R"({"max_per_minute": 61})", "max_per_minute must be between 1 and 60"},
      {R"({"enabled": false, "max_per_hour": 1001})", "max_per_hour must be between 1 and 1000"},
      {R"({"batch_max_size": 0})", "batch_max_size must be between 1 and 100"},
      {R"({"batch_max_wait_seconds": 301})", "batch_max_wait_seconds must be between 1 and 300"},
      {R"({"severities": ["info", "loud"]})", "Invalid severity: loud (must be 'failed', 'warning', or 'info')"},
      {R"({"webhook_url": "https://example.com/hook"})",
       "Invalid Slack webhook URL - must start with https://hooks.slack.com/"},
  };
  for (const auto& tc : cases) {
    auto r = s.Do("PATCH", "/settings/notifications/clients/slack", t, tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.body, ErrorBody(tc.refusal)) << tc.body;
  }
  EXPECT_EQ(s.Settings().Get()->SlackNotificationConfig.Value(), before);
  EXPECT_EQ(s.Settings().Get()->SlackNotificationWebhookURL.Value(), url);

  // An empty URL is exempt from the prefix check and clears the secret. The client then counts as
  // not configured, because that flag follows the stored URL.
  auto cleared = s.Do("PATCH", "/settings/notifications/clients/slack", t, R"({"webhook_url": ""})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(s.Settings().Get()->SlackNotificationWebhookURL.Value(), "");
  auto after = s.Do("GET", "/settings/notifications/clients", t);
  EXPECT_THAT(after.body, ::testing::HasSubstr(R"("configured":false)"));
}

TEST(SlackTest, PostsOnlyToTheConfiguredPrefix) {
  testing::TempDir dir;
  const auto cert = testing::MakeSelfSignedCert(dir.path());
  // The receiver is declared before the RestServer, so it is destroyed after it. Its certificate
  // is self-signed, so the client accepts it only because the same file is given as its CA file.
  testing::HttpServer receiver({}, testing::HttpServerTls{cert.cert, cert.key, {}});
  httpclient::Options opts;
  opts.ca_file = cert.cert.string();
  opts.timeout = std::chrono::seconds(30);  // the route's own deadline must cut the wait
  const std::string prefix = receiver.url() + "/";
  // The hook replaces the accepted prefix and the transport, which sends the route's messages to
  // the loopback receiver.
  RestServer s([&](Services& sv) {
    sv.SlackWebhookPrefix = prefix;
    sv.SlackTransport = std::make_shared<httpclient::Client>(opts);
  });
  const auto t = s.Mint({.actions = "edit_notifications", .tenant = ""});

  // Here an empty URL is refused, unlike in the settings PATCH, where it clears the stored one.
  auto missing = s.Do("POST", "/settings/notifications/clients/slack/test", t, R"({"webhook_url": ""})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, ErrorBody("webhook_url is required"));
  // With the prefix replaced, even a real Slack address is foreign, and the message names the
  // configured prefix.
  auto foreign = s.Do("POST", "/settings/notifications/clients/slack/test", t,
                      R"({"webhook_url": "https://hooks.slack.com/services/x"})");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, ErrorBody("Invalid Slack webhook URL - must start with " + prefix));
  // Both refusals must come before anything is sent.
  EXPECT_TRUE(receiver.requests().empty());

  receiver.SetHandler([](const testing::HttpRequest&) { return testing::HttpResponse{200, {}, "ok", {}}; });
  const std::string body = R"({"webhook_url": ")" + prefix + R"(services/T/B/x"})";
  auto sent = s.Do("POST", "/settings/notifications/clients/slack/test", t, body);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"message":"Test notification sent successfully"})"
                       "\n");
  // ASSERT guards the index below: with no request recorded, element 0 would not exist.
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_THAT(receiver.requests()[0].body, ::testing::HasSubstr(std::string(notifier::kSlackTestText)));

  receiver.SetHandler([](const testing::HttpRequest&) { return testing::HttpResponse{500, {}, "down", {}}; });
  auto failed = s.Do("POST", "/settings/notifications/clients/slack/test", t, body);
  EXPECT_EQ(failed.status, 500);
  // Only the start is compared, as the rest of the message depends on the failure.
  EXPECT_THAT(failed.body, ::testing::StartsWith(R"({"error":"Test failed: )"));

  // A receiver that never answers is given up at the 10-second deadline.
  receiver.SetHandler([](const testing::HttpRequest&) {
    // The 60-second delay exceeds both the route's 10 seconds and the client's 30, so the call can
    // only end through a timeout.
    return testing::HttpResponse{200, {}, "ok", std::chrono::milliseconds(60000)};
  });
  const auto start = std::chrono::steady_clock::now();
  auto silent = s.Do("POST", "/settings/notifications/clients/slack/test", t, body);
  EXPECT_EQ(silent.status, 500);
  EXPECT_THAT(silent.body, ::testing::StartsWith(R"({"error":"Test failed: )"));
  // The bound leaves one second above the 10-second deadline and lies far below the client's 30,
  // so it fails if only the client's timeout ended the wait. steady_clock is not affected by
  // changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
}

}  // namespace
}  // namespace tavrin::rest
