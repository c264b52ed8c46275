// A column aligner over an output stream: the text of each line up to a tab
// is a cell, and the cells of one column, over consecutive lines that have
// that column, are filled with blanks to a common width (the widest cell
// plus the padding, at least the minimum width). Text after a line's last
// tab is written unchanged. Lines with tabs are held back until a line
// without one arrives or Flush is called.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::subcommand {

class Aligner {
 public:
  Aligner(std::ostream& out, size_t min_width, size_t padding) : out_(out), min_width_(min_width), padding_(padding) {}
  ~Aligner() { Flush(); }
  Aligner(const Aligner&) = delete;
  Aligner& operator=(const Aligner&) = delete;

  void Write(std::string_view text);
  // Writes out everything held back, the unfinished last line included.
  void Flush();

 private:
  using Line = std::vector<std::string>;  // cells, the last one the text after the last tab
  void EndLine();
  void Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);

  std::ostream& out_;
  size_t min_width_;
  size_t padding_;
  std::vector<Line> lines_;  // complete lines held back
  Line current_{std::string()};
  std::vector<size_t> widths_;
};

// An std::ostream that writes through an aligner.
class AlignedStream : public std::ostream {
 public:
  AlignedStream(std::ostream& out, size_t min_width, size_t padding);
  ~AlignedStream() override;
  void Flush();

 private:
  struct Buf;
  Buf* buf_;
  Aligner aligner_;
};

}  // namespace tavrin::subcommand
