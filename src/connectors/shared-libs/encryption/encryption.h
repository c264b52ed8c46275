// Encryption of connectors' secret answers at rest: AES-GCM with a fresh
// 12-byte nonce, stored as the lower-case hexadecimal text of the nonce
// followed by the sealed text (cipher text and 16-byte tag). The AES key
// (16, 24 or 32 bytes) is handed in as standard base64 text.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::shared_libs::encryption {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// On the chain of every failure to open a stored value that is too short to
// hold a nonce and a tag.
inline const util::Error ErrSecureValueTooShort = util::Error::Sentinel("secure value is too short");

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

// Lower-case hexadecimal and its reverse (an odd length or a byte that is not
// a hexadecimal digit is an error naming the offset).
std::string HexEncode(std::string_view bytes);
util::Result<std::string> HexDecode(std::string_view hex);

}  // namespace tavrin::connectors::shared_libs::encryption
