/*
 * Checks the file kinds of vfs.h by writing record data through them, reading it back and
 * comparing, with the size, mode, error text and log lines of the real files looked at on the way.
 * The fixtures give a test its own scratch directory, and the parameterised ones run a test body
 * once for each kind, skipping the direct-I/O kinds where O_DIRECT is refused. Failures come from
 * a SysCalls object swapped into the global package_syscalls, which a guard puts back at the end
 * of the scope. The last part compares the S2 kinds with a reference implementation, first through
 * committed files and then through a helper program if it was built.
 */
#include "zpcapkit/vfs/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "zpcapkit/vfs/syscalls.h"
#include "zpcapkit/vfs/testsupport.h"

namespace tavrin::zpcapkit::vfs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testsupport::ExpectForwardOnly;
using testsupport::Records;

// A scratch directory, on a filesystem that takes O_DIRECT when one can be
// found: the build tree first (the tests run there), then TMPDIR. tmpfs
// refuses O_DIRECT with EINVAL; the direct-I/O cases are then skipped.
class Scratch {
 public:
  // Tries the bases in order and settles on the first where a probe file opens with O_DIRECT.
  // Where none does, the directory made in the first usable base is kept, with direct_io_ still
  // false, so the plain kinds can run all the same.
  Scratch() {
    std::vector<fs::path> bases{fs::current_path()};
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Otherwise its template would be a relative path, under the
    // current directory once more.
    bases.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    for (const auto& base : bases) {
      std::string tmpl = (base / "vfs-XXXXXX").string();
      // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. A base that
      // cannot be written to is passed over and leaves no entry in reason_.
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      const fs::path dir = tmpl;
      const int fd = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0600);
      if (fd >= 0) {
        ::close(fd);
        fs::remove(dir / "probe");
        path_ = dir;
        direct_io_ = true;
        return;
      }
      reason_ += "O_DIRECT refused in " + base.string() + " (" + std::strerror(errno) + "); ";
      if (path_.empty()) {
        path_ = dir;
      } else {
        // An earlier base already supplied the fallback, so this second refused directory is
        // dropped at once.
        fs::remove_all(dir);
      }
    }
    if (path_.empty()) throw std::runtime_error("no scratch directory");
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing, as an exception leaving a
    // destructor would end the program.
    fs::remove_all(path_, ec);
  }
  // Gives a string, not a path, so the result can be joined directly to the expected error texts.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  bool direct_io() const { return direct_io_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path path_;
  bool direct_io_ = false;
  // Collects one entry for each base that refused O_DIRECT; it becomes the skip message of the
  // direct-I/O tests.
  std::string reason_;
};

bool IsDio(std::string_view kind) { return kind == kDioDirect || kind == kDioS2; }

// System calls that fail on cue; everything else reaches the real file.
class FaultCalls : public SysCalls {
 public:
  // Zero lets the call through to the real file; another value makes it fail with that errno. The
  // fields can be set at any point of a test, so a file can be created normally and fail later.
  int open_errno = 0;
  int write_errno = 0;  // every write from now on
  int setfl_errno = 0;
  int close_errno = 0;  // the file is closed all the same
  int align_errno = 0;
  // Counts only the writes passed on to the system, not those failed on cue.
  int writes = 0;

  // Fails before the real open, so no file appears at the path.
  int Open(const char* path, int flags, mode_t mode) override {
    if (open_errno != 0) return Fail(open_errno);
    return SysCalls::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (write_errno != 0) return Fail(write_errno);
    ++writes;
    return SysCalls::Write(fd, buf, n);
  }
  int SetStatusFlags(int fd, int flags) override {
    if (setfl_errno != 0) return Fail(setfl_errno);
    return SysCalls::SetStatusFlags(fd, flags);
  }
  int DirectIOAlignment(int fd, unsigned* offset, unsigned* memory) override {
    if (align_errno != 0) return Fail(align_errno);
    return SysCalls::DirectIOAlignment(fd, offset, memory);
  }
  // Closes the real descriptor first and only then reports the failure; failing early would leak a
  // descriptor for each such case.
  int Close(int fd) override {
    const int r = SysCalls::Close(fd);
    if (close_errno != 0) return Fail(close_errno);
    return r;
  }

 private:
  // Follows the system-call convention, -1 with the cause in errno, so the code under test builds
  // its message as it would for a real failure.
  static int Fail(int err) {
    errno = err;
    return -1;
  }
};

// Swaps package_syscalls for the length of a scope. Declare it after the calls object it points
// to: destruction runs in reverse, so the old pointer is back before that object is gone, also
// when an ASSERT leaves the test early.
class InjectCalls {
 public:
  explicit InjectCalls(SysCalls* calls) : saved_(package_syscalls) { package_syscalls = calls; }
  ~InjectCalls() { package_syscalls = saved_; }

 private:
  SysCalls* saved_;
};

