/*
 * Makes and checks password hashes in bcrypt ("$2") and SHA-512 ("$6$") form on top of libcrypt.
 * The public functions first copy their input into NUL-terminated strings, and all hashing ends in
 * RunCrypt, which takes the scheme, salt and cost from the setting text. A full stored hash also
 * works as a setting, so checking a password means hashing it under the stored text and comparing
 * the two.
 */
#include "lib/libc/crypt.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"

namespace tavrin::libc {

namespace {

// The NUL-terminated copies the C interface needs; empty on a NUL inside.
util::Result<std::string> CString(std::string_view text, std::string_view what) {
  // The C functions stop at the first NUL, so "ab\0cd" would hash like "ab"; such input is refused
  // instead.
  if (text.find('\0') != std::string_view::npos) return util::Fail(util::Sprintf("%s contains a NUL byte", what));
  return std::string(text);
}

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("unknown error");
}

// One run of the hash function of the scheme named by `setting`. The work
// area is large (about 32 KiB) and goes on the heap.
util::Result<std::string> RunCrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // Cleared so that a zero after the call means libcrypt gave no reason, which is then reported as
  // an invalid setting.
  errno = 0;
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libcrypt marks a failure with a null pointer or with a text that starts with '*', which no
  // valid hash does.
  if (out == nullptr || out[0] == '*') {
    int err = errno;
    // OPENSSL_cleanse is not optimised away as a plain memset before a free may be. errno is saved
    // first because later calls may change it.
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return util::Fail(util::Sprintf("crypt: %s", err ? ErrnoText(err) : std::string("invalid setting")));
  }
  // `out` points into the work area, so the hash is copied before that is wiped.
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

util::Result<std::string> MakeBcrypt(const std::string& password, int cost) {
  if (cost < 4 || cost > 31)
    return util::Fail(util::Sprintf("crypto/bcrypt: cost %d is outside allowed range (4,31)", cost));
  // bcrypt reads only the first 72 bytes, so longer passwords with the same start would share a
  // hash.
  if (password.size() > kBcryptMaxPassword) return util::Fail(std::string("bcrypt: password length exceeds 72 bytes"));
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    return util::Fail(util::Sprintf("reading random salt: %s", ERR_error_string(ERR_get_error(), nullptr)));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // Writes the prefix, a two-digit cost and the 16 salt bytes as 22 characters; cost 12 gives
  // "$2b$12$" and then the salt.
  const char* s = crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                                   sizeof salt, setting, sizeof setting);
  OPENSSL_cleanse(salt, sizeof salt);
  if (s == nullptr) return util::Fail(util::Sprintf("crypt_gensalt: %s", ErrnoText(errno)));
  return RunCrypt(password, setting);
}

util::Result<std::string> BcryptPassword(const std::string& password, const std::string& stored) {
  // A stored hash that does not even parse counts as a mismatch, like a
  // wrong password: the caller gets a fresh hash that differs from it.
  if (auto again = RunCrypt(password, stored); again && EqualHashes(*again, stored)) return stored;
  auto fresh = MakeBcrypt(password, kBcryptCost);
  if (!fresh) logctl::Warnf("Unable to hash a password: %v", fresh.error());
  return fresh;
}

}  // namespace

// The time taken does not depend on where two texts of equal length differ; only a difference in
// length returns early.
bool EqualHashes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

util::Result<std::string> BcryptHash(std::string_view password, int cost) {
  auto pw = CString(password, "password");
  if (!pw) return util::Fail(pw.error());
  auto h = MakeBcrypt(*pw, cost);
  OPENSSL_cleanse(pw->data(), pw->size());
  return h;
}

namespace {

bool IsBcrypt(std::string_view stored) { return stored.size() >= 2 && stored.starts_with("$2"); }
bool IsSha512(std::string_view stored) { return stored.size() >= 3 && stored.starts_with("$6$"); }

}  // namespace

// For bcrypt a wrong password is no error: the result is a fresh hash under a new salt, and
// callers must compare it with `stored`. For SHA-512 the salt of `stored` is used again, so the
// same input gives the same text.
util::Result<std::string> Crypt(std::string_view password, std::string_view stored) {
  const bool bcrypt = IsBcrypt(stored);
  if (!bcrypt && !IsSha512(stored)) return util::Fail(std::string("Crypt called with unsupported salt"));
  auto pw = CString(password, "password");
  if (!pw) return util::Fail(pw.error());
  auto setting = CString(stored, "salt");
  if (!setting) return util::Fail(setting.error());
  auto h = bcrypt ? BcryptPassword(*pw, *setting) : RunCrypt(*pw, *setting);
  OPENSSL_cleanse(pw->data(), pw->size());
  return h;
}

// Answers false for an unsupported scheme, a NUL byte or a failed hash just as for a wrong
// password, and never makes a new hash.
bool MatchesHash(std::string_view password, std::string_view stored) {
  if (!IsBcrypt(stored) && !IsSha512(stored)) return false;
  auto pw = CString(password, "password");
  if (!pw) return false;
  auto setting = CString(stored, "salt");
  if (!setting) return false;
  // Both schemes give back the stored text itself for the right password.
  auto again = RunCrypt(*pw, *setting);
  OPENSSL_cleanse(pw->data(), pw->size());
  return again && EqualHashes(*again, stored);
}

}  // namespace tavrin::libc

namespace tavrin::libc {

util::Result<std::string> Sha512Crypt(std::string_view password) {
  static constexpr std::string_view alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::array<uint8_t, 16> raw{};
  if (auto st = util::SecureRandomBytes(raw); !st) return std::unexpected(st.error());
  std::string setting = "$6$";
  // 64 divides 256, so the low six bits pick each character equally often; byte 200 gives index 8,
  // which is '6'.
  for (uint8_t b : raw) setting += alphabet[b & 63];
  setting += '$';
  // The setting holds a salt but no hash yet, which is enough for the "$6$" branch of Crypt.
  return Crypt(password, setting);
}

}  // namespace tavrin::libc
