// Zeek package bundles over the real bundle store and sensor database, with
// archives the tests build: the routes of the bundle list, its records and
// files, uploads, changes, copies and deletions; a sensor's direct bundle
// through the proxy with a linked simulated appliance; and the input-file
// upload on behalf of a sensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/fileapi.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/linkedsensor.h"
#include "sensorapi/brobundle/brobundle.h"
#include "testing/archives.h"

namespace tavrin::sensorapi::app {
namespace bundle_cases {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::FormPart;
using testsupport::InvalidBody;

// A decode failure is recorded without stopping the test and v is returned as it stands, so a
// caller that can meet a non-object reply must check object_if() before dereferencing it. Replies
// compared through here match as values, so spacing in the text does not matter.
vxjson::JSONValue JSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// A bundle as the package manager writes it: the manifest and one metadata
// file per package.
std::string BundleBytes(const std::vector<std::string>& packages) {
  // The manifest text grows in the loop and goes in last, at the front, so manifest.txt is the
  // first member. {"alpha", "beta"} yields manifest.txt with "alpha = 1.0" and "beta = 1.0", then
  // alpha/zkg.meta and beta/zkg.meta.
  std::vector<testing::ArchiveMember> members;
  std::string manifest = "[bundle]\n";
  for (const auto& p : packages) {
    manifest += p + " = 1.0\n";
    members.push_back({p + "/zkg.meta", "[package]\ndescription = " + p + "\n"});
  }
  members.insert(members.begin(), {"manifest.txt", manifest});
  return testing::TarGz(members);
}

// A bundle store in the test's directory, made before the object.
struct WithBundles {
  // Owned here while the server holds a bare pointer to it, so this object has to outlive the
  // server.
  std::unique_ptr<brobundle::Manager> store;
  // The returned function captures this object's address: it must not move or die before the
  // server calls it. The database has to be in sv.DB by then, as the store is built on it.
  std::function<void(Services&)> Prepare(const std::filesystem::path& dir) {
    return [this, dir](Services& sv) {
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      auto m = brobundle::Manager::New(db, (dir / "bundles").string());
      // A fatal assertion would merely return from this lambda and let setup go on without a
      // store; the throw ends it with the store's own message.
      if (!m) throw std::runtime_error(m.error().Message());
      store = std::move(*m);
      sv.Bundles = store.get();
    };
  }
};

// Both tokens belong to org1 and differ in edit_bundles alone, so a refusal of the reader where
// the editor passes comes from the missing action and not from the tenant.
class BundleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = std::make_unique<APIServer>(bundles_.Prepare(dir_.path()));
    editor_ = s_->Mint({.actions = "list_bundles,edit_bundles", .tenant = "org1", .user = "editor"});
    reader_ = s_->Mint({.actions = "list_bundles", .tenant = "org1"});
  }
  // An empty token stands for the editor. The headers from MultipartRequest belong to that body
  // and must be sent with it.
  web::ClientResponse Put(const std::string& path, const std::vector<FormPart>& parts,
                          const std::string& token = "") {
    auto [body, headers] = testsupport::MultipartRequest(parts);
    return s_->Do("PUT", path, token.empty() ? editor_ : token, std::move(body), std::move(headers));
  }
  // Returns the new id, or 0 when the reply is no JSON object. A wrong status does not stop the
  // test here, so callers that depend on the bundle assert that the id is above 0.
  int64_t Upload(const std::string& name, const std::string& bytes) {
    auto r = Put("/sensor/bundle", {{"name", name}, {"description", "d"}, {"file", bytes, name + ".bundle"}});
    EXPECT_EQ(r.status, 201) << name << ": " << r.body;
    auto v = JSON(r.body);
    return v.object_if() ? v.object_if()->AsInt64("id") : 0;
  }

  // Members are destroyed in reverse order: the server first, then the store it points to, then
  // the directory holding the store's files. Reordering these declarations would leave the server
  // with a dangling pointer.
  testing::TempDir dir_;
  WithBundles bundles_;
  std::unique_ptr<APIServer> s_;
  std::string editor_, reader_;
};

