/*
 * Refreshes a local SQLite store from Tenable's bulk exports and gives out enrichment data read
 * from that store. FetchInputVM picks the host or the finding workflow; both run inside WithStore,
 * sync the assets first, then age and purge, and export from the database last. The finding
 * workflow puts its own export between the asset sync and the purge. A sync goes from request to
 * wait to download and records its time only once the chunks are stored, so a run that fails
 * earlier leaves the old time in place. Errors are wrapped on their way up to FetchInputVM, which
 * passes them to the run.
 */
#include "connectors/integrations/tenable/vm/vm.h"

#include <chrono>
#include <utility>

#include "connectors/integrations/tenable/vm/export.h"
#include "connectors/runs/runs.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"

namespace tavrin::connectors::integrations::tenable::vm {

namespace {

using util::Errorf;
using util::Fail;
using util::Ok;
using util::Status;

// Drops the fraction of a second, so for times after 1970 the result is never later than t:
// 12:00:00.900 becomes 12:00:00, and a filter built from it overlaps a little instead of leaving a
// gap.
int64_t Unix(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The last synchronisation of a kind, or one day back when none is
// recorded.
util::Result<TimePoint> LastSync(SqliteDBVM& store, std::string_view kind) {
  auto last = store.GetLastUpdateTime(kind);
  if (!last) return Fail(Errorf("failed to get last update time: %w", last.error()));
  // The store gives the default TimePoint when no time is recorded. Passing that on would ask for
  // changes since 1970.
  if (*last == TimePoint{}) return std::chrono::system_clock::now() - std::chrono::hours(24);
  return *last;
}

// Ageing, then the purge of what it soft-deleted (also of earlier runs).
void PruneAndPurge(const Context& run, SqliteDBVM& store, const InputData& input) {
  // Zero or less turns ageing off, but the purge below still runs and takes what earlier runs
  // marked.
  const int64_t days = input.RemoveAfterDaysVM;
  if (days > 0) {
    logctl::Debugf("Soft-deleting assets not seen in %d days", days);
    // A failure here is logged and ends the clean-up without a purge. It is not returned, so the
    // caller still exports from the store, with stale assets in it.
    if (auto st = store.RemoveAssetsNotSeenInDays(run, days); !st) {
      logctl::Warnf("Failed to soft-delete assets not seen in %d days: %v", days, st.error());
      logctl::Debugf("Continuing with asset export workflow");
      return;
    }
  }
  if (auto st = store.DeleteOldData(run, kAssets); !st) {
    logctl::Warnf("Failed to delete old assets data: %v", st.error());
    logctl::Debugf("Continuing with asset export workflow");
  }
  // Runs even if the purge of assets failed; each kind is cleaned on its own, and rows left over
  // are tried again on the next run.
  if (auto st = store.DeleteOldData(run, kVulnerabilities); !st) {
    logctl::Warnf("Failed to delete old vulnerabilities data (from removed assets): %v", st.error());
    logctl::Debugf("Continuing with asset export workflow");
  }
}

// Opens the store, runs `body` and closes the store on every way out.
template <class F>
Status WithStore(const InputData& input, F&& body) {
  // body gets a reference that is valid only during the call. A failure to find the path or open
  // the file returns before body runs, so no request is sent without a store to hold its answer.
  auto path = StorePathVM(input);
  if (!path) return Fail(Errorf("failed to initialize database: %w", path.error()));
  auto store = OpenDatabaseVM(*path);
  if (!store) return Fail(Errorf("failed to initialize database: %w", store.error()));
  Status st = body(**store);
  // A failed close is only logged: the outcome of the run is what body returned, and its error
  // must not be replaced by a later one.
  if (auto closed = (*store)->Close(); !closed) logctl::Warnf("closing the store %s: %v", *path, closed.error());
  return st;
}

}  // namespace

util::Result<std::string> StorePathVM(const InputData& input) {
  // Besides a slash and the two dot names, a NUL byte is refused, since a path handed to a C
  // interface ends there and would name another file.
  const std::string& id = input.Run.EntityID;
  // The file source's ID names the file: it must not reach another folder.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos || id == "." ||
      id == "..")
    return Fail(Errorf("file source ID %q cannot name a store file", id));
  // With the folder "/data/persist" and the ID "fs-1" this gives
  // "/data/persist/fs-1-tenablevm.db", with or without a slash at the end of the folder. An empty
  // folder gets no slash added, which would put the file in the root; the path is then relative.
  std::string dir = input.Run.PersistPath;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + id + "-tenablevm.db";
}

Status syncAssetExportVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
                         SqliteDBVM& store) {
  logctl::Debugf("Starting asset export workflow");
  // Decided by what the store holds, so it has to be asked before this run's chunks are written.
  auto initial = store.IsInitialExportNeeded(kAssets);
  if (!initial) return Fail(Errorf("failed to check if initial export needed: %w", initial.error()));
  // Stays 0 for an initial export; the request is told which case it is through *initial.
  int64_t since = 0;
  if (*initial) {
    logctl::Debugf("No existing data found, performing initial export");
  } else {
    logctl::Debugf("Existing data found, performing incremental update");
    auto last = LastSync(store, kAssets);
    if (!last) return Fail(last.error());
    since = Unix(*last);
    logctl::Debugf("Last asset sync was at %s (Unix timestamp: %d)", util::FormatRFC3339(*last), since);
    logctl::Debugf("Using Tenable API 'since' filter with Unix timestamp to fetch assets updated since then");
  }
  // Taken before the request: what changes while the export is cut is
  // asked for again by the next run, not skipped for good.
  const TimePoint started = std::chrono::system_clock::now();
  auto id = requestAssetExportVM(run, client, config, *initial, since);
  if (!id) return Fail(Errorf("failed to request asset export: %w", id.error()));
  // No export was started, yet this counts as success: the caller goes on with the assets already
  // stored. The update time is left alone, so the next run asks from the same point again.
  if (id->ID.empty()) {
    logctl::Debugf("Asset export request returned empty export UUID, skipping export");
    return Ok();
  }
  if (*initial) logctl::Debugf("Asset export requested successfully, UUID: %s", id->ID);
  auto chunks = waitForAssetExportCompletionVM(run, client, config, input, id->ID);
  if (!chunks) return Fail(Errorf("failed to wait for asset export completion: %w", chunks.error()));
  if (*initial) {
    logctl::Debugf("Asset export completed successfully, %d chunks available", chunks->size());
  } else if (chunks->empty()) {
    logctl::Debugf("No new asset updates found since last sync");
  } else {
    logctl::Debugf("Downloading %d chunks of incremental asset updates", chunks->size());
  }
  // An empty chunk list takes the same way, so the recorded time also moves on when nothing has
  // changed.
  if (auto st = downloadAndStoreAssetChunksVM(run, client, config, input, store, id->ID, *chunks); !st)
    return Fail(Errorf("failed to download and store asset chunks: %w", st.error()));
  // Must come after the download. Recorded earlier, a download that failed would leave changes
  // that no later incremental run asks for.
  if (auto st = store.SetLastUpdateTime(kAssets, started); !st)
    return Fail(Errorf("failed to set last update time: %w", st.error()));
  return Ok();
}

