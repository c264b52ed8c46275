// Random tokens from the secure random source of the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "lib/util/base64.h"
#include "lib/util/error.h"

namespace tavrin::util {

// Raised when the secure random source fails where no error can be returned:
// weak or partial random output is never handed out instead.
class RandomSourceError : public std::runtime_error {
 public:
  explicit RandomSourceError(const Error& cause)
      : std::runtime_error("secure random source failed: " + cause.Message()) {}
};

// Fills `out` from the secure random source (getrandom(2)).
Status SecureRandomBytes(std::span<uint8_t> out);

// Fills `out` or raises RandomSourceError.
void MustSecureRandomBytes(std::span<uint8_t> out);

// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> RandHex(size_t n);

// n random bytes in standard base64 (with padding), cut to n characters.
// Raises RandomSourceError when the random source fails.
std::string RandStr(size_t n);

// Replaces the secure random source, for tests that need it to fail;
// nullptr restores the system source. Returns the previous replacement.
using RandomSource = Status (*)(std::span<uint8_t> out);
RandomSource SetRandomSourceForTesting(RandomSource source);

}  // namespace tavrin::util
