/*
 * Runs garbage collection passes on a test store and checks which file rows, tenant rows, blobs
 * and directory entries are left. Tests set up rows and files through the fixture's helpers, make
 * them look old, call CollectGarbage directly and then query the database, list directories or
 * search the captured log. Age has two sources: stored files are judged by the CreatedAt column,
 * stray blobs and work files by the modification time on disk, so the first need Age and the
 * second Touch. The last test goes through the background tasks instead and uses the store's write
 * lock to hold a pass in progress.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets a path's own modification time (a link's, not its target's).
void Touch(const fs::path& p, util::TimePoint t) {
  // utimensat takes whole seconds and the remaining nanoseconds apart: 1500000000 ns becomes
  // tv_sec 1 and tv_nsec 500000000. Access and modification time get the same value.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the old
  // time; the path in the message tells which call it was.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Adds both Suricata directories to the store's configuration, since an empty path would switch
// their sweeps off, and offers helpers that write rows directly by SQL.
class CollectorTest : public testsupport::FreshStoreTest {
 protected:
  domain::LocalFileStoreConfig Config() override {
    auto c = testsupport::StoreConfig(dir_);
    c.SuricataSourcesPath = (dir_ / "sources").string();
    c.SuricataModifierFilesPath = (dir_ / "modifiers").string();
    fs::create_directories(c.SuricataSourcesPath);
    fs::create_directories(c.SuricataModifierFilesPath);
    return c;
  }

  // Makes the file look created that long ago.
  void Age(int64_t file_id, std::chrono::minutes age) {
    // 61min becomes the modifier '-61 minutes'. SQLite's datetime() drops fractions of a second,
    // so the stored time is never later than the one asked for, and an age of exactly 60min has
    // reached the hour by the time a pass reads it.
    Exec("UPDATE File SET CreatedAt = datetime('now', ?) WHERE ID = ?",
         {"-" + std::to_string(age.count()) + " minutes", file_id});
  }
  // 61 minutes is just past the one-hour limit, so only a reference can keep such a file. The
  // returned record was taken before the ageing; its CreatedAt is not the one now in the row.
  domain::FileMgrFile OldFile(const std::string& store, const std::string& bytes) {
    auto f = AddFile(store, bytes + ".file", bytes);
    Age(f.ID, 61min);
    return f;
  }
  bool Exists(int64_t file_id) { return Count("SELECT count(*) FROM File WHERE ID = ?", {file_id}) == 1; }
  // ResourceID is compared as text, the form in which the collector hands the id to
  // deleteResourceTenant.
  bool HasTenantRow(int64_t file_id) {
    return Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'file' AND ResourceID = ?",
                 {std::to_string(file_id)}) == 1;
  }
  bool BlobExists(const domain::FileMgrFile& f) { return fs::exists(ContentDir() / f.Hash); }
  int64_t Policy() { return Insert("INSERT INTO Policy (Name) VALUES (?)", {"p" + std::to_string(++policies_)}); }
  // Returns the new row's id, or 0 when the statement fails; the failure is recorded but the test
  // carries on.
  int64_t Insert(std::string_view statement, const sql::Args& args = {}) {
    auto r = db_->DB().ExecRC(statement, args);
    EXPECT_TRUE(r) << statement << ": " << r.error().Message();
    return r ? r->last_insert_id : 0;
  }
  // The value is bound as text, so a test can also store one that is no file id.
  void Parameter(int64_t policy, const std::string& key, const std::string& value) {
    Exec("INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES (?, ?, ?, 3)", {policy, key, value});
  }
  // Directory iteration has no defined order, hence the sort. Only the top level is listed, and a
  // link appears under its own name.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  int policies_ = 0;
};

TEST_F(CollectorTest, ParameterReferencesKeepFilesAndTheirBlobs) {
  const auto used = OldFile("input", "shared bytes");
  // Two file rows share one blob: deleting the twin must not take the content, because the other
  // row still uses it.
  auto twin = AddFile("input", "twin", "shared bytes");  // same content, unreferenced
  Age(twin.ID, 61min);
  const auto policy = Policy();
  Parameter(policy, "input-file-id.hosts", std::to_string(used.ID));

  db_->CollectGarbage();
  EXPECT_TRUE(Exists(used.ID));
  EXPECT_FALSE(Exists(twin.ID));
  EXPECT_FALSE(HasTenantRow(twin.ID));
  EXPECT_TRUE(HasTenantRow(used.ID));
  EXPECT_TRUE(BlobExists(used)) << "the content is still used";

  // With its only reference gone the file is deleted in the store sweep, which leaves its content
  // unused for the content cleanup later in the same pass.
  Exec("DELETE FROM PolicyConfig");
  db_->CollectGarbage();
  EXPECT_FALSE(Exists(used.ID));
  EXPECT_FALSE(HasTenantRow(used.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM FileContent"), 0);
  EXPECT_FALSE(BlobExists(used)) << "blob removed in the same pass";
}

TEST_F(CollectorTest, AgeAndOtherReferences) {
  auto young = AddFile("input", "young", "young bytes");
  Age(young.ID, 59min);
  const auto intel_by_input_source = OldFile("intel", "intel bytes");
  const auto input_by_intel_source = OldFile("input", "input bytes");
  const auto in_collection = OldFile("resource", "resource bytes");
  // Nothing but the Suricata policy inserted below names this file; those ids are added to the
  // kept set of each store that sensor parameters refer to, not just the Suricata one.
  const auto policy_rules = OldFile("kafka", "rules of a policy");
  const auto yara = OldFile("yara", "yara bytes");
  const auto metadata = OldFile("sensor-metadata", "metadata");
  const auto metadata_unused = OldFile("sensor-metadata", "old metadata");
  Insert(
      "INSERT INTO FileSource (Alias, Name, Type, FileID, CreatedBy, UpdatedBy) VALUES ('a', 'a', 'input', ?, 'u', "
      "'u')",
      {intel_by_input_source.ID});
  Insert(
      "INSERT INTO FileSource (Alias, Name, Type, FileID, CreatedBy, UpdatedBy) VALUES ('b', 'b', 'intel', ?, 'u', "
      "'u')",
      {input_by_intel_source.ID});
  // The collection's type matters only to the intel store, which counts INTEL collections alone;
  // the resource store takes the files of every collection.
  const auto collection = Insert("INSERT INTO FileCollection (Name, Type, UpdatedBy) VALUES ('c', 'RESOURCE', 'u')");
  Insert(
      "INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) VALUES (?, 'x', ?, 'u', "
      "'u')",
      {collection, in_collection.ID});
  Insert("INSERT INTO SuricataPolicies (Name, RulesFileID) VALUES ('sp', ?)", {policy_rules.ID});
  Insert("INSERT INTO YaraRuleset (Name, FileID, UpdatedBy) VALUES ('r', ?, 'u')", {yara.ID});
  Insert("INSERT INTO Sensor (UID, ConfigMetaFileID) VALUES ('sensor-1', ?)", {metadata.ID});

  db_->CollectGarbage();
  EXPECT_TRUE(Exists(young.ID)) << "younger than an hour";
  EXPECT_FALSE(Exists(intel_by_input_source.ID)) << "intel files count only intel sources";
  EXPECT_TRUE(Exists(input_by_intel_source.ID)) << "input files count every source";
  EXPECT_TRUE(Exists(in_collection.ID));
  EXPECT_TRUE(Exists(policy_rules.ID)) << "a Suricata policy's file is kept in every store";
  EXPECT_TRUE(Exists(yara.ID));
  EXPECT_TRUE(Exists(metadata.ID));
  EXPECT_FALSE(Exists(metadata_unused.ID));

  // The limit is inclusive: the same file survived at 59 minutes and goes at 60.
  Age(young.ID, 60min);
  db_->CollectGarbage();
  EXPECT_FALSE(Exists(young.ID)) << "a file of exactly an hour goes";
}

TEST_F(CollectorTest, BadParameterValueStopsOnlyItsStore) {
  const auto input = OldFile("input", "input bytes");
  const auto intel = OldFile("intel", "intel bytes");
  // The value is neither empty nor a decimal number, so collecting the references raises and the
  // store's sweep ends before deleting anything. The unreferenced input file therefore stays,
  // while the intel store is swept as usual.
  Parameter(Policy(), "input-file-id.x", "not-a-number");
  testing::LogCapture logs;
  db_->CollectGarbage();
  EXPECT_TRUE(Exists(input.ID));
  EXPECT_FALSE(Exists(intel.ID));
  EXPECT_EQ(logs.Matching("cleanupFileStore 'input' error: ").size(), 1u);
  EXPECT_TRUE(logs.Matching("cleanupFileStore 'intel' error: ").empty());
}

TEST_F(CollectorTest, SuricataDirectories) {
  const fs::path modifiers = dir_ / "modifiers", sources = dir_ / "sources";
  Insert("INSERT INTO SuricataPolicies (ID, Name) VALUES (12, 'twelve')");
  Insert(
      "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Name, URL, Status) VALUES (12, 45, 'm', 'u', "
      "'ok')");
  // 12.modifiers.conf is kept by name because policy 12 exists, and 45 by number because a
  // modifier row names it. 13.modifiers.conf, 46 and junk match neither and go, as this sweep also
  // removes unknown names.
  for (const char* name : {"12.modifiers.conf", "13.modifiers.conf", "45", "46", "junk"})
    dir_.Write("modifiers/" + std::string(name), "x");
  fs::create_directories(modifiers / "subdir");

  const auto rules = AddFile("suricata", "source.rules", "alert tcp any any -> any any (sid:1;)");
  Insert(
      "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Name, EntityType, URL) VALUES (12, ?, 's', 'file', 'u')",
      {rules.ID});
  // The sources sweep treats unknown names differently: notes.txt is reported and left, while 7 is
  // a number no source refers to and is removed.
  for (const char* name : {"notes.txt", "7"}) dir_.Write("sources/" + std::string(name), "x");
  dir_.Write("sources/" + rules.Hash + "/a.rules", "kept");
  // Hash directories are compared by name with the content hashes of current sources; 64 times b
  // matches none, so the directory goes with all it holds.
  dir_.Write("sources/" + std::string(64, 'b') + "/b.rules", "stale");
  dir_.Write("sources/" + std::to_string(rules.ID), "kept: the source's file");

  testing::LogCapture logs;
  db_->CollectGarbage();
  EXPECT_EQ(Names(modifiers), (std::vector<std::string>{"12.modifiers.conf", "45", "subdir"}));
  std::vector<std::string> kept_sources{"notes.txt", std::to_string(rules.ID), rules.Hash};
  std::sort(kept_sources.begin(), kept_sources.end());
  EXPECT_EQ(Names(sources), kept_sources);
  EXPECT_EQ(logs.Matching("Unexpected file in").size(), 1u);

  // That 45 disappears as well shows that the policy's modifier row went along with the policy.
  Exec("DELETE FROM SuricataPolicies WHERE ID = 12");
  db_->CollectGarbage();
  EXPECT_EQ(Names(modifiers), (std::vector<std::string>{"subdir"}));
}

TEST_F(CollectorTest, StrayBlobsAndLinks) {
  const auto kept = AddFile("input", "kept", "kept bytes");
  const auto start = util::Clock::now();
  const fs::path content = ContentDir();
  // No content row has these hashes, so only the modification time decides: a blob newer than the
  // start of the pass is left alone.
  const std::string old_stray(64, 'c'), new_stray(64, 'd');
  dir_.Write("file-content/" + old_stray, "left by a failed create");
  dir_.Write("file-content/" + new_stray, "row not committed yet");
  Touch(content / old_stray, start - 2h);
  Touch(content / new_stray, start + 1min);
  // Links are removed as links; what they point at stays.
  dir_.Write("outside/target", "not ours");
  fs::create_symlink(dir_ / "outside", content / "linked-dir");
  fs::create_symlink(dir_ / "outside" / "target", content / "linked-file");
  Touch(content / "linked-dir", start - 2h);
  Touch(content / "linked-file", start - 2h);
  // A real directory among the blobs is skipped with a warning, unlike the link to one.
  fs::create_directories(content / "unexpected");

  db_->CollectGarbage();
  // Names sorts, so this order holds only while the hash of the kept bytes sorts before the row of
  // d's; other bytes may need another order.
  EXPECT_EQ(Names(content), (std::vector<std::string>{kept.Hash, new_stray, "unexpected"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "outside" / "target"), "not ours");
}

TEST_F(CollectorTest, StaleWorkFiles) {
  testing::LogCapture logs;
  // The work directory does not exist yet, so the walk fails at its root and the pass logs that
  // once.
  db_->CollectGarbage();
  EXPECT_EQ(logs.Matching("recursiveCleanupFilesBefore error: walking directory at").size(), 1u);

  const auto now = util::Clock::now();
  const fs::path root = dir_ / "file-processor";
  dir_.Write("file-processor/yara/old.tgz", "old");
  dir_.Write("file-processor/yara/new.tgz", "new");
  dir_.Write("file-processor/top.tmp", "old");
  dir_.Write("elsewhere/old", "not ours");
  // The cutoff is 72 hours before the cleanup step, so 73 hours is stale.
  Touch(root / "yara" / "old.tgz", now - 73h);
  Touch(root / "top.tmp", now - 73h);
  Touch(dir_ / "elsewhere" / "old", now - 100h);
  fs::create_symlink(dir_ / "elsewhere", root / "link");
  Touch(root / "link", now - 73h);
  // Same target as the stale link but a new modification time of its own, which is what counts, so
  // it stays.
  fs::create_symlink(dir_ / "elsewhere", root / "fresh-link");
  // The walk deletes files and links only; directories stay even when empty.
  fs::create_directories(root / "empty");

  db_->CollectGarbage();
  EXPECT_EQ(Names(root), (std::vector<std::string>{"empty", "fresh-link", "yara"}));
  EXPECT_EQ(Names(root / "yara"), std::vector<std::string>{"new.tgz"});
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "old")) << "a linked directory is not entered";
}

TEST_F(CollectorTest, CompactsTheFile) {
  const std::string filler(4000, 'x');
  // About 800 kB of rows, enough that deleting them leaves whole pages on the free list for the
  // vacuum to give back.
  for (int i = 0; i < 200; ++i)
    Insert("INSERT INTO GlobalStorage (Name, Value) VALUES (?, ?)", {"n" + std::to_string(i), filler});
  Exec("DELETE FROM GlobalStorage WHERE Name LIKE 'n%'");
  ASSERT_GT(Count("PRAGMA freelist_count"), 0);
  const int64_t list_version = Count("SELECT Version FROM UpdateStatusListVersion");
  db_->CollectGarbage();
  EXPECT_EQ(Count("PRAGMA freelist_count"), 0);
  // The vacuum may renumber the update records' rows, which no trigger sees.
  EXPECT_NE(Count("SELECT Version FROM UpdateStatusListVersion"), list_version);
}

TEST_F(CollectorTest, StopWaitsForThePassInProgress) {
  const auto old = OldFile("input", "old bytes");
  // The first pass starts at once, finds the old file beside the write
  // hold the test has, and waits for the hold to delete it. The
  // notification groomer's first pass waits behind the hold too, so the
  // collector's pass is surely under way only once two writers wait; a
  // stop before it starts would rightly never run it.
  db_->DataConsistencyMutex().lock();
  db_->StartBackgroundTasks();
  // Waits up to 2000 times 5 ms, about ten seconds, for both tasks to queue up.
  for (int i = 0; i < 2000; ++i) {
    if (db_->DataConsistencyMutex().state().waiting_writers >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(db_->DataConsistencyMutex().state().waiting_writers, 2);
  std::atomic<bool> stopped{false};
  // The stop blocks until the pass ends, and the pass needs the lock this thread holds, so
  // stopping from here would never return.
  std::thread stopper([&] {
    db_->StopBackgroundTasks();
    stopped = true;
  });
  // Gives the stopper time to return too early if it is going to; a slow start can only hide such
  // an error, not cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "the pass is still waiting";
  // Must come before the join, since the stopper waits for a pass that waits for this lock.
  db_->DataConsistencyMutex().unlock();
  stopper.join();
  EXPECT_FALSE(Exists(old.ID)) << "the pass ran to its end before the stop returned";
}

}  // namespace
}  // namespace tavrin::sensordb
