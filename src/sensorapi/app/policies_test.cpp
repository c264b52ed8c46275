// Policies over a real store: the reads with their file information and
// references, creation, copy and the policy made from a sensor, the full and
// the configuration update with what they publish, deletion and the editor's
// two checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "domain/defaultmeta.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "pkg/queue/testsupport/fakes.h"
#include "sensorapi/app/keyedlock.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/recordingqueue.h"
#include "sensorapi/app/testsupport/statements.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensordb/testsupport/policymeta.h"
#include "serversettings/serversettings.h"
#include "testing/archives.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::HasSubstr;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// Action lists minted into session tokens, comma separated. The editor's list is the base: the
// sharer adds edit_policies_shared, for policies of the tenant "shared", the global editor adds
// edit_global_policy, and the reader keeps the listing action alone.
constexpr std::string_view kPolicyEditor = "list_policies,edit_policies";
constexpr std::string_view kPolicySharer = "list_policies,edit_policies_shared,edit_policies";
constexpr std::string_view kGlobalEditor = "list_policies,edit_global_policy,edit_policies";
constexpr std::string_view kPolicyReader = "list_policies";

// A body that doesn't decode is recorded as a failure together with its text, but the test goes on
// with whatever the object holds, so expect follow-up failures from the checks that read it.
vxjson::JSONObject PolicyReply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// A store with a recording job queue and applier, and an editor's session.
class PolicyRoutes : public ::testing::Test {
 protected:
  // The derived fixtures inherit this, and googletest runs it once for each suite, so
  // InitDefaultMeta has to succeed when it is called again in the same process.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  // `more` adds services (a bundle store) before the API object is made.
  explicit PolicyRoutes(std::function<void(sensordb::OpenOptions&)> store = {},
                        std::function<void(Services&)> more = {}) {
    queue_.user = "tester";
    // The hook captures `more` by reference, and that parameter ends with this constructor. It may
    // therefore run only while APIServer is being built, and must not be kept for later.
    server_ = std::make_unique<APIServer>(
        [this, &more](Services& sv) {
          sv.Queue = &queue_;
          sv.ConfigManager = &applier_;
          // Calling an empty std::function throws, and `more` is empty for the plain fixture.
          if (more) more(sv);
        },
        std::move(store));
    // The default session belongs to org1, the tenant that most helpers store under, so what it
    // may see or change follows from the tenant given to each record.
    editor_ = server_->Mint({.actions = std::string(kPolicyEditor), .tenant = "org1"});
  }

  APIServer& S() { return *server_; }
  sensordb::SensorDB& DB() { return server_->DB(); }

