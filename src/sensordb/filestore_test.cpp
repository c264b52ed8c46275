/*
 * Checks the file store against a fresh database and a real content directory: creating, updating,
 * looking up, deleting and reading files. The tests go through the public SensorDB calls, then
 * count rows and blobs directly to see what was really written or left behind. Several of them
 * damage the data by SQL or remove a blob first, to pin down which error comes back when a file,
 * content or tenant row, or the blob itself, is missing. Error texts are compared as well as error
 * kinds, so rewording a message in the store breaks tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class FileStoreTest : public testsupport::FreshStoreTest {
 protected:
  // Counts the blobs on disk, independent of the FileContent rows, so a test can tell whether rows
  // and blobs agree. Directories are not counted.
  size_t Blobs() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(ContentDir()))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST_F(FileStoreTest, SameBytesTwiceShareOneContentAndBlob) {
  const auto a = AddFile("input", "hosts.tsv", "10.0.0.1\tweb\n");
  const auto b = AddFile("input", "hosts-copy.tsv", "10.0.0.1\tweb\n");
  ASSERT_NE(a.ID, 0);
  ASSERT_NE(b.ID, a.ID);
  EXPECT_EQ(a.ContentID, b.ContentID);
  EXPECT_EQ(a.Hash, b.Hash);
  // Eight characters of address, a tab, three of "web" and a newline make 13 bytes.
  EXPECT_EQ(a.SizeBytes, 13);
  EXPECT_EQ(a.TenantID, std::optional<std::string>(""));
  EXPECT_EQ(a.CreatedBy, "tester");
  EXPECT_EQ(Count("SELECT count(*) FROM File"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM FileContent"), 1);
  EXPECT_EQ(Blobs(), 1u);
  // Content is shared but ownership is not: each of the two files has its own tenant row.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType='file' AND TenantID=''"), 2);
  EXPECT_EQ(db_->QueryFileHash(a.Hash), a.ContentID);
  EXPECT_EQ(db_->QueryFileHash(std::string(64, '0')), 0);

  auto info = db_->GetFileInfo(b.ID);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "hosts-copy.tsv");
  EXPECT_EQ(info->Hash, a.Hash);
  EXPECT_EQ(info->SizeBytes, 13);
  EXPECT_NE(info->CreatedAt, util::TimePoint{});
  auto store = db_->GetFileStoreName(info->StoreID);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, "input");
  EXPECT_EQ(db_->ReadFileContent(b.ID).value_or("<failed>"), "10.0.0.1\tweb\n");
}

TEST_F(FileStoreTest, CreationRefusalsWriteNothing) {
  // Stores the bytes without adding a content row, which is why the row counts at the end can be
  // expected to be 0.
  const auto content = Blob("rules");
  struct Case {
    std::string store, name;
    domain::FileMgrContent content;
    std::string error;
    const util::Error* kind;
  };
  domain::FileMgrContent outside = content;
  outside.Hash = "../../etc/passwd";
  domain::FileMgrContent not_stored = content;
  // Well formed, so it passes the hash check and gets as far as the inserts. It is the case that
  // shows an uncommitted transaction being dropped, since the others fail before anything is
  // written.
  not_stored.Hash = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"input", "", content, "name may not be blank", &domain::ErrNoName},
      {"Input", "x", content, "File Manager Store: not found", &domain::ErrNotFound},
      {"no-such-store", "x", content, "File Manager Store: not found", &domain::ErrNotFound},
      {"input", "x", outside, "invalid content hash", nullptr},
      // The blob must be in place when the row is written.
      {"input", "x", not_stored, "is not stored", nullptr},
  };
  for (const auto& c : cases) {
    auto f = db_->CreateFile(c.store, c.name, "", "tester", "", c.content);
    ASSERT_FALSE(f) << c.store << "/" << c.name;
    EXPECT_THAT(f.error().Message(), HasSubstr(c.error));
    // Cases without a kind are judged by their message alone.
    if (c.kind) {
      EXPECT_TRUE(f.error().Is(*c.kind)) << f.error().Message();
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM File"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM FileContent"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'file'"), 0);
}

// A content row that cannot be read is an error, not a reason for a second
// row of the same hash.
TEST_F(FileStoreTest, UnreadableContentRowIsAnErrorNotADuplicate) {
  const auto content = Blob("intel");
  // The row has the right hash but a CreatedAt that can't be scanned, so the lookup fails with
  // something other than a missing row and no insert may follow.
  Exec("INSERT INTO FileContent (CreatedAt, SizeBytes, Hash) VALUES ('not a time', 5, ?)", {content.Hash});
  auto f = db_->CreateFile("intel", "a.dat", "", "tester", "", content);
  ASSERT_FALSE(f);
  EXPECT_EQ(Count("SELECT count(*) FROM FileContent WHERE Hash = ?", {content.Hash}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM File"), 0);
}

TEST_F(FileStoreTest, UpdateKeepsWhatIsNotGiven) {
  auto f = AddFile("resource", "a.json", "{}", "acme");
  auto updated = db_->UpdateFile(f.ID, "editor", std::nullopt, std::string("new text"));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->Name, "a.json");
  EXPECT_EQ(updated->Desc, "new text");
  EXPECT_EQ(updated->UpdatedBy, "editor");
  EXPECT_EQ(updated->CreatedBy, "tester");
  EXPECT_EQ(updated->TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(updated->Hash, f.Hash);

  // The blank name has to stop the whole update: the description "other" sent with it must not be
  // stored, so "new text" is still there afterwards.
  auto blank = db_->UpdateFile(f.ID, "editor", std::string(""), std::string("other"));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(domain::ErrNoName));
  EXPECT_EQ(db_->GetFileInfo(f.ID)->Desc, "new text");

  auto missing = db_->UpdateFile(9999, "editor", std::string("b"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "File Manager File: not found");
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

// The batched read gives each file as the single read does, and leaves out
// what the single read does not find: an unknown id, a file without its
// tenant row.
TEST_F(FileStoreTest, BatchedInformationIsTheSingleReads) {
  const auto a = AddFile("ca-bundles", "corp", "pem-a", "t1");
  const auto b = AddFile("zorpapcap", "rules.json", "{}");
  const auto orphan = AddFile("ca-bundles", "lost", "pem-c");
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file' AND ResourceID = ?", {std::to_string(orphan.ID)});
  // Five IDs go in: a.ID twice, the file without a tenant row and an unknown one. Two entries
  // remain, for a and b.
  auto many = db_->GetFilesInfo({a.ID, b.ID, orphan.ID, 9999, a.ID});
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ(many->size(), 2u);
  for (int64_t id : {a.ID, b.ID}) {
    auto one = db_->GetFileInfo(id);
    ASSERT_TRUE(one);
    ASSERT_TRUE(many->contains(id)) << id;
    EXPECT_EQ(vxjson::MustEncode(many->at(id)), vxjson::MustEncode(*one)) << id;
    EXPECT_EQ(many->at(id).SizeBytes, one->SizeBytes);
    EXPECT_EQ(many->at(id).Hash, one->Hash);
  }
  // The single read reports the file without a tenant row as an error, where the batch merely left
  // it out.
  EXPECT_FALSE(db_->GetFileInfo(orphan.ID));
  auto none = db_->GetFilesInfo({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FileStoreTest, LookupsByIDAndName) {
  const auto a = AddFile("ca-bundles", "corp", "pem-a");
  const auto b = AddFile("ca-bundles", "corp", "pem-b");
  auto named = db_->GetFileInfoByName("ca-bundles", "corp");
  ASSERT_TRUE(named) << named.error().Message();
  ASSERT_EQ(named->size(), 2u);
  // The query by name sets no order, so the check doesn't assume which file comes first; it asks
  // that both have their hash filled in.
  EXPECT_EQ(named->at(0).Hash.empty() || named->at(1).Hash.empty(), false);

  auto none = db_->GetFileInfoByName("ca-bundles", "other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An unknown store is an error, whereas an unknown name in a known store was an empty list.
  auto no_store = db_->GetFileInfoByName("nope", "corp");
  ASSERT_FALSE(no_store);
  EXPECT_TRUE(no_store.error().Is(domain::ErrNotFound));
  EXPECT_FALSE(db_->GetFileStoreName(9999));

  // A file written without a tenant row (other writers may) has no owner
  // to report.
  Exec("DELETE FROM ResourceTenant WHERE ResourceID = ?", {std::to_string(b.ID)});
  auto orphan = db_->GetFileInfo(b.ID);
  ASSERT_FALSE(orphan);
  // The bare text, without "File Manager File:" in front, shows that the file row was found and
  // the tenant lookup failed.
  EXPECT_EQ(orphan.error().Message(), "not found");
  // One file without an owner makes the lookup by name fail for both, although a can still be read
  // by its ID.
  EXPECT_FALSE(db_->GetFileInfoByName("ca-bundles", "corp"));
  EXPECT_TRUE(db_->GetFileInfo(a.ID));

  auto content = db_->GetFileContent(a.ID);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->ID, a.ContentID);
  EXPECT_EQ(content->Hash, a.Hash);
  auto unknown = db_->GetFileContent(424242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "File Manager File: not found");

  // With foreign keys enforced, SQLite could refuse a ContentID that has no row. Switching them
  // off lets the file point at nothing, so the second step of GetFileContent is the one that
  // fails.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("UPDATE File SET ContentID = 777 WHERE ID = ?", {a.ID});
  auto gone = db_->GetFileContent(a.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "File Manager Content: not found");
}

TEST_F(FileStoreTest, DeletesKeepContentForTheCollector) {
  const auto a = AddFile("input", "a", "one");
  const auto b = AddFile("input", "b", "two");
  const auto c = AddFile("input", "c", "three");
  // ID 999 has no row, yet the call succeeds and b, listed after it, is deleted too.
  ASSERT_TRUE(db_->DeleteFiles({a.ID, 999, b.ID}));
  EXPECT_EQ(Count("SELECT count(*) FROM File"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'file'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM FileContent"), 3);
  EXPECT_EQ(Blobs(), 3u);

  ASSERT_TRUE(db_->PurgeFileStore("input"));
  EXPECT_EQ(Count("SELECT count(*) FROM File"), 0);
  // The purge works on the File table alone, so the tenant row of c outlives its file.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceID = ?", {std::to_string(c.ID)}), 1);
  EXPECT_TRUE(db_->PurgeFileStore("nope").error().Is(domain::ErrNotFound));
}

TEST_F(FileStoreTest, ReadingARemovedBlob) {
  const auto f = AddFile("yara", "rules.tgz", "archive bytes");
  auto reader = db_->GetFileContentReader(f.ID);
  ASSERT_TRUE(reader);
  EXPECT_EQ(fileapi::ReadAll(**reader).value_or(""), "archive bytes");
  EXPECT_TRUE((*reader)->Close());

  // The transaction form is called inside View, as it takes no lock itself. A failing ASSERT in
  // the lambda returns from the lambda and not from the test, so the checks below it would still
  // run.
  db_->View([&](sql::SmarterTx& tx) {
    EXPECT_EQ(db_->readFileContent(tx, f.ID).value_or("<failed>"), "archive bytes");
    auto missing = db_->readFileContent(tx, 31337);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().Message(), StartsWith("readFileContent failed to access file: "));
    EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  });

  // The rows stay intact and just the blob goes, so the ID still resolves to a hash and the
  // failure comes from opening the file.
  std::filesystem::remove(ContentDir() / f.Hash);
  auto read = db_->ReadFileContent(f.ID);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Message(), StartsWith("ReadFileContent failed to access file: "));
  EXPECT_THAT(read.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace tavrin::sensordb