Status FetchHostsVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  logctl::Debugf("Starting asset export workflow");
  return WithStore(input, [&](SqliteDBVM& store) -> Status {
    if (auto st = syncAssetExportVM(run, client, config, input, store); !st)
      return Fail(Errorf("failed to sync asset export: %w", st.error()));
    // Placed after the sync so that assets are judged by their newest last_seen, and before the
    // export so that aged-out ones are not given out.
    PruneAndPurge(run, store, input);
    if (auto st = exportAssetsFromDatabaseVM(run, store, input); !st)
      return Fail(Errorf("failed to export assets from database: %w", st.error()));
    logctl::Debugf("Asset export workflow completed successfully");
    return Ok();
  });
}

Status FetchVulnsVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  logctl::Debugf("Starting vulnerability export workflow");
  return WithStore(input, [&](SqliteDBVM& store) -> Status {
    logctl::Debugf("Syncing asset export before fetching vulnerabilities");
    // Findings are read together with their stored asset's addresses and names, so the assets are
    // refreshed first. A failure here ends the run before a finding export is requested.
    if (auto st = syncAssetExportVM(run, client, config, input, store); !st)
      return Fail(Errorf("failed to sync asset export before fetching vulnerabilities: %w", st.error()));
    auto initial = store.IsInitialExportNeeded(kVulnerabilities);
    if (!initial) return Fail(Errorf("failed to check if initial export needed: %w", initial.error()));
    // A copy, because the caller's input is const and the start time belongs to this one request.
    // The later steps keep using input; on an initial export the copy goes out unchanged.
    InputData request = input;
    if (*initial) {
      logctl::Debugf("No existing data found, performing initial vulnerability export");
    } else {
      logctl::Debugf("Existing data found, performing incremental vulnerability update");
      auto last = LastSync(store, kVulnerabilities);
      if (!last) return Fail(last.error());
      request.SinceTimestampVM = Unix(*last);
      logctl::Debugf("Last vulnerability sync was at %s (Unix timestamp: %d)", util::FormatRFC3339(*last),
                     request.SinceTimestampVM);
      logctl::Debugf("Using Tenable API 'since' filter with Unix timestamp to fetch vulnerabilities updated since then");
    }
    // Taken before the request for the same reason as in the asset sync: changes made while the
    // export runs fall into the next run's span.
    const TimePoint started = std::chrono::system_clock::now();
    auto id = requestVulnExportVM(run, client, config, request, store);
    if (!id) return Fail(Errorf("failed to request vulnerability export: %w", id.error()));
    if (id->ID.empty()) {
      // Said, not swallowed: without a report the file source would look
      // refreshed while its file is as old as the previous run's.
      logctl::Debugf("Vulnerability export request returned empty export UUID, skipping export");
      // Unlike an asset export without an ID, this is an error. It returns before the purge and
      // the export, and the recorded time stays, so the next run asks for the same span.
      return Fail(Errorf("vulnerability export declined by Tenable (status %d); the next run retries", id->Status));
    }
    if (*initial) logctl::Debugf("Export requested successfully, UUID: %s", id->ID);
    auto chunks = waitForExportCompletionVM(run, client, config, input, id->ID);
    if (!chunks) return Fail(Errorf("failed to wait for export completion: %w", chunks.error()));
    if (*initial) {
      logctl::Debugf("Export completed successfully, %d chunks available", chunks->size());
    } else if (chunks->empty()) {
      logctl::Debugf("No new vulnerability updates found since last sync");
    } else {
      logctl::Debugf("Downloading %d chunks of incremental vulnerability updates", chunks->size());
    }
    if (auto st = downloadAndStoreVulnChunksVM(run, client, config, input, store, id->ID, *chunks); !st)
      return Fail(Errorf("failed to download and store chunks: %w", st.error()));
    if (auto st = store.SetLastUpdateTime(kVulnerabilities, started); !st)
      return Fail(Errorf("failed to set last update time: %w", st.error()));
    // Runs after the new findings are stored, so those of an asset that ages out now are marked
    // and purged with it instead of being exported below.
    PruneAndPurge(run, store, input);
    if (auto st = exportVulnsFromDatabaseVM(run, store, input); !st)
      return Fail(Errorf("failed to export vulnerabilities from database: %w", st.error()));
    logctl::Debugf("Vulnerability export workflow completed successfully");
    return Ok();
  });
}

// Returns nothing: each failure is logged and handed to the run, which is how the caller learns of
// it. The type is compared exactly, so "Host" or an empty string ends in the last branch without
// opening the store or sending a request.
void FetchInputVM(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "host") {
    if (auto st = FetchHostsVM(run, client, config, input); !st) {
      logctl::Errorf("Error fetching hosts: %v", st.error());
      runs::HandOverError(input.Run, st.error());
    }
  } else if (input.EnrichmentType == "cve") {
    if (auto st = FetchVulnsVM(run, client, config, input); !st) {
      logctl::Errorf("Error fetching vulnerabilities: %v", st.error());
      runs::HandOverError(input.Run, st.error());
    }
  } else {
    logctl::Warnf("invalid enrichment type %q", input.EnrichmentType);
    runs::HandOverError(input.Run, Errorf("invalid enrichment type %q", input.EnrichmentType));
  }
}

}  // namespace tavrin::connectors::integrations::tenable::vm