  // A policy stored as is (no request checks), in the tenant; its id.
  int64_t Stored(const std::string& name, const std::string& tenant, vxjson::JSONObject config = {}) {
    // Goes straight to the store and so can hold what a request would be refused for, such as
    // another tenant's policy or a file id that names no file. AddPolicy fills in the ID that is
    // returned.
    domain::Policy p;
    p.Name = name;
    p.TenantID = tenant;
    // An omitted argument is an absent object, which is not the same as an empty one. It is
    // replaced so that the policy is stored with an empty configuration.
    p.Configuration = config.IsAbsent() ? vxjson::JSONObject::New() : std::move(config);
    p.CreatedBy = p.UpdatedBy = "seed";
    EXPECT_TRUE(DB().AddPolicy(p));
    return p.ID;
  }
  // Unlike Stored, this takes the whole request path, so the name, configuration and tenant checks
  // apply and the session's user becomes the creator.
  int64_t Created(const std::string& body, const std::string& token) {
    auto r = S().Do("POST", "/sensor/policy", token, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    return PolicyReply(r.body).AsInt64("id");
  }
  // Reads past the API, so passwords come back as stored and not masked. An unknown id is recorded
  // as a failure and gives an empty policy, which lets the caller's checks run without
  // dereferencing nothing.
  domain::Policy Read(int64_t id) {
    auto p = DB().GetPolicyByID(id);
    EXPECT_TRUE(p) << id;
    return p ? *p : domain::Policy{};
  }
  // A stored file of the store; its id.
  int64_t File(const std::string& store, const std::string& name, const std::string& text,
               const std::string& tenant = "org1") {
    // The text goes into the content directory first, and the File record is then made from what
    // that save returned. The id is 0 if the record can't be created. Configurations refer to the
    // file by this id written as a string.
    fileapi::StringReader r(text);
    auto saved = filemgr::SaveAndValidate(DB().Config().FileContentPath, r, store, name, true);
    EXPECT_TRUE(saved);
    auto f = DB().CreateFile(store, name, "test file", "seed", tenant, *saved);
    EXPECT_TRUE(f);
    return f ? f->ID : 0;
  }
  // The sensor has been polled: it published its parameters.
  void Polled(const std::string& uid) {
    // Two parameters are enough: bind_dn, which policies share, and system.name, which belongs to
    // one sensor and must not reach a policy made from it.
    fileapi::StringReader meta(sensordb::testsupport::MetaJSON(
        R"({"authentication.ldap.bind_dn":{"type":"string"},"system.name":{"type":"string"}})"));
    auto saved = filemgr::SaveFileIfNotExist(DB().Config().FileContentPath, meta);
    // A fatal check leaves only this helper, not the test that called it, so the caller still runs
    // on after a failure here.
    ASSERT_TRUE(saved);
    ASSERT_TRUE(DB().UpdateSensorMetadata(uid, saved->content));
  }
  // A sensor of org1 outside any group, polled once.
  domain::SensorCatalogItem PolledSensor(const std::string& uid, const std::string& name) {
    // The sensor has to exist before Polled, which attaches the metadata by UID. CreateSensor also
    // fills in the ID of `item`, which callers use to look up the sensor's bundle.
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.Name = name;
    item.TenantID = "org1";
    item.CreatedBy = item.UpdatedBy = "seed";
    item.GroupID = 0;
    EXPECT_TRUE(DB().CreateSensor(item)) << uid;
    Polled(uid);
    return item;
  }
  // A group that names a policy is what puts the policy in use: deletion refuses it, and the list
  // shows the group with its sensors. The result is 0 if the store refuses the group.
  int64_t Group(const std::string& name, std::optional<int64_t> policy) {
    domain::SensorGroup g;
    g.Name = name;
    g.TenantID = "org1";
    g.PolicyID = policy;
    g.CreatedBy = g.UpdatedBy = "seed";
    auto id = DB().AddSensorGroup(g);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // The policy named by the global group is the one that takes edit_global_policy to change, so a
  // test calls this before it sends its updates.
  void MakeGlobal(int64_t policy) {
    domain::GroupOfGroups g;
    g.PolicyID = policy;
    g.UpdatedBy = "seed";
    ASSERT_TRUE(DB().UpdateGlobalGroup(g));
  }

  // The server holds plain pointers to the queue and the applier. Both are declared before it so
  // that they are built earlier and destroyed later; moving server_ above them would leave it with
  // pointers to destroyed objects.
  testsupport::RecordingQueue queue_;
  pkg::queue::testsupport::FakeApplier applier_;
  std::unique_ptr<APIServer> server_;
  std::string editor_;
};

// The three documents are read from a store without policies or sensors, so what they show comes
// from defaults alone.
TEST_F(PolicyRoutes, ReadsOfTheEditorsDocuments) {
  auto list = S().Do("GET", "/sensor/policy/list", editor_);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n") << "no policies: an empty array, not null";

  auto meta = S().Do("GET", "/sensor/policy/metadata", editor_);
  ASSERT_EQ(meta.status, 200) << meta.body;
  auto m = PolicyReply(meta.body);
  // Only the presence of the keys is checked: the has- flags must be in the reply even when they
  // are false, as has-suricata is below.
  for (const char* key : {"configuration.metadata", "exporter.metadata", "zorpapcap.schema", "has-zorpapcap",
                          "has-suricata", "has-yara", "has-asset-classification"})
    EXPECT_TRUE(m.Contains(key)) << key;
  EXPECT_TRUE(m.AsObject("configuration.metadata").AsObject("properties").Contains("authentication.ldap.bind_dn"));
  EXPECT_FALSE(m.AsBoolean("has-suricata")) << "no sensor has Suricata";

  auto defaults = S().Do("GET", "/sensor/policy/defaults", editor_);
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  auto d = PolicyReply(defaults.body);
  // A password without a default of its own shows as not set.
  EXPECT_EQ(d.AsObject("config").Get("authentication.ldap.bind_password"), vxjson::JSONValue(false));
  EXPECT_TRUE(d.Contains("enabled-packages"));
}

// The counter comes first, so that it counts from the store's opening on.
struct Counted {
  // It sits in a base class of its own because bases are built before the members of the derived
  // class. As a member of PolicyListStatements it would not exist yet when PolicyRoutes receives
  // its options.
  testsupport::StatementCounter counter;
};

// Policies each followed by two groups of two sensors, the first of them
// naming a stored file, beside one policy whose file is gone.
class PolicyListStatements : public Counted, public PolicyRoutes {
 protected:
  // Counted is listed before PolicyRoutes among the bases, and that order is what makes `counter`
  // usable here.
  PolicyListStatements() : PolicyRoutes(counter.Options()) {}

  // Fills the half-open range [from, to). The names come from the index, so successive calls
  // should continue where the last one ended: (0, 1) and then (1, 12) give policies 00 to 11.
  void AddPolicies(int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = util::Sprintf("policy-%02d", i);
      vxjson::JSONObject config({{"bro.workers", i}});
      // Even indexes name a file of their own. Among 0 to 11 these are 0, 2, 4, 6, 8 and 10, which
      // is where the six entries with file information come from.
      if (i % 2 == 0) config.Set("zorpapcap-file-id", std::to_string(File("zorpapcap", name + ".json", "{}")));
      // Indexes divisible by three go to the tenant "shared", here 0, 3, 6 and 9, and the rest to
      // org1. The org1 editor must see both kinds in one list.
      const int64_t policy = Stored(name, i % 3 ? "org1" : "shared", std::move(config));
      for (int g = 0; g < 2; ++g) {
        const int64_t group = Group(util::Sprintf("%s-group-%d", name, g), policy);
        for (int m = 0; m < 2; ++m) {
          domain::SensorCatalogItem sensor;
          sensor.UID = sensor.Name = util::Sprintf("%s-%d-%d", name, g, m);
          sensor.TenantID = "org1";
          sensor.GroupID = group;
          // Derived from the UID, so that no two sensors carry the same token.
          sensor.TetheringToken = "tok-" + sensor.UID;
          sensor.CreatedBy = sensor.UpdatedBy = "seed";
          ASSERT_TRUE(DB().CreateSensor(sensor));
        }
      }
    }
  }
  // The statements of one list request (the session's first use is not
  // counted) and its reply.
  std::pair<int64_t, std::string> List() {
    S().Do("GET", "/sensor/policy/list", editor_);
    // The counter runs from the opening of the store, so one request's cost is the difference
    // around it.
    const int64_t before = counter.count.load();
    auto r = S().Do("GET", "/sensor/policy/list", editor_);
    EXPECT_EQ(r.status, 200) << r.body;
    return {counter.count.load() - before, r.body};
  }
};

// Measures the list request at 2 policies and again at 13. A statement issued per policy, group,
// sensor or file would make the second count larger. The second half then compares each entry with
// the detail, so that a cheaper read can't pass by showing less.
TEST_F(PolicyListStatements, DoNotGrowWithThePoliciesAndEachEntryIsTheDetailsRead) {
  // A policy whose file record is gone shows no file information.
  Stored("gone-file", "org1", vxjson::JSONObject({{"zorpapcap-file-id", "9999"}}));
  // The first policy already has a file, groups and sensors. The statements that run only when
  // such records exist are thus part of the first count, and the two counts can be compared for
  // equality.
  AddPolicies(0, 1);
  const auto [few, fewBody] = List();
  AddPolicies(1, 12);
  const auto [many, manyBody] = List();
  // Without this, a counter that isn't connected would pass the equality below with 0 on both
  // sides.
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few);

  // Each entry carries what the detail shows for the same fields; the
  // detail reads its files one at a time.
  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(manyBody, list)) << manyBody;
  // Twelve numbered policies and the one whose file is gone.
  ASSERT_EQ(list.size(), 13u);
  // Keys that the detail fills and the list leaves out or shows as null. They are skipped in both
  // directions of the comparison, so a new member that only the detail shows has to be added here.
  const std::set<std::string> detailOnly = {
      "configuration.metadata", "exporter.metadata",  "packages.metadata", "zorpapcap.schema",
      "file-contents",          "suricataPolicy",     "tenants",           "yaraRuleset",
      "inputCollection",        "caBundleCollection", "intelCollection",   "resourceCollection"};
  size_t withFiles = 0, members = 0;
  for (const auto& entry : list) {
    const auto* item = entry.object_if();
    ASSERT_NE(item, nullptr);
    const int64_t id = item->AsInt64("id");
    auto detail = PolicyReply(S().Do("GET", "/sensor/policy/" + std::to_string(id), editor_).body);
    // This direction compares the values, encoded to text so that nested objects and arrays count
    // too. It can't notice a key that the list lacks, which is why the detail's keys are walked as
    // well.
    for (const auto& [key, value] : *item) {
      if (detailOnly.contains(key)) continue;
      EXPECT_EQ(vxjson::MustEncode(value), vxjson::MustEncode(detail.Get(key))) << id << " " << key;
    }
    for (const auto& [key, value] : detail) {
      if (!detailOnly.contains(key)) {
        EXPECT_TRUE(item->Contains(key)) << id << " " << key;
      }
    }
    if (item->Contains("file-info")) ++withFiles;
    // An entry without a group array adds nothing. Sensors are counted across all groups to prove
    // that the nested lists are filled, since two replies that were both empty would also agree.
    if (const auto* groups = item->Get("groups").array_if())
      for (const auto& g : *groups) members += g.object_if()->Get("sensors").array_if()->size();
  }
  EXPECT_EQ(withFiles, 6u) << "the even policies; not the one whose file is gone";
  // 12 policies with 2 groups of 2 sensors each make 48. The policy without a file has no groups.
  EXPECT_EQ(members, 12u * 2 * 2);
}

