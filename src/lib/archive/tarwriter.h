// A plain, uncompressed tar stream written onto a fileapi::Writer: POSIX
// ustar entries, with PAX extended headers only for a name or size that
// ustar cannot hold. Each entry is a header followed by exactly the size it
// announced: a longer content is refused, and a shorter one fails at the
// next header or at Close, so no entry is padded with bytes it never had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::archive {

struct TarEntry {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0600;    // permission bits
  int64_t ModTime = 0;     // Unix seconds
  // Owner and group ids; no owner or group names are written.
  int64_t UID = 0, GID = 0;
};

class TarWriter final : public fileapi::Writer {
 public:
  // The writer keeps `out`, which must outlive it.
  static util::Result<std::unique_ptr<TarWriter>> New(fileapi::Writer& out);
  ~TarWriter() override;
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts a regular-file entry.
  util::Status WriteHeader(const TarEntry& e);
  // Content of the current entry; more than it announced is an error.
  util::Result<size_t> Write(std::string_view data) override;
  // The end-of-archive blocks; fails when the last entry is short.
  util::Status Close();

  struct Impl;  // libarchive's state, in the .cpp

 private:
  explicit TarWriter(std::unique_ptr<Impl> impl);
  util::Status EntryComplete() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::archive
