// What every connector run shares: the resolver record the runtime builds
// per connector, the run fields an input record carries into its background
// task, the runner that gives each accepted fetch its own time-limited task,
// and the hand-over of a run's file or error to the output processor.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/fileapi/fileapi.h"
#include "lib/util/error.h"

namespace tavrin::vxsync {
class BlockingPool;
}

namespace tavrin::connectors::runs {

inline const util::Error ErrRunInProgress = util::Error::Sentinel("a run for this file source is already in progress");

// What the server tells connectors about itself (a connector's User-Agent
// names it).
struct BuildInfo {
  std::string Application;
  std::string Build;
  std::string Revision;
};

// The addresses of outside services that are the site's settings (the
// server configuration) rather than an instance's answers; empty: the
// connector's built-in address.
struct ServiceAddresses {
  std::string QVSCloudURL;     // the QVS content service, commercial cloud
  std::string QVSGovCloudURL;  // and government cloud
  std::string TorExitListURL;
  std::string DefenderLoginURL;  // the Microsoft identity platform's login endpoint
  std::vector<std::string> GitHubHosts;  // besides GitHub's own
};

// One per connector, built at start-up and only read afterwards. The
// processor is the server's and outlives the runner (the runner is shut
// down first).
struct Resolver {
  std::string Tmp;
  std::string Persist;
  ui::models::AppConnectorOutputProcessor* DataProcessor = nullptr;
  BuildInfo Build;
  std::string DBPath;
  // Lets the destination guard of connectors whose addresses are the
  // operator's answers through to loopback (tests; an operator's setting).
  bool AllowLoopbackDestinations = false;
  ServiceAddresses Addresses;
};

// The fields that end every connector's input record: the identity of the
// run's output, its folders and where it hands over.
struct RunFields {
  std::string EntityID;
  ui::models::AppConnectorFeature Feature;
  std::string ConnectorID;
  std::string TmpPath;
  std::string PersistPath;
  ui::models::AppConnectorOutputProcessor* DataProcessor = nullptr;
};

// The input's identity and the resolver's folders and processor, whatever
// the stored answers held.
RunFields MakeRunFields(const ui::models::AppConnectorInput& input, const Resolver& resolver);

// Runs accepted fetches on a bounded pool of their own. At most one run per
// key (connector ID and file source) is queued or running; the stores of some
// connectors are per file source and must not be written by two runs.
class Runner {
 public:
  using Work = std::function<void(const ui::models::Context& run)>;

  Runner(size_t threads, size_t queue_capacity);
  ~Runner();  // Shutdown()
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Queues the work. Its context ends when `limit` has passed since the work
  // started (not since it was queued) or when the runner shuts down. Fails
  // with ErrRunInProgress while a run of the same key is queued or running,
  // and when the runner is shut down or its queue is full.
  util::Status Start(const std::string& key, ui::models::Clock::duration limit, Work work);
  // Asks every run to stop and waits until each has ended; runs still queued
  // start with their context already ended, so each one still hands over.
  void Shutdown();
  bool Running(const std::string& key) const;

