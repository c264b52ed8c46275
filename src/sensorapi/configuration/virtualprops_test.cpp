// The table of file-valued key handlers: look-up of families and exact
// keys, the stores and endpoints of the built kinds, and the derivation of
// a metadata endpoint.
#include "sensorapi/configuration/virtualprops.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/filepush.h"

namespace tavrin::sensorapi::configuration::vprop_tests {
namespace {

// `Get` resolves a family member by the prefix before ".*" and needs any other key in full, while
// `Exact` reads the table by the entered key alone. Each case goes through `Get`, and the last
// check shows where `Exact` parts from it.
TEST(VirtualPropsTable, FamiliesMatchByPrefixOtherKeysExactly) {
  const auto& t = VirtualProps();
  struct Case {
    std::string key;
    std::string handler;  // "" when none is found
  };
  // The dot belongs to the family prefix: "input-file-id." with an empty member still finds the
  // family, "input-file-id" does not. A single-file key takes no suffix, so "intel-file-id.extra"
  // finds nothing although "intel-file-id" is entered.
  const std::vector<Case> cases{
      {"input-file-id.hosts.tsv", "input-file-id.*"},
      {"input-file-id.", "input-file-id.*"},
      {"input-file-id", ""},
      {"ca-bundle-file-id.*", "ca-bundle-file-id.*"},
      {"ca-bundle-file-id.corp", "ca-bundle-file-id.*"},
      {"intel-file-id", "intel-file-id"},
      {"intel-file-id.extra", ""},
      {"no-such-file-id", ""},
      {"resource-file-id.assets.assets.csv", "resource-file-id.*"},
      {"suricata-tenant-rules-file-id.7", "suricata-tenant-rules-file-id.*"},
      {"suricata-file-id", "suricata-file-id"},
      {"yara-file-id", "yara-file-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto h = t.Get(c.key);
    if (c.handler.empty()) {
      EXPECT_EQ(h, nullptr);
    } else {
      // Ends the test at the first missing handler, because the next line dereferences it.
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->Name(), c.handler);
    }
  }
  EXPECT_EQ(t.Exact("input-file-id.hosts"), nullptr) << "the exact read does not expand families";
}

// Pins the built table row by row. A new handler needs a row here, since the size is compared as
// well as each entry.
TEST(VirtualPropsTable, StoresAndEndpoints) {
  struct Case {
    std::string key, store, fileURL, metaURL;
  };
  // The last column shows two sources of the metadata endpoint. The CA bundle, input and intel
  // rows lack "meta-only=1", so theirs is set in the table; the other rows carry the file endpoint
  // with that query added. The rule set and the tenants' rules are separate handlers that share
  // the store "suricata".
  const std::vector<Case> cases{
      {"ca-bundle-file-id.*", "ca-bundles", "/api/ssl/ca-bundles", "/api/ssl/ca-bundles"},
      {"input-file-id.*", "input", "/api/bro/input", "/api/bro/input"},
      {"intel-file-id", "intel", "/api/bro/intel", "/api/bro/intel?no-file=1"},
      {"kafka-file-id", "kafka", "/api/upload/kafka/schema", "/api/upload/kafka/schema?meta-only=1"},
      {"zorpapcap-file-id", "zorpapcap", "/api/zorpapcap/rule", "/api/zorpapcap/rule?meta-only=1"},
      {"gcs-key-file-id", "gcs-key", "/api/zorpapcap/gcskey", "/api/zorpapcap/gcskey?meta-only=1"},
      {"resource-file-id.*", "resource", "/api/resource_services", "/api/resource_services?meta-only=1"},
      {"yara-file-id", "yara", "/api/yara/ruleset", "/api/yara/ruleset?meta-only=1"},
      {"suricata-file-id", "suricata", "/api/suricata/ruleset", "/api/suricata/ruleset?meta-only=1"},
      {"suricata-tenant-rules-file-id.*", "suricata", "/api/suricata/rules", "/api/suricata/rules?meta-only=1"},
      {"suricata-yaml-file-id", "suricata-yaml", "/api/upload/suricata/suricata.yaml",
       "/api/upload/suricata/suricata.yaml?meta-only=1"},
      {"suricata-threshold-file-id", "suricata-threshold", "/api/upload/suricata/threshold.config",
       "/api/upload/suricata/threshold.config?meta-only=1"},
      {"suricata-reference-file-id", "suricata-reference", "/api/upload/suricata/reference.config",
       "/api/upload/suricata/reference.config?meta-only=1"},
      {"suricata-classification-file-id", "suricata-classification", "/api/upload/suricata/classification.config",
       "/api/upload/suricata/classification.config?meta-only=1"},
  };
  // With every key below found by `Exact`, equal sizes mean that the table holds no handler beyond
  // these rows.
  EXPECT_EQ(VirtualProps().size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The endpoint getters belong to `virtualProp`, not to the `VirtualProp` interface, hence the
    // cast. It gives null both for a missing key and for a handler of another base.
    auto h = std::dynamic_pointer_cast<virtualProp>(VirtualProps().Exact(c.key));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->StoreName(), c.store);
    EXPECT_EQ(h->FileURL().String(), c.fileURL);
    auto meta = h->getFileMetaURL();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->String(), c.metaURL);
    EXPECT_EQ(h->LacksFetchFileSupport(), c.store == "resource");
  }
  EXPECT_TRUE(VirtualProps().Exact("yara-file-id"));
  auto yara = std::dynamic_pointer_cast<virtualProp>(VirtualProps().Exact("yara-file-id"));
  // For YARA a 422 counts as "no such file" rather than as a failed read.
  EXPECT_TRUE(yara->Unavailable(422));
  // The Suricata configuration files carry three more endpoints on the same path, told apart by
  // their query alone: `contents` is false to describe the file and true to read it, and the
  // upload sends neither `contents` nor `effective`.
  auto yaml = std::dynamic_pointer_cast<suricataVirtualProp>(VirtualProps().Exact("suricata-yaml-file-id"));
  ASSERT_NE(yaml, nullptr);
  EXPECT_EQ(yaml->metaURL.String(), "/api/upload/suricata/suricata.yaml?contents=false&effective=false&metadata=true");
  EXPECT_EQ(yaml->contentURL.String(), "/api/upload/suricata/suricata.yaml?contents=true&effective=false&metadata=true");
  EXPECT_EQ(yaml->uploadURL.String(), "/api/upload/suricata/suricata.yaml?metadata=true");
}