TEST_F(BundleRoutes, UploadedBundleIsListedReadDownloadedAndDeleted) {
  const std::string bytes = BundleBytes({"alpha", "beta"});
  const int64_t id = Upload("Edge", bytes);
  ASSERT_GT(id, 0);
  auto list = s_->Do("GET", "/sensor/bundle", reader_);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = JSON(list.body);
  const auto* items = listed.array_if();
  // Fatal, because the next line dereferences the first element.
  ASSERT_TRUE(items && items->size() == 1) << list.body;
  const auto& item = *(*items)[0].object_if();
  EXPECT_EQ(item.AsString("name"), "Edge");
  EXPECT_EQ(item.AsString("tenantID"), "org1");
  EXPECT_EQ(item.Get("has-reference"), vxjson::JSONValue(false));
  // "alpha" occurs nowhere in the form's name or description, so finding it shows that the list
  // reports packages read from the archive.
  EXPECT_THAT(list.body, HasSubstr("alpha"));

  // Ids in any base the literal names; the texts of each route.
  const std::string hex = util::Sprintf("0x%x", id);
  EXPECT_EQ(JSON(s_->Do("GET", "/sensor/bundle/" + hex, reader_).body).object_if()->AsInt64("id"), id);
  auto file = s_->Do("GET", "/sensor/bundle/" + std::to_string(id) + "/file", reader_);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(std::string(file.headers.Get("Content-Type").value_or("")), "application/octet-stream");
  EXPECT_TRUE(file.body == bytes) << "the download is the upload, byte for byte";
  struct Bad {
    std::string method, path, body;
    std::string text;
  };
  // The texts differ by route, down to the final period, and are compared whole. The last row is a
  // well-formed id: 0x7fff is read as 32767, printed in decimal, and fails at the tenant lookup
  // because no such bundle exists.
  const std::vector<Bad> bad = {
      {"GET", "/sensor/bundle/abc", "", "Invalid bundle id"},
      {"GET", "/sensor/bundle/abc/file", "", "Invalid bundle id."},
      {"PUT", "/sensor/bundle/abc", "{}", "Bad bundle id parameter"},
      {"POST", "/sensor/bundle/abc/copy", "{}", "Invalid bundle id."},
      {"DELETE", "/sensor/bundle/abc", "", "Invalid bundle id"},
      {"GET", "/sensor/bundle/0x7fff", "", "resource bundle:32767's tenant id isn't found"},
  };
  for (const auto& k : bad) {
    auto r = s_->Do(k.method, k.path, editor_, k.body);
    EXPECT_EQ(r.body, ErrorBody(k.text)) << k.method << " " << k.path;
  }
  // The bundle still exists at this point, so the 403 comes from the reader's missing edit_bundles
  // and not from an unknown id.
  EXPECT_EQ(s_->Do("PUT", "/sensor/bundle/" + std::to_string(id), reader_, "{}").status, 403);

  // Deleting is repeatable: the first call removes the bundle, so its file answers 404, and the
  // second call still answers 204. An id that cannot be parsed is an error even for DELETE, as the
  // table above has it.
  EXPECT_EQ(s_->Do("DELETE", "/sensor/bundle/" + std::to_string(id), editor_).status, 204);
  EXPECT_EQ(JSON(s_->Do("GET", "/sensor/bundle", reader_).body), JSON("[]"));
  EXPECT_EQ(s_->Do("GET", "/sensor/bundle/" + std::to_string(id) + "/file", reader_).status, 404);
  EXPECT_EQ(s_->Do("DELETE", "/sensor/bundle/" + std::to_string(id), editor_).status, 204) << "gone already";
  // Looks for the key prefix alone, so the rest of the key and other audit records do not matter.
  bool audited = false;
  for (const auto& rec : s_->AuditRecords())
    if (rec.AsString("key").starts_with("BundleCreate")) audited = true;
  EXPECT_TRUE(audited);
}

