#include "zpcapkit/pcap/pcap.h"

#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "testing/capturefixture/capturefixture.h"
#include "testing/testing.h"

namespace tavrin::zpcapkit::pcap {
namespace {

using ::testing::HasSubstr;
namespace os = objectstore;
namespace cf = testing::capturefixture;
using index::ZIPLocation;

// The whole stream, or its error.
util::Result<std::string> ReadAll(Reader& r) {
  auto s = r.Open();
  if (!s) return util::Fail(s.error());
  // The result is kept before the close. Close() waits for the assembly to end, so after a good or
  // a failed read the caller can check the temporary directory at once.
  auto all = fileapi::ReadAll(**s);
  (void)(*s)->Close();
  return all;
}

// Log lines of one assembly.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    // The sink keeps a pointer to this object, which therefore has to outlive the assemblies that
    // log through it.
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); }));
  }
};

// Whether the directory holds nothing (the assemblies' "pcap*" directories
// removed).
bool Empty(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

// The records of a pcap file (what follows its 24-byte header).
std::string Records(const std::string& pcap) { return pcap.substr(kHeaderSize); }

// A store wrapper that holds the ranged reads of chosen objects until opened
// and records how many reads run at once.
class GatedStore final : public os::ObjectStore {
 public:
  explicit GatedStore(std::shared_ptr<os::ObjectStore> inner) : inner_(std::move(inner)) {}
  // Read under mu_ but filled without it, so tests set it before they open a stream.
  std::set<std::string> held;  // object names whose reads wait for Open()
  // Called at each read's start, with the object's name.
  std::function<void(const std::string&)> on_read;

  // Opens for good: held reads go on and later ones no longer wait, as nothing sets open_ back.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Counts reads that returned from the inner store, failed ones too. A held read counts only
  // after the gate opens, an aborted one not at all. There is no timeout, so n must be reachable
  // while the gate is shut.
  void WaitReads(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ >= n; });
  }
  // The peak includes held reads, since a read is counted before it waits.
  int max_running() {
    std::lock_guard lk(mu_);
    return max_running_;
  }

  util::Result<int64_t> ReadRangeInto(const os::CallContext& ctx, const std::string& name, int64_t offset,
                                      int64_t length, os::WriterAt& dst) override {
    // Runs before mu_ is taken, so the callback may call IsOpen(); under the lock that would
    // deadlock on the non-recursive mutex.
    if (on_read) on_read(name);
    {
      std::unique_lock lk(mu_);
      max_running_ = std::max(max_running_, ++running_);
      if (held.contains(name))
        while (!open_) {
          if (ctx.canceled && ctx.canceled()) {
            // An aborted read leaves the running count here, because it returns before the
            // bookkeeping at the end.
            --running_;
            return util::Fail("canceled while held");
          }
          // Cancellation does not notify cv_, so the wait wakes every 20 ms to ask ctx again.
          cv_.wait_for(lk, std::chrono::milliseconds(20));
        }
    }
    // mu_ is free during the inner read, so reads can overlap and max_running_ can rise above one.
    auto n = inner_->ReadRangeInto(ctx, name, offset, length, dst);
    std::lock_guard lk(mu_);
    --running_;
    ++done_;
    cv_.notify_all();
    return n;
  }
  // From here on calls go straight to the inner store, neither held nor counted.
  util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const os::CallContext& c, const std::string& n) override {
    return inner_->Read(c, n);
  }
  Listing ReadDir(const os::CallContext& c, const std::string& p) override { return inner_->ReadDir(c, p); }
  util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const os::CallContext& c, const std::string& n,
                                                               int64_t o, int64_t l) override {
    return inner_->ReadRange(c, n, o, l);
  }
  util::Result<std::string> SignedUrl(const os::CallContext& c, const std::string& n, std::chrono::seconds l) override {
    return inner_->SignedUrl(c, n, l);
  }
  util::Status UploadFile(const os::CallContext& c, const std::string& p, const std::string& n) override {
    return inner_->UploadFile(c, p, n);
  }
  util::Status UploadReader(const os::CallContext& c, fileapi::Reader& s, const std::string& n) override {
    return inner_->UploadReader(c, s, n);
  }
  std::string String() const override { return inner_->String(); }

 private:
  std::shared_ptr<os::ObjectStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0, max_running_ = 0, done_ = 0;
};

