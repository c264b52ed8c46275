/*
 * Tests the bundle store against a real database and a real directory, so each case can compare
 * the record in memory, the row and the file on disk. The fixture opens a Manager over a fresh
 * store; its helpers save or import archives made by BundleBytes and read back files, rows and
 * columns. Calling Open again replaces the Manager on the same database and directory, which is
 * how the tests play a restart. CountingReader and FailingRenames stand in for an oversized upload
 * and a failing disk.
 */
#include "sensorapi/brobundle/brobundle.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensordb/testsupport/testsupport.h"
#include "testing/archives.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::brobundle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// A bundle as the package manager writes it: the manifest and one metadata
// file per package.
std::string BundleBytes(const std::vector<std::string>& packages, const std::string& meta = "zkg.meta") {
  std::vector<testing::ArchiveMember> members;
  std::string manifest = "[bundle]\n";
  for (const auto& p : packages) {
    manifest += p + " = 1.0\n";
    members.push_back({p + "/" + meta, "[package]\ndescription = " + p + "\n"});
  }
  // The manifest text is complete only after the loop, yet it has to be the archive's first
  // member, so it is inserted at the front at the end.
  members.insert(members.begin(), {"manifest.txt", manifest});
  return testing::TarGz(members);
}

// A stream of `n` bytes that never sits in memory whole.
class CountingReader : public fileapi::Reader {
 public:
  explicit CountingReader(int64_t n) : left_(n) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // Never hands out more than the caller's buffer or what is left; once left_ is 0 it returns 0,
    // which the store takes as the end of the stream.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, 'x');
    left_ -= static_cast<int64_t>(n);
    // Counts what the store really took, so a test can see how far the copy ran before it stopped.
    read_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t read() const { return read_; }

 private:
  int64_t left_, read_ = 0;
};

// A file system whose renames fail, to see what a failed save leaves.
class FailingRenames : public fileapi::StdLib {
 public:
  // Only the rename is replaced. Writing and removing files still go to the disk, so what a failed
  // save leaves behind can be seen in the directory.
  util::Status Rename(const std::string&, const std::string& to) override {
    return util::Fail(util::Sprintf("rename %s: no space left on device", to));
  }
};

// A real store with sensor "s-1" (tenant t1) and the bundle directory
// beside it.
class BundleStoreTest : public sensordb::testsupport::FreshStoreTest {
 protected:
  // The uid s-1 is the one Import passes, so the sensor row and its tenant must be there before
  // the first import.
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1')");
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1')");
    dir_path_ = (dir_ / "bundles").string();
    Open();
  }
  // Builds the new Manager first and only then drops the old one. An unset filer means the
  // operating system. The ASSERT ends this function only, not the calling test.
  void Open(fileapi::Filer* filer = nullptr) {
    auto m = Manager::New(db_.get(), dir_path_, filer);
    ASSERT_TRUE(m) << m.error().Message();
    store_ = std::move(*m);
  }
  // Always saves with description "desc", tenant t1 and user alice; the update and tenant tests
  // compare against these values.
  util::Result<int64_t> Save(const std::string& name, const std::string& bytes,
                             const std::string& uploaded = "b.bundle") {
    fileapi::StringReader r(bytes);
    return store_->Save(name, "desc", std::string("t1"), uploaded, r, "alice");
  }
  util::Result<int64_t> Import(const std::string& bytes) {
    fileapi::StringReader r(bytes);
    return store_->SaveOrUpdateImported("s-1", std::string("t1"), r);
  }
  // Goes through the store rather than the path, so it also shows which file a record names. The
  // two marker texts let a missing or unreadable file fail as a plain comparison.
  std::string Content(int64_t id) {
    auto f = store_->OpenFileStream(id);
    if (!f) return "<none>";
    auto all = fileapi::ReadAll(*f);
    (void)f->Close();
    return all ? *all : "<error>";
  }
  // Lists temporary files and subdirectories too, so an empty result means that nothing at all was
  // left. Sorted because directory iteration has no fixed order.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t Rows() { return Count("SELECT count(*) FROM BroBundle"); }
  // The column name becomes part of the SQL text and must be a literal from a test; only the id is
  // bound as a parameter.
  std::string Column(const std::string& column, int64_t id) {
    auto v = sensordb::testsupport::Texts(*db_, "SELECT " + column + " FROM BroBundle WHERE ID = ?", {id});
    return v.empty() ? "<none>" : v[0];
  }

  std::string dir_path_;
  std::unique_ptr<Manager> store_;
};

