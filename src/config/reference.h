// The configuration file's reference: every key the loader reads, by dotted
// path, walked from the records' own member tables (Config::JSONFields and
// the blocks nested in it), so that a key added to a table is a key of the
// reference. Each key's type comes from the member that reads it; its
// default and meaning are documented in the table of reference.cpp, which
// must name exactly the keys the walk finds. The README's "Configuration"
// section is this reference as written by tavrin-config-reference
// (scripts/gen-config-reference), and a test checks that they agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::config {

struct ConfigKey {
  std::string key;   // dotted path: "messaging.http-options.bind-address"; "[]" for a list's element
  std::string type;  // "text", "boolean", "integer", "duration", "list of texts", "object", ...
};

// Every key the loader reads, in the order of the records' tables.
std::vector<ConfigKey> ConfigurationKeys();

struct KeyReference {
  std::string key, type, default_text, meaning;
};

// The keys with their documented defaults and meanings; fails naming every
// key that has no entry in the table and every entry that names no key.
util::Result<std::vector<KeyReference>> ConfigurationReference();

// The reference as the README's Markdown: one table, a row per key.
std::string RenderReference(const std::vector<KeyReference>& keys);

// The lines that enclose the generated section in the README.
inline constexpr std::string_view kReferenceBegin =
    "<!-- configuration reference: written by scripts/gen-config-reference; do not edit by hand -->";
inline constexpr std::string_view kReferenceEnd = "<!-- end of the configuration reference -->";

// The text with the part between the two marker lines replaced by
// `section`; fails when the markers are missing or out of order.
util::Result<std::string> ReplaceReference(std::string_view text, std::string_view section);

}  // namespace tavrin::config
