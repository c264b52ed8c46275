/*
 * These tests cover the one JSON settings record that a file source may have. Each test starts
 * with a fresh source from SetUp, builds records for it from JSON text, sends them through the
 * store's add, update, upsert, read and delete calls, and compares the outcome with the Data
 * column read by SQL. Together they fix the difference between the strict add and the lenient
 * update, and how missing rows are reported by each call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_source_data_test {  // named: the test sources share unity batches

using ::testing::HasSubstr;

class SourceDataTest : public testsupport::FileContentStoreTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, as Source writes to the store it prepares.
    FileContentStoreTest::SetUp();
    source_ = Source({.alias = "feed", .name = "feed.dat"});
  }
  // Text that does not parse is recorded as a failure and replaced by a default value, so the test
  // goes on without reading a missing result.
  static vxjson::JSONValue JSON(std::string_view text) {
    auto v = vxjson::ParseWhole(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(vxjson::JSONValue{});
  }
  // Line ends after the encoded text are dropped, so that it can be compared with the stored
  // column, which has none.
  static std::string Text(const vxjson::JSONValue& v) {
    std::string s = vxjson::MustEncode(v);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // A source of 0 stands for the fixture's own. Empty text leaves Data untouched, which is a
  // different case from the text "null", where a parsed null is set.
  domain::FileSourceData Data(std::string_view text, int64_t source = 0, const std::string& user = "writer") {
    domain::FileSourceData d;
    d.FileSourceID = source ? source : source_;
    if (!text.empty()) d.Data = JSON(text);
    d.CreatedBy = d.UpdatedBy = user;
    return d;
  }
  // The stored Data column of the source, "<none>" without a row.
  std::string StoredText(int64_t source = 0) {
    auto t =
        testsupport::Texts(*db_, "SELECT Data FROM FileSourceData WHERE FileSourceID = ?", {source ? source : source_});
    return t.empty() ? "<none>" : t.front();
  }

  int64_t source_ = 0;
};

TEST_F(SourceDataTest, AddChecksTheObject) {
  struct Case {
    std::string name, data, want;  // want: "" to succeed, else the message's start
  } cases[] = {
      {"an object with a member", R"({"days":7})", ""},
      {"an empty object", "{}", "FileSourceData cannot be empty"},
      {"no data", "", "FileSourceData cannot be empty"},
      {"the JSON null", "null", "FileSourceData cannot be empty"},
      {"an array", "[1]", "invalid FileSourceData JSON data: "},
      {"a number", "7", "invalid FileSourceData JSON data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM FileSourceData");
    domain::FileSourceData d = Data(c.data);
    auto st = db_->AddFileSourceData(d);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      // The add writes the new ID into the record on success; the refused cases below check that
      // it stays 0.
      EXPECT_GT(d.ID, 0);
      EXPECT_EQ(StoredText(), c.data);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(d.ID, 0);
    EXPECT_EQ(StoredText(), "<none>");
  }
}

// The record carries a parsed JSON value (domain::JSONValue), so the row
// holds its compact text, members in the value's order, read back whole.
TEST_F(SourceDataTest, TheValueIsKeptWhole) {
  // Member b stands before a to show that the members are not sorted. The raw string passes \n on
  // as a JSON escape.
  domain::FileSourceData d = Data(R"({"b":1,"a":[true,null],"s":"é\n"})");
  ASSERT_TRUE(db_->AddFileSourceData(d));
  // The comparison is with the encoder's output and not with the literal above, so it does not
  // depend on how the encoder writes the accented letter.
  EXPECT_EQ(StoredText(), Text(d.Data));
  auto read = db_->GetFileSourceData(d.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(Text(read->Data), Text(d.Data));
  EXPECT_EQ(read->FileSourceID, source_);
  EXPECT_EQ(read->CreatedBy, "writer");
}

// A second row for a source and a row for an unknown source both pass the data check and fail at
// the insert, with the same message start.
TEST_F(SourceDataTest, OneRowPerExistingSource) {
  domain::FileSourceData first = Data(R"({"days":7})");
  ASSERT_TRUE(db_->AddFileSourceData(first));
  struct Case {
    std::string name;
    int64_t source;
  } cases[] = {{"a second row", source_}, {"a source that does not exist", 999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::FileSourceData d = Data(R"({"days":1})", c.source);
    auto st = db_->AddFileSourceData(d);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr(util::Sprintf("failed to insert FileSourceData for FileSourceID %d: ", c.source)));
  }
  // The first row is still the only one, with its data unchanged by the failed adds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSourceData"), 1);
  EXPECT_EQ(StoredText(), R"({"days":7})");

  // An upsert of the same record replaces the data of the existing row.
  auto up = db_->UpsertFileSourceData(Data(R"({"days":1})", source_, "second"));
  ASSERT_TRUE(up) << up.error().Message();
  // The row keeps its ID and its creator, although the record sent names "second" as creator too;
  // only the updater changes.
  EXPECT_EQ(up->ID, first.ID);
  EXPECT_EQ(up->CreatedBy, "writer");
  EXPECT_EQ(up->UpdatedBy, "second");
  EXPECT_EQ(StoredText(), R"({"days":1})");
}

// The same {} is sent twice: refused while the source has no row, accepted once it has one.
TEST_F(SourceDataTest, OnlyAnUpsertThatAddsChecksTheData) {
  const int64_t bare = Source({.alias = "bare", .name = "bare.dat"});
  auto refused = db_->UpsertFileSourceData(Data("{}", bare));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "FileSourceData cannot be empty");
  EXPECT_EQ(StoredText(bare), "<none>");

  auto added = db_->UpsertFileSourceData(Data(R"({"days":7})", bare));
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_GT(added->ID, 0);
  auto emptied = db_->UpsertFileSourceData(Data("{}", bare));
  ASSERT_TRUE(emptied) << emptied.error().Message();
  // The same ID shows that the row was emptied in place, not deleted and added again.
  EXPECT_EQ(emptied->ID, added->ID);
  EXPECT_EQ(StoredText(bare), "{}");
}

TEST_F(SourceDataTest, UpdateAndDeleteOfAMissingRow) {
  domain::FileSourceData d = Data(R"({"days":7})");
  ASSERT_TRUE(db_->AddFileSourceData(d));
  domain::FileSourceData missing = Data(R"({"days":1})");
  // The table holds only d's row, so an ID 100 higher matches nothing.
  missing.ID = d.ID + 100;
  auto st = db_->UpdateFileSourceData(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows));
  EXPECT_EQ(StoredText(), R"({"days":7})");
  // Deleting the missing ID succeeds where the update above failed, and the existing row stays.
  EXPECT_TRUE(db_->DeleteFileSourceData(missing.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSourceData"), 1);

  d.Data = JSON(R"({"days":2})");
  d.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateFileSourceData(d));
  EXPECT_EQ(StoredText(), R"({"days":2})");
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT UpdatedBy FROM FileSourceData").front(), "editor");
  ASSERT_TRUE(db_->DeleteFileSourceData(d.ID));
  EXPECT_EQ(StoredText(), "<none>");
}

TEST_F(SourceDataTest, ReadsOfMissingRows) {
  auto by_source = db_->GetFileSourceDataByFileSourceID(source_);
  ASSERT_TRUE(by_source) << by_source.error().Message();
  // The call succeeded and the optional inside is empty. The lookup by ID below reports the same
  // absence as ErrNotFound.
  EXPECT_FALSE(*by_source);
  auto by_id = db_->GetFileSourceData(999);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(by_id.error().Is(domain::ErrNotFound));

  domain::FileSourceData d = Data(R"({"days":7})");
  ASSERT_TRUE(db_->AddFileSourceData(d));
  by_source = db_->GetFileSourceDataByFileSourceID(source_);
  // Two layers are tested: the call itself, then whether it found a row.
  ASSERT_TRUE(by_source && *by_source);
  EXPECT_EQ((*by_source)->ID, d.ID);
}

// Only the source is deleted here, so an empty table shows that its settings went with it.
TEST_F(SourceDataTest, TheRowGoesWithItsSource) {
  domain::FileSourceData d = Data(R"({"days":7})");
  ASSERT_TRUE(db_->AddFileSourceData(d));
  ASSERT_TRUE(db_->DeleteFileSources("remover", {source_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSourceData"), 0);
}

}  // namespace file_source_data_test
}  // namespace tavrin::sensordb
