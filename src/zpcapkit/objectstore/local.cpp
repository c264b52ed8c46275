// The local directory store: names below Root, and never above it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "zpcapkit/objectstore/internal.h"

namespace tavrin::zpcapkit::objectstore::detail {

namespace {

namespace fs = std::filesystem;

class FileStream final : public fileapi::ReadCloser {
 public:
  FileStream(int fd, int64_t limit) : fd_(fd), left_(limit) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  util::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    size_t want = buf.size();
    if (left_ > 0 && static_cast<int64_t>(want) > left_) want = static_cast<size_t>(left_);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), want);
      if (n >= 0) {
        if (left_ > 0) left_ -= n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return util::Fail(util::ErrnoError("read"));
    }
  }
  util::Status Close() override {
    if (fd_ < 0) return util::Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return util::Fail(util::ErrnoError("close"));
    return util::Ok();
  }

 private:
  int fd_;
  int64_t left_;  // -1: to the end
};

class Local final : public ObjectStore {
 public:
  explicit Local(std::string root) : root_(std::move(root)), clean_root_(util::CleanPath(root_)) {}

  util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const CallContext&, const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return util::Fail(path.error());
    return Open(*path, 0, -1);
  }

  Listing ReadDir(const CallContext&, const std::string& prefix) override {
    Listing out;
    auto start = LocalPath(prefix);
    if (!start) {
      out.error = start.error();
      return out;
    }
    std::error_code ec;
    auto st = fs::symlink_status(*start, ec);
    if (ec) return out;  // a missing start directory lists nothing
    if (!fs::is_directory(st)) {
      out.names.push_back(Relative(*start));
      return out;
    }
    Walk(*start, out.names);
    return out;
  }

  util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const CallContext&, const std::string& name,
                                                               int64_t offset, int64_t length) override {
    auto path = LocalPath(name);
    if (!path) return util::Fail(path.error());
    return Open(*path, offset, std::max<int64_t>(length, 0));
  }

  util::Result<int64_t> ReadRangeInto(const CallContext& ctx, const std::string& name, int64_t offset, int64_t length,
                                      WriterAt& destination) override {
    auto* w = dynamic_cast<fileapi::Writer*>(&destination);
    if (!w) return util::Fail("ReadRangeInto called with a WriterAt that is not also a Writer");
    auto r = ReadRange(ctx, name, offset, length);
    if (!r) return util::Fail(r.error());
    auto n = fileapi::Copy(*w, **r);
    (void)(*r)->Close();
    return n;
  }

  util::Result<std::string> SignedUrl(const CallContext&, const std::string&, std::chrono::seconds) override {
    return std::string();
  }

  util::Status UploadFile(const CallContext& ctx, const std::string& path, const std::string& name) override {
    return UploadFileVia(path, "", [&](fileapi::Reader& r) { return UploadReader(ctx, r, name); });
  }

  util::Status UploadReader(const CallContext&, fileapi::Reader& source, const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return util::Fail(path.error());
    if (auto made = MakeParents(fs::path(*path).parent_path().string()); !made) return made;
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::Fail(util::Errorf("create: %w", util::ErrnoError("open " + *path)));
    class Out final : public fileapi::Writer {
     public:
      explicit Out(int fd) : fd_(fd) {}
      util::Result<size_t> Write(std::string_view d) override {
        size_t done = 0;
        while (done < d.size()) {
          ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return util::Fail(util::ErrnoError("write"));
          }
          done += static_cast<size_t>(n);
        }
        return done;
      }

     private:
      int fd_;
    } out(fd);
    auto copied = fileapi::Copy(out, source);
    if (!copied) {
      ::close(fd);
      return util::Fail(util::Errorf("write: %w", copied.error()));
    }
    if (::close(fd) != 0) return util::Fail(util::Errorf("close: %w", util::ErrnoError("close")));
    return util::Ok();
  }

  std::string String() const override { return util::Sprintf("file://%s/", root_); }

 private:
  // Every missing directory above the file, made with 0750 (under the
  // creation mask). A name in the way that is not a directory is an
  // already-exists failure.
  static util::Status MakeParents(const std::string& dir) {
    if (dir.empty()) return util::Ok();
    std::string at;
    size_t pos = 0;
    while (pos <= dir.size()) {
      size_t next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      at = dir.substr(0, next);
      pos = next + 1;
      if (at.empty()) continue;
      if (::mkdir(at.c_str(), 0750) == 0) continue;
      const int err = errno;
      struct stat st{};
      if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = err;
      auto e = util::ErrnoError("mkdir " + at);
      if (err == EEXIST) return util::Fail(util::Errorf("create: %w", e));
      return util::Fail(util::Errorf("mkdir: %w", e));
    }
    return util::Ok();
  }

  // One leading "/" dropped, joined to Root and cleaned; a result outside
  // Root is refused, so ".." never leaves the store.
  util::Result<std::string> LocalPath(const std::string& name) const {
    std::string_view n = name;
    if (n.starts_with('/')) n.remove_prefix(1);
    std::string joined = util::CleanPath(root_ + "/" + std::string(n));
    if (!Under(joined)) return util::Fail(util::Sprintf("invalid object name %q", name));
    return joined;
  }

  bool Under(const std::string& path) const {
    if (clean_root_ == "/") return path.starts_with('/');
    if (clean_root_ == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
    return path == clean_root_ || path.starts_with(clean_root_ + "/");
  }

  std::string Relative(const std::string& path) const {
    std::string_view p = path;
    if (clean_root_ != "." && p.starts_with(clean_root_)) p.remove_prefix(clean_root_.size());
    if (p.starts_with('/')) p.remove_prefix(1);
    return std::string(p);
  }

  void Walk(const std::string& dir, std::vector<std::string>& names) const {
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
      entries.emplace_back(it->path().filename().string(), is_dir);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [leaf, is_dir] : entries) {
      const std::string path = dir == "/" ? "/" + leaf : dir + "/" + leaf;
      if (is_dir) {
        Walk(path, names);
      } else {
        names.push_back(Relative(path));
      }
    }
  }

  static util::Result<std::unique_ptr<fileapi::ReadCloser>> Open(const std::string& path, int64_t offset,
                                                                int64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::Fail(util::ErrnoError("open " + path));
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      auto err = util::ErrnoError("seek " + path);
      ::close(fd);
      return util::Fail(err);
    }
    return std::unique_ptr<fileapi::ReadCloser>(std::make_unique<FileStream>(fd, limit));
  }

  std::string root_;
  std::string clean_root_;
};

}  // namespace

std::unique_ptr<ObjectStore> MakeLocal(const Configuration& c) { return std::make_unique<Local>(c.Bucket); }

}  // namespace tavrin::zpcapkit::objectstore::detail
