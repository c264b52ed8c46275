#include "zpcapkit/pcap/pcap.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"

namespace tavrin::zpcapkit::pcap {

namespace {

std::atomic<size_t> g_running{0};

// One thread per running assembly (they are capped), and one shared pool of
// downloads, which every assembly's own limit keeps fair.
vxsync::BlockingPool& AssemblyPool() {
  static vxsync::BlockingPool pool(kMaxAssemblies, kMaxAssemblies, "capture-assembly");
  return pool;
}
vxsync::BlockingPool& DownloadPool() {
  static vxsync::BlockingPool pool(32, 1024, "capture-download");
  return pool;
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// A bounded pipe: writes wait while it is full, reads while it is empty.
class Pipe {
 public:
  explicit Pipe(size_t capacity) : cap_(capacity ? capacity : 1) {}

  util::Status Write(std::string_view data) {
    std::unique_lock lk(mu_);
    while (!data.empty()) {
      cv_.wait(lk, [&] { return read_closed_ || Held() < cap_; });
      if (read_closed_) return util::Fail(ErrClosedPipe);
      size_t n = std::min(cap_ - Held(), data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return util::Ok();
  }
  void CloseWrite(std::optional<util::Error> err) {
    std::lock_guard lk(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  util::Result<size_t> Read(std::span<char> out) {
    if (out.empty()) return size_t{0};
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return read_closed_ || Held() > 0 || write_closed_; });
    if (read_closed_) return util::Fail(ErrClosedPipe);
    if (Held() == 0) {
      if (write_err_) return util::Fail(*write_err_);
      return size_t{0};
    }
    size_t n = std::min(out.size(), Held());
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > cap_ / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    cv_.notify_all();
    return n;
  }
  void CloseRead() {
    std::lock_guard lk(mu_);
    read_closed_ = true;
    buf_.clear();
    pos_ = 0;
    cv_.notify_all();
  }

 private:
  size_t Held() const { return buf_.size() - pos_; }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t pos_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<util::Error> write_err_;
};

// Checks a piece's decompressed bytes as they come: its own header against
// the capture's, every record within the snaplen, the length against its
// index entry; hands the records on.
class PieceChecker {
 public:
  PieceChecker(const index::ZIPLocation& loc) : loc_(loc) {}

  // The bytes of `data` to write out (the piece's header is kept back).
  util::Result<std::string_view> Feed(std::string_view data) {
    total_ += static_cast<int64_t>(data.size());
    if (total_ > loc_.UncompressedLength)
      return util::Fail(util::Sprintf("segment %s longer than its index entry", loc_.File));
    if (header_.size() < kHeaderSize) {
      size_t n = std::min(kHeaderSize - header_.size(), data.size());
      header_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (header_.size() == kHeaderSize)
        if (auto st = CheckHeader(); !st) return util::Fail(st.error());
    }
    std::string_view rest = data;
    while (!rest.empty()) {
      if (payload_left_ > 0) {
        size_t n = std::min<size_t>(payload_left_, rest.size());
        payload_left_ -= n;
        rest.remove_prefix(n);
        continue;
      }
      size_t n = std::min(size_t{16} - record_.size(), rest.size());
      record_.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (record_.size() == 16) {
        uint32_t incl = Le32(reinterpret_cast<const unsigned char*>(record_.data()) + 8);
        if (incl > kSnapLen) return util::Fail(Mismatch());
        payload_left_ = incl;
        record_.clear();
      }
    }
    return data;
  }
  // After the last byte.
  util::Status Finish() const {
    if (header_.size() < kHeaderSize)
      return util::Fail(util::Errorf("Failed to decompress segment: %w", fileapi::ErrUnexpectedEOF));
    if (total_ < loc_.UncompressedLength)
      return util::Fail(util::Sprintf("segment %s shorter than its index entry", loc_.File));
    if (payload_left_ > 0 || !record_.empty())
      return util::Fail(util::Sprintf("segment %s ends inside a packet record", loc_.File));
    return util::Ok();
  }

 private:
  std::string Mismatch() const { return util::Sprintf("segment %s header does not match the capture header", loc_.File); }
  util::Status CheckHeader() const {
    const auto* p = reinterpret_cast<const unsigned char*>(header_.data());
    // Another time unit, byte order or link type would be misread silently
    // by every reader of the joined capture.
    if (Le32(p) != 0xA1B2C3D4 || Le16(p + 4) != 2 || Le16(p + 6) != 4 || Le32(p + 20) != 1)
      return util::Fail(Mismatch());
    return util::Ok();
  }

  const index::ZIPLocation& loc_;
  int64_t total_ = 0;
  std::string header_;
  std::string record_;
  uint64_t payload_left_ = 0;
};

// A stream decoder: zstd or raw DEFLATE, chosen by the first bytes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes `in` (all of it, unless the stream ended), calling `out` with
  // every piece of output.
  virtual util::Status Decode(std::string_view in, const std::function<util::Status(std::string_view)>& out) = 0;
  virtual bool Ended() const = 0;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  util::Status Init() {
    if (!d_) return util::Fail("zstd: cannot create decoder");
    size_t rc = ZSTD_initDStream(d_);
    if (ZSTD_isError(rc)) return util::Fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    return util::Ok();
  }
  util::Status Decode(std::string_view in, const std::function<util::Status(std::string_view)>& out) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{buf_, sizeof buf_, 0};
      size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
      if (ZSTD_isError(rc)) return util::Fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
      ended_ = rc == 0;
      if (ob.pos > 0)
        if (auto st = out(std::string_view(buf_, ob.pos)); !st) return st;
    }
    // Output the decoder still holds for input already given.
    while (!ended_) {
      ZSTD_outBuffer ob{buf_, sizeof buf_, 0};
      ZSTD_inBuffer none{nullptr, 0, 0};
      size_t rc = ZSTD_decompressStream(d_, &ob, &none);
      if (ZSTD_isError(rc)) return util::Fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
      ended_ = rc == 0;
      if (ob.pos == 0) break;
      if (auto st = out(std::string_view(buf_, ob.pos)); !st) return st;
    }
    return util::Ok();
  }
  bool Ended() const override { return ended_; }

 private:
  ZSTD_DStream* d_;
  bool ended_ = false;
  char buf_[64 * 1024];
};

class DeflateDecoder final : public Decoder {
 public:
  DeflateDecoder() { std::memset(&z_, 0, sizeof z_); }
  ~DeflateDecoder() override {
    if (init_) inflateEnd(&z_);
  }
  util::Status Init() {
    if (inflateInit2(&z_, -15) != Z_OK) return util::Fail("flate: cannot create decoder");
    init_ = true;
    return util::Ok();
  }
  util::Status Decode(std::string_view in, const std::function<util::Status(std::string_view)>& out) override {
    if (ended_) return util::Ok();  // what follows the stream's end is not part of it
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf_);
      z_.avail_out = sizeof buf_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return util::Fail(std::string("flate: ") + (z_.msg ? z_.msg : "corrupt input"));
      size_t n = sizeof buf_ - z_.avail_out;
      if (n > 0)
        if (auto st = out(std::string_view(buf_, n)); !st) return st;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return util::Ok();
  }
  bool Ended() const override { return ended_; }

