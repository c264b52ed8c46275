/*
 * Checks the derived defaults against the real embedded resources, and the two marking helpers
 * against small hand-made metadata. The tests of loaded data share one process-wide DefaultMeta,
 * which the first call of Loaded() fills. The feed-host test runs InitDefaultMeta again with
 * options, which replaces that shared state, and loads the plain defaults once more before it
 * ends. Several expected counts equal the contents of the embedded files, so a change to those
 * resources needs a matching change here.
 */
#include "domain/defaultmeta.h"

#include <gtest/gtest.h>

#include "domain/suricata.h"
#include "serversettings/serversettings.h"

namespace tavrin::domain {
namespace {

// The static initializer runs the load once per process, whichever test comes first. It yields
// true even when the load fails, so the failure is reported only in that first test and later ones
// go on with whatever Defaults() holds.
const DefaultMeta& Loaded() {
  static const bool ok = [] {
    auto st = InitDefaultMeta();
    EXPECT_TRUE(st) << st.error().Message();
    return true;
  }();
  (void)ok;
  return Defaults();
}

// Gives each key a fresh record of its own, so a mark set on one key cannot show up on another.
metadata::ConfigMetadataPtr Metadata(std::initializer_list<std::string> keys) {
  auto md = metadata::ConfigMetadata::New();
  for (const auto& k : keys) md->Properties[k] = std::make_shared<metadata::ParamMetadata>();
  return md;
}

TEST(InitDefaultMeta, LoadsTheNineResources) {
  const DefaultMeta& d = Loaded();
  EXPECT_EQ(d.ConfigMetadataVxx->Properties.size(), 957u);
  EXPECT_GT(d.CurrentReleaseMetadata->Properties.size(), 957u);  // the virtual file-id parameters added
  EXPECT_NE(d.CurrentReleaseMetadata->Find("suricata-file-id"), nullptr);
  EXPECT_EQ(d.DeviceSpecificOverrides.size(), 10u);
  EXPECT_EQ(d.BroInputFilesMetadata.size(), 11u);
  EXPECT_EQ(d.BroLogNames.size(), 219u);
  EXPECT_EQ(d.DeprecatedLogNames, std::vector<std::string>{"zorpapcap-stats"});
  EXPECT_EQ(d.PolicyPackagesMeta.Packages.size(), 90u);
  EXPECT_EQ(d.DefaultPolicyPackages.size(), 90u);
  EXPECT_TRUE(d.ZpcapJSONSchema.compiled());
  // The virtual file parameters are part of the defaults, each empty.
  EXPECT_EQ(d.DefaultSensorConfig.Get("yara-file-id"), vxjson::JSONValue(""));
  EXPECT_EQ(d.DefaultPolicyPackages.Get("vantrel:bzar"), true);
}

TEST(InitDefaultMeta, OverridesAndServerSettingsMarkTheReleaseMetadata) {
  const auto& md = *Loaded().CurrentReleaseMetadata;
  // The override has to reach the per-interface key without spilling over to the general key of
  // similar name.
  EXPECT_TRUE(md.Find("network.monitor.eth0.speed")->DeviceSpecific);
  EXPECT_FALSE(md.Find("network.monitor.speed")->DeviceSpecific);
  EXPECT_TRUE(md.Find("system.contact")->DeviceSpecific);
  EXPECT_TRUE(md.Find("tavrin.uid")->SystemSetting);  // a device-specific "tavrin." key
  EXPECT_TRUE(md.Find("updates.auto_update_self")->SystemSetting);
  // Settings that the release metadata does not know are skipped below; the count makes sure the
  // loop did not pass by skipping all of them.
  int server_keys = 0;
  for (const auto& [key, on] : serversettings::SensorSettings()) {
    const auto* p = md.Find(key);
    if (!p) continue;
    ++server_keys;
    EXPECT_TRUE(p->SystemSetting) << key;
    EXPECT_TRUE(p->Controller.Empty()) << key;
  }
  EXPECT_GT(server_keys, 0);
}

TEST(InitDefaultMeta, PoliciesSplitByContentKindWithoutServerOrDeviceKeys) {
  const DefaultMeta& d = Loaded();
  // Raw pointers borrowed from the shared defaults, good only while no new load replaces them.
  const metadata::ConfigMetadata* all[] = {d.PolicyMetadata.get(),         d.CABundlePolicyMetadata.get(),
                                           d.InputPolicyMetadata.get(),    d.ResourceCollectionMetadata.get(),
                                           d.SuricataPolicyMetadata.get(), d.YaraPolicyMetadata.get()};
  EXPECT_NE(d.PolicyMetadata->Properties.find("suricata.enable"), d.PolicyMetadata->Properties.end());
  EXPECT_EQ(d.SuricataPolicyMetadata->Properties.count("suricata.enable"), 0u);
  EXPECT_EQ(d.SuricataPolicyMetadata->Properties.count("suricata-file-id"), 1u);
  EXPECT_EQ(d.YaraPolicyMetadata->Properties.count("yara-file-id"), 1u);
  EXPECT_EQ(d.InputPolicyMetadata->Properties.count("input-file-id.*"), 1u);
  EXPECT_EQ(d.YaraPolicyMetadata->Description,
            "Tracks a yara resource relationship for a policy via a `yara-file-id` property");
  // The prefix is tested without a dot, so it also catches keys such as "suricata-file-id". Only
  // "suricata.enable" may stay in the general policy; the rest belongs to the Suricata policy.
  for (const auto& [key, p] : d.PolicyMetadata->Properties)
    EXPECT_FALSE(key.starts_with("suricata") && key != "suricata.enable") << key;
  size_t total = 0;
  for (const auto* md : all) {
    total += md->Properties.size();
    for (const auto& [key, p] : md->Properties) {
      EXPECT_FALSE(p->DeviceSpecific || p->SystemSetting) << key;
      EXPECT_FALSE(serversettings::SensorSettings().Contains(key)) << key;
      // Outside the resource collections, a parameter's controller must be in the same metadata or
      // be cleared. Otherwise the split would leave a parameter depending on a key that its own
      // policy kind cannot set.
      if (md == d.ResourceCollectionMetadata.get()) continue;
      const std::string& c = p->Controller.PropName();
      EXPECT_TRUE(c.empty() || md->Properties.contains(c)) << key << " -> " << c;
    }
  }
  // A lower bound, so that the loops above cannot succeed on nearly empty metadata.
  EXPECT_GT(total, 500u);
  // Copies, not shared records.
  EXPECT_NE(d.PolicyMetadata->Properties.at("suricata.enable").get(),
            d.CurrentReleaseMetadata->Properties.at("suricata.enable").get());
}

TEST(InitDefaultMeta, DefaultsHoldNoPasswordsAndPoliciesOnlyWhatTheyMaySet) {
  const DefaultMeta& d = Loaded();
  // The credential keys must be absent altogether; an entry with an empty value would fail here
  // too.
  for (const auto& key : {"authentication.ldap.bind_password", "bro.export.hec.token"}) {
    EXPECT_FALSE(d.DefaultSensorConfig.Contains(key)) << key;
    EXPECT_FALSE(d.DefaultPolicyConfig.Contains(key)) << key;
  }
  EXPECT_FALSE(d.DefaultPolicyConfig.Contains("network.monitor.eth0.speed"));
  EXPECT_TRUE(d.DefaultPolicyConfig.Contains("suricata.enable"));
  // The check runs one way: each default needs metadata, while a parameter without a default is
  // accepted.
  for (const auto& [key, v] : d.DefaultPolicyConfig) EXPECT_TRUE(d.PolicyMetadata->Find(key)) << key;
}

TEST(InitDefaultMeta, SuricataPolicyDefaults) {
  Loaded();
  const SuricataDefaults& s = DefaultSuricataPolicySettings();
  EXPECT_FALSE(s.Settings.empty());
  // The policy metadata does contain "suricata-file-id", but file references are kept out of the
  // default settings.
  for (const auto& [key, v] : s.Settings) EXPECT_FALSE(key.ends_with("-file-id")) << key;
  EXPECT_EQ(s.Settings.Get("suricata.config.detect.profile"), vxjson::JSONValue("medium"));
  EXPECT_EQ(s.Config, (SuricataConfig{false, false}));
  // ASSERT rather than EXPECT, because the loop below indexes three elements and must not run on a
  // shorter vector.
  ASSERT_EQ(s.ModifierFiles.size(), 3u);
  const char* names[] = {"disable.conf", "enable.conf", "modify.conf"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.ModifierFiles[i].Name, names[i]);
    // An optional that holds 0 differs from an empty one: a FileID left unset would fail this
    // comparison.
    EXPECT_EQ(s.ModifierFiles[i].FileID, std::optional<int64_t>(0));
    EXPECT_EQ(s.ModifierFiles[i].Status, "empty");
    EXPECT_FALSE(s.ModifierFiles[i].Enabled);
  }
  ASSERT_EQ(s.Sources.size(), 2u);
  EXPECT_EQ(s.Sources[0].Name, "Vantrel Feed");
  // Only the tail of each URL is compared, because the host can be configured;
  // FeedHostsAreSettings checks the whole URL.
  EXPECT_TRUE(s.Sources[0].URL.ends_with("/vantrel.rules"));
  EXPECT_TRUE(s.Sources[1].URL.ends_with("/open/suricata-5.0/emerging.rules.tar.gz"));
  for (const auto& src : s.Sources) {
    EXPECT_FALSE(src.Enabled);
    EXPECT_EQ(src.EntityType, "url");
    EXPECT_TRUE(src.Headers.empty());
  }
  EXPECT_FALSE(s.UseModifierFiles || s.RulesAutomation);
  EXPECT_EQ(s.HomeNet, "");
}

TEST(InitDefaultMeta, FeedHostsAreSettings) {
  // Both options are set at once, one with a port and one without, to show that the given text
  // replaces the host part as it stands while scheme and path stay.
  ASSERT_TRUE(InitDefaultMeta({.VantrelFeedHost = "feed.example.net:8443", .ETOpenHost = "mirror.example.org"}));
  const SuricataDefaults& s = DefaultSuricataPolicySettings();
  EXPECT_EQ(s.Sources[0].URL, "https://feed.example.net:8443/vantrel.rules");
  EXPECT_EQ(s.Sources[1].URL, "https://mirror.example.org/open/suricata-5.0/emerging.rules.tar.gz");
  // Puts the embedded hosts back. Loaded() does not load a second time, so without this call the
  // tests that run later in the process would see the example hosts.
  ASSERT_TRUE(InitDefaultMeta());
}

// Each pattern runs against fresh metadata that includes near misses. "network.monitor.*.speed"
// matches the eth0 and eth10 keys, but not "network.monitor.speed", which lacks the middle part,
// nor "networkXmonitor.eth0.speed", because a dot in a pattern stands for itself. "system.*"
// passes over "system." since the star needs at least one character.
TEST(PatchOneDeviceSpecific, KeysAndPatterns) {
  struct Case {
    std::string pattern;
    bool flag;
    // The number of records changed, not matched: clearing "tavrin.uid" finds the key but returns
    // 0, as its mark was already off.
    int want;
    std::vector<std::string> marked;
  } cases[] = {
      {"network.monitor.*.speed", true, 2, {"network.monitor.eth0.speed", "network.monitor.eth10.speed"}},
      {"system.*", true, 1, {"system.contact"}},
      {"system.?ontact", true, 1, {"system.contact"}},
      {"tavrin.uid", true, 1, {"tavrin.uid"}},
      {"tavrin.uid", false, 0, {}},
      {"no.such.key", true, 0, {}},
      {"network.monitor.eth0.spee?", true, 1, {"network.monitor.eth0.speed"}},
  };
  for (const auto& c : cases) {
    auto md = Metadata({"network.monitor.eth0.speed", "network.monitor.eth10.speed", "network.monitor.speed", "system.",
                        "system.contact", "tavrin.uid", "networkXmonitor.eth0.speed"});
    EXPECT_EQ(patchOneDeviceSpecific(*md, c.pattern, c.flag), c.want) << c.pattern;
    for (const auto& [key, p] : md->Properties) {
      bool want = std::find(c.marked.begin(), c.marked.end(), key) != c.marked.end();
      EXPECT_EQ(p->DeviceSpecific, want) << c.pattern << " " << key;
    }
    // A second pass changes nothing.
    EXPECT_EQ(patchOneDeviceSpecific(*md, c.pattern, c.flag), 0) << c.pattern;
  }
}

TEST(IdentifyServerSettings, MarksServerOwnedKeys) {
  auto md = Metadata({"tavrin.version", "tavrin.enable", "tavrin.uid", "updates.auto_update_self", "bro.enable"});
  // A controller is set beforehand so that the clearing can be observed.
  md->Properties["tavrin.version"]->Controller = {"tavrin.enable", false};
  // Of the "tavrin." keys here, this one qualifies only through its device-specific mark.
  // "tavrin.enable" has the same prefix without the mark and must stay unmarked.
  md->Properties["tavrin.uid"]->DeviceSpecific = true;
  IdentifyServerSettings(*md);
  EXPECT_TRUE(md->Properties["tavrin.version"]->SystemSetting);  // a "sensor" server setting
  EXPECT_TRUE(md->Properties["tavrin.version"]->Controller.Empty());
  EXPECT_TRUE(md->Properties["tavrin.uid"]->SystemSetting);
  EXPECT_TRUE(md->Properties["updates.auto_update_self"]->SystemSetting);
  EXPECT_FALSE(md->Properties["tavrin.enable"]->SystemSetting);
  EXPECT_FALSE(md->Properties["bro.enable"]->SystemSetting);
}

}  // namespace
}  // namespace tavrin::domain