class Kinds : public ::testing::Test {
 protected:
  void RequireDirectIO() const {
    if (!dir_.direct_io()) GTEST_SKIP() << dir_.reason();
  }
  // For instance, kind "s2" with stem "full" gives full-s2.s2 in the scratch directory. The kind
  // must be a registered one, as the result of Lookup is dereferenced unchecked.
  std::string PathFor(std::string_view kind, std::string_view stem = "cap") const {
    return dir_ / (std::string(stem) + "-" + std::string(kind) + std::string(Lookup(kind)->Extension()));
  }
  // Uses EXPECT, since ASSERT needs a function returning void. On failure it records the message
  // and gives nullptr, which the caller has to test. The default size 0 asks for the 4096-byte
  // buffer.
  std::unique_ptr<WriteFlushCloser> MustCreate(std::string_view kind, const std::string& path, int64_t size = 0) {
    auto w = Lookup(kind)->Create(path, size);
    EXPECT_TRUE(w) << kind << ": " << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }
  // A failure to open or read is recorded here and gives "", so the caller's comparison with
  // non-empty data fails as well.
  std::string ReadBack(std::string_view kind, const std::string& path) {
    auto r = Lookup(kind)->Open(path);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    auto all = fileapi::ReadAll(**r);
    EXPECT_TRUE(all) << all.error().Message();
    EXPECT_TRUE((*r)->Close());
    return all ? *all : "";
  }
  // Writes the whole source in pieces and closes.
  void WriteAll(std::string_view kind, const std::string& path, const std::string& source, int64_t size = 0) {
    auto w = MustCreate(kind, path, size);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(source));
    ASSERT_TRUE(w->Close());
  }

  // A new directory for each test, so names can repeat between tests even for the kinds that
  // refuse an existing file. Within one test, those kinds need a new name for each file.
  Scratch dir_;
};

// One kind a test: the direct-I/O kinds are skipped, with the reason, where
// no filesystem at hand takes O_DIRECT.
class EachKind : public Kinds, public ::testing::WithParamInterface<std::string_view> {
 protected:
  void SetUp() override {
    if (IsDio(GetParam()) && !dir_.direct_io()) GTEST_SKIP() << dir_.reason();
  }
};
// A suite of its own, because googletest binds parameters to a suite: this one is instantiated
// with just the two compressed kinds.
class EachS2Kind : public EachKind {};

// googletest accepts only letters, digits and underscores in a test name, so a kind named with a
// hyphen or a dot would need translating here.
std::string KindName(const ::testing::TestParamInfo<std::string_view>& info) { return std::string(info.param); }

// Takes the parameters from the registry itself, so a kind added to the table runs through these
// tests without a change here.
INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, ::testing::ValuesIn(Names()), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, EachS2Kind, ::testing::Values(kS2, kDioS2), KindName);

// Gives -1 when the file cannot be examined, which no expected size equals, so a missing file is
// not mistaken for an empty one.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

TEST(Registry, HoldsTheFourKinds) {
  struct Case {
    std::string_view name;
    std::string_view extension;
  } cases[] = {{"direct", ""}, {"dio_direct", ""}, {"s2", ".s2"}, {"dio_s2", ".s2"}};
  ASSERT_EQ(Names().size(), std::size(cases));
  // Compares by position, so the order of the table is checked along with its content.
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(Names()[k], cases[k].name);
    const Filesystem* kind = Lookup(cases[k].name);
    ASSERT_NE(kind, nullptr) << cases[k].name;
    EXPECT_EQ(kind->Extension(), cases[k].extension) << cases[k].name;
  }
  // Lookup matches the whole name exactly: other case, an empty name and a trailing space all find
  // nothing.
  EXPECT_EQ(Lookup("S2"), nullptr);
  EXPECT_EQ(Lookup(""), nullptr);
  EXPECT_EQ(Lookup("s2 "), nullptr);
}

TEST_P(EachKind, LastFlushStartsAtCreationExceptForDirect) {
  const std::string_view kind = GetParam();
  {
    // The two clock readings bracket the creation, so the writer's own reading has to lie between
    // them, ends included.
    const auto before = Clock::now();
    auto w = MustCreate(kind, PathFor(kind));
    const auto after = Clock::now();
    ASSERT_TRUE(w);
    if (kind == kDirect) {
      EXPECT_EQ(w->GetLastFlush(), Clock::time_point{});
    } else {
      EXPECT_GE(w->GetLastFlush(), before) << kind;
      EXPECT_LE(w->GetLastFlush(), after) << kind;
    }
    EXPECT_TRUE(w->Close());
  }
}

// A write that exactly fills the buffer leaves the last flush alone; one
// byte more writes the buffer out and sets it. That also shows the size: a
// size below 1 is 4096.
TEST_P(EachKind, BufferSizeAndLastFlush) {
  struct Case {
    int64_t asked;
    size_t capacity;
    bool plain_only;  // the direct-I/O buffers are whole device blocks
  } cases[] = {{0, 4096, false}, {-3, 4096, false}, {4096, 4096, false}, {1000, 1000, true}, {8192, 8192, false}};
  const std::string data = Records(9000, 1);
  const std::string_view kind = GetParam();
  {
    for (const auto& c : cases) {
      // A buffer of 1000 bytes is not a whole number of device blocks, so the expected capacity
      // would not hold for the direct-I/O kinds.
      if (c.plain_only && IsDio(kind)) continue;
      const std::string path = PathFor(kind, "size" + std::to_string(c.asked));
      auto w = MustCreate(kind, path, c.asked);
      ASSERT_TRUE(w);
      const auto start = w->GetLastFlush();
      ASSERT_TRUE(w->Write(std::string_view(data).substr(0, c.capacity - 10)));
      ASSERT_TRUE(w->Write(std::string_view(data).substr(c.capacity - 10, 10)));
      EXPECT_EQ(w->GetLastFlush(), start) << kind << " " << c.asked << ": the buffer is exactly full";
      // The next check wants a strictly later time. Without the pause, creation and write-out
      // could fall on the same clock reading and the check would fail by chance.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(w->Write(std::string_view(data).substr(c.capacity, 1)));
      EXPECT_GT(w->GetLastFlush(), start) << kind << " " << c.asked << ": one byte more";
      ASSERT_TRUE(w->Close());
      EXPECT_EQ(ReadBack(kind, path), data.substr(0, c.capacity + 1)) << kind;
    }
  }
}