TEST_F(BundleRoutes, UploadRefusals) {
  // Serves two checks: the name that "TAKEN" collides with, and the single bundle that must remain
  // when the refusals are done.
  ASSERT_GT(Upload("Taken", BundleBytes({"a"})), 0);
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    int status;
    std::string reply;
  };
  // Each form has one fault, so the reply can be tied to it. A missing name counts as empty and
  // fails min=1, while " \t" has two characters, passes that and fails notblank. The long values
  // are one over their bounds: 256 against 255 and 4097 against 4096.
  const std::vector<Case> cases = {
      {"not gzip", {{"name", "n1"}, {"file", "plain text", "x.bundle"}}, 400,
       ErrorBody("code=400, message=The provided file does not appear to be a valid bundle file")},
      {"no manifest", {{"name", "n2"}, {"file", testing::TarGz({{"a/zkg.meta", "[package]\n"}}), "x.bundle"}}, 400,
       ErrorBody("No manifest.txt file was found at the root of the package")},
      {"no file", {{"name", "n3"}}, 400, ErrorBody("Invalid form file")},
      {"imported name", {{"name", "imported:s-1"}, {"file", BundleBytes({"a"}), "x.bundle"}}, 400,
       ErrorBody("The specified bundle name clashes with the imported sensor bundle naming convention")},
      {"name in another case", {{"name", "TAKEN"}, {"file", BundleBytes({"a"}), "x.bundle"}}, 409,
       ErrorBody("TAKEN already exists")},
      {"no name", {{"file", BundleBytes({"a"}), "x.bundle"}}, 400, InvalidBody({{"name", "min=1"}})},
      {"a name of blanks", {{"name", " \t"}, {"file", BundleBytes({"a"}), "x.bundle"}}, 400,
       InvalidBody({{"name", "notblank"}})},
      {"a name over the bound", {{"name", std::string(256, 'n')}, {"file", BundleBytes({"a"}), "x.bundle"}}, 400,
       InvalidBody({{"name", "max=255"}})},
      {"a description over the bound",
       {{"name", "n4"}, {"description", std::string(4097, 'd')}, {"file", BundleBytes({"a"}), "x.bundle"}}, 400,
       InvalidBody({{"description", "max=4096"}})},
  };
  for (const auto& k : cases) {
    auto r = Put("/sensor/bundle", k.parts);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.body, k.reply) << k.name;
  }
  // A refused upload that had still left a record would raise this count above one.
  EXPECT_EQ(JSON(s_->Do("GET", "/sensor/bundle", reader_).body).array_if()->size(), 1u) << "nothing else stored";
}

TEST_F(BundleRoutes, ChangesCopiesAndDeletionsInUse) {
  const std::string bytes = BundleBytes({"a"});
  const int64_t one = Upload("One", bytes);
  // Holds the name that a rename and a copy below must collide with, and later becomes the bundle
  // a policy refers to.
  const int64_t two = Upload("Two", BundleBytes({"b"}));
  const std::string p1 = "/sensor/bundle/" + std::to_string(one);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The rows run in order against the same bundle. An empty object is accepted and changes nothing
  // that later rows depend on; the fourth row renames it to "Uno", and the refused rows after it
  // must leave that name alone. The last body carries a name of 2 << 20 = 2097152 characters and
  // must still be refused for the name's length, not as unreadable data.
  const std::vector<Case> changes = {
      {R"({"name":"Two"})", 409, ErrorBody("Bundle name is in use")},
      {R"({"name":"imported:x"})", 400,
       ErrorBody("The specified bundle name clashes with the imported sensor bundle naming convention")},
      {"{}", 200, R"({"message":"OK"})"},
      {R"({"name":"Uno","description":"first"})", 200, R"({"message":"OK"})"},
      {"[", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"name":""})", 400, InvalidBody({{"name", "min=1"}})},
      {util::Sprintf(R"({"name":"%s"})", std::string(2 << 20, 'n')), 400, InvalidBody({{"name", "max=255"}})},
  };
  for (const auto& k : changes) {
    auto r = s_->Do("PUT", p1, editor_, k.body);
    EXPECT_EQ(r.status, k.status) << k.body << ": " << r.body;
    EXPECT_EQ(JSON(r.body), JSON(k.reply)) << k.body;
  }
  EXPECT_EQ(JSON(s_->Do("GET", p1, reader_).body).object_if()->AsString("name"), "Uno");
  EXPECT_EQ(s_->Do("PUT", "/sensor/bundle/99999", editor_, R"({"name":"z"})").status, 404);

  auto copied = s_->Do("POST", p1 + "/copy", editor_, R"({"newName":"Copy"})");
  ASSERT_EQ(copied.status, 201) << copied.body;
  const int64_t copy = JSON(copied.body).object_if()->AsInt64("id");
  EXPECT_NE(copy, one);
  EXPECT_EQ(s_->Do("POST", p1 + "/copy", editor_, R"({"newName":"Two"})").status, 409);
  EXPECT_EQ(s_->Do("POST", p1 + "/copy", editor_, R"({"newName":""})").body, InvalidBody({{"newName", "min=1"}}));
  EXPECT_EQ(s_->Do("POST", p1 + "/copy", editor_, R"({"newName":"  "})").body, InvalidBody({{"newName", "notblank"}}));
  // Neither the copy made nor the ones refused may alter the source's name.
  EXPECT_EQ(JSON(s_->Do("GET", p1, reader_).body).object_if()->AsString("name"), "Uno");

  // The copy shares the source's file: either may go without the other's.
  EXPECT_EQ(s_->Do("DELETE", p1, editor_).status, 204);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary archives.
  EXPECT_TRUE(s_->Do("GET", "/sensor/bundle/" + std::to_string(copy) + "/file", reader_).body == bytes);

  // Named by a policy: kept.
  domain::Policy p;
  p.Name = "uses-two";
  p.TenantID = "org1";
  // This field is the reference that blocks the deletion. The policy is written straight to the
  // database, so no policy route takes part in the test.
  p.Bundle = two;
  p.Configuration = vxjson::JSONObject::New();
  p.CreatedBy = p.UpdatedBy = "seed";
  ASSERT_TRUE(s_->DB().AddPolicy(p));
  auto used = s_->Do("DELETE", "/sensor/bundle/" + std::to_string(two), editor_);
  EXPECT_EQ(used.body, ErrorBody("Bundle is in use"));
  // The same reference shows in the record: has-reference was false for the unreferenced bundle in
  // the first test and is true here.
  EXPECT_EQ(JSON(s_->Do("GET", "/sensor/bundle/" + std::to_string(two), reader_).body).object_if()->Get("has-reference"),
            vxjson::JSONValue(true));
}

