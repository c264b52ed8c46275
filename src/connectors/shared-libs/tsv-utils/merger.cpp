/*
 * Merges tab-separated files into one whose columns are the union of theirs, with "-" where a file
 * lacks a column. Merge first reads the top line of each input to collect column names; MergeFiles
 * then fixes their order, writes the header and reads each input again, moving cells to their new
 * places by name. Lines are views into the reader's buffer and cells are views into the line, so a
 * row is copied out before the next line is read. Output passes through one buffer that feeds both
 * the file and its hash.
 */
#include "connectors/shared-libs/tsv-utils/merger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"

namespace tavrin::connectors::shared_libs::tsv_utils {

namespace {

// Lowers the first letter so that the system's text fits inside a longer message: "No such file or
// directory" becomes "no such file or directory".
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

const util::Error ErrLineTooLong = util::Error::Sentinel("line too long: more than 65535 bytes");

// Reads a file line by line through a fixed buffer; a line is a view into the
// buffer, valid until the next call.
class LineReader {
 public:
  // 262144 bytes. It must stay larger than kMaxLineLength, or a full buffer without a line feed
  // would leave no room to read into.
  static constexpr size_t kBuffer = 1 << 18;
  explicit LineReader(int fd) : fd_(fd), buf_(new char[kBuffer]) {}

