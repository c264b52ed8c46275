/*
 * Checks what the settings loaders make of stored notification settings and how the loaded configs
 * filter. The loader tests build a property set, mostly through Settings, and compare what the
 * loader returns with the expected fields. The failure cases also capture the log, because the
 * loaders answer bad input with an empty config or a shorter list and give the reason only there.
 * The last test drives a WebhookConfig directly and calls Validate before asking ShouldNotify.
 */
#include "notifier/config.h"

#include <gtest/gtest.h>

#include "serversettings/serversettings.h"
#include "testing/logcapture.h"

namespace tavrin::notifier {
namespace {

// An empty argument leaves that setting at its default, so a test names only the settings it is
// about. A setting that is present but empty therefore cannot be made with this helper.
serversettings::PropertySet Settings(const std::string& slack, const std::string& url, const std::string& hooks,
                                     const std::string& secrets) {
  auto p = serversettings::NewPropertySet();
  if (!slack.empty()) p.SlackNotificationConfig.SetValue(slack);
  if (!url.empty()) p.SlackNotificationWebhookURL.SetValue(url);
  if (!hooks.empty()) p.WebhookNotificationConfigs.SetValue(hooks);
  if (!secrets.empty()) p.WebhookNotificationSecrets.SetValue(secrets);
  return p;
}

TEST(SlackConfigLoaderTest, StoredDefaultLoadsDisabledWithItsLimits) {
  // The limits come from the default stored in a fresh property set. They are loaded even though
  // Enabled is false, unlike in the failure cases below, where the limits are 0.
  auto cfg = loadSlackConfigFromSettings(serversettings::NewPropertySet());
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_EQ(cfg.MaxPerMinute, 10);
  EXPECT_EQ(cfg.MaxPerHour, 100);
  EXPECT_EQ(cfg.BatchMaxSize, 10);
  EXPECT_EQ(cfg.BatchMaxWaitSeconds, 30);
  EXPECT_TRUE(cfg.WebhookURL.empty());
}

TEST(SlackConfigLoaderTest, UrlComesOnlyFromItsOwnSetting) {
  // The JSON carries a webhook_url on purpose: the loader must ignore it, so the first load has an
  // enabled config with no URL.
  auto json = R"({"enabled":true,"webhook_url":"https://hooks.example/in-json","severities":["failed"]})";
  auto cfg = loadSlackConfigFromSettings(Settings(json, "", "", ""));
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.WebhookURL, "");
  cfg = loadSlackConfigFromSettings(Settings(json, "https://hooks.example/secret", "", ""));
  EXPECT_EQ(cfg.WebhookURL, "https://hooks.example/secret");
  // The loader has already built the severity set, so ShouldNotify can be asked without a separate
  // call to Validate.
  EXPECT_EQ(cfg.severitySet, (std::set<std::string>{"failed"}));
  EXPECT_TRUE(cfg.ShouldNotify("failed", "disk_space"));
  EXPECT_FALSE(cfg.ShouldNotify("info", "disk_space"));
}

// One bad field discards the whole config, not just that field. The cases cover an unknown
// severity, a known one in the wrong case, negative limits and JSON that cannot be decoded.
TEST(SlackConfigLoaderTest, BadConfigurationsLoadEmptyAndAreLogged) {
  struct Case {
    std::string json;
    std::string log;
  } cases[] = {
      {R"({"enabled":true,"severities":["critical"]})",
       R"(Invalid Slack notification config: invalid severity in filter: "critical" (valid: failed, warning, info))"},
      {R"({"enabled":true,"severities":["Failed"]})", R"(invalid severity in filter: "Failed")"},
      {R"({"enabled":true,"max_per_minute":-1})",
       "Invalid Slack notification config: invalid max_per_minute: -1 (must not be negative)"},
      {R"({"enabled":true,"batch_max_size":-5})", "invalid batch_max_size: -5"},
      {R"({"enabled":tru)", "Failed to parse Slack notification config: "},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of 1 below from including messages of earlier
    // cases.
    testing::LogCapture logs;
    auto cfg = loadSlackConfigFromSettings(Settings(c.json, "https://hooks.example/x", "", ""));
    EXPECT_FALSE(cfg.Enabled) << c.json;
    // A limit of 0 tells an empty config from the stored default, which would give 10.
    EXPECT_EQ(cfg.MaxPerMinute, 0) << c.json;
    // The URL setting was filled in, so an empty URL shows that it is not applied to a rejected
    // config.
    EXPECT_EQ(cfg.WebhookURL, "") << c.json;
    EXPECT_EQ(logs.Matching(c.log).size(), 1u) << c.json;
  }
}

TEST(WebhookConfigLoaderTest, DefaultsAreFilledInAndSecretsMergedByName) {
  // Only "batched" turns batching on, and only "tok" names an auth method, so each default can be
  // seen both filled in and left alone.
  auto hooks = R"([{"enabled":true,"name":"ops","url":"https://ops.example/hook"},
                   {"enabled":true,"name":"batched","url":"https://b.example","batch_enabled":true},
                   {"enabled":true,"name":"tok","url":"https://t.example","auth_method":"bearer"}])";
  // Secrets are keyed by webhook name, not by position: "tok" comes first here but third in the
  // list. A secret url replaces the one in the config, and the unknown key "other" does no harm.
  auto secrets = R"({"tok":{"auth_token":"s3cret","other":"ignored"},"ops":{"url":"https://ops.example/real"}})";
  auto list = loadWebhookConfigsFromSettings(Settings("", "", hooks, secrets));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "ops");
  EXPECT_EQ(list[0].URL, "https://ops.example/real");
  EXPECT_EQ(list[0].AuthMethod, "none");
  EXPECT_EQ(list[0].HTTPMethod, "POST");
  EXPECT_EQ(list[0].PayloadFormat, "json");
  EXPECT_EQ(list[0].MaxPerMinute, 10);
  EXPECT_EQ(list[0].MaxPerHour, 100);
  EXPECT_EQ(list[0].BatchMaxSize, 0);  // batching off: left alone
  EXPECT_EQ(list[1].BatchMaxSize, 10);
  EXPECT_EQ(list[1].BatchMaxWaitSeconds, 30);
  // Bearer authentication needs a token and the entry has none, so this webhook passes validation
  // only because the secrets are merged first.
  EXPECT_EQ(list[2].AuthToken, "s3cret");
}

