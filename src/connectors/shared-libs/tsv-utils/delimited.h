// Writing the tab-separated files that connectors deliver to the sensors
// (Zeek input-framework tables and intel files): a "#fields" header and one
// line per record, hashed while written.
//
// Cells are written in the escape form that Zeek's input framework reads and
// that the merger splits on: a tab, line feed, carriage return or backslash
// inside a cell becomes "\x09", "\x0a", "\x0d" or "\x5c", so that a cell never
// splits its row. Nothing else is changed (no quoting).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::connectors::shared_libs::tsv_utils {

// A cell's value before it becomes text: none, text, a number or a boolean.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool>;
// Column name to value.
using Record = std::map<std::string, Value, std::less<>>;

// The cell text of a value: "-" for none and for empty text, text as it is,
// integers in decimal, booleans "true" / "false".
std::string valueOrDash(const Value& v);

// A cell in the file's escape form.
std::string EscapeCell(std::string_view cell);

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual util::Status WriteRecord(const Record& record) = 0;
};

class DelimitedWriter : public RowWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  DelimitedWriter(const DelimitedWriter&) = delete;
  DelimitedWriter& operator=(const DelimitedWriter&) = delete;
  ~DelimitedWriter() override;

  // Writes the header once: "#fields" (with the Zeek format) and the columns,
  // "ip" first, "cve_list" last and the others in byte order. An empty column
  // list writes nothing.
  util::Status WriteHeader();
  // One cell per header column: the record's value through valueOrDash, an
  // empty cell when the record lacks the column.
  util::Status WriteRecord(const Record& record) override;
  // Writes the cells as one line (escaped, joined by the separator).
  util::Status WriteCells(const std::vector<std::string>& cells);
  // Pushes the buffer to the file and the hash; a failure shows at Sha256.
  void Flush();
  // The hex SHA-256 of everything written so far (flushes first).
  util::Result<std::string> Sha256();

  std::vector<std::string> Headers;

 private:
  friend util::Result<std::unique_ptr<DelimitedWriter>> NewDelimitedWriter(fileapi::Writer*, char32_t,
                                                                           std::vector<std::string>, bool);
  DelimitedWriter(fileapi::Writer* file, char32_t delimiter, std::vector<std::string> headers, bool zeek);
  util::Status Put(std::string_view bytes);

  fileapi::Writer* file_;
  std::unique_ptr<fileapi::HashWriter> hasher_;
  std::string delimiter_;
  std::string buffer_;
  std::optional<util::Error> error_;  // the first write failure, kept
  bool hasHeader_ = false;
  bool zeekFormat_;
};

// The caller opens the file before and closes it after; the writer never
// closes it. The error is always none.
util::Result<std::unique_ptr<DelimitedWriter>> NewDelimitedWriter(fileapi::Writer* file, char32_t delimiter,
                                                                  std::vector<std::string> headers, bool zeekFormat);

}  // namespace tavrin::connectors::shared_libs::tsv_utils
