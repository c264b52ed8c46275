/*
 * Keeps a map from day directory to open index in step with the listing of a store, and answers
 * uid and range lookups by asking all the open indexes in parallel. UpdateIndexes has to run,
 * directly or through Run, before a lookup can find a piece, since an empty map gives an empty
 * result. Refresh and Close change the map under the exclusive side of rw_lock_, while lookups
 * hold the shared side until their tasks have finished, so no index is closed under a running
 * query. Readers are built from the locations found and the store, without the indexes.
 */
#include "zpcapkit/finder/finder.h"

#include <set>

#include "lib/httpclient/httpclient.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/taskgroup.h"
#include "zpcapkit/file/file.h"

namespace tavrin::zpcapkit::finder {

namespace {

// Index lookups of every finder share one bounded pool; the refresh loops,
// which wait most of their life, have their own, so that waiting loops never
// hold back a search.
vxsync::BlockingPool& SearchPool() {
  static vxsync::BlockingPool pool(kSearchWidth, 4096, "capture-find");
  return pool;
}
vxsync::BlockingPool& RefreshPool() {
  static vxsync::BlockingPool pool(8, 4096, "capture-refresh");
  return pool;
}

// The directory part of an object name, cleaned ("." for none).
std::string DirOf(const std::string& name) {
  // The slice keeps its slash, which CleanPath has to drop because IsIndexDir wants the date at
  // the very end: "caps/2024-05-01/seg1" is cut to "caps/2024-05-01/" and cleaned to
  // "caps/2024-05-01".
  auto slash = name.rfind('/');
  return util::CleanPath(slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash + 1));
}

}  // namespace

DirectFinder::DirectFinder(objectstore::ObjectStore* store, std::string path, std::shared_ptr<index::Logger> logger,
                           Options options)
    : os_(store), path_(std::move(path)), index_logger_(logger), options_(std::move(options)) {
  if (logger) logger_ = logger->Named("direct_finder");
}

DirectFinder::DirectFinder(std::shared_ptr<objectstore::ObjectStore> store, std::string path,
                           std::shared_ptr<index::Logger> logger, Options options)
    : DirectFinder(store.get(), std::move(path), std::move(logger), std::move(options)) {
  // The delegated constructor has already taken the raw pointer, so os_ and shared_os_ name the
  // same store.
  shared_os_ = std::move(store);
}

DirectFinder::~DirectFinder() { Close(); }

// Callers have three outcomes to tell apart: an error, a success holding a null pointer when the
// uid has no piece, and a reader.
util::Result<std::unique_ptr<pcap::Reader>> DirectFinder::GetFile(const std::string& uid) {
  auto locs = Find(uid);
  if (!locs || locs->empty()) {
    LogError(locs ? std::nullopt : std::optional<util::Error>(locs.error()), "failed to find uid %s", {uid});
    if (!locs) return util::Fail(locs.error());
    return std::unique_ptr<pcap::Reader>();
  }
  return std::unique_ptr<pcap::Reader>(std::make_unique<pcap::OsReader>(std::move(*locs), true, Store(),
                                                                       options_.assembly));
}

util::Result<std::unique_ptr<pcap::Reader>> DirectFinder::GetRange(const std::string& first, const std::string& last) {
  auto locs = FindRangeLocations(first, last);
  if (!locs) {
    LogError(locs.error(), "failed to find provided range %s-%s", {first, last});
    return util::Fail(locs.error());
  }
  // Read before locs is moved into the reader. With no piece the header is left out too, which
  // keeps Size at 0.
  const bool header = !locs->empty();
  return std::unique_ptr<pcap::Reader>(std::make_unique<pcap::OsReader>(std::move(*locs), header, Store(),
                                                                       options_.assembly));
}

std::shared_ptr<objectstore::ObjectStore> DirectFinder::Store() const {
  if (shared_os_) return shared_os_;
  // Not owned: the caller keeps the store alive as long as the readers.
  return std::shared_ptr<objectstore::ObjectStore>(std::shared_ptr<void>(), os_);
}

void DirectFinder::LogError(const std::optional<util::Error>& err, std::string_view message,
                            const std::vector<std::string>& values) {
  if (logger_) logger_->Error(err, message, values);
}

void DirectFinder::Run(std::stop_token stop, std::chrono::nanoseconds interval) {
  (void)UpdateIndexes(stop);
  // Taken after UpdateIndexes has returned, because that locks the same mutex and it is not
  // recursive. A finder closed in the meantime gets no loop, and a second Run keeps the loop of
  // the first.
  std::unique_lock lk(rw_lock_);
  if (closed_ || refresh_) return;
  refresh_ = task::Run(RefreshPool(), stop, interval, [this, stop] { return UpdateIndexes(stop); });
}

