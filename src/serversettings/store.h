// Keeping the server settings in a store: the narrow interface the settings
// need of the user store (read every stored row, write the changed rows in
// one transaction), an in-memory store, the encryption of secret values, and
// PersistentSettings, which loads the current record from a store and stores
// a change before it is published.
//
// Secret settings (SecretSettings()) must be read back in clear by the
// server (webhook URLs and secrets, the second-factor passcode), so they are
// encrypted, not hashed: a Crypter seals each value with its key as
// associated data, so a sealed value moved to another key does not open.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "serversettings/serversettings.h"

namespace tavrin::serversettings {

// One stored setting: the key, the value's text form (Part of the JSON
// model: decimal for integers, "true"/"false", texts as they are) and its
// JSON type; secrets hold their sealed text. Public settings are marked so
// that the store can serve them without login.
struct StoredSetting {
  std::string key;
  std::string value;
  vxjson::JSONType type = vxjson::TypeString;
  bool is_public = false;
  bool operator==(const StoredSetting&) const = default;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual util::Result<std::vector<StoredSetting>> ReadAll() = 0;
  // Inserts or replaces every row, all or none.
  virtual util::Status WriteChanged(const std::vector<StoredSetting>& rows) = 0;
};

class MemorySettingsStore final : public SettingsStore {
 public:
  util::Result<std::vector<StoredSetting>> ReadAll() override;
  util::Status WriteChanged(const std::vector<StoredSetting>& rows) override;

 private:
  std::mutex m_;
  std::map<std::string, StoredSetting> rows_;
};

// Reversible encryption of secret values; `key` is the setting's key.
class Crypter {
 public:
  virtual ~Crypter() = default;
  virtual util::Result<std::string> Encrypt(std::string_view key, std::string_view plain) const = 0;
  virtual util::Result<std::string> Decrypt(std::string_view key, std::string_view sealed) const = 0;
};

// AES-256-GCM (lib/aead) with a fresh 12-byte nonce per value and the
// setting's key as associated data; the sealed text is the lower-case hex of
// nonce, cipher text and 16-byte tag, and nothing else reads as one.
class AESGCMCrypter final : public Crypter {
 public:
  // The key must be 32 bytes.
  static util::Result<std::unique_ptr<AESGCMCrypter>> New(std::span<const uint8_t> key);
  ~AESGCMCrypter() override;

  util::Result<std::string> Encrypt(std::string_view key, std::string_view plain) const override;
  util::Result<std::string> Decrypt(std::string_view key, std::string_view sealed) const override;

 private:
  AESGCMCrypter() = default;
  std::array<uint8_t, 32> key_{};
};

struct LoadOptions {
  bool single_sensor_mode = false;  // the "morsk" keys come from the local sensor, not from the store
  bool reset = false;               // put every setting back to its default first
};

// The settings kept in a store. Store calls are serialised; a change is
// stored before it is published.
class PersistentSettings {
 public:
  PersistentSettings(ServerSettings& settings, SettingsStore& store, const Crypter& crypter)
      : settings_(settings), store_(store), crypter_(crypter) {}

  // Reads every stored row into a populated record and merges it without
  // notification. A row that cannot be decrypted or does not fit its
  // setting fails the load, naming the key; nothing is merged then.
  util::Status Load(const LoadOptions& opts = {});
  // Under the settings' write lock (ServerSettings::Write): checks the
  // record's set values over the current settings (a failure carries a
  // BadRequest exception), writes every explicitly set key (secrets
  // encrypted, redaction markers replaced by the secrets they stand for) in
  // one transaction, then publishes the change with notification on behalf
  // of ctx. A change that fails a check or cannot be stored is neither
  // stored nor published.
  util::Status Store(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec);

 private:
  ServerSettings& settings_;
  SettingsStore& store_;
  const Crypter& crypter_;
  std::mutex writeMu_;  // taken before the settings' own lock
};

}  // namespace tavrin::serversettings
