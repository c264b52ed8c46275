/*
 * Streams an uncompressed tar archive through libarchive into the caller's writer. WriteHeader
 * announces an entry's size, Write counts the content against it, and the next WriteHeader or
 * Close checks that the count was met. libarchive hands its output back through SinkWrite, which
 * keeps a sink's error in the shared Impl so that it can be reported in place of libarchive's
 * text.
 */
#include "lib/archive/tarwriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <optional>

#include "lib/archive/libarchive_error.h"
#include "lib/util/gofmt.h"

namespace tavrin::archive {

struct TarWriter::Impl {
  fileapi::Writer* out = nullptr;
  struct ::archive* a = nullptr;
  // Set by SinkWrite and never cleared, so later failures keep naming the first cause.
  std::optional<util::Error> sinkFailure;
  std::string name;  // of the current entry
  int64_t size = 0, written = 0;
  bool open = false, closed = false;

  // Freeing an archive that was not closed makes libarchive close it, which can still call
  // SinkWrite, so the sink must be alive here.
  ~Impl() {
    if (a) archive_write_free(a);
  }
  util::Error Failure() const { return sinkFailure ? *sinkFailure : LibarchiveError(a); }
};

namespace {

// Takes the whole block or fails. The error is stored before returning because the callback can
// pass back only a number.
la_ssize_t SinkWrite(struct ::archive* a, void* user, const void* buf, size_t n) {
  auto* impl = static_cast<TarWriter::Impl*>(user);
  auto w = impl->out->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!w || *w != n) {
    impl->sinkFailure = w ? util::Error("short write") : w.error();
    archive_set_error(a, EIO, "%s", impl->sinkFailure->Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

}  // namespace

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarWriter::~TarWriter() = default;

util::Result<std::unique_ptr<TarWriter>> TarWriter::New(fileapi::Writer& out) {
  auto impl = std::make_unique<Impl>();
  impl->out = &out;
  impl->a = archive_write_new();
  if (!impl->a) return util::Fail(LibarchiveError(nullptr));
  // "pax restricted" writes ustar headers and adds PAX ones only for what
  // ustar cannot hold; one block per write call, no extra buffering.
  if (archive_write_set_format_pax_restricted(impl->a) != ARCHIVE_OK ||
      archive_write_add_filter_none(impl->a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(impl->a, 1) != ARCHIVE_OK ||
      archive_write_open2(impl->a, impl.get(), nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK)
    return util::Fail(impl->Failure());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TarWriter>(new TarWriter(std::move(impl)));
}

// An entry stays open after its last byte, so this can be asked at any time: size 3 with 2 written
// fails, and before the first header it passes.
util::Status TarWriter::EntryComplete() const {
  if (impl_->open && impl_->written != impl_->size)
    return util::Fail(util::Errorf("tar entry %q holds %d of its %d bytes", impl_->name, impl_->written, impl_->size));
  return util::Ok();
}

util::Status TarWriter::WriteHeader(const TarEntry& e) {
  if (impl_->closed) return util::Fail(util::Error("tar writer is closed"));
  if (auto st = EntryComplete(); !st) return st;
  if (e.Size < 0) return util::Fail(util::Errorf("tar entry %q has a negative size", e.Name));
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  if (!entry) return util::Fail(util::Error("out of memory"));
  archive_entry_set_pathname(entry.get(), e.Name.c_str());
  archive_entry_set_size(entry.get(), e.Size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Keeps the permission, setuid, setgid and sticky bits and drops any file type bits.
  archive_entry_set_perm(entry.get(), e.Mode & 07777);
  archive_entry_set_mtime(entry.get(), e.ModTime, 0);
  archive_entry_set_uid(entry.get(), e.UID);
  archive_entry_set_gid(entry.get(), e.GID);
  if (archive_write_header(impl_->a, entry.get()) != ARCHIVE_OK) return util::Fail(impl_->Failure());
  // The entry's state changes only after libarchive took the header, so a refused one leaves the
  // previous entry current.
  impl_->name = e.Name;
  impl_->size = e.Size;
  impl_->written = 0;
  impl_->open = true;
  return util::Ok();
}

util::Result<size_t> TarWriter::Write(std::string_view data) {
  if (!impl_->open) return util::Fail(util::Error("tar content written before its header"));
  // Compared with what is left, before anything is written: with 2 of 3 bytes in, 2 more exceed
  // the remaining 1 and none of them goes out.
  if (static_cast<int64_t>(data.size()) > impl_->size - impl_->written)
    return util::Fail(util::Errorf("tar entry %q is longer than its %d bytes", impl_->name, impl_->size));
  if (data.empty()) return size_t{0};
  const la_ssize_t n = archive_write_data(impl_->a, data.data(), data.size());
  if (n != static_cast<la_ssize_t>(data.size())) return util::Fail(impl_->Failure());
  impl_->written += n;
  return data.size();
}

util::Status TarWriter::Close() {
  if (impl_->closed) return util::Ok();
  // Set first, so a second Close returns Ok even when this one fails.
  impl_->closed = true;
  auto complete = EntryComplete();
  // The end blocks are written either way, so that a failed archive is at
  // least a well-formed stream up to the short entry.
  const bool ended = archive_write_close(impl_->a) == ARCHIVE_OK;
  // The short entry is reported ahead of a libarchive failure, as it names the entry and its
  // counts.
  if (!complete) return complete;
  if (!ended) return util::Fail(impl_->Failure());
  return util::Ok();
}

}  // namespace tavrin::archive
