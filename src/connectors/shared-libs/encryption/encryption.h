// Encryption of connectors' secret answers at rest: the sealed bytes of
// lib/aead (AES-GCM, fresh 12-byte nonce, no associated data), stored as
// their lower-case hexadecimal text and read back in either case. The AES
// key (16, 24 or 32 bytes) is handed in as standard base64 text.
#pragma once

#include <string>
#include <string_view>

#include "lib/aead/aead.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::shared_libs::encryption {

// On the chain of every failure to open a stored value that is too short to
// hold a nonce and a tag.
inline const util::Error& ErrSecureValueTooShort = aead::ErrTooShort;

// The bytes nonce followed by the sealed text (binary; callers store it as
// hexadecimal, see EncryptToHex).
util::Result<std::string> Encrypt(std::string_view key_b64, std::string_view clear);
// The stored form: lower-case hexadecimal of Encrypt's bytes.
util::Result<std::string> EncryptToHex(std::string_view key_b64, std::string_view clear);

// Opens the hexadecimal stored form and returns the clear bytes.
util::Result<std::string> Decrypt(std::string_view key_b64, std::string_view stored_hex);

// Answers that are not texts (a header list, say) are stored as the
// encryption of their compact JSON text and read back as a value.
util::Result<std::string> EncryptJSONValue(std::string_view key_b64, const vxjson::JSONValue& value);
util::Result<vxjson::JSONValue> DecryptJSONValue(std::string_view key_b64, std::string_view stored_hex);

}  // namespace tavrin::connectors::shared_libs::encryption
