/*
 * Exercises the store calls that add, upsert, update, delete, look up and list the entries of a
 * file collection. Each test starts from one INPUT collection and one stored file made in SetUp,
 * builds entries in memory with Entry and hands them to the store. Results are read back by name,
 * through the listing in Names, or as name and bytes together. Failures are checked by message
 * and, where it matters, by the error they wrap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_collection_data_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drops the value of a result and keeps its error, so that calls returning different types can
// share one array of statuses.
template <typename T>
util::Status AsStatus(const util::Result<T>& r) {
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

class CollectionDataTest : public testsupport::FileContentStoreTest {
 protected:
  void SetUp() override {
    FileContentStoreTest::SetUp();
    collection_ = Collection("c", "INPUT");
    file_ = AddFile("input", "f", "bytes").ID;
  }
  // Collection 0 means the fixture's own collection, and an empty file gives an entry without a
  // file. The ID stays unset until the store fills it in.
  domain::FileCollectionData Entry(const std::string& name, std::optional<int64_t> file, int64_t collection = 0) {
    domain::FileCollectionData e;
    e.FileCollectionID = collection ? collection : collection_;
    e.Name = name;
    e.FileID = file;
    e.CreatedBy = e.UpdatedBy = "writer";
    return e;
  }
  std::vector<std::string> Names(int64_t collection) {
    auto list = db_->GetFileCollectionDataByCollectionID(collection);
    // A failed read fails the test but does not stop it; the loop below then runs over an empty
    // list.
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& e : list.value_or(std::vector<domain::FileCollectionData>{})) out.push_back(e.Name);
    return out;
  }

  int64_t collection_ = 0, file_ = 0;
};

TEST_F(CollectionDataTest, ListsByNameIgnoringCaseAndReadsByExactName) {
  for (const char* name : {"b.dat", "A.dat", "c.dat"}) {
    auto e = Entry(name, file_);
    ASSERT_TRUE(db_->AddFileCollectionData(e));
    EXPECT_GT(e.ID, 0);
  }
  EXPECT_THAT(Names(collection_), ElementsAre("A.dat", "b.dat", "c.dat"));

  auto exact = db_->GetFileCollectionDataByName(collection_, "A.dat");
  ASSERT_TRUE(exact);
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->FileID, file_);
  // A name that differs only in case is not an error: the call succeeds and holds no entry, hence
  // the two separate checks.
  auto other_case = db_->GetFileCollectionDataByName(collection_, "a.dat");
  ASSERT_TRUE(other_case) << other_case.error().Message();
  EXPECT_FALSE(*other_case);
}

TEST_F(CollectionDataTest, ACollectionThatDoesNotExist) {
  // Listing an unknown collection gives an empty list, while the lookup, add and upsert below fail
  // with one and the same error.
  EXPECT_THAT(Names(999), IsEmpty());
  auto entry = Entry("a.dat", file_, 999);
  const util::Status results[] = {
      AsStatus(db_->GetFileCollectionDataByName(999, "a.dat")),
      db_->AddFileCollectionData(entry),
      db_->UpsertFileCollectionData(entry),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "collection 999 not found");
    EXPECT_TRUE(st.error().Is(domain::ErrNotFound));
  }
}

TEST_F(CollectionDataTest, AddRefusesATakenNameWhereUpsertReplaces) {
  auto first = Entry("a.dat", file_);
  ASSERT_TRUE(db_->AddFileCollectionData(first));
  auto again = Entry("a.dat", std::nullopt);
  auto st = db_->AddFileCollectionData(again);
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Message(),
      HasSubstr(util::Sprintf("adding FileCollectionData for collection %d with name \"a.dat\": ", collection_)));

  const int64_t other_file = AddFile("input", "g", "other").ID;
  auto upsert = Entry("a.dat", other_file);
  // An upsert onto a taken name keeps the row's ID and creator and changes its file and updater,
  // so this value must not reach the store.
  upsert.CreatedBy = "ignored";
  upsert.UpdatedBy = "upserter";
  ASSERT_TRUE(db_->UpsertFileCollectionData(upsert));
  EXPECT_EQ(upsert.ID, first.ID);
  auto stored = db_->GetFileCollectionDataByName(collection_, "a.dat");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->FileID, other_file);
  EXPECT_EQ((*stored)->CreatedBy, "writer");
  EXPECT_EQ((*stored)->UpdatedBy, "upserter");

  auto fresh = Entry("new.dat", std::nullopt);
  ASSERT_TRUE(db_->UpsertFileCollectionData(fresh));
  EXPECT_GT(fresh.ID, first.ID);
  EXPECT_NE(fresh.CreatedAt, util::TimePoint{});
}

TEST_F(CollectionDataTest, UpdateAndDelete) {
  auto e = Entry("a.dat", std::nullopt);
  ASSERT_TRUE(db_->AddFileCollectionData(e));
  e.FileID = file_;
  e.UpdatedBy = "updater";
  e.Name = "ignored.dat";  // names never change
  ASSERT_TRUE(db_->UpdateFileCollectionData(e));
  EXPECT_THAT(Delivered(collection_), ElementsAre("a.dat=bytes"));

  // Updating an ID that has no row fails and wraps sql::ErrNoRows, whereas deleting such an ID
  // further down succeeds.
  auto missing = Entry("x", file_);
  missing.ID = 999;
  auto st = db_->UpdateFileCollectionData(missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("FileCollectionData 999 not found: "));
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows));

  EXPECT_TRUE(db_->DeleteFileCollectionData(999));
  ASSERT_TRUE(db_->DeleteFileCollectionData(e.ID));
  EXPECT_THAT(Names(collection_), IsEmpty());
}

TEST_F(CollectionDataTest, EntriesGoWithTheirFileAndTheirCollection) {
  auto with_file = Entry("a.dat", file_);
  auto without = Entry("b.dat", std::nullopt);
  ASSERT_TRUE(db_->AddFileCollectionData(with_file));
  ASSERT_TRUE(db_->AddFileCollectionData(without));
  ASSERT_TRUE(db_->DeleteFiles({file_}));
  EXPECT_THAT(Names(collection_), ElementsAre("b.dat"));
  ASSERT_TRUE(db_->DeleteFileCollections({collection_}));
  // Counts the table itself, so a row left behind by the deleted collection would show.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollectionData"), 0);
}

}  // namespace file_collection_data_test
}  // namespace tavrin::sensordb
