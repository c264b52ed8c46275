#include "domain/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "domain/defaultmeta.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxjson/redact.h"

namespace tavrin::domain {
namespace {

constexpr size_t kGCMStandardNonceSize = 12;
constexpr int kGCMTagSize = 16;

struct GCMContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~GCMContext() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* GCMCipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Sets up one GCM operation with a nonce of any length from 1 byte up.
util::Status InitGCM(GCMContext& c, std::string_view key, std::string_view nonce, bool encrypt) {
  if (nonce.empty()) return util::Fail("cipher: the nonce can't have zero length");
  if (!c.ctx) return util::Fail("cipher: out of memory");
  const EVP_CIPHER* cipher = GCMCipherFor(key.size());
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(c.ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(c.ctx, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1)
    return util::Fail("cipher: cannot set up AES-GCM");
  return util::Ok();
}

}  // namespace

util::Result<std::string> GenerateAES256Key() {
  std::array<uint8_t, 32> key{};
  if (auto st = util::SecureRandomBytes(key); !st) return std::unexpected(st.error());
  std::string out = util::Base64Encode(std::span<const uint8_t>(key));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

LocalCrypt::~LocalCrypt() { OPENSSL_cleanse(key_.data(), key_.size()); }

util::Result<std::unique_ptr<LocalCrypt>> LocalCrypt::New(std::string_view raw_key) {
  if (!GCMCipherFor(raw_key.size()))
    return util::Fail(util::Sprintf("crypto/aes: invalid key size %d", raw_key.size()));
  return std::unique_ptr<LocalCrypt>(new LocalCrypt(std::string(raw_key)));
}

util::Result<std::string> LocalCrypt::EncryptBytes(std::string_view plain) const {
  static_assert(kGCMStandardNonceSize <= 255, "the nonce length is stored in one byte");
  std::string out(1 + kGCMStandardNonceSize + plain.size() + kGCMTagSize, '\0');
  out[0] = static_cast<char>(kGCMStandardNonceSize);
  auto* nonce = reinterpret_cast<uint8_t*>(out.data() + 1);
  if (auto st = util::SecureRandomBytes(std::span<uint8_t>(nonce, kGCMStandardNonceSize)); !st)
    return std::unexpected(st.error());
  GCMContext c;
  if (auto st = InitGCM(c, key_, std::string_view(out.data() + 1, kGCMStandardNonceSize), true); !st)
    return std::unexpected(st.error());
  auto* body = reinterpret_cast<uint8_t*>(out.data() + 1 + kGCMStandardNonceSize);
  int len = 0;
  if ((!plain.empty() && EVP_EncryptUpdate(c.ctx, body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGCMTagSize, body + plain.size()) != 1)
    return util::Fail("cipher: AES-GCM encryption failed");
  return out;
}

util::Result<std::string> LocalCrypt::DecryptBytes(std::string_view sealed) const {
  if (sealed.empty()) return util::Fail(util::Sprintf("crypted data too short. len=%v expected >1", 0));
  const size_t n = static_cast<uint8_t>(sealed[0]);
  if (sealed.size() < 1 + n)
    return util::Fail(util::Sprintf("crypted data too short. len=%v nonceSize=%v", sealed.size(), n));
  GCMContext c;
  if (auto st = InitGCM(c, key_, sealed.substr(1, n), false); !st) return std::unexpected(st.error());
  std::string_view rest = sealed.substr(1 + n);
  if (rest.size() < static_cast<size_t>(kGCMTagSize)) return util::Fail("cipher: message authentication failed");
  std::string_view body = rest.substr(0, rest.size() - kGCMTagSize);
  std::array<uint8_t, kGCMTagSize> tag{};
  std::memcpy(tag.data(), rest.data() + body.size(), kGCMTagSize);
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  int len = 0;
  if ((!body.empty() && EVP_DecryptUpdate(c.ctx, out, &len, Bytes(body), static_cast<int>(body.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return util::Fail("cipher: message authentication failed");
  }
  return plain;
}

util::Result<std::string> LocalCrypt::EncryptString(std::string_view plain) const {
  auto sealed = EncryptBytes(plain);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kStoredSecretPrefix) + util::Base64Encode(*sealed);
}

util::Result<std::string> LocalCrypt::DecryptString(std::string_view stored) const {
  if (!stored.starts_with(kStoredSecretPrefix)) return util::Fail("invalid string provided - no prefix");
  auto sealed = util::Base64Decode(stored.substr(kStoredSecretPrefix.size()));
  if (!sealed) return std::unexpected(sealed.error());
  return DecryptBytes(*sealed);
}

util::Result<std::unique_ptr<StringCrypter>> NewCrypterWithKey(std::string_view key) {
  auto raw = util::Base64Decode(key);
  if (!raw) {
    logctl::Errorf("Failed to decode key: %v", raw.error());
    return std::unexpected(util::Errorf("Failed to decode key: %w", raw.error()));
  }
  if (raw->size() != 32) logctl::Warnf("Invalid master key size");
  auto c = LocalCrypt::New(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<StringCrypter>(std::move(*c));
}

util::Result<std::pair<std::string, ValueEncoding>> EncodeValue(const StringCrypter& crypter, std::string_view key,
                                                                std::string_view value,
                                                                const metadata::ConfigMetadata* md) {
  if (!md) md = CurrentReleaseMetadata().get();
  const metadata::ParamMetadata* p = md ? md->Find(key) : nullptr;
  if ((p && p->IsPassword()) || vxjson::IsSecretKey(key)) {
    auto enc = crypter.EncryptString(value);
    if (!enc) return std::unexpected(enc.error());
    return std::pair{std::move(*enc), ValueEncodingAES256};
  }
  return std::pair{std::string(value), ValueEncodingPlain};
}

util::Result<std::string> DecodeValue(const StringCrypter& crypter, std::string_view /*key*/, int64_t encoding,
                                      std::string_view stored) {
  switch (encoding) {
    case ValueEncodingPlain: return std::string(stored);
    case ValueEncodingAES256: return crypter.DecryptString(stored);
    default: return util::Fail(util::Sprintf("invalid value encoding %v data len: %v", encoding, stored.size()));
  }
}

}  // namespace tavrin::domain
