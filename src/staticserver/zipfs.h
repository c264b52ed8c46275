// A read-only file system over a zip archive held in memory (the UI archive
// compiled into the program): the central directory is indexed once, and
// every opened file inflates its own entry on demand, so requests share
// nothing but the read-only index.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::staticserver {

// The not-exist error of Open (test with Is).
inline const util::Error ErrNotExist = util::Error::Sentinel("file does not exist");
// Readdir of a file entry.
inline const util::Error ErrInvalid = util::Error::Sentinel("invalid argument");
// Read or Seek after Close.
inline const util::Error ErrClosedPipe = util::Error::Sentinel("io: read/write on closed pipe");

enum class Whence { Start = 0, Current = 1, End = 2 };

// One archive entry as the central directory describes it.
struct ZipEntry {
  std::string name;     // as stored ("assets/" for a directory)
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint64_t compressed_size = 0, size = 0;
  uint64_t local_header_offset = 0;
  uint32_t crc32 = 0;
  uint32_t mode = 0;  // permission and type bits when the archive was made on Unix
  std::chrono::system_clock::time_point modtime;
  bool IsDir() const { return name.ends_with('/'); }
};

struct FileInfo {
  std::string name;  // the base name
  uint64_t size = 0;
  uint32_t mode = 0;
  bool dir = false;
  std::chrono::system_clock::time_point modtime;
};

class ZipFileSystem;

// One opened name: owned by the request that opened it.
class ZipFile {
 public:
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  FileInfo Stat() const;
  // A directory lists nothing; a file entry fails with ErrInvalid.
  util::Result<std::vector<FileInfo>> Readdir(int count);
  // Reads from the current position; 0 at the end.
  util::Result<size_t> Read(std::span<char> buf);
  // Forward seeks inflate and discard up to the target; a backward seek
  // starts the entry again. Fails with "Illegal seek whence: %v" and
  // "Illegal seek underflow value: %v".
  util::Result<int64_t> Seek(int64_t offset, int whence);
  util::Status Close();

 private:
  friend class ZipFileSystem;
  struct Reader;
  ZipFile(std::shared_ptr<const ZipFileSystem> fs, const ZipEntry* entry);
  util::Status EnsureOpen();
  util::Status OpenReader();

  std::shared_ptr<const ZipFileSystem> fs_;
  const ZipEntry* entry_;
  std::unique_ptr<Reader> reader_;  // absent until first needed
  int64_t offset_ = 0;
  bool closed_ = false;
};

class ZipFileSystem : public std::enable_shared_from_this<ZipFileSystem> {
 public:
  // Indexes the archive's bytes, which must outlive the file system unless
  // `owner` keeps them. Fails on bytes that are not a zip archive.
  static util::Result<std::shared_ptr<ZipFileSystem>> New(std::string_view bytes, bool ignore_case = false,
                                                          std::shared_ptr<const void> owner = nullptr);

  // The file of the name's key (one leading and one trailing "/" removed),
  // or ErrNotExist.
  util::Result<std::unique_ptr<ZipFile>> Open(std::string_view name) const;

  const std::map<std::string, ZipEntry, std::less<>>& Index() const { return indexes_; }

 private:
  friend class ZipFile;
  ZipFileSystem() = default;
  std::string Key(std::string_view name) const;
  // The entry's data bytes (after its local header).
  util::Result<std::string_view> Data(const ZipEntry& e) const;

  bool ignore_case_ = false;
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  std::map<std::string, ZipEntry, std::less<>> indexes_;
};

}  // namespace tavrin::staticserver
