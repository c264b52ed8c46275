// The on-disk cache of one QVS feed's newest versions. Each fetch asks the
// service for the feed's latest version number; a version already on disk
// (with the size it was stored with) is answered from there without a
// download; otherwise one download fetches exactly that version, and the
// fetches of the same feed that arrive meanwhile wait for it instead of
// starting their own. Two versions are kept: the one just downloaded and
// the newest of the others.
//
// On disk, under <persist>/vantrel-content/<entitlement>-<feed> (mode 0700):
// "cache_metadata.json" (0600, replaced atomically through
// "cache_metadata.json.tmp") and one file per version, "<version>-<name>"
// (0600), the name the service's Content-Disposition gives, streamed into a
// private ".part" file with its SHA-256 taken on the way and renamed into
// place once complete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::vantrel {

// The largest file is one byte less; 2 GiB or more is refused.
inline constexpr int64_t kMaxCachedFileSize = int64_t{1} << 31;
// The name a download is stored under when its answer names no usable one.
inline constexpr std::string_view kFallbackFilename = "asset-catalog.tar.enc";
inline constexpr std::string_view kMetadataFile = "cache_metadata.json";

struct CacheVersion {
  int64_t Version = 0;
  std::string FilePath;
  std::string SHA256;
  // The service's name of the file (what a fetch offers as the desired name).
  std::string Filename;
  std::string CachedTime;  // RFC 3339 with nanoseconds, UTC
  // The stored size, checked on a hit; absent in files of older writers.
  std::optional<int64_t> Size;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("version", &CacheVersion::Version), Field("file_path", &CacheVersion::FilePath),
                          Field("sha256", &CacheVersion::SHA256), Field("filename", &CacheVersion::Filename),
                          Field("cached_time", &CacheVersion::CachedTime),
                          Field("size", &CacheVersion::Size, vxjson::OmitEmpty));
  }
};

struct CacheMetadata {
  std::vector<CacheVersion> Versions;
  int64_t LatestVersion = 0;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("versions", &CacheMetadata::Versions),
                          Field("latest_version", &CacheMetadata::LatestVersion));
  }
};

// What a fetch gets: the cached file, or the error (the other fields empty).
struct CacheResult {
  std::string FilePath;
  std::string SHA256;
  std::string Filename;
  std::optional<util::Error> Err;
};

// The file name of a Content-Disposition value: the text of the first
// `filename="` up to the next quote, then its last path element. Empty when
// there is none, or it is "", "." or "..", a name of the cache's own files,
// or holds control characters.
std::string FilenameFromHeader(std::string_view value);

class ContentCache {
 public:
  // Creates the directory and loads the metadata file (a missing one is an
  // empty cache, a broken one is logged and replaced at the next download).
  // A directory that cannot be made fails every fetch with that error.
  ContentCache(const std::string& persist_dir, std::string entitlement, std::string feed,
               int64_t size_limit = kMaxCachedFileSize);
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // The latest version's file: from disk, from the download another fetch
  // is running, or downloaded here. The server URL is the service's base
  // URL; the client carries the token. Blocking: runs on a run's task.
  CacheResult GetOrFetch(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                         const std::string& server_url);

  const std::string& Dir() const { return dir_; }
  CacheMetadata Metadata() const;

 private:
  util::Result<int64_t> LatestVersion(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                      const std::string& server_url) const;
  CacheResult Download(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                       const std::string& server_url, int64_t version);
  // With mu_ held: the entry of the version whose file is still there, or
  // nullptr (an entry whose file went is dropped).
  const CacheVersion* FindLocked(int64_t version);
  void EvictLocked(int64_t just_cached);
  util::Status SaveLocked() const;
  util::Status Load();

  std::string dir_;
  std::string entitlement_;
  std::string feed_;
  int64_t size_limit_;
  std::optional<util::Error> dir_error_;

  mutable std::mutex mu_;
  std::condition_variable_any done_;
  CacheMetadata metadata_;
  bool downloading_ = false;
  uint64_t downloads_ended_ = 0;  // a waiter wakes when this moves
};

// The process's cache of an entitlement and feed, made on first use under
// the persistent folder of that first call (the key is entitlement and feed
// alone).
ContentCache& GetContentCache(const std::string& persist_dir, const std::string& entitlement,
                              const std::string& feed);

}  // namespace tavrin::connectors::integrations::vantrel
