// The four file kinds and their registry.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "zpcapkit/vfs/buffer.h"
#include "zpcapkit/vfs/s2.h"
#include "zpcapkit/vfs/syscalls.h"
#include "zpcapkit/vfs/vfs.h"

namespace tavrin::zpcapkit::vfs {

namespace {

using Clock = std::chrono::system_clock;

// Capture files hold network traffic: readable by the owner's group at most,
// and a symbolic link at the path is refused rather than followed.
constexpr mode_t kMode = 0640;
constexpr int kFlagsCreate = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes the creation fail when the path exists, unlike kFlagsCreate, which truncates the
// old file. FinishDirectIO uses this value again to take O_DIRECT off the open file.
constexpr int kFlagsWithoutDirectIO = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFlagsWithDirectIO = kFlagsWithoutDirectIO | O_DIRECT;
constexpr int kFlagsRead = O_RDONLY | O_CLOEXEC;
constexpr size_t kDefaultBufferSize = 4096;
constexpr size_t kDefaultAlignment = 4096;
constexpr size_t kS2BlockSize = 64 << 10;
constexpr size_t kDioS2BlockSize = 512 << 10;

size_t BufferSize(int64_t n) { return n < 1 ? kDefaultBufferSize : static_cast<size_t>(n); }

// An open file through the package's system calls, with the facade's error
// texts ("write PATH: no space left on device").
class OsFile final : public fileapi::ReadSeekCloser, public fileapi::Writer {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closes a file that was not closed explicitly, such as one whose writer could not be
  // constructed. Close sets fd_ to -1, so the descriptor is not closed twice.
  ~OsFile() override {
    if (fd_ >= 0) package_syscalls->Close(fd_);
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  static util::Result<std::unique_ptr<OsFile>> Open(const std::string& path, int flags, mode_t mode) {
    const int fd = package_syscalls->Open(path.c_str(), flags, mode);
    if (fd < 0) return util::Fail(fileapi::PathFailure("open", path, errno));
    return std::make_unique<OsFile>(fd, path);
  }

  int fd() const { return fd_; }

  util::Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return util::Fail(fileapi::PathFailure("read", path_, EBADF));
    for (;;) {
      const ssize_t n = package_syscalls->Read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Fail(fileapi::PathFailure("read", path_, errno));
    }
  }

  util::Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return util::Fail(fileapi::PathFailure("write", path_, EBADF));
    size_t done = 0;
    // The system may take fewer bytes than asked: if it takes 4096 of 10000, the next call starts
    // at 4096 with 5904 left. On success done equals data.size(), which WriteBuffer::Emit
    // requires.
    while (done < data.size()) {
      const ssize_t n = package_syscalls->Write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Fail(fileapi::PathFailure("write", path_, errno));
      // Without this a call that keeps taking nothing would be repeated forever. Such a call sets
      // no errno, hence the fixed EIO.
      if (n == 0) return util::Fail(fileapi::PathFailure("write", path_, EIO));
      done += static_cast<size_t>(n);
    }
    return done;
  }

  util::Result<int64_t> Seek(int64_t offset, fileapi::Whence whence) override {
    if (fd_ < 0) return util::Fail(fileapi::PathFailure("seek", path_, EBADF));
    const int w = whence == fileapi::Whence::Start ? SEEK_SET : whence == fileapi::Whence::Current ? SEEK_CUR : SEEK_END;
    const off_t at = package_syscalls->Lseek(fd_, static_cast<off_t>(offset), w);
    if (at < 0) return util::Fail(fileapi::PathFailure("seek", path_, errno));
    return static_cast<int64_t>(at);
  }

  util::Status Close() override {
    if (fd_ < 0) return util::Fail(fileapi::PathFailure("close", path_, EBADF));
    const int fd = fd_;
    // Cleared before the call, so that a failed close is not tried again on a number that may
    // already belong to another file. A second Close gets EBADF.
    fd_ = -1;
    if (package_syscalls->Close(fd) != 0) return util::Fail(fileapi::PathFailure("close", path_, errno));
    return util::Ok();
  }

  // 0, or the system's error number.
  int SetStatusFlags(int flags) {
    if (package_syscalls->SetStatusFlags(fd_, flags) != 0) return errno;
    return 0;
  }

