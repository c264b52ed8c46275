#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/heldcommit.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::intended_test {
namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

// A small release: policies manage the first block of parameters; the
// second block is the sensor's own (device-specific), one of them a
// password that templates must never see.
constexpr std::string_view kPolicyParams = R"(
  "zeek.workers": {"vx:type": "Number"},
  "updates.auto_update_self": {"vx:type": "Boolean"},
  "suricata.enable": {"vx:type": "Boolean"},
  "syslog.enable": {"vx:type": "Boolean"},
  "syslog.server": {"vx:type": "Text", "vx:controller": "syslog.enable"},
  "notice.banner": {"vx:type": "Text"},
  "notice.count": {"vx:type": "Number"},
  "bro.exporters.instances": {"vx:type": "Text"},
  "bro.exporters.disabled": {"vx:type": "Text"},
  "bro.exporters.dynamic.enable": {"vx:type": "Boolean"},
  "zorpapcap-file-id": {"vx:type": "File"})";
constexpr std::string_view kSensorParams = R"(
  "network.hostname": {"vx:type": "Text", "vx:deviceSpecific": true},
  "network.domain": {"vx:type": "Text", "vx:deviceSpecific": true},
  "network": {"vx:type": "Text", "vx:deviceSpecific": true},
  "security.user.admin.password": {"vx:type": "Password", "vx:deviceSpecific": true})";

metadata::ConfigMetadataPtr Metadata(std::string_view properties) {
  auto md = metadata::ConfigMetadata::Decode(util::Sprintf(R"({"type": "object", "properties": {%s}})", properties));
  EXPECT_TRUE(md) << md.error().Message();
  return md ? *md : metadata::ConfigMetadata::New();
}

const domain::DefaultMeta& IntendedDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    m.PolicyMetadata = Metadata(kPolicyParams);
    m.CurrentReleaseMetadata = Metadata(util::Sprintf("%s,%s", kPolicyParams, kSensorParams));
    m.DefaultPolicyConfig = JSONObject{{"zeek.workers", int64_t{1}}, {"syslog.enable", false}, {"suricata.enable", false}};
    auto suricata = std::make_shared<domain::SuricataDefaults>();
    suricata->Settings = JSONObject{{"suricata.eve", true}, {"suricata.address_groups.home_net", "10.0.0.0/8"}};
    m.DefaultSuricataPolicySettings = std::move(suricata);
    return m;
  }();
  return d;
}

// A sensor's exporter types: "kafka" only.
constexpr std::string_view kSensorExporters =
    R"({"kafka":{"deployment":{},"description":"","icons":{},"name":"Kafka","type":"kafka","version":"1.0.0",)"
    R"("elements":[{"type":"field","fieldProperties":{"type":"text","name":"Host","fieldName":"host",)"
    R"("defaultValue":""}}]}})";

std::filesystem::path GoldenDir() { return testing::SourceDir() / "src/sensordb/testdata/intended"; }

// Sensor 1 ("edge-1") is in group 1; policy 1 is the group's policy and
// policy 2 the global one once a case assigns them. Stored files 1 to 4
// exist for content to name.
class IntendedConfigTest : public testsupport::FreshStoreTest {
 public:
  // The cases arrange the store through these.
  using FreshStoreTest::Config;
  using FreshStoreTest::db_;
  using FreshStoreTest::Exec;

 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'group'), (2, 'global')");
    Exec("INSERT INTO SensorGroup (ID, Name) VALUES (1, 'g1')");
    Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (1, 'edge-1', 'edge-1', 1)");
    for (int i = 1; i <= 4; ++i) file_ids.push_back(AddFile("input", util::Sprintf("f%d", i), util::Sprintf("%d", i)).ID);
    auto md = metadata::ExporterMetadata::Decode(kSensorExporters);
    ASSERT_TRUE(md) << md.error().Message();
    ASSERT_TRUE(db_->UpdateSensorExporterMeta("edge-1", *md, Blob(std::string(kSensorExporters))));
    Params(ParameterTable::SensorDesiredConfig, 1,
           {{"zeek.workers", int64_t{4}}, {"network.hostname", "edge-1.lan"}, {"notice.banner", "plain"}});
    Params(ParameterTable::SensorLastKnownConfig, 1,
           {{"network.hostname", "edge-1.lan"},
            {"network.domain", "example.org"},
            {"security.user.admin.password", "hunter2"},
            {"zeek.workers", int64_t{2}}});
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.policy_defaults = &IntendedDefaults;
    o.sensor_settings = [] { return JSONObject{{"security.brute_force.enable", true}}; };
    return o;
  }


 public:
  void Params(ParameterTable table, int64_t parent, const JSONObject& values) {
    ASSERT_TRUE(InTx([&](sql::SmarterTx& tx) {
      addJSONParametersByID(tx, *db_->GetCrypter(), table, parent, "tester", values);
    }));
  }
  void Filters(FilterTable table, int64_t parent, const JSONObject& assignments) {
    ASSERT_TRUE(InTx([&](sql::SmarterTx& tx) { updateExporterFilters(tx, table, parent, "tester", assignments); }));
  }
  void GroupPolicy() { Exec("UPDATE SensorGroup SET PolicyID = 1 WHERE ID = 1"); }
  // Sensors 1 to n ("edge-1" ...) in group 1, each with its tenant row;
  // their UIDs.
  std::vector<std::string> GroupSensors(int n) {
    std::vector<std::string> uids;
    for (int id = 1; id <= n; ++id) {
      const std::string uid = util::Sprintf("edge-%d", id);
      if (id > 1) Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (?, ?, ?, 1)", {int64_t{id}, uid, uid});
      Tenant("sensor", id);
      uids.push_back(uid);
    }
    return uids;
  }
  void GlobalPolicy() { Exec("UPDATE GroupOfGroups SET PolicyID = 2 WHERE ID = 0"); }
  void Tenant(std::string_view type, int64_t id) {
    Exec("INSERT OR REPLACE INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES (?, ?, '')",
         {std::string(type), std::to_string(id)});
  }
  void ExporterFilters(int n) {
    for (int i = 1; i <= n; ++i)
      Exec("INSERT INTO ExporterFilter (ID, Name, Value) VALUES (?, ?, '{}')", {int64_t{i}, util::Sprintf("f%d", i)});
  }
  // A collection of the type with one delivered entry per (name, file).
  int64_t Collection(const std::string& name, const std::string& type,
                     const std::vector<std::pair<std::string, int64_t>>& entries) {
    Exec("INSERT INTO FileCollection (Name, Type, UpdatedBy) VALUES (?, ?, 'tester')", {name, type});
    const int64_t id = Count("SELECT max(ID) FROM FileCollection");
    Tenant("file_collection", id);
    for (const auto& [name, file] : entries)
      Exec("INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, "
           "'tester', 'tester')",
           {id, name, file});
    return id;
  }
  int64_t SuricataPolicy(const std::string& name, std::optional<int64_t> rules, const std::string& settings = "{}") {
    Exec("INSERT INTO SuricataPolicies (Name, Settings, RulesFileID) VALUES (?, ?, ?)", {name, settings, rules});
    const int64_t id = Count("SELECT max(ID) FROM SuricataPolicies");
    Tenant("suricata_policy", id);
    return id;
  }

  IntendedConfig Compute() {
    IntendedConfig out;
    auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      out = db_->getIntendedConfig(tx, 1);
      return util::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  std::vector<int64_t> file_ids;
};

