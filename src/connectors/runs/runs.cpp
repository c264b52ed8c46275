/*
 * Starts connector runs on a background pool, with at most one run per key at a time, and passes
 * their results to the data processor as a file or an error. StartFetch builds the key and asks
 * the Runner; its answer tells whether the run was accepted, not how it ended. For a run that
 * writes a file, StartOutput opens it and HandOver closes it and reports the path and digest, or
 * the error. SideTask moves part of a run onto a second small pool and falls back to the waiting
 * thread when no worker has taken it.
 */
#include "connectors/runs/runs.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxsync/pool.h"

namespace tavrin::connectors::runs {

FetchAnswer RefuseFetch(const ui::models::AppConnectorInput& input, util::Error err) {
  return FetchAnswer{.Ack = {.EntityID = input.EntityID, .Feature = ui::models::features::Input, .Success = false},
                     .Err = util::Fail(std::move(err))};
}

FetchAnswer StartFetch(Runner* runner, const ui::models::AppConnectorInput& input, ui::models::Clock::duration limit,
                       Runner::Work work) {
  if (!runner) return RefuseFetch(input, util::Error("connector runs are not available"));
  if (auto st = runner->Start(RunKey(input.ConnectorID, input.EntityID), limit, std::move(work)); !st) {
    FetchAnswer answer = RefuseFetch(input, st.error());
    // A refusal by the runner is also put in the Ack's message; when there is no runner at all,
    // the reason is only in Err.
    answer.Ack.Message = st.error().Message();
    return answer;
  }
  return FetchAnswer{.Ack = {.EntityID = input.EntityID, .Feature = ui::models::features::Input, .Success = true}};
}

ui::models::AppConnector DescribeConnector(const ui::models::ConnectorText& text, std::string_view logo_png_base64,
                                           std::string_view logo_alt) {
  ui::models::AppConnector c;
  // The ID is filled from the text's Version, so editing that text changes the connector's ID.
  c.ID = text.Version;
  c.Name = text.Name;
  c.Description = text.Description;
  c.Logo = ui::models::UIImage{
      .ID = "", .URL = util::Sprintf("data:image/png;base64,%s", logo_png_base64), .Alt = std::string(logo_alt)};
  c.DocURL = text.DocURL;
  c.Client = {auth::sdui::ClientSettings()};
  c.Transport = {auth::sdui::Transport()};
  return c;
}

RunFields MakeRunFields(const ui::models::AppConnectorInput& input, const Resolver& resolver) {
  return RunFields{.EntityID = input.EntityID,
                   .Feature = input.Feature,
                   .ConnectorID = input.ConnectorID,
                   .TmpPath = resolver.Tmp,
                   .PersistPath = resolver.Persist,
                   .DataProcessor = resolver.DataProcessor};
}

// Builds the key that marks a run as active. Only the connector ID is folded to lower case, so
// "Tenable-V1" and "tenable-v1" share a key for the same entity. The separator keeps "ab" with "c"
// apart from "a" with "bc".
std::string RunKey(std::string_view connector_id, std::string_view entity_id) {
  std::string key;
  for (char c : connector_id) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  key += '\x1f';
  key += entity_id;
  return key;
}

Runner::Runner(size_t threads, size_t queue_capacity)
    : pool_(std::make_unique<vxsync::BlockingPool>(threads, queue_capacity, "connector-runs")) {}

// Posted tasks capture this and touch mu_ and active_, so the pool is stopped before the members
// are destroyed.
Runner::~Runner() { Shutdown(); }

// True from the moment Start reserves the key, so a run still waiting in the queue counts as
// running.
bool Runner::Running(const std::string& key) const {
  std::lock_guard g(mu_);
  return active_.count(key) > 0;
}

util::Status Runner::Start(const std::string& key, ui::models::Clock::duration limit, Work work) {
  {
    std::lock_guard g(mu_);
    // The key is reserved before posting; a quick task could otherwise erase it before it was
    // inserted and leave it marked as active. The lock ends with this block because the refusal
    // path below takes it again.
    if (!active_.insert(key).second) return util::Fail(ErrRunInProgress);
  }
  bool posted = pool_->TryPost([this, key, limit, work = std::move(work)]() mutable {
    // The limit counts from here: a run that waited in the queue still gets
    // all of its time.
    auto ctx = ui::models::Context::Background().WithStopToken(pool_->StopToken()).WithTimeout(limit);
    // Faults stop here so that the erase below is reached; a key left behind would make later
    // starts fail with ErrRunInProgress.
    try {
      work(ctx);
    } catch (const std::exception& e) {
      logctl::Errorf("connector run %q ended by an unexpected fault: %s", key, e.what());
    } catch (...) {
      logctl::Errorf("connector run %q ended by an unexpected fault", key);
    }
    std::lock_guard g(mu_);
    active_.erase(key);
  });
  // A task that was not accepted will never erase its key, so it is given back here and the caller
  // can try again.
  if (!posted) {
    std::lock_guard g(mu_);
    active_.erase(key);
    return util::Fail(util::Error("connector runs are stopped or too many are queued"));
  }
  return {};
}

void Runner::Shutdown() { pool_->Stop(); }

util::Result<OutputFile> CreateOutputFile(const std::string& dir, const std::string& pattern,
                                          std::vector<std::string> columns) {
  auto file = fileapi::Default()->CreateTemp(dir, pattern);
  if (!file) return util::Fail(file.error());
  OutputFile out;
  // The name is read before the handle is moved out of the result on the next line.
  out.Path = (*file)->Name();
  out.File = std::move(*file);
  // The writer gets a plain pointer to the file, so the file must outlive it; HandOver drops them
  // in that order.
  auto w = shared_libs::tsv_utils::NewDelimitedWriter(out.File.get(), U'\t', std::move(columns), true);
  if (!w) {
    (void)out.File->Close();
    (void)fileapi::Default()->Remove(out.Path);
    return util::Fail(w.error());
  }
  out.Writer = std::move(*w);
  return out;
}

// Without a data processor this does nothing, and a failed delivery is only logged, so the caller
// is not told.
void HandOverError(const RunFields& run, util::Error error) {
  if (!run.DataProcessor) return;
  if (auto st = run.DataProcessor->ProcessError(
          ui::models::AppConnectorOutputError{.EntityID = run.EntityID, .Feature = run.Feature, .Error = error});
      !st)
    logctl::Warnf("handing over the error of the run for file source %s: %v", run.EntityID, st.error());
}

// Finishes a run's file, whether the run succeeded or not. Afterwards the writer and file in out
// are gone and only Path is left, so no more rows can be written.
void HandOver(const RunFields& run, OutputFile& out, std::optional<util::Error> error, std::string custom_filename,
              const HandOverTexts& texts, FailedFile failed) {
  std::string digest;
  if (!error) {
    // The digest comes from the writer, so it is taken before the reset below. If it fails, the
    // run itself counts as failed and no file is handed over.
    auto sum = out.Writer->Sha256();
    if (sum) {
      digest = *sum;
    } else {
      logctl::Errorf(logctl::FormatAt(texts.digest_failed), out.Path, sum.error());
      error = sum.error();
    }
  }
  // A kept file holds every row written before the failure.
  if (error && failed == FailedFile::Keep && out.Writer) out.Writer->Flush();
  out.Writer.reset();
  if (out.File) {
    // A failed close turns a success into a failure, but never replaces an earlier error, so the
    // first cause is the one reported.
    if (auto st = out.File->Close(); !st && !error) error = st.error();
    out.File.reset();
  }
  if (error) {
    // With Keep the file stays at its path, yet the processor still receives only the error.
    if (failed == FailedFile::Remove) {
      if (auto st = fileapi::Default()->Remove(out.Path); !st)
        logctl::Errorf(logctl::FormatAt(texts.remove_failed), out.Path, st.error());
    }
    HandOverError(run, *error);
    return;
  }
  if (!run.DataProcessor) return;
  if (auto st =
          run.DataProcessor->Process(ui::models::AppConnectorOutput{.EntityID = run.EntityID,
                                                                    .Feature = run.Feature,
                                                                    .Sha256 = digest,
                                                                    .Filepath = out.Path,
                                                                    .CustomFilename = std::move(custom_filename)});
      !st)
    logctl::Warnf("handing over the file of the run for file source %s: %v", run.EntityID, st.error());
}

std::optional<OutputFile> StartOutput(const RunFields& run, const std::string& pattern,
                                      std::vector<std::string> columns, const std::set<std::string>& picked,
                                      std::string_view create_failed, std::string_view connector) {
  // Picked columns follow the fixed ones in the set's sorted order: "id" with picked "os" and "ip"
  // gives id, ip, os. Rows must be written in that order.
  columns.insert(columns.end(), picked.begin(), picked.end());
  auto out = CreateOutputFile(run.TmpPath, pattern, std::move(columns));
  if (out) return std::move(*out);
  auto err = util::Errorf(create_failed, out.error());
  logctl::Errorf("%s run for file source %s: %v", connector, run.EntityID, err);
  HandOverError(run, err);
  // An empty result means the error has already been handed over, so the caller must not report it
  // again.
  return std::nullopt;
}

// Chooses the error to report after a failed step. If the run's context has ended, its error wins,
// since the step probably failed because of that; a read cut short by the time limit is then
// reported as the deadline.
util::Error EndedOr(const ui::models::Context& run, util::Error step_error, std::string_view deadline_line,
                    bool context_line_at_error) {
  auto ended = run.Err();
  if (!ended) return step_error;
  if (context_line_at_error)
    logctl::Errorf("context is done, likely not great");
  else
    logctl::Debugf("context is done, likely not great");
  if (ended->Is(ui::models::ErrDeadlineExceeded)) logctl::Errorf(logctl::FormatAt(deadline_line));
  return *ended;
}

ui::models::AppConnector DescribeInputConnector(const ui::models::ConnectorText& text, std::string_view logo_png_base64,
                                                std::string_view logo_alt,
                                                std::vector<ui::models::AppConnectorTag> tags,
                                                std::vector<ui::models::UIDynamicFieldSet> config,
                                                std::vector<ui::models::UIDynamicFieldSet> auth,
                                                std::vector<ui::models::AppConnectorCapability> capabilities) {
  // The sets were passed by value, so clearing their labels and descriptions leaves the caller's
  // copies alone.
  for (auto& set : auth) {
    set.Label.clear();
    set.Description.reset();
  }
  ui::models::AppConnector c = DescribeConnector(text, logo_png_base64, logo_alt);
  c.Tags = std::move(tags);
  c.Config = std::move(config);
  c.Auth = std::move(auth);
  c.Capabilities = std::move(capabilities);
  return c;
}

namespace {

// Few workers: each runs one loop of a run that is itself on the runner.
vxsync::BlockingPool& SidePool() {
  static vxsync::BlockingPool pool(4, 64, "connector-side");
  return pool;
}

}  // namespace

// Shared by the SideTask and the posted closure, because the closure can still sit in the queue
// after the SideTask is gone. It then finds the work claimed and does nothing.
struct SideTask::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> work;
  bool claimed = false;
  bool done = false;

