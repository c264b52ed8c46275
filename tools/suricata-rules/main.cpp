// tavrin-suricata-rules: reads Suricata rule files, applies modifier files
// to them and writes the resulting rule set, the way the rule-set builder
// does; for operators checking rules and modifiers by hand.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace {

using namespace tavrin::updater::suricata;

constexpr const char* kUsage =
    "usage: tavrin-suricata-rules [options] RULEFILE...\n"
    "\n"
    "Parses the rule files (\"-\" reads standard input), applies the modifier\n"
    "files in order and writes the resulting rules, one per line.\n"
    "\n"
    "  -m, --modifiers FILE  apply the modifiers of FILE (repeatable, in order)\n"
    "  -o, --output FILE     write the rules to FILE instead of standard output\n"
    "      --drop-disabled   leave out the disabled rules\n"
    "      --dedupe          keep one rule per rendered text and sort the set\n"
    "      --check           only parse and report; write no rules\n"
    "      --stats           report counts on standard error\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 success, 1 some rule lines were bad (the good rules are\n"
    "still written), 2 a modifier file or an input could not be used.\n";

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// Writes next to the target and renames, so a reader never sees half a file.
bool WriteAtomically(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  std::filesystem::path tmp = target;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rule_files, mod_files;
  std::string output;
  bool drop_disabled = false, dedupe = false, check = false, stats = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavrin-suricata-rules: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-m" || a == "--modifiers") {
      mod_files.push_back(value("--modifiers"));
    } else if (a == "-o" || a == "--output") {
      output = value("--output");
    } else if (a == "--drop-disabled") {
      drop_disabled = true;
    } else if (a == "--dedupe") {
      dedupe = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "tavrin-suricata-rules: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      rule_files.push_back(a);
    }
  }
  if (rule_files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::vector<std::unique_ptr<RuleFile>> files;
  for (const auto& path : rule_files) {
    if (path == "-") {
      std::ostringstream ss;
      ss << std::cin.rdbuf();
      files.push_back(RuleText("stdin", ss.str()));
      continue;
    }
    auto f = OpenRuleFile(path);
    if (!f) {
      std::fprintf(stderr, "tavrin-suricata-rules: %s\n", f.error().Message().c_str());
      return 2;
    }
    files.push_back(std::move(*f));
  }
  auto res = Parse(std::move(files));
  int status = 0;
  if (res.error) {
    std::fputs(res.error->Message().c_str(), stderr);
    status = 1;
  }
  if (!res.rules) return 2;
  Rules& rules = *res.rules;
  const size_t parsed = rules.List.size();

  // Modifier files are all read and checked before any is applied.
  std::vector<Modifiers> mods;
  for (const auto& path : mod_files) {
    std::string text;
    if (!ReadFile(path, text)) {
      std::fprintf(stderr, "tavrin-suricata-rules: cannot read modifier file %s\n", path.c_str());
      return 2;
    }
    auto m = ParseModifiers(text);
    if (!m) {
      std::fprintf(stderr, "tavrin-suricata-rules: modifier file %s: %s\n", path.c_str(), m.error().Message().c_str());
      return 2;
    }
    mods.push_back(std::move(*m));
  }
  if (check) {
    if (stats) std::fprintf(stderr, "rules: %zu\n", parsed);
    return status;
  }

  if (drop_disabled) std::erase_if(rules.List, [](const RulePtr& r) { return r->Disabled; });
  if (dedupe) rules.RemoveDuplicates();
  rules.CategorizeRules();
  size_t applied = 0;
  for (auto& list : mods)
    for (auto& m : list) {
      m.Apply(rules);
      ++applied;
    }

  std::string text = rules.BytesBuffer();
  if (!text.empty()) text += '\n';
  if (output.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) return 2;
  } else if (!WriteAtomically(output, text)) {
    std::fprintf(stderr, "tavrin-suricata-rules: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
    return 2;
  }
  if (stats) {
    size_t disabled = 0;
    for (const auto& r : rules.List) disabled += r->Disabled;
    std::fprintf(stderr, "rules parsed: %zu, written: %zu (disabled: %zu), modifiers applied: %zu\n", parsed,
                 rules.List.size(), disabled, applied);
  }
  return status;
}
