/*
 * Checks the error record that a connector or a file source keeps, at most one row for each owner.
 * Four of the tests run the same steps against both tables: a Table entry wraps the store's
 * operations in functions of one signature, and ErrorRead gives their answers one shape. Both
 * tables live in the same store during a test, and each is counted on its own. The last test
 * stands apart and reads the file sources' errors through their connector.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "domain/errors.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_source_errors_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What one error read gives, whichever the table.
struct ErrorRead {
  // After a failed read only the status is set and the other fields keep their defaults, so the
  // status must be checked first.
  util::Status status;
  int64_t owner = 0;
  std::string message;
  util::TimePoint created{};
};

class OwnerErrorTest : public testsupport::FileContentStoreTest {
 protected:
  // One of the two tables, through the store's operations.
  struct Table {
    // record_failure is a format with one %d for the owner's ID: with 999 the connector's begins
    // "upserting connector error for ConnectorID 999: ".
    std::string name, table, owner_column, record_failure;
    // The fixture is passed in because Tables() is static, so its functions have no this to call
    // the helpers on.
    std::function<int64_t(OwnerErrorTest&, const std::string&)> make_owner;
    std::function<util::Status(SensorDB&, int64_t, const std::string&)> record;
    std::function<util::Status(SensorDB&, int64_t)> clear;
    std::function<ErrorRead(SensorDB&, int64_t)> read;
    std::function<util::Status(SensorDB&, int64_t)> delete_owner;
  };

  // The entries are filled by position and must follow the order of Table's fields. The first four
  // are strings, so two of them swapped would still compile.
  static std::vector<Table> Tables() {
    return {
        {
            "connector",
            "ConnectorErrors",
            "ConnectorID",
            "upserting connector error for ConnectorID %d: ",
            [](OwnerErrorTest& t, const std::string& name) { return t.Connector(name, "shared"); },
            [](SensorDB& db, int64_t id, const std::string& m) {
              return db.UpsertConnectorError({.ConnectorID = id, .Message = m});
            },
            [](SensorDB& db, int64_t id) { return db.DeleteConnectorError(id); },
            [](SensorDB& db, int64_t id) {
              auto e = db.GetConnectorError(id);
              if (!e) return ErrorRead{util::Fail(e.error())};
              return ErrorRead{util::Ok(), e->ConnectorID, e->Message, e->CreatedAt};
            },
            [](SensorDB& db, int64_t id) { return db.DeleteConnectors({id}); },
        },
        {
            "file source",
            "FileSourceErrors",
            "FileSourceID",
            "upserting file source error for FileSourceID %d: ",
            [](OwnerErrorTest& t, const std::string& name) { return t.Source({.alias = name, .name = name}); },
            [](SensorDB& db, int64_t id, const std::string& m) {
              return db.UpsertFileSourceError({.FileSourceID = id, .Message = m});
            },
            [](SensorDB& db, int64_t id) { return db.DeleteFileSourceError(id); },
            [](SensorDB& db, int64_t id) {
              auto e = db.GetFileSourceError(id);
              if (!e) return ErrorRead{util::Fail(e.error())};
              return ErrorRead{util::Ok(), e->FileSourceID, e->Message, e->CreatedAt};
            },
            [](SensorDB& db, int64_t id) { return db.DeleteFileSources("remover", {id}); },
        },
    };
  }

  // Counts the whole table, not one owner's rows, so the expected numbers hold only while a test
  // records errors for a single owner in it. The name is formatted into the text because SQL
  // cannot bind a table name.
  int64_t Rows(const Table& t) { return Count(util::Sprintf("SELECT COUNT(*) FROM %s", t.table)); }
};

TEST_F(OwnerErrorTest, ASecondErrorReplacesTheFirstAndItsTime) {
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    const int64_t owner = t.make_owner(*this, "replaced-" + t.name);
    ASSERT_TRUE(t.record(*db_, owner, "first failure"));
    // Two quick writes could carry nearly the same time and hide a CreatedAt that was not renewed,
    // so the first is moved far back. One row exists, hence no WHERE.
    Exec(util::Sprintf("UPDATE %s SET CreatedAt = '2000-01-01 00:00:00'", t.table));
    ASSERT_TRUE(t.record(*db_, owner, "second failure"));
    // One row shows that the second error took the first one's place and was not added beside it.
    EXPECT_EQ(Rows(t), 1);
    ErrorRead r = t.read(*db_, owner);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.owner, owner);
    EXPECT_EQ(r.message, "second failure");
    // The limit lies between the planted year 2000 and the present, which tells the old time from
    // the new one without comparing exact clocks.
    EXPECT_GT(r.created, std::chrono::sys_days{std::chrono::year{2020} / 1 / 1});
  }
}

TEST_F(OwnerErrorTest, NoRowIsNotFound) {
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    const int64_t owner = t.make_owner(*this, "healthy-" + t.name);
    ErrorRead r = t.read(*db_, owner);
    ASSERT_FALSE(r.status);
    // The whole text is compared, so the error must come without a prefix around it.
    EXPECT_EQ(r.status.error().Message(), "not found");
    EXPECT_TRUE(r.status.error().Is(domain::ErrNotFound));

    // A clear without a row succeeds; after a clear the row is gone.
    ASSERT_TRUE(t.clear(*db_, owner));
    ASSERT_TRUE(t.record(*db_, owner, "failure"));
    ASSERT_TRUE(t.clear(*db_, owner));
    EXPECT_FALSE(t.read(*db_, owner).status);
    EXPECT_EQ(Rows(t), 0);
  }
}

TEST_F(OwnerErrorTest, TheRowGoesWithItsOwner) {
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    const int64_t owner = t.make_owner(*this, "deleted-" + t.name);
    ASSERT_TRUE(t.record(*db_, owner, "failure"));
    // No clear is called here: the row has to go through the owner's deletion alone.
    auto st = t.delete_owner(*db_, owner);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Rows(t), 0);
  }
}

TEST_F(OwnerErrorTest, AnUnknownOwnerIsRefused) {
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    const int64_t owner = t.make_owner(*this, "known-" + t.name);
    ASSERT_TRUE(t.record(*db_, owner, "kept"));
    // 999 is an ID that no owner has, as the test makes one owner per table. The row recorded
    // above must survive the refusal.
    auto st = t.record(*db_, 999, "failure");
    ASSERT_FALSE(st);
    // Only the prefix is fixed; the cause that follows it is left open.
    EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf(t.record_failure.c_str(), 999)));
    EXPECT_EQ(Rows(t), 1);
    EXPECT_EQ(t.read(*db_, owner).message, "kept");
  }
}

// The connector's sources belong to two tenants, and both must be reported. The source of another
// connector and the one without a connector have errors too, which must stay out.
TEST_F(OwnerErrorTest, TheErrorsOfAConnectorsSources) {
  const int64_t conn = Connector("conn", "shared");
  const int64_t other = Connector("other", "shared");
  const int64_t failing = Source({.alias = "failing", .name = "f.dat", .tenant = "acme", .connector = conn});
  Source({.alias = "healthy", .name = "h.dat", .tenant = "acme", .connector = conn});
  const int64_t beta = Source({.alias = "beta", .name = "b.dat", .tenant = "beta", .connector = conn});
  const int64_t elsewhere = Source({.alias = "elsewhere", .name = "e.dat", .connector = other});
  const int64_t bare = Source({.alias = "bare", .name = "x.dat"});
  // The healthy source gets no error and must be missing from the answer. Each message holds its
  // source's ID, so a message paired with the wrong source would show.
  for (int64_t s : {failing, beta, elsewhere, bare})
    ASSERT_TRUE(db_->UpsertFileSourceError({.FileSourceID = s, .Message = util::Sprintf("failure of %d", s)}));

  auto errors = db_->GetFileSourceErrorsByConnectorID(conn);
  ASSERT_TRUE(errors) << errors.error().Message();
  std::vector<std::string> got;
  for (const auto& e : *errors) got.push_back(util::Sprintf("%d:%s", e.FileSourceID, e.Message));
  // The order counts as well. With the IDs 1 and 3 the texts would be "1:failure of 1" and
  // "3:failure of 3".
  EXPECT_THAT(got, ElementsAre(util::Sprintf("%d:failure of %d", failing, failing),
                               util::Sprintf("%d:failure of %d", beta, beta)));

  // A connector without sources gives an empty list, not the not-found error that reading a single
  // missing row gives.
  const int64_t quiet = Connector("quiet", "shared");
  auto none = db_->GetFileSourceErrorsByConnectorID(quiet);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace file_source_errors_test
}  // namespace tavrin::sensordb
