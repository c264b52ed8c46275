/*
 * Prepares the connectors' folders and resolvers at start-up and later carries one file source
 * through its connector. Setup builds a resolver for each entry, creates the runner last and hands
 * its address to them. An invocation looks up the description, decrypts the instance, picks the
 * capability, builds the input and calls the fetch; the first step that fails ends it with that
 * step's prefix on the error. Resolvers point into entries_, output_ and runner_, so those have to
 * stay in place while runs are alive.
 */
#include "sensorgraph/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "domain/repo.h"
#include "domain/services.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "pkg/processor/processor.h"

namespace tavrin::sensorgraph {

namespace fs = std::filesystem;

// The server's output processor as every resolver holds it. Each hand-over
// gets a file-source processor of its own: that processor keeps the
// source it works on, so one shared by concurrent runs would mix them.
class Runtime::Output final : public models::AppConnectorOutputProcessor {
 public:
  Output(domain::FileSourceProcessorDB* db, domain::FileSourceProcessorApplier* api) : db_(db), api_(api) {}
  util::Status Process(const models::AppConnectorOutput& output) override {
    pkg::processor::FileSourceProcessor p(db_, api_);
    return p.Process(output);
  }
  util::Status ProcessError(const models::AppConnectorOutputError& output) override {
    pkg::processor::FileSourceProcessor p(db_, api_);
    return p.ProcessError(output);
  }

 private:
  // Borrowed, not owned: both objects have to live until the last run has handed over its output.
  domain::FileSourceProcessorDB* db_;
  domain::FileSourceProcessorApplier* api_;
};

namespace {

// mkdir -p with 0700 on every directory it makes, and 0700 on the last one
// whether it was made or found.
util::Status MakeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path made;
  for (const auto& part : dir) {
    made /= part;
    // The error_code overload keeps a failed status query from throwing. Such a path counts as no
    // directory, and mkdir then reports the cause.
    if (fs::is_directory(made, ec)) continue;
    // EEXIST is let through because another maker may create the directory between the check and
    // this call.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return util::Fail(util::Sprintf("mkdir %s: %s", made.string(), std::strerror(errno)));
  }
  // The umask can narrow the mode given to mkdir, and a directory that was found keeps its old
  // one, so the mode is set outright here.
  if (::chmod(dir.c_str(), 0700) != 0) return util::Fail(util::Sprintf("chmod %s: %s", dir.string(), std::strerror(errno)));
  return util::Ok();
}

}  // namespace

// Members are initialised in declaration order, entries_ before registry_, so the registry reads
// the stored list and not the moved-from parameter.
Runtime::Runtime(std::vector<connectors::runs::ConnectorEntry> entries)
    : entries_(std::move(entries)), registry_(Registry::FromEntries(entries_)) {}

Runtime::~Runtime() { Shutdown(); }

util::Status Runtime::Setup(const RuntimeOptions& options, domain::FileSourceProcessorDB* db,
                            domain::FileSourceProcessorApplier* applier) {
  // The runner marks a finished Setup. It is created after the last folder, so a Setup that failed
  // on a folder leaves it null and can be called again.
  if (runner_) return util::Fail("the connector runtime is already set up");
  struct Kind {
    std::string_view name;
    const std::string& root;
  };
  // Collected locally and moved into resolvers_ at the end, so a failure halfway leaves
  // ResolverFor finding nothing.
  std::vector<ConnectorResolver> resolvers;
  output_ = std::make_unique<Output>(db, applier);
  for (const auto& e : entries_) {
    ConnectorResolver r;
    r.Entry = &e;
    r.Member = e.Folder;
    for (const Kind& k : {Kind{"tmp", options.TmpPath}, Kind{"persist", options.PersistPath}}) {
      const fs::path dir = fs::path(k.root) / e.Folder;
      logctl::Infof("Creating connector %q %s folder: %q", r.Member, k.name, dir.string());
      if (auto st = MakeFolder(dir); !st)
        return util::Fail(util::Errorf("unable to create connector %s folder: %w", k.name, st.error()));
      (k.name == "tmp" ? r.Base.Tmp : r.Base.Persist) = dir.string();
    }
    r.Base.DataProcessor = output_.get();
    r.Base.Build = options.Build;
    // Written after Build is copied, so an Application set in the options has no effect.
    r.Base.Build.Application = std::string(kApplication);
    // The Tenable run keeps its exports' store beside its scratch files.
    if (util::ToLower(e.ID).starts_with("tenable")) r.Base.DBPath = r.Base.Tmp;
    r.Base.AllowLoopbackDestinations = options.AllowLoopbackDestinations;
    r.Base.Addresses = options.Addresses;
    resolvers.push_back(std::move(r));
  }
  runner_ = std::make_unique<connectors::runs::Runner>(options.RunnerThreads, options.RunnerQueue);
  for (auto& r : resolvers) r.Runner = runner_.get();
  resolvers_ = std::move(resolvers);
  return util::Ok();
}

const ConnectorResolver* Runtime::ResolverFor(std::string_view id) const {
  // Both sides are lower-cased, so "TENABLE-v1" finds "tenable-v1". If two IDs differ only in
  // case, the earlier entry wins.
  const std::string lower = util::ToLower(id);
  for (const auto& r : resolvers_)
    if (util::ToLower(r.Entry->ID) == lower) return &r;
  return nullptr;
}

void Runtime::Shutdown() {
  // Without a Setup there is no runner and nothing to stop. The destructor calls this again after
  // an explicit Shutdown.
  if (runner_) runner_->Shutdown();
}

util::Result<models::AppConnectorAcknowledgement> Runtime::InvokeFileSourceConnector(const models::Context& ctx,
                                                                                    const domain::FileSource& source,
                                                                                    const domain::FileSourceData& data,
                                                                                    domain::ConnectorRepo& repo) {
  if (!runner_) return util::Fail("connector resolvers are required");
  // Holds a failure only until the try block assigns it; an exception from the lookup becomes an
  // error and does not reach the caller.
  util::Result<models::AppConnector> connector = util::Fail("no AppConnector");
  try {
    connector = registry_.LookupAppConnectorFromFileSource(source, &repo);
  } catch (const std::exception& e) {
    connector = util::Fail(util::Sprintf("panic during connector capability %s: %v", "lookup", e.what()));
  }
  if (!connector) return util::Fail(util::Errorf("failed to lookup AppConnector: %w", connector.error()));
  // The dereference relies on the lookup above having refused a source without a ConnectorID.
  auto instance = repo.GetDecryptedConnector(*source.ConnectorID);
  if (!instance)
    return util::Fail(util::Errorf("failed to get TavrinConnector %d: %w", *source.ConnectorID, instance.error()));
  auto capability = IdentifyCapabilityFromFileSource(*connector, source);
  if (!capability) return util::Fail(util::Errorf("failed to identify capability: %w", capability.error()));
  auto input = BuildAppConnectorInput(source, &data, *instance, *capability);
  if (!input) return util::Fail(util::Errorf("failed to build AppConnectorInput: %w", input.error()));
  // ResolverFor may give null when the description's ID matches no entry's ID; the call then
  // answers with an error.
  auto ack = InvokeConnectorCapability(ctx, *capability, *input, ResolverFor(connector->ID));
  if (!ack) return util::Fail(util::Errorf("failed to invoke connector capability: %w", ack.error()));
  return ack;
}

}  // namespace tavrin::sensorgraph