struct GoldenCase {
  std::string name;  // also the golden file's name
  std::function<void(IntendedConfigTest&)> arrange;
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
};

// One case per layer of the computation and per edge case that matters;
// each golden file holds the configuration and the filter map.
const std::vector<GoldenCase>& GoldenCases() {
  using T = IntendedConfigTest;
  static const std::vector<GoldenCase> cases = {
      {"no_policy",
       [](T& t) {
         // Neither exceptions nor policy filters apply without a policy.
         t.ExporterFilters(1);
         t.Params(ParameterTable::SensorConfigExceptions, 1, {{"zeek.workers", int64_t{99}}});
         t.Filters(FilterTable::SensorDesiredExporterFilter, 1, {{"bro.exporters.k.host", int64_t{1}}});
       }},
      {"no_policy_single_sensor",
       [](T& t) {
         t.db_->SetSingleSensorMode(true);
         t.Params(ParameterTable::SensorDesiredConfig, 1, {{"updates.auto_update_self", false}});
       }},
      {"group_policy_over_defaults",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{8}}, {"notice.count", int64_t{3}}});
       }},
      {"global_values_filtered_by_their_controllers",
       [](T& t) {
         t.GroupPolicy();
         t.GlobalPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"syslog.enable", true}, {"syslog.server", "group.example"}});
         t.Params(ParameterTable::PolicyConfig, 2,
                  {{"syslog.enable", false}, {"syslog.server", "global.example"}, {"zeek.workers", int64_t{16}},
                   {"unknown.key", "dropped"}});
       }},
      {"global_values_without_group_policy",
       [](T& t) {
         t.GlobalPolicy();
         t.Params(ParameterTable::PolicyConfig, 2,
                  {{"syslog.enable", false}, {"syslog.server", "global.example"}, {"unknown.key", "kept"}});
       }},
      {"instance_lists_merged",
       [](T& t) {
         t.GroupPolicy();
         t.GlobalPolicy();
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"bro.exporters.instances", "k2, k1"},
                   {"bro.exporters.disabled", "k2"},
                   {"bro.exporters.k1.type", "kafka"},
                   {"bro.exporters.k2.type", "kafka"}});
         t.Params(ParameterTable::PolicyConfig, 2,
                  {{"bro.exporters.instances", "k3,k1"},
                   {"bro.exporters.disabled", "k3"},
                   {"bro.exporters.k3.type", "kafka"}});
       }},
      {"upgrade_schedule",
       [](T& t) {
         t.GroupPolicy();
         t.Exec("INSERT INTO UpgradeSchedulePolicies (ID, Name, RRule) VALUES (5, 'nightly', 'FREQ=DAILY')");
         t.Exec("UPDATE Policy SET UpgradeScheduleID = 5 WHERE ID = 1");
       }},
      {"upgrade_schedule_with_policy_value",
       [](T& t) {
         t.GroupPolicy();
         t.Exec("INSERT INTO UpgradeSchedulePolicies (ID, Name, RRule) VALUES (5, 'nightly', 'FREQ=DAILY')");
         t.Exec("UPDATE Policy SET UpgradeScheduleID = 5 WHERE ID = 1");
         t.Params(ParameterTable::PolicyConfig, 1, {{"updates.auto_update_self", true}});
       }},
      {"packet_capture_rules_without_schema",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"zorpapcap-file-id", "17"}});
       }},
      {"packet_capture_rules_incompatible",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"zorpapcap-file-id", "17"}});
         t.Exec("UPDATE Sensor SET ZorpaPCAPSchema = '{\"type\":\"object\"}', ZorpaPCAPSchemaIncompatible = 1");
       }},
      {"packet_capture_rules_compatible",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"zorpapcap-file-id", "17"}});
         t.Exec("UPDATE Sensor SET ZorpaPCAPSchema = '{\"type\":\"object\"}', ZorpaPCAPSchemaIncompatible = 0");
       }},
      {"unsupported_exporters_dropped",
       [](T& t) {
         t.GroupPolicy();
         t.ExporterFilters(2);
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"bro.exporters.instances", "k1, s1"},
                   {"bro.exporters.k1.type", "kafka"},
                   {"bro.exporters.k1.host", "k.example"},
                   {"bro.exporters.s1.type", "s3"},
                   {"bro.exporters.s1.bucket", "b"}});
         // The policy's filter of the dropped instance goes with it.
         t.Filters(FilterTable::PolicyExporterFilter, 1,
                   {{"bro.exporters.k1.host", int64_t{1}}, {"bro.exporters.s1.bucket", int64_t{2}}});
       }},
      {"suricata_default_settings",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1, {{"suricata.enable", true}});
       }},
      {"suricata_none",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::SensorDesiredConfig, 1, {{"suricata-file-id", "3"}});
       }},
      {"suricata_policy",
       [](T& t) {
         t.GroupPolicy();
         t.GlobalPolicy();
         const int64_t group = t.SuricataPolicy("group-rules", t.file_ids[0]);
         const int64_t global = t.SuricataPolicy("global-rules", t.file_ids[1]);
         t.Exec("UPDATE Policy SET SuricataPolicyID = ? WHERE ID = 1", {group});
         t.Exec("UPDATE Policy SET SuricataPolicyID = ? WHERE ID = 2", {global});
         t.Params(ParameterTable::PolicyConfig, 1, {{"suricata.enable", true}});
       }},
      {"tenant_rule_keys",
       [](T& t) {
         t.GroupPolicy();
         t.GlobalPolicy();
         const int64_t with_rules = t.SuricataPolicy("tenant-a", t.file_ids[2]);
         const int64_t without = t.SuricataPolicy("tenant-b", std::nullopt);
         const int64_t group_only = t.SuricataPolicy("tenant-c", t.file_ids[3]);
         t.Exec("INSERT INTO SuricataTenants (ID, VLAN, Name, PolicyID, SuricataPolicyID) VALUES "
                "(1, '[10]', 'a', 2, ?), (2, '[20]', 'b', 2, ?), (3, '[30]', 'c', 1, ?)",
                {with_rules, without, group_only});
         // A key of an earlier tenant goes.
         t.Params(ParameterTable::SensorDesiredConfig, 1, {{"suricata-tenant-rules-file-id.tenant-9.rules", "1"}});
       }},
      {"collections_cleared",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::SensorDesiredConfig, 1,
                  {{"intel-file-id", "1"},
                   {"input-file-id.hosts.txt", "1"},
                   {"ca-bundle-file-id.corp", "1"},
                   {"resource-file-id.dns.zones", "1"}});
       }},
      {"collections_merged",
       [](T& t) {
         t.GroupPolicy();
         t.GlobalPolicy();
         t.Params(ParameterTable::SensorDesiredConfig, 1,
                  {{"input-file-id.old.txt", "1"}, {"ca-bundle-file-id.old", "1"}});
         const int64_t input = t.Collection("input", "INPUT", {{"hosts.txt", t.file_ids[0]}, {"nets.txt", t.file_ids[1]}});
         const int64_t intel = t.Collection("intel", "INTEL", {{"bro_intel.dat", t.file_ids[2]}});
         const int64_t ca = t.Collection("ca", "CA_BUNDLES", {{"corp", t.file_ids[3]}});
         const int64_t resource = t.Collection("resource", "RESOURCE", {{"zones", t.file_ids[0]}});
         t.Exec("INSERT INTO FileSource (ID, Alias, Name, Enabled, Type, FileID, Metadata, CreatedBy, UpdatedBy) "
                "VALUES (1, 'z', 'zones', 1, 'resource', ?, '{\"service\":\"dns\"}', 'tester', 'tester')",
                {t.file_ids[0]});
         t.Tenant("file_source", 1);
         t.Exec("INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (?, 1)", {resource});
         // The global policy's input collection wins over the group's.
         const int64_t group_input = t.Collection("group input", "INPUT", {{"group.txt", t.file_ids[3]}});
         t.Exec("UPDATE Policy SET InputCollectionID = ?, CABundleCollectionID = ? WHERE ID = 1", {group_input, ca});
         t.Exec("UPDATE Policy SET InputCollectionID = ?, IntelCollectionID = ?, ResourceCollectionID = ? WHERE ID = 2",
                {input, intel, resource});
       }},
      {"yara_ruleset",
       [](T& t) {
         t.GroupPolicy();
         t.Exec("INSERT INTO YaraRuleset (ID, Name, FileID, UpdatedBy) VALUES (3, 'rules', ?, 'tester')",
                {t.file_ids[1]});
         t.Tenant("yara_ruleset", 3);
         t.Exec("UPDATE Policy SET YaraRulesetID = 3 WHERE ID = 1");
       }},
      {"yara_ruleset_without_archive",
       [](T& t) {
         t.GroupPolicy();
         t.Exec("INSERT INTO YaraRuleset (ID, Name, UpdatedBy) VALUES (3, 'rules', 'tester')");
         t.Tenant("yara_ruleset", 3);
         t.Exec("UPDATE Policy SET YaraRulesetID = 3 WHERE ID = 1");
       }},
      {"exceptions",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"zeek.workers", int64_t{8}},
                   {"bro.exporters.instances", "k1"},
                   {"bro.exporters.k1.type", "kafka"}});
         // An exception beats the policy, and one of an instance nothing
         // lists is left out.
         t.Params(ParameterTable::SensorConfigExceptions, 1,
                  {{"zeek.workers", int64_t{12}},
                   {"bro.exporters.k1.host", "mine.example"},
                   {"bro.exporters.gone.host", "old.example"}});
       }},
      {"filter_map",
       [](T& t) {
         t.GroupPolicy();
         t.ExporterFilters(4);
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"bro.exporters.instances", "k1"},
                   {"bro.exporters.k1.type", "kafka"},
                   {"bro.exporters.k1.host", "k.example"},
                   {"bro.exporters.k1.topic", "zeek"},
                   {"bro.exporters.k1.port", int64_t{9092}}});
         // Desired keys start unassigned; the policy's filters apply unless
         // the sensor has an exception of the key (topic) or the key has
         // left the configuration (acks); filter exceptions of listed
         // instances win (port), of unlisted ones do not (gone).
         t.Filters(FilterTable::SensorDesiredExporterFilter, 1,
                   {{"bro.exporters.k1.host", int64_t{4}}, {"bro.exporters.k1.topic", int64_t{4}}});
         t.Filters(FilterTable::PolicyExporterFilter, 1,
                   {{"bro.exporters.k1.host", int64_t{1}},
                    {"bro.exporters.k1.topic", int64_t{1}},
                    {"bro.exporters.k1.acks", int64_t{1}},
                    {"bro.exporters.k1.port", int64_t{2}}});
         t.Params(ParameterTable::SensorConfigExceptions, 1, {{"bro.exporters.k1.topic", "mine"}});
         t.Filters(FilterTable::SensorExporterFilterExceptions, 1,
                   {{"bro.exporters.k1.port", int64_t{3}}, {"bro.exporters.gone.host", int64_t{3}}});
       }},
      {"templates_read_reported_device_values",
       [](T& t) {
         t.GroupPolicy();
         // network.domain is only reported; the password and the policy's
         // own values are not in the context.
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"notice.banner",
                    "Sensor {{ network.hostname }} in {{ network.domain | upper }}"
                    "{{ security.user.admin.password }}{{ zeek.workers }}"},
                   {"syslog.server", "{{ network.hostname }}"}});
       }},
      {"templates_unparsable_or_unmarked_kept",
       [](T& t) {
         t.GroupPolicy();
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"notice.banner", "{% for %} {{ network.hostname }}"}, {"syslog.server", "{{ network.hostname"}});
       }},
  };
  return cases;
}

