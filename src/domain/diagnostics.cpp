/*
 * Builds the support bundle in two stages: Gather picks the audit logs and collects the host data,
 * then ExportAsTarGz opens those logs and hands them to a TarGzStream. The stream is driven by its
 * reader: when Read has drained out_, it runs Step, which feeds one piece to libarchive, and the
 * write callback appends the compressed bytes to out_. Gather has to run first, because the export
 * relies on the names and sizes it recorded. The stream owns the open files and the archive handle
 * until Close or destruction.
 */
#include "domain/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>

#include "lib/archive/libarchive_error.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/indent.h"

namespace tavrin::domain {
namespace {

// The most log data read in one Step, which bounds the memory used per refill. A log of 600 KiB
// takes three steps: 256, 256 and 88 KiB.
constexpr size_t kCopyChunk = 256 * 1024;

// A chosen log with its open handle. The field left counts the bytes still owed to the tar entry
// and is set when the entry's header is written.
struct OpenLog {
  fileapi::FileStat stat;
  std::string path;
  std::unique_ptr<fileapi::File> file;
  int64_t left = 0;
};

// Writes the tar.gz one piece per refill: the pieces libarchive hands to the
// write callback are buffered until the reader takes them.
class TarGzStream final : public ArchiveReader {
 public:
  TarGzStream(std::string info, std::vector<OpenLog> logs) : info_(std::move(info)), logs_(std::move(logs)) {}
  // Close may already have run; the null checks in it make a second call harmless.
  ~TarGzStream() override { (void)Close(); }

  // Must succeed before the first Read, since Step writes through a_. libarchive keeps the pointer
  // to this object for its callback, so the stream must stay at one address; the unique_ptr in
  // ExportAsTarGz sees to that. After a failure the destructor frees the handle.
  util::Status Start() {
    a_ = archive_write_new();
    if (!a_ || archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &TarGzStream::OnWrite, nullptr, nullptr) != ARCHIVE_OK)
      return util::Fail(util::Errorf("unable to write to gzip writer: %w", archive::LibarchiveError(a_)));
    return util::Ok();
  }

  // A result of 0 for a non-empty buffer means the archive is complete. A failure is final: it is
  // stored and returned again by later calls, because the tar stream cannot be resumed in the
  // middle of an entry.
  util::Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return std::unexpected(*failed_);
    // Loops because a Step may yield no output while gzip holds data back in its own buffers.
    // Returning 0 at that point would look like the end of the archive.
    while (pos_ == out_.size() && !finished_) {
      out_.clear();
      pos_ = 0;
      if (auto st = Step(); !st) {
        failed_ = st.error();
        CloseFiles();
        return std::unexpected(*failed_);
      }
    }
    size_t n = std::min(buf.size(), out_.size() - pos_);
    std::copy_n(out_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  // Freeing an archive that is not yet closed makes libarchive finish it, which can still call
  // OnWrite. That works from the destructor too, as the members outlive its body. No Read may
  // follow.
  util::Status Close() override {
    CloseFiles();
    if (a_) {
      archive_write_free(a_);
      a_ = nullptr;
    }
    return util::Ok();
  }

 private:
  // Returning n tells libarchive that the whole block was taken; a smaller number would make it
  // offer the rest again.
  static la_ssize_t OnWrite(struct archive*, void* self, const void* data, size_t n) {
    static_cast<TarGzStream*>(self)->out_.append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }

  std::string ArchiveError() const { return archive::LibarchiveError(a_).Message(); }

  // The size goes into the header ahead of the data, so the caller must then write exactly that
  // many bytes.
  util::Status WriteHeader(const std::string& name, int64_t size, unsigned mode,
                           std::chrono::system_clock::time_point mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, size);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, mode);
    // A zero time, as passed for info.json, leaves the modification time unset.
    if (mtime.time_since_epoch().count() != 0) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
      // Splits the time into whole seconds and the remainder: 1500000000 ns become 1 s and
      // 500000000 ns.
      archive_entry_set_mtime(e, ns / 1000000000, ns % 1000000000);
    }
    int rc = archive_write_header(a_, e);
    // Freed before the result is checked, so the error path does not leak it; the error text comes
    // from a_, not from the entry.
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return util::Fail(util::Error(ArchiveError()));
    return util::Ok();
  }

  // libarchive may accept only part of the data, hence the loop. A count of 0 is treated as an
  // error, since it would otherwise repeat forever.
  util::Status WriteData(std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      if (n <= 0) return util::Fail(util::Error(ArchiveError()));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return util::Ok();
  }

  // Does one piece of work per call, in fixed order: the whole of info.json, then one chunk of the
  // current log, and after the last log the end of the archive. The progress flags are set before
  // the work they stand for; this is sound because Read never calls Step again after a failure.
  util::Status Step() {
    if (!info_written_) {
      info_written_ = true;
      if (auto st = WriteHeader("info.json", static_cast<int64_t>(info_.size()), 0600, {}); !st)
        return util::Fail(util::Errorf("unable to write tar header for 'info.json': %w", st.error()));
      if (auto st = WriteData(info_); !st)
        return util::Fail(util::Errorf("unable to write tar file data for 'info.json': %w", st.error()));
      return util::Ok();
    }
    if (next_ < logs_.size()) {
      OpenLog& log = logs_[next_];
      if (!header_written_) {
        header_written_ = true;
        // The size recorded by Gather counts, not the present one. A log that has grown since is
        // cut at the old size, and one that has shrunk makes ReadFull fail.
        log.left = log.stat.Size();
        if (auto st = WriteHeader(log.stat.Name(), log.left, log.stat.Mode() & 0777, log.stat.ModTime()); !st)
          return util::Fail(util::Errorf("unable to write tar header for %q: %w", log.stat.Name(), st.error()));
      }
      if (log.left > 0) {
        chunk_.resize(std::min<int64_t>(kCopyChunk, log.left));
        auto st = fileapi::ReadFull(*log.file, std::span<char>(chunk_.data(), chunk_.size()));
        if (!st) return util::Fail(util::Errorf("unable to write file data for %q: %w", log.stat.Name(), st.error()));
        if (auto w = WriteData(chunk_); !w)
          return util::Fail(util::Errorf("unable to write file data for %q: %w", log.stat.Name(), w.error()));
        log.left -= static_cast<int64_t>(chunk_.size());
      }
      // An empty log gets here straight after its header, in the same step. Closing each log once
      // it is copied frees its handle early, and a close error is only logged because the data has
      // been read already.
      if (log.left == 0) {
        if (auto st = log.file->Close(); !st) logctl::Warnf("unable to close file %q: %v", log.path, st.error());
        log.file.reset();
        ++next_;
        header_written_ = false;
      }
      return util::Ok();
    }
    // Closing flushes the tar trailer and the gzip tail into out_. Read still delivers them,
    // because finished_ only stops further steps and not the copying.
    finished_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK)
      return util::Fail(util::Sprintf("unable to close gzip writer: %v", ArchiveError()));
    return util::Ok();
  }

  // Skips logs whose handle is already gone, so it can run after a failure and again from Close.
  void CloseFiles() {
    for (auto& log : logs_)
      if (log.file) {
        if (auto st = log.file->Close(); !st) logctl::Warnf("unable to close file %q: %v", log.path, st.error());
        log.file.reset();
      }
  }

  std::string info_;
  std::vector<OpenLog> logs_;
  struct archive* a_ = nullptr;
  // Compressed bytes waiting for the reader; those before pos_ have been delivered.
  std::string out_;
  size_t pos_ = 0;
  std::string chunk_;
  bool info_written_ = false;
  bool header_written_ = false;
  // Index of the log in progress; the ones before it are finished and closed.
  size_t next_ = 0;
  bool finished_ = false;
  std::optional<util::Error> failed_;
};

}  // namespace

