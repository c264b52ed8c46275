/*
 * Splits incoming text into cells and lays the held-back lines out by recursion. Write fills
 * current_, EndLine moves it to lines_, and Format handles one column per level, with widths_ as
 * the stack of widths for the columns to the left. WriteLines pads by that stack. AlignedStream
 * puts an unbuffered streambuf in front, so ordinary << output takes the same path.
 */
#include "subcommand/aligner.h"

#include <streambuf>

namespace tavrin::subcommand {

namespace {

// Width on screen: UTF-8 continuation bytes take no column.
size_t TextWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void Aligner::Write(std::string_view text) {
  for (char ch : text) {
    if (ch == '\t') {
      current_.emplace_back();
    } else if (ch == '\n') {
      EndLine();
    } else {
      current_.back().push_back(ch);
    }
  }
}

void Aligner::EndLine() {
  const bool single = current_.size() == 1;
  lines_.push_back(std::move(current_));
  // Write and Flush call back() and front() on current_ unchecked, so it must hold at least one
  // cell again after the move.
  current_ = Line{std::string()};
  // A line without a tab ends every column block above it.
  if (single) {
    Format(0, lines_.size());
    lines_.clear();
  }
}

void Aligner::Flush() {
  if (!lines_.empty()) {
    Format(0, lines_.size());
    lines_.clear();
  }
  if (current_.size() > 1 || !current_.front().empty()) {
    // An unfinished line: its cells are written as they are.
    for (size_t i = 0; i < current_.size(); ++i) {
      if (i > 0) out_ << '\t';
      out_ << current_[i];
    }
    current_ = Line{std::string()};
  }
  out_.flush();
}

// Handles column widths_.size() of lines [line0, line1). For the lines "a\tb\tc" and "d\te", level
// 0 sizes column 0 over both, level 1 sizes column 1 over the first alone, and level 2 writes that
// first line.
void Aligner::Format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;
    // This line has a cell in the column: the block runs while lines do.
    WriteLines(line0, row);
    line0 = row;
    size_t width = min_width_;
    for (; row < line1; ++row) {
      const Line& l = lines_[row];
      if (column + 1 >= l.size()) break;
      width = std::max(width, TextWidth(l[column]) + padding_);
    }
    widths_.push_back(width);
    Format(line0, row);
    widths_.pop_back();
    // The line at row is known to lack this column, so the outer loop may step past it; a later
    // WriteLines still covers it.
    line0 = row;
    if (row >= line1) return;
  }
  WriteLines(line0, line1);
}

void Aligner::WriteLines(size_t line0, size_t line1) {
  for (size_t row = line0; row < line1; ++row) {
    const Line& l = lines_[row];
    for (size_t j = 0; j < l.size(); ++j) {
      out_ << l[j];
      if (j + 1 < l.size()) {
        const size_t w = j < widths_.size() ? widths_[j] : 0;
        const size_t used = TextWidth(l[j]);
        if (w > used) out_ << std::string(w - used, ' ');
      }
    }
    out_ << '\n';
  }
}

// Has no put area and no sync of its own, so std::flush does not release held-back lines;
// AlignedStream::Flush does.
struct AlignedStream::Buf : std::streambuf {
  explicit Buf(Aligner& a) : a_(a) {}
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      a_.Write(std::string_view(&c, 1));
    }
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    a_.Write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  Aligner& a_;
};

AlignedStream::AlignedStream(std::ostream& out, size_t min_width, size_t padding)
    : std::ostream(nullptr), buf_(nullptr), aligner_(out, min_width, padding) {
  buf_ = new Buf(aligner_);
  // The base began with a null buffer, which sets badbit; rdbuf also clears that state.
  rdbuf(buf_);
}

AlignedStream::~AlignedStream() {
  aligner_.Flush();
  rdbuf(nullptr);
  delete buf_;
}

void AlignedStream::Flush() { aligner_.Flush(); }

}  // namespace tavrin::subcommand
