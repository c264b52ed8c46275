/*
 * Carries settings between the live ServerSettings and a store. For a change,
 * ServerSettings::Write hands the changed keys to a callback that turns each value into text,
 * seals the secret ones and writes the rows; publishing depends on that callback succeeding.
 * Loading runs the other way: rows are decrypted, parsed into one JSON object, converted to a
 * record and merged in one step at the end. A mutex in PersistentSettings covers both directions,
 * so a load and a store through the same object cannot interleave.
 */
#include "serversettings/store.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "lib/aead/aead.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"

namespace tavrin::serversettings {

// ---- in-memory store ----------------------------------------------------------

util::Result<std::vector<StoredSetting>> MemorySettingsStore::ReadAll() {
  std::lock_guard lock(m_);
  std::vector<StoredSetting> out;
  // The map iterates in key order, which gives the same ordering that the SQL store asks for with
  // ORDER BY.
  for (const auto& [k, row] : rows_) out.push_back(row);
  return out;
}

util::Status MemorySettingsStore::WriteChanged(const std::vector<StoredSetting>& rows) {
  std::lock_guard lock(m_);
  // If a key occurs twice in the batch, its last row wins.
  for (const auto& row : rows) rows_[row.key] = row;
  return util::Ok();
}

// ---- AES-256-GCM -------------------------------------------------------------------

util::Result<std::unique_ptr<AESGCMCrypter>> AESGCMCrypter::New(std::span<const uint8_t> key) {
  // This check also guards the copy below, which writes key.size() bytes into the 32-byte key_
  // array.
  if (key.size() != 32) return util::Fail(util::Sprintf("AES-256 key: %d bytes, want 32", key.size()));
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<AESGCMCrypter> c(new AESGCMCrypter());
  std::copy(key.begin(), key.end(), c->key_.begin());
  return c;
}

AESGCMCrypter::~AESGCMCrypter() { OPENSSL_cleanse(key_.data(), key_.size()); }

util::Result<std::string> AESGCMCrypter::Encrypt(std::string_view key, std::string_view plain) const {
  auto sealed = aead::Seal(aead::KeyView(key_), plain, key);
  if (!sealed) return util::Fail(sealed.error());
  return util::HexEncode(*sealed);
}

util::Result<std::string> AESGCMCrypter::Decrypt(std::string_view key, std::string_view sealed) const {
  // The store was only ever written in lower case; anything else was not
  // written by this crypter.
  auto bytes = util::HexDecode(sealed, {.lower_case_only = true});
  if (!bytes) return util::Fail(util::Error::Wrap(bytes.error(), "sealed value"));
  auto clear = aead::Open(aead::KeyView(key_), *bytes, key);
  // Nonce and tag alone take 12 + 16 = 28 bytes, or 56 hex digits, so shorter input gets its own
  // message.
  if (!clear && clear.error().Is(aead::ErrTooShort)) return util::Fail("sealed value: too short");
  if (!clear) return util::Fail("sealed value does not open (wrong key or altered)");
  return clear;
}

// ---- loading and storing -------------------------------------------------------------

util::Status PersistentSettings::Load(const LoadOptions& opts) {
  std::lock_guard lock(writeMu_);
  auto rows = store_.ReadAll();
  if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "reading server settings"));
  vxjson::JSONObject obj = vxjson::JSONObject::New();
  for (const auto& row : *rows) {
    // Skipping comes before decryption and parsing, so a bad row of this group cannot fail a
    // single-sensor load.
    if (opts.single_sensor_mode && MorskSettings().Contains(row.key)) continue;
    std::string text = row.value;
    if (SecretSettings().Contains(row.key)) {
      auto clear = crypter_.Decrypt(row.key, row.value);
      if (!clear) return util::Fail(util::Errorf("server setting %q: %w", row.key, clear.error()));
      text = std::move(*clear);
    }
    auto value = vxjson::ValueFromString(text, row.type);
    if (!value) return util::Fail(util::Errorf("server setting %q: %w", row.key, value.error()));
    obj.Set(row.key, std::move(*value));
  }
  PropertySet rec = NewPropertySet();
  try {
    settings::AllProperties.FromJSON(settings::Default, rec, obj);
  } catch (const vxexception::Exception& e) {
    return util::Fail(util::Errorf("stored server settings: %v", e.Error()));
  }
  // Every failure return lies above this line. Resetting any earlier would leave the settings at
  // their defaults when a row turns out to be bad.
  if (opts.reset) settings_.ResetValuesToDefault();
  settings_.Merge(nullptr, rec, false);
  return util::Ok();
}

util::Status PersistentSettings::Store(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec) {
  // The mutex is not recursive and stays held while keep runs, so a store must not call back into
  // Load or Store of this object.
  std::lock_guard lock(writeMu_);
  auto keep = [&](const vxjson::JSONObject& changes) -> util::Status {
    std::vector<StoredSetting> rows;
    for (const auto& [key, value] : changes) {
      // The pair holds the text form and the JSON type; the number 30 gives "30" and TypeNumber,
      // from which Load rebuilds the value.
      auto text = vxjson::ValueAsString(value);
      if (!text) return util::Fail(util::Errorf("server setting %q: %w", key, text.error()));
      StoredSetting row{key, std::move(text->first), text->second, PublicServerSettings().Contains(key)};
      if (SecretSettings().Contains(key)) {
        auto sealed = crypter_.Encrypt(key, row.value);
        if (!sealed) return util::Fail(util::Errorf("server setting %q: %w", key, sealed.error()));
        row.value = std::move(*sealed);
      }
      rows.push_back(std::move(row));
    }
    if (auto st = store_.WriteChanged(rows); !st) {
      logctl::Errorf("storing %d server settings failed: %v", rows.size(), st.error());
      return util::Fail(util::Error::Wrap(st.error(), "storing server settings"));
    }
    return util::Ok();
  };
  return settings_.Write(std::move(ctx), rec, {.notify = true, .validate = true}, keep);
}

}  // namespace tavrin::serversettings
