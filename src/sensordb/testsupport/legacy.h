// Databases as an older server left them: the schema steps up to some
// position run on an empty file, rows inserted the way that server wrote
// them, then the store opened in full, which runs the remaining steps.
#pragma once

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "lib/sql/sqlite.h"
#include "lib/util/base64.h"
#include "lib/util/random.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

namespace tavrin::sensordb::testsupport {

// The number of steps before the version step `version` in the store's
// list: a database migrated that far has run every step before that one.
inline size_t StepsBefore(const domain::LocalFileStoreConfig& config, std::string_view version) {
  auto list = DBMigrations(nullptr, config);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].semantic_version.String() == version) return i;
  ADD_FAILURE() << "no step " << version;
  return list.size();
}

class LegacyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secrets file exists before the steps run, so a test can seal
    // values under its key the way an older server did.
    std::array<uint8_t, 32> raw{};
    util::MustSecureRandomBytes(raw);
    key_ = util::Base64Encode(std::span<const uint8_t>(raw));
    std::ofstream(Config().SecretsPath) << "{\"k1\":\"" << key_ << "\"}";
    ::chmod(Config().SecretsPath.c_str(), 0600);
  }

  virtual domain::LocalFileStoreConfig Config() { return StoreConfig(dir_); }

  // The number of steps before the version step `version` (so that
  // BuildAt(Before(v), ...) leaves the database just short of it).
  size_t Before(std::string_view version) { return StepsBefore(Config(), version); }

  // Runs the first `steps` entries of the list on the (empty or earlier)
  // database, then the statements, as one text.
  void BuildAt(size_t steps, std::string_view statements) {
    auto db = sql::OpenSQLite(Config().DatabasePath);
    ASSERT_TRUE(db) << db.error().Message();
    auto list = DBMigrations(std::make_shared<TaggingCrypter>(), Config());
    list.resize(steps);
    auto v = sql::PerformSchemaMigration(**db, list,
                                         std::min<int64_t>(static_cast<int64_t>(steps), sql::FinalLegacyVersion));
    ASSERT_TRUE(v) << v.error().Message();
    if (!statements.empty()) {
      auto st = sql::ExecStatementsFromString(**db, statements);
      ASSERT_TRUE(st) << st.error().Message();
    }
    (*db)->Close();
  }

  // The file as the steps run so far left it, opened without running any
  // further step: what one step did, before later ones change it again.
  std::unique_ptr<sql::SQLiteDB> Raw() {
    auto db = sql::OpenSQLite(Config().DatabasePath);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // The full open: every remaining step.
  util::Result<std::unique_ptr<SensorDB>> Open() { return OpenDatabase(Config(), options_); }
  // The full open, which must succeed.
  std::unique_ptr<SensorDB> MustOpen() {
    auto db = Open();
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  testing::TempDir dir_;
  std::string key_;  // the secrets file's key, standard base64
  OpenOptions options_ = StoreOptions();
};

}  // namespace tavrin::sensordb::testsupport