class IntendedConfigGolden : public IntendedConfigTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(IntendedConfigGolden, MatchesGoldenFile) {
  GetParam().arrange(*this);
  const IntendedConfig got = Compute();
  auto text = vxjson::Encode(JSONValue(JSONObject{{"config", got.config}, {"filters", got.filters}}),
                             vxjson::EncodeOptions{.pretty = true});
  ASSERT_TRUE(text) << text.error().Message();
  const auto golden = GoldenDir() / (GetParam().name + ".json");
  // TAVRIN_UPDATE_GOLDEN=1 writes what the computation gives now.
  if (const char* update = std::getenv("TAVRIN_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(GoldenDir());
    std::ofstream(golden, std::ios::binary) << *text;
    GTEST_SKIP() << "wrote " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden << " is missing (TAVRIN_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(*text, testing::ReadFile(golden)) << "golden file " << golden;
}

INSTANTIATE_TEST_SUITE_P(Steps, IntendedConfigGolden, ::testing::ValuesIn(GoldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// The batched recompute against the one sensor at a time, over each case's
// store: sensor 1 of the case among 230 sensors (two batches and a part),
// most of them in group 1 with the case's policies, some in a group
// without a policy and some in none, with sensors of their own values and
// exceptions, and a UID that names no sensor. Both start from the same
// copy of the store file; what they leave must be the same.
class BatchedRecompute : public IntendedConfigGolden {
 protected:
  static constexpr int kSensors = 230;

  void AddSensors() {
    Exec("INSERT INTO SensorGroup (ID, Name) VALUES (2, 'no policy')");
    Tenant("sensor", 1);
    uids_.push_back("edge-1");
    for (int64_t id = 2; id <= kSensors; ++id) {
      const std::string uid = util::Sprintf("edge-%d", id);
      const std::optional<int64_t> group =
          id % 10 == 0 ? std::nullopt : std::optional<int64_t>(id % 7 == 0 ? 2 : 1);
      Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (?, ?, ?, ?)", {id, uid, uid, group});
      Tenant("sensor", id);
      Params(ParameterTable::SensorDesiredConfig, id,
             {{"zeek.workers", id % 5}, {"network.hostname", uid + ".lan"}, {"notice.banner", "own"}});
      Params(ParameterTable::SensorLastKnownConfig, id, {{"network.hostname", uid + ".lan"}});
      if (id % 3 == 0) Params(ParameterTable::SensorConfigExceptions, id, {{"notice.count", id}});
      uids_.push_back(uid);
    }
    uids_.insert(uids_.begin() + 150, "no-such-sensor");
  }

  // Everything a recompute writes, sensor by sensor.
  std::string Dump() {
    std::string out;
    const auto& crypter = *db_->GetCrypter();
    auto encode = [](const JSONValue& v) {
      auto text = vxjson::Encode(v, vxjson::EncodeOptions{.trailing_newline = false});
      EXPECT_TRUE(text);
      return text ? *text : std::string();
    };
    for (int64_t id = 1; id <= kSensors; ++id) {
      out += util::Sprintf("sensor %d\n", id);
      out += encode(JSONValue(getJSONParametersByID(*db_, crypter, ParameterTable::SensorDesiredConfig, id))) + "\n";
      out += encode(JSONValue(getJSONParametersByID(*db_, crypter, ParameterTable::SensorConfigExceptions, id))) + "\n";
      out += encode(JSONValue(getJSONExporterFilters(*db_, FilterTable::SensorDesiredExporterFilter, id))) + "\n";
      out += encode(JSONValue(getJSONExporterFilters(*db_, FilterTable::SensorExporterFilterExceptions, id))) + "\n";
      for (const auto& [name, on] : getBoolParametersByID(*db_, BoolTable::SensorDesiredPkgs, id))
        out += util::Sprintf("%s=%v ", name, on);
      out += "\n";
    }
    // How each row is stored, and the sensors' flags and stamps (not the
    // times).
    for (std::string_view q : {
             "SELECT group_concat(r, char(10)) FROM (SELECT quote(ParentID) || ' ' || quote(Key) || ' ' || "
             "quote(ValueType) || ' ' || quote(ValueEncoding) || ' ' || quote(UpdatedBy) AS r FROM SensorDesiredConfig "
             "ORDER BY ParentID, Key)",
             "SELECT group_concat(r, char(10)) FROM (SELECT quote(SensorID) || ' ' || "
             "quote(ApplyingCalculateDesiredState) || ' ' || quote(TenantID) || ' ' || quote(UpdatedBy) AS r FROM "
             "SensorDesiredConfigStatus ORDER BY SensorID)",
             "SELECT group_concat(r, char(10)) FROM (SELECT quote(ID) || ' ' || quote(UpdatedBy) AS r FROM Sensor "
             "ORDER BY ID)",
         }) {
      std::optional<std::string> rows;
      auto st = db_->QueryRow(q).Scan(rows);
      EXPECT_TRUE(st) << st.error().Message();
      out += rows.value_or("") + "\n";
    }
    return out;
  }

  std::vector<std::string> uids_;
};

TEST_P(BatchedRecompute, StoresWhatOneSensorAtATimeStores) {
  GetParam().arrange(*this);
  AddSensors();
  const std::filesystem::path saved = dir_ / "before.db";
  ASSERT_TRUE(db_->ExecRC("VACUUM INTO ?", {saved.string()}));
  auto restore = [&] {
    db_->StopBackgroundTasks();
    db_->Close();
    db_.reset();
    const std::filesystem::path file = Config().DatabasePath;
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    std::filesystem::copy_file(saved, file, std::filesystem::copy_options::overwrite_existing);
    auto db = OpenDatabase(Config(), Options());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  };

  restore();
  std::vector<std::string> one_by_one;
  for (const auto& uid : uids_) {
    auto st = db_->UpdateSensorDesiredState(uid, "planner");
    one_by_one.push_back(st ? "ok" : st.error().Message());
  }
  const std::string want = Dump();

  restore();
  std::vector<std::string> batched;
  for (const auto& st : db_->UpdateSensorsDesiredState(uids_, "planner"))
    batched.push_back(st ? "ok" : st.error().Message());
  EXPECT_EQ(batched, one_by_one);
  EXPECT_EQ(Dump(), want);
  EXPECT_NE(one_by_one[150], "ok") << "the UID that names no sensor fails alone";
}

INSTANTIATE_TEST_SUITE_P(Steps, BatchedRecompute, ::testing::ValuesIn(GoldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// A reader beside a recompute's write round meets the state before the
// round, with the count of ended writes unchanged, and does not wait for
// it; once the round has committed and its hold ended, the count has moved
// and a reader meets the round's rows. The overtaken-writer check of a
// recompute counts a write as ended at its release, so a count that moved
// before the round's rows showed would let a recompute keep states computed
// from the old rows. The round's commit is held here until the test lets
// it go.
class RecomputeCommitTest : public IntendedConfigTest {
 protected:
  OpenOptions Options() override {
    auto o = IntendedConfigTest::Options();
    held_.AddTo(o);
    return o;
  }
  testsupport::HeldCommit held_;
};

TEST_F(RecomputeCommitTest, AReaderBesideAWriteRoundMeetsTheStateBeforeItThenItsCommit) {
  Tenant("sensor", 1);
  GroupPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{8}}});
  StoreLock& lock = db_->DataConsistencyMutex();
  std::atomic<bool> done{false};
  std::thread recompute([&] {
    held_.HoldOnThisThread();
    for (const auto& st : db_->UpdateSensorsDesiredState({"edge-1"}, "planner")) EXPECT_TRUE(st) << st.error().Message();
    done = true;
  });
  while (!held_.Committing() && !done) std::this_thread::yield();
  ASSERT_FALSE(done.load()) << "the recompute committed nothing";
  auto read = [&] {
    std::optional<int64_t> workers;
    ReadHold hold(lock);
    auto st = sql::RunInReadTx(db_->DB(), [&](sql::SmarterTx& tx) {
      workers =
          getJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1).AsInt64("zeek.workers");
    });
    EXPECT_TRUE(st) << st.error().Message();
    return workers;
  };
  const uint64_t before = lock.WritesEnded();
  EXPECT_NE(read(), std::optional<int64_t>(8)) << "the round is not committed yet";
  EXPECT_EQ(lock.WritesEnded(), before);
  EXPECT_TRUE(held_.Release()) << "the reader waited for the write round";
  recompute.join();
  EXPECT_GT(lock.WritesEnded(), before);
  EXPECT_EQ(read(), std::optional<int64_t>(8));
}

// The recompute reads a batch while it stores the one before. A policy
// edit that ends while it stores (queued behind its first write round) is
// seen by every later batch: the one read before the edit is computed
// again, not stored with the policy value it read.
TEST_F(RecomputeCommitTest, AnEditWhileABatchIsStoredReachesTheBatchesReadBeforeIt) {
  GroupPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{8}}});
  constexpr int kSensors = 250;  // three batches
  constexpr size_t kFirstBatch = 100;
  const std::vector<std::string> uids = GroupSensors(kSensors);
  StoreLock& lock = db_->DataConsistencyMutex();
  std::thread recompute([&] {
    held_.HoldOnThisThread();
    for (const auto& st : db_->UpdateSensorsDesiredState(uids, "planner")) EXPECT_TRUE(st) << st.error().Message();
  });
  while (!held_.Committing()) std::this_thread::yield();
  std::thread edit([&] { Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{12}}}); });
  while (lock.state().waiting_writers == 0) std::this_thread::yield();
  EXPECT_TRUE(held_.Release());
  edit.join();
  recompute.join();
  for (size_t i = 0; i < uids.size(); ++i) {
    const int64_t workers =
        getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, static_cast<int64_t>(i + 1))
            .AsInt64("zeek.workers");
    // The first round of the first batch was stored before the edit.
    if (i >= kFirstBatch)
      EXPECT_EQ(workers, 12) << uids[i];
    else
      EXPECT_TRUE(workers == 8 || workers == 12) << uids[i] << ": " << workers;
  }
}

