// Test support of the sensor database: a store in a temporary directory,
// opened without the process-wide default metadata and with a stand-in
// crypter, so a test controls the log names and sees which key was used.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace tavrin::sensordb::testsupport
