// Zip archives for the backup: a streaming zip writer, a reader of an open
// archive, and the four operations that put files and directory trees into an
// archive and take them out again, reached through the replaceable Zipper.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"

struct zip;

namespace tavrin::archive {

namespace detail {
class PlainZip;
}

// The file system the zip operations work through; tests put a failing Filer
// here.
extern fileapi::Filer* package_filer;

// What an entry records of the file it was made from; unset parts are left
// out (no time) or take the defaults (0644 files, 0755 directories, the size
// following the data).
struct ZipEntryInfo {
  std::optional<std::chrono::system_clock::time_point> mtime;
  std::optional<uint32_t> perm;  // permission bits
  std::optional<int64_t> size;   // the exact content size, when known
};

// How entries describe themselves. kUnix: Unix permission bits (the given or
// the default ones), a Unix extra field and, when given, the modification
// time. kPlain: nothing but name, method, CRC and sizes: DOS time and date
// zero, no extra fields, no attributes (ZipEntryInfo is ignored), as the
// server's backup archives are written.
enum class ZipStyle { kUnix, kPlain };

// Writes a zip archive entry by entry to a byte sink. File entries are
// deflate-compressed; directory entries are names ending in "/" without
// content, stored. No modification time is recorded unless given. Belongs to
// one task.
class ZipWriter {
 public:
  // The sink must outlive the writer.
  explicit ZipWriter(fileapi::Writer& out, ZipStyle style = ZipStyle::kUnix);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry; a name ending in "/" is a directory. The returned writer
  // takes the entry's content and stays valid until the next Create or Close.
  util::Result<fileapi::Writer*> Create(std::string_view name, const ZipEntryInfo& info = {});
  // Finishes the last entry and writes the central directory.
  util::Status Close();

  struct Impl;  // the libarchive state

 private:
  std::unique_ptr<Impl> impl_;
};

// An entry of an open archive, being read.
class ZipEntryReader : public fileapi::Reader, public fileapi::Closer {
 public:
  virtual const std::string& Name() const = 0;
};

// A zip archive open for reading (random access through its central
// directory). One task at a time.
class ZipArchive {
 public:
  static util::Result<std::unique_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Entries in archive order.
  int64_t NumEntries() const;
  std::string EntryName(int64_t index) const;
  // A directory entry: its name ends in "/" or its stored mode is a directory.
  bool EntryIsDir(int64_t index) const;
  util::Result<std::unique_ptr<ZipEntryReader>> OpenIndex(int64_t index);
  // Opens an entry by name in the archive's file-system view: a name with a
  // leading "/", a "." or ".." element or an empty element is not found.
  util::Result<std::unique_ptr<ZipEntryReader>> OpenByName(std::string_view name);

 private:
  explicit ZipArchive(struct zip* z) : z_(z) {}
  struct zip* z_;
};

// "open <name>: file does not exist"; Is() holds for it on such failures.
inline const util::Error ErrZipNotExist = util::Error::Sentinel("file does not exist");

// Adds the file at `source` as the deflate-compressed entry `entry`.
util::Status ZipFile(ZipWriter& w, const std::string& source, const std::string& entry);
// Adds the tree below `source_dir` under `entry_dir`, depth first, each
// directory entry before its contents, siblings in name order.
util::Status ZipDir(ZipWriter& w, const std::string& source_dir, const std::string& entry_dir);
// Extracts one entry to `dest`. The file is written under a temporary name in
// the destination's directory with permission bits 0600 and renamed into place
// when complete, so a failure leaves nothing behind and an existing file is
// replaced whole or not at all.
util::Status UnzipFile(ZipArchive& a, const std::string& entry, const std::string& dest);
// Extracts every entry below `entry_dir` to the same place below `dest_dir`;
// an entry whose target would leave `dest_dir` is refused before anything is
// written for it.
util::Status UnzipDir(ZipArchive& a, const std::string& entry_dir, const std::string& dest_dir);

class Zipper {
 public:
  virtual ~Zipper() = default;
  virtual util::Status UnzipDir(ZipArchive& a, const std::string& entry_dir, const std::string& dest_dir) = 0;
  virtual util::Status UnzipFile(ZipArchive& a, const std::string& entry, const std::string& dest) = 0;
  virtual util::Status ZipDir(ZipWriter& w, const std::string& source_dir, const std::string& entry_dir) = 0;
  virtual util::Status ZipFile(ZipWriter& w, const std::string& source, const std::string& entry) = 0;
};

// Forwards each operation to the function of the same name.
class zipper : public Zipper {
 public:
  util::Status UnzipDir(ZipArchive& a, const std::string& entry_dir, const std::string& dest_dir) override;
  util::Status UnzipFile(ZipArchive& a, const std::string& entry, const std::string& dest) override;
  util::Status ZipDir(ZipWriter& w, const std::string& source_dir, const std::string& entry_dir) override;
  util::Status ZipFile(ZipWriter& w, const std::string& source, const std::string& entry) override;
};

Zipper& DefaultZipper();

}  // namespace tavrin::archive
