// Read-only files compiled into the program (see tavrin_embed_resources in
// cmake/Tavrin.cmake), read back by their path relative to the embedded base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::util::resources {

// Called by the generated registration code before main.
void Register(std::string_view path, std::string_view bytes);

// The bytes of an embedded file, or nullopt when no such path is embedded.
std::optional<std::string_view> Get(std::string_view path);

// All embedded paths below a prefix ("" for all), sorted.
std::vector<std::string> List(std::string_view prefix = "");

}  // namespace tavrin::util::resources
