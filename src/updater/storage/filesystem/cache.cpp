/*
 * Stores byte strings as one file per key and reads them back, raw or in gzip format. Store passes
 * the caller's bytes through a WriteCloser into FdWriter and a temporary file, then runs Close,
 * fsync, close and rename in that order; Set is Store with a ready buffer. Open puts an
 * EntryReader over FdReader, with a GzipReader between them when compression is on, and Get drains
 * it into a string. Cache takes no lock of its own: exclusive temporary names keep writers apart,
 * and the rename swaps a finished entry in.
 */
#include "updater/storage/filesystem/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "lib/fileapi/hash.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"

namespace tavrin::updater::storage::filesystem {

namespace lg = ::tavrin::updater::logger;

std::filesystem::path TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return "/tmp";
  return t;
}

util::Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return util::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Ok();
    return util::Fail(util::Sprintf("mkdir %s: not a directory", dir.string()));
  }
  // For "a/b/" the parent is "a/b", so the recursion creates the directory itself and the outer
  // mkdir meets EEXIST, which counts as success. The parent != dir test ends the recursion at the
  // root, whose parent is itself.
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto s = MakeDirs(parent, mode); !s) return s;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return util::Fail(util::Sprintf("mkdir %s: %s", dir.string(), std::strerror(errno)));
  return util::Ok();
}

namespace {

class FdReader final : public fileapi::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  util::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Fail(util::ErrnoError("read"));
    }
  }

 private:
  int fd_;
};

// Borrows the descriptor, unlike FdReader, because Store still has to fsync and close it and check
// both results. Partial writes are continued until the whole input is out, so a successful Write
// returns data.size().
class FdWriter final : public fileapi::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  util::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return util::Fail(util::ErrnoError("write"));
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

class NopWriteCloser final : public WriteCloser {
 public:
  explicit NopWriteCloser(fileapi::Writer& w) : w_(w) {}
  util::Result<size_t> Write(std::string_view data) override { return w_.Write(data); }
  util::Status Close() override { return util::Ok(); }

 private:
  fileapi::Writer& w_;
};

class GzipWriter final : public WriteCloser {
 public:
  GzipWriter(fileapi::Writer& dst, int level) : dst_(dst) {
    // Adding 16 to the window bits (15, the largest window) makes zlib write a gzip header and
    // trailer instead of its own.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() override {
    if (ok_) deflateEnd(&z_);
  }
  bool ok() const { return ok_; }
  util::Result<size_t> Write(std::string_view data) override {
    if (closed_) return util::Fail("gzip: write after close");
    // The cast is for zlib's non-const input pointer; deflate only reads through it. Pump uses up
    // the input before it returns Ok, so no pointer into data is needed after this call.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    if (auto s = Pump(Z_NO_FLUSH); !s) return util::Fail(s.error());
    // Counts the uncompressed bytes taken, not those written to dst_; Set compares this with its
    // input size.
    return data.size();
  }
  util::Status Close() override {
    if (closed_) return util::Ok();
    closed_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return Pump(Z_FINISH);
  }

 private:
  util::Status Pump(int flush) {
    char out[64 * 1024];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return util::Fail("gzip: deflate failed");
      size_t have = sizeof out - z_.avail_out;
      if (have > 0) {
        auto w = dst_.Write(std::string_view(out, have));
        if (!w) return util::Fail(w.error());
        if (*w != have) return util::Fail("short write");
      }
      // A full output buffer may mean deflate holds more, so without Z_FINISH the loop ends only
      // when the input is gone and room is left: 65,536 bytes out force another round, 65,535 do
      // not. With Z_FINISH only Z_STREAM_END proves that the trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return util::Ok();
    }
  }
  fileapi::Writer& dst_;
  z_stream z_{};
  bool ok_ = false;
  bool closed_ = false;
};

