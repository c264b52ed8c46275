// Rendering of secret values for log lines: the bytes themselves never show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::priv {

// What a secret shows in logs and replies.
inline constexpr std::string_view kRedacted = "**REDACTED**";

// Always kRedacted, whatever the bytes.
std::string ByteString(std::span<const uint8_t> bytes);
std::string ByteString(std::string_view bytes);

}  // namespace tavrin::priv
