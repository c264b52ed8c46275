// Plugs the password-hash scheme into the crypt-aware comparison of
// configuration values, so that a stored "$6$" or bcrypt hash equals its
// clear text. Called once at start-up, before configurations are compared.
//
// Every poll of every sensor compares configurations that hold password
// hashes with clear texts, and one comparison is one full hash run (5000
// SHA-512 rounds, or a bcrypt of cost 10): the comparison's results are
// kept, keyed by the stored hash and a keyed digest of the clear text, so
// an unchanged poll runs no hash at all. No clear text is kept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::libc {

void InstallCryptComparison();

// Crypt with its results kept (at most kCryptCacheSize of them; a full
// cache starts afresh). Same contract as Crypt.
util::Result<std::string> CachedCrypt(std::string_view password, std::string_view stored);
// Each sensor salts its own hashes, so the polls of N sensors with P
// password parameters need N x P results kept: fewer, and the polls go
// round evicting each other's, every one hashing again. This holds 10,000
// sensors' with six passwords each, about 25 MB when full.
inline constexpr size_t kCryptCacheSize = 65536;
// How many hash runs CachedCrypt made (not answered from its results).
uint64_t CryptCalls();
// Forgets the kept results (for tests and benchmarks).
void ResetCryptCache();

// HMAC-SHA-256 of the clear text under a key drawn once per process: two
// texts are the same exactly when their digests are, and the digest tells
// nothing of the text outside this process.
using ClearTextDigest = std::array<uint8_t, 32>;
ClearTextDigest DigestClearText(std::string_view clear);

}  // namespace tavrin::libc
