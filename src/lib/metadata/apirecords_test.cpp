/*
 * Checks the access-level ranking, the JSON round trip of a command record, and the agreement
 * between the embedded JSON documents and the rename tables. The fixture decodes the configuration
 * metadata once, and its tests then look up in it the keys that the other documents and tables
 * mention. Expected sizes are written as literals, so adding or removing an entry in one of those
 * documents or tables also means changing the number here.
 */
#include "lib/metadata/apirecords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/metadata/tables.h"
#include "lib/vxjson/codec.h"

namespace tavrin::metadata {
namespace {

// The position in the list is the expected rank, so the two loops try all 25 ordered pairs, equal
// ones included. With i = 2 ("rw") and j = 1 ("read") the answer must be true; with the two
// swapped it must be false.
TEST(AccessLevel, Order) {
  const std::vector<std::string> ranked = {"", "read", "rw", "global-admins", "system-only"};
  for (size_t i = 0; i < ranked.size(); ++i)
    for (size_t j = 0; j < ranked.size(); ++j)
      EXPECT_EQ(MorskApidNeededAccessLevel(ranked[i]).IsGreaterThanOrEqualTo(ranked[j]), i >= j)
          << ranked[i] << " >= " << ranked[j];
  // Unrecognised levels rank with the empty one.
  EXPECT_TRUE(MorskApidNeededAccessLevel("read").IsGreaterThanOrEqualTo("admin"));
  // This check alone would also pass if an unknown level ranked highest; the next one, against
  // "read", rules that out.
  EXPECT_TRUE(MorskApidNeededAccessLevel("admin").IsGreaterThanOrEqualTo(""));
  EXPECT_FALSE(MorskApidNeededAccessLevel("admin").IsGreaterThanOrEqualTo("read"));
}

TEST(MorskApidCommand, DecodesIgnoringUnknownKeysAndEncodesBack) {
  MorskApidCommand c;
  // "usage-message" and "metavar" are the keys that the record does not keep: decoding must still
  // succeed, and neither comes back in the encoded text below.
  ASSERT_TRUE(vxjson::Decode(R"({"command":"show","component":["version"],"method":"GET","meta-version":1,
    "usage-message":"show version","requires-confirmation":false,"resource":"http://127.0.0.1/api/version",
    "response-fields":[{"name":"version","type":"string","metavar":"V","needed-access-level":"rw",
      "description":"d","display":true}],
    "responses":[{"status":200,"description":"ok","server-usage-notice":"n"}],"schema":"object","summary":"s"})",
                             c));
  EXPECT_EQ(c.Command, "show");
  ASSERT_EQ(c.ResponseFields.size(), 1u);
  EXPECT_EQ(c.ResponseFields[0].NeededAccessLevel, MorskApidNeededAccessLevel("rw"));
  EXPECT_EQ(c.Responses[0].ServerUsageNotice, "n");
  auto text = vxjson::Encode(c);
  ASSERT_TRUE(text);
  // The text is compared byte for byte, which fixes the member order, the final newline and the
  // form of members missing from the input: lists such as "parameters" come out as [] and flags
  // such as "device-specific" as false.
  EXPECT_EQ(*text,
            R"({"command":"show","component":["version"],"meta-version":1,"method":"GET",)"
            R"("requires-confirmation":false,"resource":"http://127.0.0.1/api/version","parameters":[],)"
            R"("request-fields":[],"response-fields":[{"description":"d","device-specific":false,"display":true,)"
            R"("name":"version","required":false,"type":"string","needed-access-level":"rw"}],)"
            R"("responses":[{"description":"ok","status":200,"server-usage-notice":"n"}],"schema":"object",)"
            R"("summary":"s","variables":[]})"
            "\n");
  const auto& conf = ConfirmationCommandResponseFieldMD();
  ASSERT_EQ(conf.size(), 2u);
  EXPECT_EQ(conf[0].Name, "confirmation-url");
  EXPECT_EQ(conf[0].Type, "link");
  EXPECT_EQ(conf[1].Name, "message");
  EXPECT_TRUE(conf[1].Required);
}

