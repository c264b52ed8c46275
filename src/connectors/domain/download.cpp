#include "connectors/domain/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "connectors/ui/models/url.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/random.h"

namespace tavrin::connectors::domain {

namespace {

// Writes are gathered to this size before they go to the file; the pieces
// of a transfer are 16 KiB at most.
constexpr size_t kBufferSize = 1 << 20;
// Write-back of what has been written is started every so often, so the
// final sync does not meet a whole download of dirty pages at once.
constexpr int64_t kWriteBackStep = int64_t{8} << 20;

// The descriptor as a writer (the hash state sits in front of it).
class FdWriter final : public fileapi::Writer {
 public:
  FdWriter(const int& fd, const std::string& path) : fd_(fd), path_(path) {}
  util::Result<size_t> Write(std::string_view data) override {
    const size_t total = data.size();
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(fileapi::PathFailure("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return total;
  }

 private:
  const int& fd_;
  const std::string& path_;
};

// Twelve random bytes as hex: a name nobody can guess ahead of time.
util::Result<std::string> RandomPart() { return util::RandHex(12); }

}  // namespace

FileSink::FileSink(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      out_(std::make_unique<FdWriter>(fd_, path_)),
      hash_(std::make_unique<fileapi::HashWriter>(*out_)) {
  buffer_.reserve(kBufferSize);
}

util::Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& dir, std::string_view pattern) {
  std::string prefix(pattern), suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  if (pattern.find('/') != std::string_view::npos)
    return util::Fail(fileapi::PathFailure("createtemp", std::string(pattern), EINVAL));
  // A name already taken is drawn again; anything else is the answer.
  for (int attempt = 0;; ++attempt) {
    auto part = RandomPart();
    if (!part) return util::Fail(part.error());
    std::string path = base + prefix + *part + suffix;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<FileSink>(new FileSink(fd, std::move(path)));
    if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
    return util::Fail(fileapi::PathFailure("open", base + std::string(pattern), errno));
  }
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    logctl::Errorf("unable to remove tmp file %q: %v", path_, fileapi::PathFailure("remove", path_, errno));
}

util::Status FileSink::Begin() {
  buffer_.clear();
  size_ = 0;
  written_back_ = 0;
  hash_->Reset();
  if (::ftruncate(fd_, 0) != 0) return util::Fail(fileapi::PathFailure("truncate", path_, errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return util::Fail(fileapi::PathFailure("seek", path_, errno));
  return util::Ok();
}

util::Status FileSink::Flush() {
  if (buffer_.empty()) return util::Ok();
  auto n = hash_->Write(buffer_);
  buffer_.clear();
  if (!n) return util::Fail(n.error());
  if (size_ - written_back_ >= kWriteBackStep) {
    // Starts the write-back without waiting for it; a failure here shows
    // again at the sync.
    (void)::sync_file_range(fd_, written_back_, size_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
  return util::Ok();
}

util::Status FileSink::Write(std::string_view piece) {
  if (fd_ < 0) return util::Fail(fileapi::PathFailure("write", path_, EBADF));
  size_ += static_cast<int64_t>(piece.size());
  if (buffer_.size() + piece.size() > kBufferSize) {
    if (auto st = Flush(); !st) return st;
    if (piece.size() >= kBufferSize) {
      auto n = hash_->Write(piece);
      if (!n) return util::Fail(n.error());
      return util::Ok();
    }
  }
  buffer_.append(piece);
  return util::Ok();
}

util::Status FileSink::Sync() {
  if (fd_ < 0) return util::Fail(fileapi::PathFailure("sync", path_, EBADF));
  if (auto st = Flush(); !st) return st;
  if (::fsync(fd_) != 0) return util::Fail(fileapi::PathFailure("sync", path_, errno));
  return util::Ok();
}

util::Status FileSink::Keep() {
  if (auto st = Sync(); !st) return st;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return util::Fail(fileapi::PathFailure("close", path_, errno));
  kept_ = true;
  return util::Ok();
}

std::string FileSink::Sha256() const { return util::HexEncode(hash_->Sum()); }

util::Status DownloadFileTo(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                            const std::string& url, FileSink& sink, size_t limit) {
  // libcurl would guess a scheme for an address without one and go out to
  // whatever host it names; such an address is refused before any lookup.
  auto parsed = ui::models::ParseURL(url);
  if (parsed && parsed->scheme != "http" && parsed->scheme != "https")
    return util::Fail(util::Sprintf("GET %q: unsupported protocol scheme %q", ui::models::RedactURL(url), parsed->scheme));
  ui::models::Request req;
  req.url = url;
  req.ctx = ctx;
  // One byte more than the limit tells an oversized file from an exact one.
  req.max_response_body = limit + 1;
  req.body_sink = &sink;
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299)
    return util::Fail(DownloadStatusError(resp->status_code, url, resp->status));
  if (!resp->body_streamed) {
    // A transport that cannot stream gave the body whole.
    if (auto st = sink.Begin(); !st) return st;
    if (auto st = sink.Write(resp->body); !st) return st;
  }
  if (resp->body_truncated || sink.Size() > static_cast<int64_t>(limit)) return util::Fail(DownloadLimitError(limit));
  return sink.Sync();
}

}  // namespace tavrin::connectors::domain
