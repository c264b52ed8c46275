// The S2 framing: the encoder with its index, the index's form, and the
// stream reader that positions with it.
#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "zpcapkit/vfs/s2.h"
#include "zpcapkit/vfs/wire.h"

namespace tavrin::zpcapkit::vfs::s2 {

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
// The explicit length keeps the zero bytes in the middle. The ten bytes are a chunk type, a
// three-byte little-endian length of 6 and the magic, so the first data chunk of a fresh stream
// starts at offset 10.
constexpr std::string_view kStreamIdentifier("\xff\x06\x00\x00S2sTwO", 10);
constexpr std::string_view kMagicS2 = "S2sTwO";
constexpr std::string_view kMagicSnappy = "sNaPpY";
constexpr std::string_view kIndexHeader("s2idx\x00", 6);
// This begins with a zero byte, so without the explicit length the view would be empty and match
// anything.
constexpr std::string_view kIndexTrailer("\x00xdi2s", 6);
constexpr size_t kMaxSnappyBlock = 1 << 16;
constexpr size_t kMaxChunkLength = (1 << 24) - 1;
// A data chunk holds the checksum and a block no longer than the largest
// block stored as literals: the length varint and one literal tag of five bytes.
constexpr size_t kMaxDataChunk = 4 + kMaxBlockSize + 5 + 5;

// Returns false on overflow, which lets callers chain additions with || and stop at the first one
// that does not fit.
bool Add(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

// ---- the index ----

util::Result<Index> Index::Load(std::string_view chunk, int64_t file_size) {
  if (chunk.size() <= 4 + kIndexHeader.size() + kIndexTrailer.size()) return util::Fail(Corrupt("index too short"));
  if (static_cast<uint8_t>(chunk[0]) != kChunkTypeIndex) return util::Fail(Corrupt("not an index chunk"));
  const size_t chunk_len = static_cast<uint8_t>(chunk[1]) | (static_cast<uint8_t>(chunk[2]) << 8) |
                           (static_cast<size_t>(static_cast<uint8_t>(chunk[3])) << 16);
  std::string_view b = chunk.substr(4);
  // Bytes past the declared length are dropped below, so the trailer must lie within the chunk
  // itself.
  if (b.size() < chunk_len) return util::Fail(Corrupt("index cut off"));
  b = b.substr(0, chunk_len);
  if (!b.starts_with(kIndexHeader)) return util::Fail(Corrupt("no index header"));
  b.remove_prefix(kIndexHeader.size());

  Index ix;
  int64_t count = 0;
  // Takes one varint off the front of b; a length of zero means that none could be read.
  auto next = [&](int64_t* v) {
    const size_t n = Varint(b, v);
    b.remove_prefix(n);
    return n > 0;
  };
  if (!next(&ix.total_uncompressed) || ix.total_uncompressed < 0) return util::Fail(Corrupt("bad index total"));
  // A total of -1 is let through, and the check of compressed offsets against the total is then
  // left out.
  if (!next(&ix.total_compressed) || ix.total_compressed < -1) return util::Fail(Corrupt("bad index total"));
  if (!next(&ix.est_block_uncompressed) || ix.est_block_uncompressed < 0)
    return util::Fail(Corrupt("bad index block size"));
  if (!next(&count) || count < 0 || count > static_cast<int64_t>(kMaxIndexEntries))
    return util::Fail(Corrupt("bad index entry count"));
  if (b.empty()) return util::Fail(Corrupt("index cut off"));
  const auto has_uncompressed = static_cast<uint8_t>(b[0]);
  b.remove_prefix(1);
  if (has_uncompressed > 1) return util::Fail(Corrupt("bad index flag"));
  if (file_size >= 0 && ix.total_compressed > file_size) return util::Fail(Corrupt("index beyond the file"));

  // The count was checked against kMaxIndexEntries above, so a corrupt one cannot ask for
  // unbounded memory here.
  ix.entries.resize(static_cast<size_t>(count));
  for (size_t k = 0; k < ix.entries.size(); ++k) {
    int64_t u = 0;
    if (has_uncompressed != 0 && !next(&u)) return util::Fail(Corrupt("index cut off"));
    if (k > 0) {
      const int64_t prev = ix.entries[k - 1].uncompressed;
      // The stored number is the deviation from prev plus the estimated block size. Without stored
      // offsets u stays 0, and entries fall exactly one estimate apart. Starts must rise strictly,
      // because Find does a binary search over them.
      if (!Add(u, prev, &u) || !Add(u, ix.est_block_uncompressed, &u) || u <= prev)
        return util::Fail(Corrupt("index offsets do not rise"));
    }
    if (u < 0 || u > ix.total_uncompressed) return util::Fail(Corrupt("index offset out of range"));
    ix.entries[k].uncompressed = u;
  }
  int64_t predict = ix.est_block_uncompressed / 2;
  for (size_t k = 0; k < ix.entries.size(); ++k) {
    int64_t c = 0;
    if (!next(&c)) return util::Fail(Corrupt("index cut off"));
    if (k > 0) {
      int64_t new_predict = 0;
      const int64_t prev = ix.entries[k - 1].compressed;
      // The new prediction needs half of the stored deviation, so it is worked out before c is
      // turned into an offset, while the old prediction is still the one that decodes this entry.
      // The order must mirror Encode, or each later offset shifts.
      if (!Add(predict, c / 2, &new_predict) || !Add(c, prev, &c) || !Add(c, predict, &c) || c <= prev)
        return util::Fail(Corrupt("index offsets do not rise"));
      predict = new_predict;
    }
    if (c < 0 || (file_size >= 0 && c >= file_size) || (ix.total_compressed >= 0 && c >= ix.total_compressed))
      return util::Fail(Corrupt("index offset out of range"));
    ix.entries[k].compressed = c;
  }
  // The four bytes ahead of the trailer are the total size, which LoadIndex reads from the end of
  // the file to find where the chunk begins.
  if (b.size() < 4 + kIndexTrailer.size()) return util::Fail(Corrupt("index cut off"));
  if (b.substr(4, kIndexTrailer.size()) != kIndexTrailer) return util::Fail(Corrupt("no index trailer"));
  return ix;
}

std::string Index::Encode() const {
  // Past the reader's limit of entries, every n-th is kept: a seek then
  // decodes up to n blocks forward from its entry.
  std::vector<IndexEntry> kept;
  int64_t est = est_block_uncompressed;
  const std::vector<IndexEntry>* use = &entries;
  if (entries.size() > kMaxIndexEntries) {
    // Rounded up so that the kept entries never exceed the limit: with a limit of L and 2L + 1
    // entries, step is 3L / L = 3. The estimate grows by the same factor, so evenly spaced blocks
    // still need no stored offsets.
    const size_t step = (entries.size() + kMaxIndexEntries - 1) / kMaxIndexEntries;
    for (size_t k = 0; k < entries.size(); k += step) kept.push_back(entries[k]);
    est *= static_cast<int64_t>(step);
    use = &kept;
  }
  const auto& list = *use;

  std::string b;
  b.append("\x99\0\0\0", 4);
  b.append(kIndexHeader);
  PutVarint(b, total_uncompressed);
  PutVarint(b, total_compressed);
  PutVarint(b, est);
  PutVarint(b, static_cast<int64_t>(list.size()));
  bool has_uncompressed = false;
  // Offsets are stored only if they cannot be derived from the estimate. With an estimate of 100,
  // starts 0, 100, 200 are implied and the flag is 0. Starts 0, 100, 130, as after a flushed short
  // block, set it and store 0, 0, -70.
  for (size_t k = 0; k < list.size() && !has_uncompressed; ++k)
    has_uncompressed = k == 0 ? list[0].uncompressed != 0 : list[k].uncompressed != list[k - 1].uncompressed + est;
  b.push_back(has_uncompressed ? 1 : 0);
  if (has_uncompressed)
    for (size_t k = 0; k < list.size(); ++k)
      PutVarint(b, k == 0 ? list[0].uncompressed : list[k].uncompressed - (list[k - 1].uncompressed + est));
  int64_t predict = est / 2;
  // Each offset is stored as its deviation from the previous one plus a prediction, which then
  // moves by half the deviation. With an estimate of 100, offsets 10, 70, 125 are stored as 10,
  // 10, 0: the prediction starts at 50, the second deviates by 70 - 60 = 10, and the prediction
  // becomes 55, which hits the third exactly.
  for (size_t k = 0; k < list.size(); ++k) {
    int64_t c = list[k].compressed;
    if (k > 0) {
      c -= list[k - 1].compressed + predict;
      predict += c / 2;
    }
    PutVarint(b, c);
  }
  // The size covers the whole chunk: its four header bytes, this field and the trailer. A reader
  // can thus step back from the end of the file by exactly this much.
  const auto total = static_cast<uint32_t>(b.size() + 4 + kIndexTrailer.size());
  char size[4];
  Store32(size, total);
  b.append(size, 4);
  b.append(kIndexTrailer);
  // The chunk's own length leaves out its four header bytes and is known only now, so it replaces
  // the zeros written at the start.
  const size_t chunk_len = b.size() - 4;
  b[1] = static_cast<char>(chunk_len & 0xff);
  b[2] = static_cast<char>((chunk_len >> 8) & 0xff);
  b[3] = static_cast<char>((chunk_len >> 16) & 0xff);
  return b;
}

IndexEntry Index::Find(int64_t offset) const {
  // upper_bound gives the first entry starting after the offset, and the one before it covers the
  // offset. With starts 0, 100, 200, offset 150 yields the entry at 100 and offset 200 the one at
  // 200.
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](int64_t off, const IndexEntry& e) { return off < e.uncompressed; });
  if (it == entries.begin()) return {};
  return *(it - 1);
}