// The embedded documents agree with each other and hold what the rest of
// the server looks for in them.
class EmbeddedResources : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite and before any fixture object
  // exists, which is why the document is held in a static member.
  static void SetUpTestSuite() {
    current_ = *ConfigMetadata::Decode(*tables::SensorAPIResource("configuration-metadata-tavrin.json"));
  }
  static ConfigMetadataPtr current_;
};
ConfigMetadataPtr EmbeddedResources::current_;

// Code that uses these tables finds parameters by literal key, so a key renamed in the document
// but not in a table shows up here.
TEST_F(EmbeddedResources, TablesNameParametersOfTheCurrentDocument) {
  const auto& p = current_->Properties;
  for (const auto& [k, v] : WellKnownPasswordConfigKeys()) {
    ASSERT_TRUE(p.contains(k)) << k;
    EXPECT_TRUE(p.at(k)->IsPassword()) << k;
  }
  EXPECT_EQ(WellKnownPasswordConfigKeys().size(), 13u);
  for (const auto& k : SuricataDetectPropNames()) EXPECT_TRUE(p.contains(k)) << k;
  EXPECT_EQ(SuricataDetectPropNames().size(), 22u);
  ASSERT_EQ(AdvancedSuricataInferredPropNames().size(), 23u);
  for (const auto& k : AdvancedSuricataInferredPropNames()) EXPECT_TRUE(p.contains(k)) << k;
  for (const auto& m : PropertyChanges()) EXPECT_TRUE(p.contains(m.Key)) << m.Key;
  // Among these, "bro.exporters.dynamic.enable" is the controller that ToParamMetadata assigns,
  // and the "instances" and "disabled" lists are the entries that AddInstances writes.
  for (const char* k : {"vantrel.yara.enable", "bro.export.kafka.format", "zorpapcap.enable",
                        "zorpapcap.object_store.provider.gcs.bucket", "bro.export.files.max_size",
                        "bro.exporters.dynamic.enable", "bro.exporters.instances", "bro.exporters.disabled",
                        "bro.export.splunk.servers_enable", "updates.auto_update_self", "tavrin.uid",
                        "network.monitor.eth0.speed", "network.monitor.speed", "suricata.enable"})
    EXPECT_TRUE(p.contains(k)) << k;
  EXPECT_FALSE(p.contains("suricata.config.mode"));  // deprecated
  // Controllers resolve, in chains of at most three links.
  for (const auto& [key, rec] : p) {
    int links = 0;
    std::string c = rec->Controller.PropName();
    while (!c.empty()) {
      ASSERT_TRUE(p.contains(c)) << key << " -> " << c;
      // The limit also ends the walk when controllers form a loop: two parameters naming each
      // other would fail on the fourth step instead of running forever.
      ASSERT_LE(++links, 3) << key;
      c = p.at(c)->Controller.PropName();
    }
    EXPECT_EQ(rec->Name, key);
    EXPECT_NE(rec->GetJSONType(), vxjson::TypeInvalid) << key;
  }
}

