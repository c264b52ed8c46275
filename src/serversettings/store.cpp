#include "serversettings/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"

namespace tavrin::serversettings {

// ---- in-memory store ----------------------------------------------------------

util::Result<std::vector<StoredSetting>> MemorySettingsStore::ReadAll() {
  std::lock_guard lock(m_);
  std::vector<StoredSetting> out;
  for (const auto& [k, row] : rows_) out.push_back(row);
  return out;
}

util::Status MemorySettingsStore::WriteChanged(const std::vector<StoredSetting>& rows) {
  std::lock_guard lock(m_);
  for (const auto& row : rows) rows_[row.key] = row;
  return util::Ok();
}

// ---- AES-256-GCM -------------------------------------------------------------------

namespace {

constexpr size_t kNonceLen = 12, kTagLen = 16;

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

util::Result<std::vector<uint8_t>> Unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2) return util::Fail("sealed value: odd length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return util::Fail("sealed value: not lower-case hex");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

util::Result<std::unique_ptr<AESGCMCrypter>> AESGCMCrypter::New(std::span<const uint8_t> key) {
  if (key.size() != 32) return util::Fail(util::Sprintf("AES-256 key: %d bytes, want 32", key.size()));
  std::unique_ptr<AESGCMCrypter> c(new AESGCMCrypter());
  std::copy(key.begin(), key.end(), c->key_.begin());
  return c;
}

AESGCMCrypter::~AESGCMCrypter() { OPENSSL_cleanse(key_.data(), key_.size()); }

util::Result<std::string> AESGCMCrypter::Encrypt(std::string_view key, std::string_view plain) const {
  std::vector<uint8_t> out(kNonceLen + plain.size() + kTagLen);
  if (auto st = util::SecureRandomBytes(std::span(out.data(), kNonceLen)); !st) return util::Fail(st.error());
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<int>(key.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceLen, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kNonceLen + plain.size()) != 1)
    return util::Fail("AES-256-GCM encryption failed");
  return Hex(out);
}

util::Result<std::string> AESGCMCrypter::Decrypt(std::string_view key, std::string_view sealed) const {
  auto bytes = Unhex(sealed);
  if (!bytes) return util::Fail(bytes.error());
  if (bytes->size() < kNonceLen + kTagLen) return util::Fail("sealed value: too short");
  const size_t n = bytes->size() - kNonceLen - kTagLen;
  std::string plain(n, '\0');
  CipherCtx c;
  int len = 0;
  uint8_t* data = bytes->data();
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), data) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<int>(key.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<uint8_t*>(plain.data()), &len, data + kNonceLen, static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, data + kNonceLen + n) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<uint8_t*>(plain.data()) + len, &len) != 1)
    return util::Fail("sealed value does not open (wrong key or altered)");
  return plain;
}

// ---- loading and storing -------------------------------------------------------------

util::Status PersistentSettings::Load(const LoadOptions& opts) {
  std::lock_guard lock(writeMu_);
  auto rows = store_.ReadAll();
  if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "reading server settings"));
  vxjson::JSONObject obj = vxjson::JSONObject::New();
  for (const auto& row : *rows) {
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
  if (opts.reset) settings_.ResetValuesToDefault();
  settings_.Merge(nullptr, rec, false);
  return util::Ok();
}

util::Status PersistentSettings::Store(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec) {
  std::lock_guard lock(writeMu_);
  auto changes = settings::AllProperties.ToJSON(settings::Default, rec);
  RestoreRedactedSecrets(changes, *settings_.Get());
  std::vector<StoredSetting> rows;
  for (const auto& [key, value] : changes) {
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
  PropertySet restored = NewPropertySet();
  settings::AllProperties.FromJSON(settings::Default, restored, changes);
  settings_.Merge(std::move(ctx), restored, true);
  return util::Ok();
}

}  // namespace tavrin::serversettings