// Sends one creation per rule and then reads two of the accepted policies back from the store,
// because the reply alone doesn't show how the values were converted.
TEST_F(PolicyRoutes, CreationChecksNameConfigurationTenantAndReferences) {
  // Stored with a capital letter, so that the "default" of the first case is a conflict only if
  // names are compared without regard to case.
  ASSERT_EQ(Created(R"({"name": "Default"})", editor_) > 0, true);
  domain::FileCollection intel;
  intel.Name = "feeds";
  intel.Type = std::string(domain::CollectionIntel);
  intel.TenantID = "org1";
  intel.CreatedBy = intel.UpdatedBy = "seed";
  // An intel collection, later offered as an input collection to provoke the type conflict. Its ID
  // is filled in by this call.
  ASSERT_TRUE(DB().AddFileCollection(intel));

  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: a created policy
  };
  // The lengths sit past their limits: 4097 characters against 4096 for the description, and 2 <<
  // 20, or 2097152, against 255 for the name. Even a name that long must get the validation reply.
  // For packages, null is accepted where the number 1 is refused. The names p2 and p3 are looked
  // up again below.
  const std::vector<Case> cases = {
      {R"({"name": "default"})", 409, ErrorBody("A policy with name default already exists")},
      {R"({"name": ""})", 400, InvalidBody({{"name", "min=1"}})},
      {R"({"name": " \t "})", 400, InvalidBody({{"name", "notblank"}})},
      {util::Sprintf(R"({"name": "%s"})", std::string(2 << 20, 'n')), 400, InvalidBody({{"name", "max=255"}})},
      {util::Sprintf(R"({"name": "p0", "description": "%s"})", std::string(4097, 'd')), 400,
       InvalidBody({{"description", "max=4096"}})},
      {R"({"name": 5})", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"name": "p1", "packages.enabled": {"x": 1}})", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"name": "p2", "packages.enabled": {"x": null}, "bundle.id": 0})", 200, ""},
      {R"({"name": "p3", "configuration": {"authentication.ldap.bind_dn": "cn=x", "bro.intel.expire_days": "9"}})",
       200, ""},
      {R"({"name": "p4", "file-contents": {"bogus": "x"}})", 400, ErrorBody("Unknown file-contents - bogus")},
      {R"({"name": "p5", "tenantID": "shared"})", 403, ""},
      {util::Sprintf(R"({"name": "p6", "inputCollectionID": %d})", intel.ID), 409, ""},
  };
  for (const auto& c : cases) {
    auto r = S().Do("POST", "/sensor/policy", editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // An empty reply only means that the body isn't compared. That holds for the created policies,
    // but also for the 403 and 409 cases at the end of the table.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // The wrong collection type is named in the store's own words.
  auto wrong = S().Do("POST", "/sensor/policy", editor_,
                      util::Sprintf(R"({"name": "p7", "inputCollectionID": %d})", intel.ID));
  // The quotes are expected with backslashes because the raw JSON body is searched, not the
  // decoded message.
  EXPECT_THAT(wrong.body, HasSubstr("has type \\\"INTEL\\\", wanted \\\"INPUT\\\"")) << wrong.body;

  // A configuration that fails its types answers with every refused key.
  auto bad = S().Do("POST", "/sensor/policy", editor_,
                    R"({"name": "p8", "configuration": {"bro.intel.expire_days": "soon", "no.such.key": 1}})");
  EXPECT_EQ(bad.status, 400);
  auto b = PolicyReply(bad.body);
  // The check doesn't stop at the first bad key: a value of the wrong type and an unknown key are
  // named in one message, and "errors" has a member for the key it refused.
  EXPECT_EQ(b.AsString("message"), "Invalid configuration - bro.intel.expire_days, no.such.key");
  EXPECT_TRUE(b.AsObject("errors").Contains("no.such.key")) << bad.body;

  // p3 sent expire_days as the string "9". The store must hold the number 9, so the conversion
  // happens before the policy is saved.
  auto stored = DB().GetPolicyByName("p3");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->TenantID, std::optional<std::string>("org1")) << "the session's tenant";
  EXPECT_EQ(stored->CreatedBy, "tester");
  EXPECT_EQ(stored->Configuration.Get("bro.intel.expire_days"), vxjson::JSONValue::Number("9"))
      << "stored converted to its type";
  EXPECT_FALSE(DB().GetPolicyByName("p2")->Bundle) << "bundle 0 is none";
  EXPECT_TRUE(queue_.Published().empty()) << "a new policy reaches no sensor";
}

// Follows one policy through the detail and the list. The policy is stored directly, with the file
// ids as strings in its configuration, and both replies must resolve them to file records.
TEST_F(PolicyRoutes, DetailShowsFilesReferencesAndHidesPasswords) {
  const int64_t rules = File("suricata", "suricata.rules", "alert ip any any -> any any (sid:1;)");
  const int64_t zpcap = File("zorpapcap", "zorpapcap_rules.json", R"({"rules": []})");
  const int64_t id = Stored("shown", "org1",
                            vxjson::JSONObject({{"suricata-file-id", std::to_string(rules)},
                                                {"zorpapcap-file-id", std::to_string(zpcap)},
                                                {"authentication.ldap.bind_password", "s3cret"}}));
  auto r = S().Do("GET", "/sensor/policy/" + std::to_string(id), editor_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("s3cret")));
  auto d = PolicyReply(r.body);
  // A stored password is replaced by true, meaning that one is set. The defaults show false for a
  // password that isn't set.
  EXPECT_EQ(d.AsObject("configuration").Get("authentication.ldap.bind_password"), vxjson::JSONValue(true));
  // The same file appears twice in the detail: under file-info by its configuration key, and as
  // suricata-file on its own.
  EXPECT_EQ(d.AsObject("file-info").AsObject("suricata-file-id").AsInt64("id"), rules);
  EXPECT_EQ(d.AsObject("suricata-file").AsInt64("id"), rules);
  EXPECT_EQ(d.AsObject("file-contents").AsString("zorpapcap-file-id"), R"({"rules": []})");
  EXPECT_FALSE(d.AsObject("file-contents").Contains("suricata-file-id")) << "only the capture rules' text";
  // The policy refers to none of these, and each one has to read as null.
  for (const char* key : {"suricataPolicy", "yaraRuleset", "inputCollection", "caBundleCollection",
                          "intelCollection", "resourceCollection"})
    EXPECT_TRUE(d.Get(key).IsNull()) << key;
  EXPECT_TRUE(d.Get("tenants").array_if()) << "the detail lists its VLAN tenants";
  EXPECT_TRUE(d.Contains("configuration.metadata"));

  // The list shows the file information but no contents and no metadata.
  auto list = S().Do("GET", "/sensor/policy/list", editor_);
  ASSERT_EQ(list.status, 200);
  vxjson::JSONArray arr;
  ASSERT_TRUE(vxjson::Decode(list.body, arr));
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(arr.size(), 1u);
  const auto& item = *arr[0].object_if();
  EXPECT_TRUE(item.AsObject("file-info").Contains("zorpapcap-file-id"));
  EXPECT_FALSE(item.Contains("file-contents"));
  EXPECT_TRUE(item.Get("configuration.metadata").IsNull());
  EXPECT_TRUE(item.Get("tenants").IsNull());

  // A value that is no file id shows no file.
  const int64_t odd = Stored("odd", "org1", vxjson::JSONObject({{"suricata-file-id", "zero"}}));
  // The policy is still readable: an id that doesn't parse, here "zero", drops the file members
  // and doesn't fail the request.
  auto o = PolicyReply(S().Do("GET", "/sensor/policy/" + std::to_string(odd), editor_).body);
  EXPECT_FALSE(o.Contains("file-info"));
  EXPECT_FALSE(o.Contains("suricata-file"));
}

