/*
 * Checks how a connector's output file becomes the file of a source. Tests write an output below
 * the connectors directory, describe it with Out, pass it to the store through Replace, then look
 * at the source, its file, its collections and the output file on disk. Replace answers true for a
 * new file, false for content the source already has, and an error otherwise. Delivery is a
 * separate step: a replacement only lists the collections as unsynced, and SyncCollection brings
 * them up to date.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/ui/models/forms.h"
#include "domain/errors.h"
#include "lib/fileapi/hash.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_source_replace_test {  // named: the test sources share unity batches

namespace fs = std::filesystem;
using connectors::ui::models::AppConnectorOutput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A header line and two data rows, which gives the indicator count of 2 expected below.
constexpr std::string_view kIntel = "#fields\tindicator\tindicator_type\n1.1.1.1\tIntel::ADDR\n2.2.2.2\tIntel::ADDR\n";

std::string Sha256(std::string_view bytes) {
  fileapi::StringReader r{std::string(bytes)};
  return fileapi::HexSHA256(&r).value();
}

class ReplaceFileTest : public testsupport::FileContentStoreTest {
 protected:
  // Outputs are refused unless an absolute connectors directory is configured, so the base
  // configuration is extended with one inside the test's own folder.
  domain::LocalFileStoreConfig Config() override {
    auto c = FileContentStoreTest::Config();
    c.ConnectorsPath = (dir_ / "connectors").string();
    return c;
  }
  // A connector's output file below the connectors directory.
  fs::path Output(const std::string& rel, std::string_view bytes) { return dir_.Write("connectors/" + rel, bytes); }
  // The hash is made from the bytes passed in, not from the file at the path, so an output can
  // also describe a path that holds no file.
  AppConnectorOutput Out(int64_t source, const fs::path& path, std::string_view bytes, std::string name = "") {
    AppConnectorOutput o;
    o.EntityID = std::to_string(source);
    o.Feature = connectors::ui::models::features::Intel;
    o.Sha256 = Sha256(bytes);
    o.Filepath = path.string();
    o.CustomFilename = std::move(name);
    return o;
  }
  // The user given here becomes the creator of the stored file, but not the last updater of the
  // source.
  util::Result<bool> Replace(int64_t source, const AppConnectorOutput& o) {
    return db_->FileSourceReplaceFile(source, o, "connector-intel");
  }
};

TEST_F(ReplaceFileTest, AnewFileBecomesTheSourcesFile) {
  const int64_t s = Source({.alias = "feed", .name = "feed.dat", .type = "intel", .tenant = "acme"});
  const int64_t intel = Collection("intel", "INTEL", "acme");
  Link(intel, {s});
  const fs::path out = Output("tmp/conn-1/run.dat", kIntel);
  auto o = Out(s, out, kIntel);
  o.Sha256.clear();  // a source without a file takes an output without a hash
  auto r = Replace(s, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // Outputs below tmp are used once and removed when the replacement ends.
  EXPECT_FALSE(fs::exists(out));

  const domain::FileSource stored = Stored(s);
  ASSERT_TRUE(stored.FileID);
  EXPECT_EQ(Bytes(*stored.FileID), kIntel);
  EXPECT_EQ(vxjson::MustEncode(stored.Metadata), "{\"numberOfIndicators\":2}\n");
  // The source keeps its earlier updater, while the new file below names the connector's user.
  EXPECT_EQ(stored.UpdatedBy, "creator");
  auto file = db_->GetFileInfo(*stored.FileID);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->CreatedBy, "connector-intel");
  EXPECT_EQ(file->TenantID, "acme");
  // With no desired name in the output, the file takes the source's present name.
  EXPECT_EQ(file->Name, "feed.dat");
  // The collections are the caller's to sync.
  EXPECT_THAT(Delivered(intel), ElementsAre("bro_intel.dat=-"));
}

TEST_F(ReplaceFileTest, AnEqualHashChangesNothing) {
  const int64_t s = Source({.alias = "feed", .name = "feed.dat", .type = "intel", .bytes = std::string(kIntel)});
  // The content really holds 2 indicators, so the planted 7 would change if the file were counted
  // again.
  Exec("UPDATE FileSource SET Metadata = '{\"numberOfIndicators\":7}' WHERE ID = ?", {s});
  const int64_t files = Count("SELECT COUNT(*) FROM File");
  struct Case {
    std::string rel;
    // The first folder of the path decides: files below tmp are removed even when nothing is
    // replaced, those below persist stay for later runs.
    bool removed;
  } cases[] = {{"tmp/conn/same.dat", true}, {"persist/conn/same.dat", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const fs::path out = Output(c.rel, kIntel);
    auto r = Replace(s, Out(s, out, kIntel));
    ASSERT_TRUE(r) << r.error().Message();
    // False is a success here: the hashes match and the source keeps its file.
    EXPECT_FALSE(*r);
    EXPECT_EQ(fs::exists(out), !c.removed);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM File"), files);
    EXPECT_EQ(vxjson::MustEncode(Stored(s).Metadata), "{\"numberOfIndicators\":7}\n");  // not counted again
  }
  // Once a source has a file, an output needs a hash, as there is nothing else to compare with the
  // stored one.
  auto o = Out(s, Output("tmp/conn/nohash.dat", "other"), "other");
  o.Sha256.clear();
  auto r = Replace(s, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            util::Sprintf("failed to replace file source %d: file output for %d has no hash", s, s));
  // The removal is set up right after the path check, so it also covers this later failure.
  EXPECT_FALSE(fs::exists(o.Filepath));
}

// A replaced file leaves its source's collections listed until each one's
// full sync, so that a crash before a held-back sync cannot lose it.
TEST_F(ReplaceFileTest, AReplacedFileListsItsCollectionsUntilTheirSync) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t other = Collection("other", "INPUT");
  const int64_t gone = Collection("gone", "INPUT");
  // This collection has no link to the source, so the replacement must not list it.
  const int64_t unlinked = Collection("unlinked", "INPUT");
  const int64_t s = Source({.alias = "feed", .name = "feed.dat", .bytes = "old"});
  Link(input, {s});
  Link(other, {s});
  Link(gone, {s});
  // A failed read gives -1, which matches none of the expected lists, not even the empty one.
  auto listed = [&] { return db_->UnsyncedCollections().value_or(domain::IDList{-1}); };
  EXPECT_THAT(listed(), ::testing::IsEmpty());

  auto r = Replace(s, Out(s, Output("tmp/conn/new", "new"), "new"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r);
  EXPECT_THAT(listed(), ElementsAre(input, other, gone));
  // The same content again replaces nothing and lists nothing more.
  ASSERT_TRUE(db_->SyncCollection(input, "processor"));
  // The bytes equal the source's present file, so the call returns before it marks collections. An
  // error would turn into true and fail the assertion too.
  ASSERT_FALSE(Replace(s, Out(s, Output("tmp/conn/same", "new"), "new")).value_or(true));
  // The sync took input off the list, and the repeated content did not put it back.
  EXPECT_THAT(listed(), ElementsAre(other, gone));
  EXPECT_THAT(Delivered(input), ElementsAre("feed.dat=new"));

  // A collection deleted since has nothing left to sync.
  ASSERT_TRUE(db_->DeleteFileCollections({gone}));
  EXPECT_THAT(listed(), ElementsAre(other));
  // Listed by hand (the debouncer's leftovers at a stop), merged with the rest.
  ASSERT_TRUE(db_->MarkCollectionsUnsynced({unlinked, other}));
  EXPECT_THAT(listed(), ElementsAre(other, unlinked));
  ASSERT_TRUE(db_->SyncCollection(other, "processor"));
  ASSERT_TRUE(db_->SyncCollection(unlinked, "processor"));
  EXPECT_THAT(listed(), ::testing::IsEmpty());

  // A stored list that does not read fails neither the replacement nor the
  // sync: it starts afresh.
  Exec("UPDATE GlobalStorage SET Value = 'not a list' WHERE Name = 'collection_sync.unsynced'");
  auto again = Replace(s, Out(s, Output("tmp/conn/newer", "newer"), "newer"));
  ASSERT_TRUE(again) << again.error().Message();
  // Only the source's present links are listed: gone was deleted and unlinked was never linked.
  EXPECT_THAT(listed(), ElementsAre(input, other));
}

TEST_F(ReplaceFileTest, OutputIsTakenOnlyFromTheConnectorsFolders) {
  const int64_t s = Source({.alias = "feed", .name = "feed.dat"});
  // This file exists, so the paths below that reach it by an unusual spelling are refused for the
  // spelling, not because nothing is there.
  Output("tmp/conn/x.dat", "x");
  const fs::path outside = dir_.Write("elsewhere/x.dat", "x");
  fs::create_directories(dir_ / "connectors/tmp/linked");
  // The parent of via/x.dat resolves to the folder elsewhere, which differs from the path as
  // written, and that is what refuses it.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "connectors/tmp/via");
  fs::create_symlink(outside, dir_ / "connectors/tmp/conn/link.dat");
  const std::string base = (dir_ / "connectors").string();
  // Paths are compared by component. From the base, the sibling "connectors-other" starts with
  // "..", although as plain text it shares the prefix. "tmp/x.dat" and "tmp/conn" have two
  // components, and at least three are needed.
  struct Case {
    std::string name, path;
  } cases[] = {
      {"outside", outside.string()},
      {"relative", "connectors/tmp/conn/x.dat"},
      {"climbing out", base + "/tmp/conn/../../../elsewhere/x.dat"},
      {"a dot component", base + "/tmp/./conn/x.dat"},
      {"a repeated separator", base + "/tmp//conn/x.dat"},
      {"not below tmp or persist", base + "/other/conn/x.dat"},
      {"directly in tmp", base + "/tmp/x.dat"},
      {"a folder that is a link", base + "/tmp/via/x.dat"},
      {"a file that is a link", base + "/tmp/conn/link.dat"},
      {"a directory", base + "/tmp/conn"},
      {"missing", base + "/tmp/conn/none.dat"},
      {"a sibling with the same prefix", base + "-other/tmp/conn/x.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConnectorOutput o = Out(s, c.path, "x");
    auto r = Replace(s, o);
    ASSERT_FALSE(r);
    // This text is common to the refusals of the path check, which shows that the output was
    // stopped there and not at a later step.
    EXPECT_THAT(r.error().Message(), HasSubstr("connector output"));
    EXPECT_FALSE(Stored(s).FileID);
  }
  // A refused path must not be deleted: the removal is set up only after the check has passed, so
  // both the outside file and the link remain.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir_ / "connectors/tmp/conn/link.dat"));
}

TEST_F(ReplaceFileTest, ADesiredNameRenamesTheSourceAndItsFile) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t s = Source({.alias = "feed", .name = "old.dat", .bytes = "old"});
  Link(input, {s});
  const fs::path out = Output("tmp/conn/new", "new");
  // The desired name goes to the source and to the new file alike; the two checks below must
  // agree.
  auto r = Replace(s, Out(s, out, "new", "new.dat"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  const domain::FileSource stored = Stored(s);
  EXPECT_EQ(stored.Name, "new.dat");
  EXPECT_EQ(db_->GetFileInfo(*stored.FileID).value().Name, "new.dat");
  // The old name went here; the new one comes with the caller's sync.
  EXPECT_THAT(Delivered(input), ::testing::IsEmpty());
  // Until this sync the collection holds neither name.
  ASSERT_TRUE(db_->SyncCollection(input, "processor"));
  EXPECT_THAT(Delivered(input), ElementsAre("new.dat=new"));

  // 256 bytes is one more than the limit of 255. The string with a zero byte is built with its
  // length, 8, because otherwise it would end at "nul" and be a valid name.
  const std::string refused[] = {
      "../escape",   "dir/name", "back\\slash", ".", "..", std::string(256, 'n'), std::string("nul\0name", 8),
      "line\nbreak", "tab\tname"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    // Written anew for each name, since the refusal removes it.
    const fs::path again = Output("tmp/conn/again", "again");
    auto bad = Replace(s, Out(s, again, "again", name));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Message(), HasSubstr("invalid desired file name"));
    EXPECT_FALSE(fs::exists(again));
    // The name is checked before the store is changed, so the source keeps the name from the
    // replacement above.
    EXPECT_EQ(Stored(s).Name, "new.dat");
  }
}

TEST_F(ReplaceFileTest, FailuresRemoveTheIngestFileAndChangeNothing) {
  const int64_t bundle = Source({.alias = "bundle", .name = "corp", .type = "ca-bundles"});
  // The content of this type gets through saving and validation, and the failure comes at the next
  // step, when the file is to be recorded.
  const int64_t nostore = Source({.alias = "nostore", .name = "x", .type = "no-such-store"});
  // The cases fail at different steps: an unknown source before the output is opened, bad content
  // while it is saved, a missing store after that.
  struct Case {
    std::string name;
    int64_t source;
    std::string bytes, error;
  } cases[] = {
      {"content that fails its store's check", bundle, "not a certificate",
       "file manager failed to save and validate "},
      {"no file store of the source's type", nostore, "bytes", "creating file "},
      {"no such source", 999, "bytes", "getting file source 999: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = Output("tmp/conn/fail", c.bytes);
    auto r = Replace(c.source, Out(c.source, out, c.bytes));
    ASSERT_FALSE(r);
    // The outer call puts the source's ID in front, and the failing step's own text follows.
    EXPECT_THAT(r.error().Message(), HasSubstr(util::Sprintf("failed to replace file source %d: ", c.source)));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    // The path itself was accepted in each case, so the output is removed although the replacement
    // failed.
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_FALSE(Stored(bundle).FileID);
  EXPECT_FALSE(Stored(nostore).FileID);
  // The sources were made without content, so a single row here would be left over from a failed
  // replacement.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM File"), 0);
}

}  // namespace file_source_replace_test
}  // namespace tavrin::sensordb