TEST_P(EachKind, DirectIOKindsRefuseAnExistingFileOthersTruncateIt) {
  const std::string_view kind = GetParam();
  {
    const std::string path = PathFor(kind);
    {
      std::ofstream(path) << std::string(100000, 'x');
    }
    auto w = Lookup(kind)->Create(path, 0);
    // The direct-I/O kinds must fail here and leave all 100000 bytes in place, so their part ends
    // with the return; the lines after it are for the kinds that truncate.
    if (IsDio(kind)) {
      ASSERT_FALSE(w) << kind;
      const std::string prefix = kind == kDioDirect ? "create direct pcapfile failed: " : "Create directio s2 failed: ";
      EXPECT_EQ(w.error().Message(), prefix + "open " + path + ": file exists");
      EXPECT_EQ(FileSize(path), 100000) << kind << ": left as it was";
      return;
    }
    ASSERT_TRUE(w) << kind;
    // Checked before the first write: Create itself empties the file, so no tail of the old 100000
    // bytes can outlive the five new ones.
    EXPECT_EQ(FileSize(path), 0) << kind;
    ASSERT_TRUE((*w)->Write("short"));
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(ReadBack(kind, path), "short") << kind;
  }
}

// Capture files hold traffic: 0640 whatever the umask lets through, and a
// symbolic link planted at the path is neither followed nor truncated.
TEST_P(EachKind, NewFilesAreForTheGroupAtMostAndLinksAreRefused) {
  // With a umask of 0 the file's mode is exactly the one Create asked for; a usual umask could
  // hide a mode that is too wide. The umask belongs to the whole process, so the destructor
  // restores it even when an ASSERT returns early.
  struct OpenUmask {
    mode_t saved = ::umask(0);
    ~OpenUmask() { ::umask(saved); }
  } umask_guard;
  const std::string_view kind = GetParam();
  {
    const std::string path = PathFor(kind);
    auto w = MustCreate(kind, path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Close());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << kind;

    const std::string target = dir_ / ("target-" + std::string(kind));
    {
      std::ofstream(target) << "keep";
    }
    const std::string link = PathFor(kind, "link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto refused = Lookup(kind)->Create(link, 0);
    ASSERT_FALSE(refused) << kind;
    // Exclusive creation already fails on the link itself, as something that exists at the path.
    // The other kinds open without following links, and the system reports that as too many levels
    // of symbolic links.
    EXPECT_NE(refused.error().Message().find(IsDio(kind) ? "file exists" : "too many levels of symbolic links"),
              std::string::npos)
        << refused.error().Message();
    EXPECT_EQ(testing::ReadFile(target), "keep") << kind;
  }
}

TEST_F(Kinds, DirectIOFlushWritesNothing) {
  RequireDirectIO();
  const std::string data = Records(1000, 2);
  for (auto kind : {kDioDirect, kDioS2}) {
    const std::string path = PathFor(kind);
    auto w = MustCreate(kind, path);
    ASSERT_TRUE(w);
    const auto start = w->GetLastFlush();
    // The 1000 bytes fit the default 4096-byte buffer, so nothing is written out by the Write
    // itself and the checks below show the effect of Flush alone.
    ASSERT_TRUE(w->Write(data));
    ASSERT_TRUE(w->Flush());
    EXPECT_EQ(FileSize(path), 0) << kind;
    EXPECT_EQ(w->GetLastFlush(), start) << kind;
    ASSERT_TRUE(w->Close());
    EXPECT_GT(FileSize(path), 0) << kind;
    EXPECT_EQ(ReadBack(kind, path), data) << kind;
  }
  // The plain kinds' Flush does write: the bytes are in the file.
  const std::string path = PathFor(kDirect);
  auto w = MustCreate(kDirect, path);
  ASSERT_TRUE(w->Write(data));
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(FileSize(path), static_cast<int64_t>(data.size()));
  // A new "direct" writer starts at the zero time, so any other value must have been set by this
  // Flush.
  EXPECT_NE(w->GetLastFlush(), Clock::time_point{});
  ASSERT_TRUE(w->Close());
}

// Every kind gives back what was written, whatever the pieces: small ones,
// ones larger than the buffer from aligned memory (straight through) and from
// unaligned memory, with flushes between.
TEST_P(EachKind, GiveBackWhatWasWritten) {
  const std::string source = Records(3 << 20, 3);
  // A page-aligned copy, from which the direct-I/O writers may write the
  // whole blocks of a large write straight through, and one a byte off.
  using Memory = std::unique_ptr<char, decltype(&std::free)>;
  // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB is 768 pages. The
  // shifted copy gets one page more, which keeps the size a multiple and leaves room for the byte
  // it is moved by.
  Memory aligned(static_cast<char*>(std::aligned_alloc(4096, source.size())), &std::free);
  Memory shifted(static_cast<char*>(std::aligned_alloc(4096, source.size() + 4096)), &std::free);
  std::memcpy(aligned.get(), source.data(), source.size());
  std::memcpy(shifted.get() + 1, source.data(), source.size());
  struct Pattern {
    const char* name;
    int64_t buffer;
    std::function<void(WriteFlushCloser&)> write;
  } patterns[] = {
      {"small pieces", 0,
       [&](WriteFlushCloser& w) {
         // The fixed seed makes every run cut the same pieces, of 1 to 3000 bytes, with a flush
         // after about one in fifty. The minimum trims the last piece to what is left.
         std::mt19937 rng(1);
         for (size_t at = 0; at < source.size();) {
           const size_t n = std::min<size_t>(1 + rng() % 3000, source.size() - at);
           ASSERT_TRUE(w.Write(std::string_view(source).substr(at, n)));
           if (rng() % 50 == 0) {
             ASSERT_TRUE(w.Flush());
           }
           at += n;
         }
       }},
      {"a large aligned write and a tail", 65536,
       [&](WriteFlushCloser& w) {
         // Its whole blocks go straight through, the part of a block after them is buffered.
         ASSERT_TRUE(w.Write(std::string_view(aligned.get(), source.size() - 1000)));
         // With 4096-byte blocks, the first write of 3,144,728 bytes is 767 whole blocks and 3,096
         // bytes over; these 1000 bytes bring the rest to exactly one block.
         ASSERT_TRUE(w.Write(std::string_view(aligned.get() + source.size() - 1000, 1000)));
       }},
      {"unaligned large writes", 10000,
       [&](WriteFlushCloser& w) {
         ASSERT_TRUE(w.Write(std::string_view(shifted.get() + 1, 4097)));
         // Starts 4098 bytes into the aligned memory, so it is off any block boundary as well, and
         // it comes while the first 4097 bytes may still be buffered.
         ASSERT_TRUE(w.Write(std::string_view(shifted.get() + 1 + 4097, source.size() - 4097)));
       }},
  };
  const std::string_view kind = GetParam();
  {
    int n = 0;
    for (const auto& p : patterns) {
      const std::string path = PathFor(kind, "pattern" + std::to_string(n++));
      auto w = MustCreate(kind, path, p.buffer);
      ASSERT_TRUE(w);
      p.write(*w);
      ASSERT_TRUE(w->Close()) << kind << " " << p.name;
      // Compares inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both 3 MiB
      // strings on a mismatch.
      EXPECT_TRUE(ReadBack(kind, path) == source) << kind << " " << p.name;
    }
  }
}

TEST_F(Kinds, PlainFilesOpenAsTheyAre) {
  const std::string source = Records(20000, 4);
  WriteAll(kDirect, PathFor(kDirect), source);
  // Opens through the other uncompressed kind than the one that wrote the file: both store the
  // bytes as they are, so either can read them.
  auto r = Lookup(kDioDirect)->Open(PathFor(kDirect));
  ASSERT_TRUE(r);
  // Seek gives the resulting position from the start: 100 back from the end of 20000 is 19900.
  ASSERT_EQ(*(*r)->Seek(-100, fileapi::Whence::End), 19900);
  std::string got(100, '\0');
  ASSERT_TRUE(fileapi::ReadFull(**r, got));
  EXPECT_EQ(got, source.substr(19900));
  auto missing = Lookup(kDirect)->Open(dir_ / "none");
  ASSERT_FALSE(missing);
  // The slash binds tighter than the plus signs, so the path is formed first and then joined to
  // the text.
  EXPECT_EQ(missing.error().Message(), "open " + dir_ / "none" + ": no such file or directory");
}

// Random reads through the index against the source: from the start, the
// current position and the end, backwards as often as forwards.
void RandomReads(fileapi::ReadSeekCloser& r, const std::string& source, int count, size_t max_len) {
  std::mt19937_64 rng(42);
  const auto size = static_cast<int64_t>(source.size());
  std::string buf;
  auto start = r.Seek(0, fileapi::Whence::Current);
  ASSERT_TRUE(start) << start.error().Message();
  // Begins from where the reader stands instead of assuming 0, so a reader that was already read
  // to its end can be passed in.
  int64_t pos = *start;
  for (int k = 0; k < count; ++k) {
    // The modulus is size + 1, so the end itself is a possible target; the length is then cut to 0
    // and the empty read must succeed too.
    const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 1));
    const auto len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(rng() % (max_len + 1)), size - off));
    // A placeholder, as a Result must hold something; each arm of the switch replaces it.
    util::Result<int64_t> at = util::Fail(util::Error("unset"));
    // The three forms are worked out to land on the same offset. With size 1000, pos 300 and off
    // 100 they seek to 100 from the start, -200 from the current position or -900 from the end.
    switch (rng() % 3) {
      case 0: at = r.Seek(off, fileapi::Whence::Start); break;
      case 1: at = r.Seek(off - pos, fileapi::Whence::Current); break;
      default: at = r.Seek(off - size, fileapi::Whence::End); break;
    }
    ASSERT_TRUE(at) << k << ": " << at.error().Message();
    ASSERT_EQ(*at, off) << k;
    buf.resize(len);
    ASSERT_TRUE(fileapi::ReadFull(r, buf)) << k;
    ASSERT_TRUE(buf == std::string_view(source).substr(static_cast<size_t>(off), len)) << "read " << k << " at " << off;
    // Must follow the read exactly, since the next relative seek is computed from it.
    pos = off + static_cast<int64_t>(len);
  }
}

