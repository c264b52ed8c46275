/*
 * Keeps downloaded feed content on disk, at most two versions once a download has been recorded,
 * and returns a path, digest and name for the version the server currently calls latest.
 * GetOrFetch first asks the server for that version number, then searches the metadata under the
 * mutex, and on a miss either downloads or waits for the download already running. A finished
 * download is renamed into place, entered in the metadata, followed by eviction, and the metadata
 * is saved as JSON for the next process to load. The mutex guards the metadata and the download
 * state but is not held during network transfers. GetContentCache hands out one shared object per
 * entitlement and feed.
 */
#include "connectors/integrations/vantrel/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <stop_token>

#include "connectors/domain/download.h"
#include "connectors/integrations/vantrel/content.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::vantrel {

namespace {

namespace fs = std::filesystem;

// The lookup's answer is a small record; anything longer is not one.
constexpr size_t kLookupBodyLimit = 1 << 20;

// Creates one directory level, so the parent must exist already. A directory that is already there
// is accepted, but its mode is brought to exactly 0700.
util::Status MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return util::Ok();
  if (errno != EEXIST) return util::Fail(fileapi::PathFailure("mkdir", path, errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path ends as ENOTDIR even when it
  // points to a directory.
  if (::lstat(path.c_str(), &st) != 0) return util::Fail(fileapi::PathFailure("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return util::Fail(fileapi::PathFailure("mkdir", path, ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return util::Fail(fileapi::PathFailure("chmod", path, errno));
  return util::Ok();
}

// Writes the whole text beside the target and then renames it over the target, so a reader sees
// either the old content or the new, never a part. The temporary name is fixed, so two writers of
// the same path must not run at once; SaveLocked relies on the cache's mutex for that. O_TRUNC
// clears what an interrupted run may have left under that name.
util::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Errorf("writing temp metadata: %w", fileapi::PathFailure("open", tmp, errno)));
  // The error number arrives as an argument, taken before close and unlink can overwrite errno.
  auto fail = [&](std::string_view op, int err, std::string_view text) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::Fail(util::Errorf("%s: %w", text, fileapi::PathFailure(std::string(op), tmp, err)));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno, "writing temp metadata");
    }
    // write may accept fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno, "writing temp metadata");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail(util::Errorf("renaming metadata file: %w", fileapi::PathFailure("rename", tmp, err)));
  }
  return util::Ok();
}

