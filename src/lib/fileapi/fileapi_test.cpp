/*
 * Exercises the stream helpers and the operating-system Filer, mostly over in-memory readers and
 * writers, with a real socket pair and a scratch directory where the kernel's behaviour matters.
 * Two small doubles supply the faults: a writer that takes fewer bytes than it is given, and a
 * reader whose calls fail with a known error. Errors are compared by exact text, by identity and
 * by the causes they carry. The StdLib cases share a fixture that is built anew for each test, so
 * they use short names such as "f" and "a" without disturbing one another.
 */
#include "lib/fileapi/fileapi.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/byteorder.h"
#include "lib/fileapi/closemonitor.h"
#include "lib/fileapi/hash.h"
#include "lib/util/hex.h"
#include "lib/util/resources.h"
#include "testing/testing.h"

namespace tavrin::fileapi {
namespace {

using ::testing::ElementsAre;

// Takes at most `limit` bytes per call, reporting no error.
class ShortWriter : public Writer {
 public:
  // The cap holds for one call and not for the total, so the next Write again takes up to limit
  // bytes.
  explicit ShortWriter(size_t limit) : limit_(limit) {}
  util::Result<size_t> Write(std::string_view data) override {
    size_t n = std::min(limit_, data.size());
    got.append(data.substr(0, n));
    return n;
  }
  std::string got;

 private:
  size_t limit_;
};

class FailingReader : public Reader {
 public:
  // Hands out the stored err itself, so a test can use SameAs to tell an error passed on unchanged
  // from one wrapped on the way.
  util::Result<size_t> Read(std::span<char>) override { return util::Fail(err); }
  util::Error err = util::Error("disk on fire");
};

TEST(ByteOrder, WritesBigEndian) {
  StringWriter w64, w32;
  ASSERT_TRUE(WriteUint64(w64, 1));
  // 258 is 1 * 256 + 2, so its last two bytes differ and a swapped byte order would show.
  ASSERT_TRUE(WriteUint32(w32, 258));
  // The explicit length is needed because the literal starts with a zero byte; built from the
  // pointer alone, the expected string would be empty.
  EXPECT_EQ(w64.str(), std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(w32.str(), std::string("\0\0\1\2", 4));

  StringWriter round;
  ASSERT_TRUE(WriteUint64(round, 0x0102030405060708ULL));
  ASSERT_TRUE(WriteUint32(round, 0xA1B2C3D4));
  // The stream holds 8 + 4 + 1 bytes, so each read must consume exactly its own width for the next
  // to come out right. The last byte is above 127: read as a signed char it would be -2, not 0xfe.
  StringReader r(round.str() + "\xfe");
  EXPECT_EQ(ReadUint64(r).value(), 0x0102030405060708ULL);
  EXPECT_EQ(ReadUint32(r).value(), 0xA1B2C3D4u);
  EXPECT_EQ(ReadByte(r).value(), 0xfe);
}

TEST(ByteOrder, ShortWriteIsAnError) {
  // The value needs four bytes and the writer takes three, so the count in the message is what was
  // taken, not what was asked for.
  ShortWriter w(3);
  auto st = WriteUint32(w, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "WriteUint32 wrote 3 bytes");
  ShortWriter w8(5);
  EXPECT_EQ(WriteUint64(w8, 7).error().Message(), "WriteUint64 wrote 5 bytes");
}

TEST(ByteOrder, EndOfInput) {
  StringReader empty("");
  auto e = ReadUint64(empty);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().SameAs(ErrEOF));

  StringReader five("12345");
  // Five of the eight bytes are there, so the end falls inside the value. ErrUnexpectedEOF carries
  // ErrEOF as a cause, which is why both checks hold.
  auto p = ReadUint64(five);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrEOF));
  EXPECT_TRUE(p.error().Is(ErrUnexpectedEOF));

  StringReader none("");
  EXPECT_TRUE(ReadByte(none).error().SameAs(ErrEOF));

  FailingReader bad;
  EXPECT_TRUE(ReadUint64(bad).error().SameAs(bad.err));
}