TEST_F(BundleRoutes, TheSizeLimitIsTheStoresToTheByte) {
  // Real sizes: the limit passes to the store, which parses what it let
  // through and refuses one byte more as too large.
  const std::string at(static_cast<size_t>(brobundle::kMaxBundleSize), 'x');
  auto ok = Put("/sensor/bundle", {{"name", "big"}, {"file", at, "b.bundle"}});
  EXPECT_EQ(ok.body, ErrorBody("code=400, message=The provided file does not appear to be a valid bundle file"));
  auto over = Put("/sensor/bundle", {{"name", "bigger"}, {"file", at + "x", "b.bundle"}});
  EXPECT_EQ(over.body, ErrorBody("Bundle file too large"));
}

TEST_F(BundleRoutes, InputFileUploadForASensorNamedByTheReferer) {
  s_->Record("s-7", "org1");
  // The route needs no bundle or sensor action: edit_files is enough for the upload that succeeds
  // below.
  const std::string token = s_->Mint({.actions = "edit_files", .tenant = "org1"});
  // An empty referer leaves the header out altogether instead of sending it blank.
  auto post = [&](const std::string& referer, const std::vector<FormPart>& parts) {
    auto [body, headers] = testsupport::MultipartRequest(parts);
    if (!referer.empty()) headers.Set("Referer", referer);
    return s_->Do("POST", "/files", token, std::move(body), std::move(headers));
  };
  const std::vector<FormPart> file = {{"file", "10.0.0.1\tweb\n", "hosts.tsv"}};
  struct Case {
    std::string referer;
    std::vector<FormPart> parts;
    std::string text;
  };
  // The first four rows fail on the header itself: absent, without a sensor path, with a second
  // /sensor/ part, or with an empty id. The last two name a sensor properly and fail later, on the
  // missing file and on the sensor lookup.
  const std::vector<Case> refused = {
      {"", file, "Invalid or missing Referer header"},
      {"https://ui/catalog", file, "Invalid or missing Referer header"},
      {"https://ui/sensor/s-7/sensor/x", file, "Invalid or missing Referer header"},
      {"https://ui/sensor/", file, "Invalid or missing Referer header"},
      {"https://ui/sensor/s-7", {}, "A file must be specified"},
      {"https://ui/sensor/nobody", file, "sensor nobody isn't found"},
  };
  for (const auto& k : refused) {
    auto r = post(k.referer, k.parts);
    EXPECT_GE(r.status, 400) << k.referer;
    auto v = JSON(r.body);
    EXPECT_EQ(v.object_if() ? v.object_if()->AsString("message") : "", k.text) << k.referer << ": " << r.body;
  }
  // The sensor and the form are in order here; the blanks in the file's name are what is refused.
  auto blank = post("https://ui/sensor/s-7", {{"file", "x", "two words.txt"}});
  EXPECT_EQ(blank.status, 400) << blank.body;

  // A page below the sensor's own, such as /inputs, still names the sensor; compare the refused
  // /sensor/s-7/sensor/x.
  auto ok = post("https://ui/sensor/s-7/inputs", file);
  ASSERT_EQ(ok.status, 201) << ok.body;
  // The id arrives as a JSON string, hence the conversion before the database lookup.
  const std::string id = JSON(ok.body).object_if()->AsString("file_id");
  auto info = s_->DB().GetFileInfo(std::stoll(id));
  ASSERT_TRUE(info) << info.error().Message();
  // The stored name is the sensor's id, an underscore and the uploaded name: s-7 and hosts.tsv
  // give s-7_hosts.tsv.
  EXPECT_EQ(info->Name, "s-7_hosts.tsv");
  EXPECT_EQ(info->TenantID.value_or(""), "org1");
}

