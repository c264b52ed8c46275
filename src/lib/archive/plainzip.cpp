/*
 * Writes a zip archive to a sink front to back, never seeking, with zlib doing the compression.
 * Create emits a local header, Write deflates content while the CRC and sizes are counted, and the
 * next Create or Close ends the stream and emits the data descriptor. All output goes through
 * Emit, whose running offset gives the header positions that Close lists in the central directory.
 * So entries are written one at a time, and Close comes last.
 */
#include "lib/archive/plainzip.h"

#include <zlib.h>

#include <limits>

#include "lib/util/gofmt.h"

namespace tavrin::archive::detail {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // zip64
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kStore = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();

// Zip fields are little-endian; shifting bytes out keeps this independent of the host's order.
// 0x1234 becomes 34 12.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Names with bytes outside ASCII are marked as UTF-8, as readers otherwise
// take them for the DOS code page.
uint16_t NameFlags(std::string_view name) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would compare as negative
  // and never match.
  for (unsigned char c : name)
    if (c >= 0x80) return kFlagUTF8;
  return 0;
}

}  // namespace

// Owns the zlib stream that all entries share. It lives on the heap at a fixed address because
// zlib's state points back to its z_stream, and deflateEnd runs only if the init succeeded.
struct PlainZip::Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

PlainZip::PlainZip(fileapi::Writer& out) : out_(out), deflate_(std::make_unique<Deflater>()) {}
PlainZip::~PlainZip() = default;

util::Status PlainZip::Emit(std::string_view bytes) {
  auto n = out_.Write(bytes);
  if (!n) return util::Fail(n.error());
  if (*n != bytes.size()) return util::Fail("short write");
  // Advances only after a full write, as the offsets recorded in the central directory depend on
  // it.
  offset_ += bytes.size();
  return util::Ok();
}

