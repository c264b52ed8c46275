// The local directory store: names below Root, and never above it.
#include <algorithm>
#include <filesystem>

#include "lib/fileapi/fileapi.h"

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "zpcapkit/objectstore/internal.h"

namespace tavrin::zpcapkit::objectstore::detail {

namespace {

// A file read from an offset through positional reads, at most `limit`
// bytes (-1: to the end).
class FileStream final : public fileapi::ReadCloser {
 public:
  FileStream(std::unique_ptr<fileapi::File> f, int64_t offset, int64_t limit)
      : f_(std::move(f)), pos_(offset), left_(limit) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty() || !f_) return size_t{0};
    if (left_ > 0 && static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = f_->ReadAt(buf, pos_);
    if (!n) return util::Fail(n.error());
    pos_ += static_cast<int64_t>(*n);
    if (left_ > 0) left_ -= static_cast<int64_t>(*n);
    return *n;
  }
  util::Status Close() override {
    if (!f_) return util::Ok();
    auto s = f_->Close();
    f_.reset();
    return s;
  }

 private:
  std::unique_ptr<fileapi::File> f_;
  int64_t pos_;
  int64_t left_;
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
    auto st = filer_->Lstat(*start);
    if (!st) return out;  // a missing start directory lists nothing
    if (!st->IsDir()) {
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
    if (auto made = MakeParents(*path); !made) return made;
    auto f = filer_->Create(*path);
    if (!f) return util::Fail(util::Errorf("create: %w", f.error()));
    auto copied = fileapi::Copy(**f, source);
    if (!copied) {
      (void)(*f)->Close();
      return util::Fail(util::Errorf("write: %w", copied.error()));
    }
    if (auto closed = (*f)->Close(); !closed) return util::Fail(util::Errorf("close: %w", closed.error()));
    return util::Ok();
  }

  std::string String() const override { return util::Sprintf("file://%s/", root_); }
  std::optional<std::string> LocalRoot() const override { return root_; }

 private:
  // Every missing directory above the file, made with 0750 (under the
  // creation mask). A name in the way that is not a directory is an
  // already-exists failure.
  util::Status MakeParents(const std::string& file) const {
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (dir.empty()) return util::Ok();
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
      pos = dir.find('/', pos);
      if (pos == std::string::npos) pos = dir.size();
      const std::string at = dir.substr(0, pos);
      if (auto st = filer_->Stat(at); st && st->IsDir()) continue;
      if (auto made = filer_->Mkdir(at, 0750); !made) {
        if (auto st = filer_->Stat(at); st && st->IsDir()) continue;  // made meanwhile
        if (filer_->Lstat(at)) return util::Fail(util::Errorf("create: %w", made.error()));
        return util::Fail(util::Errorf("mkdir: %w", made.error()));
      }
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

  // Lexical order; entries that cannot be read are skipped.
  void Walk(const std::string& dir, std::vector<std::string>& names) const {
    auto entries = filer_->ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string path = dir == "/" ? "/" + e.Name : dir + "/" + e.Name;
      if (e.IsDir()) {
        Walk(path, names);
      } else {
        names.push_back(Relative(path));
      }
    }
  }

  util::Result<std::unique_ptr<fileapi::ReadCloser>> Open(const std::string& path, int64_t offset,
                                                         int64_t limit) const {
    auto f = filer_->Open(path);
    if (!f) return util::Fail(f.error());
    return std::unique_ptr<fileapi::ReadCloser>(std::make_unique<FileStream>(std::move(*f), offset, limit));
  }

  fileapi::Filer* filer_ = fileapi::Default();
  std::string root_;
  std::string clean_root_;
};

}  // namespace

std::unique_ptr<ObjectStore> MakeLocal(const Configuration& c) { return std::make_unique<Local>(c.Bucket); }

}  // namespace tavrin::zpcapkit::objectstore::detail
