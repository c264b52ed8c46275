// The offline image routes over the real image manager, the configuration
// manager's image operations and a fresh sensor database; images made by
// xorriso with their metadata file.
#include <cerrno>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/fileapi.h"
#include "lib/vxsync/pool.h"
#include "offlineupdates/imp/mgr.h"
#include "offlineupdates/testsupport/images.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/fulldisk.h"
#include "sensorapi/configuration/manager.h"
#include "sensordb/sensordb.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::app {
namespace {

namespace fs = std::filesystem;
namespace cfg = sensorapi::configuration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::FormPart;
using testsupport::FullDisk;

// Sends requests through an in-process API server and checks each outcome in up to four places:
// the reply, the files in the image directory, the OfflineImage rows and the audit records. The
// fixture wires one image manager into both the API and the configuration manager, so an upload
// going through one is found by a download going through the other. Set-up runs from the I/O pool
// to the managers to the token, and teardown undoes it in an order that keeps borrowed objects
// alive. The single-sensor test stands outside the fixture, since its server needs another mode,
// and repeats the same wiring by hand.
class ImageRoutes : public ::testing::Test {
 protected:
  ImageRoutes() {
    io_.Start();
    server_ = std::make_unique<APIServer>(
        [this](Services& s) {
          // Services holds the database through its repository interface while the configuration
          // manager needs the concrete SensorDB, hence the cast.
          auto* db = dynamic_cast<sensordb::SensorDB*>(s.DB);
          cfgmgr_ = std::make_unique<cfg::Manager>(*db, nullptr, io_, handlers_, cfg::ManagerOptions{});
          // The services get a bare pointer and the fixture keeps ownership, so cfgmgr_ has to
          // outlive server_.
          s.Manager = cfgmgr_.get();
        },
        nullptr,
        [this](SensorAPI& api) {
          // DataPath is the parent directory: the images land in its "offline-updates"
          // subdirectory, which Stored() lists. A failure throws because a gtest ASSERT cannot
          // return from a constructor.
          auto m = offlineupdates::imp::Mgr::New({.DataPath = images_.path().string()});
          if (!m) throw std::runtime_error(m.error().Message());
          images_mgr_ = *m;
          // Hands the image manager to the configuration manager too, which works because the
          // first callback has already filled s.Manager.
          api.SetOfflineUpdateImageMgr(images_mgr_);
        });
    token_ = server_->Mint({.actions = "list_offline_updates,edit_offline_updates"});
  }
  // The manager is stopped while the server still exists, then the server goes before the manager
  // it points to. The pool is stopped and joined last, as the manager was built on it.
  ~ImageRoutes() override {
    cfgmgr_->Stop();
    server_.reset();
    cfgmgr_.reset();
    io_.Stop();
    io_.Join();
  }

