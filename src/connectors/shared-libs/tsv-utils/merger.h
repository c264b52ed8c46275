// Joining several Zeek input-framework or intel files into one whose columns
// are the union of theirs. The merge streams: every input is read twice (its
// header, then its rows) a line at a time, and the output is hashed while it
// is written, so memory stays small whatever the size of the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::connectors::shared_libs::tsv_utils {

// "generic", "input" or "intel".
struct MergeType {
  std::string value;
  bool IsValid() const { return value == "generic" || value == "input" || value == "intel"; }
  std::string String() const { return value; }
};
inline const MergeType MergeTypeGeneric{"generic"};
inline const MergeType MergeTypeInput{"input"};
inline const MergeType MergeTypeIntel{"intel"};

// Lines longer than this (line feed not counted) fail the read.
inline constexpr size_t kMaxLineLength = 65535;

struct MergeResult {
  std::chrono::system_clock::time_point Start, End;
  std::chrono::nanoseconds Duration{0};
  std::string OutputPath;
  std::string SHA256;  // lower-case hex of the output file's bytes
  int64_t TotalDataRows = 0;
};

class Merger {
 public:
  // Collects the column names of every input file.
  util::Status ExtractHeaders();
  util::Result<MergeResult> Merge();

  const std::vector<std::string>& CombinedHeaders() const { return headersCombined_; }

 private:
  friend util::Result<Merger> NewMerger(std::string, std::string, std::vector<std::string>, bool, MergeType);
  Merger() = default;
  util::Status MergeFiles();
  void combineHeaders();

  std::map<std::string, std::set<std::string>> headers_;  // column -> base names of the files that have it
  std::vector<std::string> headersCombined_;
  std::string delimiter_ = "\t";
  std::string outputDir_, outputName_;
  std::vector<std::string> files_;
  bool enableCompression_ = false;  // kept; no effect on the merge
  int64_t totalDataRows_ = 0;
  std::string sha256_;
  MergeType fileType_;
};

util::Result<Merger> NewMerger(std::string outputDir, std::string outputName, std::vector<std::string> files,
                               bool enableCompression, MergeType fileType);

}  // namespace tavrin::connectors::shared_libs::tsv_utils
