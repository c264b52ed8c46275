/*
 * Runs the overlapped copy from an in-memory source to an in-memory sink, with a BlockingPool
 * doing the writes. The reader sets the size of each read and where it fails; the writer keeps the
 * bytes and notes overlaps. The tests look at the writer's text only after CopyOverlapped has
 * returned, when no write is running.
 */
#include "lib/vxsync/overlapcopy.h"

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::vxsync {
namespace {

// Gives the text in reads of at most `chunk` bytes, and fails with `fail`
// once `fail_at` bytes have been given.
class ChunkReader : public fileapi::Reader {
 public:
  ChunkReader(std::string text, size_t chunk, std::optional<size_t> fail_at = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), fail_at_(fail_at) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (fail_at_ && pos_ >= *fail_at_) return util::Fail("network cut");
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    // Clipping makes the position land exactly on the failure point: with reads of 1000 and a
    // failure at 4500, the fifth read gives 500 and the sixth fails. The check above keeps this
    // subtraction from wrapping.
    if (fail_at_) n = std::min(n, *fail_at_ - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::atomic<int> reads{0};

 private:
  std::string text_;
  size_t chunk_;
  std::optional<size_t> fail_at_;
  size_t pos_ = 0;
};

// Keeps what it is given and notes writes that overlap; the write number
// `fail_write` (from 1) fails, or takes one byte less when `short_write`.
class CheckedWriter : public fileapi::Writer {
 public:
  explicit CheckedWriter(int fail_write = 0, bool short_write = false)
      : fail_write_(fail_write), short_(short_write) {}
  util::Result<size_t> Write(std::string_view data) override {
    // The old value is true only while another write is still inside, and that write would also
    // race on the plain string below.
    if (busy_.exchange(true)) overlapped = true;
    const int n = ++writes;
    util::Result<size_t> out = data.size();
    if (n == fail_write_ && !short_) {
      out = util::Fail("disk full");
    } else {
      // The subtraction needs a non-empty piece; the copy ends on a read of 0, so it never hands
      // over an empty one.
      const size_t take = n == fail_write_ ? data.size() - 1 : data.size();
      text.append(data.substr(0, take));
      out = take;
    }
    busy_ = false;
    return out;
  }
  std::string text;
  std::atomic<int> writes{0};
  std::atomic<bool> overlapped{false};

 private:
  int fail_write_;
  bool short_;
  std::atomic<bool> busy_{false};
};

std::string Content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    // Unsigned arithmetic wraps, so each run gives the same bytes, varied enough for a lost or
    // swapped piece to show in the comparison.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(CopyOverlapped, CopiesInOrderWhateverTheReadAndBufferSizes) {
  BlockingPool pool(2, 4, "copy-test");
  struct Case {
    const char* name;
    size_t size, chunk, buf;
  };
  // The last case reads 262144 bytes three times, then 5, then 0, so each of the two buffers is
  // filled twice.
  const Case cases[] = {
      {"empty source", 0, 4096, 4096},
      {"one byte buffers", 3000, 4096, 1},
      {"reads smaller than the buffer", 100000, 777, 4096},
      {"reads fill the buffer", 100000, 4096, 4096},
      {"default buffer, several of them", (256 << 10) * 3 + 5, 1 << 20, 0},
  };
  for (const auto& c : cases) {
    const std::string want = Content(c.size);
    ChunkReader src(want, c.chunk);
    CheckedWriter dst;
    auto n = CopyOverlapped(dst, src, pool, c.buf);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(want.size())) << c.name;
    EXPECT_TRUE(dst.text == want) << c.name;
    EXPECT_FALSE(dst.overlapped.load()) << c.name;
  }
}

TEST(CopyOverlapped, FailuresEndTheCopyWithNothingWrittenAfter) {
  BlockingPool pool(2, 4, "copy-test");
  const std::string want = Content(10 * 1000);

  {  // The read's error, and what came before it is written.
    ChunkReader src(want, 1000, 4500);
    CheckedWriter dst;
    auto n = CopyOverlapped(dst, src, pool, 1000);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "network cut");
    EXPECT_TRUE(dst.text == want.substr(0, 4500));
  }
  for (bool short_write : {false, true}) {  // The write's error: no write after it, reading stops.
    ChunkReader src(want, 1000);
    CheckedWriter dst(3, short_write);
    auto n = CopyOverlapped(dst, src, pool, 1000);
    ASSERT_FALSE(n) << short_write;
    EXPECT_EQ(n.error().Message(), short_write ? "short write: 999 of 1000 bytes" : "disk full");
    EXPECT_EQ(dst.writes.load(), 3) << short_write;
    EXPECT_TRUE(dst.text == want.substr(0, short_write ? 2999 : 2000)) << short_write;
    // Read 4 may overlap write 3, the one that fails. Its piece is handed over only once that
    // write has ended, so it is skipped and the loop stops before a fifth read.
    EXPECT_LE(src.reads.load(), 4) << "reads went on after the failed write";
  }
}

TEST(CopyOverlapped, AStoppedExecutorWritesInTheCaller) {
  BlockingPool pool(1, 1, "copy-test");
  // Stopped before the copy begins, the pool refuses all nine writes: eight of 600 bytes and one
  // of 200.
  pool.Stop();
  const std::string want = Content(5000);
  ChunkReader src(want, 600);
  CheckedWriter dst;
  auto n = CopyOverlapped(dst, src, pool, 1024);
  ASSERT_TRUE(n);
  EXPECT_TRUE(dst.text == want);
}

}  // namespace
}  // namespace tavrin::vxsync