TEST_P(EachS2Kind, SeekAnywhere) {
  const std::string source = Records(2 << 20, 5);
  const std::string_view kind = GetParam();
  {
    const std::string path = PathFor(kind);
    WriteAll(kind, path, source);
    auto r = Lookup(kind)->Open(path);
    ASSERT_TRUE(r) << r.error().Message();
    RandomReads(**r, source, 10000, 16384);
    EXPECT_TRUE((*r)->Close());
  }
}

// The s2 writer's file without its final index chunk.
std::string StripIndex(const std::string& bytes) {
  // The chunk's whole size, header included, stands little-endian in the file's last ten bytes:
  // 0x2C 0x01 0x00 is 300, so the last 300 bytes go. Three bytes are read, which covers an index
  // below 16 MiB. The input has to end in an index.
  const size_t sz = static_cast<uint8_t>(bytes[bytes.size() - 10]) | (static_cast<uint8_t>(bytes[bytes.size() - 9]) << 8) |
                    (static_cast<size_t>(static_cast<uint8_t>(bytes[bytes.size() - 8])) << 16);
  return bytes.substr(0, bytes.size() - sz);
}

TEST_F(Kinds, S2FileWithoutIndexReadsForwardQuietly) {
  const std::string source = Records(400000, 6);
  const std::string written = PathFor(kS2, "full");
  WriteAll(kS2, written, source);
  const std::string path = PathFor(kS2, "noindex");
  {
    std::ofstream(path, std::ios::binary) << StripIndex(testing::ReadFile(written));
  }
  testing::LogCapture logs;
  auto r = Lookup(kS2)->Open(path);
  ASSERT_TRUE(r) << r.error().Message();
  // An index that is simply absent is a normal file and logs nothing, unlike the damaged ones in
  // the next test.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines()[0];
  ExpectForwardOnly(**r, source, 200000);
}