TEST(BundleFileName, SafeBaseOfTheUploadedName) {
  const std::string uuid = "0b5d3a1c-1111-4222-8333-944444444444";
  struct Case {
    std::string uploaded, base;
  };
  for (const auto& c : std::vector<Case>{
           {"My Bundle (2).bundle.tgz", "MyBundle2"},
           {".bundle", "bundle"},             // the occurrence at the first character is not cut
           {"(( ))", ""},                     // no allowed character at all
           {"dir/sub/x.bundle", "x"},         // the last path element
           {"a.bundle.b.bundle", "a.bundle.b"},
           {std::string(80, 'z'), std::string(50, 'z')},
       }) {
    // The stored base carries no dots, though the table keeps them to show where the suffix was
    // cut. For "a.bundle.b.bundle" the last ".bundle" goes, leaving "a.bundle.b", and the expected
    // name starts with "abundleb_". A base with nothing left gives "_", the uuid and ".bundle".
    std::string want = c.base;
    std::erase(want, '.');
    EXPECT_EQ(BundleFileName(c.uploaded, uuid), want + "_" + uuid + ".bundle") << c.uploaded;
  }
}

TEST_F(BundleStoreTest, SaveStoresFileRowAndRecord) {
  // The archive holds the time it was made, so the bytes sent are kept to
  // compare with, not made again.
  const std::string sent = BundleBytes({"alpha", "beta"});
  auto id = Save("first", sent, "My Bundle (2).bundle.tgz");
  ASSERT_TRUE(id) << id.error().Message();
  auto b = store_->Get(*id);
  ASSERT_TRUE(b);
  // The third group starting with 4 and the fourth with 8, 9, a or b is the form of a random
  // (version 4) uuid.
  EXPECT_THAT(b->Filename, MatchesRegex("MyBundle2_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
                                        "\\.bundle"));
  ASSERT_TRUE(b->Metadata);
  // The metadata carries the stored file name, not the bundle's name "first" nor the uploaded one.
  EXPECT_EQ(b->Metadata->Name, b->Filename);
  EXPECT_THAT(b->Metadata->Packages, SizeIs(2));
  EXPECT_EQ(b->CreatedBy, "alice");
  EXPECT_EQ(store_->CreatedBy(*id), "alice");
  EXPECT_EQ(store_->CreatedBy(999), "");
  EXPECT_EQ(Column("Filename", *id), b->Filename);
  EXPECT_THAT(Files(), ElementsAre(b->Filename));
  EXPECT_EQ(Content(*id), sent);
}

// The prefix is guarded from both sides: an operator can neither create or rename a bundle into it
// nor change one that already has it.
TEST_F(BundleStoreTest, OperatorsCannotUseImportedNames) {
  auto id = Save("imported:s-1", BundleBytes({"a"}));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "Bundles imported from a sensor can only be managed by the system");
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_EQ(Rows(), 0);

  auto imported = Import(BundleBytes({"a"}));
  ASSERT_TRUE(imported) << imported.error().Message();
  // Even a change of the description alone is refused, because the record's present name decides,
  // not only the new one.
  EXPECT_FALSE(store_->Update(*imported, std::nullopt, std::string("mine"), std::nullopt, "alice", nullptr));
  auto mine = Save("mine", BundleBytes({"a"}));
  ASSERT_TRUE(mine);
  auto st = store_->Update(*mine, std::string("imported:s-1"), std::nullopt, std::nullopt, "alice", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrImportedBundleUpdate));
}