// Starts from an empty list, so it can be repeated on the same object. With a count of 0 the
// directory is not touched, and a missing one is then no error.
util::Status Diagnostics::Gather() {
  LogFiles.clear();
  if (NumberOfAuditLogs == 0) {
    logctl::Debugf("diagnostics number of logs empty, skip fetching audit logs");
  } else {
    auto entries = fileapi::Default()->ReadDir(AuditLogPath);
    if (!entries) return util::Fail(util::Errorf("unable to read directory %q: %w", AuditLogPath, entries.error()));
    for (const auto& e : *entries) {
      // Both ends of the name are tested: "audit_log-old.json" passes, "audit_log.json.bak" does
      // not.
      if (e.IsDir() || e.Name.size() <= 8 || !e.Name.starts_with("audit_log") || !e.Name.ends_with("json")) continue;
      auto st = fileapi::Default()->Stat(AuditLogPath + "/" + e.Name);
      if (!st) return util::Fail(util::Errorf("unable to get audit file info for %v: %w", e.Name, st.error()));
      if (st->IsDir()) continue;
      st->FileName = e.Name;
      LogFiles.push_back(std::move(*st));
    }
    // Sorting has to come before the cut, so that resize drops the oldest files. Files with equal
    // times keep their directory order.
    std::stable_sort(LogFiles.begin(), LogFiles.end(),
                     [](const fileapi::FileStat& a, const fileapi::FileStat& b) { return a.ModTime() > b.ModTime(); });
    if (LogFiles.size() > NumberOfAuditLogs) LogFiles.resize(NumberOfAuditLogs);
  }
  BuildInfo = hostinfo::BuildInfo();
  HostInfo = hostinfo::GetHostInfo();
  AllInfo = vxjson::JSONObject{{"buildInfo", BuildInfo}, {"hostInfo", HostInfo}};
  return util::Ok();
}

// Opens every log before returning, so a file that has vanished fails the call instead of breaking
// off a download halfway.
util::Result<std::unique_ptr<ArchiveReader>> Diagnostics::ExportAsTarGz() const {
  vxjson::EncodeOptions opts;
  opts.pretty = true;
  opts.trailing_newline = false;
  auto info = vxjson::Encode(vxjson::JSONValue(AllInfo), opts);
  if (!info) return util::Fail(util::Sprintf("unable to marshal diagnostic data: %v", info.error()));
  std::vector<OpenLog> logs;
  for (const auto& f : LogFiles) {
    OpenLog log{f, AuditLogPath + "/" + f.Name(), nullptr, 0};
    auto file = fileapi::Default()->Open(log.path);
    if (!file) {
      for (auto& opened : logs) (void)opened.file->Close();
      return util::Fail(util::Errorf("unable to open file %q: %w", log.path, file.error()));
    }
    log.file = std::move(*file);
    logs.push_back(std::move(log));
  }
  // From here the stream owns the open logs; if Start fails, its destructor closes them.
  auto stream = std::make_unique<TarGzStream>(vxjson::FourSpaceIndent(*info), std::move(logs));
  if (auto st = stream->Start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<ArchiveReader>(std::move(stream));
}

}  // namespace tavrin::domain