TEST_F(EmbeddedResources, RenameTables) {
  const auto& n = NameChanges();
  ASSERT_EQ(n.size(), 25u);
  // Entries are checked by index, so the order of the table matters as well as its content: 0 to
  // 11 are the package keys tested by prefix below, and later ones are sampled.
  EXPECT_EQ(n[12], (NamePair{"bro.export.kafka.defender.enable", "bro.export.defender.enable"}));
  EXPECT_EQ(n[16], (NamePair{"network.management.ipv4.static.gateway", "network.eth0.ipv4.static.gateway.address"}));
  EXPECT_EQ(n[24], (NamePair{"zorpapcap.tryout_mode", "zorpapcap.tryout_mode.enable"}));
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(n[i].first.starts_with("bro.pkgs.vantrel.")) << n[i].first;
  // The map keeps one entry per old name, so a size equal to that of the list proves that no old
  // name occurs twice.
  EXPECT_EQ(NameChangesOldToNew().size(), 25u);
  const auto& pk = PkgNameChanges();
  ASSERT_EQ(pk.size(), 6u);
  EXPECT_EQ(pk[0], (NamePair{"vantrel:mitre-bzar", "vantrel:bzar"}));
  // Starts at 1 because entry 0, checked above, has an old name without the "bro-" prefix.
  for (size_t i = 1; i < pk.size(); ++i) EXPECT_TRUE(pk[i].first.starts_with("vantrel:bro-")) << pk[i].first;
}

TEST_F(EmbeddedResources, PackagesAndInputFiles) {
  auto pkgs = PackagesMeta::Decode(*tables::SensorAPIResource("packages-metadata.json"));
  ASSERT_TRUE(pkgs);
  ASSERT_EQ(pkgs->Packages.size(), 90u);
  int with_config = 0, with_features = 0;
  std::set<std::string> names;
  for (const auto& p : pkgs->Packages) {
    names.insert(p->Name);
    EXPECT_TRUE(p->Signed);
    EXPECT_FALSE(p->Loaded);
    EXPECT_FALSE(p->IsCustomPackage());
    EXPECT_EQ(p->Revision.size(), 40u);
    // The key of the "loaded" parameter is derived from the package name:
    // "vantrel:application-identification" loses its prefix, its dashes become underscores, and
    // the result is "bro.pkgs.vantrel.application_identification.loaded".
    std::string part = p->Name.substr(std::string("vantrel:").size());
    std::replace(part.begin(), part.end(), '-', '_');
    EXPECT_EQ(p->Metadata.Key, "bro.pkgs.vantrel." + part + ".loaded");
    EXPECT_TRUE(current_->Properties.contains(p->Metadata.Key)) << p->Metadata.Key;
    with_config += !p->Metadata.Configuration.empty();
    with_features += !p->Metadata.Features.empty();
    for (const auto& c : p->Metadata.Configuration) EXPECT_TRUE(current_->Properties.contains(c.Key)) << c.Key;
    for (const auto& f : p->Metadata.Features) {
      EXPECT_EQ(f.Type, "Boolean");
      EXPECT_TRUE(current_->Properties.contains(f.Key)) << f.Key;
      for (const auto& c : f.Configuration) EXPECT_TRUE(current_->Properties.contains(c.Key)) << c.Key;
    }
  }
  EXPECT_EQ(with_config, 33);
  EXPECT_EQ(with_features, 9);
  for (const char* n : {"vantrel:bzar", "vantrel:zorpapcap", "vantrel:application-identification"})
    EXPECT_TRUE(names.contains(n)) << n;
  // A renamed package must be listed under its new name only; an old name still present would mean
  // that the table and the package list disagree.
  for (const auto& [o, n] : PkgNameChanges()) {
    EXPECT_TRUE(names.contains(n)) << n;
    EXPECT_FALSE(names.contains(o)) << o;
  }

  std::vector<BroInput> inputs;
  ASSERT_TRUE(vxjson::Decode(*tables::SensorAPIResource("bro-input-files-metadata.json"), inputs));
  ASSERT_EQ(inputs.size(), 11u);
  // The package that an input file belongs to must be one of the names collected above.
  for (const auto& in : inputs) {
    EXPECT_TRUE(names.contains(in.Package)) << in.Package;
    EXPECT_FALSE(in.Uploaded);
  }
}

