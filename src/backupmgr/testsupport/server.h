// A server's persistent state in a temporary directory, as the backup sees
// it: a user store and a sensor database on real SQLite files, the secrets
// file, and the time-series, bundle and file-content directories.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backupmgr/backupmgr.h"
#include "lib/sql/sqlite.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::backupmgr::testsupport {

// The constructor creates the databases, files and directories, and config() describes them in a
// Config that points at the two open databases. Those pointers are borrowed, so such a Config must
// not be used after its ServerState is gone. Texts() opens its own connection by path instead, so
// a test can read any database file, not just the two held open here.
class ServerState {
 public:
  ServerState() {
    auto admin = sql::OpenSQLite((dir_ / "admin.db").string());
    EXPECT_TRUE(admin) << admin.error().Message();
    admin_ = std::move(*admin);
    Exec(*admin_, "CREATE TABLE users (name TEXT)");
    Exec(*admin_, "INSERT INTO users VALUES ('alice')");
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    std::filesystem::create_directories(dir_ / "metrics");
    dir_.Write("metrics/data/_series/00/0000", "series");
    dir_.Write("metrics/meta/meta.db", "meta");
    // These two paths come from the store's own configuration, so the store has to be open before
    // they can be created.
    std::filesystem::create_directories(db_->Config().BundlesPath);
    std::filesystem::create_directories(db_->Config().FileContentPath);
  }
  ~ServerState() {
    // The store's background tasks stop before the store is destroyed, while its files still
    // exist.
    if (db_) db_->StopBackgroundTasks();
    db_.reset();
    if (admin_) admin_->Close();
  }

  Config config() const {
    Config c;
    c.BackupPath = (dir_ / "backup").string();
    c.RestorePath = (dir_ / "restore").string();
    c.ClonePath = (dir_ / "clone").string();
    c.AdminDB = admin_.get();
    c.AdminPath = (dir_ / "admin.db").string();
    c.SecretsPath = db_->Config().SecretsPath;
    c.MetricsPath = (dir_ / "metrics").string();
    c.SensorDB = db_.get();
    c.SensorCatalogPath = db_->Config().DatabasePath;
    c.BundlesPath = db_->Config().BundlesPath;
    c.FileContentPath = db_->Config().FileContentPath;
    // Directories that already exist are accepted, so config() can be called repeatedly.
    for (const std::string& d : {c.BackupPath, c.RestorePath, c.ClonePath}) std::filesystem::create_directories(d);
    return c;
  }

  static void Exec(sql::Database& db, const std::string& statement, const sql::Args& args = {}) {
    auto r = db.ExecRC(statement, args);
    // A failed ASSERT returns from Exec alone; the caller goes on with the failure recorded.
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  // The first column of every row, as text.
  static std::vector<std::string> Texts(const std::string& db_path, const std::string& query) {
    auto db = sql::OpenSQLite(db_path);
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return {};
    auto out = sensordb::testsupport::Texts(**db, query);
    (*db)->Close();
    return out;
  }

  testing::TempDir& dir() { return dir_; }
  sql::SQLiteDB& admin() { return *admin_; }
  sensordb::SensorDB& sensor_db() { return *db_; }

 private:
  // Declared first and so destroyed last: the directory outlives both database handles.
  testing::TempDir dir_;
  std::unique_ptr<sql::SQLiteDB> admin_;
  std::unique_ptr<sensordb::SensorDB> db_;
};

}  // namespace tavrin::backupmgr::testsupport
