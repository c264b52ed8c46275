/*
 * Checks the settings record and its owner through the public interface: group membership,
 * defaults, validation, merging with hooks, the forced FedRAMP values, the text form and the
 * handling of secrets. Tests build a change from JSON with testsupport::Record, or from
 * NewPropertySet(), apply it to a ServerSettings of their own and read the outcome back through
 * Get() or GetProperties(). Defaults sit in cells shared by the whole process, so a local
 * ServerSettings does not isolate them. A test that changes a default must put it back before it
 * ends, or tests run later see the wrong values.
 */
#include "serversettings/serversettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "serversettings/testsupport/testsupport.h"

namespace tavrin::serversettings {
namespace {

using ::testing::HasSubstr;
using vxjson::JSONObject;
using vxjson::JSONValue;

// A setting can belong to several groups, so the counts overlap and add up to far more than 60.
// Adding a setting, or changing the groups of one, means adjusting the counts here.
TEST(ServerSettings, FilterGroupsAndKeyCounts) {
  const std::pair<std::string_view, size_t> groups[] = {
      {"*", 60},      {"admin", 58}, {"morsk", 30},           {"fedramp", 28}, {"password", 2},     {"public", 14},
      {"sensor", 19}, {"user", 49},  {"throttle_updates", 1}, {"timeout", 2},  {"trigger_sync", 2}, {"writable", 47},
  };
  for (const auto& [filter, count] : groups)
    EXPECT_EQ(settings::Filter(filter).KeysOfType<PropertySet>().size(), count) << filter;

  // The small groups are compared key by key, so exchanging one key for another fails even though
  // the count stays the same. The larger groups further down are checked by size alone.
  EXPECT_EQ(PasswordServerSettings(),
            (vxjson::BoolMap{{"slack_notification_webhook_url", true}, {"webhook_notification_secrets", true}}));
  EXPECT_EQ(TimeoutSettings(),
            (vxjson::BoolMap{{"security.auto_logout.enable", true}, {"security.auto_logout.timeout", true}}));
  EXPECT_EQ(TriggerSyncSettings(), (vxjson::BoolMap{{"banner_text", true}, {"banner.enable", true}}));
  EXPECT_EQ(ThrottleUpdatesSettings(), (vxjson::BoolMap{{"throttle_sensor_updates.enable", true}}));
  // Four is the two "password" keys plus "passcode_2fa" and "slack_notification_config".
  EXPECT_EQ(SecretSettings().size(), 4u);
  EXPECT_EQ(SensorSettings().size(), 19u);
  EXPECT_EQ(PublicServerSettings().size(), 14u);
  EXPECT_EQ(WritableSettings().size(), 47u);
  EXPECT_EQ(MorskSettings().size(), 30u);
  EXPECT_EQ(FedRampSettings().size(), 28u);
}

TEST(ServerSettings, Defaults) {
  ServerSettings s;
  auto all = s.Get();
  // SerializeAllValues writes the effective value of unset settings too, which is why a record
  // with nothing set yields 60 entries. The Default mode used at the end of this test writes
  // explicitly set values only and yields none.
  auto values = settings::AllProperties.ToJSON(settings::SerializeAllValues, *all);
  EXPECT_EQ(values.size(), 60u);
  const std::pair<std::string_view, JSONValue> spot[] = {
      {"security.username_uniq.window", "17520h"},
      {"security.auto_logout.enable", true},
      {"security.auto_logout.timeout", int64_t{60}},
      {"banner_title", "Default banner title"},
      {"default_authenticator", "local"},
      {"health_notification.interval", int64_t{86400}},
      {"webhook_notification_configs", "[]"},
      {"webhook_notification_secrets", "{}"},
      {"tavrin.server_sslname", std::string(kDefaultServerSSLName)},
      {"passcode_2fa", ""},
  };
  for (const auto& [key, want] : spot) EXPECT_EQ(values.Get(key), want) << key;
  // The text is spelled out instead of using kDefaultSlackNotificationConfig, so an edit of that
  // constant shows up here.
  EXPECT_EQ(all->SlackNotificationConfig.Value(),
            R"({"enabled":false,"webhook_url":"","severities":[],"types":[],"max_per_minute":10,)"
            R"("max_per_hour":100,"batch_enabled":false,"batch_max_size":10,"batch_max_wait_seconds":30})");
  // Nothing is set explicitly in the start record.
  EXPECT_TRUE(settings::AllProperties.ToJSON(settings::Default, *all).empty());
}

TEST(ServerSettings, Validation) {
  // One change judged over a current record. An empty base leaves the current record at the
  // defaults.
  struct Case {
    std::string base;     // merged into the current record first
    std::string json;     // the record validated
    std::string message;  // "" when it passes
  };
  // Several cases come in pairs that differ in an enable switch, because a range check applies
  // only while its feature is on: expire_pw.days of 500 passes alone, while 91 fails once
  // expire_pw.enable is true. Others sit on a bound, such as a history count of 99 that passes and
  // 100 that fails.
  const Case cases[] = {
      {"", R"({"strict_pw.min_length":5})",
       "The minimum password length must be greater than or equal to 6. The provided value was 5."},
      {"", R"({"strict_pw.min_length.enable":false,"strict_pw.min_length":5})", ""},
      {"", R"({"strict_pw.max_length.enable":true,"strict_pw.max_length":5,"strict_pw.min_length.enable":false})",
       "The maximum password length must be greater than or equal to 6. The provided value was 5."},
      {"", R"({"strict_pw.max_length.enable":true,"strict_pw.min_length":20,"strict_pw.max_length":10})",
       "The minimum password length must be less than or equal to the maximum length. The provided values were 20 "
       "and 10."},
      // Judged over the current record: min 8 is current, max 7 comes from the record.
      {R"({"strict_pw.max_length.enable":true})", R"({"strict_pw.max_length":7})",
       "The minimum password length must be less than or equal to the maximum length. The provided values were 8 "
       "and 7."},
      {"", R"({"strict_pw.history_count":0})",
       "The password history count must be greater than or equal to 1. The provided value was 0."},
      {"", R"({"strict_pw.history_count":100})",
       "The password history count cannot be greater than 99. The provided value was 100."},
      {"", R"({"strict_pw.history_count":99})", ""},
      {"", R"({"security.brute_force.enable":true,"security.brute_force.max_attempts":16})",
       "The number of password attempts must in the range 3-15 for brute force. The provided value was 16."},
      {"", R"({"security.brute_force.enable":true,"security.brute_force.lockout":2})",
       "The lockout time must be must in the range 3-1440 (minutes) for brute force. The provided value was 2."},
      {"", R"({"security.brute_force.max_attempts":16,"security.brute_force.lockout":2})", ""},
      {"", R"({"security.auto_logout.timeout":0})",
       "The auto-logout timeout must be at least 1. The provided value was 0."},
      {"", R"({"expire_pw.days":500})", ""},
      {"", R"({"expire_pw.enable":true,"expire_pw.days":91})",
       "The password expiration days must be in the range 1-90. The provided value was 91."},
      {"", R"({"expire_pw.enable":true,"expire_pw.days_notice":0})",
       "The password expire days notice must be greater than or equal to 1. The provided value was 0."},
      {"", R"({"expire_pw.enable":true,"expire_pw.days":10,"expire_pw.days_notice":10})",
       "The password expiration warning days must be less than the expiration days. The provided values were 10 and "
       "10."},
      {"", R"({"expire_pw.enable":true,"expire_pw.min_days":7})",
       "The password expiration min days must be less than the he password expiration warning days"},
      {"", R"({"expire_pw.enable":true})", ""},
      {"", R"({"banner_text":""})", "banner_text cannot be empty"},
      {"", R"({"banner_title":"","banner.enable":false})", "banner_title cannot be empty"},
      // The first failed check wins.
      {"", R"({"banner_text":"","strict_pw.min_length":1})",
       "The minimum password length must be greater than or equal to 6. The provided value was 1."},
  };
  for (const auto& c : cases) {
    // New settings for each case keep the base of one case out of the next.
    ServerSettings s;
    // Merge runs no checks, so a base is taken whatever it holds. Without notify no hook is
    // started.
    if (!c.base.empty()) s.Merge(nullptr, testsupport::Record(c.base), false);
    auto before = s.Get();
    auto st = s.Validate(testsupport::Record(c.json));
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a passing status.
      EXPECT_TRUE(st.has_value()) << c.json << ": " << st.error().Message();
    } else {
      // ASSERT leaves the test here, because the lines below read error(), which a passing status
      // does not have.
      ASSERT_FALSE(st.has_value()) << c.json;
      EXPECT_EQ(st.error().Message(), c.message);
      // The error must carry an exception with status 400, so that a rejected setting counts as a
      // bad request and not as a server failure.
      auto ex = vxexception::Exception::FromError(st.error());
      ASSERT_TRUE(ex.has_value());
      EXPECT_EQ(ex->HTTPStatusCode(), 400);
    }
    // Compares pointers, not contents. Every change publishes a new record, so the same pointer
    // means that nothing was published.
    EXPECT_EQ(s.Get(), before) << "Validate changed the current record";
  }
}

TEST(ServerSettings, MergePublishesACopyAndStartsTheHooksOfTouchedGroups) {
  // Holds the started hooks until RunAll(), which returns how many it ran, so the test decides
  // when they run. It is declared before the settings because they keep a plain pointer to it and
  // must be destroyed first.
  testsupport::QueueExecutor hooks;
  ServerSettings s(&hooks);
  // Guards both vectors while a hook appends. The checks read them without the lock, which relies
  // on RunAll() having finished the hooks.
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<const RemoteUserContext>> contexts;
  // Makes a hook that records its name and context. The name is captured by copy because the
  // parameter is gone once the outer lambda returns; the rest refers to locals of the test.
  auto hook = [&](std::string name) {
    return [&, name](std::shared_ptr<const RemoteUserContext> ctx) {
      std::lock_guard lock(m);
      calls.push_back(name);
      contexts.push_back(ctx);
    };
  };
  s.OnSensorSettingsChange(hook("sensor1"));
  s.OnSensorSettingsChange(hook("sensor2"));
  s.OnTriggerSyncSettingsChange(hook("trigger_sync"));
  s.OnTimeoutChange(hook("timeout"));
  s.OnThrottleUpdatesChange(hook("throttle_updates"));

  auto before = s.Get();
  // The present value of banner_text still counts as a change of its group.
  s.Merge(nullptr,
          testsupport::Record(R"({"banner_text":"Default banner text","throttle_sensor_updates.enable":true})"), true);
  // The two keys touch one group each, and neither is a "sensor" setting, so the two sensor hooks
  // stay idle.
  EXPECT_EQ(hooks.RunAll(), 2u);
  EXPECT_EQ(calls, (std::vector<std::string>{"trigger_sync", "throttle_updates"}));
  // The lines below index both elements, so a wrong count has to end the test.
  ASSERT_EQ(contexts.size(), 2u);
  // A null context is replaced by one for "SYSTEM" with a generated request ID of 32 letters and
  // digits.
  EXPECT_EQ(contexts[0]->Username(), "SYSTEM");
  const std::string id = contexts[0]->RequestID();
  EXPECT_EQ(id.size(), 32u);
  // The cast is needed because std::isalnum is undefined for negative char values.
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  // Same pointer: one merge makes one context and hands it to all the hooks it starts.
  EXPECT_EQ(contexts[1], contexts[0]);

  auto after = s.Get();
  EXPECT_NE(after, before);
  // The record taken before the merge still reads false, so a reader holding it keeps a consistent
  // view.
  EXPECT_FALSE(before->ThrottleSensorUpdates.Value()) << "a published record changed";
  EXPECT_TRUE(after->ThrottleSensorUpdates.Value());
  // The merged text equals the default, yet it now counts as explicitly set, so a later change of
  // the default would not alter it.
  EXPECT_TRUE(after->BannerText.HasValue());

  // Hooks of every touched group, in group order, with the caller's context.
  calls.clear();
  contexts.clear();
  auto caller = std::make_shared<apidclient::SimpleRemoteUserContext>("", "local", "127.0.0.1:1", "rid", "alice");
  // This key is in both the "sensor" and the "timeout" group, so it starts two sensor hooks and
  // one timeout hook, three in all.
  s.Merge(caller, testsupport::Record(R"({"security.auto_logout.timeout":30})"), true);
  EXPECT_EQ(hooks.RunAll(), 3u);
  EXPECT_EQ(calls, (std::vector<std::string>{"sensor1", "sensor2", "timeout"}));
  for (const auto& c : contexts) EXPECT_EQ(c->Username(), "alice");

  // A record that sets no key of any group, and a merge without notify.
  s.Merge(nullptr, testsupport::Record(R"({"disk_space.enabled":false})"), true);
  // The same key started three hooks above; with notify false it starts none, but its value is
  // still published.
  s.Merge(nullptr, testsupport::Record(R"({"security.auto_logout.timeout":31})"), false);
  EXPECT_EQ(hooks.RunAll(), 0u);
  EXPECT_EQ(s.Get()->LoginAutoLogoutTimeout.Value(), 31);
  EXPECT_FALSE(s.Get()->DiskSpaceHealthEnabled.Value());
  // Earlier explicit values stay.
  EXPECT_TRUE(s.Get()->ThrottleSensorUpdates.Value());
}

TEST(ServerSettings, SetFedRampSettings) {
  for (bool keep : {true, false}) {
    ServerSettings s;
    auto forced = s.SetFedRampSettings(keep);
    // With keep the 28 "fedramp" settings are forced and multiple_org.enable is left unset, so it
    // reads its default of false. Without keep it is forced to true as the 29th key.
    EXPECT_EQ(forced.size(), keep ? 28u : 29u);
    EXPECT_EQ(s.Get()->MultipleOrgEnable.Value(), !keep);
    EXPECT_EQ(s.Get()->MultipleOrgEnable.HasValue(), !keep);
    // The forced keys are the "fedramp" settings (plus multiple_org.enable).
    vxjson::BoolMap keys = forced.ToBoolMap();
    // Present only when keep is false; removing it lets both rounds compare with the same key set.
    keys.Remove("multiple_org.enable");
    EXPECT_EQ(keys, FedRampSettings());
    // Default mode lists explicitly set values only, so a match shows that the forced values were
    // stored in the record and do not come from defaults.
    auto now = settings::AllProperties.ToJSON(settings::Default, *s.Get());
    for (const auto& [k, v] : forced) EXPECT_EQ(now.Get(k), v) << k;
    EXPECT_EQ(forced.Get("strict_pw.min_length"), JSONValue(int64_t{15}));
    EXPECT_EQ(forced.Get("security.protocols.tlsv11.enable"), JSONValue(false));
    EXPECT_EQ(s.Get()->BannerText.Value(),
              "System usage may be monitored, recorded and is subject to audit\n"
              "Unauthorized use is prohibited and subject to criminal civil penalties\n"
              "Use of the system indicates consent of monitoring and recording.");
    // An empty change makes Validate judge the current record alone, so the forced values must
    // satisfy the checks among themselves.
    EXPECT_TRUE(s.Validate(NewPropertySet()).has_value());
  }
}

TEST(ServerSettings, StringListsTheSensorSettings) {
  PropertySet p = NewPropertySet();
  std::string text = p.String();
  auto lines = std::count(text.begin(), text.end(), '\n') + 1;
  // The 19 sensor settings plus the two brace lines. The text has no newline at its end, hence the
  // 1 added to the count of newlines.
  EXPECT_EQ(lines, 21);
  EXPECT_TRUE(text.starts_with("{\n    expire_pw.days, 60 <default>\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(text.find("banner"), std::string::npos);

  p.LoginAutoLogoutTimeout.SetValue(30);
  text = p.String();
  // The newline right after 30 matters: it proves that the " <default>" suffix is gone once the
  // value is set.
  EXPECT_THAT(text, HasSubstr("\n    security.auto_logout.timeout, 30\n"));
  EXPECT_THAT(text, HasSubstr("\n    security.auto_logout.enable, true <default>\n"));
  EXPECT_THAT(text, HasSubstr("\n    tavrin.server_sslname, tavrin-server <default>\n"));
}

TEST(ServerSettings, MakeValuesDefaultAndReset) {
  ServerSettings s;
  s.Merge(nullptr, testsupport::Record(R"({"strict_pw.min_length":12})"), false);
  PropertySet defaults = NewPropertySet();
  defaults.LoginAutoLogoutTimeout.SetValue(30);
  defaults.StrictPwMinLength.SetValue(10);
  // Only the two values set in this record move into the shared defaults; its other settings keep
  // theirs.
  s.MakeValuesDefault(defaults);
  // The current record was published before the change but has no value of its own here, so it
  // reads the new default at once.
  EXPECT_EQ(s.Get()->LoginAutoLogoutTimeout.Value(), 30);
  EXPECT_EQ(s.Get()->StrictPwMinLength.Value(), 12);  // set explicitly, so not a default
  EXPECT_EQ(NewPropertySet().StrictPwMinLength.Value(), 10);

  // Takes the defaults in force now, so the minimum length becomes 10, neither the merged 12 nor
  // the initial 8.
  s.ResetValuesToDefault();
  auto now = s.Get();
  EXPECT_EQ(now->StrictPwMinLength.Value(), 10);
  EXPECT_TRUE(now->StrictPwMinLength.HasValue());
  EXPECT_EQ(settings::AllProperties.ToJSON(settings::Default, *now).size(), 60u);
  // One record holds 60 explicit values and the other none, yet both must serialise alike in this
  // mode.
  EXPECT_EQ(settings::AllProperties.ToJSON(settings::AsIs, *now),
            settings::AllProperties.ToJSON(settings::AsIs, NewPropertySet()));

  // Put the process-wide defaults back.
  PropertySet restore = NewPropertySet();
  // 60 and 8 are the values the other tests count on; with 10 left in place, the "8 and 7" message
  // in Validation would no longer match. Leaving this test early would skip the restore, so its
  // checks are EXPECT and not ASSERT.
  restore.LoginAutoLogoutTimeout.SetValue(60);
  restore.StrictPwMinLength.SetValue(8);
  s.MakeValuesDefault(restore);
  EXPECT_EQ(NewPropertySet().LoginAutoLogoutTimeout.Value(), 60);
}

TEST(ServerSettings, GetProperties) {
  ServerSettings s;
  EXPECT_EQ(s.GetProperties("user").size(), 49u);
  EXPECT_EQ(s.GetProperties("public").size(), 14u);
  try {
    // An unknown filter raises an error instead of returning an empty object, so a misspelt group
    // name cannot pass for an empty group.
    s.GetProperties("no-such-filter");
    ADD_FAILURE() << "no error";
  } catch (const settings::Error& e) {
    EXPECT_STREQ(e.what(), "Can not marshal settings obj. no metadata");
  }
}

TEST(ServerSettings, BadValuesInABodyAreBadRequests) {
  // Values are not bent to fit: 15.5 is not rounded, null does not mean unset, and 1 is not taken
  // for true.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"strict_pw.min_length":15.5})", "strict_pw.min_length"},
      {R"({"strict_pw.min_length":null})", "strict_pw.min_length"},
      {R"({"banner.enable":1})", "banner.enable"},
      {R"({"banner.enable":"yes"})", "banner.enable"},
      {R"({"banner_title":{}})", "banner_title"},
  };
  for (const auto& [json, key] : cases) {
    PropertySet p = NewPropertySet();
    try {
      (void)p.UnmarshalJSON(json);
      ADD_FAILURE() << json << " was taken";
    } catch (const vxexception::Exception& e) {
      EXPECT_EQ(e.HTTPStatusCode(), 400) << json;
      // The message has to name the key, so that the caller can tell which of many settings was
      // refused.
      EXPECT_THAT(e.Error(), HasSubstr(key));
    }
  }
  PropertySet p = NewPropertySet();
  // Valid JSON that is not an object comes back as an error status, unlike a value of the wrong
  // kind, which is thrown. Callers have to handle both.
  EXPECT_FALSE(p.UnmarshalJSON("[1]").has_value());
  // A number written as a string is accepted for an integer setting and stored as 15.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"strict_pw.min_length":"15","banner.enable":true})").has_value());
  EXPECT_EQ(p.StrictPwMinLength.Value(), 15);
}

TEST(ServerSettings, SecretsAreRedactedInReadsAndKeptWhenTheMarkerComesBack) {
  ServerSettings s;
  // Two of these settings hold JSON as text, so their inner quotes are escaped.
  s.Merge(nullptr, testsupport::Record(R"({
      "passcode_2fa": "otp-seed",
      "slack_notification_webhook_url": "https://hooks.example/T1/B2/secret",
      "webhook_notification_secrets": "{\"hook1\":\"s3cr3t\",\"hook2\":\"\"}",
      "slack_notification_config": "{\"enabled\":true,\"webhook_url\":\"https://hooks.example/x\",\"max_per_minute\":5}"
  })"),
          false);
  auto admin = s.GetProperties("admin");
  EXPECT_EQ(admin.Get("passcode_2fa"), JSONValue("**REDACTED**"));
  EXPECT_EQ(admin.Get("slack_notification_webhook_url"), JSONValue("**REDACTED**"));
  // Redacted member by member: the names stay readable, and the empty hook2 stays empty, which
  // shows that it has no secret.
  EXPECT_EQ(admin.Get("webhook_notification_secrets"), JSONValue(R"({"hook1":"**REDACTED**","hook2":""})"));
  // Redacting rewrites the text with its members in sorted order, so webhook_url moves behind
  // max_per_minute.
  EXPECT_EQ(admin.Get("slack_notification_config"),
            JSONValue(R"({"enabled":true,"max_per_minute":5,"webhook_url":"**REDACTED**"})"));
  auto marshalled = s.Get()->MarshalJSON();
  ASSERT_TRUE(marshalled.has_value());
  for (const char* secret : {"otp-seed", "T1/B2", "s3cr3t", "hooks.example/x"})
    EXPECT_EQ(marshalled->find(secret), std::string::npos) << secret;

  // Readers inside the server still get the values.
  EXPECT_EQ(s.Get()->Login2faPasscode.Value(), "otp-seed");

  // A read handed back unchanged keeps every secret; a new member is taken.
  PropertySet back = NewPropertySet();
  // Sets the values of the read as explicit ones in the new record, markers included, as a client
  // that posts back what it was shown would.
  settings::AllProperties.FromJSON(settings::Default, back, admin);
  back.WebhookNotificationSecrets.SetValue(R"({"hook1":"**REDACTED**","hook3":"new","hook4":"**REDACTED**"})");
  s.Merge(nullptr, back, false);
  auto now = s.Get();
  EXPECT_EQ(now->Login2faPasscode.Value(), "otp-seed");
  EXPECT_EQ(now->SlackNotificationWebhookURL.Value(), "https://hooks.example/T1/B2/secret");
  // hook1 gets its stored secret back and hook3 is taken as new. hook4 is dropped because there is
  // no stored secret behind its marker, and hook2 is gone because the change replaces the whole
  // text and does not name it.
  EXPECT_EQ(now->WebhookNotificationSecrets.Value(), R"({"hook1":"s3cr3t","hook3":"new"})");
  EXPECT_EQ(now->SlackNotificationConfig.Value(),
            R"({"enabled":true,"max_per_minute":5,"webhook_url":"https://hooks.example/x"})");

  // Empty secrets read as empty, the default slack configuration as it is.
  ServerSettings fresh;
  auto plain = fresh.GetProperties("admin");
  EXPECT_EQ(plain.Get("passcode_2fa"), JSONValue(""));
  EXPECT_EQ(plain.Get("webhook_notification_secrets"), JSONValue("{}"));
  // The default has its members unsorted and an empty webhook_url, so equality shows that text
  // with nothing to redact is returned unchanged and not rewritten.
  EXPECT_EQ(plain.Get("slack_notification_config"), JSONValue(std::string(kDefaultSlackNotificationConfig)));
}

}  // namespace
}  // namespace tavrin::serversettings
