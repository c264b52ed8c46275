// Reading files out of ISO 9660 images (the offline sensor images): the
// volume's directory tree by plain ISO 9660 identifiers, and readers over a
// file's extent that read the image at absolute offsets, so that many tasks
// can serve files of one open image at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::archive {

class IsoImage;

// A directory or file record of an image.
struct IsoRecord {
  // A file's identifier without its ";1" version and without the "." of an
  // empty extension; a directory's identifier as stored.
  std::string Name;
  uint8_t FileFlags = 0;        // bit value 2: directory
  uint32_t ExtentLocation = 0;  // in 2048-byte blocks
  uint32_t DataLength = 0;      // bytes
  const IsoImage* Image = nullptr;

  bool IsDir() const { return (FileFlags & 2) != 0; }
};

// An open image file. Reads use pread, so one image serves any number of
// tasks at once.
class IsoImage {
 public:
  static constexpr int64_t kBlockSize = 2048;
  // Largest directory extent read (a corrupt length cannot make us allocate
  // gigabytes).
  static constexpr uint32_t kMaxDirectorySize = 64u << 20;

  // Opens the image and reads its primary volume descriptor.
  static util::Result<std::unique_ptr<IsoImage>> Open(const std::string& path);
  ~IsoImage();
  IsoImage(const IsoImage&) = delete;
  IsoImage& operator=(const IsoImage&) = delete;

  util::Result<IsoRecord> RootDir() const;
  // The records of a directory without its "." and ".." entries.
  util::Result<std::vector<IsoRecord>> ReadDir(const IsoRecord& dir) const;
  // Reads up to buf.size() bytes at the absolute offset (fewer at the end of
  // the image).
  util::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const;

 private:
  IsoImage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  IsoRecord root_;
};

// A reader over one file's bytes in the image. Read keeps its own position;
// ReadAt is relative to the file's start. No copy of the data is made.
class IsoFileReader : public fileapi::Reader {
 public:
  IsoFileReader(const IsoImage& image, int64_t start, int64_t length) : image_(image), start_(start), length_(length) {}
  util::Result<size_t> Read(std::span<char> buf) override;
  util::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const;
  int64_t Size() const { return length_; }

 private:
  const IsoImage& image_;
  int64_t start_;
  int64_t length_;
  int64_t pos_ = 0;
};

// The record of the file at `path` (a leading "/" optional; matched against
// the upper-case identifiers).
util::Result<IsoRecord> OpenImageFile(const IsoImage* image, std::string_view path);

// A reader of the record's bytes; a directory gives no reader and no error.
util::Result<std::unique_ptr<IsoFileReader>> GetFileReader(const IsoRecord* record);

}  // namespace tavrin::archive
