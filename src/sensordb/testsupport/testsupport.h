// Test support of the sensor database: a store in a temporary directory,
// opened without the process-wide default metadata and with a stand-in
// crypter, so a test controls the log names and sees which key was used.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "sensordb/sensordb.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

namespace tavrin::sensordb::testsupport {

// Reversible and tagged with the key it was made from.
class TaggingCrypter : public domain::StringCrypter {
 public:
  explicit TaggingCrypter(std::string key = "") : key_(std::move(key)) {}
  util::Result<std::string> EncryptString(std::string_view plain) const override {
    return "t:" + key_ + ":" + std::string(plain);
  }
  util::Result<std::string> DecryptString(std::string_view stored) const override {
    std::string prefix = "t:" + key_ + ":";
    if (!stored.starts_with(prefix)) return util::Fail("invalid string provided - no prefix");
    return std::string(stored.substr(prefix.size()));
  }

 private:
  std::string key_;
};

// The database, secrets file and data path inside `dir`.
inline domain::LocalFileStoreConfig StoreConfig(const testing::TempDir& dir) {
  domain::LocalFileStoreConfig c;
  c.DataPath = dir.path().string();
  c.DatabasePath = (dir / "sensor.db").string();
  c.SecretsPath = (dir / "secrets.json").string();
  return c;
}

// Options with the given log names and a TaggingCrypter; the keys the
// crypter was made from are appended to `keys_seen` when given.
inline OpenOptions StoreOptions(std::vector<std::string> builtin = {}, std::vector<std::string> deprecated = {},
                                std::vector<std::string>* keys_seen = nullptr) {
  OpenOptions o;
  o.init_default_meta = false;
  o.builtin_log_names = std::move(builtin);
  o.deprecated_log_names = std::move(deprecated);
  o.crypter_factory =
      [keys_seen](const std::string& key) -> util::Result<std::shared_ptr<const domain::StringCrypter>> {
    if (keys_seen) keys_seen->push_back(key);
    return std::make_shared<TaggingCrypter>(key);
  };
  return o;
}

// Opening a new store runs every schema step, about two seconds. Tests that
// need many fresh stores copy the files (database and secrets file) of one
// made once per test binary and kept beside it, named by the binary's
// modification time, so the test processes of one build share it and a
// rebuilt binary (perhaps with new schema steps) makes its own. OpenDatabase
// then finds the schema complete.
inline std::filesystem::path FreshStoreTemplate() {
  namespace fs = std::filesystem;
  static fs::path made;
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const auto stamp = fs::last_write_time(exe).time_since_epoch().count();
    const std::string base = exe.filename().string() + ".store.";
    made = exe.parent_path() / (base + std::to_string(stamp));
    // One process of the build makes it while the others wait.
    const int lock = ::open((made.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (fs::exists(made / "sensor.db")) return;
    const fs::path tmp = made.string() + ".tmp." + std::to_string(::getpid());
    fs::create_directories(tmp);
    domain::LocalFileStoreConfig c;
    c.DataPath = tmp.string();
    c.DatabasePath = (tmp / "sensor.db").string();
    c.SecretsPath = (tmp / "secrets.json").string();
    auto db = OpenDatabase(c, StoreOptions());
    ASSERT_TRUE(db) << db.error().Message();
    (*db)->Close();
    std::error_code ec;
    fs::rename(tmp, made, ec);
    if (ec) fs::remove_all(tmp, ec);
    // Templates of earlier builds of this binary.
    for (const auto& e : fs::directory_iterator(exe.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(base) && !name.starts_with(made.filename().string())) fs::remove_all(e.path(), ec);
    }
  });
  return made;
}

inline void CopyFreshStore(const testing::TempDir& dir) {
  const std::filesystem::path made = FreshStoreTemplate();
  for (const char* name : {"sensor.db", "sensor.db-wal", "secrets.json"}) {
    if (!std::filesystem::exists(made / name)) continue;
    std::filesystem::copy_file(made / name, dir / name, std::filesystem::copy_options::overwrite_existing);
  }
}

// A fresh store in `dir` made from the program's copy.
inline std::unique_ptr<SensorDB> OpenFreshStore(const testing::TempDir& dir, domain::LocalFileStoreConfig config,
                                                OpenOptions options) {
  CopyFreshStore(dir);
  auto db = OpenDatabase(std::move(config), std::move(options));
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// The text of the first column of every row of a query; a failed query or
// row fails the test.
inline std::vector<std::string> Texts(sql::DBAccess& db, std::string_view query, const sql::Args& args = {}) {
  std::vector<std::string> out;
  auto rows = db.QueryRC(query, args);
  EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
  while (rows && rows->Next()) {
    std::string s;
    EXPECT_TRUE(rows->Scan(s)) << query;
    out.push_back(s);
  }
  return out;
}

// "<update row status>/<sensor's mirror status>" of a sensor: "-" for a
// sensor without an update row, "<none>" when no sensor has the UID.
inline std::string UpdateStatuses(sql::DBAccess& db, const std::string& uid) {
  auto s =
      Texts(db,
            "SELECT IFNULL(u.UpdateStatus, '-') || '/' || s.ImageUpdateStatus FROM Sensor s LEFT JOIN SensorUpdate "
            "u ON u.UID = s.UID WHERE s.UID = ?",
            {uid});
  return s.empty() ? "<none>" : s.front();
}

// Makes every later change of a sensor's mirror status fail, to show what
// a failed second statement leaves behind.
inline void RefuseMirrorWrites(sql::DBAccess& db) {
  auto r = db.ExecRC(
      "CREATE TRIGGER refuse_mirror BEFORE UPDATE OF ImageUpdateStatus ON Sensor "
      "BEGIN SELECT RAISE(ABORT, 'mirror refused'); END");
  ASSERT_TRUE(r) << r.error().Message();
}

// A test on a fresh store of its own, with helpers that store files the way
// the server's callers do (blob first, then the file row).
class FreshStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFreshStore(dir_, Config(), Options());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (db_) db_->StopBackgroundTasks();
    db_.reset();
  }
  virtual domain::LocalFileStoreConfig Config() { return StoreConfig(dir_); }
  virtual OpenOptions Options() { return StoreOptions(); }