TEST_F(BundleStoreTest, SizeLimitStopsTheCopyOneBytePastIt) {
  // A valid bundle padded to the limit exactly passes; the limit is
  // lowered so the test writes little. The full 100 MiB run is below.
  const std::string bytes = BundleBytes({"a"});
  // The limit is inclusive: a file of exactly this many bytes is accepted.
  store_->SetMaxBundleSize(static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(Save("exact", bytes));
  testing::LogCapture log;
  CountingReader huge(int64_t{1} << 30);
  auto id = store_->Save("huge", "", std::string("t1"), "h.bundle", huge, "alice");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "Bundle file too large");
  // One byte past the limit has to be read to tell a file that just fits from a longer one. Of the
  // 1 GiB on offer nothing more is taken, so a huge upload cannot fill the disk.
  EXPECT_EQ(huge.read(), static_cast<int64_t>(bytes.size()) + 1);
  EXPECT_THAT(log.Matching("Bundle file too large: "), SizeIs(1));
  EXPECT_THAT(Files(), SizeIs(1));  // the accepted one; no temporary file
  EXPECT_EQ(Rows(), 1);
}

TEST_F(BundleStoreTest, HundredMebibytesPassAndOneMoreByteFails) {
  // The default limit with real sizes: the stream is not a bundle, so the
  // accepted size fails at parsing, after the limit check let it through.
  CountingReader at(kMaxBundleSize);
  auto ok = store_->Save("at", "", std::string("t1"), "a.bundle", at, "alice");
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().Message(), "Bundle file too large");
  // All 104857600 bytes were taken and the stream then ended, so the failure comes from the parser
  // and not from the limit.
  EXPECT_EQ(at.read(), kMaxBundleSize);
  CountingReader over(kMaxBundleSize + 1);
  auto big = store_->Save("over", "", std::string("t1"), "o.bundle", over, "alice");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Bundle file too large");
  EXPECT_THAT(Files(), IsEmpty());
}

TEST_F(BundleStoreTest, ParseFailuresAndMetadataNames) {
  auto bad = Save("bad", "not a bundle");
  EXPECT_FALSE(bad);
  // Operators' bundles must use the current metadata name; imports may not.
  EXPECT_FALSE(Save("old", BundleBytes({"a"}, "bro-pkg.meta")));
  // Both refusals come after the upload was copied, so this also shows that the temporary file is
  // removed when parsing fails.
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(Import(BundleBytes({"a"}, "bro-pkg.meta")));
}