 private:
  z_stream z_;
  bool init_ = false;
  bool ended_ = false;
  char buf_[64 * 1024];
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class PieceState { kWaiting, kRunning, kDone, kFailed };

struct Assembly : std::enable_shared_from_this<Assembly> {
  Assembly(std::vector<index::ZIPLocation> l, bool h, std::shared_ptr<objectstore::ObjectStore> s, Options o)
      : locs(std::move(l)), header(h), store(std::move(s)), opt(std::move(o)), pipe(opt.pipe_capacity),
        state(locs.size(), PieceState::kWaiting) {}

  std::vector<index::ZIPLocation> locs;
  bool header;
  std::shared_ptr<objectstore::ObjectStore> store;
  Options opt;
  Pipe pipe;
  std::filesystem::path dir;

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<PieceState> state;
  size_t current = 0;  // the piece being written
  size_t next = 0;     // the next piece to download
  size_t in_flight = 0;
  std::optional<util::Error> failure;
  bool finished = false;
  std::stop_source stop;

  void Log(const std::string& line) {
    if (opt.log)
      opt.log(line);
    else
      logctl::Infof("%s", line);
  }

  std::filesystem::path PieceFile(size_t i) const { return dir / util::Sprintf("segment_%03d.pcap", i); }

  void Cancel() {
    pipe.CloseRead();
    stop.request_stop();
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void WaitFinished() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished; });
  }

