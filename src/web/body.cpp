// The request body a connection reads before the handler runs: kept in
// memory while small, else in an unnamed file, so that what one slow or
// large request costs in memory stays bounded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/util/nospace.h"
#include "web/detail/session.h"

namespace tavrin::web::detail {

namespace {

// The failure of the system call just made; marked when the storage is full.
util::Error BodyFileError(std::string what) {
  const int err = errno;
  return util::MarkIfNoSpace(util::Error(what + ": " + std::strerror(err)), err);
}

// A file nobody else can name: created without a name where the file system
// allows it, else made and unlinked at once. Either way it is gone when the
// descriptor closes, a crash included.
util::Result<int> UnnamedFile(const std::string& dir) {
  std::error_code ec;
  std::string d = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (d.empty()) d = "/tmp";
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = d + "/body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return util::Fail(BodyFileError("web: creating request body file in " + d));
  ::unlink(name.c_str());
  return fd;
}

util::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(BodyFileError("web: writing request body file"));
    if (n == 0) return util::Fail("web: writing request body file: nothing written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

}  // namespace

BufferedBody::~BufferedBody() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status BufferedBody::Spill() {
  auto fd = UnnamedFile(dir_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  if (auto st = WriteAll(fd_, mem_); !st) return st;
  std::string().swap(mem_);
  return util::Ok();
}

util::Status BufferedBody::Append(std::string_view bytes) {
  if (bytes.empty()) return util::Ok();
  if (fd_ < 0 && mem_.size() + bytes.size() > memory_)
    if (auto st = Spill(); !st) return st;
  if (fd_ >= 0) {
    if (auto st = WriteAll(fd_, bytes); !st) return st;
  } else {
    mem_.append(bytes);
  }
  size_ += bytes.size();
  return util::Ok();
}

util::Result<size_t> BufferedBody::ReadAt(uint64_t pos, std::span<char> out) const {
  if (pos >= size_ || out.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - pos));
  if (fd_ < 0) {
    std::memcpy(out.data(), mem_.data() + pos, want);
    return want;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(BodyFileError("web: reading request body file"));
    return static_cast<size_t>(n);
  }
}

}  // namespace tavrin::web::detail