util::Status DirectFinder::UpdateIndexes(std::stop_token stop) {
  // The listing runs before the lock, bounded by the request and a time
  // limit: a silent store must not hold the download forever.
  objectstore::CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.list_timeout);
  // Either the caller's stop or Close ends the listing.
  ctx.canceled = [stop, closing = closing_.get_token()] { return stop.stop_requested() || closing.stop_requested(); };
  auto listing = os_->ReadDir(ctx, path_);
  if (listing.error) {
    util::Error e = *listing.error;
    // An error that arrives once the deadline has passed counts as a timeout as well, whatever its
    // kind. The return comes before the lock, so a failed listing leaves the open indexes as they
    // were.
    if (e.Is(httpclient::ErrTimeout) || std::chrono::steady_clock::now() >= *ctx.deadline)
      e = util::Errorf("listing %s timed out: %w", path_, e);
    LogError(e, "failed to read dir %s", {path_});
    return util::Fail(e);
  }
  // A day has many objects but needs one index, so the set folds their directories into one entry.
  std::set<std::string> days;
  for (const auto& name : listing.names) {
    auto dir = DirOf(name);
    if (file::IsIndexDir(dir)) days.insert(dir);
  }
  std::unique_lock lk(rw_lock_);
  // Close may have run during the listing, which holds no lock. Without this check the loop below
  // would open indexes that Close has already finished clearing.
  if (closed_) return util::Fail("finder is closed");
  for (auto it = indexes_.begin(); it != indexes_.end();) {
    if (days.contains(it->first)) {
      ++it;
      continue;
    }
    // A failed close is only logged, and the index leaves the map all the same.
    if (auto st = it->second->Close(); !st) LogError(st.error(), "failed to close index %s", {it->first});
    it = indexes_.erase(it);
  }
  for (const auto& day : days) {
    if (indexes_.contains(day)) continue;
    auto x = index::NewSqliteOsIndexer(os_, day, index_logger_, options_.index);
    if (!x) {
      LogError(x.error(), "failed to open index %s", {day});
      // Days opened earlier in this loop stay in the map. The failed day and those after it are
      // tried again by the next refresh.
      return util::Fail(x.error());
    }
    indexes_.emplace(day, std::move(*x));
  }
  return util::Ok();
}

util::Result<std::vector<index::ZIPLocation>> DirectFinder::Find(const std::string& uid) {
  std::shared_lock lk(rw_lock_);
  // One slot per index, sized before the tasks start: each task writes its own slot without a
  // lock, and the pieces come out in map order whichever task ends first.
  std::vector<std::vector<index::Location>> results(indexes_.size());
  util::Status st;
  {
    vxsync::TaskGroup group(SearchPool(), kSearchWidth);
    size_t i = 0;
    for (auto& [day, x] : indexes_) {
      auto* out = &results[i++];
      auto* idx = x.get();
      group.Go([this, idx, out, &uid](std::stop_token) -> util::Status {
        auto got = idx->FindUID(uid);
        if (!got) {
          LogError(got.error(), "failed to find uid %s in %s", {uid, idx->String()});
          return util::Fail(got.error());
        }
        *out = std::move(*got);
        return util::Ok();
      });
    }
    st = group.Wait();
  }
  if (!st) return util::Fail(st.error());
  std::vector<index::ZIPLocation> out;
  for (const auto& list : results)
    for (const auto& l : list) out.push_back(index::ToZIPLocation(l));
  return out;
}

util::Result<std::vector<index::ZIPLocation>> DirectFinder::FindRangeLocations(const std::string& first,
                                                                               const std::string& last) {
  std::shared_lock lk(rw_lock_);
  std::vector<std::vector<index::Location>> results(indexes_.size());
  std::vector<std::optional<util::Error>> errors(indexes_.size());
  {
    vxsync::TaskGroup group(SearchPool(), kSearchWidth);
    size_t i = 0;
    for (auto& [day, x] : indexes_) {
      size_t slot = i++;
      auto* idx = x.get();
      group.Go([&, slot, idx](std::stop_token) -> util::Status {
        auto st = idx->FindRange(first, last, [&](const index::Location& l) { results[slot].push_back(l); });
        // The error goes into the slot and the task reports success, so the group sees no failure
        // and the errors of all days can be joined below.
        if (!st) errors[slot] = st.error();
        return util::Ok();
      });
    }
    (void)group.Wait();
  }
  std::vector<index::ZIPLocation> out;
  for (const auto& list : results)
    for (const auto& l : list) out.push_back(index::ToZIPLocation(l));
  std::vector<util::Error> failed;
  for (const auto& e : errors)
    if (e) failed.push_back(*e);
  if (!failed.empty()) return util::Fail(util::Error::Join(failed));
  return out;
}

void DirectFinder::Close() {
  std::unique_ptr<task::Loop> refresh;
  // Comes before the lock so that a listing in flight is told to end at once. Taking the lock then
  // waits for running lookups. A second Close finds an empty map and no loop, so the destructor
  // may follow an explicit Close.
  closing_.request_stop();
  {
    std::unique_lock lk(rw_lock_);
    closed_ = true;
    for (auto& [day, x] : indexes_)
      if (auto st = x->Close(); !st) LogError(st.error(), "failed to close index %s", {day});
    indexes_.clear();
    refresh = std::move(refresh_);
  }
  // Outside the lock: a refresh waiting for it sees the finder closed.
  if (refresh) refresh->Stop();
}

std::vector<std::string> DirectFinder::OpenDays() const {
  std::shared_lock lk(rw_lock_);
  std::vector<std::string> out;
  for (const auto& [day, x] : indexes_) out.push_back(day);
  return out;
}

}  // namespace tavrin::zpcapkit::finder