// A length announced by a peer is no buffer size: what comes is read in
// bounded steps, pieces are joined, and a short stream ends the read early.
TEST(ByteOrder, AnnouncedLengthsGrowWithWhatArrives) {
  class Trickle : public Reader {
   public:
    explicit Trickle(std::string bytes) : bytes_(std::move(bytes)) {}
    util::Result<size_t> Read(std::span<char> buf) override {
      // Recorded before the end check, so the request that meets the end of the stream counts too.
      largest_ask = std::max(largest_ask, buf.size());
      if (pos_ == bytes_.size() || buf.empty()) return size_t{0};
      buf[0] = bytes_[pos_++];  // one byte per call, as a slow socket may
      return size_t{1};
    }
    size_t largest_ask = 0;

   private:
    std::string bytes_;
    size_t pos_ = 0;
  };
  struct Case {
    std::string bytes;
    uint64_t announced;
    std::string want;
  };
  // In the first case "ef" stays unread; in the second and the last the stream ends early and the
  // read still succeeds with what came. UINT64_MAX stands for a length that could never be
  // allocated in advance.
  const Case cases[] = {
      {"abcdef", 4, "abcd"}, {"abc", 4, "abc"}, {"", 4, ""}, {"abc", 0, ""}, {"xy", UINT64_MAX, "xy"},
  };
  for (const auto& c : cases) {
    Trickle r(c.bytes);
    std::string out = "<";
    auto n = ReadAnnounced(r, c.announced, out);
    ASSERT_TRUE(n) << c.bytes;
    EXPECT_EQ(*n, c.want.size()) << c.bytes;
    EXPECT_EQ(out, "<" + c.want) << "bytes are appended";
    // No single request may exceed 65536 bytes, however large the announced length is.
    EXPECT_LE(r.largest_ask, size_t{1} << 16) << c.announced;
  }
  FailingReader bad;
  std::string out;
  EXPECT_TRUE(ReadAnnounced(bad, 8, out).error().SameAs(bad.err));
}

// A socket delivers what has arrived so far: a value split across several
// segments must still be read whole, not taken for the end of the stream.
TEST(ByteOrder, ReadsValuesArrivingInPieces) {
  int sv[2];
  // A stream socket keeps no message boundaries, so the single-byte writes below may reach the
  // reader one at a time or joined.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto reader = FileFromFd(sv[0], "socket");
  auto writer = FileFromFd(sv[1], "socket");

  StringWriter frame;
  ASSERT_TRUE(WriteUint64(frame, 0x1122334455667788ULL));
  ASSERT_TRUE(WriteUint32(frame, 0x99aabbcc));
  const std::string bytes = frame.str() + "\x03";
  // Sends 13 bytes with a pause after each, so the eight-byte read usually finds only part of its
  // value waiting.
  std::thread sender([&] {
    for (char c : bytes) {
      ASSERT_TRUE(writer->Write(std::string_view(&c, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Closing this end is what lets the fourth read below see the end of the stream; without it
    // that read would block and the join would never be reached.
    ASSERT_TRUE(writer->Close());
  });
  auto a = ReadUint64(*reader);
  auto b = ReadUint32(*reader);
  auto c = ReadByte(*reader);
  auto end = ReadByte(*reader);
  // Joined before the ASSERT lines, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*a, 0x1122334455667788ULL);
  EXPECT_EQ(*b, 0x99aabbccu);
  EXPECT_EQ(*c, 3);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(ErrEOF));
}

TEST(StringReader, SeeksFromEachBase) {
  StringReader r("0123456789");
  // The steps run in order on one reader, and the second depends on the first: reading three bytes
  // from 4 leaves the position at 7, and 7 - 5 is 2. A seek to 20 in ten bytes is accepted and
  // then reads nothing, while 10 - 30 is before the start and refused.
  struct Step {
    int64_t offset;
    Whence whence;
    int64_t at;    // -1: refused
    std::string next;  // the next three bytes read
  } steps[] = {
      {4, Whence::Start, 4, "456"},   {-5, Whence::Current, 2, "234"}, {-2, Whence::End, 8, "89"},
      {20, Whence::Start, 20, ""},     {-1, Whence::Start, -1, ""},     {-30, Whence::End, -1, ""},
      {0, Whence::Start, 0, "012"},
  };
  for (const auto& st : steps) {
    auto at = r.Seek(st.offset, st.whence);
    if (st.at < 0) {
      EXPECT_FALSE(at) << st.offset;
      continue;
    }
    ASSERT_TRUE(at) << st.offset;
    EXPECT_EQ(*at, st.at);
    char buf[3];
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), st.next) << st.offset;
  }
}

TEST(Hash, HexSHA256) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    EXPECT_EQ(HexSHA256(&r).value(), c.digest) << c.input;
  }
  // A null reader must give the same digest as an empty stream, which is the first case of the
  // table.
  EXPECT_EQ(HexSHA256(nullptr).value(), cases[0].digest);

  FailingReader bad;
  auto err = HexSHA256(&bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "failed to read content: disk on fire");
  // The added text must not hide the cause: the reader's own error stays reachable on the chain.
  EXPECT_TRUE(err.error().Is(bad.err));
}

