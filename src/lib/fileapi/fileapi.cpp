/*
 * Implements file access on POSIX calls, behind the File and Filer interfaces. StdLib opens paths
 * through one helper, which wraps the descriptor in an OsFile that owns it from then on. Failures
 * become errors whose text names the operation, the path and the reason, with a PathError payload
 * that keeps the errno for callers to test. Calls that a signal may interrupt are repeated in the
 * read, write, open and mkdir paths.
 */
#include "lib/fileapi/fileapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"

namespace tavrin::fileapi {

namespace {

// Error texts in the usual lower-case form ("no such file or directory").
std::string Reason(int err) {
  std::string s = std::strerror(err);
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", but a text
  // starting with two capitals keeps them.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

util::Error PathFail(std::string op, const std::string& path, int err) { return PathFailure(std::move(op), path, err); }

FileStat FromStat(const std::string& name, const struct stat& st) {
  FileStat fs;
  fs.FileName = std::filesystem::path(name).filename().string();
  fs.FileSize = st.st_size;
  fs.FileMode = st.st_mode;
  fs.FileModTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fs.SysCall = st;
  return fs;
}

// Owns its descriptor; -1 marks it as closed, after which the operations fail with EBADF. The
// destructor closes one still open but can't report an error, so a caller who needs the result
// must call Close.
class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }

  // Makes one successful read, which may deliver less than the buffer holds; 0 for a non-empty
  // buffer means the end of the file.
  util::Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return util::Fail(PathFail("read", name_, EBADF));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Fail(PathFail("read", name_, errno));
    }
  }

  // Unlike Read, this fills the buffer unless the file ends first, and leaves the file position
  // alone. From a 10-byte file, 8 bytes asked at offset 6 return 4.
  util::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (fd_ < 0) return util::Fail(PathFail("read", name_, EBADF));
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Fail(PathFail("read", name_, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  util::Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return util::Fail(PathFail("write", name_, EBADF));
    size_t done = 0;
    // The system may accept only part of the data, so the rest is offered again until everything
    // is written or a call fails.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Fail(PathFail("write", name_, errno));
      done += static_cast<size_t>(n);
    }
    return done;
  }

  util::Result<FileStat> Stat() override {
    struct stat st {};
    if (fd_ < 0) return util::Fail(PathFail("stat", name_, EBADF));
    if (::fstat(fd_, &st) != 0) return util::Fail(PathFail("stat", name_, errno));
    return FromStat(name_, st);
  }

  util::Status Close() override {
    if (fd_ < 0) return util::Fail(PathFail("close", name_, EBADF));
    int fd = fd_;
    // Cleared before closing, so that neither a second Close nor the destructor closes this number
    // again; by then it could belong to another open file.
    fd_ = -1;
    // The descriptor is gone even when close reports EINTR; do not retry.
    if (::close(fd) != 0 && errno != EINTR) return util::Fail(PathFail("close", name_, errno));
    return util::Ok();
  }

 private:
  int fd_;
  std::string name_;
};

util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started later. The mode matters
    // only when a file is created, and the umask reduces it.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<OsFile>(fd, path);
    if (errno != EINTR) return util::Fail(PathFail("open", path, errno));
  }
}

std::string RandomDigits() {
  // Each thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 4294967296ULL);
}

}  // namespace

util::Error PathFailure(std::string op, const std::string& path, int err) {
  // Built before op is moved into the payload.
  std::string text = op + " " + path + ": " + Reason(err);
  return util::MarkIfNoSpace(util::Error::WithPayload(std::move(text), PathError{std::move(op), path, err}), err);
}

util::Result<std::unique_ptr<File>> StdLib::Create(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

util::Result<std::unique_ptr<File>> StdLib::CreateTemp(const std::string& dir, const std::string& pattern) {
  std::string d = dir.empty() ? TempDir() : dir;
  if (pattern.find('/') != std::string::npos) return util::Fail(PathFail("createtemp", pattern, EINVAL));
  std::string prefix = pattern, suffix;
  // The last star marks where the digits go: "log*.txt" gives "log", digits, ".txt". Without a
  // star they go at the end.
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  if (!d.empty() && d.back() != '/') d += '/';
  for (int attempt = 0;; ++attempt) {
    std::string name = d + prefix + RandomDigits() + suffix;
    // O_EXCL makes the open fail when the name is taken, so an existing file isn't reused. The
    // file is created for its owner alone.
    auto f = OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f) return f;
    const PathError* pe = f.error().As<PathError>();
    // Only a taken name is worth another try; other errors end the loop at once. After 10001
    // attempts it gives up, naming the pattern and not the last name tried.
    if (!pe || pe->Errno != EEXIST || attempt >= 10000)
      return util::Fail(PathFail("open", d + pattern, pe ? pe->Errno : EIO));
  }
}