  bool Claim() {
    std::lock_guard g(mu);
    // exchange returns the old value, so the first caller gets true and later ones false; this is
    // what makes the work run once.
    return !std::exchange(claimed, true);
  }
  void Run() {
    try {
      work();
    } catch (const std::exception& e) {
      logctl::Errorf("side task of a connector run ended by an unexpected fault: %s", e.what());
    } catch (...) {
      logctl::Errorf("side task of a connector run ended by an unexpected fault");
    }
    std::lock_guard g(mu);
    // Set after a fault too, so a waiting thread is always released; Wait does not tell whether
    // the work succeeded.
    done = true;
    cv.notify_all();
  }
};

SideTask::SideTask(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  // Not taken (queue full, pool stopped): Wait runs it.
  (void)SidePool().TryPost([state = state_] {
    if (state->Claim()) state->Run();
  });
}

// Waiting here lets the work refer to locals declared before the SideTask.
SideTask::~SideTask() { Wait(); }

void SideTask::Wait() {
  if (!state_) return;
  // If no worker has started the work, the calling thread does it, so a full queue costs time but
  // cannot block the run forever.
  if (state_->Claim()) {
    state_->Run();
  } else {
    std::unique_lock l(state_->mu);
    state_->cv.wait(l, [&] { return state_->done; });
  }
  // Makes a second Wait, including the destructor's, return at once.
  state_.reset();
}

// Logs the failure and hands the processor an error that names the connector. It returns nothing,
// so whether the run goes on is up to the caller.
void ReportHostMapFailure(const RunFields& run, std::string_view connector, const util::Error& err) {
  logctl::Errorf("error getting host mapping: %v", err);
  auto reported = util::Errorf("error getting host map for cve vulnerabilities in %s connector: %w", connector, err);
  if (!run.DataProcessor) return;
  if (auto st = run.DataProcessor->ProcessError(
          ui::models::AppConnectorOutputError{.EntityID = run.EntityID, .Feature = run.Feature, .Error = reported});
      !st)
    logctl::Errorf("error processing error for host map for cve vulnerabilities in %s connector: %v", connector,
                   st.error());
}

}  // namespace tavrin::connectors::runs