// The policy side of the store, counting each sensor's computations and
// those made under the store's write lock.
class CountingSide : public SensorConfigSide {
 public:
  IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) override {
    Count(sensor_id);
    return store_->getIntendedConfig(db, access, sensor_id);
  }
  IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                   PolicySnapshots& shared) override {
    Count(sensor_id);
    return store_->getIntendedConfig(db, access, sensor_id, shared);
  }
  vxjson::BoolMap getIntendedPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) override {
    return store_->getIntendedPkgs(db, access, sensor_id);
  }
  void updateSensorPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                        const vxjson::BoolMap& switches) override {
    store_->updateSensorPkgs(db, access, sensor_id, user, switches);
  }
  JSONObject updateSensorConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                const JSONObject& values) override {
    return store_->updateSensorConfig(db, access, sensor_id, user, values);
  }
  void updateSensorExporterFilters(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const JSONObject& filters) override {
    store_->updateSensorExporterFilters(db, access, sensor_id, user, filters);
  }
  std::map<int64_t, int> Computations() {
    std::lock_guard g(mu_);
    return computed_;
  }

 private:
  void Count(int64_t id) {
    const bool locked = watched_lock && watched_lock->HeldByThisThread();
    if (!locked && before_unlocked) before_unlocked(id);
    std::lock_guard g(mu_);
    ++computed_[id];
    if (locked) ++under_lock_;
  }
  std::shared_ptr<SensorConfigSide> store_ = NewStoreConfigSide();
  std::mutex mu_;
  std::map<int64_t, int> computed_;
  int under_lock_ = 0;

 public:
  // The store whose lock counts; set once it is open.
  StoreLock* watched_lock = nullptr;
  // Called before each computation outside that lock.
  std::function<void(int64_t id)> before_unlocked;
  int UnderLock() {
    std::lock_guard g(mu_);
    return under_lock_;
  }
};

