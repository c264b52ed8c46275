// The S2 stream format, hand-written from its published description: the
// Snappy framing format (stream identifier, chunk types, masked CRC-32C of
// the uncompressed data) with blocks of up to 4 MiB whose copies may repeat
// the last offset or reach 4 GiB back, and the seek index that an S2 writer
// appends as the last skippable chunk. The writer compresses its blocks with
// libsnappy's raw block coder (a Snappy block is a valid S2 block); the
// reader decodes the whole S2 block format, so files of other S2 writers
// read too.
//
// The reader takes files from outside: a block longer than 4 MiB, a chunk
// longer than such a block can be, a checksum that does not match and an
// index whose offsets do not rise or leave the file are refused (ErrCorrupt
// on the chain), never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::zpcapkit::vfs::s2 {

inline constexpr size_t kMaxBlockSize = 4 << 20;
inline constexpr size_t kMaxIndexEntries = 1 << 16;
// The index chunk's skippable type and its end ("...\x00xdi2s" at the end of the file).
inline constexpr uint8_t kChunkTypeIndex = 0x99;

inline const util::Error ErrCorrupt = util::Error::Sentinel("s2: corrupt input");

// The framing format's masked CRC-32C of uncompressed data.
uint32_t MaskedCRC(std::string_view data);

namespace detail {
// CRC-32C by the processor's instruction where it has one, and by tables
// (the path of processors without it, compared with the first by the tests).
uint32_t Crc32c(std::string_view data);
uint32_t Crc32cTables(std::string_view data);
}  // namespace detail

// The uncompressed length of a block, from its leading varint.
util::Result<size_t> DecodedLen(std::string_view block);
// Decodes a whole block (leading varint included) into dst, whose size must
// be the block's decoded length.
util::Status Decode(std::string_view block, std::span<char> dst);
// Decodes a block of at most max_len uncompressed bytes.
util::Result<std::string> DecodeBlock(std::string_view block, size_t max_len = kMaxBlockSize);

// The seek index: for the start of each indexed chunk its offset in the
// file and the uncompressed offset of its first byte.
struct IndexEntry {
  int64_t compressed = 0;
  int64_t uncompressed = 0;
};

struct Index {
  int64_t total_uncompressed = 0;
  int64_t total_compressed = -1;  // -1: not known (a padded stream)
  int64_t est_block_uncompressed = 0;
  std::vector<IndexEntry> entries;

  // Reads an index chunk, from its chunk header to its trailer. Offsets
  // must rise from entry to entry and lie inside a file of file_size bytes
  // (the chunk's own bytes being the file's last).
  static util::Result<Index> Load(std::string_view chunk, int64_t file_size);
  // The chunk, with at most kMaxIndexEntries entries (every n-th kept when
  // there were more).
  std::string Encode() const;
  // The last entry at or before the uncompressed offset; the stream's start
  // when the offset comes before the first entry.
  IndexEntry Find(int64_t offset) const;
};

// Writes an S2 stream with blocks of block_size bytes into sink and its
// index at Close. An error of the sink stays: every later call gives it.
class Encoder : public fileapi::Writer {
 public:
  Encoder(fileapi::Writer& sink, size_t block_size);
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  util::Result<size_t> Write(std::string_view data) override;
  // Compresses and writes the pending partial block.
  util::Status Flush();
  // The last block, then the index chunk. Later calls do nothing.
  util::Status Close();

 private:
  util::Status Emit(std::string_view block);
  util::Status Put(std::string_view bytes);

  fileapi::Writer& sink_;
  size_t block_size_;
  std::string pending_;
  std::unique_ptr<char[]> out_;
  size_t out_size_ = 0;
  bool wrote_header_ = false;
  bool closed_ = false;
  int64_t written_ = 0;
  int64_t uncompressed_ = 0;
  Index index_;
  std::optional<util::Error> error_;
};

// Reads an S2 stream (or a Snappy-framed one) from src, positioned at its
// start. Without an index it moves forward only, decoding and skipping; with
// one (LoadIndex) it is positioned at any uncompressed offset.
class StreamReader : public fileapi::ReadSeeker {
 public:
  explicit StreamReader(fileapi::ReadSeeker& src);

  // Loads the index from the end of src and goes back to where src was.
  // false when the stream ends in no index; an error when it ends in one
  // that cannot be loaded, or src cannot be positioned.
  util::Result<bool> LoadIndex();
  bool HasIndex() const { return has_index_; }
  const Index& index() const { return index_; }

  // 0 at the end of the stream. A damaged stream's error stays.
  util::Result<size_t> Read(std::span<char> buf) override;
  util::Result<int64_t> Seek(int64_t offset, fileapi::Whence whence) override;

 private:
  // The next data chunk decoded into decoded_ (the last false at the end);
  // only its length when the whole of it is to be skipped (skip_below).
  util::Result<bool> NextBlock(int64_t skip_below);
  util::Status Skip(int64_t n);
  util::Status ReadHeader();
  util::Error Fail(util::Error e);

  fileapi::ReadSeeker& src_;
  std::string chunk_;
  std::unique_ptr<char[]> decoded_;
  size_t decoded_cap_ = 0;
  size_t i_ = 0, j_ = 0;       // decoded_[i_, j_) not yet read
  int64_t block_start_ = 0;    // uncompressed offset of decoded_[0]
  bool read_header_ = false;
  bool snappy_frame_ = false;
  bool has_index_ = false;
  Index index_;
  std::optional<util::Error> error_;
};

}  // namespace tavrin::zpcapkit::vfs::s2
