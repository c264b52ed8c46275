// tavrin-suricata-rules: reads Suricata rule files, applies modifier files
// to them and writes the resulting rule set, the way the rule-set builder
// does; for operators checking rules and modifiers by hand.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fileapi/fileapi.h"
#include "lib/vxsync/pool.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace {

using namespace tavrin::updater::suricata;
namespace fileapi = tavrin::fileapi;

// Control runs straight through main: options are read, every rule file is opened, a single Parse
// takes them all, and every modifier file is parsed before the rule list is touched. Filtering
// comes next, then the modifiers, then the writing. The status carries the outcome: a parse that
// reports an error but still yields rules sets it to 1 and the run goes on, while a file that
// cannot be used ends the run with 2.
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

void Fail(const std::string& message) { std::fprintf(stderr, "tavrin-suricata-rules: %s\n", message.c_str()); }

// Writes next to the target and renames, so a reader never sees half a file.
bool WriteAtomically(const std::string& path, const Rules& rules) {
  // The temporary file sits in the target's own directory because a rename replaces a file in one
  // step only within a filesystem. The process id keeps two concurrent runs from writing to the
  // same temporary name.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  fileapi::Filer* fs = fileapi::Default();
  auto f = fs->Create(tmp);
  if (!f) {
    Fail("cannot write " + path + ": " + f.error().Message());
    return false;
  }
  auto written = rules.WriteLines(**f);
  // Close runs even after a failed write, and its result counts too, since an error may surface
  // only there. When both fail, the write error is the one reported.
  auto closed = (*f)->Close();
  if (!written || !closed) {
    Fail("cannot write " + path + ": " + (!written ? written.error() : closed.error()).Message());
    (void)fs->Remove(tmp);
    return false;
  }
  if (auto st = fs->Rename(tmp, path); !st) {
    Fail("cannot write " + path + ": " + st.error().Message());
    (void)fs->Remove(tmp);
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
    // Takes the next argument as the option's value and advances the loop's i past it. With "-o"
    // as the last argument, i + 1 equals argc and the program exits with 2. The value is not
    // inspected, so "-o --check" names an output file "--check".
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

  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  for (const auto& path : rule_files) {
    if (path == "-") {
      // The duplicate gives the file object a descriptor of its own, so closing it leaves
      // descriptor 0 open.
      files.push_back(fileapi::FileFromFd(::dup(0), "stdin"));
      continue;
    }
    auto f = OpenRuleFile(path);
    if (!f) {
      Fail(f.error().Message());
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
  // Counted before filtering, so the statistics can show how many rules were dropped.
  const size_t parsed = rules.List.size();

  // Modifier files are all read and checked before any is applied.
  std::vector<Modifiers> mods;
  for (const auto& path : mod_files) {
    auto f = fileapi::Default()->Open(path);
    if (!f) {
      Fail("cannot read modifier file " + path + ": " + f.error().Message());
      return 2;
    }
    auto m = ParseModifiers(**f);
    if (!m) {
      Fail("modifier file " + path + ": " + m.error().Message());
      return 2;
    }
    mods.push_back(std::move(*m));
  }
  // Placed after the modifier files are parsed, so a bad one still gives status 2 under --check.
  if (check) {
    if (stats) std::fprintf(stderr, "rules: %zu\n", parsed);
    return status;
  }

  // Both filters run ahead of the modifiers: a rule removed here is out of their reach, and what
  // they change is not filtered again.
  if (drop_disabled) std::erase_if(rules.List, [](const RulePtr& r) { return r->Disabled; });
  if (dedupe) rules.RemoveDuplicates();
  // The indexes serve modifiers only.
  size_t applied = 0;
  std::unique_ptr<tavrin::vxsync::BlockingPool> pool;
  if (!mods.empty()) {
    // The scans' indexes are built on the other cores too.
    if (const unsigned cores = std::thread::hardware_concurrency(); cores > 1) {
      // The calling thread keeps one core, so 8 cores give 7 helpers. The test for more than one
      // also covers hardware_concurrency() returning 0, where cores - 1 would wrap around. The
      // callback holds a bare pointer, so the pool is declared outside this block to last through
      // the Apply calls.
      pool = std::make_unique<tavrin::vxsync::BlockingPool>(cores - 1, cores, "rule-index");
      rules.SetHelpers([p = pool.get()](std::function<void()> f) { return p->TryPost(std::move(f)); }, cores - 1);
    }
    rules.CategorizeRules();
    for (auto& list : mods) {
      // Each list works on the rules as the lists before it left them, so the order of the -m
      // options matters.
      list.Apply(rules);
      applied += list.size();
    }
  }

  if (output.empty()) {
    auto out = fileapi::FileFromFd(::dup(1), "stdout");
    if (auto st = rules.WriteLines(*out); !st) {
      Fail("writing rules: " + st.error().Message());
      return 2;
    }
  } else if (!WriteAtomically(output, rules)) {
    return 2;
  }
  if (stats) {
    size_t disabled = 0;
    for (const auto& r : rules.List) disabled += r->Disabled;
    std::fprintf(stderr, "rules parsed: %zu, written: %zu (disabled: %zu), modifiers applied: %zu\n", parsed,
                 rules.List.size(), disabled, applied);
  }
  // The process ends here and the system takes the memory back whole:
  // taking the set down rule by rule would visit every rule once more. It
  // stays reachable, so leak checkers do not count it.
  static Rules* kept = nullptr;
  // This move must follow the writing and the statistics, which still read rules.
  kept = new Rules(std::move(rules));
  (void)kept;
  return status;
}