  std::filesystem::path ContentDir() const { return db_->Config().FileContentPath; }

  // Closes the store and opens it again with the same paths and options,
  // which runs the start-up steps once more.
  void Reopen() {
    db_->StopBackgroundTasks();
    db_->Close();
    db_.reset();
    auto db = OpenDatabase(Config(), Options());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // The blob of the bytes, written by the server's blob writer.
  domain::FileMgrContent Blob(std::string bytes) {
    fileapi::StringReader r(std::move(bytes));
    auto saved = filemgr::SaveFileIfNotExist(ContentDir().string(), r);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->content : domain::FileMgrContent{};
  }
  domain::FileMgrFile AddFile(const std::string& store, const std::string& name, std::string bytes,
                              const std::string& tenant = "") {
    auto f = db_->CreateFile(store, name, "", "tester", tenant, Blob(std::move(bytes)));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : domain::FileMgrFile{};
  }
  int64_t Count(std::string_view query, const sql::Args& args = {}) {
    auto n = sql::QueryInteger(*db_, query, args);
    EXPECT_TRUE(n) << query << ": " << n.error().Message();
    return n.value_or(-1);
  }
  // Runs `body` in one write transaction of the store and commits it, for
  // the unlocked functions that take the caller's transaction.
  template <class F>
  util::Status InTx(F&& body) {
    return db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      body(tx);
      tx.Commit();
      return util::Ok();
    });
  }
  void Exec(std::string_view statement, const sql::Args& args = {}) {
    auto r = db_->DB().ExecRC(statement, args);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }

  testing::TempDir dir_;
  std::unique_ptr<SensorDB> db_;
};

}  // namespace tavrin::sensordb::testsupport
