/*
 * Checks the S2 code from the inside out: single blocks, the checksum, the seek index and whole
 * streams. The block tests give DecodeBlock mostly hand-written bytes with a Varint length in
 * front and compare the output or expect an error. The index tests take an Index from Sample
 * through Encode and Load, and damage copies of it. The stream tests let the Encode helper produce
 * a stream in memory, then read it through StreamReader whole, cut or altered.
 */
#include "zpcapkit/vfs/s2.h"

#include <snappy.h>

#include <string>

#include <gtest/gtest.h>

#include "zpcapkit/vfs/testsupport.h"

namespace tavrin::zpcapkit::vfs::s2 {
namespace {

using namespace std::string_literals;
using testsupport::Records;

// Puts out seven bits at a time, lowest first, with the high bit set on each byte but the last.
// 300 gives 0xac 0x02, and 0 gives a single zero byte.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Times(std::string_view part, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += part;
  return s;
}

TEST(S2Block, DecodesEveryTag) {
  const std::string a100(100, 'a'), b300(300, 'b'), c70000(70000, 'c');
  std::string long_copy_src = Records(70000, 3);
  // Literal lengths are stored less one, so 0x63 after 0xf0 means 100 bytes. The copy 0x11 0x02
  // has length 8 and offset 2 and reads bytes it has just written, turning ab into ababababab. Hex
  // escapes stand apart from the text because an escape would swallow hex digits after it, such as
  // abcd, and the s suffix keeps embedded zero bytes.
  struct Case {
    const char* name;
    std::string block;
    std::string want;
  } cases[] = {
      {"literal", Varint(5) + "\x10" "hello", "hello"},
      {"literal, one length byte", Varint(100) + "\xf0\x63" + a100, a100},
      {"literal, two length bytes", Varint(300) + "\xf4\x2b\x01" + b300, b300},
      {"literal, three length bytes", Varint(70000) + "\xf8\x6f\x11\x01" + c70000, c70000},
      {"literal, four length bytes", Varint(70000) + "\xfc\x6f\x11\x01\x00"s + c70000, c70000},
      {"copy, 11-bit offset", Varint(8) + "\x0c" "abcd" "\x01\x04", "abcdabcd"},
      {"copy overlapping its source", Varint(10) + "\x04" "ab" "\x11\x02", "ababababab"},
      {"copy, 16-bit offset", Varint(14) + "\x0c" "abcd" "\x26\x04\x00"s, "abcdabcdabcdab"},
      {"copy, 32-bit offset", Varint(7) + "\x0c" "abcd" "\x0b\x04\x00\x00\x00"s, "abcdabc"},
      {"repeat of the last offset", Varint(12) + "\x0c" "abcd" "\x01\x04" "\x01\x00"s, "abcdabcdabcd"},
      {"repeat, one length byte", Varint(16) + "\x0c" "abcd" "\x01\x02" "\x15\x00\x00"s, "abcd" "cdcd" "cdcdcdcd"},
      {"repeat, two length bytes", Varint(268) + "\x0c" "abcd" "\x01\x04" "\x19\x00\x00\x00"s, Times("abcd", 67)},
      {"repeat, three length bytes", Varint(65548) + "\x0c" "abcd" "\x01\x04" "\x1d\x00\x00\x00\x00"s,
       Times("abcd", 16387)},
      {"copy from 70000 bytes back", Varint(70064) + "\xf8\x6f\x11\x01" + long_copy_src + "\xff\x70\x11\x01\x00"s,
       long_copy_src + long_copy_src.substr(0, 64)},
  };
  for (const auto& c : cases) {
    auto got = DecodeBlock(c.block);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(S2Block, RefusesDamagedBlocks) {
  // 0x24 announces a literal of 10 bytes, but 3 follow. 0x01 0x03 asks for offset 3 when 2 bytes
  // are decoded. 0x11 0x02 would add 8 bytes to the first 2, although the block declares 6.
  struct Case {
    const char* name;
    std::string block;
  } cases[] = {
      {"a repeat before any copy", Varint(8) + "\x0c" "abcd" "\x01\x00"s},
      {"an offset before the start", Varint(6) + "\x04" "ab" "\x01\x03"},
      {"a copy past the decoded length", Varint(6) + "\x04" "ab" "\x11\x02"},
      {"a literal past the input", Varint(10) + "\x24" "abc"},
      {"a copy tag cut off", Varint(8) + "\x0c" "abcd" "\x26"},
      {"a repeat's length cut off", Varint(12) + "\x0c" "abcd" "\x01\x04" "\x19\x00\x00"s},
      {"fewer bytes than the length says", Varint(10) + "\x10" "hello"},
      {"a length varint of eleven bytes", std::string(10, '\x80') + "\x01"},
      {"a length over 32 bits", Varint(1ull << 33) + "\x00"s},
      {"no input", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeBlock(c.block);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrCorrupt)) << c.name << ": " << got.error().Message();
  }
  // A declared length over the limit is refused before anything is allocated.
  auto big = DecodeBlock(Varint(kMaxBlockSize + 1) + "\x00"s);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "s2: block too large");
}

TEST(S2Block, ReadsSnappyBlocks) {
  // The size also serves as the second argument of Records. The last two are the block sizes that
  // kinds.cpp gives its S2 encoders, and 0 covers a block without data.
  for (size_t size : {0u, 1u, 1000u, 65536u, 524288u}) {
    const std::string in = Records(size, size);
    std::string packed;
    snappy::Compress(in.data(), in.size(), &packed);
    auto got = DecodeBlock(packed);
    ASSERT_TRUE(got) << size << ": " << got.error().Message();
    EXPECT_EQ(*got, in) << size;
  }
}

TEST(S2Checksum, MasksCrc32c) {
  // CRC-32C of "123456789" is 0xE3069283; the framing format masks it.
  const uint32_t c = 0xE3069283u;
  EXPECT_EQ(detail::Crc32c("123456789"), c);
  EXPECT_EQ(detail::Crc32cTables("123456789"), c);
  EXPECT_EQ(MaskedCRC("123456789"), ((c >> 15) | (c << 17)) + 0xa282ead8u);
  // Both ways agree at every length around their eight-byte steps, and at
  // every alignment.
  const std::string data = Records(1000, 1);
  for (size_t at = 0; at < 8; ++at)
    for (size_t n = 0; n < 40; ++n)
      EXPECT_EQ(detail::Crc32c(data.substr(at, n)), detail::Crc32cTables(data.substr(at, n))) << at << " " << n;
  EXPECT_EQ(detail::Crc32c(data), detail::Crc32cTables(data));
}

// An index chunk whose entry count is past the reader's limit.
std::string TooMany() {
  std::string c = "\x99\0\0\0s2idx\0"s;
  // Zig-zag varints: totals 0 and 10, blocks of 65536, 65537 entries.
  c += Varint(0) + Varint(20) + Varint(2 * 65536) + Varint(2 * (kMaxIndexEntries + 1)) + "\x00"s;
  c += "\0\0\0\0\0xdi2s"s;
  // The body length goes into the lowest length byte, which is enough here: the chunk has 29
  // bytes, so 25 follow the 4-byte header.
  c[1] = static_cast<char>(c.size() - 4);
  return c;
}

// The first entry sits at compressed offset 10, just after the stream identifier, and the next
// ones at 1010, 2310 and 3910. With regular false the blocks are 0, 1 or 2 bytes short in turn, so
// their uncompressed offsets cannot be worked out from the block size alone.
Index Sample(size_t entries, int64_t block, bool regular) {
  Index ix;
  ix.est_block_uncompressed = block;
  int64_t c = 10, u = 0;
  for (size_t k = 0; k < entries; ++k) {
    ix.entries.push_back({c, u});
    c += 1000 + static_cast<int64_t>(k % 7) * 300;
    u += regular ? block : block - static_cast<int64_t>(k % 3);
  }
  ix.total_uncompressed = u;
  ix.total_compressed = c;
  return ix;
}

TEST(S2Index, EncodesAndLoads) {
  for (bool regular : {true, false}) {
    const Index ix = Sample(500, 65536, regular);
    const std::string chunk = ix.Encode();
    auto back = Index::Load(chunk, ix.total_compressed + static_cast<int64_t>(chunk.size()));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->total_uncompressed, ix.total_uncompressed);
    EXPECT_EQ(back->total_compressed, ix.total_compressed);
    ASSERT_EQ(back->entries.size(), ix.entries.size());
    for (size_t k = 0; k < ix.entries.size(); ++k) {
      EXPECT_EQ(back->entries[k].compressed, ix.entries[k].compressed) << k;
      EXPECT_EQ(back->entries[k].uncompressed, ix.entries[k].uncompressed) << k;
    }
    EXPECT_EQ(back->Find(-1).compressed, 0);
    EXPECT_EQ(back->Find(0).compressed, 10);
    EXPECT_EQ(back->Find(ix.entries[3].uncompressed + 5).uncompressed, ix.entries[3].uncompressed);
    EXPECT_EQ(back->Find(ix.total_uncompressed).uncompressed, ix.entries.back().uncompressed);
  }
}

