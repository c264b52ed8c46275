// Locates the pieces of one capture across all day directories of a store:
// lists the store, keeps one open per-day index for every day directory,
// asks them all (at most 16 at a time) for a connection uid or a range of
// keys, and refreshes the set of indexes periodically while it lives.
//
// One finder serves one retrieval and lives as long as it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "zpcapkit/indexer/indexer.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "zpcapkit/pcap/pcap.h"
#include "zpcapkit/task/task.h"

namespace tavrin::zpcapkit::finder {

// Longest a listing of the store may take, unless the options say otherwise.
inline constexpr std::chrono::seconds kListTimeout{30};
// Index lookups of one search running at once.
inline constexpr size_t kSearchWidth = 16;

struct Options {
  // Given to every index the finder opens.
  index::Options index;
  // Longest one listing of the store may take; a store that stays silent
  // longer fails the refresh with "listing <root> timed out".
  std::chrono::nanoseconds list_timeout = kListTimeout;
  // Given to the capture readers GetFile and GetRange return.
  pcap::Options assembly;
};

class DirectFinder {
 public:
  // `store` must outlive the finder.
  DirectFinder(objectstore::ObjectStore* store, std::string path, std::shared_ptr<index::Logger> logger,
               Options options = {});
  // The same, sharing the store with the capture readers it returns, which
  // may outlive the finder.
  DirectFinder(std::shared_ptr<objectstore::ObjectStore> store, std::string path,
               std::shared_ptr<index::Logger> logger, Options options = {});
  ~DirectFinder();  // Close()
  DirectFinder(const DirectFinder&) = delete;
  DirectFinder& operator=(const DirectFinder&) = delete;

  // Opens the indexes once in the caller (a failure is only logged), then
  // refreshes them every `interval` in the background until `stop` (the
  // request ending) or Close.
  void Run(std::stop_token stop, std::chrono::nanoseconds interval);
  // One refresh: closes the indexes of days that are gone and opens those of
  // new days. The listing ends with `stop` or after the options' limit.
  util::Status UpdateIndexes(std::stop_token stop = {});
  // The uid's pieces from every day, days in day-directory order; any
  // index failing fails the search.
  util::Result<std::vector<index::ZIPLocation>> Find(const std::string& uid);
  // The pieces of keys from first to last (both included). Any index
  // failing fails the search, also when nothing was found elsewhere (an
  // outage must not read as an empty capture).
  util::Result<std::vector<index::ZIPLocation>> FindRangeLocations(const std::string& first, const std::string& last);
  // A capture reader of the uid's pieces (with the pcap header), or none
  // when nothing was found; an index failing fails it.
  util::Result<std::unique_ptr<pcap::Reader>> GetFile(const std::string& uid);
  // A capture reader of the keys from first to last; with no piece its
  // Size is 0.
  util::Result<std::unique_ptr<pcap::Reader>> GetRange(const std::string& first, const std::string& last);
  // Closes every index and ends the refresh; nothing opens afterwards.
  void Close();
  // The day directories with an open index, in order.
  std::vector<std::string> OpenDays() const;

 private:
  std::shared_ptr<objectstore::ObjectStore> Store() const;
  void LogError(const std::optional<util::Error>& err, std::string_view message,
                const std::vector<std::string>& values);

  objectstore::ObjectStore* os_;
  std::shared_ptr<objectstore::ObjectStore> shared_os_;  // may be empty: os_ outlives the readers
  std::string path_;
  std::shared_ptr<index::Logger> logger_;
  std::shared_ptr<index::Logger> index_logger_;
  Options options_;
  mutable std::shared_mutex rw_lock_;
  // Ordered by day directory: results are joined in this order.
  std::map<std::string, std::unique_ptr<index::SqliteOsIndexer>> indexes_;
  bool closed_ = false;
  std::stop_source closing_;  // ends a listing in flight at Close
  std::unique_ptr<task::Loop> refresh_;
};

}  // namespace tavrin::zpcapkit::finder
