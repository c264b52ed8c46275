// The file-system facade. Code that touches files goes through a Filer held in
// a package-level pointer of its own package, which starts out as Default();
// putting another Filer there redirects all of that package's file work (tests
// use this to inject faults).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::fileapi {

// POSIX mode bits (file type and permission bits, as in st_mode).
using FileMode = uint32_t;

// The payload of a failed operation on a path: the operation ("open",
// "mkdir", ...), the path and the errno. The error text is "op path: reason".
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// Status of a file. Filled from the operating system by Stat, or by hand for a
// stream presented as a file (then the unset fields stay zero).
struct FileStat {
  std::string FileName;
  int64_t FileSize = 0;
  fileapi::FileMode FileMode = 0;
  std::chrono::system_clock::time_point FileModTime{};
  std::optional<struct stat> SysCall;

  const std::string& Name() const { return FileName; }
  int64_t Size() const { return FileSize; }
  fileapi::FileMode Mode() const { return FileMode; }
  std::chrono::system_clock::time_point ModTime() const { return FileModTime; }
  // From the type bits of the mode, so a hand-filled status is never a directory.
  bool IsDir() const { return S_ISDIR(FileMode); }
  // The raw status record, or nullptr when the status was not made by the system.
  const struct stat* Sys() const { return SysCall ? &*SysCall : nullptr; }
};

struct DirEntry {
  std::string Name;
  FileMode Type = 0;  // the type bits only (not following symbolic links)
  bool IsDir() const { return S_ISDIR(Type); }
};

// A read-only file: a stream with a status.
class FsFile : public ReadCloser {
 public:
  virtual util::Result<FileStat> Stat() = 0;
};

// An open file of the operating system.
class File : public FsFile, public Writer {
 public:
  virtual const std::string& Name() const = 0;
  // Reads buf.size() bytes at the offset, fewer only at the end of the file.
  virtual util::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // Writes all of data (or fails).
  util::Result<size_t> WriteString(std::string_view data) { return Write(data); }
};

class Filer {
 public:
  virtual ~Filer() = default;
  // Opens for reading and writing, creating (0666 less the umask) or truncating.
  virtual util::Result<std::unique_ptr<File>> Create(const std::string& path) = 0;
  // A new file with a unique name in dir (TempDir() when dir is empty): a
  // random text replaces the last "*" of pattern, or is appended; mode 0600.
  virtual util::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) = 0;
  // Ends the process at once, running no clean-up.
  [[noreturn]] virtual void Exit(int code) = 0;
  virtual int Getuid() = 0;
  virtual util::Result<std::string> Hostname() = 0;
  // One directory with the mode's permission, set-id and sticky bits.
  virtual util::Status Mkdir(const std::string& path, FileMode mode) = 0;
  // The directory and its missing parents; an existing directory is no error.
  virtual util::Status MkdirAll(const std::string& path, FileMode mode) = 0;
  virtual util::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // The entries sorted by name.
  virtual util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // A file or an empty directory.
  virtual util::Status Remove(const std::string& path) = 0;
  // The path and everything below it; a missing path is no error.
  virtual util::Status RemoveAll(const std::string& path) = 0;
  // Replaces an existing file at newpath.
  virtual util::Status Rename(const std::string& oldpath, const std::string& newpath) = 0;
  // Follows symbolic links.
  virtual util::Result<FileStat> Stat(const std::string& path) = 0;
  // The path itself: a symbolic link's own status, never its target's.
  virtual util::Result<FileStat> Lstat(const std::string& path) = 0;
  // $TMPDIR when set and not empty, else "/tmp".
  virtual std::string TempDir() = 0;
};

// The operating system's implementation; stateless, usable from any thread.
class StdLib : public Filer {
 public:
  util::Result<std::unique_ptr<File>> Create(const std::string& path) override;
  util::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override;
  [[noreturn]] void Exit(int code) override;
  int Getuid() override;
  util::Result<std::string> Hostname() override;
  util::Status Mkdir(const std::string& path, FileMode mode) override;
  util::Status MkdirAll(const std::string& path, FileMode mode) override;
  util::Result<std::unique_ptr<File>> Open(const std::string& path) override;
  util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  util::Status Remove(const std::string& path) override;
  util::Status RemoveAll(const std::string& path) override;
  util::Status Rename(const std::string& oldpath, const std::string& newpath) override;
  util::Result<FileStat> Stat(const std::string& path) override;
  util::Result<FileStat> Lstat(const std::string& path) override;
  std::string TempDir() override;
};

// The error of a failed operation on a path as the facade gives it: "op
// path: reason", with a PathError payload. For code that makes its own
// system calls on files.
util::Error PathFailure(std::string op, const std::string& path, int err);

// The process-wide StdLib, the initial value of every package's filer.
Filer* Default();

// Takes over an open descriptor (a pipe or socket end, say) as a File; it is
// closed with the File.
std::unique_ptr<File> FileFromFd(int fd, std::string name);

// A readable stream presented as a read-only file with a name. Close does
// nothing: the stream stays open for its owner.
class BytesFile : public FsFile {
 public:
  BytesFile(FileStat fs, std::shared_ptr<fileapi::Reader> reader) : Fs(std::move(fs)), Reader(std::move(reader)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return Reader->Read(buf); }
  util::Result<FileStat> Stat() override { return Fs; }
  util::Status Close() override { return util::Ok(); }

  FileStat Fs;
  std::shared_ptr<fileapi::Reader> Reader;
};

}  // namespace tavrin::fileapi
