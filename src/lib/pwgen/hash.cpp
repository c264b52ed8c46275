/*
 * Hashes new passwords with bcrypt and checks a candidate by hashing it again under the stored
 * hash's own settings, then comparing the two hashes.
 */
#include "lib/pwgen/hash.h"

#include "lib/libc/crypt.h"
#include "lib/logctl/logger.h"
#include "lib/priv/priv.h"

namespace tavrin::pwgen {

util::Result<std::string> Hash(std::string_view password) { return libc::BcryptHash(password, libc::kBcryptCost); }

bool Compare(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  // The stored hash serves as the salt argument, so its own prefix picks the scheme.
  auto again = libc::Crypt(password, stored);
  if (!again) logctl::Infof("unexpected error from Crypt: %v", again.error());
  const bool match = again && libc::EqualHashes(*again, stored);
  logctl::Debugf("comparing passwords. pass:%v hashed:%v new:%v match:%v", priv::kRedacted, priv::kRedacted,
                 priv::kRedacted, match);
  return match;
}

}  // namespace tavrin::pwgen