// A write that ends while the recompute stores a batch, queued behind its
// first write round, after the next batch was read: a poll's write of one
// sensor's own rows (what it reported, which its templates read) makes
// that sensor alone computed again, with what the poll wrote; any other
// write (a policy value) the whole batch read before it. Either is read
// again outside the write lock, which no computation holds while nothing
// else writes.
constexpr int64_t kWrittenSensor = 150;  // in the second of three batches
struct WriteBeside {
  std::string name;
  std::function<void(IntendedConfigTest&)> write;
  bool whole_batch;  // computed again
  std::function<std::string(int64_t id)> banner;  // each sensor's, once stored
  friend void PrintTo(const WriteBeside& c, std::ostream* os) { *os << c.name; }
};

class RecomputeBesideWrites : public RecomputeCommitTest, public ::testing::WithParamInterface<WriteBeside> {
 protected:
  OpenOptions Options() override {
    auto o = RecomputeCommitTest::Options();
    o.sensor_config = side_;
    return o;
  }
  // Three batches of sensors in group 1, whose policy's banner is a
  // template over each sensor's reported hostname; their UIDs.
  static constexpr int kSensors = 250;
  std::vector<std::string> AddSensors() {
    GroupPolicy();
    Params(ParameterTable::PolicyConfig, 1, {{"notice.banner", "Sensor {{ network.hostname }}"}});
    const std::vector<std::string> uids = GroupSensors(kSensors);
    for (int id = 1; id <= kSensors; ++id)
      Params(ParameterTable::SensorLastKnownConfig, id, {{"network.hostname", uids[id - 1] + ".lan"}});
    return uids;
  }
  std::shared_ptr<CountingSide> side_ = std::make_shared<CountingSide>();
};

