// multipart/form-data read as a stream: field values kept in memory within a
// limit, file parts written to temporary files within a limit. The files go
// with the Form (and so with the request that parsed it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fileapi/io.h"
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
// request (its files are removed when the request ends); a form that failed
// fails every later call the same way, whatever their limits, since its
// body has gone.
util::Result<const Form*> MultipartForm(webctx::Context& c, const MultipartLimits& limits = {});
// A file part of the request's form; an error when the field has none.
util::Result<const FormFile*> FormFileOf(webctx::Context& c, std::string_view field);
// A form value from a multipart or URL-encoded body ("" when absent).
std::string FormValue(webctx::Context& c, std::string_view field);

inline constexpr std::string_view kMultipartKey = "web.multipart";

// The answer to a form (MultipartForm or MultipartReader) that could not be
// read because of how the request came rather than what it holds: a limit
// of the form passed (413, naming the limit), a body over the request's
// limit (its error returned, which the body-limit middleware answers 413),
// or a body that stopped coming (408). None for a malformed or missing form,
// which the route answers in its own words.
std::optional<util::Status> RefuseUnreadForm(webctx::Context& c, const util::Error& e);

// A multipart body pulled one part at a time, for uploads whose file goes
// from the socket to its destination once: NextPart gives a part's headers,
// then Body (or a TakeBody handle) reads its bytes up to the part's end;
// nothing is buffered beyond one read window. The rest of the body is read
// and discarded by Drain, which the destructor runs when nobody has, so the
// client always sees the reply after sending its whole request.
//
// Errors: a malformed body carries HTTPError 400 (and ErrUnexpectedEOF when
// the body ends inside the form), a limit passed 413; the source's own
// errors (a body over the request limit, a cut connection) are returned as
// they are. After an error every call returns it again.
struct MultipartReaderLimits {
  size_t max_part_header_bytes = 16 << 10;
  size_t max_parts = 1000;
};

class MultipartReader {
 public:
  using Limits = MultipartReaderLimits;
  struct Part {
    webctx::Headers headers;
    std::string disposition;  // "form-data", lower case; "" without the header
    std::string name;         // the form field
    std::string filename;     // the base name the client gave ("" when none)
    bool has_filename = false;
  };

  MultipartReader(ByteSource src, std::string boundary, Limits limits = {});
  // The reader over the request's body; an error carrying 400 when the
  // request is not a multipart form with a boundary.
  static util::Result<std::unique_ptr<MultipartReader>> ForRequest(webctx::Context& c, Limits limits = {});
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's headers, the rest of the current part skipped; none at
  // the end of the form.
  util::Result<std::optional<Part>> NextPart();
  // Reads of the current part: 0 at its end (and before the first part).
  fileapi::Reader& Body();
  // A handle that reads the current part like Body, for operations that
  // take a stream and close it. The reader must outlive it; once NextPart
  // or Drain has moved on, or after its Close, its reads fail.
  std::unique_ptr<fileapi::ReadCloser> TakeBody();
  // Reads the rest of the body, epilogue included, and discards it. The
  // error of a source that fails on the way; a malformed form is drained
  // to the end of the body all the same.
  util::Status Drain();

 private:
  class PartReader;
  class Handle;
  enum class State { Preamble, Boundary, Body, Done, Failed };
  util::Result<bool> Fill();
  util::Result<size_t> ReadPart(std::span<char> buf);
  // ReadPart when the window is all but empty and the caller's buffer large:
  // the source is read straight into the buffer; 0 when nothing in it was
  // surely the part's (the window then holds it all).
  util::Result<size_t> ReadPartDirect(std::span<char> buf);
  util::Status Fail(util::Error e);
  util::Status SkipPreamble();
  util::Result<std::optional<Part>> ReadHeaders();

  ByteSource src_;
  std::string delim_;
  Limits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t ready_ = 0;  // bytes from pos_ on known to be the current part's
  State state_ = State::Preamble;
  std::optional<util::Error> failure_;
  bool source_ended_ = false;
  size_t parts_ = 0;
  uint64_t generation_ = 0;  // the current part's number, so stale handles refuse
  std::unique_ptr<PartReader> body_;
};

}  // namespace tavrin::web
