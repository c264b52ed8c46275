// String encryption of values kept at rest: configuration passwords, stored
// secrets, connector secret fields and password-type server settings all
// use the one server key and its stored form ("aes256:" ...). Immutable
// once built; used from many threads.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::domain {

class StringCrypter {
 public:
  virtual ~StringCrypter() = default;
  // The stored form of a plain text.
  virtual util::Result<std::string> EncryptString(std::string_view plain) const = 0;
  // The plain text of a stored form.
  virtual util::Result<std::string> DecryptString(std::string_view stored) const = 0;
};

}  // namespace tavrin::domain
