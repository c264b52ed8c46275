// The gzip stream read back by zlib's reader and by the gzip program: kinds
// of input fed in pieces of several sizes from one reused buffer, a writer
// that takes little at a time, and a writer that fails.
#include "lib/archive/gzipstream.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/testing.h"

namespace tavrin::archive {
namespace {

// An in-memory writer that can be told to accept at most `take` bytes a call, or to fail on one
// call. Calls are counted from 1, so a fail_at of 0 means no failure.
struct Blocks final : fileapi::Writer {
  std::string data;
  size_t largest = 0, take = SIZE_MAX;
  int calls = 0, fail_at = 0;
  util::Result<size_t> Write(std::string_view d) override {
    if (++calls == fail_at) return util::Fail(util::Error("broken pipe"));
    d = d.substr(0, take);
    data.append(d);
    largest = std::max(largest, d.size());
    return d.size();
  }
};

// Stops at the first whole line that reaches `size`, so the text can be slightly longer than
// asked.
std::string MetricsLike(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i)
    s += "sensor_bro_cpu{uid=\"sensor-" + std::to_string(i % 5000) + "\",gid=\"0\"} " + std::to_string(i) + ".25\n";
  return s;
}

// The fixed seed gives the same bytes on every run. Such data hardly shrinks, so it fills output
// blocks quickly.
std::string RandomBytes(size_t size) {
  std::mt19937_64 rng(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Feeds `in` in pieces through one buffer that is overwritten after each
// write, as a streamed text's buffer is.
std::string Compress(std::string_view in, size_t piece, Blocks& out) {
  GzipWriter gz(out);
  std::string buf;
  for (size_t at = 0; at < in.size(); at += piece) {
    buf.assign(in.substr(at, piece));
    auto n = gz.Write(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) return "";
    EXPECT_EQ(*n, buf.size());
    // If the compressor still read from buf after Write returned, it would now see '#' and the
    // text read back would differ.
    buf.assign(buf.size(), '#');
  }
  // out.data is complete only after Close, which sends the held-back bytes and the trailer.
  auto st = gz.Close();
  EXPECT_TRUE(st) << st.error().Message();
  return out.data;
}

TEST(GzipWriter, ReadsBackWhateverTheInputAndPieces) {
  struct Case {
    std::string name, input;
    size_t piece;
  } cases[] = {
      {"empty", "", 1},
      {"one byte", "x", 1},
      {"text whole", MetricsLike(3 << 20), 3 << 20},
      {"text in odd pieces", MetricsLike(3 << 20), 4093},
      {"text byte by byte", MetricsLike(70000), 1},
      {"random bytes", RandomBytes(1 << 20), 256 * 1024},
      {"zeros", std::string(5 << 20, '\0'), 300000},
  };
  for (const auto& c : cases) {
    Blocks out;
    auto gz = Compress(c.input, c.piece, out);
    EXPECT_EQ(testing::Gunzip(gz), c.input) << c.name;
    EXPECT_LE(out.largest, 64u * 1024) << c.name;
    // Only the two 3 MiB texts are measured. The 70000-byte text is too small to qualify, and the
    // random bytes and zeros are left out by name.
    if (c.input.size() > (1 << 20) && c.name.starts_with("text")) {
      EXPECT_LT(gz.size() * 5, c.input.size()) << c.name;  // compressed, not stored
    }
  }
}

TEST(GzipWriter, WriterTakingLittleAtATimeGetsEveryByte) {
  const auto text = MetricsLike(1 << 20);
  Blocks whole, bits;
  // A full block of 65536 bytes now takes 66 calls of the writer, so Hand has to go on from where
  // each call stopped.
  bits.take = 1000;
  EXPECT_EQ(Compress(text, 65536, bits), Compress(text, 65536, whole));
  EXPECT_EQ(testing::Gunzip(bits.data), text);
}

TEST(GzipWriter, TheGzipProgramReadsIt) {
  TAVRIN_REQUIRE_PROGRAM("gzip");
  const auto text = MetricsLike(2 << 20);
  Blocks out;
  testing::TempDir dir;
  auto file = dir.Write("exposition.gz", Compress(text, 256 * 1024, out));
  // The -t run checks the stream first; if it fails, && skips the unpacking and the exit code
  // shows it.
  auto r = testing::RunShell("gzip -t " + file.string() + " && gzip -dc " + file.string());
  EXPECT_EQ(r.exit_code, 0);
  // Compared as a bool so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(r.output == text) << r.output.size() << " bytes read back of " << text.size();
}

TEST(GzipWriter, AFailureEndsTheStream) {
  const auto text = RandomBytes(300000);  // more than one block out
  for (int fail_at : {1, 2}) {
    Blocks out;
    out.fail_at = fail_at;
    GzipWriter gz(out);
    auto n = gz.Write(text);
    // The writer's error can surface in Write or, if the compressor held output back, in Close;
    // either one counts.
    util::Status st = n ? gz.Close() : util::Fail(n.error());
    ASSERT_FALSE(st) << fail_at;
    EXPECT_EQ(st.error().Message(), "broken pipe");
    // Blocks fails on one call only and would accept bytes again, so these refusals have to come
    // from GzipWriter's stored error.
    EXPECT_FALSE(gz.Write("more"));
    EXPECT_FALSE(gz.Close());
  }
  Blocks out;
  GzipWriter gz(out);
  ASSERT_TRUE(gz.Close());
  EXPECT_TRUE(gz.Close()) << "closing twice is harmless";
  EXPECT_FALSE(gz.Write("late"));
  EXPECT_EQ(testing::Gunzip(out.data), "");
}

}  // namespace
}  // namespace tavrin::archive