TEST(S2Index, KeepsAtMostTheReadersLimit) {
  // These are 131077 entries. Keeping every second one would leave 65539, still over 65536, so
  // every third is kept: entry 1 is then the old entry 3, and the estimated block size triples.
  const Index ix = Sample(kMaxIndexEntries * 2 + 5, 65536, true);
  // The offsets lie far above a file size of -1, yet the load must succeed, so -1 sets no bound.
  auto back = Index::Load(ix.Encode(), -1);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_LE(back->entries.size(), kMaxIndexEntries);
  EXPECT_EQ(back->est_block_uncompressed, 65536 * 3);
  EXPECT_EQ(back->entries[1].uncompressed, ix.entries[3].uncompressed);
  EXPECT_EQ(back->entries[1].compressed, ix.entries[3].compressed);
}

TEST(S2Index, RefusesDamagedIndexes) {
  const Index good = Sample(20, 65536, false);
  const std::string chunk = good.Encode();
  const int64_t file_size = good.total_compressed + static_cast<int64_t>(chunk.size());
  // Changes a copy, so that each case carries just its own damage, and encodes it again, which
  // leaves the framing of the chunk intact.
  auto with = [&](auto change) {
    Index ix = good;
    change(ix);
    return ix.Encode();
  };
  // Byte 4 is the first after the chunk header, where s2idx begins, and the last byte ends the
  // trailer xdi2s. The case of a total larger than the file keeps the chunk as it is and lowers
  // only the file size.
  struct Case {
    const char* name;
    std::string chunk;
    int64_t file_size;
  } cases[] = {
      {"uncompressed offsets that fall back", with([](Index& ix) { ix.entries[5].uncompressed = 0; }), file_size},
      {"compressed offsets that fall back", with([](Index& ix) { ix.entries[5].compressed = 11; }), file_size},
      {"an offset past the file", with([&](Index& ix) { ix.entries.back().compressed = file_size + 10; }), file_size},
      {"a total larger than the file", chunk, good.total_compressed - 1},
      {"an offset past the uncompressed total", with([](Index& ix) { ix.total_uncompressed = 100; }), file_size},
      {"another chunk type", "\x98" + chunk.substr(1), file_size},
      {"no header", chunk.substr(0, 4) + "x" + chunk.substr(5), file_size},
      {"no trailer", chunk.substr(0, chunk.size() - 1) + "t", file_size},
      {"cut short", chunk.substr(0, chunk.size() / 2), file_size},
      {"too many entries", TooMany(), file_size},
  };
  for (const auto& c : cases) {
    auto got = Index::Load(c.chunk, c.file_size);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrCorrupt)) << c.name << ": " << got.error().Message();
  }
}