// A secret that is present replaces the field even when it is empty. The token "x" becomes "", and
// the bearer entry then fails validation and is left out.
TEST(WebhookConfigLoaderTest, PresentEmptySecretEmptiesTheField) {
  auto hooks = R"([{"enabled":true,"name":"tok","url":"https://t.example","auth_method":"bearer","auth_token":"x"}])";
  testing::LogCapture logs;
  auto list = loadWebhookConfigsFromSettings(Settings("", "", hooks, R"({"tok":{"auth_token":""}})"));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(logs.Matching("Invalid webhook notification config for tok: auth_token is required for bearer "
                          "authentication")
                .size(),
            1u);
}

// Each bad entry is followed by a good one, which must still load: an invalid entry costs only
// itself. None of the entries sets "enabled", so the checks do not depend on it.
TEST(WebhookConfigLoaderTest, InvalidEntriesAreLeftOutWithTheirReason) {
  struct Case {
    std::string entry;
    std::string error;
  } cases[] = {
      {R"({"url":"https://x"})", "webhook name is required"},
      {R"({"name":"a"})", "webhook URL is required"},
      {R"({"name":"a","url":"https://x","auth_method":"digest"})",
       R"(invalid auth_method: "digest" (valid: none, bearer, header, basic, url))"},
      {R"({"name":"a","url":"https://x","auth_method":"basic","auth_token":"t"})",
       "auth_username and auth_token are required for basic authentication"},
      {R"({"name":"a","url":"https://x","auth_method":"url"})", "auth_token is required for url authentication"},
      {R"({"name":"a","url":"https://x","auth_method":"header"})", "auth_token is required for header authentication"},
      {R"({"name":"a","url":"https://x","auth_method":"header","auth_token":"t"})",
       "auth_header is required for header authentication"},
      {R"({"name":"a","url":"https://x","payload_format":"xml"})",
       R"(invalid payload_format: "xml" (currently only 'json' is supported))"},
      {R"({"name":"a","url":"https://x","severities":["debug"]})", R"(invalid severity in filter: "debug")"},
      {R"({"name":"a","url":"https://x","max_per_hour":-3})", "invalid max_per_hour: -3 (must not be negative)"},
      {R"({"name":"a","url":"https://x","batch_enabled":true,"batch_max_wait_seconds":-1})",
       "invalid batch_max_wait_seconds: -1"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto hooks = "[" + c.entry + R"(,{"name":"good","url":"https://g"}])";
    auto list = loadWebhookConfigsFromSettings(Settings("", "", hooks, ""));
    ASSERT_EQ(list.size(), 1u) << c.entry;
    EXPECT_EQ(list[0].Name, "good");
    // Exactly one complaint, so the good entry caused none; the next line checks that it gives the
    // expected reason.
    EXPECT_EQ(logs.Matching("Invalid webhook notification config for ").size(), 1u) << c.entry;
    EXPECT_EQ(logs.Matching(c.error).size(), 1u) << c.entry;
  }
}

// Unlike a single invalid entry, JSON that cannot be decoded empties the whole list. Broken
// secrets do so too, even though the webhook list itself is valid. The third case is well-formed
// JSON, but an object where a list is expected.
TEST(WebhookConfigLoaderTest, UndecodableSettingsDisableEveryWebhook) {
  auto hooks = R"([{"enabled":true,"name":"ops","url":"https://ops.example"}])";
  struct Case {
    std::string hooks, secrets, log;
  } cases[] = {
      {hooks, "not json", "Failed to parse webhook notification secrets: "},
      {"{", "", "Failed to parse webhook notification configs: "},
      {R"({"name":"ops"})", "", "Failed to parse webhook notification configs: "},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    EXPECT_TRUE(loadWebhookConfigsFromSettings(Settings("", "", c.hooks, c.secrets)).empty()) << c.hooks;
    EXPECT_EQ(logs.Matching(c.log).size(), 1u) << c.hooks;
  }
  // With the default settings there are no webhooks at all.
  EXPECT_TRUE(loadWebhookConfigsFromSettings(serversettings::NewPropertySet()).empty());
}

// Both filters must pass: "info" fails on severity although the type matches, and "Certificate"
// fails on type because case counts.
TEST(WebhookConfigTest, FiltersAreExactAndEmptyListsLetAllThrough) {
  WebhookConfig c;
  c.Name = "a";
  c.URL = "https://x";
  ASSERT_TRUE(c.Validate().has_value());
  EXPECT_TRUE(c.ShouldNotify("anything", "any"));
  c.Types = {"certificate"};
  c.Severities = {"warning", "failed"};
  // The lists have changed since the last Validate, so it runs again before the filters are asked.
  ASSERT_TRUE(c.Validate().has_value());
  EXPECT_TRUE(c.ShouldNotify("warning", "certificate"));
  EXPECT_FALSE(c.ShouldNotify("warning", "Certificate"));
  EXPECT_FALSE(c.ShouldNotify("info", "certificate"));
  EXPECT_EQ(c.BatchMaxWait(), std::chrono::seconds(0));
}

}  // namespace
}  // namespace tavrin::notifier
