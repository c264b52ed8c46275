// Base32 text of byte strings (RFC 4648 §6, the upper-case alphabet), the
// form in which one-time-password keys are handed to people and their
// authenticator apps. Encoding writes no "=" fill; decoding takes either
// case and skips "=" and blanks, as keys are typed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::util {

std::string Base32Encode(std::span<const uint8_t> bytes);

// The bytes, or nothing when a character is outside the alphabet.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace tavrin::util
