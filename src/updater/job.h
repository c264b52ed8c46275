// The build job of one rule-set policy: fetch the modifier files and rule
// sources, parse and merge the rules, drop disabled ones if asked, remove
// duplicates, apply the modifiers in order, optionally re-enable the rules
// that flowbits need, and write the merged rule file with its SHA-256.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "updater/context/context.h"
#include "updater/logger/logger.h"
#include "updater/sourcemanager.h"
#include "updater/storage/policy.h"
#include "updater/suricata/rules.h"

namespace tavrin::updater {

// Errors by resource id; the empty id holds those of no single resource.
using ErrMap = std::map<std::string, std::vector<util::Error>>;

// The built rule file, open at its start. The first Close closes and deletes
// it; later calls (from any thread) do nothing.
class RuleFileStream final : public fileapi::Reader {
 public:
  RuleFileStream(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~RuleFileStream() override;
  RuleFileStream(const RuleFileStream&) = delete;
  RuleFileStream& operator=(const RuleFileStream&) = delete;
  util::Result<size_t> Read(std::span<char> buf) override;
  util::Status Close();
  const std::filesystem::path& Path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
  std::atomic<bool> closed_{false};
};

struct Output {
  int64_t PolicyID = 0;
  ErrMap ModifierErrs;
  // The final rules in file order; empty when the build produced none.
  std::vector<suricata::RulePtr> Rules;
  ErrMap SourceErrs;
  // The merged rule file; none when no file was written.
  std::shared_ptr<RuleFileStream> Suricata;
  std::vector<util::Error> SuricataErrs;
  std::string SuricataSHA256;
  // When the build began (UTC): the server's content layer drops a result
  // older than the last one it stored for the policy.
  std::chrono::system_clock::time_point StartUTC{};
};

// What a worker gives each build.
struct BuildEnv {
  logger::Logger log;
  SourceRetriever* sources = nullptr;
  std::filesystem::path output_dir;
  // The worker's own directory; job directories are made inside it.
  std::filesystem::path work_dir;
  ArchiveLimits limits;
};

// Builds one policy. Never fails as a whole: every failure is in the Output.
Output Process(const Context& ctx, const BuildEnv& env, const storage::Policy& policy);

// Parts of a build, for their own tests.
namespace detail {
// The file name of a plain source: the last element of the URL's decoded
// path; "", ".", ".." and names with separators or NUL give "source.rules".
std::string SourceFileName(const std::optional<suricata::URL>& url);
inline constexpr std::string_view kFallbackSourceName = "source.rules";
// Extracts the ".rules" members of a gzip-compressed tar into `dir`;
// returns their paths in archive order.
util::Result<std::vector<std::filesystem::path>> ExtractTarGz(const Body& archive, const std::filesystem::path& dir,
                                                              std::string_view name, const ArchiveLimits& limits,
                                                              const logger::Logger& log);
// Re-enables the disabled rules that set a flowbit some enabled rule tests.
void EnsureFlowbits(suricata::Rules& rules);
// A new directory "<prefix><random>" below `parent` (mode 0700).
util::Result<std::filesystem::path> MakeTempDir(const std::filesystem::path& parent, std::string_view prefix);
}  // namespace detail

}  // namespace tavrin::updater