// ---- the encoder ----

Encoder::Encoder(fileapi::Writer& sink, size_t block_size) : sink_(sink), block_size_(block_size) {
  pending_.reserve(block_size_);
  // Four bytes of chunk header and four of checksum come first. The rest must hold both the worst
  // case RawCompress may write and a raw block.
  out_size_ = 8 + std::max(block_size_, snappy::MaxCompressedLength(block_size_));
  out_ = std::make_unique<char[]>(out_size_);
  index_.est_block_uncompressed = static_cast<int64_t>(block_size_);
}

Encoder::~Encoder() = default;

util::Status Encoder::Put(std::string_view bytes) {
  auto n = sink_.Write(bytes);
  if (!n) {
    error_ = n.error();
    return util::Fail(*error_);
  }
  // Counted even for a short write, since written_ is the sink offset that index entries are taken
  // from. The error is kept in error_, so later writes and flushes fail as well.
  written_ += static_cast<int64_t>(*n);
  if (*n != bytes.size()) {
    error_ = util::Error("s2: short write");
    return util::Fail(*error_);
  }
  return util::Ok();
}

util::Status Encoder::Emit(std::string_view block) {
  if (!wrote_header_) {
    if (auto st = Put(kStreamIdentifier); !st) return st;
    wrote_header_ = true;
  }
  size_t compressed = 0;
  snappy::RawCompress(block.data(), block.size(), out_.get() + 8, &compressed);
  uint8_t type = kChunkCompressed;
  if (compressed >= block.size()) {
    // Incompressible: stored as it is, which reads faster and is no longer.
    type = kChunkUncompressed;
    std::memcpy(out_.get() + 8, block.data(), block.size());
    compressed = block.size();
  }
  // The length counts the checksum but not the chunk header: a block compressed to 60 bytes gives
  // 64 here and 68 bytes written.
  const size_t chunk_len = 4 + compressed;
  out_[0] = static_cast<char>(type);
  out_[1] = static_cast<char>(chunk_len & 0xff);
  out_[2] = static_cast<char>((chunk_len >> 8) & 0xff);
  out_[3] = static_cast<char>((chunk_len >> 16) & 0xff);
  // The checksum is taken over the uncompressed bytes, so the reader can verify it only after
  // decoding.
  Store32(out_.get() + 4, MaskedCRC(block));
  // Recorded before the chunk goes out, while written_ is still the offset of its first byte. The
  // identifier must already be written by then. The comparison keeps two entries from sharing a
  // start, which Load would reject.
  if (index_.entries.empty() || index_.entries.back().uncompressed != uncompressed_)
    index_.entries.push_back({written_, uncompressed_});
  if (auto st = Put(std::string_view(out_.get(), 4 + chunk_len)); !st) return st;
  uncompressed_ += static_cast<int64_t>(block.size());
  return util::Ok();
}