TEST_F(Kinds, S2FileWithDamagedIndexFallsBack) {
  const std::string source = Records(400000, 7);
  const std::string written = PathFor(kS2, "good");
  WriteAll(kS2, written, source);
  const std::string good = testing::ReadFile(written);
  const size_t index_at = StripIndex(good).size();
  // The flag byte follows the chunk header, "s2idx\0" and four varints.
  size_t flag_at = index_at + 4 + 6;
  // Each turn steps over one varint. A set top bit means another byte follows, and the increment
  // also passes the byte that ends the loop: for 0x80 0x02, flag_at moves by two. After four turns
  // it is on the flag byte.
  for (int k = 0; k < 4; ++k)
    while ((static_cast<uint8_t>(good[flag_at++]) & 0x80) != 0) {
    }
  // Changes one byte in a fresh copy, so the cases do not add up. Setting the third size byte to
  // 0x7f makes the index claim at least 8,323,072 bytes, far more than the file holds. All the
  // changes lie at or after index_at, so the compressed data stays intact.
  auto damaged = [&](size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // The index starts with its chunk header and "s2idx\0"; then the
      // totals, the block estimate and the count.
      {"a damaged index header", damaged(index_at + 5, 'S')},
      {"an index size past the file's start", damaged(good.size() - 8, '\x7f')},
      {"an index flag out of range", damaged(flag_at, '\x02')},
      {"a changed chunk type", damaged(index_at, '\x98')},
  };
  for (const auto& c : cases) {
    const std::string path = PathFor(kS2, "damaged");
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    }
    testing::LogCapture logs;
    auto r = Lookup(kS2)->Open(path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto lines = logs.Lines();
    // Exactly one warning, and the file stays readable: the data is still checked below, as for a
    // file without an index.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], "WARN Falling back to S2ReaderNoIndex for " + path + "\n") << c.name;
    ExpectForwardOnly(**r, source, 200000);
  }
}

TEST_F(Kinds, CorruptS2StreamNamesTheFile) {
  const std::string source = Records(300000, 8);
  const std::string path = PathFor(kS2);
  WriteAll(kS2, path, source);
  std::string bytes = testing::ReadFile(path);
  // Flipping a bit is certain to change the byte, whatever it was; storing a fixed value might
  // match what is there.
  bytes[20000] = static_cast<char>(bytes[20000] ^ 0x10);
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  auto r = Lookup(kS2)->Open(path);
  // Open still succeeds, since the damage is in the data and shows only when that part is decoded.
  ASSERT_TRUE(r);
  auto all = fileapi::ReadAll(**r);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Message().starts_with("corrupt S2 stream in " + path + ": s2: "))
      << all.error().Message();
  // The error stays with the reader: after the failed read, a seek to the start must report the
  // corrupt stream too.
  auto at = (*r)->Seek(0, fileapi::Whence::Start);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Message().starts_with("corrupt S2 stream in " + path)) << at.error().Message();
  // A file that is no S2 stream at all.
  const std::string text = dir_ / "text.s2";
  {
    std::ofstream(text) << "just some text, long enough to be read as chunks";
  }
  auto t = Lookup(kDioS2)->Open(text);
  ASSERT_TRUE(t);
  char b[10];
  // Open accepted the text file; the first read is what finds that the stream does not begin with
  // its identifier.
  auto n = (*t)->Read(b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "corrupt S2 stream in " + text + ": s2: no stream identifier");
  auto missing = Lookup(kS2)->Open(dir_ / "none.s2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Open failed: open " + dir_ / "none.s2" + ": no such file or directory");
}

