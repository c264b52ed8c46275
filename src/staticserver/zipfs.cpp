/*
 * Reads a zip archive held in memory and offers its entries as files that can be read and sought.
 * ZipFileSystem::New walks the central directory once and builds an index by name; Open looks a
 * name up there and returns a ZipFile, which sets up its decompressor only at the first read or
 * seek. Each file keeps the file system alive, since it uses both the index entry and the archive
 * bytes. Inflating runs forwards only, so seeking back starts the entry over and discards bytes up
 * to the target. Once closed, a file refuses reads and seeks.
 */
#include "staticserver/zipfs.h"

#include <zlib.h>

#include <cstring>
#include <ctime>

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::staticserver {

namespace {

// Values as Le32 reads them: 0x04034b50 stands in the archive as the bytes 50 4b 03 04.
constexpr uint32_t kEndSig = 0x06054b50, kZip64EndSig = 0x06064b50, kZip64LocatorSig = 0x07064b50,
                   kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr size_t kSeekStep = 16384;

// The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise spread
// its sign over the upper bits. None of these helpers checks the range, so the caller must know
// that the bytes are there.
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }
uint64_t Le64(std::string_view b, size_t at) { return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32; }

util::Error Damaged(std::string_view what) { return util::Error(util::Sprintf("zip: not a valid zip file: %v", what)); }

// MS-DOS date and time fields, taken as UTC.
std::chrono::system_clock::time_point DosTime(uint16_t date, uint16_t time) {
  struct tm tm {};
  // The DOS year counts from 1980 and tm_year from 1900: 40 becomes 120, the year 2020.
  tm.tm_year = ((date >> 9) & 0x7f) + 80;
  // DOS months start at 1, tm_mon at 0.
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  // Seconds are stored in steps of two.
  tm.tm_sec = (time & 0x1f) * 2;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The extra fields the index uses: the zip64 sizes and offset, and the
// extended timestamp's modification time.
void ReadExtra(std::string_view extra, ZipEntry& e, bool size32_full, bool csize32_full, bool offset32_full) {
  size_t p = 0;
  while (p + 4 <= extra.size()) {
    const uint16_t id = Le16(extra, p), len = Le16(extra, p + 2);
    // A field that claims more than is left ends the walk; what was read before it stays.
    if (p + 4 + len > extra.size()) break;
    std::string_view f = extra.substr(p + 4, len);
    if (id == 0x0001) {
      // The zip64 field holds values only for the 32-bit fields that were full, one after another
      // without gaps. If just the offset was full, the first eight bytes are the offset, so the
      // order of the three calls below must stay.
      size_t q = 0;
      auto next = [&](uint64_t& v) {
        // When the field is too short, the entry keeps its 32-bit value.
        if (q + 8 <= f.size()) {
          v = Le64(f, q);
          q += 8;
        }
      };
      if (size32_full) next(e.size);
      if (csize32_full) next(e.compressed_size);
      if (offset32_full) next(e.local_header_offset);
    } else if (id == 0x5455 && f.size() >= 5 && (static_cast<uint8_t>(f[0]) & 1)) {
      // The first byte holds flags, and bit 0 says that a modification time follows. It replaces
      // the DOS time set earlier.
      e.modtime = std::chrono::system_clock::from_time_t(static_cast<time_t>(Le32(f, 1)));
    }
    p += 4 + len;
  }
}

}  // namespace

// The entry's decompressing reader: a slice for stored entries, zlib's raw
// inflate for deflated ones.
struct ZipFile::Reader {
  std::string_view data;
  // The next byte of data not yet consumed; for deflated entries this counts compressed bytes.
  size_t in_pos = 0;
  bool deflated = false, ended = false;
  z_stream z{};
  // Set only after inflateInit2 succeeded, so that the destructor ends a stream that was really
  // begun.
  bool z_live = false;

  ~Reader() {
    if (z_live) inflateEnd(&z);
  }
  // Returns how much was written, which may be less than the buffer holds; zero stands for the end
  // of the entry or an empty buffer.
  util::Result<size_t> Read(std::span<char> buf) {
    if (buf.empty() || ended) return size_t{0};
    if (!deflated) {
      const size_t n = std::min(buf.size(), data.size() - in_pos);
      std::memcpy(buf.data(), data.data() + in_pos, n);
      in_pos += n;
      if (in_pos == data.size()) ended = true;
      return n;
    }
    // The stream keeps its state between calls, but the buffer pointers are set anew each time.
    // The const_cast is for zlib's next_in type; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - in_pos, UINT32_MAX));
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    const uInt before_in = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_pos += before_in - z.avail_in;
    const size_t n = buf.size() - z.avail_out;
    // The last bytes are returned together with the end mark, so the zero comes with the next
    // call.
    if (rc == Z_STREAM_END) {
      ended = true;
      return n;
    }
    // Z_BUF_ERROR only means that inflate could not go on with the buffers it had; with output in
    // hand that is no failure.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && n > 0))
      return util::Fail(util::Sprintf("zip: inflating entry: %v", z.msg ? z.msg : "corrupt data"));
    // Nothing came out and the input is used up without an end mark: the compressed data was cut
    // short.
    if (n == 0 && in_pos >= data.size()) return util::Fail("zip: entry ends early (unexpected EOF)");
    return n;
  }
};

// The entry pointer leads into the file system's index, so the shared pointer must be held for as
// long as the file lives.
ZipFile::ZipFile(std::shared_ptr<const ZipFileSystem> fs, const ZipEntry* entry) : fs_(std::move(fs)), entry_(entry) {}
// Defined after Reader, because destroying reader_ needs the complete type.
ZipFile::~ZipFile() = default;

FileInfo ZipFile::Stat() const {
  std::string_view n = entry_->name;
  // Directory names end in a slash, which must go first: "assets/" gives "assets" and not an empty
  // name.
  if (n.ends_with('/')) n.remove_suffix(1);
  if (auto slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
  return {std::string(n), entry_->size, entry_->mode, entry_->IsDir(), entry_->modtime};
}

util::Result<std::vector<FileInfo>> ZipFile::Readdir(int) {
  if (entry_->IsDir()) return std::vector<FileInfo>{};
  logctl::StaticHTMLFiles.Debugf("zipfs readdir %v: %v", entry_->name, ErrInvalid);
  return util::Fail(ErrInvalid);
}

util::Status ZipFile::OpenReader() {
  auto data = fs_->Data(*entry_);
  if (!data) return util::Fail(data.error());
  // Built aside and stored in reader_ only when complete, so a failure leaves no half-made reader
  // behind.
  auto r = std::make_unique<Reader>();
  r->data = *data;
  if (entry_->method == 8) {
    r->deflated = true;
    // Negative window bits select raw deflate, as zip entries carry no zlib header.
    if (inflateInit2(&r->z, -MAX_WBITS) != Z_OK) return util::Fail("zip: inflate init failed");
    r->z_live = true;
  } else if (entry_->method != 0) {
    return util::Fail(util::Sprintf("zip: unsupported compression algorithm %d", entry_->method));
  }
  // An empty entry is at its end from the start, so the first Read returns zero.
  r->ended = r->data.empty();
  reader_ = std::move(r);
  return util::Ok();
}

util::Status ZipFile::EnsureOpen() {
  // Opening late keeps Open followed by Stat cheap, which is how the handler gets its caching
  // headers.
  if (reader_) return util::Ok();
  auto st = OpenReader();
  logctl::StaticHTMLFiles.Debugf("zipfs delayed-open %v: %v", entry_->name,
                                 st ? std::string("<nil>") : st.error().Message());
  return st;
}

util::Result<size_t> ZipFile::Read(std::span<char> buf) {
  // Must come before EnsureOpen, which would otherwise build a new reader for a closed file.
  if (closed_) return util::Fail(ErrClosedPipe);
  if (auto st = EnsureOpen(); !st) return util::Fail(st.error());
  auto n = reader_->Read(buf);
  // The position counts uncompressed bytes, whatever the entry's method.
  if (n && *n > 0) offset_ += static_cast<int64_t>(*n);
  logctl::StaticHTMLFiles.Debugf("zipfs read %v (req:%v, actual:%v,post-offset:%v): %v", entry_->name, buf.size(),
                                 n ? *n : 0, offset_, n ? std::string("<nil>") : n.error().Message());
  return n;
}

util::Result<int64_t> ZipFile::Seek(int64_t offset, int whence) {
  if (closed_) return util::Fail(ErrClosedPipe);
  if (auto st = EnsureOpen(); !st) return util::Fail(st.error());
  int64_t base = 0;
  switch (whence) {
    case static_cast<int>(Whence::Start): base = 0; break;
    case static_cast<int>(Whence::Current): base = offset_; break;
    case static_cast<int>(Whence::End): base = static_cast<int64_t>(entry_->size); break;
    default: return util::Fail(util::Sprintf("Illegal seek whence: %v", whence));
  }
  const int64_t target = base + offset;
  logctl::StaticHTMLFiles.Debugf("zipfs pre-seek %v (off:%v new:%v)", entry_->name, offset_, target);
  if (target < 0) return util::Fail(util::Sprintf("Illegal seek underflow value: %v", target));
  // Going from 100000 to 99999 means a new reader and 99999 bytes read and dropped.
  if (target < offset_) {
    // Inflating cannot go back: start the entry again.
    reader_.reset();
    // Marked closed while reopening: if OpenReader fails, later calls get ErrClosedPipe and do not
    // try again.
    closed_ = true;
    offset_ = 0;
    if (auto st = OpenReader(); !st) return util::Fail(st.error());
    closed_ = false;
  }
  // Also met after a restart with target 0, where nothing needs to be skipped.
  if (target == offset_) {
    logctl::StaticHTMLFiles.Debugf("zipfs seek %v: noop %v", entry_->name, offset_);
    return offset_;
  }
  char discard[kSeekStep];
  util::Status failed = util::Ok();
  while (offset_ < target) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(target - offset_, kSeekStep));
    auto n = reader_->Read(std::span(discard, want));
    if (!n) {
      failed = util::Fail(n.error());
      break;
    }
    // A target past the end stops at the end, and the position reached is returned: 300010 in an
    // entry of 300000 bytes gives 300000.
    if (*n == 0) break;
    offset_ += static_cast<int64_t>(*n);
  }
  logctl::StaticHTMLFiles.Debugf("zipfs post-seek %v (offset:%v): %v", entry_->name, offset_,
                                 failed ? std::string("<nil>") : failed.error().Message());
  if (!failed) return util::Fail(failed.error());
  return offset_;
}