  web::ClientResponse Do(std::string_view method, std::string_view path, std::string body = {}) {
    return server_->Do(method, path, token_, std::move(body));
  }
  // A part is written as field name, content, file name; an empty file name makes a plain text
  // field. The headers must travel with the body they were made for, since they carry the boundary
  // that separates the parts.
  web::ClientResponse Put(const std::vector<FormPart>& parts) {
    auto [body, headers] = testsupport::MultipartRequest(parts);
    return server_->Do("PUT", "/sensor-update/images", token_, std::move(body), std::move(headers));
  }
  // An image file's bytes, made with its metadata file.
  std::string Image(const std::string& name, std::string_view version = "4.2") {
    // The image is built in work_, apart from the store in images_, so that Stored() sees uploads
    // alone. The second entry gives it 70000 bytes of payload beside the metadata file.
    auto path = offlineupdates::testsupport::MakeImage(
        work_, name,
        {{"offline_update_metadata.json", offlineupdates::testsupport::Metadata(version)},
         {"B/D7/7C05208B8AFA635F44FF52708C.DAT", std::string(70000, 'd')}});
    // A failed build is recorded without ending the test, and the caller gets an empty string
    // instead of bytes.
    EXPECT_TRUE(path) << (path ? "" : path.error().Message());
    return path ? testing::ReadFile(*path) : "";
  }
  web::ClientResponse Upload(const std::string& name, std::string_view version = "4.2") {
    return Put({{"file", Image(name, version), name}});
  }
  // Reads the rows directly rather than through the list route, so a test of activation does not
  // depend on the route's encoding.
  std::vector<std::string> Enabled() {
    std::vector<std::string> out;
    auto all = server_->DB().GetOfflineImagesMetadata();
    EXPECT_TRUE(all);
    if (all)
      for (const auto& m : *all)
        if (m.Enabled) out.push_back(m.Name);
    return out;
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared. A
  // missing directory would throw.
  std::vector<std::string> Stored() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(images_.path() / "offline-updates"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A sensor whose offline update is under way (in progress).
  void SensorUpdating(const std::string& uid) {
    // One such sensor makes Active + Waiting equal 1 in checkUsageAndForceMode, which is what
    // blocks activation and deletion. An ASSERT failing here leaves this helper, not the calling
    // test.
    auto& db = server_->DB().DB();
    ASSERT_TRUE(db.ExecRC("INSERT INTO Sensor (UID, UpdatedBy) VALUES (?, 'tester')", {uid}));
    ASSERT_TRUE(db.ExecRC("INSERT INTO SensorUpdate (UID, Updating, UpdateStatus, IsOfflineUpdate) VALUES (?, 1, 4, 1)",
                          {uid}));
  }
  // Keeps the order of the records, so a test can check the sequence as well as the content.
  std::vector<std::string> AuditKeys() {
    std::vector<std::string> keys;
    for (const auto& rec : server_->AuditRecords()) keys.push_back(rec.AsString("key"));
    return keys;
  }

  // Members are destroyed in reverse order, so the server goes before the managers and these
  // before the pools and directories. That order also serves when the constructor throws, as the
  // destructor's body does not run then.
  testing::TempDir work_, images_;
  vxsync::IoPool io_{2, "image-test"};
  vxsync::BlockingPool handlers_{4, 1 << 10};
  std::unique_ptr<cfg::Manager> cfgmgr_;
  std::shared_ptr<offlineupdates::ImageMgr> images_mgr_;
  std::unique_ptr<APIServer> server_;
  std::string token_;
};

// Takes a.iso through its whole life while b.iso stays, to show that activation and deletion touch
// just the image that was named.
TEST_F(ImageRoutes, UploadListDownloadActivateDelete) {
  auto empty = Do("GET", "/sensor-update/images/metadata");
  EXPECT_EQ(empty.status, 200);
  // An empty store lists as an empty array, not as null; the encoder ends the body with a newline.
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_THAT(empty.headers.Get("Content-Type").value_or(""), HasSubstr("schema=collection"));

  // A text field before the file: the file part is stored.
  const std::string bytes = Image("a.iso");
  // The client's path "../tmp/a.iso" is cut to "a.iso" before the handler uses it: the reply, the
  // stored file and the audit record all carry the short name.
  auto up = Put({{"note", "release candidate", ""}, {"file", bytes, "../tmp/a.iso"}});
  ASSERT_EQ(up.status, 200) << up.body;
  vxjson::JSONObject md;
  ASSERT_TRUE(vxjson::Decode(up.body, md));
  EXPECT_EQ(md.AsString("name"), "a.iso");
  EXPECT_EQ(md.AsString("os.version"), "4.2");
  // Uploading does not activate: the image stays disabled until the PATCH request.
  EXPECT_FALSE(md.AsBoolean("enabled"));
  EXPECT_EQ(Stored(), std::vector<std::string>{"a.iso"});
  ASSERT_EQ(Upload("b.iso", "4.3").status, 200);

  auto list = Do("GET", "/sensor-update/images/metadata");
  EXPECT_THAT(list.body, HasSubstr("\"a.iso\""));
  EXPECT_THAT(list.body, HasSubstr("\"b.iso\""));

  auto got = Do("GET", "/sensor-update/images/a.iso");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type").value_or(""), "application/x-iso9660-image");
  EXPECT_EQ(got.body, bytes);

  auto on = Do("PATCH", "/sensor-update/images/b.iso/activate");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"message\":\"OK\"}\n");
  EXPECT_EQ(Enabled(), std::vector<std::string>{"b.iso"});
  // The handler looks the name up before it enables anything, so a wrong name leaves the row of
  // b.iso as it was.
  auto unknown = Do("PATCH", "/sensor-update/images/nope.iso/activate");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, ErrorBody("offline image not found"));
  EXPECT_EQ(Enabled(), std::vector<std::string>{"b.iso"}) << "the enabled image stays";