// ---- a sensor's direct bundle through the proxy

class SensorBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = testing::sensorsim::SensorModel::Typical(10, 4);
    model.inputs = "[]";
    l_ = std::make_unique<testsupport::LinkedSensor>("app-1", "org1", std::move(model), bundles_.Prepare(dir_.path()));
    // There is no edit_bundles here: changing a sensor's direct bundle goes by edit_sensors, even
    // though the upload creates a bundle in the store.
    editor_ = S().Mint({.actions = "list_sensors,edit_sensors,list_bundles", .tenant = "org1", .user = "editor"});
  }
  APIServer& S() { return l_->Server(); }
  // The query is appended as it stands, so it must bring its own "?". The file part is called
  // "bundle" on this route, where /sensor/bundle expects "file".
  web::ClientResponse Send(const std::string& method, const std::string& query, std::vector<FormPart> parts) {
    auto [body, headers] = testsupport::MultipartRequest(parts);
    return S().Do(method, "/sensor/instance/app-1/api/bro/packages/bundle" + query, editor_, std::move(body),
                  std::move(headers));
  }
  // Read from the database, not from a reply; 0 means the sensor has no direct bundle. The id
  // lookup is dereferenced unchecked, so app-1 must be registered.
  int64_t Direct() { return S().DB().GetSensorDirectBundleID(*S().DB().GetSensorID("app-1")); }
  // Asks the store itself, so a leftover bundle that no sensor links to would still show up.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& b : bundles_.store->List(std::nullopt)) out.push_back(b.Name);
    return out;
  }

  testing::TempDir dir_;
  // Declared before l_ so that the server inside it is destroyed first, while the store it points
  // to still exists.
  WithBundles bundles_;
  std::unique_ptr<testsupport::LinkedSensor> l_;
  std::string editor_;
};