util::Result<size_t> Encoder::Write(std::string_view data) {
  if (error_) return util::Fail(*error_);
  if (closed_) return util::Fail(util::Error("s2: write after close"));
  const size_t total = data.size();
  while (!data.empty()) {
    // With nothing pending, full blocks go out straight from the caller's bytes without a copy.
    // For a block size of 100 and 30 bytes pending, a write of 250 tops up 70 and emits, emits 100
    // directly and leaves 80 pending.
    if (pending_.empty() && data.size() >= block_size_) {
      if (auto st = Emit(data.substr(0, block_size_)); !st) return util::Fail(st.error());
      data.remove_prefix(block_size_);
      continue;
    }
    const size_t n = std::min(block_size_ - pending_.size(), data.size());
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (pending_.size() == block_size_) {
      auto st = Emit(pending_);
      pending_.clear();
      if (!st) return util::Fail(st.error());
    }
  }
  return total;
}

util::Status Encoder::Flush() {
  if (error_) return util::Fail(*error_);
  if (closed_ || pending_.empty()) return util::Ok();
  // Ends the block early, so the next one starts off the regular grid and the index may have to
  // store its offsets.
  auto st = Emit(pending_);
  pending_.clear();
  return st;
}

util::Status Encoder::Close() {
  // A repeated close writes nothing and reports the error kept from before, if there was one.
  if (closed_) return error_ ? util::Status(util::Fail(*error_)) : util::Ok();
  if (auto st = Flush(); !st) {
    closed_ = true;
    return st;
  }
  closed_ = true;
  // Even an empty stream starts with its identifier, so that it reads as one.
  if (!wrote_header_) {
    if (auto st = Put(kStreamIdentifier); !st) return st;
    wrote_header_ = true;
  }
  // Both totals are taken before the index is written, so total_compressed is also the offset at
  // which the index chunk starts.
  index_.total_uncompressed = uncompressed_;
  index_.total_compressed = written_;
  return Put(index_.Encode());
}

