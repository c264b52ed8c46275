/*
 * Runs uploads, removals and refreshes of offline images against a real sensor database and image
 * manager kept in a temporary directory. The fixture opens both and joins them in one
 * OfflineImages object; sensors are inserted by plain SQL so that a test can start from a chosen
 * status. Failures and concurrent changes are staged with SQL triggers, which fire inside the very
 * write under test. Results are read back from the sensor row, the update record, the image
 * records and the image directory, since one operation may touch all four.
 */
#include "sensorapi/configuration/offlineimages.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "offlineupdates/imp/mgr.h"
#include "offlineupdates/testsupport/images.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::configuration {
namespace {

namespace fs = std::filesystem;
namespace sdb = sensordb::testsupport;
namespace images = offlineupdates::testsupport;
using domain::UpdateStatus;

// One sensor row as the refresh reads it.
struct SensorRow {
  std::string uid;
  // The defaults describe a sensor that Image() can update (4.0 is in its supported list), so a
  // test names only what differs.
  std::string osName = "sensor-os", osVersion = "4.0";
  // Stored as UpdatesViaTavrin; when false, Decide drops the sensor before it looks at the image.
  bool via = true;
  // Unset is bound as an empty sql::Value rather than false; Decide then takes it as false through
  // value_or.
  std::optional<bool> autoUpdate;
  UpdateStatus status = UpdateStatus::Idle;
  std::string version;
};

// A new fixture object is made for each test, so the store, the id counter and the cached image
// bytes are not shared between tests.
class OfflineImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sdb::OpenFreshStore(dir_, sdb::StoreConfig(dir_), sdb::StoreOptions());
    ASSERT_NE(db_, nullptr);
    fs::create_directory(dir_ / "data");
    offlineupdates::imp::Config c;
    c.DataPath = (dir_ / "data").string();
    auto m = offlineupdates::imp::Mgr::New(c);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(m) << m.error().Message();
    mgr_ = *m;
    // The object keeps references to the store and the stripes, so the store must be open by now
    // and must not be replaced later in the test.
    ops_ = std::make_unique<OfflineImages>(*db_, locks_);
    ops_->SetImageMgr(mgr_);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when the store may be null.
    if (db_) db_->StopBackgroundTasks();
  }

  // Inserts the row directly, bypassing the store's own methods, so that statuses a refresh would
  // not produce itself, such as a failed update, can be set up.
  void AddSensor(const SensorRow& s) {
    const int64_t id = ++ids_;
    // %q supplies the quotes around the values, so the defaults give
    // {"os.name":"sensor-os","os.version":"4.0"}, the two keys Decide reads.
    std::string info = util::Sprintf(R"({"os.name":%q,"os.version":%q})", s.osName, s.osVersion);
    db_->Exec(
        "INSERT INTO Sensor (ID, UID, GroupID, Information, UpdatesViaTavrin, UpdatesAuto, ImageUpdateStatus, "
        "ImageUpdateVersion) VALUES (?, ?, 0, ?, ?, ?, ?, ?)",
        {id, s.uid, info, s.via, s.autoUpdate ? sql::Value(*s.autoUpdate) : sql::Value(),
         static_cast<int64_t>(s.status), s.version});
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 't1')",
              {std::to_string(id)});
  }
  // "<status>:<version>" of the sensor row.
  std::string Row(const std::string& uid) {
    // A non-fatal check, as the fatal ones cannot be used in a function that returns a value. A
    // missing sensor gives "", which matches no expected value because those contain a colon.
    auto s = db_->GetSensorByUID(uid);
    EXPECT_TRUE(s) << uid;
    return s ? util::Sprintf("%d:%s", static_cast<int>(s->ImageUpdateStatus), s->ImageUpdateVersion) : "";
  }
  // False for any failed read, not just for a record that is absent.
  bool HasRecord(const std::string& uid) { return db_->GetSensorUpdateStatus(uid).has_value(); }

  // Metadata alone, with no file behind it. Refresh needs no more than this, and storing it with
  // CreateOfflineImage gives a record without a file.
  domain::ImageMetadata Image(std::string version = "4.2", std::vector<std::string> supported = {"4.0", "4.1"}) {
    domain::ImageMetadata m;
    m.Name = "img.iso";
    m.OSName = "sensor-os";
    m.OSVersion = std::move(version);
    m.SupportedVersions = std::move(supported);
    return m;
  }
  // An image file of "sensor-os" 4.2 updating 4.0 and 4.1.
  std::string ImageBytes() {
    // Built on first use and kept for the rest of the test; after a failure it stays empty, so the
    // next call tries again.
    if (bytes_.empty()) {
      auto p = images::MakeImage(dir_, "fixture.iso", {{std::string(offlineupdates::kMetadataFile), images::Metadata()}});
      EXPECT_TRUE(p) << p.error().Message();
      if (p) bytes_ = testing::ReadFile(*p);
    }
    return bytes_;
  }
  util::Result<domain::ImageMetadata> Upload(const std::string& name, bool enable, std::string bytes = "") {
    // Empty bytes stand for the valid fixture image, so this helper cannot upload empty content.
    fileapi::StringReader r(bytes.empty() ? ImageBytes() : std::move(bytes));
    return ops_->Upload(name, r, enable);
  }
  fs::path Stored(const std::string& name) { return fs::path(mgr_->Dir()) / name; }
  std::vector<std::string> DirNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(mgr_->Dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the names be compared with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Makes the writes matched by `when` (timing, event, table and an optional WHEN condition) fail
  // with the message "refused". The abort undoes the statement, and the trigger stays until it is
  // dropped by name.
  void Refuse(const std::string& name, const std::string& when) {
    auto r = db_->ExecRC("CREATE TRIGGER " + name + " " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Members are destroyed in reverse order: the OfflineImages object goes before the stripes and
  // the store it refers to, and the directory goes last.
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  std::shared_ptr<offlineupdates::imp::Mgr> mgr_;
  RecordLocks locks_;
  std::unique_ptr<OfflineImages> ops_;
  int64_t ids_ = 0;
  std::string bytes_;
};

// The decision of a refresh, row by row, one sensor at a time: what the
// sensor row and its update record hold afterwards, and whether anything
// was written.
TEST_F(OfflineImagesTest, RefreshDecidesEachSensorByTheTable) {
  struct Case {
    std::string name;
    SensorRow sensor;
    bool image;
    std::string want;  // "<status>:<version>" of the sensor row after
    bool written;
  };
  // Builds the one sensor "s" of a case; the arguments are ordered so that the ones most often
  // left at their defaults come last.
  const auto S = [](std::string osVersion, UpdateStatus status = UpdateStatus::Idle, std::optional<bool> autoUpdate = {},
                    std::string version = "", std::string osName = "sensor-os", bool via = true) {
    return SensorRow{"s", std::move(osName), std::move(osVersion), via, autoUpdate, status, std::move(version)};
  };
  // The numbers are UpdateStatus values: 0 idle, 2 available, 3 pending, 4 in progress, 5 in
  // queue. The rows for updates under way or failed run without an image on purpose: a sensor not
  // left alone would then fall to "0:", as the first row does, so keeping "4:4.2" shows that
  // LeftAlone stopped the refresh. The queued row has automatic updates on, so the offer is
  // pending with target 4.2; Decide turns that back to in queue, giving "5:4.2".
  const std::vector<Case> cases = {
      {"no image", S("4.0", UpdateStatus::Available, {}, "4.2"), false, "0:", true},
      {"another operating system", S("4.0", UpdateStatus::Idle, {}, "", "other-os"), true, "1:", true},
      {"on the image's version, also listed as supported", S("4.2", UpdateStatus::Available, {}, "4.1"), true, "0:",
       true},
      {"supported while in the queue", S("4.0", UpdateStatus::InQueue, true, "4.1"), true, "5:4.2", true},
      {"supported with automatic updates", S("4.1", UpdateStatus::Idle, true), true, "3:4.2", true},
      {"supported, automatic updates off", S("4.1", UpdateStatus::Idle, false), true, "2:4.2", true},
      {"supported, automatic updates unset", S("4.1", UpdateStatus::Unavailable), true, "2:4.2", true},
      {"not supported", S("3.9", UpdateStatus::Available, {}, "4.2"), true, "1:", true},
      {"already as decided", S("4.1", UpdateStatus::Available, {}, "4.2"), true, "2:4.2", false},
      {"not driven by this server", S("4.1", UpdateStatus::Idle, {}, "", "sensor-os", false), true, "0:", false},
      {"in progress", S("4.1", UpdateStatus::InProgress, {}, "4.2"), false, "4:4.2", false},
      {"downloading", S("4.1", UpdateStatus::InDownloading, {}, "4.2"), false, "6:4.2", false},
      {"failed", S("4.1", UpdateStatus::Failed, {}, "4.2"), false, "7:4.2", false},
      {"download time-out", S("4.1", UpdateStatus::DownloadTimeout, {}, "4.2"), false, "9:4.2", false},
      {"triggering", S("4.1", UpdateStatus::Triggering, {}, "4.2"), false, "11:4.2", false},
      {"completed", S("4.1", UpdateStatus::Completed), true, "2:4.2", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share the uid "s", and a record left by an earlier case would pass for one written
    // by this refresh.
    db_->Exec("DELETE FROM SensorUpdate");
    db_->Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'sensor'");
    db_->Exec("DELETE FROM Sensor");
    AddSensor(tc.sensor);
    // The image lists its own version 4.2 as supported, so the case of a sensor already on 4.2
    // shows that being up to date wins over being supported.
    ops_->Refresh(tc.image ? std::optional(Image("4.2", {"4.0", "4.1", "4.2"})) : std::nullopt);
    EXPECT_EQ(Row("s"), tc.want);
    auto rec = db_->GetSensorUpdateStatus("s");
    // No record existed before the refresh, so finding one means the refresh wrote it.
    ASSERT_EQ(rec.has_value(), tc.written);
    if (!rec) continue;
    EXPECT_EQ(util::Sprintf("%d:%s", static_cast<int>(rec->UpdateStatus), rec->TargetVersion), tc.want);
    EXPECT_TRUE(rec->IsOfflineUpdate);
  }
}

// A refresh rewrites the fields it owns of an existing update record and
// keeps the rest; sensors are decided one by one, a failure of one leaving
// the next alone.
TEST_F(OfflineImagesTest, RefreshKeepsWhatItDoesNotOwn) {
  AddSensor({.uid = "a", .osVersion = "4.0"});
  AddSensor({.uid = "b", .osVersion = "4.1"});
  domain::SensorUpdating old;
  old.UID = "a";
  old.UpdateStatus = UpdateStatus::Idle;
  // The three flags start as true because a refresh must clear them; with false here the later
  // checks would prove nothing.
  old.Updating = true;
  old.IsError = true;
  old.DoneDownloading = true;
  old.ErrorMessage = "earlier failure";
  old.OriginalOS = "sensor-os:3.9";
  // Stored before the trigger is made, so that the refresh has an existing record of "a" to
  // update.
  ASSERT_TRUE(db_->UpdateSensorUpdateStatus("a", old));
  // The update record of "a" cannot be written: "b" is still refreshed.
  Refuse("refuse_a", "BEFORE UPDATE ON SensorUpdate WHEN NEW.UID = 'a'");
  ops_->Refresh(Image());
  // The sensor row is stored before the update record and in a separate write, so it has changed
  // even though the record was refused.
  EXPECT_EQ(Row("a"), "2:4.2");
  EXPECT_EQ(Row("b"), "2:4.2");
  auto a = db_->GetSensorUpdateStatus("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Updating) << "the refused write changed the record";
  db_->Exec("DROP TRIGGER refuse_a");
  // Needed for the second refresh to reach the record: with the row already at "2:4.2", Decide
  // would find nothing to change and skip "a".
  db_->Exec("UPDATE Sensor SET ImageUpdateStatus = 0, ImageUpdateVersion = '' WHERE UID = 'a'");
  ops_->Refresh(Image());
  a = db_->GetSensorUpdateStatus("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->UpdateStatus, UpdateStatus::Available);
  EXPECT_EQ(a->TargetVersion, "4.2");
  EXPECT_TRUE(a->IsOfflineUpdate);
  EXPECT_FALSE(a->Updating);
  EXPECT_FALSE(a->IsError);
  EXPECT_FALSE(a->DoneDownloading);
  EXPECT_EQ(a->ErrorMessage, "earlier failure");
  EXPECT_EQ(a->OriginalOS, "sensor-os:3.9");
  auto b = db_->GetSensorUpdateStatus("b");
  ASSERT_TRUE(b);
  // "b" had no record, so the refresh started from a blank one and had to fill in the uid itself.
  EXPECT_EQ(b->UID, "b");
  EXPECT_EQ(b->UpdateStatus, UpdateStatus::Available);
}

// An update that moved on after the refresh read the sensors (here: the
// poll cycle's write, made by a trigger while the refresh stores the
// sensor before it) is not put back.
TEST_F(OfflineImagesTest, RefreshDecidesAgainOnTheRowItWrites) {
  // "first" must be handled before "second". In the other order "second" would be written and
  // given a record before the trigger fires, and the last check would fail.
  AddSensor({.uid = "first", .osVersion = "4.0"});
  AddSensor({.uid = "second", .osVersion = "4.0"});
  // Status 4 is in progress. The list read at the start still shows "second" as idle, so the first
  // Decide lets it through; the row read again under the stripe makes the second Decide return
  // none.
  auto r = db_->ExecRC(
      "CREATE TRIGGER poll_moves_second AFTER UPDATE OF ImageUpdateStatus ON Sensor WHEN NEW.UID = 'first' "
      "BEGIN UPDATE Sensor SET ImageUpdateStatus = 4, ImageUpdateVersion = '4.2' WHERE UID = 'second'; END");
  ASSERT_TRUE(r) << r.error().Message();
  ops_->Refresh(Image());
  EXPECT_EQ(Row("first"), "2:4.2");
  EXPECT_EQ(Row("second"), "4:4.2");
  // The refresh stopped at the second decision, before either of its writes.
  EXPECT_FALSE(HasRecord("second"));
}

TEST_F(OfflineImagesTest, WithoutAnImageManagerNothingIsDone) {
  // SetImageMgr is never called on this object, while its database works, so the refusal can come
  // only from the manager check.
  OfflineImages none(*db_, locks_);
  fileapi::StringReader r("bytes");
  auto up = none.Upload("a.iso", r, true);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "internal error image manager not initialized");
  // The manager is checked before the enabled image is looked up; otherwise the empty name would
  // answer with a not-found error.
  auto del = none.Delete("");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "internal error image manager not initialized");
}

TEST_F(OfflineImagesTest, UploadRecordsTheImageAndEnablesOnlyIt) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  AddSensor({.uid = "s", .osVersion = "4.1"});
  // Disabled: recorded, no sensor touched.
  auto first = Upload("first.iso", false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Name, "first.iso");
  EXPECT_EQ(first->OSVersion, "4.2");
  EXPECT_FALSE(first->Enabled);
  auto rec = db_->GetOfflineImageMetadataByName("first.iso");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Enabled);
  EXPECT_EQ(rec->SHA256, first->SHA256);
  EXPECT_EQ(Row("s"), "0:");
  EXPECT_FALSE(HasRecord("s"));

  // Enabled through the database, which runs no refresh, so the sensor is still idle when the
  // second upload starts.
  ASSERT_TRUE(db_->EnableOfflineImage("first.iso"));
  // Enabled: the only enabled image, and every sensor refreshed from it.
  auto second = Upload("second.iso", true);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Enabled);
  auto enabled = db_->GetEnabledImageMetadata();
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->Name, "second.iso");
  // Enabling the second image must have disabled the first in the same step.
  EXPECT_FALSE(db_->GetOfflineImageMetadataByName("first.iso")->Enabled);
  EXPECT_EQ(Row("s"), "2:4.2");
  EXPECT_TRUE(HasRecord("s"));
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"first.iso", "second.iso"}));
}