util::Status PlainZip::Create(std::string_view name) {
  // The previous entry's descriptor must be out before offset_ is taken as this entry's start.
  if (auto st = FinishEntry(); !st) return st;
  Entry e;
  e.name = std::string(name);
  e.dir = !name.empty() && name.back() == '/';
  e.offset = offset_;
  std::string h;
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersion20);
  // The descriptor flag tells readers that the CRC and sizes follow the data. A directory has no
  // data, so its zeros are already the final values.
  Put16(h, static_cast<uint16_t>((e.dir ? 0 : kFlagDescriptor) | NameFlags(name)));
  Put16(h, e.dir ? kStore : kDeflate);
  Put16(h, 0);  // DOS time
  Put16(h, 0);  // DOS date
  Put32(h, 0);  // CRC, sizes: in the data descriptor (files) or zero (directories)
  Put32(h, 0);
  Put32(h, 0);
  // Checked before anything of this entry is emitted; the length field has 16 bits, so 65535 bytes
  // is the longest name.
  if (name.size() > kMax16) return util::Fail(util::Sprintf("zip: entry name too long: %d bytes", name.size()));
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);  // no extra field
  h.append(name);
  if (auto st = Emit(h); !st) return st;
  // Recorded only once the header is out, so a failed header gets no line in the central
  // directory.
  entries_.push_back(std::move(e));
  if (!entries_.back().dir) {
    if (deflate_->ready) {
      deflateReset(&deflate_->zs);
    } else {
      // Negative window bits select raw deflate without zlib's header and checksum, which is what
      // a zip entry holds.
      if (deflateInit2(&deflate_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return util::Fail("zip: deflate init failed");
      deflate_->ready = true;
    }
    open_entry_ = true;
  }
  return util::Ok();
}

util::Result<size_t> PlainZip::Write(std::string_view data) {
  if (entries_.empty()) return util::Fail("zip: write before the first entry");
  Entry& e = entries_.back();
  if (e.dir) {
    if (data.empty()) return size_t{0};
    return util::Fail("zip: a directory entry takes no data");
  }
  if (!open_entry_) return util::Fail("zip: write to a finished entry");
  // The CRC covers the uncompressed bytes and is carried from one Write to the next, starting at
  // 0.
  e.crc = static_cast<uint32_t>(
      crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
  e.size += data.size();
  z_stream& zs = deflate_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // Input is handed over in pieces zlib's counters can take.
  size_t left = data.size();
  while (left > 0) {
    // Keeps each piece within uInt: 2.5 GiB goes in as 1, 1 and 0.5 GiB. zlib moves next_in
    // forward itself, so only avail_in is set again.
    const size_t piece = std::min<size_t>(left, 1u << 30);
    zs.avail_in = static_cast<uInt>(piece);
    left -= piece;
    while (zs.avail_in > 0) {
      buf_.resize(64 * 1024);
      zs.next_out = reinterpret_cast<Bytef*>(buf_.data());
      zs.avail_out = static_cast<uInt>(buf_.size());
      if (deflate(&zs, Z_NO_FLUSH) == Z_STREAM_ERROR) return util::Fail("zip: deflate failed");
      // May be 0, as zlib holds input back until it has enough to emit.
      const size_t produced = buf_.size() - zs.avail_out;
      e.compressed += produced;
      if (auto st = Emit(std::string_view(buf_.data(), produced)); !st) return util::Fail(st.error());
    }
  }
  return data.size();
}

util::Status PlainZip::FinishEntry() {
  // Nothing is pending after a directory or before the first file, so Create and Close can call
  // this unconditionally.
  if (!open_entry_) return util::Ok();
  open_entry_ = false;
  Entry& e = entries_.back();
  z_stream& zs = deflate_->zs;
  zs.next_in = nullptr;
  zs.avail_in = 0;
  int rc = Z_OK;
  // Z_OK means the buffer filled up with more to come, so the loop runs until the stream end. A
  // file that got no data still receives a complete, empty deflate stream.
  while (rc != Z_STREAM_END) {
    buf_.resize(64 * 1024);
    zs.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs.avail_out = static_cast<uInt>(buf_.size());
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return util::Fail("zip: deflate failed");
    const size_t produced = buf_.size() - zs.avail_out;
    e.compressed += produced;
    if (auto st = Emit(std::string_view(buf_.data(), produced)); !st) return st;
  }
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, e.crc);
  // Sizes take 8 bytes each once either reaches 0xffffffff, making the descriptor 24 bytes instead
  // of 16. The limit itself counts as too big because it is the zip64 marker.
  if (e.size >= kMax32 || e.compressed >= kMax32) {
    Put64(d, e.compressed);
    Put64(d, e.size);
  } else {
    Put32(d, static_cast<uint32_t>(e.compressed));
    Put32(d, static_cast<uint32_t>(e.size));
  }
  return Emit(d);
}

util::Status PlainZip::Close() {
  if (auto st = FinishEntry(); !st) return st;
  // Taken after FinishEntry, whose descriptor still moves offset_.
  const uint64_t dir_start = offset_;
  for (const Entry& e : entries_) {
    const bool big = e.size >= kMax32 || e.compressed >= kMax32 || e.offset >= kMax32;
    std::string extra;
    if (big) {
      // The zip64 field holds the values whose 32-bit fields say 0xffffffff.
      std::string body;
      // Here the uncompressed size comes first, the reverse of the descriptor's order, and the
      // offset is last. An entry that only starts too far in gets an 8-byte body, one with all
      // three values 24.
      if (e.size >= kMax32 || e.compressed >= kMax32) {
        Put64(body, e.size);
        Put64(body, e.compressed);
      }
      if (e.offset >= kMax32) Put64(body, e.offset);
      if (!body.empty()) {
        Put16(extra, 0x0001);
        Put16(extra, static_cast<uint16_t>(body.size()));
        extra += body;
      }
    }
    const bool sizes64 = e.size >= kMax32 || e.compressed >= kMax32;
    std::string h;
    Put32(h, kCentralHeaderSig);
    Put16(h, big ? kVersion45 : kVersion20);  // made by: MS-DOS, so no permission bits are implied
    Put16(h, big ? kVersion45 : kVersion20);
    Put16(h, static_cast<uint16_t>((e.dir ? 0 : kFlagDescriptor) | NameFlags(e.name)));
    Put16(h, e.dir ? kStore : kDeflate);
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, e.crc);
    // Both sizes are marked together even if only one is too big, matching the pair written into
    // the extra field.
    Put32(h, sizes64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(h, sizes64 ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint16_t>(e.name.size()));
    Put16(h, static_cast<uint16_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, 0);  // external attributes: no permission bits
    Put32(h, e.offset >= kMax32 ? kMax32 : static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extra;
    if (auto st = Emit(h); !st) return st;
  }
  const uint64_t dir_size = offset_ - dir_start;
  const uint64_t count = entries_.size();
  std::string t;
  if (count >= kMax16 || dir_size >= kMax32 || dir_start >= kMax32) {
    // Nothing of t is emitted yet, so offset_ is where the zip64 end record will start; the
    // locator below points there.
    const uint64_t end64 = offset_;
    Put32(t, kEnd64Sig);
    // The record is 56 bytes long, and its signature and this 8-byte field are not counted.
    Put64(t, 44);  // size of the rest of the record
    Put16(t, kVersion45);
    Put16(t, kVersion45);
    Put32(t, 0);
    Put32(t, 0);
    Put64(t, count);
    Put64(t, count);
    Put64(t, dir_size);
    Put64(t, dir_start);
    Put32(t, kEnd64LocatorSig);
    Put32(t, 0);
    Put64(t, end64);
    Put32(t, 1);
  }
  Put32(t, kEndSig);
  Put16(t, 0);
  Put16(t, 0);
  Put16(t, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put16(t, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put32(t, dir_size >= kMax32 ? kMax32 : static_cast<uint32_t>(dir_size));
  Put32(t, dir_start >= kMax32 ? kMax32 : static_cast<uint32_t>(dir_start));
  Put16(t, 0);
  return Emit(t);
}

}  // namespace tavrin::archive::detail
