#include "fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "lib/logctl/logger.h"

namespace tavrin::fuzz {

void Check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::vector<std::string_view> SplitParts(std::string_view input, size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  return parts;
}

namespace {

std::filesystem::path MakeScratchDir() {
  std::error_code ec;
  // scripts/fuzz names a directory of its own, removed when the run ends,
  // so that children killed by the fuzzer leave nothing elsewhere.
  const char* chosen = std::getenv("TAVRIN_FUZZ_SCRATCH");
  std::filesystem::path base = chosen != nullptr && *chosen != '\0' ? chosen : "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "tavrin-fuzz-XXXXXX").string();
  Check(mkdtemp(tmpl.data()) != nullptr, "cannot create the scratch directory");
  std::filesystem::path dir = tmpl;
  // Removed at exit; a killed fuzzer leaves only a small directory behind.
  static std::filesystem::path to_remove = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(to_remove, ignored);
  });
  return dir;
}

}  // namespace

const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = MakeScratchDir();
  return dir;
}

void ClearScratch() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(ScratchDir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::filesystem::path WriteScratchFile(std::string_view name, std::string_view bytes) {
  std::filesystem::path p = ScratchDir() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  Check(static_cast<bool>(out), "cannot write a scratch file");
  return p;
}

void QuietLogs() { logctl::SetLevel(logctl::Level::OFF); }

}  // namespace tavrin::fuzz
