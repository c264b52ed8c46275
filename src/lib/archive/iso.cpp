/*
 * Reads files from an ISO 9660 image without mounting it. IsoImage::Open finds the primary volume
 * descriptor and keeps the root directory's record; OpenImageFile walks from there, one ReadDir
 * per path part, to a file's record; GetFileReader turns that record into a reader bounded to the
 * file's bytes. Records and readers point at the image without owning it, so the IsoImage must
 * outlive them. Positioned reads leave no file offset to share, but IsoFileReader::Read moves the
 * reader's own position, so tasks sharing one reader should use its ReadAt.
 */
#include "lib/archive/iso.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::archive {

namespace {

// In blocks of 2048 bytes, so the descriptors start at byte 32768, after the system area.
constexpr int64_t kDescriptorStart = 16;
constexpr size_t kRecordHeader = 33;  // bytes of a directory record before its identifier

// Built byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t LE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// "README.;1" becomes "README." and then "README"; "A.TXT;1" becomes "A.TXT".
std::string FileName(std::string id) {
  if (size_t semi = id.rfind(';'); semi != std::string::npos) id.resize(semi);
  if (!id.empty() && id.back() == '.') id.pop_back();
  return id;
}

// One directory record at p (n bytes available); false when malformed.
bool ParseRecord(const unsigned char* p, size_t n, const IsoImage* image, IsoRecord& rec, bool& self_or_parent) {
  if (n < kRecordHeader + 1) return false;
  size_t len = p[0];
  size_t id_len = p[32];
  // The identifier must fit in the record and the record in the n bytes, or the copy below would
  // read past the buffer. An identifier of 12 bytes, for instance, needs a record of at least 45.
  if (len < kRecordHeader + 1 || len > n || kRecordHeader + id_len > len) return false;
  // Numbers are stored twice, little-endian first and then big-endian; these offsets pick the
  // little-endian halves.
  rec.ExtentLocation = LE32(p + 2);
  rec.DataLength = LE32(p + 10);
  rec.FileFlags = p[25];
  rec.Image = image;
  std::string id(reinterpret_cast<const char*>(p + kRecordHeader), id_len);
  // A directory lists itself under the single byte 0 and its parent under the single byte 1.
  self_or_parent = id_len == 1 && (id[0] == '\0' || id[0] == '\1');
  // IsDir reads FileFlags, so the flags have to be filled in before this line.
  rec.Name = rec.IsDir() ? id : FileName(std::move(id));
  return true;
}

// Resolves the parent path by recursion, then looks for the last part in it. For "/ISO/A.IMG" it
// first finds "ISO" in dir, then "A.IMG" in that record. If a parent is missing, the message names
// the parent's path, not the full one. A directory that cannot be read also counts as not found.
util::Result<IsoRecord> Find(const IsoImage& image, const IsoRecord& dir, const std::string& path) {
  IsoRecord cur = dir;
  std::string last = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    std::string before = path.substr(0, slash);
    if (!before.empty() && before != "/") {
      auto found = Find(image, dir, before);
      if (!found) return found;
      cur = *found;
    }
    last = path.substr(slash + 1);
  }
  auto children = image.ReadDir(cur);
  if (!children) return util::Fail(util::Sprintf("file not found in image: %s", path));
  for (const IsoRecord& c : *children)
    if (c.Name == last) return c;
  return util::Fail(util::Sprintf("file not found in image: %s", path));
}

}  // namespace

util::Result<std::unique_ptr<IsoImage>> IsoImage::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Sprintf("open %s: %s", path, std::strerror(errno)));
  // From here img owns the descriptor, so each early return below closes it.
  std::unique_ptr<IsoImage> img(new IsoImage(fd, path));
  unsigned char sector[kBlockSize];
  for (int64_t lba = kDescriptorStart;; ++lba) {
    auto n = img->ReadAt({reinterpret_cast<char*>(sector), sizeof sector}, lba * kBlockSize);
    if (!n) return util::Fail(n.error());
    if (*n < sizeof sector || std::memcmp(sector + 1, "CD001", 5) != 0)
      return util::Fail(util::Sprintf("%s is not an ISO 9660 image: no primary volume descriptor", path));
    // Type 255 ends the descriptor set; other types than 1, such as boot records, are passed over.
    if (sector[0] == 255)
      return util::Fail(util::Sprintf("%s is not an ISO 9660 image: no primary volume descriptor", path));
    if (sector[0] != 1) continue;
    // Little-endian: the bytes 00 08 give 0x0800, which is 2048.
    const unsigned block = static_cast<unsigned>(sector[128]) | static_cast<unsigned>(sector[129]) << 8;
    if (block != kBlockSize) return util::Fail(util::Sprintf("%s: unsupported logical block size %d", path, block));
    bool self = false;
    // The descriptor embeds the root's record, 34 bytes with a one-byte identifier. That
    // identifier is the "self" byte, so the flag is ignored here and the name cleared below.
    if (!ParseRecord(sector + 156, 34, img.get(), img->root_, self) || !img->root_.IsDir())
      return util::Fail(util::Sprintf("%s: malformed root directory record", path));
    img->root_.Name = "";
    return img;
  }
}