  // True with a line, false at the end of the file.
  util::Result<bool> Next(std::string_view& line) {
    // Hands out lines already in the buffer first and reads more only when no line feed is left
    // between start_ and end_.
    while (true) {
      if (const char* nl = static_cast<const char*>(std::memchr(buf_.get() + start_, '\n', end_ - start_))) {
        const size_t len = static_cast<size_t>(nl - (buf_.get() + start_));
        // Measured before the carriage return is trimmed, so that byte counts: 65535 bytes pass
        // and 65536 fail.
        if (len > kMaxLineLength) return util::Fail(ErrLineTooLong);
        line = Trim(std::string_view(buf_.get() + start_, len));
        start_ += len + 1;
        return true;
      }
      // Stops an overlong line before its end is found. It also leaves at most 65535 bytes to
      // keep, so the read below has room for at least 196609.
      if (end_ - start_ > kMaxLineLength) return util::Fail(ErrLineTooLong);
      // A last line without a line feed is still returned; a file that ends in one gives no extra
      // empty line.
      if (eof_) {
        if (start_ == end_) return false;
        line = Trim(std::string_view(buf_.get() + start_, end_ - start_));
        start_ = end_;
        return true;
      }
      // Moves the unread part to the front to make room, which is what spoils views from earlier
      // calls. The two ranges may overlap, hence memmove.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      ssize_t n;
      // A signal can interrupt the read before any data arrives; that is no error, so it is tried
      // again.
      do n = ::read(fd_, buf_.get() + end_, kBuffer - end_);
      while (n < 0 && errno == EINTR);
      if (n < 0) return util::Fail(util::Sprintf("read: %s", Reason(errno)));
      // Only marks the end; the next pass gives out what is left in the buffer.
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  // Drops one carriage return, so files with CR LF line ends read like those with LF alone.
  static std::string_view Trim(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Owns a descriptor and closes it on every way out of the scope. Close is for callers that want to
// see the error.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  util::Status Close() {
    int f = fd;
    // Cleared before closing so that the destructor can't close the same number again, which might
    // by then belong to another file.
    fd = -1;
    if (::close(f) != 0) return util::Fail(util::Sprintf("close: %s", Reason(errno)));
    return util::Ok();
  }
};

util::Result<int> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Sprintf("open %s: %s", path, Reason(errno)));
  return fd;
}

// Inputs must be seekable: a pipe fails here.
util::Status SeekStart(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return util::Fail(util::Errorf("seek to start failed: %w", util::Error(Reason(errno))));
  return util::Ok();
}

// Trailing slashes are ignored: "/data/a.tsv/" gives "a.tsv".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view TrimSpace(std::string_view s) { return util::TrimSpace(s); }

// One cell more than there are tabs: "a", two tabs and "b" give "a", "" and "b". An empty line
// gives one empty cell, so the result always has a first element.
void SplitTabs(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// The header rule: the columns of a file's first line.
util::Result<std::vector<std::string>> ParseHeader(std::string_view line, const MergeType& type) {
  if (line.empty()) return util::Fail("no header line found");
  std::vector<std::string_view> cells;
  // The line is trimmed before it is split, so a tab at its end adds no nameless column.
  SplitTabs(TrimSpace(line), cells);
  std::vector<std::string> cols;
  if (type.value == "generic") {
    for (auto c : cells) cols.emplace_back(c);
    return cols;
  }
  if (!cells[0].starts_with("#fields")) return util::Fail(util::Sprintf("missing zeek-style header: %s", line));
  // Starts at 1 to leave out the "#fields" cell, which names no column.
  for (size_t i = 1; i < cells.size(); ++i) cols.emplace_back(TrimSpace(cells[i]));
  return cols;
}

util::Result<std::vector<std::string>> ReadFileHeader(const std::string& path, const MergeType& type) {
  logctl::Debugf("tsv merger extracting headers for file: %s", path);
  auto fd = OpenRead(path);
  if (!fd) return util::Fail(util::Errorf("could not open %s: %w", path, fd.error()));
  Fd file{*fd};
  if (auto st = SeekStart(file.fd); !st) return util::Fail(st.error());
  LineReader lines(file.fd);
  std::string_view line;
  auto got = lines.Next(line);
  if (!got) return util::Fail(got.error());
  // Reached only when the file has no bytes at all; an empty first line goes on to ParseHeader and
  // fails there.
  if (!*got) return util::Fail(util::Sprintf("file %q is empty or has no headers", path));
  return ParseHeader(line, type);
}

// The output: a 4096-byte buffer in front of the file and a SHA-256 state.
class Output {
 public:
  explicit Output(std::unique_ptr<fileapi::File> f) : file_(std::move(f)), hash_(*file_) { buf_.reserve(4096); }
  // The buffer is flushed as soon as it is full, so each pass can take at least one byte.
  util::Status Put(std::string_view s) {
    while (!s.empty()) {
      size_t take = std::min(s.size(), 4096 - buf_.size());
      buf_.append(s.substr(0, take));
      s.remove_prefix(take);
      if (buf_.size() == 4096)
        if (auto st = Flush(); !st) return st;
    }
    return util::Ok();
  }
  util::Status Flush() {
    if (buf_.empty()) return util::Ok();
    auto n = hash_.Write(buf_);
    buf_.clear();
    if (!n) return util::Fail(n.error());
    return util::Ok();
  }
  util::Status Close() { return file_->Close(); }
  // Covers flushed bytes only, so Flush has to come first.
  std::string Digest() const { return util::HexEncode(hash_.Sum()); }

 private:
  // Must stay declared before hash_, which is built from *file_: members are initialized in this
  // order.
  std::unique_ptr<fileapi::File> file_;
  fileapi::HashWriter hash_;
  std::string buf_;
};

}  // namespace

// Checks the arguments only; the input files are first opened by ExtractHeaders.
util::Result<Merger> NewMerger(std::string outputDir, std::string outputName, std::vector<std::string> files,
                               bool enableCompression, MergeType fileType) {
  if (outputDir.empty()) return util::Fail("empty output directory");
  if (outputName.empty()) return util::Fail("empty output filename");
  if (files.empty()) return util::Fail("no files to merge");
  if (!fileType.IsValid()) return util::Fail(util::Sprintf("invalid fileType: %s", fileType.value));
  Merger m;
  m.outputDir_ = std::move(outputDir);
  m.outputName_ = std::move(outputName);
  m.files_ = std::move(files);
  m.enableCompression_ = enableCompression;
  m.fileType_ = std::move(fileType);
  return m;
}

util::Status Merger::ExtractHeaders() {
  for (const std::string& path : files_) {
    auto cols = ReadFileHeader(path, fileType_);
    if (!cols) return util::Fail(cols.error());
    const std::string base = BaseName(path);
    // A name found in several files, or twice in one, stays a single column because the map is
    // keyed by it.
    for (const std::string& c : *cols) headers_[c].insert(base);
  }
  if (headers_.empty()) return util::Fail("no headers found in files");
  return util::Ok();
}

// The map yields names in byte order, so the result doesn't depend on the order of the input
// files. Intel output puts "indicator" and "indicator_type" first even if no input has them; their
// cells are then "-".
void Merger::combineHeaders() {
  headersCombined_.clear();
  if (fileType_.value == "intel") {
    headersCombined_ = {"indicator", "indicator_type"};
    for (const auto& [name, _] : headers_)
      if (name != "indicator" && name != "indicator_type") headersCombined_.push_back(name);
    return;
  }
  for (const auto& [name, _] : headers_) headersCombined_.push_back(name);
}

util::Result<MergeResult> Merger::Merge() {
  logctl::Infof("starting merge outputDir: %s, outputName: %s, files: %s", outputDir_, outputName_, files_);
  MergeResult res;
  res.Start = std::chrono::system_clock::now();
  // Has to run before MergeFiles, which builds the output columns from the names gathered here.
  if (auto st = ExtractHeaders(); !st) return util::Fail(st.error());
  if (auto st = MergeFiles(); !st) return util::Fail(st.error());
  res.End = std::chrono::system_clock::now();
  res.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(res.End - res.Start);
  res.OutputPath = util::CleanPath(outputDir_ + "/" + outputName_);
  res.SHA256 = sha256_;
  res.TotalDataRows = totalDataRows_;
  return res;
}

util::Status Merger::MergeFiles() {
  combineHeaders();
  fileapi::StdLib os;
  if (auto st = os.MkdirAll(outputDir_, 0755); !st)
    return util::Fail(util::Errorf("creating all directory structure for output file: %w", st.error()));
  const std::string out_path = util::CleanPath(outputDir_ + "/" + outputName_);
  auto created = os.Create(out_path);
  if (!created) return util::Fail(util::Errorf("creating file in output directory: %w", created.error()));
  Output out(std::move(*created));

  std::string header;
  if (fileType_.value != "generic") header = "#fields" + delimiter_;
  for (size_t i = 0; i < headersCombined_.size(); ++i) {
    if (i > 0) header += delimiter_;
    header += headersCombined_[i];
  }
  // Only the header ends its own line; each later row brings the line feed before it. Output with
  // rows therefore ends without one.
  if (auto st = out.Put(header + "\n"); !st)
    return util::Fail(util::Errorf("merger was unable to write header fields (%s): %w", header, st.error()));

  // In a generic file, lines that are empty or start with '#' are data and must pass the column
  // count like the rest.
  const bool skip_comments = fileType_.value != "generic";
  std::vector<std::string_view> cells;
  std::string row;

  // Copies the rows of one open file; the first data row of the whole output
  // has no line feed before it.
  auto copy = [&](int fd) -> util::Status {
    if (auto st = SeekStart(fd); !st) return st;
    LineReader lines(fd);
    std::string_view line;
    int64_t read = 0;
    int64_t written = 0;
    std::vector<int> source;  // per output column: the file's cell, or -1 for "-"
    size_t ncols = 0;
    while (true) {
      auto got = lines.Next(line);
      if (!got) return util::Fail(util::Errorf("encountered an error reading line %d: %w", read, got.error()));
      if (!*got) break;
      const int64_t number = read++;
      // The header is parsed again because source needs this file's own column order. With output
      // columns a, b, c and a file holding c, a, source becomes 1, -1, 0.
      if (number == 0) {
        auto cols = ParseHeader(line, fileType_);
        if (!cols)
          return util::Fail(util::Errorf("processing %s failed extracting headers: %w", fileType_.value, cols.error()));
        ncols = cols->size();
        source.assign(headersCombined_.size(), -1);
        for (size_t c = 0; c < headersCombined_.size(); ++c)
          for (size_t k = 0; k < cols->size(); ++k)
            if ((*cols)[k] == headersCombined_[c]) source[c] = static_cast<int>(k);  // the later one wins
        continue;
      }
      if (skip_comments && (line.empty() || line[0] == '#')) continue;
      SplitTabs(line, cells);
      // This check also keeps the indexes in source within cells, as they were taken from a header
      // of ncols columns.
      if (cells.size() != ncols)
        return util::Fail(util::Sprintf("expected %d value(s) but only received %d", ncols, cells.size()));
      row.clear();
      // totalDataRows_ grows only after a whole file, so the rows of the current one are added to
      // find out whether anything came before.
      if (totalDataRows_ + written > 0) row.push_back('\n');
      for (size_t c = 0; c < source.size(); ++c) {
        if (c > 0) row += delimiter_;
        if (source[c] < 0) {
          row.push_back('-');
        } else {
          // Copied as read: cells that were escaped in the input stay so, and an empty cell stays
          // empty instead of turning into "-".
          row.append(cells[static_cast<size_t>(source[c])]);
        }
      }
      if (auto st = out.Put(row); !st)
        return util::Fail(util::Errorf("could not write line %d (%s): %w", number, line, st.error()));
      ++written;
    }
    totalDataRows_ += written;
    return util::Ok();
  };

  for (const std::string& path : files_) {
    auto fd = OpenRead(path);
    if (!fd) return util::Fail(util::Errorf("merger was unable to open %s: %w", path, fd.error()));
    Fd file{*fd};
    if (auto st = copy(file.fd); !st) {
      // A file that fails midway takes the output with it, so no partial merge is left behind. If
      // the removal fails too, the message carries both reasons.
      const std::string cause = util::Sprintf("could not process file %s: %v", path, st.error());
      if (auto rm = os.Remove(out_path); !rm)
        return util::Fail(util::Errorf("failed to clean file %s after %s: %w", out_path, cause, rm.error()));
      return util::Fail(cause);
    }
    // Closed by hand to report an error that the destructor would swallow.
    if (auto st = file.Close(); !st) return st;
  }
  // Flush sends out the last partial buffer, which the file needs before it closes and the digest
  // needs to be complete. sha256_ is thus set only when all steps succeeded.
  if (auto st = out.Flush(); !st) return util::Fail(util::Errorf("could not flush writer: %w", st.error()));
  if (auto st = out.Close(); !st) return util::Fail(util::Errorf("could not close output file: %w", st.error()));
  sha256_ = out.Digest();
  return util::Ok();
}

}  // namespace tavrin::connectors::shared_libs::tsv_utils
