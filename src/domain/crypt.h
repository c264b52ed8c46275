// Encryption of values kept at rest and the value codec that decides, per
// configuration key, whether a value is stored plain or encrypted.
//
// Stored-secret form: "aes256:" + standard base64 of
//   [nonce length n (1 byte)] [nonce (n bytes)] [AES-GCM ciphertext + 16-byte tag]
// with no associated data. The cipher strength follows the key: new keys are
// 32 bytes (AES-256); 16- and 24-byte keys that older installs may hold still
// work, any other length is refused when the crypter is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "domain/crypter.h"
#include "domain/enums.h"
#include "lib/util/error.h"

namespace tavrin::metadata {
class ConfigMetadata;
}

namespace tavrin::domain {

inline constexpr std::string_view kStoredSecretPrefix = "aes256:";

// 32 fresh random bytes as standard base64 (44 characters).
util::Result<std::string> GenerateAES256Key();

// The crypter of Part "localCrypt": immutable, safe to share between threads.
class LocalCrypt final : public StringCrypter {
 public:
  ~LocalCrypt() override;
  LocalCrypt(const LocalCrypt&) = delete;
  LocalCrypt& operator=(const LocalCrypt&) = delete;

  // The raw key must be 16, 24 or 32 bytes.
  static util::Result<std::unique_ptr<LocalCrypt>> New(std::string_view raw_key);

  util::Result<std::string> EncryptBytes(std::string_view plain) const;
  util::Result<std::string> DecryptBytes(std::string_view sealed) const;
  util::Result<std::string> EncryptString(std::string_view plain) const override;
  util::Result<std::string> DecryptString(std::string_view stored) const override;

 private:
  explicit LocalCrypt(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Decodes the base64 key and makes the crypter. A key that does not decode
// means a damaged secrets file: it is logged ("Failed to decode key: %v")
// and returned as an error so that start-up stops. A decoded key other than
// 32 bytes is logged as "Invalid master key size"; one that AES cannot use
// is refused.
util::Result<std::unique_ptr<StringCrypter>> NewCrypterWithKey(std::string_view key);

// The stored text and encoding of a configuration value: encrypted when the
// parameter metadata types the key as a password, or when the process-wide
// password-key registry (vxjson/redact.h) names or matches it (exporter
// password fields are known only as such patterns); plain otherwise.
// `md` is the release metadata; nullptr uses CurrentReleaseMetadata().
util::Result<std::pair<std::string, ValueEncoding>> EncodeValue(const StringCrypter& crypter, std::string_view key,
                                                                std::string_view value,
                                                                const metadata::ConfigMetadata* md = nullptr);

// The value of a stored text: plain for encoding 0, decrypted for 1; any
// other encoding fails with "invalid value encoding %v data len: %v".
util::Result<std::string> DecodeValue(const StringCrypter& crypter, std::string_view key, int64_t encoding,
                                      std::string_view stored);
// As DecodeValue, taking the stored text over: plain text comes back as it
// is, not copied.
util::Result<std::string> DecodeOwnedValue(const StringCrypter& crypter, std::string_view key, int64_t encoding,
                                           std::string stored);

}  // namespace tavrin::domain