// A refused or failed upload leaves the directory and the records as they
// were.
TEST_F(OfflineImagesTest, FailedUploadsLeaveNothingBehind) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  ASSERT_TRUE(Upload("kept.iso", true));
  // The content is compared too, since a refused upload under the same name could overwrite the
  // file and leave the directory listing unchanged.
  const std::string kept = testing::ReadFile(Stored("kept.iso"));
  // A record whose file was removed by hand.
  domain::ImageMetadata orphan = Image();
  orphan.Name = "orphan.iso";
  ASSERT_TRUE(db_->CreateOfflineImage(orphan));
  // Empty `bytes` means the valid fixture image, an empty `trigger` means none, and `error` is
  // only the start of the expected message.
  struct Case {
    std::string name, file, bytes, trigger, error;
  };
  // The first two cases stop at the record lookup, before the manager gets the content. In the
  // last two the file is already stored: a refused insert has to remove the file, a refused
  // enabling the file and the new record. Both use "new.iso", which works only if the earlier
  // failure freed the name.
  const std::vector<Case> cases = {
      {"a name with a file", "kept.iso", "", "", "failed to Upload image: offline image \"kept.iso\" already exists"},
      {"a name with a record only", "orphan.iso", "", "",
       "failed to Upload image: offline image \"orphan.iso\" already exists"},
      {"not an image", "junk.iso", "not an iso image", "", "failed to Upload image: "},
      {"a refused name", "..", "", "", "failed to Upload image: "},
      {"the record refused", "new.iso", "", "BEFORE INSERT ON OfflineImage", "failed to Upload image: refused"},
      {"the enabling refused", "new.iso", "", "BEFORE UPDATE ON OfflineImage", "failed to Upload image: refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.trigger.empty()) Refuse("refuse_upload", tc.trigger);
    auto up = Upload(tc.file, true, tc.bytes);
    // Dropped before the checks, so that the next case can create a trigger of the same name and
    // no later write is refused by it.
    if (!tc.trigger.empty()) db_->Exec("DROP TRIGGER refuse_upload");
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().Message().starts_with(tc.error)) << up.error().Message();
    EXPECT_EQ(DirNames(), std::vector<std::string>{"kept.iso"});
    EXPECT_EQ(testing::ReadFile(Stored("kept.iso")), kept);
    auto all = db_->GetOfflineImagesMetadata();
    ASSERT_TRUE(all);
    // The two are "kept.iso" and the orphan record.
    EXPECT_EQ(all->size(), 2u);
    auto enabled = db_->GetEnabledImageMetadata();
    ASSERT_TRUE(enabled);
    // The refused enabling must not have disabled the old image either: the aborted statement
    // changes nothing.
    EXPECT_EQ(enabled->Name, "kept.iso");
  }
}