// Each error text, reached by a system call that fails. "P" stands for the
// file's path in the texts.
TEST_P(EachKind, ErrorTexts) {
  // Has to cover the largest block written below, 524288 bytes.
  const std::string data = Records(600000, 9);
  // Fills the encoder's block but one buffer's worth, which stays in the
  // front buffer: writing that out makes the encoder write a block.
  auto fill_block_less_buffer = [&](size_t block) {
    // The inner function outlives this call, so it keeps its own copy of block; data belongs to
    // the test and can be held by reference. For 65536 it makes 16 writes of 4096: each fills the
    // buffer and pushes out the one before, so the encoder has 61440 bytes and the last 4096 still
    // wait.
    return [&data, block](WriteFlushCloser& w) {
      for (size_t at = 0; at < block; at += 4096) ASSERT_TRUE(w.Write(std::string_view(data).substr(at, 4096)));
    };
  };
  auto write_small = [&](WriteFlushCloser& w) { ASSERT_TRUE(w.Write(std::string_view(data).substr(0, 100))); };
  // 100 KB incompressible: the encoder's last block outgrows the inner buffer.
  std::string noise(100000, '\0');
  std::mt19937_64 rng(3);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // 100000 bytes stay below the 524288-byte block, so the encoder holds them until the close, and
  // as random bytes they do not shrink when encoded.
  auto write_noise = [&](WriteFlushCloser& w) {
    for (size_t at = 0; at < noise.size(); at += 1000) ASSERT_TRUE(w.Write(std::string_view(noise).substr(at, 1000)));
  };
  using Op = std::function<util::Status(WriteFlushCloser&)>;
  const Op close = [](WriteFlushCloser& w) { return w.Close(); };
  const Op flush = [](WriteFlushCloser& w) { return w.Flush(); };
  // The same failing write gives different texts according to the layer that meets it first. In an
  // "s2" flush with the block nearly full, emptying the front buffer already makes the encoder
  // write; with 100 bytes buffered that step succeeds and the encoder's own flush fails.
  struct Case {
    std::string_view kind;
    const char* fault;
    std::function<void(WriteFlushCloser&)> before;
    Op op;
    std::string want;
  } cases[] = {
      {kDirect, "write", write_small, close, "flush failed: write P: no space left on device"},
      {kDirect, "write", write_small, flush, "write P: no space left on device"},
      {kDirect, "close", write_small, close, "close P: input/output error"},
      {kDioDirect, "setfl", write_small, close, "Error removing direct io from file status: 9"},
      {kDioDirect, "write", write_small, close, "flush failed: write P: no space left on device"},
      {kDioDirect, "close", write_small, close, "close P: input/output error"},
      {kS2, "write", fill_block_less_buffer(65536), flush, "failed to flush: write P: no space left on device"},
      {kS2, "write", write_small, flush, "failed to flush s2 writer: write P: no space left on device"},
      {kS2, "write", fill_block_less_buffer(65536), close,
       "failed to flush when closing s2 writer: write P: no space left on device"},
      {kS2, "write", write_small, close, "Close failed: write P: no space left on device"},
      {kS2, "close", write_small, close, "close P: input/output error"},
      {kDioS2, "write", fill_block_less_buffer(524288), close, "Flush failed: write P: no space left on device"},
      {kDioS2, "write", write_noise, close, "Close failed: write P: no space left on device"},
      {kDioS2, "setfl", write_small, close, "Error removing direct io from file status:9"},
      {kDioS2, "write", write_small, close, "Flush failed: write P: no space left on device"},
      {kDioS2, "close", write_small, close, "close P: input/output error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The table covers all the kinds, while each run of the test takes only the rows of its
    // parameter.
    if (c.kind != GetParam()) continue;
    const std::string path = PathFor(c.kind, "fault" + std::to_string(n++));
    FaultCalls calls;
    // The writer is declared after the guard and so destroyed before it, while the fault calls are
    // still in place.
    InjectCalls inject(&calls);
    auto w = MustCreate(c.kind, path, 4096);
    ASSERT_TRUE(w);
    c.before(*w);
    // The fault is switched on only after creation and the preparing writes, so the operation
    // under test is the first to meet it. The string_view makes the comparison one of text;
    // comparing the pointers would not be.
    if (std::string_view(c.fault) == "write") calls.write_errno = ENOSPC;
    if (std::string_view(c.fault) == "setfl") calls.setfl_errno = EBADF;
    if (std::string_view(c.fault) == "close") calls.close_errno = EIO;
    auto st = c.op(*w);
    ASSERT_FALSE(st) << c.kind << " " << c.want;
    std::string want = c.want;
    // Searches for the letter with its space and colon, so another P in a text is not taken for
    // the path; p + 1 skips the space. The texts without a path are left as they are.
    if (auto p = want.find(" P:"); p != std::string::npos) want.replace(p + 1, 1, path);
    EXPECT_EQ(st.error().Message(), want) << c.kind;
  }
  // Creation: the open error under each kind's text.
  struct Create {
    std::string_view kind;
    std::string want;
  } creates[] = {
      {kDirect, "create pcap file failed: open P: permission denied"},
      {kDioDirect, "create direct pcapfile failed: open P: permission denied"},
      {kS2, "Create s2 failed: open P: permission denied"},
      {kDioS2, "Create directio s2 failed: open P: permission denied"},
  };
  for (const auto& c : creates) {
    if (c.kind != GetParam()) continue;
    FaultCalls calls;
    // Set before Create here, since the open itself is what has to fail.
    calls.open_errno = EACCES;
    InjectCalls inject(&calls);
    const std::string path = PathFor(c.kind, "denied");
    auto w = Lookup(c.kind)->Create(path, 0);
    ASSERT_FALSE(w);
    std::string want = c.want;
    want.replace(want.find(" P:") + 1, 1, path);
    EXPECT_EQ(w.error().Message(), want);
  }
}

// A device that does not tell its direct-I/O alignment gets 4096.
TEST_F(Kinds, UnknownAlignmentIs4096) {
  RequireDirectIO();
  FaultCalls calls;
  calls.align_errno = ENOSYS;
  InjectCalls inject(&calls);
  const std::string source = Records(20000, 10);
  const std::string path = PathFor(kDioDirect);
  // A request for 100 bytes is raised to one whole block, here 4096, which the next checks show:
  // 4096 bytes fit without a write-out.
  auto w = MustCreate(kDioDirect, path, 100);
  ASSERT_TRUE(w);
  const auto start = w->GetLastFlush();
  ASSERT_TRUE(w->Write(std::string_view(source).substr(0, 4096)));
  EXPECT_EQ(w->GetLastFlush(), start);
  EXPECT_EQ(FileSize(path), 0);
  ASSERT_TRUE(w->Write(std::string_view(source).substr(4096)));
  // Until the close, only whole blocks may reach the file. The 20000 bytes are four blocks and
  // 3616 over, so part of the data has to wait for Close, which takes the file out of direct I/O
  // first.
  EXPECT_EQ(FileSize(path) % 4096, 0);
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadBack(kDioDirect, path), source);
}