// ---- the reader ----

StreamReader::StreamReader(fileapi::ReadSeeker& src) : src_(src) {}

util::Error StreamReader::Fail(util::Error e) {
  // Keeping the error makes later calls to Read and Seek fail with it instead of going on from an
  // unknown position.
  error_ = e;
  return e;
}

// Looks for an index at the very end of the source. A missing trailer is no error but gives false,
// and the stream is then read forward only. On both true and false the source is back where it
// was, so reading can start as if nothing had happened.
util::Result<bool> StreamReader::LoadIndex() {
  auto pos = src_.Seek(0, fileapi::Whence::Current);
  if (!pos) return util::Fail(pos.error());
  auto size = src_.Seek(0, fileapi::Whence::End);
  if (!size) return util::Fail(size.error());
  auto back = [&]() -> util::Status {
    auto r = src_.Seek(*pos, fileapi::Whence::Start);
    if (!r) return util::Fail(r.error());
    return util::Ok();
  };
  const size_t tail = 4 + kIndexTrailer.size();
  if (*size < static_cast<int64_t>(tail)) {
    if (auto st = back(); !st) return util::Fail(st.error());
    return false;
  }
  char tmp[10];
  if (auto r = src_.Seek(*size - static_cast<int64_t>(tail), fileapi::Whence::Start); !r) return util::Fail(r.error());
  if (auto st = fileapi::ReadFull(src_, tmp); !st) return util::Fail(st.error());
  if (std::string_view(tmp + 4, kIndexTrailer.size()) != kIndexTrailer) {
    if (auto st = back(); !st) return util::Fail(st.error());
    return false;
  }
  const uint32_t sz = Load32(tmp);
  // The size counts the whole chunk, so it may exceed the largest chunk length by the four header
  // bytes.
  if (sz > kMaxChunkLength + 4 || sz < tail || static_cast<int64_t>(sz) > *size)
    return util::Fail(Corrupt("bad index size"));
  if (auto r = src_.Seek(*size - sz, fileapi::Whence::Start); !r) return util::Fail(r.error());
  std::string buf(sz, '\0');
  if (auto st = fileapi::ReadFull(src_, buf); !st) return util::Fail(st.error());
  auto ix = Index::Load(buf, *size);
  if (!ix) return util::Fail(ix.error());
  if (auto st = back(); !st) return util::Fail(st.error());
  index_ = std::move(*ix);
  has_index_ = true;
  return true;
}