TEST_P(RecomputeBesideWrites, ComputesAgainWhatTheWriteCanHaveChanged) {
  const std::vector<std::string> uids = AddSensors();
  StoreLock& lock = db_->DataConsistencyMutex();
  side_->watched_lock = &lock;
  // The third batch's reads begin once the second batch's have ended, and
  // whether the write has ended by then is the threads' race (an optimized
  // build often loses it): a batch whose reads began before a write ended
  // counts as overtaken, whenever its sensors were actually read. The
  // second batch's reads wait here for the write, so the third batch
  // begins after it.
  std::promise<void> written;
  std::shared_future<void> write_ended = written.get_future().share();
  side_->before_unlocked = [write_ended](int64_t id) {
    if (id > 100 && id <= 200) write_ended.wait();
  };
  std::thread recompute([&] {
    held_.HoldOnThisThread();
    for (const auto& st : db_->UpdateSensorsDesiredState(uids, "planner")) EXPECT_TRUE(st) << st.error().Message();
  });
  while (!held_.Committing()) std::this_thread::yield();
  std::thread write([&] {
    GetParam().write(*this);
    written.set_value();
  });
  while (lock.state().waiting_writers == 0) std::this_thread::yield();
  EXPECT_TRUE(held_.Release());
  write.join();
  recompute.join();

  EXPECT_EQ(side_->UnderLock(), 0);
  const std::map<int64_t, int> computed = side_->Computations();
  for (int64_t id = 1; id <= kSensors; ++id) {
    SCOPED_TRACE(util::Sprintf("sensor %d", id));
    const int times = computed.contains(id) ? computed.at(id) : 0;
    // The first batch's rounds after its first may have been overtaken too;
    // the third batch was read after the write.
    if (id <= 100) {
      EXPECT_TRUE(times == 1 || (GetParam().whole_batch && times == 2)) << times;
      continue;
    }
    EXPECT_EQ(times, id <= 200 && (GetParam().whole_batch || id == kWrittenSensor) ? 2 : 1);
    EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id)
                  .AsString("notice.banner"),
              GetParam().banner(id));
  }
}

// A sensor whose own rows are written again each time it is read outside
// the lock is still stored, in the end computed under the lock, with the
// last value written.
TEST_F(RecomputeBesideWrites, ASensorOvertakenAtEveryReadIsComputedUnderTheLock) {
  const std::vector<std::string> uids = AddSensors();
  side_->watched_lock = &db_->DataConsistencyMutex();
  int writes = 0;
  side_->before_unlocked = [&](int64_t id) {
    if (id != kWrittenSensor) return;
    const JSONObject renamed{{"network.hostname", util::Sprintf("renamed-%d.lan", ++writes)}};
    std::thread poll([&] { EXPECT_TRUE(db_->EndSensorConfigurationCycle(kWrittenSensor, "SYSTEM", renamed, {})); });
    poll.join();
  };
  for (const auto& st : db_->UpdateSensorsDesiredState(uids, "planner")) EXPECT_TRUE(st) << st.error().Message();
  EXPECT_GE(writes, 2) << "read again after the write";
  EXPECT_EQ(side_->UnderLock(), 1);
  EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, kWrittenSensor)
                .AsString("notice.banner"),
            util::Sprintf("Sensor renamed-%d.lan", writes));
}

const std::vector<WriteBeside>& WritesBeside() {
  static const JSONObject renamed{{"network.hostname", "renamed.lan"}};
  auto renamed_banner = [](int64_t id) {
    return id == kWrittenSensor ? std::string("Sensor renamed.lan") : util::Sprintf("Sensor edge-%d.lan", id);
  };
  static const std::vector<WriteBeside> cases = {
      {"end_of_a_polls_cycle",
       [](IntendedConfigTest& t) {
         ASSERT_TRUE(t.db_->EndSensorConfigurationCycle(kWrittenSensor, "SYSTEM", renamed, {}));
       },
       false, renamed_banner},
      {"a_polls_report",
       [](IntendedConfigTest& t) {
         ASSERT_TRUE(t.db_->ReplaceSensorConfigurationByID(kWrittenSensor, "cm", renamed, {}));
       },
       false, renamed_banner},
      {"a_policy_value",
       [](IntendedConfigTest& t) {
         t.Params(ParameterTable::PolicyConfig, 1, {{"notice.banner", "Policy {{ network.hostname }}"}});
       },
       true, [](int64_t id) { return util::Sprintf("Policy edge-%d.lan", id); }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Writes, RecomputeBesideWrites, ::testing::ValuesIn(WritesBeside()),
                         [](const ::testing::TestParamInfo<WriteBeside>& info) { return info.param.name; });

// Each batch is told once it is committed and before the later batches
// are stored: what a caller does with a told sensor (its apply request)
// finds the sensor's new state, and starts while the rest are recomputed.
TEST_F(IntendedConfigTest, EachBatchIsToldOnceItIsStoredBeforeTheNext) {
  constexpr int kSensors = 250;
  GroupPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{8}}});
  std::vector<std::string> uids = GroupSensors(kSensors);
  uids.push_back("no-such-sensor");
  auto stored = [&](int64_t id) {
    auto set = sensorApplyingDesiredStateFlagSet(*db_, id);
    EXPECT_TRUE(set) << set.error().Message();
    return set && *set;
  };
  std::vector<size_t> told;
  std::vector<bool> last_stored_when_told;
  db_->UpdateSensorsDesiredStateEach(uids, "planner", [&](size_t i, const util::Status& st) {
    told.push_back(i);
    last_stored_when_told.push_back(stored(kSensors));
    if (i < kSensors) {
      EXPECT_TRUE(st) << uids[i] << ": " << st.error().Message();
      EXPECT_TRUE(stored(static_cast<int64_t>(i + 1))) << uids[i] << " was told before it was stored";
    } else {
      EXPECT_FALSE(st) << "the UID that names no sensor";
    }
  });
  std::vector<size_t> in_order(uids.size());
  std::iota(in_order.begin(), in_order.end(), size_t{0});
  EXPECT_EQ(told, in_order);
  ASSERT_EQ(last_stored_when_told.size(), uids.size());
  EXPECT_FALSE(last_stored_when_told.front()) << "the first batch waited for the last";
  EXPECT_TRUE(last_stored_when_told.back());
}

// What a computation read of the policies serves the next one only while
// the database stands as it was read: each change between two
// computations is seen, through the store, past its lock or from another
// program's connection, by the write connection and by a read connection,
// as a store opened afresh (nothing kept) computes it. The changes reach
// every kind of row the policies' shared reads cover: their values and
// filters, the content they reference (the reference itself and the
// referenced rows), and the groups' choice of policy.
struct PolicyChange {
  std::string name;
  std::function<void(IntendedConfigTest&)> change;
  // What the store holds beyond the two policies before the first
  // computation (content for the change to edit).
  std::function<void(IntendedConfigTest&)> arrange = [](IntendedConfigTest&) {};
  friend void PrintTo(const PolicyChange& c, std::ostream* os) { *os << c.name; }
};

