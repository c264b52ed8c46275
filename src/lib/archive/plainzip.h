// The plain zip format of the server's backup archives, written without
// libarchive: libarchive gives every entry a Unix extra field, a timestamp
// field, permission bits and a 1980 DOS date, and the archive format the
// restore side and outside tools rely on has none of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::archive::detail {

// Writes entries one after another: a file's local header carries no sizes
// and a data descriptor follows its deflated data; a directory is stored with
// no data. Zip64 records appear only where a size or an offset needs them.
class PlainZip {
 public:
  explicit PlainZip(fileapi::Writer& out);
  ~PlainZip();
  PlainZip(const PlainZip&) = delete;
  PlainZip& operator=(const PlainZip&) = delete;

  util::Status Create(std::string_view name);
  util::Result<size_t> Write(std::string_view data);
  // Finishes the last entry and writes the central directory.
  util::Status Close();

 private:
  struct Entry {
    std::string name;
    bool dir = false;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  struct Deflater;

  util::Status Emit(std::string_view bytes);
  util::Status FinishEntry();

  fileapi::Writer& out_;
  std::unique_ptr<Deflater> deflate_;
  std::vector<Entry> entries_;
  bool open_entry_ = false;
  uint64_t offset_ = 0;
  std::string buf_;
};

}  // namespace tavrin::archive::detail