// Covers the three outcomes of an update without content: refused, accepted with nothing to
// change, and written.
TEST_F(BundleStoreTest, UpdateRenamesAndRefusesTakenNames) {
  auto a = Save("a", BundleBytes({"x"}));
  auto b = Save("b", BundleBytes({"y"}));
  ASSERT_TRUE(a && b);
  auto st = store_->Update(*a, std::string("b"), std::nullopt, std::nullopt, "bob", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The specified bundle name is already in use");
  // Its own name and description: no change at all, not even the updater.
  EXPECT_TRUE(store_->Update(*a, std::string("a"), std::string("desc"), std::nullopt, "bob", nullptr));
  EXPECT_EQ(Column("UpdatedBy", *a), "alice");
  // A tenant always updates the row.
  EXPECT_TRUE(store_->Update(*a, std::nullopt, std::nullopt, std::string("shared"), "bob", nullptr));
  EXPECT_EQ(Column("UpdatedBy", *a), "bob");
  EXPECT_EQ(store_->Get(*a)->TenantID, "shared");
  // A new name reaches both the record in memory and the row.
  EXPECT_TRUE(store_->Update(*a, std::string("a2"), std::nullopt, std::nullopt, "bob", nullptr));
  EXPECT_EQ(store_->Get(*a)->Name, "a2");
  EXPECT_EQ(Column("Name", *a), "a2");
  EXPECT_TRUE(store_->Update(999, std::string("z"), std::nullopt, std::nullopt, "bob", nullptr)
                  .error()
                  .Is(ErrBundleNotExist));
}

// A sensor has one self-assigned bundle, found by its uid. A later import updates that record, so
// the id stays valid for whatever refers to it.
TEST_F(BundleStoreTest, SecondImportKeepsIdAndFile) {
  auto first = Import(BundleBytes({"a"}));
  ASSERT_TRUE(first) << first.error().Message();
  const auto before = *store_->Get(*first);
  EXPECT_EQ(before.Name, "imported:s-1");
  EXPECT_THAT(before.Filename, ::testing::StartsWith("importedBundle_"));
  EXPECT_THAT(before.Description, ::testing::StartsWith("This bundle was cached at "));
  EXPECT_EQ(before.CreatedBy, "*");
  auto second = Import(BundleBytes({"a", "b"}));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *first);
  const auto after = *store_->Get(*first);
  EXPECT_EQ(after.Filename, before.Filename);
  // The description carries the time of the import, so a new import shows in it even though the
  // name and the file name stay the same.
  EXPECT_NE(after.Description, before.Description);
  EXPECT_THAT(after.Metadata->Packages, SizeIs(2));
  EXPECT_EQ(Content(*first), BundleBytes({"a", "b"}));
  // Still one row and one file: the new content took the place of the old under the same name, as
  // no other record names the file.
  EXPECT_EQ(Rows(), 1);
  EXPECT_THAT(Files(), SizeIs(1));
  EXPECT_EQ(store_->GetSelfAssigned("s-1")->ID, *first);
  EXPECT_FALSE(store_->GetSelfAssigned("s-2"));
}

TEST_F(BundleStoreTest, CopySharesTheFileAndOutlivesItsSource) {
  auto src = Import(BundleBytes({"a"}));
  ASSERT_TRUE(src);
  auto copy = store_->Copy(*src, "kept", "t1", "carol");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(store_->Get(*src)->Name, "imported:s-1");
  const auto c = *store_->Get(*copy);
  EXPECT_EQ(c.ID, *copy);
  EXPECT_EQ(c.Name, "kept");
  // The copy has a row of its own but no file of its own; the sharing is what the rest of this
  // test depends on.
  EXPECT_EQ(c.Filename, store_->Get(*src)->Filename);
  EXPECT_EQ(c.CreatedBy, "carol");
  // A copy counts as newly created: its two times are equal.
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);

  // The source's new content goes to a file of its own.
  ASSERT_TRUE(Import(BundleBytes({"a", "b"})));
  EXPECT_NE(store_->Get(*src)->Filename, c.Filename);
  EXPECT_EQ(Column("Filename", *src), store_->Get(*src)->Filename);
  EXPECT_EQ(Content(*copy), BundleBytes({"a"}));
  EXPECT_EQ(Content(*src), BundleBytes({"a", "b"}));

  // A second copy of the copy, then the copy goes: the file stays for the
  // second copy, and goes with the last record.
  auto again = store_->Copy(*copy, "again", "t1", "carol");
  ASSERT_TRUE(again);
  ASSERT_TRUE(store_->Delete(*copy));
  // Deleting one of two records that name the file must leave the content readable for the other.
  EXPECT_EQ(Content(*again), BundleBytes({"a"}));
  ASSERT_TRUE(store_->Delete(*again));
  Exec("UPDATE Sensor SET BundleID = NULL");  // the sensor's own bundle is its direct one
  ASSERT_TRUE(store_->Delete(*src));
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_EQ(Rows(), 0);
}

