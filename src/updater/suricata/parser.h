// Reading rule files into rule sets, and bare option lists into options.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/fileapi.h"
#include "lib/util/error.h"
#include "updater/suricata/rule.h"
#include "updater/suricata/rules.h"

namespace tavrin::updater::suricata {

// Opens a rule file on disk for Parse; a directory is refused.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenRuleFile(const std::filesystem::path& path);
// Rule text held in memory under a name.
std::unique_ptr<fileapi::FsFile> RuleText(std::string name, std::string text);

struct ParseResult {
  // Absent only when a file could not be handled at all.
  std::optional<Rules> rules;
  // Every bad line of every file, in the aggregated "N errors occurred:" form.
  std::optional<util::Error> error;
};

// Parses the files in order; each is closed after it was read. The rules are
// validated; the indexes are not built yet.
ParseResult Parse(std::vector<std::unique_ptr<fileapi::FsFile>> files);

// Parses one input under a name into the set; returns the line errors.
std::vector<util::Error> ParseInput(std::string_view name, fileapi::Reader& reader, Rules& rules);
std::vector<util::Error> ParseInput(std::string_view name, std::string_view text, Rules& rules);

namespace detail {
// The same as ParseInput, with every line read token by token: lines in the
// form rules are written in are otherwise taken whole, which must come to
// the same rules and errors.
std::vector<util::Error> ParseInputByTokens(std::string_view name, std::string_view text, Rules& rules);
}  // namespace detail

// Parses "(k:v; k2;)" into options (not validated).
util::Result<Options> ParseOptions(std::string_view text);

// The aggregated text of several errors: "1 error occurred:\n\t* ...\n\n".
util::Error MultiError(std::vector<util::Error> errors);

// The last element of a slash-separated path ("." for an empty one).
std::string BaseName(std::string_view path);

}  // namespace tavrin::updater::suricata