// Moves to the next data block and passes over other chunks on the way. False means the input
// ended between chunks. A block no longer than skip_below is stepped over without being decoded or
// checked against its checksum; a negative value decodes whatever comes.
util::Result<bool> StreamReader::NextBlock(int64_t skip_below) {
  // The finished block is added to the start here, so block_start_ + i_ is the stream position
  // between calls. After a skipped block or a jump j_ is 0 and this adds nothing.
  block_start_ += static_cast<int64_t>(j_);
  i_ = j_ = 0;
  for (;;) {
    char hdr[4];
    if (auto st = fileapi::ReadFull(src_, hdr); !st) {
      // Exactly ErrEOF is an end at a chunk boundary; an error that merely matches it means the
      // header was begun but not completed.
      if (st.error().SameAs(fileapi::ErrEOF)) return false;
      if (st.error().Is(fileapi::ErrEOF)) return util::Fail(Fail(Corrupt("chunk header cut off")));
      return util::Fail(Fail(st.error()));
    }
    const auto type = static_cast<uint8_t>(hdr[0]);
    const size_t len = static_cast<uint8_t>(hdr[1]) | (static_cast<uint8_t>(hdr[2]) << 8) |
                       (static_cast<size_t>(static_cast<uint8_t>(hdr[3])) << 16);
    if (!read_header_ && type != kChunkStreamIdentifier) return util::Fail(Fail(Corrupt("no stream identifier")));
    auto read_body = [&](std::span<char> into) -> util::Status {
      auto st = fileapi::ReadFull(src_, into);
      if (st) return st;
      if (st.error().Is(fileapi::ErrEOF)) return util::Fail(Fail(Corrupt("chunk cut off")));
      return util::Fail(Fail(st.error()));
    };
    const size_t block_limit = snappy_frame_ ? kMaxSnappyBlock : kMaxBlockSize;
    auto reserve = [&](size_t n) {
      if (decoded_cap_ < n) {
        decoded_ = std::make_unique<char[]>(n);
        decoded_cap_ = n;
      }
    };

    if (type == kChunkCompressed) {
      if (len < 4 || len > kMaxDataChunk) return util::Fail(Fail(Corrupt("bad chunk length")));
      chunk_.resize(len);
      if (auto st = read_body(chunk_); !st) return util::Fail(st.error());
      const std::string_view block = std::string_view(chunk_).substr(4);
      auto n = DecodedLen(block);
      if (!n) return util::Fail(Fail(n.error()));
      // Checked before reserve, so the length a block claims for itself cannot force a larger
      // buffer than the framing allows.
      if (*n > block_limit) return util::Fail(Fail(Corrupt("block too large")));
      if (skip_below >= 0 && static_cast<int64_t>(*n) <= skip_below) {
        block_start_ += static_cast<int64_t>(*n);
        return true;
      }
      reserve(*n);
      if (auto st = Decode(block, std::span<char>(decoded_.get(), *n)); !st) return util::Fail(Fail(st.error()));
      if (MaskedCRC(std::string_view(decoded_.get(), *n)) != Load32(chunk_.data()))
        return util::Fail(Fail(Corrupt("checksum mismatch")));
      j_ = *n;
      return true;
    }
    if (type == kChunkUncompressed) {
      if (len < 4 || len - 4 > block_limit) return util::Fail(Fail(Corrupt("bad chunk length")));
      const size_t n = len - 4;
      char crc[4];
      if (auto st = read_body(crc); !st) return util::Fail(st.error());
      if (skip_below >= 0 && static_cast<int64_t>(n) <= skip_below) {
        // The length of a stored block is known from the chunk header, so its bytes are passed
        // over by seeking instead of reading.
        if (auto r = src_.Seek(static_cast<int64_t>(n), fileapi::Whence::Current); !r) return util::Fail(Fail(r.error()));
        block_start_ += static_cast<int64_t>(n);
        return true;
      }
      reserve(n);
      if (auto st = read_body(std::span<char>(decoded_.get(), n)); !st) return util::Fail(st.error());
      if (MaskedCRC(std::string_view(decoded_.get(), n)) != Load32(crc))
        return util::Fail(Fail(Corrupt("checksum mismatch")));
      j_ = n;
      return true;
    }
    if (type == kChunkStreamIdentifier) {
      if (len != kMagicS2.size()) return util::Fail(Fail(Corrupt("bad stream identifier")));
      char magic[6];
      if (auto st = read_body(magic); !st) return util::Fail(st.error());
      const std::string_view m(magic, 6);
      if (m != kMagicS2 && m != kMagicSnappy) return util::Fail(Fail(Corrupt("bad stream identifier")));
      // An identifier may come again later in the input, as in joined streams, and the block limit
      // then follows the latest one.
      snappy_frame_ = m == kMagicSnappy;
      read_header_ = true;
      continue;
    }
    if (type <= 0x7f) return util::Fail(Fail(Corrupt("unsupported chunk type")));
    // Padding, the index and the other skippable chunks.
    if (auto r = src_.Seek(static_cast<int64_t>(len), fileapi::Whence::Current); !r) return util::Fail(Fail(r.error()));
  }
}

