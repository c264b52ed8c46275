// Multipart bodies through the streaming parser, in pieces whose sizes come
// from the input, with small limits so that every limit is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/multipart.h"

// Called again and again in one process, so apart from the directory nothing is kept between
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::web;
  // Without a first byte there is no step to read, and size - 1 would wrap.
  if (size < 1) return 0;
  // Yields 1 to 64: byte 63 gives 64 and byte 64 gives 1. A step of 0 would look like the end of
  // input.
  size_t step = data[0] % 64 + 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  ByteSource src = [&](std::span<char> buf) -> tavrin::util::Result<size_t> {
    size_t n = std::min({buf.size(), step, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  // Static, so one directory serves the whole run.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tavrin-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  MultipartLimits limits{.max_file_bytes = 4096,
                         .max_total_file_bytes = 8192,
                         .max_value_bytes = 4096,
                         .max_parts = 16,
                         .max_part_header_bytes = 1024,
                         .temp_dir = dir};
  auto form = ParseMultipart(src, "b0undary", limits);
  // Reading the files back also exercises the stored content.
  if (form) {
    for (auto& [k, fs] : (*form)->files)
      for (auto& f : fs) (void)f.ReadAll();
  }
  return 0;
}
