// A gzip stream written piece by piece onto a fileapi::Writer with ISA-L's
// fastest deflate: on repetitive text such as the metrics exposition it
// shrinks about as much as zlib's fastest level in a seventh of the time.
// The input pieces may be reused once Write returns; compressed bytes go to
// the writer in blocks of up to 64 KiB, so little is held however long the
// stream. Any gzip reader reads the result (one member, a standard header).
#pragma once

#include <memory>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::archive {

class GzipWriter final : public fileapi::Writer {
 public:
  // The writer keeps `out`, which must outlive it.
  explicit GzipWriter(fileapi::Writer& out);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses `data`, handing on whatever fills a block. After an error of
  // the writer or of the compressor, and after Close, every call fails.
  util::Result<size_t> Write(std::string_view data) override;
  // Ends the stream (the trailer with the length and CRC) and hands on the
  // rest. A stream never written to is an empty member, still valid gzip.
  util::Status Close();

  struct Impl;  // ISA-L's state, in the .cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::archive