// A local-directory store whose pieces are written one object each.
class LocalPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = os::New("local", {os::WithBucket((tmp / "store").string())});
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    std::filesystem::create_directories(tmp / "store");
    std::filesystem::create_directories(tmp / "work");
    // Assemblies get a directory apart from the store, so an empty one shows that they removed
    // what they made.
    opts.temp_root = tmp / "work";
    opts.log = lines.Sink();
    // Still three waits, so the number of tries matches the defaults, but a failing piece waits
    // about 3 ms in total instead of 3 s.
    opts.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
  }
  // One piece: `compressed` as object `name`, announcing `length` bytes.
  ZIPLocation Put(const std::string& name, const std::string& compressed, int64_t length) {
    // The object name is the path below the bucket directory. The announced length is the caller's
    // and is not measured, so a test can make it differ from what the bytes decompress to.
    tmp.Write("store/" + name, compressed);
    return {name, 0, static_cast<int64_t>(compressed.size()), length};
  }
  ZIPLocation PutPcap(const std::string& name, const std::string& pcap, cf::Codec codec = cf::Codec::kZstd) {
    return Put(name, cf::Compress(codec, pcap), static_cast<int64_t>(pcap.size()));
  }

  // Declared first and so destroyed last, after the store that works inside it.
  testing::TempDir tmp;
  std::shared_ptr<os::ObjectStore> store;
  Options opts;
  Lines lines;
};

// Each piece loses its own 24-byte header: 1024 + 2048 - 2 * 24 = 3024, and the one capture header
// makes it 3048. A lone 24-byte piece leaves 0, and no header is added to that.
TEST(OsReaderSize, AnnouncedLength) {
  struct Case {
    std::vector<int64_t> lengths;
    bool header;
    int64_t size;
  } cases[] = {
      {{1024, 2048}, true, 3048},
      {{1024, 2048}, false, 3024},
      {{}, true, 0},
      {{24}, true, 0},  // pieces of headers alone: nothing to send
  };
  for (const auto& c : cases) {
    std::vector<ZIPLocation> locs;
    for (auto l : c.lengths) locs.push_back({"f", 0, 10, l});
    // No store is given, so the size has to come from the locations alone.
    EXPECT_EQ(OsReader(locs, c.header, nullptr).Size(), c.size) << c.lengths.size() << " " << c.header;
  }
}

// An empty list still gives a readable capture: 24 header bytes and no records.
TEST_F(LocalPieces, NoPiecesIsTheHeaderAlone) {
  OsReader r({}, true, store, opts);
  auto got = ReadAll(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, CaptureHeader());
  EXPECT_TRUE(Empty(tmp / "work"));
}