// A write larger than the buffer goes straight to the file with its whole
// blocks when its memory is aligned; from unaligned memory it is copied
// through the buffer a buffer at a time.
TEST_F(Kinds, LargeAlignedWritesGoStraightThrough) {
  RequireDirectIO();
  FaultCalls calls;
  calls.align_errno = ENOSYS;  // blocks of 4096
  InjectCalls inject(&calls);
  // Two writes of 1 MiB and 100 bytes each, the first from aligned memory and the second from one
  // byte off.
  const std::string source = Records((2 << 20) + 200, 13);
  using Memory = std::unique_ptr<char, decltype(&std::free)>;
  Memory aligned(static_cast<char*>(std::aligned_alloc(4096, 4 << 20)), &std::free);
  const std::string path = PathFor(kDioDirect);
  auto w = MustCreate(kDioDirect, path, 4096);
  ASSERT_TRUE(w);
  std::memcpy(aligned.get(), source.data(), (1 << 20) + 100);
  ASSERT_TRUE(w->Write(std::string_view(aligned.get(), (1 << 20) + 100)));
  // The 256 whole blocks go out in a single system call, and the 100 bytes over stay in the
  // buffer, so the file is exactly 1 MiB long.
  EXPECT_EQ(calls.writes, 1);
  EXPECT_EQ(FileSize(path), 1 << 20);
  // The 100 bytes buffered, then a megabyte from memory one byte off.
  std::memcpy(aligned.get() + 1, source.data() + (1 << 20) + 100, (1 << 20) + 100);
  ASSERT_TRUE(w->Write(std::string_view(aligned.get() + 1, (1 << 20) + 100)));
  // The 100 bytes waiting and the 1,048,676 new ones make 256 full buffers and 200 bytes over.
  // That is 256 more calls, with the last 200 bytes left for Close.
  EXPECT_EQ(calls.writes, 1 + 256);
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadBack(kDioDirect, path), source);
}

// ---- the reference S2 implementation ----

constexpr std::string_view kReferenceSHA256 = "ba04aff79184063e097e06951f58bdeaba6a4487a7df1200d537f2b6119c2cbf";

fs::path TestData() { return testing::SourceDir() / "src/zpcapkit/vfs/testdata"; }