TEST(Hash, WriterHashesWhatPassesThrough) {
  StringWriter out;
  HashWriter h(out);
  EXPECT_EQ(h.Size(), 32u);
  EXPECT_EQ(h.BlockSize(), 64u);
  // Sum is taken between "ab" and "c". Had it finished the running state, the digest below would
  // not be that of "abc".
  ASSERT_EQ(h.Write("ab").value(), 2u);
  EXPECT_EQ(h.Sum("x").substr(0, 1), "x");
  ASSERT_EQ(h.Write("c").value(), 1u);  // Sum left the state going
  EXPECT_EQ(out.str(), "abc");
  EXPECT_EQ(util::HexEncode(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Reset();
  EXPECT_EQ(util::HexEncode(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The writer's count is what the caller sees.
  ShortWriter limited(2);
  // The underlying writer takes two of the four bytes, and that 2 is returned although the hash
  // state was fed all four.
  HashWriter hl(limited);
  EXPECT_EQ(hl.Write("abcd").value(), 2u);
}

TEST(BytesFile, PresentsAStreamAsAFile) {
  auto stream = std::make_shared<StringReader>("rule text");
  BytesFile f(FileStat{.FileName = "upload.rules"}, stream);
  ASSERT_TRUE(f.Close());
  auto content = ReadAll(f);  // closing left the stream open
  EXPECT_EQ(content.value(), "rule text");
  auto st = f.Stat().value();
  EXPECT_EQ(st.Name(), "upload.rules");
  // The status is returned as it was filled in: the stream held nine bytes, but FileSize was left
  // at zero.
  EXPECT_EQ(st.Size(), 0);
  EXPECT_FALSE(st.IsDir());
  EXPECT_EQ(st.Sys(), nullptr);
}

TEST(CloseMonitor, WaitEndsWithTheFirstClose) {
  int closes = 0;
  // The callback succeeds on the first call and fails on the second, so the count and the second
  // result show that both calls to Close reach it.
  auto m = NewCloseMonitor(std::make_shared<StringReader>("payload"), [&] {
    ++closes;
    return closes == 1 ? util::Ok() : util::Status(util::Fail("already closed"));
  });
  // Set just before the consumer closes, so finding it true after Wait shows that Wait did not
  // return early. It is atomic because two threads use it.
  std::atomic<bool> consumed{false};
  std::thread consumer([&] {
    EXPECT_EQ(ReadAll(*m).value(), "payload");
    consumed = true;
    EXPECT_TRUE(m->Close());
  });
  m->Wait();
  EXPECT_TRUE(consumed);
  consumer.join();
  // Called after the join, so the two threads never change closes at the same time.
  auto again = m->Close();
  EXPECT_FALSE(again);
  EXPECT_EQ(closes, 2);
  m->Wait();  // returns at once now
}

class StdLibTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  StdLib fs;
  std::string P(std::string_view name) { return (dir / name).string(); }
};

TEST_F(StdLibTest, TempDirFollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // The text is copied at once, since setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(fs.TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fs.TempDir(), "/tmp");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(fs.TempDir(), dir.path().string());
  auto f = fs.CreateTemp("", "upload-*.tmp");  // an empty directory means TempDir()
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(std::filesystem::path((*f)->Name()).parent_path(), dir.path());
  // The environment belongs to the whole process, so later tests would see the change. Here old
  // only tells a variable that was set from one that was not; the value comes from the copy.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(StdLibTest, CreateTempNames) {
  // Only the last star gives way to the random text, so "a*b*.zip" keeps its first star and the
  // name starts with "a*b".
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  } cases[] = {{"a*b*.zip", "a*b", ".zip"}, {"plain", "plain", ""}, {"*", "", ""}};
  for (const auto& c : cases) {
    auto f = fs.CreateTemp(dir.path().string(), c.pattern);
    ASSERT_TRUE(f) << f.error().Message();
    std::string name = std::filesystem::path((*f)->Name()).filename().string();
    EXPECT_TRUE(name.starts_with(c.prefix) && name.ends_with(c.suffix)) << c.pattern << " -> " << name;
    // Strictly longer than prefix and suffix together, which proves that the random part is not
    // empty.
    EXPECT_GT(name.size(), std::string(c.prefix).size() + std::string(c.suffix).size()) << name;
    // The mask drops the file type bits, which Mode also holds.
    EXPECT_EQ((*f)->Stat()->Mode() & 0777, 0600u);
    ASSERT_EQ((*f)->WriteString("x").value(), 1u);
  }
  auto a = fs.CreateTemp(dir.path().string(), "same");
  auto b = fs.CreateTemp(dir.path().string(), "same");
  EXPECT_NE((*a)->Name(), (*b)->Name());
}

TEST_F(StdLibTest, CreateOpenStatRename) {
  // The File is a temporary and is gone by the end of this statement. Its 13 bytes are longer than
  // the six written next, so a missing truncation would show in the size checked below.
  ASSERT_TRUE(fs.Create(P("f")).value()->WriteString("first version"));
  auto f = fs.Create(P("f")).value();  // truncates
  ASSERT_TRUE(f->WriteString("second"));
  char buf[16];
  // Offset 2 of "second" gives "con"; offset 4 leaves just "nd", two bytes for a buffer of 16.
  EXPECT_EQ(f->ReadAt(std::span(buf, 3), 2).value(), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "con");
  EXPECT_EQ(f->ReadAt(buf, 4).value(), 2u);  // fewer only at the end of the file
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->Close());

  ASSERT_EQ(::symlink(P("f").c_str(), P("link").c_str()), 0);
  auto st = fs.Stat(P("link"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size(), 6);
  EXPECT_TRUE(S_ISREG(st->Mode()));
  // Size and type come from the target, but the name is the last part of the path that was asked
  // for.
  EXPECT_EQ(st->Name(), "link");
  ASSERT_NE(st->Sys(), nullptr);
  auto own = fs.Lstat(P("link"));  // the link itself
  ASSERT_TRUE(own);
  EXPECT_TRUE(S_ISLNK(own->Mode()));
  EXPECT_FALSE(fs.Lstat(P("nope")));

  ASSERT_TRUE(fs.Create(P("g")).value()->WriteString("other"));
  ASSERT_TRUE(fs.Rename(P("g"), P("f")));
  // The opened File is a temporary that lives until the end of the full expression, so the
  // reference given to ReadAll stays valid while it reads.
  EXPECT_EQ(ReadAll(*fs.Open(P("f")).value()).value(), "other");

  auto missing = fs.Open(P("nope"));
  ASSERT_FALSE(missing);
  const PathError* pe = missing.error().As<PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Errno, ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");
  EXPECT_FALSE(fs.Open(P("f")).value()->Write("x"));  // read-only
}

TEST_F(StdLibTest, Directories) {
  ASSERT_TRUE(fs.Mkdir(P("d"), 01750));
  auto st = fs.Stat(P("d")).value();
  EXPECT_TRUE(st.IsDir());
  // The umask may clear permission bits of the new directory, so just the sticky bit is compared.
  EXPECT_EQ(st.Mode() & 01000, 01000u);  // the sticky bit is kept

  auto again = fs.Mkdir(P("d"), 0755);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().As<PathError>()->Op, "mkdir");
  EXPECT_EQ(again.error().Message(), "mkdir " + P("d") + ": file exists");

  ASSERT_TRUE(fs.MkdirAll(P("a/b/c"), 0755));
  ASSERT_TRUE(fs.MkdirAll(P("a/b"), 0755));
  ASSERT_TRUE(fs.Create(P("a/file")));
  // A regular file stands where a parent directory is needed, which is an error, unlike the
  // existing directory above.
  EXPECT_FALSE(fs.MkdirAll(P("a/file/x"), 0755));
  // Created last but listed first, because the digit sorts before the letters; creation order
  // would fail the check.
  ASSERT_TRUE(fs.Create(P("a/0")));

  auto entries = fs.ReadDir(P("a")).value();
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.Name + (e.IsDir() ? "/" : ""));
  EXPECT_THAT(names, ElementsAre("0", "b/", "file"));

  EXPECT_FALSE(fs.Remove(P("a")));  // not empty
  ASSERT_TRUE(fs.Remove(P("a/0")));
  ASSERT_TRUE(fs.Remove(P("a/b/c")));
  // At this point "a" still holds the directory "b" and a file, so the removal has both kinds of
  // entry to deal with.
  ASSERT_TRUE(fs.RemoveAll(P("a")));
  EXPECT_FALSE(std::filesystem::exists(P("a")));
  EXPECT_TRUE(fs.RemoveAll(P("never-there")));
}

TEST_F(StdLibTest, ProcessFacts) {
  EXPECT_EQ(fs.Getuid(), static_cast<int>(::getuid()));
  EXPECT_FALSE(fs.Hostname().value().empty());
  EXPECT_EQ(Default(), Default());
}

// The build embeds testdata/hello.txt into this program.
TEST(EmbeddedResources, AreCompiledIn) {
  auto got = util::resources::Get("hello.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, testing::ReadFile(testing::SourceDir() / "src/lib/fileapi/testdata/hello.txt"));
  EXPECT_FALSE(util::resources::Get("missing.txt").has_value());
  // The comparison is exact, so embedding another file in this program means extending the
  // expected list.
  EXPECT_EQ(util::resources::List(), std::vector<std::string>{"hello.txt"});
}

}  // namespace
}  // namespace tavrin::fileapi
