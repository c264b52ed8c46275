/*
 * Checks how the domain records are written to and read from JSON, and which rules the records
 * sent by clients must pass. The encoding tests hand a record and a list of key and JSON pairs to
 * ExpectMembers, which gets the actual text from Member and the expected text from Normal, so both
 * sides went through the same encoder before they are compared as strings. The decoding tests go
 * the other way and look at the fields or at the error message. The last test is a table of
 * failure lists from validate::Failures. The tests share only constants and these helpers, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "domain/config.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/updates.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {
namespace {

using namespace std::chrono_literals;

// Not valid JSON on purpose: no encoded value can equal it, so a left-out key stays distinct from
// null, "" and [].
constexpr std::string_view kAbsent = "<absent>";

// The compact JSON of each member of an encoded record, or kAbsent.
template <class T>
std::string Member(const T& record, std::string_view key) {
  auto v = vxjson::ToJSON(record);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this function has
  // to return a string.
  EXPECT_TRUE(v) << (v ? "" : v.error().Message());
  // The test of v comes first, so a failed encoding is not dereferenced. The text differs from
  // kAbsent, so a record that could not be encoded does not pass as one that leaves out the key.
  if (!v || !v->object_if()) return "<not an object>";
  const vxjson::JSONValue* m = v->object_if()->Find(key);
  if (!m) return std::string(kAbsent);
  return *vxjson::Encode(*m, {.trailing_newline = false});
}

// The views point at the literals in the test and own nothing. A JSON string needs its own quotes
// inside the raw literal: R"("healthy")" and not "healthy", which would not parse.
struct Want {
  std::string_view key;
  std::string_view json;  // kAbsent: the key is left out
};

// The expected text in the same form (object keys sorted).
std::string Normal(std::string_view json) {
  // Has to come before the parse, since kAbsent is not JSON and would be reported as an error.
  if (json == kAbsent) return std::string(json);
  auto v = vxjson::Parse(json);
  EXPECT_TRUE(v) << json;
  // Encoding the parsed text again drops the order in which a test wrote its keys:
  // {"supported":false,"reason":"old"} compares equal to an encoding that puts reason first.
  return v ? *vxjson::Encode(*v, {.trailing_newline = false}) : "";
}

// Checks just the listed keys; a member that no Want names goes unnoticed, so a new field needs
// its own entry. The comparison sits in this helper, so a failure carries its source line; the
// name and key streamed after it tell which record and member went wrong.
template <class T>
void ExpectMembers(const T& record, std::initializer_list<Want> wants, std::string_view name) {
  for (const auto& w : wants) EXPECT_EQ(Member(record, w.key), Normal(w.json)) << name << ": " << w.key;
}

// 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20Z. The extra 5ns must show up as
// .000000005, which proves that times keep their nanoseconds in both directions.
const TimePoint kT = TimePoint(std::chrono::seconds(1'700'000'000) + 5ns);

TEST(SensorRecords, CatalogueItemForm) {
  SensorCatalogItem bare;
  // These three fields get values so that their absence below shows they are never written, and
  // not merely dropped for being empty.
  bare.ID = 9;
  bare.LastKnownConfigSyncPending = true;
  bare.FileInfo["intel-file-id"] = SensorFileInfo{.Name = "bro-intel.dat"};
  ExpectMembers(bare,
                {
                    // the service health is written into the item itself
                    {"health.status", R"("")"},
                    {"services.querystatus", "false"},
                    {"services.status", "[]"},
                    {"services.instances", kAbsent},
                    // never in JSON
                    {"ID", kAbsent},
                    {"id", kAbsent},
                    {"LastKnownConfigSyncPending", kAbsent},
                    {"FileInfo", kAbsent},
                    // left out when empty
                    {"tenant_id", kAbsent},
                    {"tavrin.connected.instances", kAbsent},
                    {"capabilities", kAbsent},
                    {"bundle.id", kAbsent},
                    {"packages.enabled.exceptions", kAbsent},
                    {"packages.enabled.policy", kAbsent},
                    {"packages.current", kAbsent},
                    // absent optionals and objects are null
                    {"group.id", "null"},
                    {"policy.name", "null"},
                    {"updates.auto", "null"},
                    {"exceptions.current", "null"},
                    // defaults
                    {"configuration.apply.status", R"("unknown")"},
                    {"image.update.status", R"("idle")"},
                    {"ping.last", R"("0001-01-01T00:00:00Z")"},
                },
                "bare");

  SensorCatalogItem item;
  item.UID = "s-1";
  item.TenantID = "acme";
  item.LastPingAt = kT;
  item.ASGCount = 2;
  // The optional must hold a map before an entry can be added through it. Once it has one, the
  // capabilities key appears, which the bare item leaves out.
  item.Capabilities.emplace();
  (*item.Capabilities)["zpcap"] = CapabilityFeature{.Supported = false, .Reason = "old"};
  item.ServicesHealth.OverallHealth = std::string(SensorHealthWarning);
  // Only the id and the health are set; the instance's two service lists still come out as [] and
  // not as null.
  item.ServicesHealth.Instances = {InstanceServices{.UID = "i-1", .OverallHealth = "healthy"}};
  item.ImageUpdateStatus = UpdateStatus::InDownloading;
  // A false value still counts as an entry: the map is no longer empty, so the key is written.
  item.PkgExceptions.Set("bro.pkgs.x", false);
  item.CurrentPackages["x"] = PackageRecord{.Name = "x", .Tags = {"t"}};
  item.APIBroInputFiles = {{"7", "hosts.tsv"}};
  ExpectMembers(
      item,
      {
          {"uid", R"("s-1")"},
          {"tenant_id", R"("acme")"},
          {"ping.last", R"("2023-11-14T22:13:20.000000005Z")"},
          {"tavrin.connected.instances", "2"},
          {"capabilities", R"({"zpcap":{"supported":false,"reason":"old"}})"},
          {"health.status", R"("warning")"},
          {"services.instances",
           R"([{"uid":"i-1","health.status":"healthy","services.status":[],"services.failed":[]}])"},
          {"image.update.status", R"("indownloading")"},
          {"packages.enabled.exceptions", R"({"bro.pkgs.x":false})"},
          {"packages.current", R"({"x":{"name":"x","description":"","version":"","tags":["t"],"source-branch":"",)"
                               R"("source-repo":"","revision":""}})"},
          {"bro.input.files", R"([{"id":"7","name":"hosts.tsv"}])"},
      },
      "full");
}

// Reads the health keys from the top level of the item into its nested ServicesHealth, the reverse
// of the form checked above. The status is given as "InQueue" although encoding writes such names
// in lower case, so reading accepts the mixed-case spelling too.
TEST(SensorRecords, CatalogueItemReadsFlattenedHealthAndRefusesABadStatus) {
  SensorCatalogItem item;
  ASSERT_TRUE(vxjson::Decode(
      R"({"uid":"s-2","health.status":"failed","services.failed":["zeek"],"image.update.status":"InQueue",)"
      R"("ping.last":"2023-11-14T22:13:20.000000005Z"})",
      item));
  EXPECT_EQ(item.UID, "s-2");
  EXPECT_EQ(item.ServicesHealth.OverallHealth, "failed");
  EXPECT_EQ(item.ServicesHealth.FailedServices, std::vector<std::string>{"zeek"});
  EXPECT_EQ(item.ImageUpdateStatus, UpdateStatus::InQueue);
  EXPECT_EQ(item.LastPingAt, kT);

  auto st = vxjson::Decode(R"({"image.update.status":7})", item);
  // ASSERT, because the next line reads the error, which exists only when decoding failed.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("UpdateStatus should be a string, got 7"), std::string::npos);
}

TEST(SensorRecords, CapabilityMapsCompareByContent) {
  using Map = std::map<std::string, CapabilityFeature>;
  const SensorCapabilities a = Map{{"yara", {true, "", "yara.enable"}}, {"zpcap", {false, "old", ""}}};
  struct Case {
    SensorCapabilities other;
    bool equal;
  };
  // The first case lists the same entries in another order; the map sorts them by key, so they are
  // equal. The others differ by an extra entry, by one changed reason, by having no entries and by
  // having no map.
  const Case cases[] = {
      {Map{{"zpcap", {false, "old", ""}}, {"yara", {true, "", "yara.enable"}}}, true},
      {Map{{"yara", {true, "", "yara.enable"}}, {"zpcap", {false, "old", ""}}, {"x", {}}}, false},
      {Map{{"yara", {true, "", "yara.enable"}}, {"zpcap", {false, "new", ""}}}, false},
      {Map{}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Equals(a, c.other), c.equal);
  EXPECT_TRUE(Equals(std::nullopt, std::nullopt));
  // No map and an empty map are different values, although neither holds a capability.
  EXPECT_FALSE(Equals(std::nullopt, Map{}));
}

TEST(SensorRecords, APIFileText) {
  EXPECT_EQ(String(nullptr), "<nil>");
  APIFile f{"7", "hosts.tsv"};
  EXPECT_EQ(String(&f), "{ID:7 Name:hosts.tsv}");
}

TEST(ConfigurationRecords, JSONForms) {
  Policy policy;
  policy.ID = 3;
  // Filled in so that the missing key below shows the field is never written, whatever it holds.
  policy.UpdatePackages = vxjson::JSONObject{{"x", true}};
  ExpectMembers(policy,
                {{"id", "3"},
                 {"bundle.id", "null"},
                 {"configuration", "null"},
                 {"packages.enabled", "{}"},
                 {"UpdatePackages", kAbsent},
                 {"bundles.available", kAbsent},
                 {"packages.current", kAbsent},
                 {"view.allow_edit", kAbsent},
                 {"view.allow_read", kAbsent}},
                "bare policy");
  // A permission has three states: false and true are written once set, and one never set, like
  // allow_delete here, is left out.
  policy.Permissions.SetAllowEdit(false);
  policy.Permissions.SetAllowRead(true);
  policy.AvailableBundles = {Bundle{.ID = 4, .Name = "b"}};
  ExpectMembers(policy,
                {{"view.allow_edit", "false"},
                 {"view.allow_delete", kAbsent},
                 {"view.allow_read", "true"},
                 {"bundles.available",
                  R"([{"id":4,"name":"b","description":"","tenantID":null,"record.created-at":"0001-01-01T00:00:00Z",)"
                  R"("record.updated-at":"0001-01-01T00:00:00Z","record.created-by":"","record.updated-by":"",)"
                  R"("info":null}])"}},
                "policy with permissions");

  Bundle bundle;
  bundle.Filename = "b.tgz";
  // An explicit false is written, while the bundle inside the policy above, where this was never
  // set, has no such key.
  bundle.HasReference = false;
  // Only the packages reach info; the name given here must not appear in the expected text. The
  // package's unset tags are written as null, unlike the ["t"] of the catalogue item.
  bundle.Metadata = datastructures::BundleInfo{.Name = "not written", .Packages = {{"p", {.Name = "p"}}}};
  ExpectMembers(bundle,
                {{"Filename", kAbsent},
                 {"has-reference", "false"},
                 {"info", R"({"packages":{"p":{"name":"p","description":"","version":"","tags":null,)"
                          R"("source-branch":"","source-repo":"","revision":""}}})"}},
                "bundle");

  SensorGroup group;
  ExpectMembers(group, {{"pagination", kAbsent}, {"tenantID", "null"}, {"name", "null"}}, "group");
  ExpectMembers(SensorGroupQuery{}, {{"tenantID", "null"}, {"pagination", kAbsent}}, "group query");
  ExpectMembers(SensorCatalogQuery{.Order = SensorCatalogOrder{.Name = std::string(SortDESC)}},
                {{"tenantID", "null"}, {"search", kAbsent}, {"order", R"({"name":"DESC"})"}, {"pagination", kAbsent}},
                "catalogue query");
  // The encoding is written as its number and not as a name, unlike the statuses and modes in
  // these tests.
  ExpectMembers(PropHistory{.Encoding = ValueEncodingAES256}, {{"value_encoding", "1"}, {"value_type", "0"}},
                "history");
  // An unset optional time is null, whereas a plain time that was never set is written as the year
  // 1 value.
  ExpectMembers(ExceptionsData{}, {{"acknowledged-at", "null"}, {"created-at", R"("0001-01-01T00:00:00Z")"}},
                "exceptions data");
  ExpectMembers(Tag{.Name = "t", .ColorCode = "#ff0000"}, {{"color-code", R"("#ff0000")"}, {"description", "null"}},
                "tag");
}

TEST(UpdateRecords, JSONForms) {
  SensorUpdating u;
  u.UpdateStatus = UpdateStatus::Triggering;
  // enqueued_at is an empty string when unset, not null and not a zero time.
  ExpectMembers(u, {{"update_status", R"("triggering")"}, {"is_offlineupdate", "false"}, {"enqueued_at", R"("")"}},
                "updating");

  UpgradeSchedulePolicy s;
  s.ScheduleMode = ScheduleMode::CompleteAll;
  ExpectMembers(s, {{"schedule_mode", R"("complete_all")"}, {"last_window_update_at", kAbsent}, {"tenantID", "null"}},
                "schedule");
  // The key was left out while the optional was empty; setting it makes the key appear.
  s.LastWindowUpdateAt = kT;
  ExpectMembers(s, {{"last_window_update_at", R"("2023-11-14T22:13:20.000000005Z")"}}, "schedule with result");

  ExpectMembers(UpdateScheduleRequest{}, {{"name", kAbsent}, {"tenant_id", kAbsent}, {"schedule_mode", R"("strict")"}},
                "schedule request");
  ExpectMembers(UpgradeScheduleWindow{}, {{"window_end_at", kAbsent}, {"policy_sensors_snapshot", kAbsent}}, "window");
  // The two ends of the window differ: an unset start is null, an unset end is left out.
  ExpectMembers(UpgradeScheduleWindowStatusResult{}, {{"window_start_at", "null"}, {"window_end_at", kAbsent}},
                "window status");

  SecretMetaData meta{"k", "acme", kT, kT};
  // The capital U is part of the key, and lookup tells the cases apart, so the lower-case spelling
  // has to be absent. The metadata also carries no value key, while the full secret below has one.
  ExpectMembers(meta,
                {{"Updated_at", R"("2023-11-14T22:13:20.000000005Z")"}, {"updated_at", kAbsent}, {"value", kAbsent}},
                "secret metadata");
  ExpectMembers(SecretData{.Key = "k"}, {{"value", "null"}, {"tenant_id", "null"}}, "secret");

  Notification n{.UUID = "n-1", .Severity = std::string(SeverityWarning)};
  ExpectMembers(n, {{"uid", R"("n-1")"}, {"severity", R"("warning")"}, {"properties", "null"}}, "notification");
}

TEST(UpdateRecords, ScheduleModeAndStatusTravelByName) {
  UpgradeSchedulePolicy s;
  // An explicit null for the optional time is accepted and leaves it empty.
  ASSERT_TRUE(vxjson::Decode(R"({"schedule_mode":"complete_all","last_window_update_at":null})", s));
  EXPECT_EQ(s.ScheduleMode, ScheduleMode::CompleteAll);
  EXPECT_FALSE(s.LastWindowUpdateAt);
  // Mode names are matched by exact case: "strict" is the written form, and "Strict" is refused.
  // Update statuses are more lenient, as the InProgress case below shows.
  auto st = vxjson::Decode(R"({"schedule_mode":"Strict"})", s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("invalid ScheduleMode"), std::string::npos);

  SensorUpdating u;
  ASSERT_TRUE(vxjson::Decode(R"({"update_status":"InProgress"})", u));
  EXPECT_EQ(u.UpdateStatus, UpdateStatus::InProgress);
}

TEST(FileRecords, JSONForms) {
  FileSource src;
  src.ID = 5;
  ExpectMembers(src,
                {{"connectorID", "null"},
                 {"interval", "null"},
                 {"fileID", "null"},
                 {"metadata", kAbsent},
                 {"tenantID", "null"},
                 {"createdAt", R"("0001-01-01T00:00:00Z")"}},
                "upload source");
  // Metadata is left out while unset, as checked above, and written as a plain object once it has
  // a value.
  src.Metadata = vxjson::JSONObject{{"service", "asset-classification"}};
  ExpectMembers(src, {{"metadata", R"({"service":"asset-classification"})"}}, "resource source");

  FileMgrFile file{.ID = 1, .CreatedBy = "alice", .StoreID = 3};
  ExpectMembers(file,
                {{"record.created-by", R"("alice")"},
                 {"created-by", kAbsent},
                 {"store_id", "3"},
                 {"content-id", "0"},
                 {"tenantID", "null"}},
                "stored file");
  ExpectMembers(FileMgrStore{.FileCount = 4, .StorageUsedBytes = 1024},
                {{"FileCount", "4"}, {"StorageUsedBytes", "1024"}}, "store");

  FileInfo info{.ID = 2};
  ExpectMembers(info,
                {{"name", kAbsent},
                 {"desc", kAbsent},
                 {"size-bytes", kAbsent},
                 {"loaded-at", kAbsent},
                 {"deployed-at", kAbsent},
                 {"rules-loaded", kAbsent},
                 {"attributes", kAbsent},
                 {"loaded-by", R"("")"},
                 {"loaded-via", R"("ViaUnknown")"}},
                "bare file info");
  // Zero is a real size here: an unset size is left out, but one set to 0 is written as 0.
  info.SizeBytes = 0;
  info.LoadedVia = UploadMethod::ViaSensorUI;
  info.Attributes = vxjson::AttributeMap(vxjson::JSONObject{{"rules-failed", 1}});
  ExpectMembers(info,
                {{"size-bytes", "0"}, {"loaded-via", R"("ViaSensorUI")"}, {"attributes", R"({"rules-failed":1})"}},
                "file info");

  ExpectMembers(FileCollectionQuery{}, {{"ids", kAbsent}, {"type", kAbsent}}, "collection query");
  ExpectMembers(FileCollectionData{}, {{"fileID", "null"}}, "collection entry");
  // An empty tenant id that was set is written as "", so it stays distinct from an unset one.
  ExpectMembers(ConnectorQuery{.TenantID = ""},
                {{"tenantID", R"("")"}, {"appConnectorIDs", kAbsent}, {"search", "null"}, {"order", "null"}},
                "connector query");
  // The same key has different rules by record: this query leaves out an unset tenantID, while the
  // file source above writes null.
  ExpectMembers(FileSourceQuery{.Enabled = false, .HasConnector = true},
                {{"enabled", "false"}, {"hasConnector", "true"}, {"tenantID", kAbsent}}, "source query");
}

TEST(FileRecords, ConnectorKeepsItsRawValues) {
  TavrinConnector c;
  ASSERT_TRUE(vxjson::Decode(R"({"id":3,"config":{"url":"https://x","limit":10.50},"auth":null})", c));
  // 10.50 keeps its last zero, so the number's text is preserved; going through a double would
  // give 10.5. This expected text does not pass through Normal, so it must already be compact with
  // its keys sorted, limit before url.
  EXPECT_EQ(Member(c, "config"), R"({"limit":10.50,"url":"https://x"})");
  EXPECT_EQ(Member(c, "auth"), "null");
}

// The rules of the records clients write: what each demands, and the
// bounds of names and free texts.
TEST(RequestRules, EachRecordChecksWhatItsClientsWrite) {
  using validate::FieldError;
  using validate::Failures;
  // One character over the bound: 256 characters against max=255. Dropping the first with
  // substr(1) gives exactly 255, which must pass.
  const std::string long_name(validate::kMaxNameLength + 1, 'n');
  const std::string long_text(validate::kMaxTextLength + 1, 't');
  // The id is valid from the start, so a case that changes one field sees only that field's
  // failure.
  auto policy = [](std::string name) {
    Policy p;
    p.ID = 1;
    p.Name = std::move(name);
    return p;
  };
  auto bundle = [](int64_t id, std::string name) {
    Bundle b;
    b.ID = id;
    b.Name = std::move(name);
    return b;
  };
  // The failures are computed while the table is built; the loop below only compares them. An
  // empty name reports min=1 alone, while " \t\n" passes the length rule and reports notblank.
  // With partial set, a name left unset is not demanded, but one that is given is still checked.
  // With skip, the named key is not checked, so a bundle may have id 0 while it is being created.
  struct Case {
    const char* what;
    std::vector<FieldError> got, want;
  } cases[] = {
      {"a policy with its id and a name", Failures(policy("p")), {}},
      {"a policy without an id", Failures([&] { auto p = policy("p"); p.ID = 0; return p; }()), {{"id", "required"}}},
      {"a policy with an empty name", Failures(policy("")), {{"name", "min=1"}}},
      {"a policy named with blanks", Failures(policy(" \t\n")), {{"name", "notblank"}}},
      {"a policy name over the bound", Failures(policy(long_name)), {{"name", "max=255"}}},
      {"a policy name at the bound", Failures(policy(long_name.substr(1))), {}},
      {"a policy description over the bound",
       Failures([&] { auto p = policy("p"); p.Description = long_text; return p; }()), {{"description", "max=4096"}}},
      {"a bundle of zeros", Failures(Bundle{}), {{"id", "required"}, {"name", "min=1"}}},
      {"a bundle being created: no id yet", Failures(bundle(0, "b"), {.skip = {"id"}}), {}},
      {"a bundle description over the bound",
       Failures([&] { auto b = bundle(1, "b"); b.Description = long_text; return b; }()), {{"description", "max=4096"}}},
      {"the global group without a name", Failures(GroupOfGroups{}), {{"name", "min=1"}}},
      {"a change of the global group's policy only", Failures(GroupOfGroups{}, {.partial = true}), {}},
      {"the global group renamed with blanks",
       Failures([] { GroupOfGroups g; g.Name = "  "; return g; }(), {.partial = true}), {{"name", "notblank"}}},
      {"a group name over the bound", Failures([&] { SensorGroup g; g.Name = long_name; return g; }()),
       {{"name", "max=255"}}},
      {"a tag named with blanks", Failures([] { Tag t; t.Name = "   "; t.ColorCode = "#abc"; return t; }()),
       {{"name", "notblank"}}},
      {"upgrade-manager settings at their bounds", Failures(UpgradeManagerConfig{60, 240, 15, 10}), {}},
      {"upgrade-manager settings left out",
       Failures(UpgradeManagerConfig{}),
       {{"poll_interval", "min=1"}, {"download_timeout", "min=30"}, {"max_concurrent", "min=1"},
        {"failure_threshold", "min=1"}}},
      {"upgrade-manager settings beyond their bounds", Failures(UpgradeManagerConfig{61, 241, 16, 11}),
       {{"poll_interval", "max=60"}, {"download_timeout", "max=240"}, {"max_concurrent", "max=15"},
        {"failure_threshold", "max=10"}}},
      {"a schedule without a name", Failures(UpdateScheduleRequest{}), {}},
      {"a schedule name over the bound",
       Failures([&] { UpdateScheduleRequest r; r.Name = long_name; return r; }()), {{"name", "max=255"}}},
      {"a copy without a name", Failures(CopyRequest{}), {{"newName", "min=1"}}},
      {"an exporter filter change that keeps its name", Failures(ExporterFilter{}, {.partial = true}), {}},
  };
  // The lists must match in length and order too, so an extra failure, or the right ones in
  // another order, breaks the case.
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.what;
}

}  // namespace
}  // namespace tavrin::domain
