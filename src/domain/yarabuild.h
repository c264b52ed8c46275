// The YARA rule-set build: the batch-job kind (batch.h) that turns one
// batch, one job per enabled stored source of a rule set, into one rule-set
// archive (yara.h) in the output directory, and keeps each rule set's build
// history in memory for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "domain/batch.h"
#include "domain/yara.h"

namespace tavrin::domain {

// The Meta of each job of a YARA batch: the stored source file (Name, its
// Namespace, Hash, Size, and Filepath in the file-content directory) and
// the rule set it is built for; every job of a batch names the same set.
struct ProcessorFile : ManifestFile {
  int64_t RulesetID = 0;
  std::string RulesetName;

  template <class F = ProcessorFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &F::Name), Field("namespace", &F::Namespace), Field("hash", &F::Hash),
                          Field("size", &F::Size), Field("rulesetID", &F::RulesetID),
                          Field("rulesetName", &F::RulesetName));
  }
};

// How many runs each rule set's status keeps, newest first: a server that
// rebuilds a rule set all day must not grow its history without bound.
inline constexpr size_t kYaraBuildHistory = 20;

// What the factory and its processors share.
struct YaraBuildState {
  YaraBuildState(std::string dir, size_t workers) : output_dir(std::move(dir)), input(workers), output(workers) {}
  const std::string output_dir;
  BatchChannel input;
  ResultChannel output;
  std::shared_mutex mu;  // over status
  std::map<int64_t, JobStatus> status;
};

class YaraFactory final : public Factory {
 public:
  explicit YaraFactory(std::shared_ptr<YaraBuildState> state) : state_(std::move(state)) {}
  std::shared_ptr<Processor> CreateProcessor() override;
  // A copy (sharing the runs), or none when the set was never built here.
  std::optional<JobStatus> GetJobStatus(int64_t id) override;
  BatchChannel& InputChannel() override { return state_->input; }
  std::string Name() override { return "Yara"; }
  ResultChannel& OutputChannel() override { return state_->output; }

 private:
  std::shared_ptr<YaraBuildState> state_;
};

// The output directory must exist ("Directory %q does not exist: %w"); a
// worker count of 0 means the number of processors. Both channels hold as
// many items as there are workers.
util::Result<std::shared_ptr<YaraFactory>> NewYaraFactory(const std::string& output_dir, int workers);

class YaraProcessor final : public Processor {
 public:
  explicit YaraProcessor(std::shared_ptr<YaraBuildState> state) : state_(std::move(state)) {}
  // Writes "yara-ruleset-<random>.tar.gz" in the output directory (each rule
  // file under the last element of its uploaded name, so that no name places
  // a file elsewhere on a sensor) and sends
  // one result (waiting while the output channel is full): the archive with
  // its hash, or the error of the batch.
  void Process(const FileProcessingBatch& batch) override;

 private:
  void Start(int64_t id);
  std::vector<std::shared_ptr<JobRun>> Stop(int64_t id, bool success);
  void ReportError(int64_t id, const util::Error& err);

  std::shared_ptr<YaraBuildState> state_;
};

}  // namespace tavrin::domain
