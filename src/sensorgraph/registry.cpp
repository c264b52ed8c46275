/*
 * Keeps the connectors' describe methods and the descriptions they return. FromEntries derives the
 * method keys, PreloadAllConnectors runs the describes in parallel under one deadline and stores
 * the successes in preloaded_, and the lookups by ID or file source search that list. A describe
 * can also be called directly by key, without touching the list. No lock guards preloaded_, so the
 * preload has to finish before other threads start reading.
 */
#include "sensorgraph/registry.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "domain/files.h"
#include "domain/repo.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/redact.h"
#include "lib/vxsync/pool.h"

namespace tavrin::sensorgraph {

namespace {

constexpr std::string_view kDescribePrefix = "Connector";

// Changes an ASCII capital and nothing else: "ConnectorGenericHTTP" becomes
// "connectorGenericHTTP", the form used as key.
std::string LowerFirst(std::string name) {
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// What one describe task delivers: either the connector or the error, together with the key that
// the messages print.
struct Result {
  std::string key;
  std::optional<models::AppConnector> connector;
  std::optional<util::Error> err;
};

// The describe tasks' results: room for one per key, so no task ever waits
// to deliver; results after the collector stopped are dropped with it.
struct Results {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Result> queue;
};

// Joins the texts with single spaces inside brackets: two failures give "[a b]" and an empty list
// gives "[]".
std::string FailureList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

// Pools whose tasks outlived a preload's deadline: kept for the process's
// life, so neither their threads nor a hung describe are ever joined.
void Abandon(std::shared_ptr<vxsync::BlockingPool> pool) {
  // The vector is allocated and not freed, so no destructor runs at process exit that would try to
  // join a hung thread.
  static auto* abandoned = new std::vector<std::shared_ptr<vxsync::BlockingPool>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  abandoned->push_back(std::move(pool));
}

}  // namespace

std::vector<Registry::Method> Registry::FromEntries(const std::vector<connectors::runs::ConnectorEntry>& entries) {
  std::vector<Method> out;
  for (const auto& e : entries) {
    const std::string& name = e.DescribeName;
    // Entries without the prefix or without a describe function are skipped silently, so they
    // cannot be called or preloaded.
    if (name.size() < 9 || !name.starts_with(kDescribePrefix) || !e.Description) continue;
    Method m{LowerFirst(name), e.Folder, e.Description};
    // Keys stay unique: a later entry with the same key replaces the earlier one but keeps its
    // place in the order. The preload counts on this when it expects one result per method.
    auto same = std::find_if(out.begin(), out.end(), [&](const Method& o) { return o.Key == m.Key; });
    if (same != out.end())
      *same = std::move(m);
    else
      out.push_back(std::move(m));
  }
  return out;
}

Registry::Registry(std::vector<Method> methods) : methods_(std::move(methods)) {}

Registry::~Registry() = default;

std::vector<std::string> Registry::Keys() const {
  std::vector<std::string> out;
  for (const Method& m : methods_) out.push_back(m.Key);
  return out;
}

util::Result<models::AppConnector> Registry::CallConnectorDynamically(const models::Context& ctx,
                                                                      std::string_view key) const {
  auto it = std::find_if(methods_.begin(), methods_.end(), [&](const Method& m) { return m.Key == key; });
  if (it == methods_.end()) return util::Fail(util::Sprintf("no connector found for method: %s", key));
  auto described = it->Describe(ctx);
  if (!described) return util::Fail(util::Errorf("connector %s returned error: %w", key, described.error()));
  return std::move(*described);
}

util::Status Registry::PreloadAllConnectors(const models::Context& ctx, std::chrono::steady_clock::duration deadline) {
  if (methods_.empty()) {
    // Drops descriptions from an earlier preload, so the lookups agree with the failure returned
    // here.
    preloaded_.clear();
    return util::Fail("no connector methods discovered: check connector library integration");
  }
  const size_t keys = methods_.size();
  const models::Context run =
      ctx.WithTimeout(std::chrono::duration_cast<models::Clock::duration>(deadline));
  // Two limits come from the same deadline: `run` lets a cooperative describe stop itself, and
  // `until` stops the collector even if a describe ignores its context.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto results = std::make_shared<Results>();
  // One thread and one queue place per key, so a slow describe does not hold up the others.
  auto pool = std::make_shared<vxsync::BlockingPool>(keys, keys, "connector-preload");
  for (const auto& m : methods_) {
    // The task holds its own copies: a describe abandoned at the deadline
    // may end after the registry has gone.
    auto posted = pool->Post([results, run, key = m.Key, describe = m.Describe] {
      logctl::Infof("Discovering connector: %s", key);
      Result r{key, std::nullopt, std::nullopt};
      try {
        // Runs before the lock is taken; holding it during a describe would make the tasks run one
        // after another and block the collector.
        auto c = describe(run);
        if (c)
          r.connector = std::move(*c);
        else
          r.err = util::Errorf("connector %s returned error: %w", key, c.error());
      } catch (const std::exception& e) {
        r.err = util::Error(util::Sprintf("connector %s returned error: %s", key, e.what()));
      }
      if (r.err) logctl::Warnf("Connector discovery failed for method %s: %v", key, *r.err);
      std::lock_guard lock(results->mu);
      results->queue.push_back(std::move(r));
      results->ready.notify_one();
    });
    // A task that could not be posted still gets a result, queued here in its place. Without it
    // the collector would wait for `keys` results until the deadline.
    if (!posted) {
      std::lock_guard lock(results->mu);
      results->queue.push_back(Result{m.Key, std::nullopt, posted.error()});
    }
  }

  std::vector<models::AppConnector> kept;
  std::vector<std::string> failures;
  size_t received = 0;
  bool timed_out = false;
  while (received < keys) {
    std::unique_lock lock(results->mu);
    // The predicate guards against spurious wakeups and is checked once more at the deadline, so
    // results already queued are still collected. False means that the time is up and the queue is
    // empty.
    if (!results->ready.wait_until(lock, until, [&] { return !results->queue.empty(); })) {
      logctl::Warnf("Connector discovery timed out after %d of %d connectors completed", received, keys);
      timed_out = true;
      break;
    }
    Result r = std::move(results->queue.front());
    results->queue.pop_front();
    // Released before logging and storing, so that tasks can deliver in the meantime.
    lock.unlock();
    ++received;
    if (r.err) {
      auto text = util::Sprintf("Failed to preload connector %s: %v", r.key, *r.err);
      logctl::Errorf("%s", text);
      failures.push_back(std::move(text));
    } else if (r.connector) {
      logctl::Infof("Successfully loaded connector: %s", r.key);
      kept.push_back(std::move(*r.connector));
    }
  }
  // After a timeout some describe may still be running, and destroying the pool would wait for it.
  // Otherwise each key has delivered and the pool can be released here.
  if (timed_out)
    Abandon(std::move(pool));
  else
    pool.reset();
  // Replaces the former list even after a timeout or failures, so the connectors that did load are
  // usable although the status is an error. Their order is that of completion, not that of
  // methods_.
  preloaded_ = std::move(kept);
  // A connector's secret fields are secrets wherever a request body carries
  // them (a GraphQL mutation's variables): its audit record and any debug
  // rendering show them redacted, as the policy parameters' passwords.
  for (const auto& c : preloaded_)
    for (const auto* sets : {&c.Auth, &c.Config})
      for (const auto& set : *sets)
        for (const auto& f : set.Fields)
          if (f.Encrypt) vxjson::AddSplatPassword(f.FieldName);

  // A timeout takes precedence over single failures. With three connectors, two loaded and one
  // hung gives "2 of 3 connectors loaded"; two loaded and one refused gives "1 of 3 connectors
  // failed to load" with its text.
  if (timed_out && !preloaded_.empty())
    return util::Fail(util::Sprintf("connector discovery timed out - %d of %d connectors loaded", preloaded_.size(), keys));
  if (timed_out) return util::Fail("connector discovery timed out - no connectors loaded");
  if (!failures.empty() && !preloaded_.empty())
    return util::Fail(
        util::Sprintf("%d of %d connectors failed to load: %v", failures.size(), keys, FailureList(failures)));
  if (!failures.empty()) return util::Fail(util::Sprintf("all %d connectors failed to load: %v", keys, FailureList(failures)));
  return util::Ok();
}

util::Result<models::AppConnector> Registry::GetAppConnectorByID(std::string_view id) const {
  for (const auto& c : preloaded_)
    if (c.ID == id) return c;
  return util::Fail(util::Sprintf("no AppConnector found with ID %s", id));
}

util::Result<Registry::SecretFields> Registry::ResolveSensitiveFields(std::string_view id) const {
  SecretFields out;
  // Auth and config names are collected separately, and a name that several field sets share is
  // listed once.
  auto collect = [](const std::vector<models::UIDynamicFieldSet>& sets, std::vector<std::string>& names) {
    for (const auto& set : sets)
      for (const auto& f : set.Fields)
        if (f.Encrypt && std::find(names.begin(), names.end(), f.FieldName) == names.end())
          names.push_back(f.FieldName);
  };
  for (const auto& c : preloaded_)
    if (c.ID == id) {
      collect(c.Auth, out.Auth);
      collect(c.Config, out.Config);
      return out;
    }
  // An unknown connector is an error and not an empty list, because an empty list would read as
  // "no secret fields" to the code that stores the settings.
  return util::Fail(util::Sprintf("connector %q is not loaded; its settings cannot be stored", id));
}

util::Result<models::AppConnector> Registry::LookupAppConnectorFromFileSource(const domain::FileSource& source,
                                                                              domain::ConnectorRepo* repo) const {
  if (!source.ConnectorID) return util::Fail(util::Sprintf("FileSource %d has no ConnectorID", source.ID));
  if (!repo) return util::Fail("connector repository is required");
  // Two steps are needed: the source holds the ID of a stored instance, and that instance names
  // the connector description to look for among the preloaded ones.
  auto instance = repo->GetConnector(*source.ConnectorID);
  if (!instance)
    return util::Fail(util::Errorf("failed to get TavrinConnector %d: %w", *source.ConnectorID, instance.error()));
  for (const auto& c : preloaded_)
    if (c.ID == instance->AppConnectorID) return c;
  return util::Fail(
      util::Sprintf("no AppConnector found with ID %s for FileSource %d", instance->AppConnectorID, source.ID));
}

}  // namespace tavrin::sensorgraph
