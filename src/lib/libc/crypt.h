// Crypt-format password hashes: bcrypt ("$2a$", "$2b$", "$2y$") and the
// SHA-512-based scheme ("$6$", optional "rounds=N$", salt, "$", hash).
//
// Crypt recomputes the hash of a clear password in the scheme and with the
// salt of a stored hash, so that Crypt(password, stored) == stored exactly
// when the password is right. Callers compare the two with EqualHashes, which
// does not leak through timing how much of the hash matched.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::libc {

// The cost of the bcrypt hashes this program makes.
inline constexpr int kBcryptCost = 10;

// The longest password bcrypt takes into account; longer ones are refused
// when a new hash is made (they would be cut silently otherwise).
inline constexpr size_t kBcryptMaxPassword = 72;

// Recomputes `password` against `stored`:
//  - "$2...": `stored` itself when the password matches it, otherwise a new
//    bcrypt hash of the password (fresh salt, so never equal to `stored`);
//  - "$6$...": the SHA-512 crypt of the password with the salt and rounds of
//    `stored`, in the same form;
//  - anything else: the error "Crypt called with unsupported salt".
// A password holding a NUL byte is refused: the hash functions stop at the
// first NUL, so "a\0b" would otherwise pass for "a".
util::Result<std::string> Crypt(std::string_view password, std::string_view stored);

// Whether `password` is the one `stored` was made from: the single
// recomputation of Crypt, compared with EqualHashes, but without the fresh
// bcrypt hash Crypt makes on a mismatch, so a wrong password costs no more
// than a right one. False also where Crypt fails (an unsupported or
// unreadable `stored`, a NUL byte in the password).
bool MatchesHash(std::string_view password, std::string_view stored);

// A new bcrypt hash ("$2b$") of the password with the given cost and a salt
// from the secure random source.
util::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// A new SHA-512 crypt hash ("$6$", a fresh 16-character salt from the
// secure random source, the default 5000 rounds).
util::Result<std::string> Sha512Crypt(std::string_view password);

// Whether two hash texts are equal, in time that depends on their lengths
// only.
bool EqualHashes(std::string_view a, std::string_view b);

}  // namespace tavrin::libc