TEST_F(BundleStoreTest, DeleteOfARowTheStoreDoesNotHold) {
  auto id = Save("b", BundleBytes({"a"}));
  ASSERT_TRUE(id);
  // Two ways for a file to be unusable at start: this one is gone, the next one is there but is no
  // bundle.
  fs::remove(dir_path_ + "/" + store_->Get(*id)->Filename);
  std::ofstream(dir_path_ + "/broken.bundle") << "junk";
  domain::Bundle row;
  row.Name = "broken";
  row.Filename = "broken.bundle";
  row.TenantID = "t1";
  // Writes the row past the store, which would have refused the junk content. The delete below
  // goes by row.ID.
  ASSERT_TRUE(db_->CreateBundle(row));
  testing::LogCapture log;
  Open();  // the missing and the broken file leave their records out
  EXPECT_THAT(log.Matching("Failed to read bundle"), SizeIs(2));
  EXPECT_FALSE(store_->Get(*id));
  // The caller is told that the bundle does not exist, yet the row is removed, so a broken bundle
  // can still be got rid of.
  auto st = store_->Delete(row.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "An invalid bundle has been specified");
  EXPECT_EQ(Count("SELECT count(*) FROM BroBundle WHERE ID = ?", {row.ID}), 0);
}

TEST_F(BundleStoreTest, StartUpCleansTemporaryFilesAndReportsForeignOnes) {
  auto id = Save("b", BundleBytes({"a"}));
  ASSERT_TRUE(id);
  // One entry for each case of the start-up scan: an interrupted upload, a file without the
  // ".bundle" ending, a bundle file no row names, and a directory. Only the first is deleted; the
  // others are reported.
  std::ofstream(dir_path_ + "/.bundle-uploading.x") << "half";
  std::ofstream(dir_path_ + "/notes.txt") << "keep me";
  std::ofstream(dir_path_ + "/stray.bundle") << "who";
  fs::create_directory(dir_path_ + "/sub");
  testing::LogCapture log;
  Open();
  EXPECT_FALSE(fs::exists(dir_path_ + "/.bundle-uploading.x"));
  EXPECT_TRUE(fs::exists(dir_path_ + "/notes.txt"));
  EXPECT_THAT(log.Matching("Cleaning up bundle temporary file upload: "), SizeIs(1));
  EXPECT_THAT(log.Matching("Badly-named file in bundle repository: " + dir_path_ + "/notes.txt"), SizeIs(1));
  EXPECT_THAT(log.Matching("Bundle file on disk " + dir_path_ + "/stray.bundle is not in the database"), SizeIs(1));
  EXPECT_THAT(log.Matching("Irregular file in bundle repository: " + dir_path_ + "/sub"), SizeIs(1));
  EXPECT_TRUE(store_->Get(*id));
}

// The rename is the last step of a save, so by then the content was copied and parsed. Its failure
// must undo the row and remove the temporary file, and the record must not show up in memory.
TEST_F(BundleStoreTest, AFailedRenameLeavesNeitherRowNorFile) {
  FailingRenames filer;
  Open(&filer);
  auto id = Save("b", BundleBytes({"a"}));
  ASSERT_FALSE(id);
  // The cause from the file system reaches the caller.
  EXPECT_THAT(id.error().Message(), HasSubstr("no space left on device"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_THAT(store_->List(std::nullopt), IsEmpty());
}

// Three bundles of tenants t1, "shared" and t2. Asking for t1 gives its own and the shared one;
// asking without a tenant gives all three.
TEST_F(BundleStoreTest, ListByTenant) {
  ASSERT_TRUE(Save("mine", BundleBytes({"a"})));
  fileapi::StringReader r(BundleBytes({"b"}));
  ASSERT_TRUE(store_->Save("everyone", "", std::string("shared"), "e.bundle", r, "alice"));
  fileapi::StringReader r2(BundleBytes({"c"}));
  ASSERT_TRUE(store_->Save("theirs", "", std::string("t2"), "t.bundle", r2, "alice"));
  // Sorted so that the comparison does not depend on the order in which List returns the records.
  auto names = [](const std::vector<domain::Bundle>& v) {
    std::vector<std::string> out;
    for (const auto& b : v) out.push_back(b.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(names(store_->List(std::string("t1"))), ElementsAre("everyone", "mine"));
  EXPECT_THAT(names(store_->List(std::nullopt)), ElementsAre("everyone", "mine", "theirs"));
}

}  // namespace
}  // namespace tavrin::sensorapi::brobundle