// Gives a policy three collections of different types and checks which fileInfo keys the detail
// makes of them. The lambdas build the records through the store, and the ids they obtain tie the
// policy to its collections and files.
TEST_F(PolicyRoutes, DetailShowsCollectionsByTheirKeyRules) {
  auto collection = [&](const std::string& name, std::string_view type) {
    domain::FileCollection c;
    c.Name = name;
    c.Type = std::string(type);
    c.TenantID = "org1";
    c.CreatedBy = c.UpdatedBy = "seed";
    EXPECT_TRUE(DB().AddFileCollection(c));
    return c.ID;
  };
  // Has no return value because ASSERT_TRUE needs a function that returns void.
  auto entry = [&](int64_t collection, const std::string& name, int64_t file) {
    domain::FileCollectionData d;
    d.FileCollectionID = collection;
    d.Name = name;
    d.FileID = file;
    d.CreatedBy = d.UpdatedBy = "seed";
    ASSERT_TRUE(DB().AddFileCollectionData(d));
  };
  const int64_t intel = collection("intel feeds", domain::CollectionIntel);
  // Two entries with the same header line but different rows. The reply must nevertheless show a
  // single intel key.
  entry(intel, "one.dat", File("intel", "one.dat", "#fields\tindicator\n1.2.3.4"));
  entry(intel, "two.dat", File("intel", "two.dat", "#fields\tindicator\n5.6.7.8"));
  const int64_t input = collection("inputs", domain::CollectionInput);
  entry(input, "a.dat", File("input", "a.dat", "a"));
  entry(input, "b.dat", File("input", "b.dat", "b"));
  const int64_t resources = collection("resources", domain::CollectionResource);
  std::vector<int64_t> sources;
  // Every source gets a file, so what separates the four is the enabled flag and the metadata.
  // Empty `metadata` leaves the record's Metadata untouched.
  auto source = [&](const std::string& name, bool enabled, const std::string& metadata) {
    domain::FileSource src;
    src.Alias = name;
    src.Name = name;
    src.Type = "resource";
    src.Enabled = enabled;
    src.TenantID = "org1";
    src.FileID = File("resource", name, "k,v\n");
    if (!metadata.empty()) {
      EXPECT_TRUE(vxjson::Decode(metadata, src.Metadata));
    }
    src.CreatedBy = src.UpdatedBy = "seed";
    ASSERT_TRUE(DB().AddFileSource(src));
    sources.push_back(src.ID);
  };
  // Each source after the first fails one condition: off.csv is disabled, bare.csv has no
  // metadata, and other.csv has metadata without a service. Only assets.csv meets them all.
  source("assets.csv", true, R"({"service": "asset-classification"})");
  source("off.csv", false, "");
  source("bare.csv", true, "");
  source("other.csv", true, R"({"kind": "x"})");
  // All four are linked, so any that are missing from the reply were dropped when the reply was
  // built.
  ASSERT_TRUE(DB().AssociateFileCollectionToFileSources(resources, "seed", sources));

  // Built by hand because Stored has no way to set the collection ids.
  domain::Policy p;
  p.Name = "collected";
  p.TenantID = "org1";
  p.Configuration = vxjson::JSONObject::New();
  p.IntelCollectionID = intel;
  p.InputCollectionID = input;
  p.ResourceCollectionID = resources;
  p.CreatedBy = p.UpdatedBy = "seed";
  ASSERT_TRUE(DB().AddPolicy(p));
  auto r = S().Do("GET", "/sensor/policy/" + std::to_string(p.ID), editor_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = PolicyReply(r.body);
  // Returns the fileInfo keys in the order the reply holds them, so the comparisons below fix the
  // order as well as the names.
  auto keys = [&](const char* member) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d.AsObject(member).AsObject("fileInfo")) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // The intel collection delivers one merged file: one entry.
  EXPECT_EQ(keys("intelCollection"), V{"intel-file-id"});
  // An input key is "input-file-id." and the entry's name, so a.dat gives input-file-id.a.dat. The
  // parentheses around V keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(keys("inputCollection"), (V{"input-file-id.a.dat", "input-file-id.b.dat"}));
  // Only an enabled source with a file and a named service.
  EXPECT_EQ(keys("resourceCollection"), V{"resource-file-id.asset-classification.assets.csv"});
  // A collection that is set brings its name along; the CA bundle collection was never set and
  // stays null.
  EXPECT_EQ(d.AsObject("intelCollection").AsString("name"), "intel feeds");
  EXPECT_TRUE(d.Get("caBundleCollection").IsNull());
}

// Covers an id that doesn't parse, a policy of another tenant and a policy without any tenant. The
// three answers differ in status: 400, 403 and 404.
TEST_F(PolicyRoutes, DetailRefusals) {
  const int64_t theirs = Stored("theirs", "org2");
  // Plain SQL names only the Name column, leaving a policy with no tenant recorded. It exists, yet
  // its detail answers 404, with a message about the missing tenant and not about the policy.
  DB().Exec("INSERT INTO Policy (Name) VALUES ('orphan')");
  const std::string orphan = sensordb::testsupport::Texts(DB(), "SELECT ID FROM Policy WHERE Name='orphan'").front();
  struct Case {
    std::string path;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/sensor/policy/x1", 400, ErrorBody("Unable to parse ID")},
      {"/sensor/policy/" + std::to_string(theirs), 403,
       ErrorBody(util::Sprintf("policy %d is not accessible", theirs))},
      {"/sensor/policy/" + orphan, 404, ErrorBody("resource policy:" + orphan + "'s tenant id isn't found")},
  };
  for (const auto& c : cases) {
    auto r = S().Do("GET", c.path, editor_);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.path;
  }
}

