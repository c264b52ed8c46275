/*
 * Turns records into escaped, separator-joined lines and passes them through a fixed buffer to a
 * hasher that wraps the file. WriteHeader puts Headers in their final order and WriteRecord
 * follows that order, so the header must come before the first record for the two to line up. Both
 * end in WriteCells and Put, which flushes each time the buffer fills. The first write error is
 * kept and stops all later output; Sha256 sends out the last partial buffer and reports that
 * error.
 */
#include "connectors/shared-libs/tsv-utils/delimited.h"

#include <algorithm>

#include "lib/util/gofmt.h"
#include "lib/util/hex.h"

namespace tavrin::connectors::shared_libs::tsv_utils {

namespace {

// Encodes a code point in one to four bytes: the top bits go in the lead byte, then six bits in
// each byte after it. For example, U+00FC becomes C3 BC.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// The backslash is in the set so that a cell holding the plain text \x09 can't be read back as a
// tab.
bool NeedsEscape(char c, char delim) { return c == '\t' || c == '\n' || c == '\r' || c == '\\' || c == delim; }

void AppendEscaped(std::string& out, std::string_view cell, char delim) {
  for (char c : cell) {
    if (!NeedsEscape(c, delim)) {
      out.push_back(c);
      continue;
    }
    out += "\\x";
    util::AppendHexByte(out, static_cast<uint8_t>(c));
  }
}

}  // namespace

// Empty text becomes "-" too, which leaves a truly empty cell to mean that the record had no such
// column.
std::string valueOrDash(const Value& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return "-"; }
    std::string operator()(const std::string& s) const { return s.empty() ? "-" : s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return util::Sprintf("%v", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visit{}, v);
}

// Assumes a tab separator; a writer with another one-byte separator escapes that byte as well.
std::string EscapeCell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  AppendEscaped(out, cell, '\t');
  return out;
}

// A null file gets no hasher, and WriteCells, WriteRecord and Sha256 then refuse to work. The file
// is borrowed and must outlive the writer.
DelimitedWriter::DelimitedWriter(fileapi::Writer* file, char32_t delimiter, std::vector<std::string> headers, bool zeek)
    : Headers(std::move(headers)), file_(file), delimiter_(Utf8(delimiter)), zeekFormat_(zeek) {
  if (file_) hasher_ = std::make_unique<fileapi::HashWriter>(*file_, fileapi::HashKind::SHA256);
  buffer_.reserve(kBufferSize);
}

// Doesn't flush: rows still in the buffer are lost unless Flush or Sha256 ran before.
DelimitedWriter::~DelimitedWriter() = default;

util::Result<std::unique_ptr<DelimitedWriter>> NewDelimitedWriter(fileapi::Writer* file, char32_t delimiter,
                                                                  std::vector<std::string> headers, bool zeekFormat) {
  return std::unique_ptr<DelimitedWriter>(new DelimitedWriter(file, delimiter, std::move(headers), zeekFormat));
}

void DelimitedWriter::Flush() {
  if (buffer_.empty() || error_ || !hasher_) return;
  auto n = hasher_->Write(buffer_);
  if (!n) {
    error_ = n.error();
  } else if (*n != buffer_.size()) {
    // A partial write counts as a failure because the clear below drops the unwritten rest.
    error_ = util::Error("short write");
  }
  buffer_.clear();
}

// Copies in slices, flushing at 4096 bytes: 5000 bytes put into an empty buffer write 4096 and
// leave 904 waiting. A full buffer is flushed at once, so there is room on each pass and the loop
// moves on.
util::Status DelimitedWriter::Put(std::string_view bytes) {
  if (error_) return util::Fail(*error_);
  while (!bytes.empty()) {
    size_t room = kBufferSize - buffer_.size();
    size_t take = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() == kBufferSize) {
      Flush();
      if (error_) return util::Fail(*error_);
    }
  }
  return util::Ok();
}

util::Status DelimitedWriter::WriteCells(const std::vector<std::string>& cells) {
  if (!file_) return util::Fail("delimited writer file is not open");
  const char delim = delimiter_.size() == 1 ? delimiter_[0] : '\t';
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += delimiter_;
    AppendEscaped(line, cells[i], delim);
  }
  line.push_back('\n');
  return Put(line);
}

util::Status DelimitedWriter::WriteHeader() {
  if (hasHeader_ || Headers.empty()) return util::Ok();
  // Flags stand in for "ip" and "cve_list", so repeats of these two collapse into one column;
  // other repeated names stay.
  bool has_ip = false, has_cve = false;
  std::vector<std::string> rest;
  for (const std::string& h : Headers) {
    if (h == "ip") {
      has_ip = true;
    } else if (h == "cve_list") {
      has_cve = true;
    } else {
      rest.push_back(h);
    }
  }
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> ordered;
  if (has_ip) ordered.push_back("ip");
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  if (has_cve) ordered.push_back("cve_list");
  // WriteRecord walks this list, so storing the sorted order keeps the cells under their columns.
  Headers = ordered;
  std::vector<std::string> cells;
  // Goes into the line only, not into Headers, because data rows have no cell for it.
  if (zeekFormat_) cells.push_back("#fields");
  cells.insert(cells.end(), ordered.begin(), ordered.end());
  if (auto st = WriteCells(cells); !st)
    return util::Fail(util::Errorf("unable to write headers %v: %w", cells, st.error()));
  hasHeader_ = true;
  return util::Ok();
}

// Looks up by column, so record entries without a column are dropped. With no columns the row is a
// bare line feed.
util::Status DelimitedWriter::WriteRecord(const Record& record) {
  if (!file_) return util::Fail("delimited writer file is not open");
  std::vector<std::string> cells;
  cells.reserve(Headers.size());
  for (const std::string& h : Headers) {
    auto it = record.find(h);
    cells.push_back(it == record.end() ? std::string() : valueOrDash(it->second));
  }
  return WriteCells(cells);
}

util::Result<std::string> DelimitedWriter::Sha256() {
  if (!file_) return util::Fail("delimited writer is not open");
  // The hash sees bytes only when they leave the buffer, so flushing must come before the sum.
  Flush();
  if (error_) return util::Fail(util::Errorf("error flushing delimited writer: %w", *error_));
  if (!hasher_) return util::Fail("delimited writer has no hasher");
  return util::HexEncode(hasher_->Sum());
}

}  // namespace tavrin::connectors::shared_libs::tsv_utils
