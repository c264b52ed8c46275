// Rendering of secret values for log lines: the bytes themselves never show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::priv {

// Always "**REDACTED**", whatever the bytes.
std::string ByteString(std::span<const uint8_t> bytes);
std::string ByteString(std::string_view bytes);

}  // namespace tavrin::priv