class PolicyChangeSeen : public IntendedConfigTest,
                         public ::testing::WithParamInterface<std::tuple<PolicyChange, bool>> {
 protected:
  // On a read connection under the shared lock, as the recompute reads.
  IntendedConfig ComputeReading() {
    IntendedConfig out;
    ReadHold hold(db_->DataConsistencyMutex());
    auto st = sql::RunInReadTx(db_->DB(), [&](sql::SmarterTx& tx) { out = db_->getIntendedConfig(tx, 1); });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  IntendedConfig ComputeHow() { return std::get<1>(GetParam()) ? ComputeReading() : Compute(); }
};

TEST_P(PolicyChangeSeen, ByTheNextComputation) {
  GroupPolicy();
  GlobalPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"notice.count", int64_t{3}}, {"syslog.enable", true}});
  Params(ParameterTable::PolicyConfig, 2, {{"zeek.workers", int64_t{16}}});
  std::get<0>(GetParam()).arrange(*this);
  const IntendedConfig before = ComputeHow();
  ASSERT_EQ(ComputeHow().config, before.config);
  std::get<0>(GetParam()).change(*this);
  const IntendedConfig after = ComputeHow();
  Reopen();
  const IntendedConfig fresh = ComputeHow();
  ASSERT_NE(fresh.config, before.config) << "the change changes nothing";
  EXPECT_EQ(after.config, fresh.config);
  EXPECT_EQ(after.filters, fresh.filters);
}

const std::vector<PolicyChange>& PolicyChanges() {
  using T = IntendedConfigTest;
  static const std::vector<PolicyChange> cases = {
      {"group_value_through_the_store",
       [](T& t) { t.Params(ParameterTable::PolicyConfig, 1, {{"notice.count", int64_t{4}}}); }},
      {"global_value_past_the_lock",
       [](T& t) { t.Exec("UPDATE PolicyConfig SET Value = '32' WHERE ParentID = 2 AND Key = 'zeek.workers'"); }},
      {"group_value_removed",
       [](T& t) { t.Exec("DELETE FROM PolicyConfig WHERE ParentID = 1 AND Key = 'notice.count'"); }},
      {"upgrade_schedule_set",
       [](T& t) {
         t.Exec("INSERT INTO UpgradeSchedulePolicies (ID, Name, RRule) VALUES (5, 'nightly', 'FREQ=DAILY')");
         t.Exec("UPDATE Policy SET UpgradeScheduleID = 5 WHERE ID = 1");
       }},
      {"group_policy_filter_set",
       [](T& t) {
         t.ExporterFilters(1);
         t.Params(ParameterTable::PolicyConfig, 1,
                  {{"bro.exporters.instances", "k1"}, {"bro.exporters.k1.type", "kafka"}});
         t.Filters(FilterTable::PolicyExporterFilter, 1, {{"bro.exporters.k1.type", int64_t{1}}});
       }},
      {"global_value_from_another_program",
       [](T& t) {
         testsupport::ExecOnAnotherConnection(
             t.Config().DatabasePath, "UPDATE PolicyConfig SET Value = '64' WHERE ParentID = 2 AND Key = 'zeek.workers'");
       }},
      {"global_policy_of_the_global_group_switched",
       [](T& t) { t.Exec("UPDATE GroupOfGroups SET PolicyID = 3 WHERE ID = 0"); },
       [](T& t) {
         t.Exec("INSERT INTO Policy (ID, Name) VALUES (3, 'other global')");
         t.Params(ParameterTable::PolicyConfig, 3, {{"zeek.workers", int64_t{8}}});
       }},
      {"group_policy_dropped", [](T& t) { t.Exec("UPDATE SensorGroup SET PolicyID = NULL WHERE ID = 1"); }},
      {"suricata_policy_referenced",
       [](T& t) {
         const int64_t id = t.SuricataPolicy("rules", t.file_ids[0]);
         t.Exec("UPDATE Policy SET SuricataPolicyID = ? WHERE ID = 1", {id});
       }},
      {"referenced_suricata_policy_edited",
       [](T& t) { t.Exec("UPDATE SuricataPolicies SET RulesFileID = ?", {t.file_ids[1]}); },
       [](T& t) {
         const int64_t id = t.SuricataPolicy("rules", t.file_ids[0]);
         t.Exec("UPDATE Policy SET SuricataPolicyID = ? WHERE ID = 2", {id});
       }},
      {"tenant_added",
       [](T& t) {
         t.Exec("INSERT INTO SuricataTenants (ID, VLAN, Name, PolicyID, SuricataPolicyID) VALUES "
                "(1, '[10]', 'a', 2, (SELECT max(ID) FROM SuricataPolicies))");
       },
       [](T& t) { t.SuricataPolicy("tenant rules", t.file_ids[2]); }},
      {"tenants_suricata_policy_edited",
       [](T& t) { t.Exec("UPDATE SuricataPolicies SET RulesFileID = ?", {t.file_ids[3]}); },
       [](T& t) {
         const int64_t id = t.SuricataPolicy("tenant rules", t.file_ids[2]);
         t.Exec("INSERT INTO SuricataTenants (ID, VLAN, Name, PolicyID, SuricataPolicyID) VALUES "
                "(1, '[10]', 'a', 2, ?)",
                {id});
       }},
      {"collection_referenced",
       [](T& t) {
         const int64_t id = t.Collection("intel", "INTEL", {{"bro_intel.dat", t.file_ids[2]}});
         t.Exec("UPDATE Policy SET IntelCollectionID = ? WHERE ID = 1", {id});
       }},
      {"referenced_collections_file_added",
       [](T& t) {
         t.Exec("INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) "
                "VALUES ((SELECT max(ID) FROM FileCollection), 'more.txt', ?, 'tester', 'tester')",
                {t.file_ids[1]});
       },
       [](T& t) {
         const int64_t id = t.Collection("input", "INPUT", {{"hosts.txt", t.file_ids[0]}});
         t.Exec("UPDATE Policy SET InputCollectionID = ? WHERE ID = 2", {id});
       }},
      {"yara_ruleset_referenced",
       [](T& t) { t.Exec("UPDATE Policy SET YaraRulesetID = 3 WHERE ID = 2"); },
       [](T& t) {
         t.Exec("INSERT INTO YaraRuleset (ID, Name, FileID, UpdatedBy) VALUES (3, 'rules', ?, 'tester')",
                {t.file_ids[1]});
         t.Tenant("yara_ruleset", 3);
       }},
      {"referenced_yara_rulesets_file_changed",
       [](T& t) { t.Exec("UPDATE YaraRuleset SET FileID = ? WHERE ID = 3", {t.file_ids[2]}); },
       [](T& t) {
         t.Exec("INSERT INTO YaraRuleset (ID, Name, FileID, UpdatedBy) VALUES (3, 'rules', ?, 'tester')",
                {t.file_ids[1]});
         t.Tenant("yara_ruleset", 3);
         t.Exec("UPDATE Policy SET YaraRulesetID = 3 WHERE ID = 1");
       }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, PolicyChangeSeen, ::testing::Combine(::testing::ValuesIn(PolicyChanges()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PolicyChange, bool>>& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_reading" : "_writing");
                         });

// A change the computing transaction made itself is seen by it, and a
// rolled-back one by no later computation.
TEST_F(IntendedConfigTest, TheComputingTransactionsOwnChangeIsSeenAndARollbackIsNot) {
  GroupPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"notice.count", int64_t{3}}});
  ASSERT_EQ(Compute().config.AsInt64("notice.count"), 3);
  std::optional<int64_t> seen;
  auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::PolicyConfig, 1, "tester",
                          JSONObject{{"notice.count", int64_t{4}}});
    seen = db_->getIntendedConfig(tx, 1).config.AsInt64("notice.count");
    return util::Fail("rolled back");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(Compute().config.AsInt64("notice.count"), 3);
}