// The encoder's stream through the reader, in memory.
struct Stream {
  std::string bytes;
  std::string source;
};

// flush_at holds rising offsets into source; a falling one would make cut - at wrap around. With
// 1000, 1001 and 300000 the first two flushes end blocks of 1000 bytes and of 1 byte.
Stream Encode(const std::string& source, size_t block, const std::vector<size_t>& flush_at = {}) {
  fileapi::StringWriter out;
  Encoder enc(out, block);
  size_t at = 0;
  for (size_t cut : flush_at) {
    EXPECT_TRUE(enc.Write(std::string_view(source).substr(at, cut - at)));
    EXPECT_TRUE(enc.Flush());
    at = cut;
  }
  EXPECT_TRUE(enc.Write(std::string_view(source).substr(at)));
  EXPECT_TRUE(enc.Close());
  return {out.str(), source};
}

TEST(S2Stream, SeeksWithItsIndex) {
  const std::string source = Records(700000, 9);
  for (size_t block : {size_t{65536}, size_t{524288}}) {
    // Flushes make short blocks, so the index needs its uncompressed offsets.
    for (const auto& flushes : {std::vector<size_t>{}, std::vector<size_t>{1000, 1001, 300000}}) {
      Stream s = Encode(source, block, flushes);
      fileapi::StringReader src(s.bytes);
      StreamReader r(src);
      auto loaded = r.LoadIndex();
      ASSERT_TRUE(loaded && *loaded) << block;
      EXPECT_EQ(r.index().total_uncompressed, static_cast<int64_t>(source.size()));
      // The steps build on one another. After the seek to 100 before the end, those 100 bytes are
      // read, so the position is 700000 when the relative step of -300000 comes, which gives
      // 400000. The last two offsets lie on either side of a block boundary when blocks hold 65536
      // bytes and nothing was flushed early.
      struct Step {
        int64_t offset;
        fileapi::Whence whence;
        int64_t at;
      } steps[] = {
          {650000, fileapi::Whence::Start, 650000}, {10, fileapi::Whence::Start, 10},
          {-100, fileapi::Whence::End, static_cast<int64_t>(source.size()) - 100},
          {-300000, fileapi::Whence::Current, static_cast<int64_t>(source.size()) - 300000},
          {0, fileapi::Whence::End, static_cast<int64_t>(source.size())}, {65536, fileapi::Whence::Start, 65536},
          {65535, fileapi::Whence::Start, 65535},
      };
      for (const auto& st : steps) {
        auto at = r.Seek(st.offset, st.whence);
        ASSERT_TRUE(at) << at.error().Message();
        EXPECT_EQ(*at, st.at);
        std::string got(std::min<int64_t>(5000, static_cast<int64_t>(source.size()) - st.at), '\0');
        // At the end of the stream got is empty and there is nothing to read; the second operand
        // lets that step pass.
        ASSERT_TRUE(fileapi::ReadFull(r, got) || got.empty());
        EXPECT_EQ(got, source.substr(st.at, got.size())) << "at " << st.at;
      }
      EXPECT_FALSE(r.Seek(-1, fileapi::Whence::Start));
      EXPECT_FALSE(r.Seek(1, fileapi::Whence::End));
      EXPECT_FALSE(r.Seek(static_cast<int64_t>(source.size()) + 1, fileapi::Whence::Start));
    }
  }
}

