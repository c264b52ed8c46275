// The INI reader. Two rule sets share it:
//  - bundle manifests (ReadINI): "[section]" lines, "key = value" lines and
//    ";" comments, every key inside a section;
//  - settings files (ReadSettingsINI, LoadSettingsINI) of the directory and
//    single-sign-on providers: "=" or ":" separates a key from its value,
//    "#" and ";" lines are comments, keys before the first section form the
//    default section, "%(name)s" refers to another key, and booleans take
//    the usual spellings.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::config {

inline const util::Error ErrInvalidINI = util::Error::Sentinel("invalid ini format");

struct INISection {
  std::string Name;                               // JSON key "name"
  std::map<std::string, std::string> Properties;  // JSON key "parameters"
  std::vector<std::string> Keys;                  // the keys in file order (a repeated key keeps its first place)

  // The stored value (even an empty one), or `def` when the key is absent.
  std::string GetPropertyOrDefault(std::string_view key, std::string_view def) const;
  // The stored value, or `def` when the key is absent or its value empty.
  std::string GetTextOrDefault(std::string_view key, std::string_view def) const;
  // The value read by ParseINIBool, or `def` when the key is absent or its
  // value is not a boolean spelling.
  bool GetBoolOrDefault(std::string_view key, bool def) const;
  // The value read by ParseINIBool; an absent key fails with "key not found",
  // any other text with "invalid boolean \"text\"".
  util::Result<bool> GetBool(std::string_view key) const;

  // {"name": ..., "parameters": {key: value, ...}}
  vxjson::JSONObject ToJSON() const;
};

// Reads the stream whole. A key line before any section, or a "[" line
// without "]", fails with ErrInvalidINI; a repeated section continues the
// earlier one and a repeated key replaces the earlier value.
util::Result<std::map<std::string, INISection>> ReadINI(std::istream& in);

// Whether "#" and ";" start a comment only at the beginning of a line (a
// value keeps them) or anywhere outside a double-quoted value.
enum class INIComments { kWholeLine, kEndOfLine };

// The name under which a settings file keeps the keys before its first
// section.
inline constexpr std::string_view kINIDefaultSection = "DEFAULT";

// A settings file: its sections in file order, the default section first
// (present, perhaps empty, in every file read).
struct INIFile {
  std::vector<INISection> Sections;

  // The named section, or nullptr.
  const INISection* Find(std::string_view name) const;
  // The named section, or an empty one of that name.
  INISection Section(std::string_view name) const;
  const INISection& Default() const { return Sections.front(); }
};

// Settings-file rules:
//  - "[name]" opens (or continues) a section; the name is case-sensitive and
//    text after "]" must be blank or, with end-of-line comments, a comment;
//  - "name = value" or "name: value", split at the first "=" or ":"; name
//    and value are trimmed of blanks; a repeated key replaces the value;
//  - blank lines and lines beginning "#" or ";" are skipped;
//  - with INIComments::kEndOfLine a "#" or ";" in a value starts a comment,
//    and a value written in double quotes is taken without them, comment
//    characters included;
//  - after reading, "%(name)s" in a value is replaced by the value of that key
//    of the same section, else of the default section; an unknown key, or a
//    reference that leads back to itself, stays as written;
//  - any other line fails with ErrInvalidINI naming its line number.
util::Result<INIFile> ReadSettingsINI(std::istream& in, INIComments comments);
// Reads the file at `path` under the same rules; an unreadable file is an
// error naming the path.
util::Result<INIFile> LoadSettingsINI(const std::string& path, INIComments comments);

// "true"/"false", "yes"/"no", "on"/"off", "1"/"0", "t"/"f", "y"/"n", each in
// lower case, upper case or capitalised; anything else is none.
std::optional<bool> ParseINIBool(std::string_view text);

}  // namespace tavrin::config