TEST_F(EmbeddedResources, DefaultConfigurations) {
  vxjson::JSONObject defaults, virt, overrides;
  ASSERT_TRUE(vxjson::Decode(*tables::SensorAPIResource("defaultsensorconfig.json"), defaults));
  ASSERT_TRUE(vxjson::Decode(*tables::SensorAPIResource("defaultvirtualconfig.json"), virt));
  ASSERT_TRUE(vxjson::Decode(*tables::SensorAPIResource("devicespecificoverrides.json"), overrides));
  ASSERT_EQ(defaults.size(), 957u);
  // Each default must belong to a known parameter and have the JSON type which that parameter
  // declares, so a number stored as text fails here.
  for (const auto& [k, v] : defaults) {
    const ParamMetadata* p = current_->Find(k);
    ASSERT_NE(p, nullptr) << k;
    auto t = vxjson::GetType(v);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, p->GetJSONType()) << k;
  }
  // Virtual keys are looked up in the result of InjectVirtualProps, where each must be a file
  // parameter; their default is the empty string.
  auto injected = current_->InjectVirtualProps();
  ASSERT_EQ(virt.size(), 10u);
  for (const auto& [k, v] : virt) {
    EXPECT_EQ(v, vxjson::JSONValue("")) << k;
    ASSERT_NE(injected->Find(k), nullptr) << k;
    EXPECT_TRUE(injected->Find(k)->IsFile()) << k;
  }
  EXPECT_EQ(overrides.size(), 10u);
  EXPECT_EQ(overrides.Get("system.*"), vxjson::JSONValue(true));
  EXPECT_EQ(overrides.Get("authentication.*"), vxjson::JSONValue(false));
}

TEST_F(EmbeddedResources, ForwardableEndpoints) {
  auto list = DecodeEndpointList(*tables::SensorAPIResource("allowed_endpoints.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 96u);
  size_t commands = 0;
  // The map is keyed by URL and every command repeats that URL in Resource, so the two must be
  // changed together.
  for (const auto& [url, cmds] : *list) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.1/api/")) << url;
    for (const auto& c : cmds) {
      ++commands;
      EXPECT_EQ(c.Resource, url);
      EXPECT_FALSE(c.Responses.empty());
    }
  }
  // There are more commands than the 96 URLs because one URL can carry several, as
  // "/api/configuration" does with two.
  EXPECT_EQ(commands, 151u);
  const auto& metrics = list->at("http://127.0.0.1/api/metrics/current");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].Method, "GET");
  ASSERT_EQ(metrics[0].ResponseFields.size(), 1605u);
  for (const auto& f : metrics[0].ResponseFields) EXPECT_EQ(f.Type, "float");
  EXPECT_EQ(metrics[0].ResponseFields[0].Name, "utilization.sensor");

  const auto& reboot = list->at("http://127.0.0.1/api/system/actions/reboot");
  EXPECT_TRUE(reboot[0].RequiresConfirmation);
  EXPECT_TRUE(list->at("http://127.0.0.1/api/pending/__name__")[0].IsHiddenAPI);
  EXPECT_EQ(list->at("http://127.0.0.1/api/provision/bundle")[0].Schema, "object-raw");

  // The configuration reply names every parameter; secrets need "rw".
  const auto& conf = list->at("http://127.0.0.1/api/configuration");
  ASSERT_EQ(conf.size(), 2u);
  // Picks the GET command from either position, so the test does not depend on the order of the
  // two.
  const MorskApidCommand& get = conf[0].Method == "GET" ? conf[0] : conf[1];
  // The same number as the entries in the default configuration, so a new parameter with a default
  // normally changes both counts.
  EXPECT_EQ(get.ResponseFields.size(), 957u);
  for (const auto& f : get.ResponseFields) {
    const ParamMetadata* p = current_->Find(f.Name);
    ASSERT_NE(p, nullptr) << f.Name;
    // The check goes one way: a password field must need "rw", but a field that needs "rw" does
    // not have to be a password.
    if (p->IsPassword()) {
      EXPECT_EQ(f.NeededAccessLevel, MorskApidNeededAccessLevel("rw")) << f.Name;
    }
  }
}

}  // namespace
}  // namespace tavrin::metadata
