/*
 * Exercises the PostgreSQL backend against a server started once for the suite, with a new
 * database for each fixture test. The tests cover the round trip of typed values, error states,
 * and transactions that must not commit. The last test needs no server, since it checks a
 * connection that fails.
 */
#include "lib/sql/postgres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sql/testsupport/postgres.h"

namespace tavrin::sql {
namespace {

using ::testing::HasSubstr;

// The server is shared through static members, so its start error is kept there and each test's
// SetUp reports it. A test is skipped only when the peer is missing and peers are not required;
// any other start error fails it.
class PostgresBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new testsupport::PostgresPeer();
    if (auto st = peer_->Start(); !st) start_error_ = st.error();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (start_error_) {
      if (start_error_->Is(testing::ErrPeerMissing) && !testing::PeersRequired())
        GTEST_SKIP() << start_error_->Message();
      FAIL() << start_error_->Message();
    }
    // Static, so the number grows across fixture objects and each test gets a database name of its
    // own.
    static int n = 0;
    auto db = peer_->NewDatabase("backend_" + std::to_string(++n));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  static testsupport::PostgresPeer* peer_;
  static std::optional<util::Error> start_error_;
  std::unique_ptr<PostgresDB> db_;
};
testsupport::PostgresPeer* PostgresBackend::peer_ = nullptr;
std::optional<util::Error> PostgresBackend::start_error_;

TEST_F(PostgresBackend, ValuesTravelAsParametersAndComeBackTyped) {
  ASSERT_TRUE(
      db_->ExecRC("CREATE TABLE t (id SERIAL PRIMARY KEY, n BIGINT, f DOUBLE PRECISION, b BOOLEAN, "
                  "s TEXT, raw BYTEA, at TIMESTAMP)"));
  // Quotes and "?" inside a value are data, not syntax.
  const Blob bytes{0, 1, 0xff, '\\', 'x'};
  // The integer is -(2^53 + 1), which a double cannot represent, so a detour through floating
  // point would change it.
  auto ins = db_->ExecRC("INSERT INTO t (n, f, b, s, raw, at) VALUES (?, ?, ?, ?, ?, ?)",
                         {int64_t{-9007199254740993}, 2.5, true, "it's a ? mark", Value(bytes), "2026-01-02 03:04:05"});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->rows_affected, 1);
  // Stores NULL, empty text and an empty blob side by side; f, b and at are left out and become
  // NULL.
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (n, s, raw) VALUES (?, ?, ?)", {nullptr, "", Value(Blob{})}));

  // The "?" inside the quoted pattern stays as it is and the other becomes $1. The empty argument
  // finds the second row only if it was stored as text, because NULL = '' is not true.
  auto rows = db_->QueryRC("SELECT id, n, f, b, s, raw, at FROM t WHERE s LIKE '%?%' OR s = ? ORDER BY id", {""});
  ASSERT_TRUE(rows) << rows.error().Message();
  int64_t id = 0;
  std::optional<int64_t> n;
  std::optional<double> f;
  std::optional<bool> b;
  std::string s;
  Blob raw;
  std::optional<std::string> at;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(id, n, f, b, s, raw, at));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(n, int64_t{-9007199254740993});
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(b, true);
  EXPECT_EQ(s, "it's a ? mark");
  EXPECT_EQ(raw, bytes);
  EXPECT_EQ(at, "2026-01-02 03:04:05");
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(id, n, f, b, s, raw, at));
  EXPECT_FALSE(n.has_value());
  EXPECT_FALSE(b.has_value());
  // raw still held the first row's bytes, so this also shows that Scan replaces the old content.
  EXPECT_TRUE(raw.empty());
  EXPECT_FALSE(rows->Next());
  // Next returns false both at the end and on an error; Err tells the two apart.
  EXPECT_TRUE(rows->Err());
}

TEST_F(PostgresBackend, FailuresCarryTheirStateAndAbortedTransactionsDoNotCommit) {
  ASSERT_TRUE(db_->ExecRC("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->ExecRC("INSERT INTO u VALUES (?)", {"a"}));
  auto dup = db_->ExecRC("INSERT INTO u VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  ASSERT_NE(dup.error().As<PostgresErrorCode>(), nullptr);
  EXPECT_EQ(dup.error().As<PostgresErrorCode>()->sqlstate, "23505");
  EXPECT_THAT(dup.error().Message(), HasSubstr("duplicate key"));

  // A failed statement inside a transaction: the commit must not report success.
  auto tx = BeginTx(*db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecRC("INSERT INTO u VALUES (?)", {"b"}));
  EXPECT_FALSE(tx->ExecRC("INSERT INTO u VALUES (?)", {"a"}));
  // The duplicate "a" aborted the transaction, so "b" is lost with it and the count stays 1.
  EXPECT_FALSE(tx->CommitRC());
  EXPECT_EQ(*QueryInteger(*db_, "SELECT COUNT(*) FROM u"), 1);

  // The rollback guard undoes a body that fails.
  auto st = RunInTx(*db_, [](SmarterTx& t) -> util::Status {
    t.Exec("INSERT INTO u VALUES (?)", {"c"});
    // Throws because the table does not exist, so Commit is not reached and "c" is undone.
    t.Exec("INSERT INTO missing VALUES (1)");
    t.Commit();
    return util::Ok();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(*QueryInteger(*db_, "SELECT COUNT(*) FROM u"), 1);
  // The connection that held the failed transaction serves again.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*QueryInteger(*db_, "SELECT COUNT(*) FROM u"), 1);
}

TEST(PostgresOpen, WrongServerFailsAtOpen) {
  PostgresOptions o;
  // libpq takes a host that starts with a slash as a socket directory and names the path in its
  // message.
  o.host = "/nonexistent-dir-for-socket";
  o.port = "1";
  o.user = "nobody";
  o.dbname = "none";
  auto db = OpenPostgres(o);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("/nonexistent-dir-for-socket"));
}

}  // namespace
}  // namespace tavrin::sql