TEST_F(SensorBundle, AnUploadReplacesTheSensorsOwnAndKeepsAnOperatorsBundle) {
  EXPECT_EQ(Send("PUT", "", {}).body, ErrorBody("Invalid form file"));
  EXPECT_EQ(Send("PUT", "?dry-run=true", {}).body, ErrorBody("Invalid form file"));
  // A dry run checks the form and answers success, but the store must stay empty afterwards.
  auto dry = Send("PUT", "?dry-run=true", {{"bundle", BundleBytes({"a"}), "mine.bundle"}});
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(JSON(dry.body), JSON(R"({"message":"success"})"));
  EXPECT_TRUE(Names().empty());
  auto broken = Send("PUT", "", {{"bundle", "plain", "mine.bundle"}});
  EXPECT_EQ(broken.body, ErrorBody("code=400, message=The provided file does not appear to be a valid bundle file"));

  // With the appliance linked, the change is answered 202 "pending" and Location points to where
  // its progress can be read. The same upload while disconnected answers 200 "success" further
  // down.
  auto first = Send("PUT", "", {{"bundle", BundleBytes({"a"}), "mine.bundle"}});
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(JSON(first.body), JSON(R"({"message":"pending"})"));
  EXPECT_THAT(std::string(first.headers.Get("Location").value_or("")),
              MatchesRegex(".*/sensor/instance/app-1/api/configuration/sync-status"));
  const int64_t firstID = Direct();
  ASSERT_NE(firstID, 0);
  ASSERT_THAT(Names(), ::testing::ElementsAre(MatchesRegex("uploaded:app-1_.{8}")));
  // Waits for the first change to settle, so that the second upload does not start in the middle
  // of it.
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  // A second upload: linked first, then the first one goes.
  auto second = Send("PUT", "", {{"bundle", BundleBytes({"b"}), "next.bundle"}});
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_NE(Direct(), firstID);
  EXPECT_EQ(Names().size(), 1u);
  EXPECT_FALSE(bundles_.store->Get(firstID));
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  // An operator's bundle as the direct one: replaced, kept in the store.
  fileapi::StringReader r(BundleBytes({"c"}));
  // Saved through the store under an ordinary name, unlike the "uploaded:app-1_" names that direct
  // uploads receive.
  auto op = bundles_.store->Save("Operators", "", std::string("org1"), "o.bundle", r, "seed");
  ASSERT_TRUE(op);
  domain::SensorCatalogItem item;
  item.UID = "app-1";
  item.BundleID = *op;
  item.UpdatedBy = "seed";
  ASSERT_TRUE(S().DB().UpdateSensor(item, domain::SensorTags::Keep));
  // From here on the appliance is away, so the upload and the removals change just the server's
  // side and are answered at once.
  l_->Disconnect();
  auto away = Send("PUT", "", {{"bundle", BundleBytes({"d"}), "d.bundle"}});
  EXPECT_EQ(away.status, 200) << away.body;
  EXPECT_EQ(JSON(away.body), JSON(R"({"message":"success"})"));
  EXPECT_TRUE(bundles_.store->Get(*op));

  // Removal: the uploaded one goes; none is left, and applied.
  const int64_t uploaded = Direct();
  auto removed = Send("DELETE", "", {});
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Direct(), 0);
  EXPECT_FALSE(bundles_.store->Get(uploaded));
  EXPECT_TRUE(bundles_.store->Get(*op));
  EXPECT_EQ(JSON(Send("DELETE", "", {}).body), JSON(R"({"message":"success"})")) << "nothing to remove";
  l_->Reconnect();
}

TEST_F(SensorBundle, ASignedBundleGoesToTheSensorItself) {
  // Both spellings of the path are scripted, so the answer does not depend on whether the
  // forwarded request ends in a slash.
  for (const char* path : {"/api/bro/packages/bundle", "/api/bro/packages/bundle/"})
    l_->Sensor().Script("PUT", path, {testing::sensorsim::Reply::JSON(200, R"({"message":"signed, taken"})")});
  // "signed bytes" is no archive and would be refused as an unsigned upload. Getting the scripted
  // message back shows that the request went on to the sensor, and the checks below that nothing
  // was stored or linked here.
  auto r = Send("PUT", "?signed=true", {{"bundle", "signed bytes", "s.bundle"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r.body), JSON(R"({"message":"signed, taken"})"));
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Direct(), 0);
}

TEST_F(SensorBundle, ASensorUnderAPolicyTakesItsBundleFromThePolicy) {
  // Must come before the requests: it is the policy that turns both the upload and the removal
  // into refusals. The archive itself is well formed, so the text cannot stem from its content.
  S().UnderPolicy("app-1", "org1");
  const std::string text = "bundle of sensor in a group with an assigned policy must be managed via the policy";
  EXPECT_EQ(Send("PUT", "", {{"bundle", BundleBytes({"a"}), "a.bundle"}}).body, ErrorBody(text));
  EXPECT_EQ(Send("DELETE", "", {}).body, ErrorBody(text));
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace bundle_cases
}  // namespace tavrin::sensorapi::app