  // What the device wants of direct I/O; 4096 for what it does not tell.
  Alignment DirectIO() {
    unsigned offset = 0, memory = 0;
    // A failed query counts as no answer, and whatever values it left are discarded. An offset of
    // 512 with memory 0 gives 512 for both; no answer gives 4096 for both.
    if (package_syscalls->DirectIOAlignment(fd_, &offset, &memory) != 0) offset = memory = 0;
    Alignment a{offset > 0 ? offset : kDefaultAlignment, memory};
    if (a.memory == 0) a.memory = a.offset;
    return a;
  }

 private:
  int fd_;
  std::string path_;
};

// Write of all four writers: on the front buffer, noting whether the bytes
// did not fit (then the buffer was written out during the call).
class BufferedWriter : public WriteFlushCloser {
 public:
  util::Result<size_t> Write(std::string_view data) override {
    // Taken before the write, which changes it. Data that exactly fills the free space stays
    // buffered and does not count: with 100 bytes free, a write of 100 leaves last_flush_ alone
    // and one of 101 moves it.
    const size_t free = front_->Available();
    auto n = front_->Write(data);
    if (!n) return n;
    if (data.size() > free) last_flush_ = Clock::now();
    return n;
  }
  Clock::time_point GetLastFlush() const override { return last_flush_; }

 protected:
  // The derived class sets front_ in its constructor body, because its buffer does not exist yet
  // while this base is built. Write must not run before that.
  BufferedWriter(std::unique_ptr<OsFile> file, Clock::time_point last_flush)
      : w_(std::move(file)), last_flush_(last_flush) {}
  // Closes the file on a failure path; the failure is what the caller reports.
  void Abandon() { (void)w_->Close(); }

  // The end of both direct-I/O kinds: direct I/O off, then the last,
  // usually partial, buffer, then the file. The texts differ by kind.
  util::Status FinishDirectIO(WriteBuffer& last, const char* flags_failed, const char* flush_failed) {
    // With blocks of 4096 bytes, a tail of 904 may be refused under O_DIRECT, so the flag has to
    // go before the flush. Either failure still closes the file, and the result of that close is
    // dropped.
    if (const int err = w_->SetStatusFlags(kFlagsWithoutDirectIO); err != 0) {
      Abandon();
      return util::Fail(util::Errorf(flags_failed, err));
    }
    if (auto st = last.Flush(); !st) {
      Abandon();
      return util::Fail(util::Errorf(flush_failed, st.error()));
    }
    return w_->Close();
  }

  // Held in the base, so that it is built before the buffers and encoders of the derived classes
  // that refer to it, and destroyed after them.
  std::unique_ptr<OsFile> w_;
  WriteBuffer* front_ = nullptr;
  Clock::time_point last_flush_;
};

class DirectWriter final : public BufferedWriter {
 public:
  // Passes a zero time, so GetLastFlush gives the clock's epoch until the first flush or
  // overflowing write. The other three kinds start with the time of creation.
  DirectWriter(std::unique_ptr<OsFile> file, size_t size) : BufferedWriter(std::move(file), {}), bw_(*w_, size) {
    front_ = &bw_;
  }
  util::Status Flush() override {
    // Stamped before the attempt, so the time moves even when the flush fails. S2Writer stamps
    // only after success.
    last_flush_ = Clock::now();
    return bw_.Flush();
  }
  util::Status Close() override {
    if (auto st = Flush(); !st) {
      Abandon();
      return util::Fail(util::Errorf("flush failed: %w", st.error()));
    }
    return w_->Close();
  }

 private:
  WriteBuffer bw_;
};

class DioDirectWriter final : public BufferedWriter {
 public:
  DioDirectWriter(std::unique_ptr<OsFile> file, size_t size)
      : BufferedWriter(std::move(file), Clock::now()), bw_(*w_, size, w_->DirectIO()) {
    front_ = &bw_;
  }
  // Does nothing and reports success, since a partial block should not go out while direct I/O is
  // on. Buffered bytes wait for an overflowing write or for Close, and last_flush_ stays as it
  // was.
  util::Status Flush() override { return util::Ok(); }
  util::Status Close() override {
    return FinishDirectIO(bw_, "Error removing direct io from file status: %d", "flush failed: %w");
  }