// Runs a chain of updates on one policy, checking the store and the number of published messages
// after each, then turns to what the reply and the audit records reveal about passwords.
TEST_F(PolicyRoutes, UpdateKeepsAbsentFieldsAndPublishesOnce) {
  const int64_t schedule = 0;
  (void)schedule;
  const int64_t id = Created(
      R"({"name": "full", "description": "d", "enableSuricataVLAN": true,
          "configuration": {"authentication.ldap.bind_dn": "cn=a", "authentication.ldap.bind_password": "old-pw"}})",
      editor_);
  struct Case {
    std::string body;
    std::function<void(const domain::Policy&)> check;
  };
  // The order matters, since each case starts from what the one before it left. The second expects
  // the name "renamed" from the first, and the last expects the password that creation stored. A
  // new case belongs at the end, or must restore what the later ones rely on.
  const std::vector<Case> cases = {
      {R"({"name": "renamed"})",
       [](const domain::Policy& p) {
         EXPECT_EQ(p.Name, "renamed");
         EXPECT_EQ(p.Description, std::optional<std::string>("d"));
         EXPECT_TRUE(p.EnableSuricataVLAN);
         EXPECT_EQ(p.Configuration.AsString("authentication.ldap.bind_dn"), "cn=a");
       }},
      {R"({"name": "", "description": null})",
       [](const domain::Policy& p) {
         EXPECT_EQ(p.Name, "renamed") << "an empty name keeps the stored one";
         EXPECT_EQ(p.Description, std::optional<std::string>("d")) << "null keeps the description";
       }},
      {R"({"enableSuricataVLAN": false, "upgradeScheduleID": null})",
       [](const domain::Policy& p) {
         EXPECT_FALSE(p.EnableSuricataVLAN);
         EXPECT_EQ(p.UpgradeScheduleID.value_or(0), 0);
       }},
      {R"({"configuration": {"authentication.ldap.bind_dn": null, "bro.intel.expire_days": 3}})",
       [](const domain::Policy& p) {
         EXPECT_FALSE(p.Configuration.Contains("authentication.ldap.bind_dn")) << "null removes the key";
         EXPECT_EQ(p.Configuration.AsInt64("bro.intel.expire_days"), 3);
         EXPECT_EQ(p.Configuration.AsString("authentication.ldap.bind_password"), "old-pw");
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = S().Do("PUT", "/sensor/policy/" + std::to_string(id), editor_, cases[i].body);
    // Fatal, because the cases after a failed update would be checked against the wrong starting
    // state.
    ASSERT_EQ(r.status, 200) << cases[i].body << ": " << r.body;
    cases[i].check(Read(id));
    // Creation publishes nothing, so the count starts at 0, and case i must leave exactly i + 1
    // messages.
    EXPECT_EQ(queue_.Published().size(), i + 1) << "one policy update per change";
  }
  for (const auto& ids : queue_.Published()) EXPECT_EQ(ids, std::vector<int64_t>{id});

  // The reply shows what changes, never a password in clear.
  auto r = S().Do("PUT", "/sensor/policy/" + std::to_string(id), editor_,
                  R"({"configuration": {"authentication.ldap.bind_password": "new-pw"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Both passwords end in "-pw", so this one search covers the old value and the new one.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("-pw")));
  auto reply = PolicyReply(r.body);
  EXPECT_EQ(reply.AsObject("configuration.old").Get("authentication.ldap.bind_password"), vxjson::JSONValue(true));
  EXPECT_TRUE(reply.Contains("configuration.delta"));
  // The masking concerns the reply alone; the store holds the new password itself.
  EXPECT_EQ(Read(id).Configuration.AsString("authentication.ldap.bind_password"), "new-pw");
  // All records are joined into one text. Finding "cn=a" in it first shows that request bodies are
  // really recorded, without which the absence of passwords would prove nothing.
  std::string audited;
  for (const auto& rec : S().AuditRecords()) audited += vxjson::MustEncode(vxjson::JSONValue(rec));
  EXPECT_THAT(audited, HasSubstr("cn=a")) << "the bodies are recorded";
  EXPECT_THAT(audited, ::testing::Not(HasSubstr("-pw"))) << "but no password in them";

  // A removed key is listed as removed.
  auto removed = S().Do("PUT", "/sensor/policy/" + std::to_string(id), editor_,
                        R"({"configuration": {"bro.intel.expire_days": null}})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The reply names the removed keys in a list. The newline at the end comes from the encoder and
  // is not part of the value.
  EXPECT_EQ(vxjson::MustEncode(PolicyReply(removed.body).Get("configuration.deletions")),
            "[\"bro.intel.expire_days\"]\n");
  EXPECT_FALSE(Read(id).Configuration.Contains("bro.intel.expire_days"));
}

// First come the updates that must be refused, none of which may publish anything, then the ones
// that succeed. The queue's size is followed through the whole test: 0 after the refusals, then 1,
// and 2 after the configuration update.
TEST_F(PolicyRoutes, UpdateRefusalsAndDryRun) {
  const int64_t id = Created(R"({"name": "target", "configuration": {"authentication.ldap.bind_dn": "cn=a"}})",
                             editor_);
  const int64_t global = Created(R"({"name": "global"})", editor_);
  // Has to come before the table, whose global cases expect a 403 for an editor without the extra
  // action.
  MakeGlobal(global);
  const std::string path = "/sensor/policy/" + std::to_string(id);
  struct Case {
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string message;
  };
  const std::string global_editor = S().Mint({.actions = std::string(kGlobalEditor), .tenant = "org1"});
  // Package switches accept only booleans and null, so of the four sent, 1 and the string "true"
  // are refused and named. The global policy is guarded on the /config path too, even for an empty
  // configuration. The name of 256 characters is one over the limit.
  const std::vector<Case> cases = {
      {path, "{nope", editor_, 400, "Unable to deserialize payload data"},
      {path, "[1]", editor_, 400, "Unable to deserialize payload data"},
      {path, R"({"name": 7})", editor_, 400, "Unable to deserialize request data"},
      {path, R"({"packages.enabled": {"a": 1, "b": "true", "c": null, "d": false}})", editor_, 400,
       "Invalid packages - a, b"},
      {path, R"({"configuration": {"no.such.key": 1}})", editor_, 400, "Invalid configuration - no.such.key"},
      {"/sensor/policy/" + std::to_string(global), R"({"name": "g2"})", editor_, 403,
       "Only authorized users can edit the current global policy"},
      {"/sensor/policy/" + std::to_string(global) + "/config", R"({"configuration": {}})", editor_, 403,
       "Only authorized users can edit the current global policy"},
      {"/sensor/policy/abc", R"({})", editor_, 400, "Unable to parse ID"},
      // Another policy's name, in any letter case, is a conflict.
      {path, R"({"name": "GLOBAL"})", editor_, 409, "policy \"GLOBAL\" already exists"},
      // Left out, the name is kept; sent, it is checked.
      {path, R"({"name": "   "})", editor_, 400, "Invalid request data"},
      {path, util::Sprintf(R"({"name": "%s"})", std::string(256, 'n')), editor_, 400, "Invalid request data"},
  };
  for (const auto& c : cases) {
    auto r = S().Do("PUT", c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(PolicyReply(r.body).AsString("message"), c.message) << c.body;
  }
  EXPECT_TRUE(queue_.Published().empty());
  // With "edit_global_policy" the global policy may be changed.
  EXPECT_EQ(S().Do("PUT", "/sensor/policy/" + std::to_string(global), global_editor, R"({"name": "g2"})").status, 200);
  // This one message is the base for the counts that follow.
  EXPECT_EQ(queue_.Published().size(), 1u);

  // A dry run answers the change and leaves store, file store and queue.
  const auto files_before = sensordb::testsupport::Texts(DB(), "SELECT COUNT(*) FROM File");
  // The body combines a new name, a changed setting and the text of a rules file, so that each of
  // the places checked below would show a trace if the dry run wrote anything.
  auto dry = S().Do("PUT", path + "?dry-run=true", editor_,
                    R"({"name": "never", "configuration": {"authentication.ldap.bind_dn": "cn=b"},
                        "file-contents": {"zorpapcap-file-id": "{\"rules\": []}"}})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The reply still describes the change, with the value from before it under configuration.old.
  EXPECT_EQ(PolicyReply(dry.body).AsObject("configuration.old").AsString("authentication.ldap.bind_dn"), "cn=a");
  EXPECT_EQ(Read(id).Name, "target");
  EXPECT_EQ(Read(id).Configuration.AsString("authentication.ldap.bind_dn"), "cn=a");
  EXPECT_EQ(sensordb::testsupport::Texts(DB(), "SELECT COUNT(*) FROM File"), files_before);
  // Still the one message of the global policy's update.
  EXPECT_EQ(queue_.Published().size(), 1u);

  // A configuration update changes the configuration alone.
  auto cfg = S().Do("PUT", path + "/config", editor_, R"({"configuration": {"authentication.ldap.bind_dn": "cn=c"}})");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(Read(id).Configuration.AsString("authentication.ldap.bind_dn"), "cn=c");
  EXPECT_EQ(Read(id).Name, "target");
  EXPECT_EQ(queue_.Published().size(), 2u);

  // A failed publish answers 500; the change is stored.
  queue_.refusals = 1;
  auto down = S().Do("PUT", path, editor_, R"({"description": "after"})");
  EXPECT_EQ(down.status, 500);
  // The store is written before the message is published, so a caller that gets this 500 must not
  // conclude that nothing changed.
  EXPECT_EQ(Read(id).Description, std::optional<std::string>("after"));
}

// Three policies with a group on the middle one show how far a list deletion gets. Single
// deletions then confirm the state it left.
TEST_F(PolicyRoutes, DeletionStopsAtAPolicyInUse) {
  const int64_t a = Created(R"({"name": "a"})", editor_);
  const int64_t b = Created(R"({"name": "b"})", editor_);
  const int64_t c = Created(R"({"name": "c"})", editor_);
  Group("users-of-b", b);
  // The ids are handled in the order given, and the deletions already done are not taken back: a
  // goes, b is refused because of its group, and c is never tried.
  auto list = S().Do("DELETE", "/sensor/policy/list", editor_, util::Sprintf("[%d, %d, %d]", a, b, c));
  EXPECT_EQ(list.status, 409);
  EXPECT_EQ(list.body, ErrorBody("Policy is in use"));
  EXPECT_FALSE(DB().GetPolicyByID(a)) << "deleted before the failure";
  EXPECT_TRUE(DB().GetPolicyByID(b));
  EXPECT_TRUE(DB().GetPolicyByID(c)) << "not reached";
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/" + std::to_string(b), editor_).status, 409);
  // Nothing refers to c, so it can be deleted singly although the list request stopped before it.
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/" + std::to_string(c), editor_).status, 204);
  // Deleting what isn't there succeeds, so repeating a deletion does no harm. An empty list is
  // accepted in the same way, whereas an object in place of the array is a 400.
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/99999", editor_).status, 204) << "an unknown id";
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/list", editor_, "[]").status, 204);
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/list", editor_, "{}").status, 400);
}

// Both checks serve the editor before anything is saved. They answer 200 when they could be
// carried out and keep errors for an unknown policy or a body of the wrong shape.
TEST_F(PolicyRoutes, PasswordCheckAndValidation) {
  const int64_t id = Created(R"({"name": "checked"})", editor_);
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // Id 0 is accepted although no policy has it, while any other unknown id, such as 99999, is a
  // 404. In the last case propName is a number, which fails to decode.
  const std::vector<Case> pw = {
      {"/sensor/policy/0/pwcheck", R"({"propName": "authentication.ldap.bind_password", "password": "x"})", 200},
      {"/sensor/policy/" + std::to_string(id) + "/pwcheck",
       R"({"propName": "authentication.ldap.bind_password", "password": "x"})", 200},
      {"/sensor/policy/99999/pwcheck", R"({"propName": "k", "password": "x"})", 404},
      {"/sensor/policy/1/pwcheck", R"({"propName": 3})", 400},
  };
  for (const auto& c : pw) EXPECT_EQ(S().Do("PUT", c.path, editor_, c.body).status, c.status) << c.path << c.body;

  const std::string path = "/sensor/policy/" + std::to_string(id) + "/validation";
  auto ok = S().Do("POST", path, editor_, R"({"config": {"authentication.ldap.bind_dn": "cn=x"}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  auto bad = S().Do("POST", path, editor_, R"({"config": {"no.such.key": 1}})");
  // A refused configuration is still a 200. The verdict is in the body: an empty object when all
  // is well, otherwise "errors" by key. Callers can't go by the status.
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(PolicyReply(bad.body).AsObject("errors").Contains("no.such.key")) << bad.body;
  EXPECT_EQ(S().Do("POST", "/sensor/policy/99999/validation", editor_, R"({"config": {}})").body,
            ErrorBody("Policy not found"));
  EXPECT_EQ(Read(id).Configuration.size(), 0u) << "a validation stores nothing";
}

// Copies a policy whose description, VLAN switch, configuration and packages are all set, so that
// a field lost on the way shows up as a difference.
TEST_F(PolicyRoutes, CopyTakesEverythingButNameAndDescription) {
  const int64_t src = Created(
      R"({"name": "source", "description": "kept?", "enableSuricataVLAN": true,
          "configuration": {"authentication.ldap.bind_dn": "cn=s"}, "packages.enabled": {"vantrel:intel": true}})",
      editor_);
  // Only the name is sent, so everything else in the copy comes from the source or from a default.
  auto r = S().Do("POST", "/sensor/policy/" + std::to_string(src) + "/copy", editor_, R"({"name": "copied"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto copy = Read(PolicyReply(r.body).AsInt64("id"));
  EXPECT_EQ(copy.Description, std::optional<std::string>("")) << "no description given: an empty one";
  EXPECT_TRUE(copy.EnableSuricataVLAN);
  EXPECT_EQ(copy.TenantID, std::optional<std::string>("org1"));
  EXPECT_EQ(copy.Configuration.AsString("authentication.ldap.bind_dn"), "cn=s");
  EXPECT_EQ(copy.Packages, Read(src).Packages);
  // The creator is the session's user, as for a newly created policy.
  EXPECT_EQ(copy.CreatedBy, "tester");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const int64_t theirs = Stored("theirs", "org2");
  // The name follows the same rules as at creation, and "COPIED" conflicts with the "copied" made
  // above. Both ends of the copy are checked for access: the source, which belongs to org2 in one
  // case, and the target tenant, "shared" in another.
  const std::vector<Case> cases = {
      {"/sensor/policy/" + std::to_string(src) + "/copy", R"({"name": "COPIED"})", 409,
       ErrorBody("A policy with name COPIED already exists")},
      {"/sensor/policy/" + std::to_string(src) + "/copy", R"({"name": ""})", 400, InvalidBody({{"name", "min=1"}})},
      {"/sensor/policy/" + std::to_string(src) + "/copy", R"({"name": "  "})", 400,
       InvalidBody({{"name", "notblank"}})},
      {"/sensor/policy/" + std::to_string(src) + "/copy",
       util::Sprintf(R"({"name": "c", "description": "%s"})", std::string(4097, 'd')), 400,
       InvalidBody({{"description", "max=4096"}})},
      {"/sensor/policy/99999/copy", R"({"name": "n"})", 404, ErrorBody("Policy not found")},
      {"/sensor/policy/" + std::to_string(theirs) + "/copy", R"({"name": "n"})", 403, ""},
      {"/sensor/policy/" + std::to_string(src) + "/copy", R"({"name": "n", "tenantID": "shared"})", 403, ""},
  };
  for (const auto& c : cases) {
    auto got = S().Do("POST", c.path, editor_, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << c.body << ": " << got.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(got.body, c.reply);
    }
  }
}

// Makes a sensor with two settings of its own, turns it into a policy and checks which of them
// arrive. The refusals run first and store nothing, so the name used afterwards is still free.
TEST_F(PolicyRoutes, FromASensorTakesItsDesiredStateButNeverTheCapturePackage) {
  domain::SensorCatalogItem item;
  item.UID = "uid-src";
  item.Name = "src";
  item.TenantID = "org1";
  item.CreatedBy = item.UpdatedBy = "seed";
  item.GroupID = 0;
  // One setting that a policy can hold and one that is particular to the sensor; only the first
  // may be carried over.
  item.Exceptions = vxjson::JSONObject({{"authentication.ldap.bind_dn", "cn=sensor"}, {"system.name", "src"}});
  ASSERT_TRUE(DB().CreateSensor(item));
  Polled("uid-src");
  // The sensor is created, polled and then updated with the same item. The check after it confirms
  // that the desired configuration holds the setting, so that a later mismatch points to the route
  // and not to this preparation.
  ASSERT_TRUE(DB().UpdateSensor(item, domain::SensorTags::Keep));
  ASSERT_EQ(DB().GetSensorDesiredConfigByUID("uid-src")->AsString("authentication.ldap.bind_dn"), "cn=sensor");

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // An empty name has a message of its own on this route, unlike the "min=1" reply of plain
  // creation, while blank and overlong names answer as they do there.
  const std::vector<Case> cases = {
      {R"({"sensor-uid": "uid-src", "name": ""})", 400, ErrorBody("Invalid request data: policy name is empty")},
      {R"({"sensor-uid": "uid-src", "name": " "})", 400, InvalidBody({{"name", "notblank"}})},
      {util::Sprintf(R"({"sensor-uid": "uid-src", "name": "%s"})", std::string(256, 'n')), 400,
       InvalidBody({{"name", "max=255"}})},
      {R"({"sensor-uid": "nobody", "name": "n"})", 404, ErrorBody("Sensor not found")},
      {R"({"sensor-uid": 1})", 400, ErrorBody("Unable to deserialize request data")},
  };
  for (const auto& c : cases) {
    auto r = S().Do("POST", "/sensor/policy/from-sensor", editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.reply);
  }
  auto r = S().Do("POST", "/sensor/policy/from-sensor", editor_,
                  R"({"sensor-uid": "uid-src", "name": "from-src", "description": "made"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto p = Read(PolicyReply(r.body).AsInt64("id"));
  EXPECT_EQ(p.Configuration.AsString("authentication.ldap.bind_dn"), "cn=sensor");
  EXPECT_FALSE(p.Configuration.Contains("system.name")) << "a sensor's own setting is no policy's";
  EXPECT_EQ(p.Description, std::optional<std::string>("made"));
  EXPECT_FALSE(p.Bundle) << "a sensor without a bundle of its own gives none";
  EXPECT_FALSE(p.Packages.Contains("vantrel:zorpapcap"));
  // Names conflict regardless of case here as well: "from-src" was stored just above.
  EXPECT_EQ(S().Do("POST", "/sensor/policy/from-sensor", editor_, R"({"sensor-uid": "uid-src", "name": "FROM-SRC"})")
                .status,
            409);
}

// The sensor is pointed at one bundle after another with plain SQL. The flag TavrinManagesBundleID
// tells whether the server chose the bundle, in which case its id is reused, or whether it came
// from the sensor, in which case a file has to be opened.
TEST_F(PolicyRoutes, FromASensorWithABundleOfItsOwn) {
  auto item = PolledSensor("uid-b", "b");
  // The capture package is switched on to show that it is left out. The second package is there to
  // show that switches are otherwise carried over.
  item.PkgExceptions.Set("vantrel:zorpapcap", true);
  item.PkgExceptions.Set("local-detect", true);
  ASSERT_TRUE(DB().UpdateSensor(item, domain::SensorTags::Keep));
  // Adds a bundle record, gives it to org1 and makes it the sensor's bundle, replacing the one
  // from the last call. No file is written, so the record may carry any file name. The result is
  // the new record's id.
  auto bundle = [&](const std::string& name, const std::string& file, bool managed) {
    DB().Exec("INSERT INTO BroBundle (Name, Filename, CreatedBy, UpdatedBy) VALUES (?, ?, 'seed', 'seed')",
              {name, file});
    const std::string id = sensordb::testsupport::Texts(DB(), "SELECT ID FROM BroBundle WHERE Name = ?", {name})[0];
    DB().Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('bundle', ?, 'org1')", {id});
    DB().Exec("UPDATE Sensor SET BundleID = ?, TavrinManagesBundleID = ? WHERE UID = 'uid-b'",
              {std::stoll(id), managed ? 1 : 0});
    return std::stoll(id);
  };

  // The server's own choice of bundle is named again, and nothing is copied.
  const int64_t managed = bundle("ops bundle", "ops_1.bundle", true);
  auto r = S().Do("POST", "/sensor/policy/from-sensor", editor_, R"({"sensor-uid": "uid-b", "name": "kept"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto p = Read(PolicyReply(r.body).AsInt64("id"));
  // The same id, not that of a copy.
  EXPECT_EQ(p.Bundle, std::optional<int64_t>(managed));
  // Neither the switch nor its configuration twin, which would bring the
  // switch back.
  EXPECT_FALSE(p.Packages.Contains("vantrel:zorpapcap")) << "never the capture package";
  // The configuration key repeats the package name with the colon turned into a dot:
  // vantrel:zorpapcap becomes bro.pkgs.vantrel.zorpapcap.loaded.
  EXPECT_FALSE(p.Configuration.Contains("bro.pkgs.vantrel.zorpapcap.loaded"));
  EXPECT_TRUE(p.Packages.Contains("local-detect")) << ::testing::PrintToString(p.Packages.map());

  // A file name the sensor reported is opened only as a plain name in the
  // bundle directory.
  for (const std::string name : {"../outside.bundle", "/etc/passwd", ".."}) {
    // Passing false marks the bundle as not chosen by the server, which is what leads the route to
    // the file name.
    bundle("imported:" + name, name, false);
    auto refused =
        S().Do("POST", "/sensor/policy/from-sensor", editor_, R"({"sensor-uid": "uid-b", "name": "escaped"})");
    EXPECT_EQ(refused.status, 500) << name << ": " << refused.body;
    // Nothing may be left behind by the failure. The rounds also share the name "escaped", so a
    // policy stored in one would turn the next answer into a conflict.
    EXPECT_FALSE(DB().GetPolicyByName("escaped")) << name;
  }
}

// The bundle store the server runs with, made before the API object that
// takes it (a base class, so it exists before PolicyRoutes' constructor).
struct BundleStoreHolder {
  // Declared before the manager so that the directory outlives it. The whole struct in turn is
  // destroyed after PolicyRoutes, whose server keeps a plain pointer to the manager.
  testing::TempDir bundle_dir;
  std::unique_ptr<brobundle::Manager> bundles;
};

// Runs the server with a real bundle manager over a temporary directory, for routes that read and
// write bundle files.
class PolicyRoutesWithBundles : protected BundleStoreHolder, public PolicyRoutes {
 protected:
  PolicyRoutesWithBundles()
      : PolicyRoutes({}, [this](Services& sv) {
          // The manager needs the repository found in the services, so it can't be made before the
          // server's setup reaches this hook.
          auto store = brobundle::Manager::New(sv.ConfigRepo, bundle_dir.path().string());
          // Fatal googletest checks can't be used in a constructor. Throwing stops the test before
          // a server without its bundles is used.
          if (!store) throw std::runtime_error(store.error().Message());
          bundles = std::move(*store);
          // The services only borrow the manager; `bundles` keeps the ownership.
          sv.Bundles = bundles.get();
        }) {
    // The route opens the sensor's file where the store keeps it, as the
    // server configures both from one setting.
    S().Sensors().BundleDirectoryPath = bundle_dir.path().string();
  }
};

// Imports a bundle for the sensor, makes a policy from the sensor, and then compares the two
// bundles in their record, file and content.
TEST_F(PolicyRoutesWithBundles, FromASensorCopiesTheBundleItImportedIntoANewNamedBundle) {
  const auto item = PolledSensor("uid-own", "own");
  // What the configuration manager stores when it downloads a sensor's own
  // bundle: an "imported:" record that becomes the sensor's bundle.
  const std::string bytes = testing::TarGz({{"manifest.txt", "[bundle]\nalpha = 1.0\n"},
                                            {"alpha/zkg.meta", "[package]\ndescription = the first\n"}});
  fileapi::StringReader content(bytes);
  auto imported = bundles->SaveOrUpdateImported("uid-own", std::string("org1"), content);
  ASSERT_TRUE(imported) << imported.error().Message();
  auto info = DB().GetSensorBundleInfoBySensorID(item.ID);
  // Two questions at once: whether the read succeeded, and whether it found a bundle for the
  // sensor.
  ASSERT_TRUE(info && *info);
  // Together with the next check this establishes the case under test: the sensor uses the
  // imported record, and the server did not choose it.
  ASSERT_EQ((*info)->BundleID, std::optional<int64_t>(*imported));
  ASSERT_FALSE((*info)->TavrinManagesBundleID);

  auto r = S().Do("POST", "/sensor/policy/from-sensor", editor_,
                  R"({"sensor-uid": "uid-own", "name": "own copy", "description": "from the lab"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto p = Read(PolicyReply(r.body).AsInt64("id"));
  ASSERT_TRUE(p.Bundle);
  EXPECT_NE(*p.Bundle, *imported) << "the policy names a copy, never the sensor's own record";

  const auto made = bundles->Get(*p.Bundle);
  ASSERT_TRUE(made);
  // The name is the policy's name followed by " Bundle".
  EXPECT_EQ(made->Name, "own copy Bundle");
  EXPECT_EQ(made->Description, "from the lab");
  EXPECT_EQ(made->TenantID, std::optional<std::string>("org1")) << "the sensor's tenant";
  EXPECT_EQ(made->CreatedBy, "tester");
  // With a shared file the policy would depend on whatever later happens to the sensor's bundle.
  EXPECT_NE(made->Filename, bundles->Get(*imported)->Filename) << "a file of its own";
  ASSERT_TRUE(made->Metadata);
  EXPECT_EQ(made->Metadata->Packages.count("alpha"), 1u) << "the copy's packages were read from its file";
  auto file = bundles->OpenFileStream(*p.Bundle);
  ASSERT_TRUE(file);
  auto copied = fileapi::ReadAll(*file);
  // Closed before the result is checked, so that a failed read doesn't leave the stream open.
  file->Close();
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, bytes);

  // The sensor keeps its own bundle, and the store's reload agrees.
  EXPECT_EQ((*DB().GetSensorBundleInfoBySensorID(item.ID))->BundleID, std::optional<int64_t>(*imported));
  // A second manager over the same database and directory knows only what was written there, so
  // this shows that the copy is not merely held in the first manager's memory.
  auto reloaded = brobundle::Manager::New(&DB(), bundle_dir.path().string());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Get(*p.Bundle)->Name, "own copy Bundle");
  EXPECT_TRUE((*reloaded)->Get(*imported));
}

// Sends the same kinds of request with tokens of different rights. The reader may list but not
// change, and creating for the tenant "shared" needs more than the editor has.
TEST_F(PolicyRoutes, ChangesNeedTheEditingActions) {
  const std::string reader = S().Mint({.actions = std::string(kPolicyReader), .tenant = "org1"});
  EXPECT_EQ(S().Do("GET", "/sensor/policy/list", reader).status, 200);
  EXPECT_EQ(S().Do("POST", "/sensor/policy", reader, R"({"name": "x"})").status, 403);
  // No policy exists at this point, and an editor would get 204 for an unknown id. The 403 shows
  // that the right is checked regardless of whether the policy is there.
  EXPECT_EQ(S().Do("DELETE", "/sensor/policy/1", reader).status, 403);
  const std::string sharer = S().Mint({.actions = std::string(kPolicySharer), .tenant = "org1"});
  EXPECT_EQ(S().Do("POST", "/sensor/policy", sharer, R"({"name": "x"})").status, 200);
  // A shared policy needs the sharing right and several organisations.
  {
    // The setting is global to the process and would carry over to later tests, so it is switched
    // back at the end of the block. The checks in between are non-fatal for that reason: a fatal
    // one would leave the test before the reset.
    auto rec = serversettings::NewPropertySet();
    rec.MultipleOrgEnable.SetValue(true);
    serversettings::Global().Merge(nullptr, rec, false);
    // Several organisations are enabled here, so what this session lacks is the sharing action
    // alone.
    EXPECT_EQ(S().Do("POST", "/sensor/policy", editor_, R"({"name": "s1", "tenantID": "shared"})").status, 403);
    EXPECT_EQ(S().Do("POST", "/sensor/policy", sharer, R"({"name": "s2", "tenantID": "shared"})").status, 200);
    rec.MultipleOrgEnable.SetValue(false);
    serversettings::Global().Merge(nullptr, rec, false);
  }
  EXPECT_EQ(DB().GetPolicyByName("s2")->TenantID, std::optional<std::string>("shared"));
  auto keys = std::vector<std::string>();
  for (const auto& rec : S().AuditRecords()) keys.push_back(rec.AsString("key"));
  // Successful creations leave an audit record under this key.
  EXPECT_THAT(keys, ::testing::Contains("PolicyCreateSucceeded")) << ::testing::PrintToString(keys);
}

// Eight threads take the same key 200 times each, 1600 holds in all, while counters watch for
// overlap. The rest checks that different keys are independent and that an unused key takes no
// room.
TEST(KeyedMutex, OneHolderPerKeyAndSlotsGoWithTheirLastHolder) {
  KeyedMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        // The key is held until the end of this pass of the loop, so the counting below lies
        // entirely within the hold.
        KeyedMutex::Hold h(m, 7);
        // With a working lock `inside` goes from 0 to 1 and back, and `now` is 1 every time. A
        // second holder at the same moment would read 2, which `most` is there to keep.
        const int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1) << "one holder of key 7 at a time";
  // Slots must vanish with their last holder, or the table would grow with every key ever used.
  EXPECT_EQ(m.Size(), 0u);
  // Another key is not held up by a holder of the first.
  KeyedMutex::Hold first(m, 1);
  // Key 1 is held by this thread throughout. If the keys blocked each other, the join below would
  // never return, so a fault shows as a hang and not as a failed check.
  std::thread other([&] { KeyedMutex::Hold second(m, 2); });
  other.join();
  // Only the slot of key 1 is left, since the other thread gave up key 2 before it ended.
  EXPECT_EQ(m.Size(), 1u);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