 private:
  std::unique_ptr<vxsync::BlockingPool> pool_;
  mutable std::mutex mu_;
  std::set<std::string> active_;
};

// The immediate answer of a fetch method, and the error that goes with a
// negative one.
struct FetchAnswer {
  ui::models::AppConnectorAcknowledgement Ack;
  util::Status Err;
};

// A fetch method's refusal before anything was queued: the input's
// acknowledgement, negative, and the error.
FetchAnswer RefuseFetch(const ui::models::AppConnectorInput& input, util::Error err);

// The end every input fetch shares: the work queued on `runner` under the
// connector's and file source's key with its time limit. Accepted, a
// positive acknowledgement; refused (no runner, a run of the key in
// progress, a full queue), a negative one, whose message is the runner's
// reason.
FetchAnswer StartFetch(Runner* runner, const ui::models::AppConnectorInput& input, ui::models::Clock::duration limit,
                       Runner::Work work);

// The self-description's part every connector shares: its texts, its logo
// (base64 PNG) as a data URL and the client and transport forms.
ui::models::AppConnector DescribeConnector(const ui::models::ConnectorText& text, std::string_view logo_png_base64,
                                           std::string_view logo_alt);

// One connector as the runtime finds it: its ID (what stored instances
// name), its folder under "connectors/tmp" and "connectors/persist", its
// self-description method by name and its fetch methods by name. Each
// connector's resolvers package exports one.
struct ConnectorEntry {
  using Describe = std::function<util::Result<ui::models::AppConnector>(const ui::models::Context&)>;
  using Fetch = std::function<FetchAnswer(const Resolver&, Runner&, const ui::models::Context&,
                                          const ui::models::AppConnectorInput&)>;
  std::string ID;
  std::string Folder;
  std::string DescribeName;
  Describe Description;
  std::map<std::string, Fetch> FetchMethods;
  ui::models::ConnectorText Text;
  // The connector's own start-up checks of its texts, if any.
  std::function<util::Status()> Checks;
};

// A registry fetch method calling `method` on a connector's resolver `R`
// (its `Base` and `Runs` members set to the server's for the call).
template <class R>
ConnectorEntry::Fetch ResolverFetch(FetchAnswer (R::*method)(const ui::models::Context&,
                                                              const ui::models::AppConnectorInput&) const) {
  return [method](const Resolver& base, Runner& runner, const ui::models::Context& ctx,
                  const ui::models::AppConnectorInput& input) {
    R r;
    r.Base = base;
    r.Runs = &runner;
    return (r.*method)(ctx, input);
  };
}

// The same with the connector's own settings taken from the server's
// (`configure` reads r.Base, already set, into the resolver's fields).
template <class R>
ConnectorEntry::Fetch ResolverFetch(FetchAnswer (R::*method)(const ui::models::Context&,
                                                              const ui::models::AppConnectorInput&) const,
                                    void (*configure)(R&)) {
  return [method, configure](const Resolver& base, Runner& runner, const ui::models::Context& ctx,
                             const ui::models::AppConnectorInput& input) {
    R r;
    r.Base = base;
    r.Runs = &runner;
    configure(r);
    return (r.*method)(ctx, input);
  };
}

// The key of Runner::Start for a connector's run over a file source; the
// connector ID compared without letter case, as the runtime looks it up.
std::string RunKey(std::string_view connector_id, std::string_view entity_id);

// A run's output: a new file (mode 0600) in the run's scratch folder named
// by the connector's pattern, and the TSV writer over it.
struct OutputFile {
  std::unique_ptr<fileapi::File> File;
  std::string Path;
  std::unique_ptr<shared_libs::tsv_utils::DelimitedWriter> Writer;
};

// "unable to create tmp file: %w" style failures are the caller's to word.
util::Result<OutputFile> CreateOutputFile(const std::string& dir, const std::string& pattern,
                                          std::vector<std::string> columns);

// The texts a connector logs while handing over.
struct HandOverTexts {
  std::string digest_failed = "unable to get sha256 for %q: %v";   // path, error
  std::string remove_failed = "unable to remove tmp file %q: %v";  // path, error
};

// What becomes of a failed run's file: removed, or left in the scratch
// folder holding what was written before the failure (flushed), for the
// connectors whose operators look there after a failed fetch.
enum class FailedFile { Remove, Keep };

// Ends a run, exactly once: without an error the writer's digest is taken
// (flushing it) and the file goes to Process; a digest failure, or the run's
// error, goes to ProcessError with the file flushed and then removed or kept
// as `failed` says. The file is closed in either case. The processor's
// answers are only logged.
void HandOver(const RunFields& run, OutputFile& out, std::optional<util::Error> error, std::string custom_filename = {},
              const HandOverTexts& texts = {}, FailedFile failed = FailedFile::Remove);
// The error path alone, for runs that failed before they had a file.
void HandOverError(const RunFields& run, util::Error error);

// ---- what the host and CVE runs of the endpoint connectors share

// The run's output file with the required columns and the picked ones; on
// failure the error (`create_failed` around the cause, "%w") is logged with
// `connector`'s name and handed over, and there is no file.
std::optional<OutputFile> StartOutput(const RunFields& run, const std::string& pattern,
                                      std::vector<std::string> columns, const std::set<std::string>& picked,
                                      std::string_view create_failed, std::string_view connector);

// The error a run reports for a failed step: once the run's context has
// ended, the context's own error (logged as "context is done, likely not
// great", at error level or at debug level, and `deadline_line` at error
// level when the deadline passed); otherwise the step's error.
util::Error EndedOr(const ui::models::Context& run, util::Error step_error, std::string_view deadline_line,
                    bool context_line_at_error = true);

// The self-description of a connector with one input capability:
// DescribeConnector's part, the tags, the connector form, the authentication
// form with every set's label and description cleared (the server shows the
// kind choice alone) and the capabilities.
ui::models::AppConnector DescribeInputConnector(const ui::models::ConnectorText& text, std::string_view logo_png_base64,
                                                std::string_view logo_alt,
                                                std::vector<ui::models::AppConnectorTag> tags,
                                                std::vector<ui::models::UIDynamicFieldSet> config,
                                                std::vector<ui::models::UIDynamicFieldSet> auth,
                                                std::vector<ui::models::AppConnectorCapability> capabilities);

// Work a run does beside its own task (its second page loop), taken by a
// worker of a small pool that all runs share. When no worker has taken it by
// the time the run waits for it, the waiting task runs it itself, so a busy
// pool delays a run but never stalls it. The work must end when its run's
// context does.
class SideTask {
 public:
  explicit SideTask(std::function<void()> work);
  ~SideTask();  // Wait()
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  // Returns once the work has run (here, if no worker took it).
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A CVE run's host map failed: logged as "error getting host mapping: %v"
// and reported as "error getting host map for cve vulnerabilities in %s
// connector: %w"; a failed report is logged too.
void ReportHostMapFailure(const RunFields& run, std::string_view connector, const util::Error& err);

}  // namespace tavrin::connectors::runs
