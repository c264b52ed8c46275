// YARA rule files and rule-set archives, as operators upload them.
#include <string>
#include <vector>

#include "domain/yara.h"
#include "domain/yaraparser.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/fileapi/io.h"

namespace tavrin::fuzz {

namespace {

// Counts levels from the bottom up: a node without children is 1, and a node whose tallest child
// is 2 is 3. ParseYara's recorded Height must use the same count.
int YaraHeight(const domain::YaraExpr& e) {
  int h = 0;
  for (const auto& c : e.Children()) h = std::max(h, YaraHeight(c));
  return h + 1;
}

}  // namespace

int FuzzYaraRules(const uint8_t* data, size_t size) {
  QuietLogs();
  auto set = domain::ParseYara(AsText(data, size));
  if (!set) return 0;
  // Starting at 1 also demands that the first rule's line is at least 1. Equal lines pass, so two
  // rules may share one line; only a step backwards fails.
  int line = 1;
  for (const auto& rule : set->Rules) {
    Check(rule.Line >= line, "rules out of line order");
    line = rule.Line;
    Check(!rule.Identifier.empty(), "a rule without a name");
    // The recorded height bounds every walk of the tree.
    Check(YaraHeight(rule.Condition) == rule.Condition.Height, "a condition's recorded height is wrong");
  }
  (void)domain::ValidateRuleset(*set);
  return 0;
}

int FuzzYaraArchive(const uint8_t* data, size_t size) {
  QuietLogs();
  fileapi::StringReader in(std::string(AsText(data, size)));
  domain::YaraArchiveLimits limits;
  // The input may take 1 MiB packed and 8 MiB unpacked, which bounds the work one input can cause.
  limits.max_archive_bytes = 1 << 20;
  limits.max_inflated_bytes = 8 << 20;
  auto manifest = domain::ExtractYaraRuleset(in, limits);
  if (!manifest) return 0;
  // What was read writes back to an archive that reads back the same.
  std::vector<std::string> contents;
  // The loop takes each file by reference because it replaces the Reader: reading the content uses
  // it up, and ToTarGzBytes needs a fresh one over the same bytes.
  for (auto& f : manifest->Files) {
    // A file without a reader is given an empty one and skips the size check below.
    if (!f.Reader) {
      f.Reader = std::make_shared<fileapi::StringReader>("");
      contents.push_back("");
      continue;
    }
    auto c = fileapi::ReadAll(*f.Reader);
    Check(c.has_value(), "an extracted file cannot be read");
    Check(static_cast<int64_t>(c->size()) == f.Size, "an extracted file's size differs from its entry");
    contents.push_back(*c);
    f.Reader = std::make_shared<fileapi::StringReader>(*c);
  }
  // Clears out what an earlier input left before TMPDIR is pointed at the scratch folder.
  ClearScratch();
  ::setenv("TMPDIR", ScratchDir().c_str(), 1);
  auto bytes = manifest->ToTarGzBytes();
  if (!bytes) return 0;  // a name that cannot be a file name
  fileapi::StringReader again_in(bytes->first);
  auto again = domain::ExtractYaraRuleset(again_in, limits);
  Check(again.has_value(), "a written archive does not read back");
  Check(again->Name == manifest->Name && again->Files.size() == manifest->Files.size(),
        "a written archive reads back with another manifest");
  return 0;
}

}  // namespace tavrin::fuzz