TEST(VirtualPropsTable, DerivedMetadataEndpointAddsMetaOnlyOnce) {
  // No metadata endpoint is given, so the first `getFileMetaURL` call has to derive it.
  virtualProp kafka({"kafka-file-id", "kafka", URL{"/api/upload/kafka/schema", ""}, std::nullopt, {}});
  auto first = kafka.getFileMetaURL();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "/api/upload/kafka/schema?meta-only=1");
  // A second call must return the kept endpoint, not add the parameter to it again.
  EXPECT_EQ(kafka.getFileMetaURL()->String(), first->String());

  // Other keys stay, in sorted order; a value of several keys keeps its order.
  virtualProp rules({"x", "x", URL{"/api/suricata/rules", "z=2&a=b+c&z=1"}, std::nullopt, {503}});
  // From "z=2&a=b+c&z=1" the keys sort to a, meta-only, z; the two z values stay as 2, then 1, and
  // the plus sign is kept as written.
  EXPECT_EQ(rules.getFileMetaURL()->String(), "/api/suricata/rules?a=b+c&meta-only=1&z=2&z=1");
  EXPECT_TRUE(rules.Unavailable(503));
  // 404 means "no such file" without being listed: this handler names only 503.
  EXPECT_TRUE(rules.Unavailable(404));
  EXPECT_FALSE(rules.Unavailable(500));

  // Concurrent first calls derive one endpoint.
  virtualProp shared({"y", "y", URL{"/api/zorpapcap/rule", ""}, std::nullopt, {}});
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = shared.getFileMetaURL()->String(); });
  // Joining comes before the comparison, which reads what the threads wrote.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "/api/zorpapcap/rule?meta-only=1");
}

// A family key gives the part after its prefix. A resource key also drops the service, so
// "asset-classification.assets.csv" gives "assets.csv". The intel key has no member and gives a
// fixed name.
TEST(VirtualPropsTable, SensorFileNames) {
  struct Case {
    std::string key, name;
  };
  for (const auto& c : std::vector<Case>{{"ca-bundle-file-id.corp", "corp"},
                                         {"input-file-id.hosts.tsv", "hosts.tsv"},
                                         {"resource-file-id.asset-classification.assets.csv", "assets.csv"},
                                         {"suricata-tenant-rules-file-id.local.rules", "local.rules"},
                                         {"intel-file-id", "bro-intel.dat"}}) {
    SCOPED_TRACE(c.key);
    auto n = SensorFileName(c.key);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.name);
  }
  EXPECT_FALSE(SensorFileName("resource-file-id.asset-classification")) << "a service without a file name";
}


TEST(FileMetadataJSON, EmptyMembersAreLeftOut) {
  struct Case {
    std::string name;
    FileMetadata meta;
    std::string json;
  };
  // Midnight UTC, which the encoder writes as "2026-01-01T00:00:00Z".
  const util::TimePoint at{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  const std::vector<Case> cases{
      {"nothing known", {}, "{}"},
      {"a file on a sensor",
       {.DeployedAt = at, .FileSize = 12, .Name = "a.rules", .ContentHash = "ab"},
       R"({"deployed-at":"2026-01-01T00:00:00Z","filesize":12,"name":"a.rules","content-hash":"ab"})"},
      {"an empty attribute map is left out too", {.Name = "x", .Attributes = JSONObject::New()}, R"({"name":"x"})"},
      {"attributes", {.Attributes = JSONObject{{"service", "assets"}}}, R"({"attributes":{"service":"assets"}})"},
  };
  vxjson::EncodeOptions compact;
  // The expected texts end without a newline and are compared whole.
  compact.trailing_newline = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = vxjson::Encode(c.meta, compact);
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ(*json, c.json);
    // Starts empty for each case, so a member left out of the JSON must read back as its default.
    FileMetadata back;
    ASSERT_TRUE(vxjson::Decode(*json, back));
    EXPECT_EQ(back.DeployedAt, c.meta.DeployedAt);
    EXPECT_EQ(back.FileSize, c.meta.FileSize);
    EXPECT_EQ(back.Name, c.meta.Name);
    EXPECT_EQ(back.ContentHash, c.meta.ContentHash);
  }
  FileMetadata bad;
  // A member of the wrong JSON type fails the decode instead of being skipped.
  EXPECT_FALSE(vxjson::Decode(R"({"filesize":"twelve"})", bad));
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::vprop_tests