  auto del = Do("DELETE", "/sensor-update/images/a.iso");
  ASSERT_EQ(del.status, 200);
  EXPECT_THAT(del.body, HasSubstr("\"a.iso\""));
  EXPECT_EQ(Stored(), std::vector<std::string>{"b.iso"});
  // A repeated deletion finds nothing to remove and answers 204 with no body, so a client may
  // retry it.
  auto again = Do("DELETE", "/sensor-update/images/a.iso");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");

  auto keys = AuditKeys();
  // Six changes, six records, and none for the GET requests in between. The activation answered
  // 404 counts as failed, while the deletion answered 204 counts as succeeded.
  EXPECT_THAT(keys, ElementsAre("SensorSoftwareImageUploadSucceeded", "SensorSoftwareImageUploadSucceeded",
                                "SensorSoftwareImageActivateSucceeded", "SensorSoftwareImageActivateFailed",
                                "SensorSoftwareImageDeleteSucceeded", "SensorSoftwareImageDeleteSucceeded"));
  bool form_seen = false;
  for (const auto& rec : server_->AuditRecords())
    if (rec.AsObject("audit_event").AsObject("form_data").AsString("file") == "a.iso") form_seen = true;
  EXPECT_TRUE(form_seen) << "the upload's record names the file";
}

// What the list shows of stored rows: an image that names no version it
// upgrades lists an empty list, and one whose creation date does not read
// is listed without a date rather than dated 0001-01-01.
TEST_F(ImageRoutes, TheListShowsOnlyWhatTheRowsSay) {
  // The rows are written by SQL so that the test chooses the column values itself: an empty
  // SupportedVersions in one, an unreadable CreationDate in the other.
  auto& db = server_->DB().DB();
  ASSERT_TRUE(
      db.ExecRC("INSERT INTO OfflineImage (Name, Enabled, OSName, OSVersion, CreationDate, SupportedVersions) "
                "VALUES ('bare.iso', 0, 'os', '4.2', '2024-03-05 14:07:09 +0000 UTC', '')"));
  ASSERT_TRUE(
      db.ExecRC("INSERT INTO OfflineImage (Name, Enabled, OSName, OSVersion, CreationDate, SupportedVersions) "
                "VALUES ('undated.iso', 0, 'os', '4.2', 'yesterday', '4.1')"));
  auto list = Do("GET", "/sensor-update/images/metadata");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("0001-01-01")));
  vxjson::JSONArray images;
  ASSERT_TRUE(vxjson::Decode(list.body, images)) << list.body;
  ASSERT_EQ(images.size(), 2u) << list.body;
  std::map<std::string, vxjson::JSONObject> by_name;
  // The images are indexed by name, so the test does not depend on the order of the list.
  for (const auto& image : images)
    if (const auto* o = image.object_if()) by_name[o->AsString("name")] = *o;
  // Must hold before the lookups below: operator[] would add an empty object for a missing name,
  // and the check that "undated.iso" has no date would then pass for nothing.
  ASSERT_TRUE(by_name.contains("bare.iso") && by_name.contains("undated.iso")) << list.body;
  EXPECT_EQ(vxjson::MustEncode(by_name["bare.iso"].Get("supported.versions")), "[]\n");
  EXPECT_TRUE(by_name["bare.iso"].Contains("creation_date")) << list.body;
  EXPECT_FALSE(by_name["undated.iso"].Contains("creation_date")) << list.body;
}

