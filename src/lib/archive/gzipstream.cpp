/*
 * Runs ISA-L's streaming deflate over input given in pieces. Write and Close set up the input and
 * call Step, which runs the compressor once and has Hand empty the output block when it is full;
 * Close also hands on the last, partly filled block. The first failure of the compressor or the
 * writer is kept in `failed`, and later calls return it instead of continuing a stream with a gap.
 */
#include "lib/archive/gzipstream.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/util/gofmt.h"

namespace tavrin::archive {

struct GzipWriter::Impl {
  explicit Impl(fileapi::Writer& w) : out(w), level_buf(ISAL_DEF_LVL1_DEFAULT), block(64 * 1024) {
    // The init call resets the stream's settings, so level, buffer and format have to be set after
    // it.
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf.size());
    z.gzip_flag = IGZIP_GZIP;
    z.flush = NO_FLUSH;
  }

  // Hands the block's bytes on.
  util::Status Hand() {
    // What is no longer free has been filled: with 65000 of 65536 bytes free, 536 go out.
    size_t n = block.size() - z.avail_out;
    if (n == 0) return util::Ok();
    std::string_view data(reinterpret_cast<const char*>(block.data()), n);
    while (!data.empty()) {
      auto wrote = out.Write(data);
      if (!wrote) return util::Fail(wrote.error());
      // Without this a writer that takes nothing would keep the loop running forever.
      if (*wrote == 0) return util::Fail("gzip: the writer took no bytes");
      data.remove_prefix(std::min(*wrote, data.size()));
    }
    z.next_out = block.data();
    z.avail_out = static_cast<uint32_t>(block.size());
    return util::Ok();
  }

  // One call of the compressor; a failure ends the stream for good.
  util::Status Step() {
    if (int rc = isal_deflate(&z); rc != COMP_OK) {
      failed = util::Error(util::Sprintf("gzip: compression failed (%d)", rc));
      return util::Fail(*failed);
    }
    if (z.avail_out == 0)
      if (auto st = Hand(); !st) {
        failed = st.error();
        return st;
      }
    return util::Ok();
  }

  fileapi::Writer& out;
  // z holds pointers into both vectors, so neither may be resized during the stream's life.
  std::vector<uint8_t> level_buf, block;
  isal_zstream z{};
  std::optional<util::Error> failed;
  bool closed = false;
};

GzipWriter::GzipWriter(fileapi::Writer& out) : impl_(std::make_unique<Impl>(out)) {
  // Until this is set avail_out is 0, which Hand would take for a full block.
  impl_->z.next_out = impl_->block.data();
  impl_->z.avail_out = static_cast<uint32_t>(impl_->block.size());
}

GzipWriter::~GzipWriter() = default;

util::Result<size_t> GzipWriter::Write(std::string_view data) {
  auto& s = *impl_;
  if (s.failed) return util::Fail(*s.failed);
  if (s.closed) return util::Fail("gzip: write after close");
  const size_t size = data.size();
  // The compressor takes a 32-bit length a call.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uint32_t>(n);
    // It returns when the input is taken in or the block is full.
    while (s.z.avail_in > 0)
      if (auto st = s.Step(); !st) return util::Fail(st.error());
    data.remove_prefix(n);
  }
  return size;
}

util::Status GzipWriter::Close() {
  auto& s = *impl_;
  if (s.failed) return util::Fail(*s.failed);
  if (s.closed) return util::Ok();
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.z.end_of_stream = 1;
  // The remaining output and the trailer may need more than one block, so Step repeats until the
  // compressor reports its end state.
  while (s.z.internal_state.state != ZSTATE_END)
    if (auto st = s.Step(); !st) return st;
  if (auto st = s.Hand(); !st) {
    s.failed = st.error();
    return st;
  }
  s.closed = true;
  return util::Ok();
}

}  // namespace tavrin::archive