  // Starts the downloads the window and the parallel limit allow (mu held).
  void Schedule() {
    while (next < locs.size() && next < current + std::max<size_t>(opt.window, 1) &&
           in_flight < std::max<size_t>(opt.parallel, 1) && !failure && !stop.stop_requested()) {
      size_t i = next++;
      state[i] = PieceState::kRunning;
      ++in_flight;
      auto self = shared_from_this();
      auto st = DownloadPool().Post([self, i] {
        self->Downloaded(i, self->Download(i));
        // The stores sign and speak TLS here: the thread's OpenSSL state goes
        // back after each download, since the pool's threads outlive
        // OpenSSL's own clean-up at exit.
        OPENSSL_thread_stop();
      });
      if (!st) {
        --in_flight;
        state[i] = PieceState::kFailed;
        failure = st.error();
        stop.request_stop();
      }
    }
  }

  void Downloaded(size_t i, util::Status st) {
    std::lock_guard lk(mu);
    --in_flight;
    state[i] = st ? PieceState::kDone : PieceState::kFailed;
    if (!st && !failure) {
      failure = st.error();
      stop.request_stop();
    }
    Schedule();
    cv.notify_all();
  }

  util::Status Download(size_t i) {
    const auto& loc = locs[i];
    const std::string final_name = PieceFile(i).string();
    const std::string tmp = final_name + ".tmp";
    const size_t tries = std::max<size_t>(opt.retry_waits.size(), 1);
    std::optional<util::Error> last;
    for (size_t k = 0; k < tries; ++k) {
      if (stop.stop_requested()) {
        last = util::Error("download canceled");
        break;
      }
      auto attempt = [&]() -> util::Status {
        auto dest = objectstore::FileDestination::Create(tmp);
        if (!dest) return util::Fail(util::Errorf("Failed to write pcap buffer: %w", dest.error()));
        objectstore::CallContext ctx;
        ctx.canceled = [tok = stop.get_token()] { return tok.stop_requested(); };
        auto n = store->ReadRangeInto(ctx, loc.File, loc.Offset, loc.CompressedLength, **dest);
        if (!n) return util::Fail(util::Sprintf("Failed to read range: %v", n.error()));
        if (*n != loc.CompressedLength)
          return util::Fail(util::Sprintf("Failed to read range: %d of %d bytes", *n, loc.CompressedLength));
        Log(util::Sprintf("Wrote %d bytes to %s", *n, final_name));
        return util::Ok();
      };
      auto st = attempt();
      if (st) {
        last.reset();
        break;
      }
      last = st.error();
      Log(util::Sprintf("Retrying download: %v", *last));
      std::unique_lock lk(mu);
      cv.wait_for(lk, stop.get_token(), opt.retry_waits[std::min(k, opt.retry_waits.size() - 1)],
                  [] { return false; });
    }
    if (last) {
      Log(util::Sprintf("Download failed: %v", *last));
      return util::Fail(*last);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, final_name, ec);
    if (ec) return util::Fail(util::Errorf("Failed to rename pcap %s: %w", final_name, util::Error(ec.message())));
    return util::Ok();
  }