// Ends the process at once: exit handlers and static destructors don't run, and buffered stdio
// output isn't flushed.
void StdLib::Exit(int code) { ::_exit(code); }

int StdLib::Getuid() { return static_cast<int>(::getuid()); }

util::Result<std::string> StdLib::Hostname() {
  char buf[256] = {};
  // The last byte is withheld and stays zero, so the text is terminated even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return util::Fail(PathFail("hostname", "", errno));
  return std::string(buf);
}

util::Status StdLib::Mkdir(const std::string& path, FileMode mode) {
  for (;;) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0) return util::Ok();
    if (errno != EINTR) return util::Fail(PathFail("mkdir", path, errno));
  }
}

// Creates missing parents first by calling itself: "/a/b/c/" is trimmed to "/a/b/c", then "/a/b"
// is ensured before the last part is made. An existing directory, or a link to one, is success;
// any other existing path gives ENOTDIR.
util::Status StdLib::MkdirAll(const std::string& path, FileMode mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Ok();
    return util::Fail(PathFail("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A slash at position 0 is the root, which needs no creating, so the recursion stops there.
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(trimmed.substr(0, slash), mode); !st2) return st2;
  }
  auto made = Mkdir(trimmed, mode);
  if (!made) {
    // Somebody else may have made it in the meantime.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return util::Ok();
    return made;
  }
  return util::Ok();
}

util::Result<std::unique_ptr<File>> StdLib::Open(const std::string& path) { return OpenFile(path, O_RDONLY, 0); }

util::Result<std::vector<DirEntry>> StdLib::ReadDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return util::Fail(PathFail("open", path, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), 0};
    struct stat st {};
    // Links aren't followed, so a symbolic link is listed as a link and not as its target's type.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.Type = st.st_mode & S_IFMT;
    out.push_back(std::move(de));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return util::Fail(PathFail("readdirent", path, err));
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

// Removes a file or an empty directory by trying unlink, then rmdir. For a plain file rmdir fails
// with ENOTDIR, so unlink's reason is the useful one; for a full directory it is rmdir's.
util::Status StdLib::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return util::Ok();
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return util::Ok();
  int rmdir_err = errno;
  // Report whichever call fits the kind of path.
  return util::Fail(PathFail("remove", path, (rmdir_err == ENOTDIR) ? unlink_err : rmdir_err));
}

util::Status StdLib::RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A path that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) return util::Fail(PathFail("unlinkat", path, ec.value()));
  return util::Ok();
}

util::Status StdLib::Rename(const std::string& oldpath, const std::string& newpath) {
  if (::rename(oldpath.c_str(), newpath.c_str()) == 0) return util::Ok();
  // Saved first, since building the text could change errno. The message names both paths, but the
  // payload carries only the old one.
  int err = errno;
  std::string text = "rename " + oldpath + " " + newpath + ": " + Reason(err);
  return util::Fail(
      util::MarkIfNoSpace(util::Error::WithPayload(std::move(text), PathError{"rename", oldpath, err}), err));
}

util::Result<FileStat> StdLib::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(PathFail("stat", path, errno));
  return FromStat(path, st);
}

util::Result<FileStat> StdLib::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::Fail(PathFail("lstat", path, errno));
  return FromStat(path, st);
}

std::string StdLib::TempDir() {
  // An empty TMPDIR is treated like an unset one.
  const char* v = std::getenv("TMPDIR");
  if (v && *v) return v;
  return "/tmp";
}

Filer* Default() {
  // One instance serves all callers and lives until the program ends; callers must not delete it.
  static StdLib std_lib;
  return &std_lib;
}

// The returned File takes over the descriptor and will close it, so the caller must not.
std::unique_ptr<File> FileFromFd(int fd, std::string name) { return std::make_unique<OsFile>(fd, std::move(name)); }

}  // namespace tavrin::fileapi