TEST(S2Stream, MovesOnlyForwardWithoutIndex) {
  const std::string source = Records(200000, 4);
  Stream s = Encode(source, 65536);
  // The stream without its index chunk.
  const size_t index_size = s.bytes.size() - static_cast<size_t>([&] {
    fileapi::StringReader src(s.bytes);
    StreamReader r(src);
    EXPECT_TRUE(r.LoadIndex());
    // The compressed total leaves out the index chunk, so the length of the whole stream less this
    // total is the length of that chunk.
    return r.index().total_compressed;
  }());
  fileapi::StringReader src(s.bytes.substr(0, s.bytes.size() - index_size));
  StreamReader r(src);
  auto loaded = r.LoadIndex();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  testsupport::ExpectForwardOnly(r, source, 100000);
  // Past the end is an error, and it stays.
  fileapi::StringReader again(s.bytes.substr(0, s.bytes.size() - index_size));
  StreamReader r2(again);
  EXPECT_FALSE(r2.Seek(200001, fileapi::Whence::Start));
  char b[1];
  EXPECT_FALSE(r2.Read(b));
}

TEST(S2Stream, RefusesDamagedStreams) {
  const std::string source = Records(150000, 5);
  const std::string good = Encode(source, 65536).bytes;
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  // Bytes 0 to 9 are the stream identifier and 10 to 13 the first chunk header, so 14 is the first
  // checksum byte and a cut at 12 leaves half a header. The chunk over the limit declares 10
  // bytes: 4 of checksum, 4 of varint for 4194305 and 2 of filler, so its framing is correct and
  // the block length is what must be refused.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no stream identifier", good.substr(10)},
      {"a changed byte in a block", flip(5000)},
      {"a changed checksum", flip(14)},
      {"a chunk cut off", good.substr(0, 30000)},
      {"a chunk header cut off", good.substr(0, 12)},
      {"a reserved chunk type", good.substr(0, 10) + "\x05\x01\x00\x00x"s + good.substr(10)},
      {"a block over the limit",
       good.substr(0, 10) + "\x00\x0a\x00\x00"s + std::string(4, '\0') + Varint(kMaxBlockSize + 1) + "xx"},
      {"a chunk longer than any block", good.substr(0, 10) + "\x00\xff\xff\xff"s + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    fileapi::StringReader src(c.bytes);
    StreamReader r(src);
    auto all = fileapi::ReadAll(r);
    ASSERT_FALSE(all) << c.name;
    EXPECT_TRUE(all.error().Is(ErrCorrupt)) << c.name << ": " << all.error().Message();
    char b[1];
    EXPECT_FALSE(r.Read(b)) << c.name << ": the error stays";
  }
}

TEST(S2Stream, EmptyStreamReadsEmpty) {
  Stream s = Encode("", 65536);
  fileapi::StringReader src(s.bytes);
  StreamReader r(src);
  // The index is there even for a stream without data, so the total is known to be 0 and a seek
  // from the end works.
  ASSERT_TRUE(*r.LoadIndex());
  EXPECT_EQ(r.index().total_uncompressed, 0);
  EXPECT_EQ(*r.Seek(0, fileapi::Whence::End), 0);
  auto all = fileapi::ReadAll(r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "");
}

}  // namespace
}  // namespace tavrin::zpcapkit::vfs::s2