class GzipReader final : public fileapi::Reader {
 public:
  explicit GzipReader(fileapi::Reader& src) : src_(src) { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }
  bool ok() const { return ok_; }
  util::Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    // Returning 0 means end of data, so the loop goes on until at least one byte is produced or
    // the stream ends; a gzip header alone, for instance, yields no output.
    while (z_.avail_out == buf.size()) {
      if (z_.avail_in == 0) {
        auto n = src_.Read(in_);
        if (!n) return util::Fail(n.error());
        // The source ended before the gzip stream did, so the entry was cut short. An empty file
        // lands here on the first Read.
        if (*n == 0) return util::Fail(fileapi::ErrUnexpectedEOF);
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(*n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      // zlib reports the end only after the trailer's checksum and length have matched. Bytes
      // produced in this same call are still returned, and the next Read gives 0.
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != Z_OK) return util::Fail(util::Sprintf("gzip: invalid data (%d)", rc));
    }
    return buf.size() - z_.avail_out;
  }

 private:
  fileapi::Reader& src_;
  z_stream z_{};
  char in_[64 * 1024];
  bool ok_ = false;
  bool done_ = false;
};

// The reader and writer it returns keep references to source and destination, so those must live
// longer than they do.
class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(int level) : level_(level) {}
  util::Result<std::unique_ptr<fileapi::Reader>> Reader(fileapi::Reader& source) override {
    auto r = std::make_unique<GzipReader>(source);
    if (!r->ok()) return util::Fail("gzip: cannot start reader");
    return std::unique_ptr<fileapi::Reader>(std::move(r));
  }
  util::Result<std::unique_ptr<WriteCloser>> Writer(fileapi::Writer& destination) override {
    auto w = std::make_unique<GzipWriter>(destination, level_);
    if (!w->ok()) return util::Fail("gzip: cannot start writer");
    return std::unique_ptr<WriteCloser>(std::move(w));
  }

 private:
  int level_;
};

// A decompressing reader that owns its file.
class EntryReader final : public fileapi::Reader {
 public:
  EntryReader(std::unique_ptr<FdReader> file, std::unique_ptr<fileapi::Reader> inner)
      : file_(std::move(file)), inner_(std::move(inner)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return inner_ ? inner_->Read(buf) : file_->Read(buf); }

 private:
  std::unique_ptr<FdReader> file_;
  // Null for an uncompressed entry. Declared after file_ so that it is destroyed first, as it
  // reads from *file_ by reference.
  std::unique_ptr<fileapi::Reader> inner_;
};

}  // namespace

std::unique_ptr<Compressor> NewGzipCompressorLevel(int level) { return std::make_unique<GzipCompressor>(level); }
std::unique_ptr<Compressor> NewGzipCompressor() { return NewGzipCompressorLevel(Z_DEFAULT_COMPRESSION); }

std::string KeyHash(std::string_view key) {
  fileapi::StringReader r{std::string(key)};
  return fileapi::HexSHA256(&r).value_or("");
}

std::pair<std::shared_ptr<Cache>, util::Status> NewCache(std::filesystem::path base_path, bool compress,
                                                         std::optional<logger::Logger> log) {
  std::shared_ptr<Cache> c(new Cache());
  if (base_path.empty()) base_path = TempDirectory();
  c->log_ = log.value_or(logger::Nop());
  if (compress) c->compressor_ = NewGzipCompressor();
  c->base_path_ = base_path;
  c->tmp_path_ = base_path / ".tmp";
  // Creating ".tmp" also creates a missing base directory, with the same 0700.
  auto st = MakeDirs(c->tmp_path_, 0700);
  return {c, st};
}

std::unique_ptr<fileapi::Reader> Cache::Open(std::string_view key) {
  log_.Debug("retrieving resource from cache", lg::String("key", key));
  auto path = EntryPath(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_.Error("reading cached file", lg::Err(util::ErrnoError("open " + path.string())));
    log_.Debug("resource not found in cache", lg::String("key", key));
    return nullptr;
  }
  auto file = std::make_unique<FdReader>(fd);
  std::unique_ptr<fileapi::Reader> inner;
  // Nothing in the entry's name tells whether it is compressed, so a directory must be opened with
  // the compress setting it was filled with.
  if (compressor_) {
    auto r = compressor_->Reader(*file);
    if (!r) {
      log_.Error("compressed reader", lg::Err(r.error()));
      return nullptr;
    }
    inner = std::move(*r);
  }
  // Moving the unique_ptr leaves the FdReader at its heap address, so inner's reference to it
  // stays valid.
  return std::make_unique<EntryReader>(std::move(file), std::move(inner));
}