TEST_F(IntendedConfigTest, ANonTextInstanceListFailsTheComputation) {
  GroupPolicy();
  Params(ParameterTable::SensorConfigExceptions, 1, {{"bro.exporters.instances", int64_t{5}}});
  auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    db_->getIntendedConfig(tx, 1);
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("is not a text"));
}

TEST_F(IntendedConfigTest, TheStoreRecomputesWithItsOwnPolicySide) {
  Tenant("sensor", 1);
  GroupPolicy();
  Params(ParameterTable::PolicyConfig, 1, {{"zeek.workers", int64_t{8}}});
  Params(ParameterTable::SensorConfigExceptions, 1, {{"notice.count", int64_t{2}}});
  auto st = db_->UpdateSensorDesiredState("edge-1", "planner");
  ASSERT_TRUE(st) << st.error().Message();
  const JSONObject desired =
      getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1);
  EXPECT_EQ(desired.AsInt64("zeek.workers"), 8);
  EXPECT_EQ(desired.AsInt64("notice.count"), 2);
  EXPECT_EQ(desired.AsString("yara-file-id"), "");
  // The next computation starts from the stored result.
  EXPECT_EQ(Compute().config, desired);
}

// Storing a recomputed state prunes what belongs to exporter instances the
// configuration no longer lists (filter exceptions, configuration
// exceptions), whether the sensor is recomputed alone or in a batch.
TEST_F(IntendedConfigTest, RecomputingPrunesWhatUnlistedExporterInstancesLeft) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "alone");
    Tenant("sensor", 1);
    GroupPolicy();
    Params(ParameterTable::SensorDesiredConfig, 1, {{"bro.exporters.instances", "kept"}});
    Params(ParameterTable::SensorConfigExceptions, 1,
           {{"bro.exporters.kept.host", "h1"}, {"bro.exporters.gone.host", "h2"}});
    if (!batched) ExporterFilters(1);
    Filters(FilterTable::SensorExporterFilterExceptions, 1,
            {{"bro.exporters.kept.host", int64_t{1}}, {"bro.exporters.gone.host", int64_t{1}}});
    if (batched) {
      for (const auto& st : db_->UpdateSensorsDesiredState({"edge-1"}, "planner"))
        ASSERT_TRUE(st) << st.error().Message();
    } else {
      auto st = db_->UpdateSensorDesiredState("edge-1", "planner");
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(getJSONExporterFiltersByID(*db_, FilterTable::SensorExporterFilterExceptions, 1),
              (std::map<std::string, int64_t>{{"bro.exporters.kept.host", 1}}));
    const JSONObject exceptions =
        getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, 1);
    EXPECT_TRUE(exceptions.Contains("bro.exporters.kept.host"));
    EXPECT_FALSE(exceptions.Contains("bro.exporters.gone.host"));
  }
}

TEST_F(IntendedConfigTest, ATemplatePastItsLimitsIsKept) {
  GroupPolicy();
  const std::string big = "{{ network.hostname }}" + std::string(64 * 1024, 'x');
  Params(ParameterTable::PolicyConfig, 1, {{"notice.banner", big}, {"syslog.server", "{{ network.hostname }}"}});
  const JSONObject config = Compute().config;
  EXPECT_EQ(config.AsString("notice.banner"), big);
  EXPECT_EQ(config.AsString("syslog.server"), "edge-1.lan") << "the other template still expands";
}

// The template context: device-specific, non-password values as nested
// maps.
TEST(Dedotted, KeepsOnlyDeviceSpecificValuesAsNestedMaps) {
  const auto& release = IntendedDefaults().CurrentReleaseMetadata;
  struct Case {
    std::string name;
    JSONObject config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nested", {{"network.hostname", "h"}, {"network.domain", "d"}},
       R"({"network":{"domain":"d","hostname":"h"}})"},
      {"password and policy values left out",
       {{"security.user.admin.password", "p"}, {"zeek.workers", int64_t{3}}, {"unknown", "u"}},
       R"({})"},
      {"a path through a value that is no map", {{"network", "flat"}, {"network.hostname", "h"}},
       R"({"network":"flat"})"},
  };
  for (const auto& c : cases) {
    auto text = vxjson::Encode(JSONValue(dedotted(release.get(), c.config)),
                               vxjson::EncodeOptions{.trailing_newline = false});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// A file family's entry stands for each of its keys; an exact entry of a
// key beats its family's.
TEST(Dedotted, AFamilyEntryStandsForEveryKeyOfTheFamily) {
  auto release = metadata::ConfigMetadata::Decode(R"({"type":"object","properties":{
      "input-file-id.*": {"vx:type": "Text", "vx:deviceSpecific": true},
      "input-file-id.2": {"vx:type": "Text"},
      "intel-file-id.*": {"vx:type": "Text"},
      "network.hostname": {"vx:type": "Text", "vx:deviceSpecific": true}}})");
  ASSERT_TRUE(release) << release.error().Message();
  struct Case {
    std::string name;
    JSONObject config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the family's keys, not the one with an entry of its own",
       {{"input-file-id.1", "a"}, {"input-file-id.2", "b"}, {"input-file-id.30", "c"}, {"network.hostname", "h"}},
       R"({"input-file-id":{"1":"a","30":"c"},"network":{"hostname":"h"}})"},
      {"a family that is not device-specific, and keys only like the family's",
       {{"intel-file-id.1", "a"}, {"input-file-idx", "b"}, {"input-file-id", "c"}}, R"({})"},
  };
  for (const auto& c : cases) {
    auto text = vxjson::Encode(JSONValue(dedotted(release->get(), c.config)),
                               vxjson::EncodeOptions{.trailing_newline = false});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::sensordb::intended_test
