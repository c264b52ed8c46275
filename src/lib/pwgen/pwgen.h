// Random passwords: fixed-length ones for the shell commands, and ones that
// follow the strict-password rules for new users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::pwgen {

inline constexpr std::string_view alphaLC = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view alphaUC = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view numeric = "0123456789";
inline constexpr std::string_view validSpecial = "!@#$%^&*()";
inline constexpr std::string_view allValid = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";

// The password rules, as the strict-password server settings give them.
struct PasswordOptions {
  int64_t MinLength = 0;         // StrictPwMinLength
  int64_t MaxLength = 0;         // StrictPwMaxLength
  bool MinLengthEnable = false;  // StrictPwMinLengthEnable
  bool MaxLengthEnable = false;  // StrictPwMaxLengthEnable
  bool RequireUpper = false;     // StrictPwUpperAndLower
  bool RequireLower = false;     // StrictPwUpperAndLower
  bool RequireSpecial = false;   // StrictPwSpecials
  bool RequireDigit = false;     // StrictPwDigits
  bool StrictMode = false;       // StrictPwEnable
};

// A number drawn uniformly from 0 to max - 1 (max > 0) with the secure random
// source. Raises util::RandomSourceError when the source fails.
uint64_t secureRand(uint64_t max);

// n characters drawn uniformly from allValid. Raises util::RandomSourceError.
std::string generate(size_t n);

// A 15-character password. Raises util::RandomSourceError.
std::string Generate();

// A password under the rules: 15 characters outside strict mode; in strict
// mode the enabled maximum length, else the larger of the enabled minimum and
// 15, with one character of each required class at a random position. Fails
// when the length is below the number of required classes; raises
// util::RandomSourceError when the random source fails.
util::Result<std::string> GenerateFromOptions(const PasswordOptions& options);

}  // namespace tavrin::pwgen