util::Status ZipFile::Close() {
  closed_ = true;
  reader_.reset();
  logctl::StaticHTMLFiles.Debugf("zipfs close %v: %v", entry_->name, "<nil>");
  return util::Ok();
}

// The bytes are viewed, not copied. The owner, if given, is held to keep them alive; without one
// the caller must do so.
util::Result<std::shared_ptr<ZipFileSystem>> ZipFileSystem::New(std::string_view b, bool ignore_case,
                                                                std::shared_ptr<const void> owner) {
  // The end record: the last signature within its 22 bytes plus a comment
  // of at most 65535.
  if (b.size() < 22) return util::Fail(Damaged("too short"));
  size_t end = std::string_view::npos;
  // The comment length is a 16-bit number, which bounds the search: in 100000 bytes it goes down
  // to 34443.
  const size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  // Runs from the last possible place down to lowest itself; testing before the decrement keeps
  // the unsigned p from wrapping at zero. The record must also end exactly at the end of the
  // archive, so a signature that merely appears inside the comment does not match.
  for (size_t p = b.size() - 22 + 1; p-- > lowest;)
    if (Le32(b, p) == kEndSig && p + 22 + Le16(b, p + 20) == b.size()) {
      end = p;
      break;
    }
  if (end == std::string_view::npos) return util::Fail(Damaged("no end of central directory"));
  uint64_t count = Le16(b, end + 10), dir_size = Le32(b, end + 12), dir_offset = Le32(b, end + 16);
  // The 20-byte zip64 locator, if present, stands right before the end record, and the record it
  // points to replaces all three values.
  if (end >= 20 && Le32(b, end - 20) == kZip64LocatorSig) {
    const uint64_t at = Le64(b, end - 20 + 8);
    // The range is tested first, so the subtraction cannot wrap.
    if (at > b.size() || b.size() - at < 56 || Le32(b, at) != kZip64EndSig)
      return util::Fail(Damaged("bad zip64 end record"));
    count = Le64(b, at + 32);
    dir_size = Le64(b, at + 40);
    dir_offset = Le64(b, at + 48);
  }
  if (dir_offset > b.size() || dir_size > b.size() - dir_offset)
    return util::Fail(Damaged("central directory out of range"));
  // Must be owned by a shared_ptr, because Open calls shared_from_this.
  auto fs = std::shared_ptr<ZipFileSystem>(new ZipFileSystem());
  fs->ignore_case_ = ignore_case;
  fs->bytes_ = b;
  fs->owner_ = std::move(owner);
  size_t p = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > dir_offset + dir_size || Le32(b, p) != kCentralSig)
      return util::Fail(Damaged("bad central directory entry"));
    ZipEntry e;
    e.method = Le16(b, p + 10);
    e.modtime = DosTime(Le16(b, p + 14), Le16(b, p + 12));
    e.crc32 = Le32(b, p + 16);
    const uint32_t csize = Le32(b, p + 20), size = Le32(b, p + 24);
    e.compressed_size = csize;
    e.size = size;
    const uint16_t name_len = Le16(b, p + 28), extra_len = Le16(b, p + 30), comment_len = Le16(b, p + 32);
    const uint16_t made_by = Le16(b, p + 4);
    const uint32_t external = Le32(b, p + 38);
    const uint32_t offset = Le32(b, p + 42);
    e.local_header_offset = offset;
    if (p + 46 + name_len + extra_len + comment_len > dir_offset + dir_size)
      return util::Fail(Damaged("central directory entry out of range"));
    e.name = std::string(b.substr(p + 46, name_len));
    // Host 3 is Unix, where the upper 16 bits hold the file mode, such as 0100644.
    if ((made_by >> 8) == 3) e.mode = external >> 16;
    ReadExtra(b.substr(p + 46 + name_len, extra_len), e, size == UINT32_MAX, csize == UINT32_MAX, offset == UINT32_MAX);
    // A coarse test only; Data checks the exact range once the local header is known.
    if (e.local_header_offset > b.size() || e.compressed_size > b.size())
      return util::Fail(Damaged("entry out of range"));
    p += 46 + name_len + extra_len + comment_len;
    // The key has to be taken before the entry is moved into the index. When two entries share a
    // key, the later one wins.
    auto key = fs->Key(e.name);
    fs->indexes_.insert_or_assign(std::move(key), std::move(e));
  }
  return fs;
}

