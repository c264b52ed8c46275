// The rule-source response cache: a directory with one file per cached
// response, named by the hex SHA-256 of its key, optionally gzip-compressed,
// written through a temporary file and a rename so that a reader never sees
// half an entry. The caching HTTP client decides what is kept; the cache only
// keeps bytes under keys. Entries hold licensed rule sets: the directory is
// private to the process's user (0700) and so is every file in it (0600).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "updater/logger/logger.h"

namespace tavrin::updater::storage::filesystem {

class WriteCloser : public fileapi::Writer {
 public:
  // Finishes the stream (for gzip: the trailer).
  virtual util::Status Close() = 0;
};

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual util::Result<std::unique_ptr<fileapi::Reader>> Reader(fileapi::Reader& source) = 0;
  virtual util::Result<std::unique_ptr<WriteCloser>> Writer(fileapi::Writer& destination) = 0;
};

// RFC 1952 gzip, written at the given zlib level and read back strictly
// (a damaged or cut stream is an error).
std::unique_ptr<Compressor> NewGzipCompressorLevel(int level);
std::unique_ptr<Compressor> NewGzipCompressor();

// The lower-case hex SHA-256 of the key's bytes.
std::string KeyHash(std::string_view key);

class Cache {
 public:
  // The store interface of the caching client. Get never fails: every
  // failure is a miss. Set and Delete log their failures.
  std::optional<std::string> Get(std::string_view key);
  void Set(std::string_view key, std::string_view bytes);
  void Delete(std::string_view key);

  // Streaming forms: the decompressed content of an entry (nullptr on a
  // miss); a read error later on means the entry is damaged.
  std::unique_ptr<fileapi::Reader> Open(std::string_view key);
  // Writes an entry through `write`; false (and the old entry left in place)
  // when anything fails.
  bool Store(std::string_view key, const std::function<util::Status(fileapi::Writer&)>& write);

  const std::filesystem::path& BasePath() const { return base_path_; }
  std::filesystem::path EntryPath(std::string_view key) const { return base_path_ / KeyHash(key); }

 private:
  friend std::pair<std::shared_ptr<Cache>, util::Status> NewCache(std::filesystem::path, bool,
                                                                  std::optional<logger::Logger>);
  Cache() = default;
  util::Result<std::pair<int, std::filesystem::path>> TempFile();
  void RemoveTemp(int fd, const std::filesystem::path& path);

  logger::Logger log_;
  std::unique_ptr<Compressor> compressor_;
  std::filesystem::path base_path_;
  std::filesystem::path tmp_path_;
};

// An empty base path means $TMPDIR (or "/tmp"); no logger, one that writes
// nothing. The cache is returned even when the error (creating ".tmp") is set.
std::pair<std::shared_ptr<Cache>, util::Status> NewCache(std::filesystem::path base_path, bool compress,
                                                         std::optional<logger::Logger> log = std::nullopt);

// $TMPDIR, or "/tmp" when unset or empty.
std::filesystem::path TempDirectory();

// Creates the directory and its missing parents with the given mode (the
// existing ones are left as they are).
util::Status MakeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace tavrin::updater::storage::filesystem
