// Authenticated encryption of small values at rest: AES-GCM (AES-256-GCM
// with a 32-byte key; 16- and 24-byte keys select AES-128 and AES-192 for
// stores that were written with them) with a fresh random 12-byte nonce and
// a 16-byte tag. The sealed bytes are nonce || cipher text || tag; callers
// keep their own text form of them (hexadecimal, say). Associated data is
// authenticated but not stored: a value sealed for one context (a setting's
// key, say) does not open in another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::aead {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// How much longer a sealed value is than its clear text.
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

// On the chain of a key of another size than 16, 24 or 32 bytes
// ("invalid key size 7").
inline const util::Error ErrKeySize = util::Error::Sentinel("invalid key size");
// On the chain of Open's failure for bytes too short to hold nonce and tag
// ("20 bytes is shorter than nonce and tag (28 bytes)").
inline const util::Error ErrTooShort = util::Error::Sentinel("sealed value is too short");
// On the chain of Open's failure for a wrong key, other associated data or
// altered bytes ("message authentication failed").
inline const util::Error ErrNotAuthentic = util::Error::Sentinel("message authentication failed");

// Whether `size` bytes make an AES-GCM key here.
constexpr bool ValidKeySize(size_t size) { return size == 16 || size == 24 || size == 32; }

// nonce || AES-GCM(key, nonce, plain, aad) || tag. Fails on a bad key size
// or when the random source fails ("generating random: ...").
util::Result<std::string> Seal(std::string_view key, std::string_view plain, std::string_view aad = {});
// The clear text of Seal's bytes, only when key, aad and every byte agree.
util::Result<std::string> Open(std::string_view key, std::string_view sealed, std::string_view aad = {});

// The same for keys held as bytes.
inline std::string_view KeyView(std::span<const uint8_t> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace tavrin::aead
