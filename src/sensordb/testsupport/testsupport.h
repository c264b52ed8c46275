// Test support of the sensor database: a store in a temporary directory,
// opened without the process-wide default metadata and with a stand-in
// crypter, so a test controls the log names and sees which key was used.
// The bodies are compiled once, in testsupport.cpp: dozens of test batches
// include this header, and inline each of them generated its own copy.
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
  explicit TaggingCrypter(std::string key = "");
  ~TaggingCrypter() override;
  util::Result<std::string> EncryptString(std::string_view plain) const override;
  util::Result<std::string> DecryptString(std::string_view stored) const override;

 private:
  std::string key_;
};

// The database, secrets file and data path inside `dir`.
domain::LocalFileStoreConfig StoreConfig(const testing::TempDir& dir);

// Options with the given log names and a TaggingCrypter; the keys the
// crypter was made from are appended to `keys_seen` when given.
OpenOptions StoreOptions(std::vector<std::string> builtin = {}, std::vector<std::string> deprecated = {},
                         std::vector<std::string>* keys_seen = nullptr);

// Opening a new store runs every schema step, about two seconds. Tests that
// need many fresh stores copy the files (database and secrets file) of one
// made once per test binary and kept beside it, named by the binary's
// modification time, so the test processes of one build share it and a
// rebuilt binary (perhaps with new schema steps) makes its own. OpenDatabase
// then finds the schema complete.
std::filesystem::path FreshStoreTemplate();

void CopyFreshStore(const testing::TempDir& dir);

// A fresh store in `dir` made from the program's copy.
std::unique_ptr<SensorDB> OpenFreshStore(const testing::TempDir& dir, domain::LocalFileStoreConfig config,
                                         OpenOptions options);

// The text of the first column of every row of a query; a failed query or
// row fails the test.
std::vector<std::string> Texts(sql::DBAccess& db, std::string_view query, const sql::Args& args = {});

// "<update row status>/<sensor's mirror status>" of a sensor: "-" for a
// sensor without an update row, "<none>" when no sensor has the UID.
std::string UpdateStatuses(sql::DBAccess& db, const std::string& uid);

// Makes every later change of a sensor's mirror status fail, to show what
// a failed second statement leaves behind.
void RefuseMirrorWrites(sql::DBAccess& db);

// Runs the statement on a connection of its own to the store's file, past
// the store and its lock, as another process would; a failure fails the
// test.
void ExecOnAnotherConnection(const std::string& file, const std::string& statement);

// A test on a fresh store of its own, with helpers that store files the way
// the server's callers do (blob first, then the file row).
class FreshStoreTest : public ::testing::Test {
 protected:
  FreshStoreTest();
  ~FreshStoreTest() override;
  void SetUp() override;
  void TearDown() override;
  virtual domain::LocalFileStoreConfig Config();
  virtual OpenOptions Options();

  std::filesystem::path ContentDir() const;

  // Closes the store and opens it again with the same paths and options,
  // which runs the start-up steps once more.
  void Reopen();

  // The blob of the bytes, written by the server's blob writer.
  domain::FileMgrContent Blob(std::string bytes);
  domain::FileMgrFile AddFile(const std::string& store, const std::string& name, std::string bytes,
                              const std::string& tenant = "");
  int64_t Count(std::string_view query, const sql::Args& args = {});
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
  void Exec(std::string_view statement, const sql::Args& args = {});

  testing::TempDir dir_;
  std::unique_ptr<SensorDB> db_;
};

}  // namespace tavrin::sensordb::testsupport
