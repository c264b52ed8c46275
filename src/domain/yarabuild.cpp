/*
 * Turns a batch of rule files into one rule-set archive on disk and reports the outcome as a
 * message. A factory hands out processors that share one YaraBuildState, which holds the output
 * directory, the output channel and, under a mutex, the run history of each rule set. Process
 * gathers the batch into a Manifest, writes it to a temporary file and sends a result, with Start
 * and Stop bracketing the run in the history.
 */
#include "domain/yarabuild.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::domain {

namespace yara_detail {

// __cxa_demangle returns memory from malloc, hence std::free as the deleter. If demangling fails,
// the raw type name is returned.
std::string Demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace yara_detail

util::Result<std::shared_ptr<YaraFactory>> NewYaraFactory(const std::string& output_dir, int workers) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is kept.
  if (workers < 1) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto st = fileapi::Default()->Stat(output_dir);
  if (!st) {
    // Only absence refuses; another failure to look is left to the first
    // build, which reports it.
    const auto* pe = st.error().As<fileapi::PathError>();
    if (pe && pe->Errno == ENOENT)
      return util::Fail(util::Errorf("Directory %q does not exist: %w", output_dir, st.error()));
  }
  return std::make_shared<YaraFactory>(std::make_shared<YaraBuildState>(output_dir, workers));
}

std::shared_ptr<Processor> YaraFactory::CreateProcessor() { return std::make_shared<YaraProcessor>(state_); }

std::optional<JobStatus> YaraFactory::GetJobStatus(int64_t id) {
  // A shared lock is enough because find, unlike operator[], adds no entry for an unknown id.
  std::shared_lock l(state_->mu);
  auto it = state_->status.find(id);
  if (it == state_->status.end()) return std::nullopt;
  return it->second;
}

// Runs are kept newest first, so the resize drops the oldest beyond kYaraBuildHistory, and Stop
// finds the current run at the front. The first run of a rule set creates its status entry.
void YaraProcessor::Start(int64_t id) {
  std::unique_lock l(state_->mu);
  JobStatus& s = state_->status[id];
  auto run = std::make_shared<JobRun>();
  run->StartTime = std::chrono::system_clock::now();
  s.Runs.insert(s.Runs.begin(), std::move(run));
  if (s.Runs.size() > kYaraBuildHistory) s.Runs.resize(kYaraBuildHistory);
  s.InProgress = true;
}

std::vector<std::shared_ptr<JobRun>> YaraProcessor::Stop(int64_t id, bool success) {
  std::unique_lock l(state_->mu);
  JobStatus& s = state_->status[id];
  // Runs is empty when Stop is called for an id that was never started; operator[] has then just
  // made the entry.
  if (!s.Runs.empty()) {
    JobRun& run = *s.Runs.front();
    run.EndTime = std::chrono::system_clock::now();
    run.Duration = run.EndTime - run.StartTime;
    run.Successful = success;
  }
  s.InProgress = false;
  logctl::Debugf("stopping yara policy job %d: %v", id, s.Runs.empty() ? std::string() : s.Runs.front()->String());
  return s.Runs;
}

void YaraProcessor::ReportError(int64_t id, const util::Error& err) {
  logctl::Errorf("yara processor encountered error for ruleset %d: %v", id, err);
  FileProcessingResult r;
  r.ID = id;
  r.Err = err;
  state_->output.Send(std::move(r));
}

// Every return path sends one result, be it an error or a finished archive.
void YaraProcessor::Process(const FileProcessingBatch& batch) {
  if (batch.empty()) {
    logctl::Debugf("yara processor encountered empty processing job");
    ReportError(0, util::Error("yara processor encountered empty processing job"));
    return;
  }
  Manifest manifest;
  std::optional<int64_t> ruleset_id;
  std::string ruleset_name;
  // A failure of the batch: reported for its rule set (0 before one is
  // known), whose run, when started, ends as failed.
  auto fail = [&](const std::string& text) {
    // A batch whose first job has bad metadata is reported under id 0 and leaves no run. If the
    // third job of rule set 7 is bad, the error goes out under 7 and the run started by the first
    // job ends as failed.
    ReportError(ruleset_id.value_or(0), util::Error(text));
    if (ruleset_id) Stop(*ruleset_id, false);
  };
  for (const auto& job : batch) {
    if (!job.Meta.has_value()) {
      std::string text = util::Sprintf("yara processor job %d did not have the required meta field populated", job.ID);
      logctl::Debugf("%s", text);
      return fail(text);
    }
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    const auto* file = std::any_cast<ProcessorFile>(&job.Meta);
    if (!file) {
      std::string text = util::Sprintf("yara processor job %d meta has incorrect type of %s instead of %s", job.ID,
                                       yara_detail::Demangled(job.Meta.type()), "YaraProcessorFile");
      logctl::Debugf("%s", text);
      return fail(text);
    }
    if (!ruleset_id) {
      ruleset_id = file->RulesetID;
      ruleset_name = file->RulesetName;
      Start(*ruleset_id);
    } else if (file->RulesetID != *ruleset_id || file->RulesetName != ruleset_name) {
      logctl::Debugf("yara processor encountered jobs with mixed ruleset information: %q(%d) => %q(%d)", ruleset_name,
                     *ruleset_id, file->RulesetName, file->RulesetID);
      return fail("yara processor encountered jobs with mixed ruleset information");
    }
    // Copies only the ManifestFile part, so the Hash and Size that WriteTarGz fills in do not
    // touch the const batch.
    manifest.Files.push_back(static_cast<const ManifestFile&>(*file));
  }
  manifest.Name = ruleset_name;

  auto out = fileapi::Default()->CreateTemp(state_->output_dir, "yara-ruleset-*.tar.gz");
  if (!out) {
    std::string text =
        util::Sprintf("yara processor unable to create output file at %q: %v", state_->output_dir, out.error());
    logctl::Debugf("%s", text);
    return fail(text);
  }
  std::string path = (*out)->Name();
  auto hash = manifest.WriteTarGz(**out);
  // Close runs even after a failed write, and its own failure also fails the build; if both fail,
  // the write error is the one reported.
  auto closed = (*out)->Close();
  if (!hash || !closed) {
    // The partial archive stays; the file-processor clean-up removes it.
    return fail(util::Sprintf("yara processor unable to write to output file at %q: %v", state_->output_dir,
                              hash ? closed.error() : hash.error()));
  }
  // The run is ended before the result is built, so that the copied Status already has its end
  // time, duration and success flag.
  auto runs = Stop(*ruleset_id, true);
  FileProcessingResult r;
  r.ID = *ruleset_id;
  r.FileInfo = std::make_shared<FileOutput>(FileOutput{*ruleset_id, path, ruleset_name + ".tar.gz", *hash});
  if (!runs.empty()) r.Status = *runs.front();
  state_->output.Send(std::move(r));
  logctl::Debugf("yara processor successfully created output file at %q", state_->output_dir);
}

}  // namespace tavrin::domain
