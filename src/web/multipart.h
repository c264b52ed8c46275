// multipart/form-data read as a stream: field values kept in memory within a
// limit, file parts written to temporary files within a limit. The files go
// with the Form (and so with the request that parsed it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::web {

struct MultipartLimits {
  uint64_t max_file_bytes = 8ull << 30;         // one file part
  uint64_t max_total_file_bytes = 16ull << 30;  // all file parts
  size_t max_value_bytes = 10 << 20;            // all field values together
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 16 << 10;
  std::filesystem::path temp_dir;  // TMPDIR or /tmp when empty
  // File parts kept in memory (FormFile::data) instead of temporary files,
  // for requests known to be small.
  bool files_in_memory = false;
};

struct FormFile {
  std::string field;
  std::string filename;  // the base name the client gave
  std::string content_type;
  webctx::Headers headers;
  uint64_t size = 0;
  std::filesystem::path path;  // the temporary file; empty when held in memory
  std::string data;            // the content when held in memory
  util::Result<std::string> ReadAll() const;
};

class Form {
 public:
  Form() = default;
  ~Form();  // removes the temporary files
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;
  // Every file part as its field and its place in files[field], in the
  // order the body carries them.
  std::vector<std::pair<std::string, size_t>> file_order;

  // The first value / file of a field ("" / nullptr when absent).
  std::string Value(std::string_view name) const;
  const FormFile* File(std::string_view name) const;
};

// The body as it comes: fills the buffer, 0 at the end.
using ByteSource = std::function<util::Result<size_t>(std::span<char>)>;

// Parses a multipart body with the boundary. A limit passed gives an error
// carrying HTTPError 413; malformed input one carrying 400.
util::Result<std::unique_ptr<Form>> ParseMultipart(const ByteSource& src, std::string_view boundary,
                                                   const MultipartLimits& limits = {});

// The boundary of a "multipart/form-data; boundary=..." content type.
util::Result<std::string> MultipartBoundary(std::string_view content_type);

// The request's multipart form, parsed on the first call and kept in the
// request (its files are removed when the request ends).
util::Result<const Form*> MultipartForm(webctx::Context& c, const MultipartLimits& limits = {});
// A file part of the request's form; an error when the field has none.
util::Result<const FormFile*> FormFileOf(webctx::Context& c, std::string_view field);
// A form value from a multipart or URL-encoded body ("" when absent).
std::string FormValue(webctx::Context& c, std::string_view field);

inline constexpr std::string_view kMultipartKey = "web.multipart";

}  // namespace tavrin::web