IsoImage::~IsoImage() { ::close(fd_); }

util::Result<IsoRecord> IsoImage::RootDir() const { return root_; }

// pread may return less than asked, so the loop goes on until the buffer is full or the image
// ends. Callers rely on this: a short count means the end of the image.
util::Result<size_t> IsoImage::ReadAt(std::span<char> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Sprintf("read %s: %s", path_, std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

util::Result<std::vector<IsoRecord>> IsoImage::ReadDir(const IsoRecord& dir) const {
  if (!dir.IsDir()) return util::Fail(util::Sprintf("%s is not a directory", dir.Name));
  if (dir.DataLength > kMaxDirectorySize)
    return util::Fail(util::Sprintf("directory %s is too large (%d bytes)", dir.Name, dir.DataLength));
  std::string buf(dir.DataLength, '\0');
  auto n = ReadAt(buf, static_cast<int64_t>(dir.ExtentLocation) * kBlockSize);
  if (!n) return util::Fail(n.error());
  if (*n < buf.size()) return util::Fail(util::Sprintf("directory %s extends beyond the image", dir.Name));
  std::vector<IsoRecord> out;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  size_t pos = 0;
  while (pos < buf.size()) {
    if (p[pos] == 0) {  // records never cross a block: the rest of this one is padding
      // Moves to the next block boundary: from 2000 to 2048, and from 2048 to 4096, so it advances
      // even when already on a boundary.
      pos = (pos / kBlockSize + 1) * kBlockSize;
      continue;
    }
    IsoRecord rec;
    bool self = false;
    if (!ParseRecord(p + pos, buf.size() - pos, this, rec, self))
      return util::Fail(util::Sprintf("malformed directory record in %s at offset %d", dir.Name, pos));
    // ParseRecord accepted this length as at least 34 and within the buffer, so the loop moves
    // forward and stays in bounds.
    pos += p[pos];
    if (!self) out.push_back(std::move(rec));
  }
  return out;
}

util::Result<size_t> IsoFileReader::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0) return util::Fail("negative offset");
  if (offset >= length_) return 0;
  // For a file of 100 bytes, offset 90 and a buffer of 64 this gives 10, so a read does not run on
  // into whatever follows the file.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length_ - offset));
  return image_.ReadAt(buf.first(want), start_ + offset);
}

util::Result<size_t> IsoFileReader::Read(std::span<char> buf) {
  auto n = ReadAt(buf, pos_);
  // A failed read leaves the position alone, so the same bytes can be asked for again.
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

util::Result<IsoRecord> OpenImageFile(const IsoImage* image, std::string_view path) {
  if (!image) return util::Fail("called with nil image");
  if (path.empty()) return util::Fail("no file specified");
  auto root = image->RootDir();
  if (!root) return util::Fail(root.error());
  auto found = Find(*image, *root, util::ToUpper(util::CleanPath(path)));
  if (!found) return found;
  if (found->IsDir()) return util::Fail(util::Sprintf("can not open a directory: %s", path));
  return found;
}

util::Result<std::unique_ptr<IsoFileReader>> GetFileReader(const IsoRecord* record) {
  if (!record) return util::Fail("no file specified");
  // Success with a null pointer: callers must test the reader as well as the result.
  if (record->IsDir()) return std::unique_ptr<IsoFileReader>();
  if (!record->Image) return util::Fail("record has no image");
  // Widened before multiplying, since a 32-bit product would wrap from block 2097152 (4 GiB) on.
  const int64_t start = static_cast<int64_t>(record->ExtentLocation) * IsoImage::kBlockSize;
  int64_t length = record->DataLength;
  // The end is capped at the largest offset a file can have.
  if (length > std::numeric_limits<int64_t>::max() - start) length = std::numeric_limits<int64_t>::max() - start;
  return std::make_unique<IsoFileReader>(*record->Image, start, length);
}

}  // namespace tavrin::archive
