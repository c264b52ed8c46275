/*
 * Turns text into sealed, printable strings under one AES key and back, and picks for each
 * configuration value whether it goes through that path. The string methods add or strip the
 * prefix and base64 around the byte methods, which add or check the nonce length around the
 * sealing primitive. A crypter comes from a base64 key that is decoded, measured and copied in;
 * after that nothing changes it. The value codec hands back an encoding number with the text, and
 * the two must be kept together, since decoding goes by that number alone.
 */
#include "domain/crypt.h"

#include <string.h>

#include <array>

#include "domain/defaultmeta.h"
#include "lib/aead/aead.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxjson/redact.h"

namespace tavrin::domain {
namespace {

// The nonce this form has always been written with (the AES-GCM standard
// size, the one the sealing primitive uses).
constexpr size_t kStandardNonceSize = aead::kNonceSize;
static_assert(kStandardNonceSize <= 255, "the nonce length is stored in one byte");

}  // namespace

util::Result<std::string> GenerateAES256Key() {
  std::array<uint8_t, 32> key{};
  if (auto st = util::SecureRandomBytes(key); !st) return std::unexpected(st.error());
  std::string out = util::Base64Encode(std::span<const uint8_t>(key));
  // explicit_bzero rather than memset: the compiler may drop a plain memset of a buffer that is
  // not read again.
  explicit_bzero(key.data(), key.size());
  return out;
}

LocalCrypt::~LocalCrypt() { explicit_bzero(key_.data(), key_.size()); }

util::Result<std::unique_ptr<LocalCrypt>> LocalCrypt::New(std::string_view raw_key) {
  // The private constructor takes a string of any length, so this is the check that keeps unusable
  // key sizes out.
  if (!aead::ValidKeySize(raw_key.size()))
    return util::Fail(util::Errorf(
        "crypto/aes: %w",
        util::Error::WithCauses(util::Sprintf("invalid key size %d", raw_key.size()), {aead::ErrKeySize})));
  return std::unique_ptr<LocalCrypt>(new LocalCrypt(std::string(raw_key)));
}

// [nonce length] + nonce || cipher text || tag: the primitive's sealed bytes
// behind their nonce length.
util::Result<std::string> LocalCrypt::EncryptBytes(std::string_view plain) const {
  auto sealed = aead::Seal(key_, plain);
  if (!sealed) return std::unexpected(sealed.error());
  std::string out;
  out.reserve(1 + sealed->size());
  // The static_assert above keeps this cast from losing bits. Five bytes of plain text give 1 + 12
  // + 5 + 16 = 34 bytes here, which EncryptString turns into 48 base64 characters plus the 7 of
  // the prefix.
  out += static_cast<char>(kStandardNonceSize);
  out += *sealed;
  return out;
}

util::Result<std::string> LocalCrypt::DecryptBytes(std::string_view sealed) const {
  if (sealed.empty()) return util::Fail(util::Sprintf("crypted data too short. len=%v expected >1", 0));
  // Going through uint8_t matters where char is signed: a byte such as 0x80 would otherwise widen
  // to a huge size_t.
  const size_t n = static_cast<uint8_t>(sealed[0]);
  // Comes before the nonce size test, so a lone byte 12 is reported as too short (1 < 13).
  if (sealed.size() < 1 + n)
    return util::Fail(util::Sprintf("crypted data too short. len=%v nonceSize=%v", sealed.size(), n));
  // Every value of this form was written with the standard nonce; another
  // length is a damaged value.
  if (n != kStandardNonceSize) return util::Fail(util::Sprintf("cipher: unsupported nonce size %d", n));
  return aead::Open(key_, sealed.substr(1));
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
  // Only a warning: a 16- or 24-byte key goes on to work, while a 31-byte one is refused by New
  // just below.
  if (raw->size() != 32) logctl::Warnf("Invalid master key size");
  auto c = LocalCrypt::New(*raw);
  // New has taken its own copy, so the decoded key is wiped here, ahead of the error check so that
  // a refused key is wiped too.
  explicit_bzero(raw->data(), raw->size());
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<StringCrypter>(std::move(*c));
}

util::Result<std::pair<std::string, ValueEncoding>> EncodeValue(const StringCrypter& crypter, std::string_view key,
                                                                std::string_view value,
                                                                const metadata::ConfigMetadata* md) {
  // If there is no current metadata either, p stays null and the registry alone decides.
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
  // The encoding is a plain integer, not the enum, so an unknown number can arrive and must end in
  // the default branch.
  switch (encoding) {
    case ValueEncodingPlain: return std::string(stored);
    case ValueEncodingAES256: return crypter.DecryptString(stored);
    default: return util::Fail(util::Sprintf("invalid value encoding %v data len: %v", encoding, stored.size()));
  }
}

util::Result<std::string> DecodeOwnedValue(const StringCrypter& crypter, std::string_view key, int64_t encoding,
                                           std::string stored) {
  // A by-value parameter is moved out on return, which saves the copy; other encodings, unknown
  // ones included, take the common path.
  if (encoding == ValueEncodingPlain) return stored;
  return DecodeValue(crypter, key, encoding, stored);
}

}  // namespace tavrin::domain