// The file's size, or nothing when it is not a regular file any more.
std::optional<int64_t> RegularFileSize(const std::string& path) {
  struct stat st {};
  // A symbolic link counts as not regular, because lstat looks at the link itself.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Takes the quoted name from a Content-Disposition value, or returns an empty string, which makes
// Download use its fallback name. For example, attachment; filename="a/b.zip" gives b.zip, while
// an unquoted name or a missing closing quote gives nothing.
std::string FilenameFromHeader(std::string_view value) {
  constexpr std::string_view kKey = "filename=\"";
  auto at = value.find(kKey);
  if (at == std::string_view::npos) return {};
  value.remove_prefix(at + kKey.size());
  auto end = value.find('"');
  if (end == std::string_view::npos) return {};
  std::string_view name = value.substr(0, end);
  // Only the part after the last slash is kept, so the name cannot lead out of the cache
  // directory; "a/" becomes empty and is refused below.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // The cache's own files are never a download's name, nor are names a log
  // line or a terminal would misread.
  if (name == kMetadataFile || name == std::string(kMetadataFile) + ".tmp") return {};
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return {};
  return std::string(name);
}

// Members are initialised in the order the class declares them, so dir_ has to be declared ahead
// of entitlement_ and feed_: its path is built from the strings that those two move from.
ContentCache::ContentCache(const std::string& persist_dir, std::string entitlement, std::string feed,
                           int64_t size_limit)
    : dir_((fs::path(persist_dir) / "vantrel-content" / (entitlement + "-" + feed)).string()),
      entitlement_(std::move(entitlement)),
      feed_(std::move(feed)),
      size_limit_(size_limit) {
  std::error_code ec;
  // The caller's directory is created with its parents and ordinary permissions; only the two
  // levels below it are made private.
  fs::create_directories(persist_dir, ec);
  util::Status made = ec ? util::Status(util::Fail(fileapi::PathFailure("mkdir", persist_dir, ec.value())))
                         : MakePrivateDir((fs::path(persist_dir) / "vantrel-content").string());
  if (made) made = MakePrivateDir(dir_);
  if (!made) {
    logctl::Errorf("Failed to create cache directory for %s/%s: %v", entitlement_, feed_, made.error());
    // The constructor does not throw for this failure. The stored error makes every later
    // GetOrFetch fail before it contacts the server.
    dir_error_ = made.error();
    return;
  }
  if (auto st = Load(); !st)
    logctl::Warnf("Failed to load cache metadata for %s/%s (will start fresh): %v", entitlement_, feed_, st.error());
}

// Runs from the constructor, before another thread can have the object, and therefore takes no
// lock.
util::Status ContentCache::Load() {
  const std::string path = (fs::path(dir_) / kMetadataFile).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No metadata file is the normal first start and leaves the cache empty.
    if (errno == ENOENT) return util::Ok();
    return util::Fail(util::Errorf("reading metadata: %w", fileapi::PathFailure("open", path, errno)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return util::Fail(util::Errorf("reading metadata: %w", fileapi::PathFailure("read", path, err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Decoding goes into a separate object, so a file that fails to parse leaves metadata_ as it
  // was.
  CacheMetadata loaded;
  if (auto st = vxjson::Decode(text, loaded); !st) return util::Fail(util::Errorf("parsing metadata: %w", st.error()));
  metadata_ = std::move(loaded);
  logctl::Infof("Loaded cache metadata for %s/%s: %d versions cached, latest=%d", entitlement_, feed_,
                metadata_.Versions.size(), metadata_.LatestVersion);
  return util::Ok();
}

// Returns a copy made under the lock, which the caller can read while downloads change the
// original.
CacheMetadata ContentCache::Metadata() const {
  std::lock_guard g(mu_);
  return metadata_;
}

// Asks the server for the feed's current version number. It touches no guarded state, so
// GetOrFetch can call it without holding the mutex.
util::Result<int64_t> ContentCache::LatestVersion(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                                  const std::string& server_url) const {
  const std::array<Client::Option, 1> options = {WithHTTPClient(client)};
  auto api = Client::New(server_url, options);
  if (!api) return util::Fail(util::Errorf("failed to create HTTP request for %s: %w", server_url, api.error()));
  // The lookup's address, for the messages; the answer is a small record.
  std::string url;
  // The editor sees the request before it is sent: it records the final address and caps the
  // answer's size. An address still empty after a failure means the editor never ran, so the error
  // is reported as one of creating the request, not of sending it.
  const std::array<RequestEditorFn, 1> editors = {
      [&url](const ui::models::Context&, ui::models::Request& req) -> util::Status {
        url = req.url;
        req.max_response_body = kLookupBodyLimit;
        return util::Ok();
      }};
  auto resp = api->GetFeed(ctx, entitlement_, feed_, editors);
  if (!resp && url.empty())
    return util::Fail(util::Errorf("failed to create HTTP request for %s: %w", server_url, resp.error()));
  if (!resp) return util::Fail(util::Errorf("HTTP request failed for %s: %w", url, resp.error()));
  if (resp->status_code != 200) return util::Fail(util::Errorf("unexpected status %d from %s", resp->status_code, url));
  // A cut-off answer is reported by its length here; decoding it would only give a misleading
  // syntax error.
  if (resp->body_truncated)
    return util::Fail(util::Errorf("failed to decode JSON response from %s: answer longer than %d bytes", url,
                                   kLookupBodyLimit));
  DataOf<Feed> answer;
  if (auto st = vxjson::Decode(resp->body, answer); !st)
    return util::Fail(util::Errorf("failed to decode JSON response from %s: %w", url, st.error()));
  return answer.Data.LatestVersion;
}

// Finds a version's entry and checks it against the disk; the caller must hold mu_. The pointer
// refers into the metadata vector, so it is good only until the lock is released or the list
// changes, which is why GetOrFetch copies the fields out at once.
const CacheVersion* ContentCache::FindLocked(int64_t version) {
  auto it = std::find_if(metadata_.Versions.begin(), metadata_.Versions.end(),
                         [&](const CacheVersion& v) { return v.Version == version; });
  if (it == metadata_.Versions.end()) return nullptr;
  auto size = RegularFileSize(it->FilePath);
  // An entry without a recorded size is accepted as long as its file is a regular one. The digest
  // is not recomputed here.
  if (size && (!it->Size || *it->Size == *size)) return &*it;
  logctl::Warnf("Cached file %s of version %d for %s/%s is missing or changed; downloading it again", it->FilePath,
                version, entitlement_, feed_);
  // The entry goes from memory only; the metadata file follows at the next save.
  metadata_.Versions.erase(it);
  return nullptr;
}

// The version lookup precedes the cache search on every call, so a failed lookup is an error even
// when older versions are cached.
CacheResult ContentCache::GetOrFetch(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                     const std::string& server_url) {
  if (dir_error_)
    return CacheResult{.Err = util::Errorf("cache storage [%s/%s]: %v", entitlement_, feed_, *dir_error_)};
  auto version = LatestVersion(ctx, client, server_url);
  if (!version)
    return CacheResult{.Err = util::Errorf("QVS metadata API [%s/%s]: %w", entitlement_, feed_, version.error())};
  const int64_t v = *version;

  std::unique_lock lock(mu_);
  if (const auto* hit = FindLocked(v)) {
    logctl::Infof("Cache HIT [%s/%s]: Found version %d in cache", entitlement_, feed_, v);
    return CacheResult{.FilePath = hit->FilePath, .SHA256 = hit->SHA256, .Filename = hit->Filename};
  }
  logctl::Infof("Cache MISS [%s/%s]: Version %d not found, downloading...", entitlement_, feed_, v);
  if (!downloading_) {
    downloading_ = true;
    // Download takes mu_ itself when it records the result, so the lock must be released first.
    // Meanwhile downloading_ keeps other callers from starting a second download.
    lock.unlock();
    CacheResult result = Download(ctx, client, server_url, v);
    lock.lock();
    downloading_ = false;
    // Counted under the same lock that clears the flag, and before the notification, so that a
    // waiter checking its condition sees the change.
    ++downloads_ended_;
    lock.unlock();
    done_.notify_all();
    return result;
  }

  logctl::Infof("Download already in progress for %s/%s, registering as waiter", entitlement_, feed_);
  // Waiters compare a counter instead of watching downloading_. With seen at 4, the end of the
  // download makes it 5, and the waiter leaves even if another caller has already set the flag
  // again.
  const uint64_t seen = downloads_ended_;
  auto ended = [&] { return downloads_ended_ != seen; };
  std::stop_token stop = ctx.StopToken();
  if (auto deadline = ctx.Deadline())
    done_.wait_until(lock, stop, *deadline, ended);
  else
    done_.wait(lock, stop, ended);
  // The wait ended by cancellation or deadline. The deadline may pass here before the context
  // itself reports an error, hence the fallback.
  if (!ended()) {
    auto err = ctx.Err();
    return CacheResult{.Err = err ? *err : ui::models::ErrDeadlineExceeded};
  }
  // The download that ended may have failed or fetched another version, so the waiter looks for
  // the version its own lookup named.
  if (const auto* hit = FindLocked(v)) {
    logctl::Infof("Cache HIT [%s/%s]: Found version %d in cache (after waiting)", entitlement_, feed_, v);
    return CacheResult{.FilePath = hit->FilePath, .SHA256 = hit->SHA256, .Filename = hit->Filename};
  }
  return CacheResult{.Err = util::Errorf("QVS download [%s/%s]: concurrent download did not produce version %d",
                                         entitlement_, feed_, v)};
}

// Fetches one version into a temporary file, publishes it under its final name and records it.
// Call it without mu_ held and with downloading_ set by the caller.
CacheResult ContentCache::Download(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                   const std::string& server_url, int64_t version) {
  auto fail = [](util::Error e) { return CacheResult{.Err = std::move(e)}; };
  // The version prefix keeps equal names of different versions apart: version 7 of rules.zip is
  // stored as 7-rules.zip. The partial file lies in the same directory, so the later rename stays
  // within one file system.
  const std::string prefix = util::Sprintf("%d-", version);
  auto sink = domain::FileSink::Create(dir_, prefix + ".download-*.part");
  if (!sink)
    return fail(util::Errorf("cache storage [%s/%s]: failed to create file at %s: %w", entitlement_, feed_, dir_,
                             sink.error()));
  ContentClient content(server_url, client);
  // Exactly the version the lookup named: "latest" could be a newer one by now.
  auto got = content.DownloadContent(ctx, entitlement_, feed_, util::Sprintf("%d", version), **sink,
                                     static_cast<size_t>(size_limit_));
  if (!got)
    return fail(util::Errorf("QVS download [%s/%s]: failed to download content from %s: %w", entitlement_, feed_,
                             server_url, got.error()));
  const std::string disposition(got->Header.Get("Content-Disposition").value_or(""));
  logctl::Infof("QVS Content-Disposition header [%s/%s]: %q", entitlement_, feed_, disposition);
  std::string name = FilenameFromHeader(disposition);
  if (name.empty()) {
    logctl::Warnf("No filename in Content-Disposition header for %s/%s, using fallback: %s", entitlement_, feed_,
                  kFallbackFilename);
    name = std::string(kFallbackFilename);
  }
  logctl::Infof("Using filename for %s/%s: %s", entitlement_, feed_, name);
  const std::string path = (fs::path(dir_) / (prefix + name)).string();
  const int64_t size = (*sink)->Size();
  // A file of exactly size_limit_ bytes is refused too.
  if (got->OverLimit || size >= size_limit_)
    return fail(util::Errorf("cache storage [%s/%s]: file exceeds 2GB limit (%d bytes downloaded to %s)", entitlement_,
                             feed_, size, path));
  // A context that ended during the transfer stops the run here, before the file gets its final
  // name.
  if (ctx.Done())
    return fail(util::Errorf("cache storage [%s/%s]: failed to write downloaded content to %s: %w", entitlement_, feed_,
                             path, *ctx.Err()));
  if (auto st = (*sink)->Keep(); !st)
    return fail(util::Errorf("cache storage [%s/%s]: failed to write downloaded content to %s: %w", entitlement_, feed_,
                             path, st.error()));
  const std::string part = (*sink)->Path();
  // An existing file of that name is replaced in one step. After Keep, a failed rename has to
  // remove the partial file explicitly.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail(util::Errorf("cache storage [%s/%s]: failed to write downloaded content to %s: %w", entitlement_, feed_,
                             path, fileapi::PathFailure("rename", part, err)));
  }
  const std::string digest = (*sink)->Sha256();
  logctl::Infof("Downloaded version %d for %s/%s: %d bytes, SHA256: %s", version, entitlement_, feed_, size, digest);

  std::lock_guard g(mu_);
  // Removing an earlier entry first leaves one entry for this version.
  std::erase_if(metadata_.Versions, [&](const CacheVersion& v) { return v.Version == version; });
  metadata_.Versions.push_back(CacheVersion{.Version = version,
                                            .FilePath = path,
                                            .SHA256 = digest,
                                            .Filename = name,
                                            .CachedTime = util::FormatRFC3339Nano(std::chrono::system_clock::now()),
                                            .Size = size});
  metadata_.LatestVersion = version;
  EvictLocked(version);
  // The new file is usable even if this fails, because the entry is already in memory; only a
  // later process would not find it in the saved metadata.
  if (auto st = SaveLocked(); !st)
    logctl::Warnf("Failed to save metadata for %s/%s (non-fatal): %v", entitlement_, feed_, st.error());
  return CacheResult{.FilePath = path, .SHA256 = digest, .Filename = name};
}

// Cuts the list to two entries and deletes the files of the others. The caller holds mu_ and must
// have added just_cached to the list already, since the rotation needs its position.
void ContentCache::EvictLocked(int64_t just_cached) {
  if (metadata_.Versions.size() < 3) return;
  // Newest first, except that the version just downloaded always stays: a
  // service that went back to an older version must not have its file
  // removed before the fetch hands it over.
  std::stable_sort(metadata_.Versions.begin(), metadata_.Versions.end(),
                   [](const CacheVersion& a, const CacheVersion& b) { return a.Version > b.Version; });
  auto mine = std::find_if(metadata_.Versions.begin(), metadata_.Versions.end(),
                           [&](const CacheVersion& v) { return v.Version == just_cached; });
  // With 7 and 6 cached and 5 just downloaded, sorting gives 7, 6, 5 and the rotation gives 7, 5,
  // 6, so 6 is evicted. In the usual case of 8 arriving after 7 and 6, the order is 8, 7, 6 and
  // nothing needs moving.
  if (mine - metadata_.Versions.begin() >= 2) std::rotate(metadata_.Versions.begin() + 1, mine, mine + 1);
  std::vector<CacheVersion> evicted(metadata_.Versions.begin() + 2, metadata_.Versions.end());
  metadata_.Versions.resize(2);
  for (const auto& old : evicted) {
    // A file a kept entry still names stays.
    bool kept = std::any_of(metadata_.Versions.begin(), metadata_.Versions.end(),
                            [&](const CacheVersion& v) { return v.FilePath == old.FilePath; });
    if (kept) continue;
    // A file that is already gone counts as evicted. Files are removed before the metadata is
    // saved; if the process stops in between, FindLocked drops the stale entry when that version
    // is next requested.
    if (::unlink(old.FilePath.c_str()) != 0 && errno != ENOENT) {
      logctl::Warnf("Failed to remove old cached file %s for %s/%s: %v", old.FilePath, entitlement_, feed_,
                    fileapi::PathFailure("remove", old.FilePath, errno));
      continue;
    }
    logctl::Infof("Evicted old version %d from cache for %s/%s", old.Version, entitlement_, feed_);
  }
}

// The caller holds mu_, which protects metadata_ while it is encoded and keeps two saves from
// sharing the temporary file.
util::Status ContentCache::SaveLocked() const {
  auto text = vxjson::Encode(metadata_, true);
  if (!text) return util::Fail(util::Errorf("marshaling metadata: %w", text.error()));
  return WriteFileAtomic((fs::path(dir_) / kMetadataFile).string(), *text);
}

// Callers for the same pair must share one object, because the mutex and the single-download rule
// live in it. persist_dir has an effect only in the call that creates the object. Entries are not
// removed from the map, so the returned reference stays valid until static objects are destroyed
// at exit.
ContentCache& GetContentCache(const std::string& persist_dir, const std::string& entitlement,
                              const std::string& feed) {
  static std::shared_mutex mu;
  static std::map<std::string, std::unique_ptr<ContentCache>> caches;
  const std::string key = entitlement + "/" + feed;
  {
    // The common case needs only the shared lock, so lookups of existing caches do not block each
    // other.
    std::shared_lock g(mu);
    if (auto it = caches.find(key); it != caches.end()) return *it->second;
  }
  std::unique_lock g(mu);
  auto& slot = caches[key];
  // Another thread may have created the object between the two locks, so the slot is checked
  // again. Construction, including its disk access, happens under the exclusive lock and holds up
  // other callers.
  if (!slot) slot = std::make_unique<ContentCache>(persist_dir, entitlement, feed);
  return *slot;
}

}  // namespace tavrin::connectors::integrations::vantrel