std::string ZipFileSystem::Key(std::string_view name) const {
  // One slash is dropped at each end, so "/assets/", "assets/" and "assets" are the same entry.
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.ends_with('/')) name.remove_suffix(1);
  return ignore_case_ ? util::ToUpper(name) : std::string(name);
}

util::Result<std::unique_ptr<ZipFile>> ZipFileSystem::Open(std::string_view name) const {
  auto it = indexes_.find(Key(name));
  if (it == indexes_.end()) {
    logctl::StaticHTMLFiles.Debugf("zipfs open %v: %v", name, ErrNotExist);
    return util::Fail(ErrNotExist);
  }
  logctl::StaticHTMLFiles.Debugf("zipfs open %v: %v", name, "<nil>");
  return std::unique_ptr<ZipFile>(new ZipFile(shared_from_this(), &it->second));
}

util::Result<std::string_view> ZipFileSystem::Data(const ZipEntry& e) const {
  const uint64_t at = e.local_header_offset;
  if (at > bytes_.size() || bytes_.size() - at < 30 || Le32(bytes_, at) != kLocalSig)
    return util::Fail(Damaged("bad local header of " + e.name));
  // The local header has name and extra lengths of its own, and its extra field can differ from
  // the central one. For a header at 0 with a 10-byte name and 20 bytes of extra, the data starts
  // at 60.
  const uint64_t start = at + 30 + Le16(bytes_, at + 26) + Le16(bytes_, at + 28);
  if (start > bytes_.size() || e.compressed_size > bytes_.size() - start)
    return util::Fail(Damaged("entry data out of range of " + e.name));
  return bytes_.substr(start, e.compressed_size);
}

}  // namespace tavrin::staticserver
