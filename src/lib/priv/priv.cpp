/*
 * Both overloads ignore their argument and return the same fixed marker.
 */
#include "lib/priv/priv.h"

namespace tavrin::priv {

std::string ByteString(std::span<const uint8_t>) { return "**REDACTED**"; }
std::string ByteString(std::string_view) { return "**REDACTED**"; }

}  // namespace tavrin::priv