TEST_F(OfflineImagesTest, DeleteByNameOrTheEnabledOne) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  // No image enabled: the not-found error wrapped, nothing removed.
  ASSERT_TRUE(Upload("off.iso", false));
  auto none = ops_->Delete("");
  ASSERT_FALSE(none);
  // The error is wrapped with %w, so it still matches ErrNotFound although its text has a prefix.
  EXPECT_TRUE(none.error().Is(domain::ErrNotFound));
  EXPECT_EQ(none.error().Message(), "failed to remove image: not found");
  EXPECT_EQ(DirNames(), std::vector<std::string>{"off.iso"});

  // A name without a record: the not-found error itself.
  auto missing = ops_->Delete("nothing.iso");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), domain::ErrNotFound.Message());
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));

  ASSERT_TRUE(Upload("on.iso", true));
  // Added after the upload, so its refresh did not touch them and they keep the statuses given
  // here.
  AddSensor({.uid = "driven", .osVersion = "4.1", .status = UpdateStatus::Available, .version = "4.2"});
  AddSensor({.uid = "busy", .osVersion = "4.1", .status = UpdateStatus::InProgress, .version = "4.2"});
  AddSensor({.uid = "timedout", .osVersion = "4.1", .status = UpdateStatus::DownloadTimeout, .version = "4.2"});

  // A disabled image: its file and record go, no sensor is touched.
  auto off = ops_->Delete("off.iso");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Name, "off.iso");
  EXPECT_EQ(DirNames(), std::vector<std::string>{"on.iso"});
  EXPECT_FALSE(db_->GetOfflineImageMetadataByName("off.iso"));
  // Deleting a disabled image runs no refresh; one run with no image would have turned this row
  // into "0:" although "on.iso" is still enabled.
  EXPECT_EQ(Row("driven"), "2:4.2");

  // The enabled one, by an empty name: every driven sensor not under way
  // or failed goes idle.
  auto on = ops_->Delete("");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->Name, "on.iso");
  // The returned record is the one read before the removal, so it still says enabled.
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(DirNames().empty());
  EXPECT_FALSE(db_->GetEnabledImageMetadata());
  // With no image the status goes to idle and the target is emptied, so "2:4.2" becomes "0:".
  EXPECT_EQ(Row("driven"), "0:");
  EXPECT_EQ(Row("busy"), "4:4.2");
  EXPECT_EQ(Row("timedout"), "9:4.2");

  // A record whose file is gone is still removed.
  domain::ImageMetadata orphan = Image();
  orphan.Name = "orphan.iso";
  ASSERT_TRUE(db_->CreateOfflineImage(orphan));
  // The image file was never there; whatever the manager answers is at most logged, and the record
  // is deleted all the same.
  auto gone = ops_->Delete("orphan.iso");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(db_->GetOfflineImageMetadataByName("orphan.iso"));

  // A record that cannot be removed: the error, the file already gone.
  ASSERT_TRUE(Upload("stuck.iso", false));
  // Left in place, as nothing after it in this test deletes an image and the next test opens its
  // own store.
  Refuse("refuse_delete", "BEFORE DELETE ON OfflineImage");
  auto stuck = ops_->Delete("stuck.iso");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Message().starts_with("failed to remove image \"stuck.iso\" meta in db: "))
      << stuck.error().Message();
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