  util::Status CopyPiece(size_t i) {
    const auto& loc = locs[i];
    const std::string name = PieceFile(i).string();
    Fd f;
    f.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return util::Fail(util::ErrnoError("open " + name));
    Log(util::Sprintf("Reading segment: %s", name));
    std::string chunk(64 * 1024, '\0');
    std::unique_ptr<Decoder> dec;
    PieceChecker check(loc);
    auto emit = [&](std::string_view out) -> util::Status {
      auto pass = check.Feed(out);
      if (!pass) return util::Fail(pass.error());
      if (pass->empty()) return util::Ok();
      return pipe.Write(*pass);
    };
    std::string first;  // bytes kept until the codec is known
    for (;;) {
      if (stop.stop_requested()) return util::Fail("capture assembly stopped");
      ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::Errorf("Failed to decompress segment: %w", util::ErrnoError("read " + name)));
      }
      std::string_view in(chunk.data(), static_cast<size_t>(n));
      if (!dec) {
        first.append(in);
        if (n > 0 && first.size() < 4) continue;
        if (first.size() < 4)
          return util::Fail(util::Errorf("Failed to decompress segment: %w", fileapi::ErrUnexpectedEOF));
        if (std::memcmp(first.data(), kZstdMagic, 4) == 0) {
          auto z = std::make_unique<ZstdDecoder>();
          if (auto st = z->Init(); !st) return util::Fail(util::Errorf("Failed to decompress segment: %w", st.error()));
          dec = std::move(z);
        } else {
          auto z = std::make_unique<DeflateDecoder>();
          if (auto st = z->Init(); !st) return util::Fail(util::Errorf("Failed to decompress segment: %w", st.error()));
          dec = std::move(z);
        }
        in = first;
      }
      if (n == 0) break;
      if (auto st = dec->Decode(in, emit); !st) {
        const auto& e = st.error();
        if (e.Is(ErrClosedPipe) || e.Message().starts_with("segment ")) return st;
        return util::Fail(util::Errorf("Failed to decompress segment: %w", e));
      }
    }
    if (!dec->Ended())
      return util::Fail(util::Errorf("Failed to decompress segment: %w", fileapi::ErrUnexpectedEOF));
    if (auto st = check.Finish(); !st) return st;
    std::error_code ec;
    std::filesystem::remove(name, ec);
    return util::Ok();
  }

  util::Status WritePieces() {
    for (size_t i = 0; i < locs.size(); ++i) {
      {
        std::unique_lock lk(mu);
        current = i;
        Schedule();
        // Woken by the download's end, a failure or the reader's close.
        cv.wait(lk, [&] { return state[i] == PieceState::kDone || failure || stop.stop_requested(); });
        if (failure) return util::Fail(*failure);
        if (state[i] != PieceState::kDone) return util::Fail(ErrClosedPipe);
      }
      if (auto st = CopyPiece(i); !st) return st;
    }
    return util::Ok();
  }

  void Run() {
    std::optional<util::Error> err;
    auto st = [&]() -> util::Status {
      if (header)
        if (auto w = pipe.Write(CaptureHeader()); !w) return w;
      if (locs.empty()) return util::Ok();
      std::filesystem::path root = opt.temp_root;
      if (root.empty()) {
        std::error_code ec;
        root = std::filesystem::temp_directory_path(ec);
        if (ec) root = "/tmp";
      }
      std::string tmpl = (root / "pcapXXXXXX").string();
      if (!::mkdtemp(tmpl.data())) return util::Fail(util::ErrnoError("mkdtemp " + tmpl));
      dir = tmpl;
      return WritePieces();
    }();
    {
      std::unique_lock lk(mu);
      // The first failure is the stream's error, not the stop it caused.
      if (!st && !failure) failure = st.error();
      if (failure) err = failure;
      stop.request_stop();
      cv.wait(lk, [&] { return in_flight == 0; });
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) logctl::Warnf("capture assembly: removing %s: %v", dir.string(), ec.message());
    }
    if (err) Log(util::Sprintf("Capture assembly failed: %v", *err));
    pipe.CloseWrite(err);
    g_running.fetch_sub(1);
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
};

class Stream final : public fileapi::ReadCloser {
 public:
  explicit Stream(std::shared_ptr<Assembly> a) : a_(std::move(a)) {}
  ~Stream() override { (void)Close(); }
  util::Result<size_t> Read(std::span<char> buf) override { return a_->pipe.Read(buf); }
  util::Status Close() override {
    if (closed_) return util::Ok();
    closed_ = true;
    a_->Cancel();
    a_->WaitFinished();
    return util::Ok();
  }

 private:
  std::shared_ptr<Assembly> a_;
  bool closed_ = false;
};

}  // namespace

std::string CaptureHeader() {
  static const unsigned char h[kHeaderSize] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                               0,    0,    0,    0,    0, 0, 1, 0, 1, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(h), kHeaderSize);
}

OsReader::OsReader(std::vector<index::ZIPLocation> locs, bool write_pcap_header,
                   std::shared_ptr<objectstore::ObjectStore> store, Options options)
    : locs_(std::move(locs)), write_pcap_header_(write_pcap_header), store_(std::move(store)),
      options_(std::move(options)) {}

int64_t OsReader::Size() const {
  int64_t sum = 0;
  for (const auto& l : locs_) sum += l.UncompressedLength - static_cast<int64_t>(kHeaderSize);
  if (sum > 0 && write_pcap_header_) sum += static_cast<int64_t>(kHeaderSize);
  return sum;
}

util::Result<std::unique_ptr<fileapi::ReadCloser>> OsReader::Open() {
  size_t n = g_running.load();
  do {
    if (n >= kMaxAssemblies) return util::Fail(ErrTooManyAssemblies);
  } while (!g_running.compare_exchange_weak(n, n + 1));
  auto a = std::make_shared<Assembly>(locs_, write_pcap_header_, store_, options_);
  auto st = AssemblyPool().Post([a] { a->Run(); });
  if (!st) {
    g_running.fetch_sub(1);
    return util::Fail(st.error());
  }
  return std::unique_ptr<fileapi::ReadCloser>(std::make_unique<Stream>(a));
}

size_t RunningAssemblies() { return g_running.load(); }

}  // namespace tavrin::zpcapkit::pcap