// Follows a name from the URL to the file: the raw segment is trimmed, decoded as a query
// component, and then has to pass as the name of one file.
TEST_F(ImageRoutes, Names) {
  ASSERT_EQ(Upload("a b.iso").status, 200);
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" : the image's bytes
  };
  // "%20" and "+" both decode to a blank, so two spellings reach "a b.iso". In "a%2Fb.iso" the
  // segment is cut out before decoding, so the slash appears afterwards and the name rule refuses
  // it. The name of 3004 characters passes that rule and is merely not found.
  const std::vector<Case> cases = {
      {"a%20b.iso", 200, ""},
      {"a+b.iso", 200, ""},
      // Blanks are trimmed as written, before decoding: escaped ones stay.
      // A name no image has is not found, not a failure.
      {"%20a%20b.iso%20", 404, ErrorBody("no offline update image currently loaded")},
      {"a%2Fb.iso", 400, ErrorBody("can't extract the image name")},
      {"%2F", 400, ErrorBody("can't extract the image name")},
      {"%00", 400, ErrorBody("can't extract the image name")},
      {"a%0Ab.iso", 400, ErrorBody("can't extract the image name")},
      {"..", 400, ErrorBody("can't extract the image name")},
      {"%2E%2E", 400, ErrorBody("can't extract the image name")},
      {"missing.iso", 404, ErrorBody("no offline update image currently loaded")},
      {std::string(3000, 'x') + ".iso", 404, ErrorBody("no offline update image currently loaded")},
  };
  for (const auto& tc : cases) {
    // Made anew for every case, so a log line of one case cannot be taken for another's.
    testing::LogCapture log;
    auto r = Do("GET", "/sensor-update/images/" + tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    if (tc.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/x-iso9660-image") << tc.path;
    } else {
      EXPECT_EQ(r.body, tc.body) << tc.path;
    }
    if (tc.status == 404) {
      // An absent image has to leave by the handler's ErrNoImage branch; this line is written by
      // the branch for real failures, which answers with an internal error.
      EXPECT_TRUE(log.Matching("failed to access offline image file: ").empty()) << "no failure is logged";
    }
  }
  // The deletion and the activation read the name the same way.
  EXPECT_EQ(Do("DELETE", "/sensor-update/images/a%2Fb.iso").body, ErrorBody("can't extract the image name"));
  EXPECT_EQ(Do("PATCH", "/sensor-update/images/%00/activate").body, ErrorBody("can't extract the image name"));
  // The row is looked up by the decoded name, so "a+b.iso" enables the image stored as "a b.iso".
  EXPECT_EQ(Do("PATCH", "/sensor-update/images/a+b.iso/activate").status, 200);
  EXPECT_EQ(Enabled(), std::vector<std::string>{"a b.iso"});
}

TEST_F(ImageRoutes, UpdatesInFlightNeedForce) {
  ASSERT_EQ(Upload("a.iso").status, 200);
  ASSERT_EQ(Upload("b.iso").status, 200);
  SensorUpdating("s1");
  const std::string refused = ErrorBody("1 sensor(s) are still updating or queued for update");
  // None of these is among the six accepted spellings, which are compared exactly: "TrUe" is
  // refused although "TRUE" and "True" pass.
  for (std::string_view query : {"", "?force=false", "?force=yes", "?force=TrUe"}) {
    EXPECT_EQ(Do("DELETE", "/sensor-update/images/a.iso" + std::string(query)).body, refused) << query;
    EXPECT_EQ(Do("PATCH", "/sensor-update/images/a.iso/activate" + std::string(query)).body, refused) << query;
  }
  EXPECT_EQ(Stored(), (std::vector<std::string>{"a.iso", "b.iso"}));
  // Activating an image that is already enabled succeeds again, so one image serves all six
  // spellings.
  for (std::string_view force : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = Do("PATCH", "/sensor-update/images/b.iso/activate?force=" + std::string(force));
    EXPECT_EQ(r.status, 200) << force;
  }
  EXPECT_EQ(Do("DELETE", "/sensor-update/images/a.iso?force=true").status, 200);
  EXPECT_EQ(Stored(), std::vector<std::string>{"b.iso"});
  // Upload and download are always allowed.
  EXPECT_EQ(Upload("c.iso").status, 200);
  EXPECT_EQ(Do("GET", "/sensor-update/images/c.iso").status, 200);
}