 private:
  WriteBuffer bw_;
};

class S2Writer final : public BufferedWriter {
 public:
  S2Writer(std::unique_ptr<OsFile> file, size_t size)
      : BufferedWriter(std::move(file), Clock::now()), s2_(*w_, kS2BlockSize), bw_(s2_, size) {
    front_ = &bw_;
  }
  util::Status Flush() override {
    // The order follows the data: bw_ hands its bytes to the encoder, which then writes its
    // partial block. The other way round, bytes from bw_ could stay pending in the encoder.
    if (auto st = bw_.Flush(); !st) return util::Fail(util::Errorf("failed to flush: %w", st.error()));
    if (auto st = s2_.Flush(); !st) return util::Fail(util::Errorf("failed to flush s2 writer: %w", st.error()));
    last_flush_ = Clock::now();
    return util::Ok();
  }
  util::Status Close() override {
    if (auto st = bw_.Flush(); !st) {
      (void)s2_.Close();
      Abandon();
      return util::Fail(util::Errorf("failed to flush when closing s2 writer: %w", st.error()));
    }
    if (auto st = s2_.Close(); !st) {
      Abandon();
      return util::Fail(util::Errorf("Close failed: %w", st.error()));
    }
    return w_->Close();
  }

 private:
  s2::Encoder s2_;
  WriteBuffer bw_;
};

class DioS2Writer final : public BufferedWriter {
 public:
  // Two buffers surround the encoder. outer_bw_ gathers small writes in ordinary memory, while
  // inner_bw_ gathers the compressed chunks, whose lengths vary, into whole aligned blocks for the
  // device. Both get the requested size, the inner one rounded up to blocks.
  DioS2Writer(std::unique_ptr<OsFile> file, size_t size)
      : BufferedWriter(std::move(file), Clock::now()),
        inner_bw_(*w_, size, w_->DirectIO()),
        s2_(inner_bw_, kDioS2BlockSize),
        outer_bw_(s2_, size) {
    front_ = &outer_bw_;
  }
  util::Status Flush() override { return util::Ok(); }
  util::Status Close() override {
    // The stages are emptied in the order of the data. The encoder's last block and its index land
    // in inner_bw_, so FinishDirectIO can flush that buffer only after the encoder is closed.
    if (auto st = outer_bw_.Flush(); !st) {
      Abandon();
      return util::Fail(util::Errorf("Flush failed: %w", st.error()));
    }
    if (auto st = s2_.Close(); !st) {
      Abandon();
      return util::Fail(util::Errorf("Close failed: %w", st.error()));
    }
    // No blank after the colon in this kind's text.
    return FinishDirectIO(inner_bw_, "Error removing direct io from file status:%d", "Flush failed: %w");
  }

 private:
  WriteBuffer inner_bw_;
  s2::Encoder s2_;
  WriteBuffer outer_bw_;
};

class S2Reader final : public fileapi::ReadSeekCloser {
 public:
  S2Reader(std::unique_ptr<OsFile> file, std::string path)
      : r_(std::move(file)), path_(std::move(path)), rs_(std::make_unique<s2::StreamReader>(*r_)) {}

  // Loads the index; a damaged one leaves a reader without index.
  util::Status Start() {
    // A stream without an index also returns here: the result then holds false, which is not a
    // failure.
    if (auto loaded = rs_->LoadIndex(); loaded) return util::Ok();
    logctl::Warnf("Falling back to S2ReaderNoIndex for %s", path_);
    if (auto at = r_->Seek(0, fileapi::Whence::Start); !at) return util::Fail(at.error());
    // A new reader drops whatever state the failed load left behind. It expects the file at the
    // start of the stream, hence the Seek before it.
    rs_ = std::make_unique<s2::StreamReader>(*r_);
    return util::Ok();
  }

  util::Result<size_t> Read(std::span<char> buf) override {
    auto n = rs_->Read(buf);
    if (!n) return util::Fail(Named(n.error()));
    return n;
  }
  util::Result<int64_t> Seek(int64_t offset, fileapi::Whence whence) override {
    auto at = rs_->Seek(offset, whence);
    if (!at) return util::Fail(Named(at.error()));
    return at;
  }
  util::Status Close() override { return r_->Close(); }

 private:
  util::Error Named(const util::Error& e) const {
    if (e.Is(s2::ErrCorrupt)) return util::Errorf("corrupt S2 stream in %s: %w", path_, e);
    return e;
  }