// Files the reference encoder made, committed: read whole, then sought.
TEST(ReferenceFiles, ReadAndSeek) {
  struct Case {
    const char* file;
    bool indexed;
  } cases[] = {{"s2ref-64k.s2", true}, {"s2ref-512k-better.s2", true}, {"s2ref-64k-noindex.s2", false}};
  for (const auto& c : cases) {
    const std::string path = (TestData() / c.file).string();
    testing::LogCapture logs;
    auto r = Lookup(kS2)->Open(path);
    ASSERT_TRUE(r) << c.file << ": " << r.error().Message();
    // Opening must log nothing for any of the files, the one without an index included.
    EXPECT_TRUE(logs.Lines().empty()) << c.file;
    auto all = fileapi::ReadAll(**r);
    ASSERT_TRUE(all) << c.file << ": " << all.error().Message();
    fileapi::StringReader sr(*all);
    // All three files hold the same content, so one digest checks them all, whatever their block
    // size or compression level.
    EXPECT_EQ(*fileapi::HexSHA256(&sr), kReferenceSHA256) << c.file;
    if (c.indexed) {
      // The reader stands at its end after ReadAll, so this also shows that an indexed file can be
      // sought backwards once it was read through.
      RandomReads(**r, *all, 2000, 70000);
    } else {
      // Without an index the reader only moves forward, and going back to the start from the end
      // has to fail.
      EXPECT_FALSE((*r)->Seek(0, fileapi::Whence::Start)) << c.file;
    }
  }
}

// The live checks both ways, where the build made tools/s2ref.
class Reference : public Kinds {
 protected:
  void SetUp() override {
    // Looks beside the running test program rather than in the current directory, so the tests can
    // be started from anywhere.
    s2ref_ = (fs::read_symlink("/proc/self/exe").parent_path() / "s2ref").string();
    if (!fs::exists(s2ref_)) {
      // Where the peer programs are required, a missing one is a failure, so that these checks
      // cannot drop out of such a run unnoticed; elsewhere it is a skip.
      if (testing::PeersRequired()) GTEST_FAIL() << "tools/s2ref was not built (needs go): " << s2ref_;
      GTEST_SKIP() << "tools/s2ref was not built (needs go)";
    }
  }
  // Joins standard error to the output, so a failed assertion shows the tool's own message.
  // Callers put single quotes round the paths they pass.
  testing::ShellResult Run(const std::string& args) { return testing::RunShell("'" + s2ref_ + "' " + args + " 2>&1"); }
  std::string s2ref_;
};

class ReferenceEachS2Kind : public Reference, public ::testing::WithParamInterface<std::string_view> {
 protected:
  void SetUp() override {
    if (IsDio(GetParam()) && !dir_.direct_io()) GTEST_SKIP() << dir_.reason();
    // Comes last because a skip in the base only returns to this function, and anything after it
    // would still run.
    Reference::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Reference, ReferenceEachS2Kind, ::testing::Values(kS2, kDioS2), KindName);

TEST_P(ReferenceEachS2Kind, ReadsAndSeeksOurFiles) {
  const std::string source = Records(3 << 20, 11);
  const std::string source_path = dir_ / "source";
  {
    std::ofstream(source_path, std::ios::binary) << source;
  }
  const std::string_view kind = GetParam();
  {
    const std::string path = PathFor(kind);
    WriteAll(kind, path, source);
    const std::string out = dir_ / "decoded";
    // The reference decoder reads the whole file first, so an error in the data is told apart from
    // one in the index.
    auto d = Run("decompress '" + path + "' '" + out + "'");
    ASSERT_EQ(d.exit_code, 0) << kind << ": " << d.output;
    EXPECT_TRUE(testing::ReadFile(out) == source) << kind;
    // The reference reader then seeks through our index, checking its reads against the source
    // file. The output must match to the letter, so an extra message on standard error fails the
    // test as well.
    auto s = Run("seek -source '" + source_path + "' -n 10000 -maxlen 65536 '" + path + "'");
    ASSERT_EQ(s.exit_code, 0) << kind << ": " << s.output;
    EXPECT_EQ(s.output, "ok 10000 reads\n");
  }
}

TEST_F(Reference, OurReaderTakesItsFiles) {
  const std::string source_path = dir_ / "source";
  auto g = Run("gen -size 3000000 -seed 12 '" + source_path + "'");
  ASSERT_EQ(g.exit_code, 0) << g.output;
  const std::string source = testing::ReadFile(source_path);
  // The options vary the block size from 64 KiB to 4 MiB, the compression level, the format and
  // the index; indexed says whether random reads can be expected to work.
  struct Case {
    const char* options;
    bool indexed;
  } cases[] = {
      {"-block 65536", true},           {"-block 524288", true},         {"-better -block 65536", true},
      {"-better -block 524288", true},  {"-block 4194304", true},        {"-noindex -block 524288", false},
      {"-snappy -block 65536", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir_ / ("ref" + std::to_string(n++) + ".s2");
    auto made = Run(std::string("compress ") + c.options + " '" + source_path + "' '" + path + "'");
    ASSERT_EQ(made.exit_code, 0) << c.options << ": " << made.output;
    auto r = Lookup(kS2)->Open(path);
    ASSERT_TRUE(r) << c.options << ": " << r.error().Message();
    auto all = fileapi::ReadAll(**r);
    ASSERT_TRUE(all) << c.options << ": " << all.error().Message();
    EXPECT_TRUE(*all == source) << c.options;
    if (c.indexed) {
      // Opens the file anew, so the seeks start on a reader that has decoded nothing yet and must
      // find their way by the index.
      auto again = Lookup(kS2)->Open(path);
      ASSERT_TRUE(again);
      RandomReads(**again, source, 1000, 65536);
    }
  }
}

}  // namespace
}  // namespace tavrin::zpcapkit::vfs