// Moves forward by n bytes and decodes only the block the target falls inside. With blocks of 100
// and position 30, Skip(250) aims at 280: it leaves the first block, steps over the second,
// decodes the third and sets i_ to 80. A target on a block boundary decodes nothing new.
util::Status StreamReader::Skip(int64_t n) {
  int64_t target = 0;
  if (!Add(block_start_ + static_cast<int64_t>(i_), n, &target)) return util::Fail(Fail(Corrupt("skip too far")));
  while (block_start_ + static_cast<int64_t>(i_) < target) {
    if (i_ < j_) {
      i_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(j_), target - block_start_));
      continue;
    }
    auto more = NextBlock(target - (block_start_ + static_cast<int64_t>(j_)));
    if (!more) return util::Fail(more.error());
    if (!*more) return util::Fail(Fail(fileapi::ErrUnexpectedEOF));
  }
  return util::Ok();
}

util::Status StreamReader::ReadHeader() {
  char id[10];
  auto st = fileapi::ReadFull(src_, id);
  if (!st) return util::Fail(Fail(st.error().Is(fileapi::ErrEOF) ? Corrupt("no stream identifier") : st.error()));
  const std::string_view got(id, 10);
  if (!got.starts_with(kStreamIdentifier.substr(0, 4))) return util::Fail(Fail(Corrupt("no stream identifier")));
  if (got.substr(4) != kMagicS2 && got.substr(4) != kMagicSnappy) return util::Fail(Fail(Corrupt("bad stream identifier")));
  snappy_frame_ = got.substr(4) == kMagicSnappy;
  read_header_ = true;
  return util::Ok();
}

util::Result<size_t> StreamReader::Read(std::span<char> buf) {
  if (error_) return util::Fail(*error_);
  if (buf.empty()) return 0;
  // A loop, because a block may decode to no bytes, and returning 0 for it would look like the end
  // of the stream.
  while (i_ >= j_) {
    auto more = NextBlock(-1);
    if (!more) return util::Fail(more.error());
    if (!*more) return 0;
  }
  // One call returns bytes from a single block, so a result shorter than buf does not mean the
  // end.
  const size_t n = std::min(buf.size(), j_ - i_);
  std::memcpy(buf.data(), decoded_.get() + i_, n);
  i_ += n;
  return n;
}

util::Result<int64_t> StreamReader::Seek(int64_t offset, fileapi::Whence whence) {
  if (error_) return util::Fail(*error_);
  const int64_t cur = block_start_ + static_cast<int64_t>(i_);
  if (offset == 0 && whence == fileapi::Whence::Current) return cur;
  if (!has_index_) {
    int64_t target = -1;
    if (whence == fileapi::Whence::Current && offset >= 0) target = cur + offset;
    if (whence == fileapi::Whence::Start && offset >= cur) target = offset;
    if (target < 0) return util::Fail(util::Error("s2: without an index a stream is only read forward"));
    if (auto st = Skip(target - cur); !st) return util::Fail(st.error());
    return target;
  }
  int64_t target = offset;
  if (whence == fileapi::Whence::Current && !Add(cur, offset, &target))
    return util::Fail(util::Error("s2: seek out of range"));
  if (whence == fileapi::Whence::End) {
    if (offset > 0) return util::Fail(util::Error("s2: seek after end of file"));
    target = index_.total_uncompressed + offset;
  }
  if (target < 0) return util::Fail(util::Error("s2: seek before start of file"));
  if (target > index_.total_uncompressed) return util::Fail(util::Error("s2: seek after end of file"));
  // Inside the block already decoded: no reading at all.
  if (target >= block_start_ && target < block_start_ + static_cast<int64_t>(j_)) {
    i_ = static_cast<size_t>(target - block_start_);
    return target;
  }
  // The jump below passes over the identifier, yet NextBlock insists on having seen one and takes
  // its block limit from it. The source must still stand at the start of the stream here.
  if (!read_header_) {
    if (auto st = ReadHeader(); !st) return util::Fail(st.error());
  }
  const IndexEntry e = index_.Find(target);
  if (auto r = src_.Seek(e.compressed, fileapi::Whence::Start); !r) return util::Fail(Fail(r.error()));
  // Position and source must move together: with i_ and j_ at 0, NextBlock starts counting from
  // the entry's own offset, and Skip covers the rest of the way to the target.
  block_start_ = e.uncompressed;
  i_ = j_ = 0;
  if (auto st = Skip(target - e.uncompressed); !st) return util::Fail(st.error());
  return target;
}

}  // namespace tavrin::zpcapkit::vfs::s2