  std::unique_ptr<OsFile> r_;
  std::string path_;
  std::unique_ptr<s2::StreamReader> rs_;
};

// A writer on a freshly opened file; a buffer that cannot be had is an
// error of the creation, not a crash.
template <class W>
util::Result<std::unique_ptr<WriteFlushCloser>> Make(const std::string& path, int flags, int64_t buffer_size,
                                                     const char* failure) {
  auto f = OsFile::Open(path, flags, kMode);
  if (!f) return util::Fail(util::Errorf(failure, f.error()));
  // The file is already open here. If allocating a buffer throws, the OsFile is destroyed on the
  // way out and its descriptor closed.
  try {
    return std::make_unique<W>(std::move(*f), BufferSize(buffer_size));
  } catch (const std::bad_alloc&) {
    return util::Fail(util::Errorf(failure, util::Error(util::Sprintf("no memory for a buffer of %d bytes",
                                                                         BufferSize(buffer_size)))));
  }
}

util::Result<std::unique_ptr<fileapi::ReadSeekCloser>> OpenPlain(const std::string& path) {
  auto f = OsFile::Open(path, kFlagsRead, 0);
  if (!f) return util::Fail(f.error());
  return std::unique_ptr<fileapi::ReadSeekCloser>(std::move(*f));
}

// Holds no state, so one const object can serve many files. DioDirect overrides Create alone,
// because direct I/O changes how the bytes are written and not how they are read.
class Direct : public Filesystem {
 public:
  util::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& path, int64_t buffer_size) const override {
    return Make<DirectWriter>(path, kFlagsCreate, buffer_size, "create pcap file failed: %w");
  }
  std::string_view Extension() const override { return ""; }
  util::Result<std::unique_ptr<fileapi::ReadSeekCloser>> Open(const std::string& path) const override {
    return OpenPlain(path);
  }
};

class DioDirect final : public Direct {
 public:
  util::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& path, int64_t buffer_size) const override {
    return Make<DioDirectWriter>(path, kFlagsWithDirectIO, buffer_size, "create direct pcapfile failed: %w");
  }
};

class S2 : public Filesystem {
 public:
  util::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& path, int64_t buffer_size) const override {
    return Make<S2Writer>(path, kFlagsCreate, buffer_size, "Create s2 failed: %w");
  }
  std::string_view Extension() const override { return ".s2"; }
  util::Result<std::unique_ptr<fileapi::ReadSeekCloser>> Open(const std::string& path) const override {
    auto f = OsFile::Open(path, kFlagsRead, 0);
    if (!f) return util::Fail(util::Errorf("Open failed: %w", f.error()));
    auto r = std::make_unique<S2Reader>(std::move(*f), path);
    // Start has to run before the reader is handed out, since it loads the index that lets Seek go
    // backwards.
    if (auto st = r->Start(); !st) return util::Fail(st.error());
    return std::unique_ptr<fileapi::ReadSeekCloser>(std::move(r));
  }
};

// Reads as S2 does.
class DioS2 final : public S2 {
 public:
  util::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& path, int64_t buffer_size) const override {
    return Make<DioS2Writer>(path, kFlagsWithDirectIO, buffer_size, "Create directio s2 failed: %w");
  }
};

struct Backend {
  std::string_view name;
  const Filesystem* kind;
};

// Built at the first use, never changed after.
const std::array<Backend, 4>& Backends() {
  // Function-local statics are initialised once, even when several threads arrive together. The
  // table points at them, so a pointer from Lookup stays valid until the statics are destroyed at
  // program exit.
  static const Direct direct;
  static const DioDirect dio_direct;
  static const S2 s2;
  static const DioS2 dio_s2;
  static const std::array<Backend, 4> table{{
      {kDirect, &direct},
      {kDioDirect, &dio_direct},
      {kS2, &s2},
      {kDioS2, &dio_s2},
  }};
  return table;
}

}  // namespace

// Names are compared exactly; an unknown one gives null, which the caller must check.
const Filesystem* Lookup(std::string_view name) {
  for (const Backend& b : Backends())
    if (b.name == name) return b.kind;
  return nullptr;
}

std::span<const std::string_view> Names() {
  // Kept in step with Backends by hand: a kind added there has to be added here too, and both
  // array sizes raised.
  static const std::array<std::string_view, 4> names{kDirect, kDioDirect, kS2, kDioS2};
  return names;
}

}  // namespace tavrin::zpcapkit::vfs