TEST_F(ImageRoutes, UploadRefusals) {
  ASSERT_EQ(Upload("a.iso").status, 200);
  const std::string before = testing::ReadFile(images_.path() / "offline-updates" / "a.iso");
  // Version 9.9 gives the second image other bytes than the stored one, so an overwrite would show
  // in the comparison below.
  auto dup = Upload("a.iso", "9.9");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, ErrorBody("offline image \"a.iso\" already exists"));
  EXPECT_EQ(testing::ReadFile(images_.path() / "offline-updates" / "a.iso"), before) << "the stored image was replaced";

  // Three requests with one answer: a form whose parts run out before "file", a form with no
  // parts, and a body that is no form, which fails before the first part is asked for.
  EXPECT_EQ(Put({{"note", "no file here", ""}}).body, ErrorBody("missing form file"));
  EXPECT_EQ(Put({}).body, ErrorBody("missing form file"));
  auto plain = server_->Do("PUT", "/sensor-update/images", token_, "{}");
  EXPECT_EQ(plain.body, ErrorBody("missing form file"));
  // Content that is no image is the client's mistake, named as such.
  auto not_iso = Put({{"file", "plain text, no image", "x.iso"}});
  EXPECT_EQ(not_iso.status, 400);
  EXPECT_EQ(not_iso.body, ErrorBody("x.iso is not an offline update image: an ISO 9660 image holding "
                                    "offline_update_metadata.json is expected"));
  // The refused x.iso has left neither a file under its own name nor a partial one under another.
  EXPECT_EQ(Stored(), std::vector<std::string>{"a.iso"});
}

TEST_F(ImageRoutes, FullDiskIsDiskOutOfSpace) {
  // The image is built before the disk is made to look full, since the swap below is meant for the
  // upload alone.
  const std::string bytes = Image("a.iso");
  FullDisk full;
  // The filer is shared by the whole process and points to a local here, so it is put back right
  // after the one request, before the checks that read the store.
  offlineupdates::imp::filer = &full;
  auto r = Put({{"file", bytes, "a.iso"}});
  offlineupdates::imp::filer = fileapi::Default();
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, ErrorBody("disk out of space"));
  // A write that fails halfway leaves no file, and the list below shows that no row was added
  // either.
  EXPECT_THAT(Stored(), IsEmpty());
  EXPECT_EQ(Do("GET", "/sensor-update/images/metadata").body, "[]\n");
}

TEST(ImageRoutesAbsent, InSingleSensorMode) {
  testing::TempDir images;
  vxsync::IoPool io{1, "image-test"};
  io.Start();
  vxsync::BlockingPool handlers{2, 64};
  // Declared outside the block so that it outlives the server, which keeps a bare pointer to it.
  std::unique_ptr<cfg::Manager> cfgmgr;
  {
    APIServer s(
        [&](Services& sv) {
          cfgmgr = std::make_unique<cfg::Manager>(*dynamic_cast<sensordb::SensorDB*>(sv.DB), nullptr, io, handlers,
                                                  cfg::ManagerOptions{});
          sv.Manager = cfgmgr.get();
          // Both managers are set as in the fixture, so the routes are missing because of the mode
          // and not for want of a service.
          sv.SingleSensorMode = true;
        },
        nullptr,
        [&](SensorAPI& api) {
          api.SetOfflineUpdateImageMgr(*offlineupdates::imp::Mgr::New({.DataPath = images.path().string()}));
        });
    const std::string token = s.Mint({.actions = "list_offline_updates,edit_offline_updates"});
    // The reply to a path that surely has no route is the yardstick: equal bodies show that the
    // image routes are not bound, rather than bound and answering 404 themselves.
    const auto unknown = s.Do("GET", "/sensor-update/no-such-route", token);
    for (const auto& [method, path] :
         std::vector<std::pair<std::string_view, std::string_view>>{{"GET", "/sensor-update/images/metadata"},
                                                                    {"GET", "/sensor-update/images/a.iso"},
                                                                    {"PUT", "/sensor-update/images"},
                                                                    {"PATCH", "/sensor-update/images/a.iso/activate"},
                                                                    {"DELETE", "/sensor-update/images/a.iso"}}) {
      auto r = s.Do(method, path, token);
      EXPECT_EQ(r.status, 404) << method << " " << path;
      EXPECT_EQ(r.body, unknown.body) << method << " " << path;
    }
    // Stopped while the server still lives; the server goes at the end of the block, then the
    // manager, and the pool last.
    cfgmgr->Stop();
  }
  cfgmgr.reset();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace tavrin::sensorapi::app