TEST_F(LocalPieces, BothCodecsJoinInListOrder) {
  auto p0 = cf::PcapFile(cf::Packets(5, 1));
  auto p1 = cf::PcapFile(cf::Packets(7, 2));
  auto p2 = cf::PcapFile(cf::Packets(3, 3));
  // A location carries no codec, so the reader has to tell zstd from DEFLATE by each piece's first
  // bytes.
  OsReader r({PutPcap("a", p0, cf::Codec::kZstd), PutPcap("b", p1, cf::Codec::kDeflate), PutPcap("c", p2)}, true,
             store, opts);
  auto got = ReadAll(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(static_cast<int64_t>(got->size()), r.Size());
  EXPECT_EQ(*got, CaptureHeader() + Records(p0) + Records(p1) + Records(p2));
  auto packets = cf::ReadPcap(*got);
  ASSERT_TRUE(packets) << packets.error().Message();
  // 5 + 7 + 3 packets; parsing the result also shows that no piece's header was left between the
  // records.
  EXPECT_EQ(packets->size(), 15u);
  EXPECT_TRUE(Empty(tmp / "work"));
  EXPECT_EQ(lines.Count("Reading segment: "), 3);
}

// Pieces a reader must refuse: the output would be misread or cut, and
// tcpdump and tshark accept a joined capture of them silently.
TEST_F(LocalPieces, BadPiecesFailTheStream) {
  auto good = cf::PcapFile(cf::Packets(4, 9));
  // Swaps only the header and keeps valid records, so a refusal can come from the header alone.
  auto with_header = [&](std::string h) { return h + Records(good); };
  std::string swapped = CaptureHeader();
  // Only the magic is reversed; the other fields stay little-endian.
  std::reverse(swapped.begin(), swapped.begin() + 4);
  std::string nanos = CaptureHeader();
  nanos[0] = '\x4D';
  nanos[1] = '\x3C';  // A1B23C4D: nanoseconds
  std::string v22 = CaptureHeader();
  // Byte 6 is the low byte of the minor version, so 2.4 becomes 2.2.
  v22[6] = 2;
  std::string raw_ip = CaptureHeader();
  // Bytes 20 to 23 hold the link type; 101 is raw IP where Ethernet is 1.
  raw_ip[20] = 101;
  std::string big_snap = CaptureHeader();
  // The snaplen is at bytes 16 to 19, little-endian, so a 4 in its third byte is 4 * 65536.
  big_snap[18] = 4;  // snaplen 262144: accepted
  // One record of 70,000 bytes.
  std::string huge = CaptureHeader() + std::string("\0\0\0\0\0\0\0\0\x70\x11\x01\0\x70\x11\x01\0", 16) +
                     std::string(70000, 'x');
  // compress() writes the zlib format, which wraps DEFLATE in a header and a checksum, so it is
  // not the raw DEFLATE a piece must hold. zlen goes in as the room available and comes out as the
  // bytes written, hence the resize.
  uLongf zlen = compressBound(good.size());
  std::string zlib(zlen, '\0');
  compress(reinterpret_cast<Bytef*>(zlib.data()), &zlen, reinterpret_cast<const Bytef*>(good.data()), good.size());
  zlib.resize(zlen);

  // The length is what the index entry announces. The two length cases are off by one byte either
  // way, while the cut piece announces its true, shorter length, so that only the check of record
  // boundaries can catch it.
  struct Case {
    std::string name;
    std::string compressed;
    int64_t length;
    std::string error;  // empty: the piece passes
  } cases[] = {
      {"zstd", cf::Compress(cf::Codec::kZstd, good), (int64_t)good.size(), ""},
      {"larger snaplen", cf::Compress(cf::Codec::kZstd, with_header(big_snap)), (int64_t)good.size(), ""},
      {"zlib wrapper", zlib, (int64_t)good.size(), "Failed to decompress segment: "},
      {"gzip-looking bytes", "\x1f\x8b\x08\x00garbage", (int64_t)good.size(), "Failed to decompress segment: "},
      {"three bytes", "\x28\xb5\x2f", 24, "Failed to decompress segment: "},
      {"shorter than its header", cf::Compress(cf::Codec::kDeflate, good.substr(0, 20)), 20,
       "Failed to decompress segment: "},
      {"byte-swapped", cf::Compress(cf::Codec::kZstd, with_header(swapped)), (int64_t)good.size(),
       "segment x header does not match the capture header"},
      {"nanoseconds", cf::Compress(cf::Codec::kZstd, with_header(nanos)), (int64_t)good.size(),
       "segment x header does not match the capture header"},
      {"version 2.2", cf::Compress(cf::Codec::kDeflate, with_header(v22)), (int64_t)good.size(),
       "segment x header does not match the capture header"},
      {"not Ethernet", cf::Compress(cf::Codec::kZstd, with_header(raw_ip)), (int64_t)good.size(),
       "segment x header does not match the capture header"},
      {"record over 65536", cf::Compress(cf::Codec::kZstd, huge), (int64_t)huge.size(),
       "segment x header does not match the capture header"},
      {"longer than its entry", cf::Compress(cf::Codec::kZstd, good), (int64_t)good.size() - 1,
       "segment x longer than its index entry"},
      {"shorter than its entry", cf::Compress(cf::Codec::kDeflate, good), (int64_t)good.size() + 1,
       "segment x shorter than its index entry"},
      {"cut inside a record", cf::Compress(cf::Codec::kZstd, good.substr(0, good.size() - 3)),
       (int64_t)good.size() - 3, "segment x ends inside a packet record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same object, which is why the expected messages name segment x.
    OsReader r({Put("x", c.compressed, c.length)}, true, store, opts);
    auto got = ReadAll(r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The output carries the capture's own header even when the piece announced a larger
      // snaplen.
      EXPECT_EQ(*got, CaptureHeader() + Records(good));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
    // Holds for refused pieces too: a failed assembly also removes its directory.
    EXPECT_TRUE(Empty(tmp / "work"));
  }
}

// The object is never written, so every try fails. Three waits give three tries, and each one logs
// a retry line, the last included, before the single final failure.
TEST_F(LocalPieces, ThreeFailedReadsEndTheAssembly) {
  OsReader r({ZIPLocation{"missing", 0, 100, 200}}, true, store, opts);
  auto got = ReadAll(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("Failed to read range: "));
  EXPECT_EQ(lines.Count("Retrying download: "), 3);
  EXPECT_EQ(lines.Count("Download failed: "), 1);
  EXPECT_TRUE(Empty(tmp / "work"));
}

TEST_F(LocalPieces, LaterPieceArrivingFirstKeepsTheOrder) {
  std::vector<std::string> pcaps;
  std::vector<ZIPLocation> locs;
  for (int i = 0; i < 3; ++i) {
    pcaps.push_back(cf::PcapFile(cf::Packets(3, 20 + i)));
    locs.push_back(PutPcap(util::Sprintf("p%d", i), pcaps.back()));
  }
  auto gated = std::make_shared<GatedStore>(store);
  // Only p2 can finish while the gate is shut, although it comes last in the list.
  gated->held = {"p0", "p1"};
  std::atomic<bool> third_first{false};
  gated->on_read = [&](const std::string& name) {
    // Records that p2 started before the gate opened; without this the test could pass with
    // downloads made one after another.
    if (name == "p2") third_first = !gated->IsOpen();
  };
  // A separate thread opens the gate, because the test thread is blocked in ReadAll until the
  // stream ends.
  std::thread opener([&] {
    gated->WaitReads(1);  // p2 finished while p0 and p1 wait
    gated->Open();
  });
  OsReader r(locs, true, gated, opts);
  auto got = ReadAll(r);
  // Joined before the first ASSERT, which may return early; destroying a joinable thread would end
  // the process.
  opener.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(third_first);
  EXPECT_EQ(*got, CaptureHeader() + Records(pcaps[0]) + Records(pcaps[1]) + Records(pcaps[2]));
}

TEST_F(LocalPieces, DownloadsStayInTheirWindow) {
  // 80 pieces are two and a half windows of 32, so the window has to move on after the gate opens.
  const int n = 80;
  std::vector<ZIPLocation> locs;
  std::string want = CaptureHeader();
  for (int i = 0; i < n; ++i) {
    auto p = cf::PcapFile(cf::Packets(1, 100 + i));
    want += Records(p);
    locs.push_back(PutPcap(util::Sprintf("p%02d", i), p));
  }
  auto gated = std::make_shared<GatedStore>(store);
  gated->held = {"p00"};
  std::atomic<int> outside{0};
  gated->on_read = [&](const std::string& name) {
    // While piece 0 is held nothing is written, so only pieces 0-31 may start.
    if (!gated->IsOpen() && std::stoi(name.substr(1)) >= 32) ++outside;
  };
  std::thread opener([&] {
    // Pieces 1 to 31 can finish while piece 0 is held. Waiting for all 31 shows that the window
    // fills completely, and a smaller one would hang here.
    gated->WaitReads(31);
    gated->Open();
  });
  OsReader r(locs, true, gated, opts);
  auto got = ReadAll(r);
  opener.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(outside, 0);
  // The held piece 0 takes up one of the 8 download slots as well.
  EXPECT_LE(gated->max_running(), 8);
}

TEST_F(LocalPieces, EarlyCloseEndsTheAssemblyAndRemovesItsDirectory) {
  std::vector<ZIPLocation> locs;
  for (int i = 0; i < 40; ++i) locs.push_back(PutPcap(util::Sprintf("p%02d", i), cf::PcapFile(cf::Packets(2, i))));
  auto gated = std::make_shared<GatedStore>(store);
  gated->held = {"p05"};  // never released: the close must abort it
  // Far less than the stream's length, so the assembly cannot run ahead and park its output in the
  // pipe.
  opts.pipe_capacity = 64;
  OsReader r(locs, true, gated, opts);
  auto s = r.Open();
  ASSERT_TRUE(s);
  char buf[100];
  // 100 bytes are the header and 76 bytes of records, more than the pipe holds at once, so the
  // assembly is writing by then.
  ASSERT_TRUE(fileapi::ReadFull(**s, std::span<char>(buf, sizeof buf)));
  // The count is process-wide, so it is 1 only if earlier tests closed their streams.
  EXPECT_EQ(RunningAssemblies(), 1u);
  EXPECT_FALSE(Empty(tmp / "work"));
  ASSERT_TRUE((*s)->Close());
  // Close returns once the assembly has ended.
  EXPECT_EQ(RunningAssemblies(), 0u);
  EXPECT_TRUE(Empty(tmp / "work"));
  EXPECT_FALSE((*s)->Read(std::span<char>(buf, sizeof buf)));
}

TEST_F(LocalPieces, AssembliesAreCapped) {
  auto gated = std::make_shared<GatedStore>(store);
  // Holding the only piece keeps each assembly running, so its slot stays taken.
  gated->held = {"p"};
  OsReader r({PutPcap("p", cf::PcapFile(cf::Packets(2, 1)))}, true, gated, opts);
  std::vector<std::unique_ptr<fileapi::ReadCloser>> open;
  // One reader can be opened repeatedly; each Open() starts an assembly of its own.
  for (size_t i = 0; i < kMaxAssemblies; ++i) {
    auto s = r.Open();
    ASSERT_TRUE(s) << i;
    open.push_back(std::move(*s));
  }
  auto refused = r.Open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyAssemblies));
  EXPECT_EQ(refused.error().Message(), "too many capture downloads in progress");
  // Destroying a stream has to end its assembly before returning, or the next Open() could still
  // be refused.
  open.pop_back();  // one ends: room for one more
  auto again = r.Open();
  ASSERT_TRUE(again);
  gated->Open();
  auto all = fileapi::ReadAll(**again);
  ASSERT_TRUE(all) << all.error().Message();
  // The remaining 15 streams are dropped unread, which has to end their assemblies just as a close
  // does.
  open.clear();
  (void)(*again)->Close();
  EXPECT_EQ(RunningAssemblies(), 0u);
}

// The same assembly over each cloud service's stand-in, pieces laid end to
// end in segment objects as sensors leave them.
class CloudPieces : public ::testing::TestWithParam<std::string> {};

bool Have(const char* tool) {
  return std::system(util::Sprintf("command -v %s >/dev/null 2>&1", tool).c_str()) == 0;
}
// Returns standard output only. A command that fails gives whatever it printed, often nothing, and
// its exit status is dropped.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_P(CloudPieces, SegmentPiecesStreamAsOneCapture) {
  testing::TempDir tmp;
  cf::StoreService service(GetParam(), tmp.path());
  std::shared_ptr<os::ObjectStore> store = service.Store("b");
  ASSERT_TRUE(store);
  // C2 shares seg1 with a C1 piece, so a wrong byte range would bring in foreign bytes. The C1
  // pieces hold 6 + 9 + 2 = 17 packets in both codecs.
  std::vector<cf::PieceSpec> specs = {{"C1", "seg1", cf::Packets(6, 1), cf::Codec::kZstd},
                                      {"C2", "seg1", cf::Packets(4, 2), cf::Codec::kDeflate},
                                      {"C1", "seg2", cf::Packets(9, 3), cf::Codec::kDeflate},
                                      {"C1", "seg2", cf::Packets(2, 4), cf::Codec::kZstd}};
  auto written = cf::WriteDay(*store, tmp / "w", "caps/2024-05-01", specs);
  ASSERT_TRUE(written) << written.error().Message();
  std::vector<ZIPLocation> locs;
  std::string want = CaptureHeader();
  std::vector<std::string> piece_files;
  for (size_t i = 0; i < written->size(); ++i) {
    const auto& w = (*written)[i];
    if (w.key != "C1") continue;
    locs.push_back(index::ToZIPLocation(w.location));
    want += Records(w.pcap);
    // The uncompressed piece is kept as a file for mergecap, in the same order as locs.
    piece_files.push_back(tmp.Write(util::Sprintf("pieces/%d.pcap", i), w.pcap).string());
  }
  std::filesystem::create_directories(tmp / "work");
  Options opts;
  opts.temp_root = tmp / "work";
  OsReader r(locs, true, store, opts);
  auto got = ReadAll(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(static_cast<int64_t>(got->size()), r.Size());
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(Empty(tmp / "work"));

  // The capture tools read it as the pieces joined: the same packets, times
  // and lengths (mergecap writes another snaplen into its header).
  if (!Have("capinfos") || !Have("tshark") || !Have("mergecap")) {
    // The byte comparison above has already run; skipping leaves out only the cross-check with the
    // tools.
    GTEST_SKIP() << "capinfos, tshark or mergecap not installed";
  }
  const auto out = tmp.Write("out.pcap", *got).string();
  EXPECT_THAT(Output("capinfos -c -M " + out), HasSubstr("Number of packets:   17"));
  std::string joined = (tmp / "joined.pcap").string();
  // -a appends the files in the order given instead of merging by timestamp, and -F pcap keeps the
  // classic format, whose header is 24 bytes.
  std::string cmd = "mergecap -a -F pcap -w " + joined;
  for (const auto& f : piece_files) cmd += " " + f;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::ReadFile(joined).substr(kHeaderSize), got->substr(kHeaderSize));
  const std::string fields = " -T fields -e frame.time_epoch -e frame.len";
  auto ours = Output("tshark -r " + out + fields);
  // Two failed tshark runs would both give nothing and compare equal, so empty output is ruled out
  // first.
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, Output("tshark -r " + joined + fields));
}

INSTANTIATE_TEST_SUITE_P(Services, CloudPieces, ::testing::ValuesIn(cf::kCloudKinds));

}  // namespace
}  // namespace tavrin::zpcapkit::pcap