std::optional<std::string> Cache::Get(std::string_view key) {
  auto r = Open(key);
  if (!r) return std::nullopt;
  auto all = fileapi::ReadAll(*r);
  if (!all) {
    log_.Error("reading resource", lg::Err(all.error()));
    return std::nullopt;
  }
  return std::move(*all);
}

void Cache::Set(std::string_view key, std::string_view bytes) {
  Store(key, [&](fileapi::Writer& w) -> util::Status {
    auto n = w.Write(bytes);
    if (!n) return util::Fail(n.error());
    if (*n != bytes.size()) return util::Fail("short write");
    return util::Ok();
  });
}

util::Result<std::pair<int, std::filesystem::path>> Cache::TempFile() {
  util::Error last("creating temp file: no attempt");
  for (int i = 0; i < 10000; ++i) {
    auto name = util::RandHex(5);
    if (!name) return util::Fail(util::Errorf("random name: %w", name.error()));
    auto path = tmp_path_ / ("temp-" + *name);
    // O_EXCL makes a taken name fail rather than be reused, so two writers never share a temporary
    // file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, std::filesystem::path>{fd, path};
    last = util::Errorf("creating file %q: %w", path.string(), util::ErrnoError("open"));
    if (errno != EEXIST) return util::Fail(last);
  }
  return util::Fail(last);
}

void Cache::RemoveTemp(int fd, const std::filesystem::path& path) {
  if (fd >= 0 && ::close(fd) != 0) log_.Warn("closing resource temp file", lg::Err(util::ErrnoError("close")));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log_.Error("writing resource temp file", lg::Err(util::ErrnoError("remove " + path.string())));
}

bool Cache::Store(std::string_view key, const std::function<util::Status(fileapi::Writer&)>& write) {
  // Repeated for each entry, so a directory removed since NewCache, or not creatable then, can
  // come back.
  if (auto s = MakeDirs(tmp_path_, 0700); !s) {
    log_.Error("creating temp path", lg::Err(s.error()), lg::String("path", tmp_path_.string()));
    return false;
  }
  log_.Debug("storing resource in cache", lg::String("key", key));
  auto tmp = TempFile();
  if (!tmp) {
    log_.Error("setting resource to cache", lg::Err(tmp.error()), lg::String("resource", key));
    return false;
  }
  auto [fd, path] = *tmp;
  FdWriter file(fd);
  std::unique_ptr<WriteCloser> w;
  if (compressor_) {
    auto cw = compressor_->Writer(file);
    if (!cw) {
      log_.Error("compressed writer", lg::Err(cw.error()), lg::String("resource", key));
      RemoveTemp(fd, path);
      return false;
    }
    w = std::move(*cw);
  } else {
    w = std::make_unique<NopWriteCloser>(file);
  }
  if (auto s = write(*w); !s) {
    log_.Error("writing resource to cache", lg::Err(s.error()), lg::String("resource", key));
    RemoveTemp(fd, path);
    return false;
  }
  // Close writes what deflate still holds plus the trailer; it must come before fsync, or the file
  // would be an incomplete stream.
  if (auto s = w->Close(); !s) {
    log_.Error("flushing the gzip writer", lg::Err(s.error()), lg::String("resource", key));
    RemoveTemp(fd, path);
    return false;
  }
  // The data has to reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    log_.Error("syncing temp file", lg::Err(util::ErrnoError("fsync")));
    RemoveTemp(fd, path);
    return false;
  }
  if (::close(fd) != 0) {
    log_.Error("closing temp file", lg::Err(util::ErrnoError("close")));
    // The -1 keeps RemoveTemp from closing again: after a failed close the number may already
    // belong to another file.
    RemoveTemp(-1, path);
    return false;
  }
  // The temporary file lies below the base path, normally on the same filesystem, as rename
  // requires. The old entry is replaced in one step, and a reader that has it open goes on reading
  // the old content.
  if (::rename(path.c_str(), EntryPath(key).c_str()) != 0) {
    log_.Error("moving temp file", lg::Err(util::ErrnoError("rename")));
    RemoveTemp(-1, path);
    return false;
  }
  return true;
}

void Cache::Delete(std::string_view key) {
  log_.Debug("deleting resource from cache", lg::String("key", key));
  auto path = EntryPath(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log_.Error("removing cached resource", lg::Err(util::ErrnoError("remove " + path.string())));
}

}  // namespace tavrin::updater::storage::filesystem
