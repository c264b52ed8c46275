/*
 * Creates, reads and unpacks zip archives. ZipWriter writes through libarchive or, in the plain
 * style, through PlainZip, and ZipArchive reads through libzip. On top of them, free functions
 * copy single files and whole trees between disk and archive, and zipper offers the same functions
 * as an object. Entries are written one after another: Create starts one and returns a writer for
 * its content, and Close ends the archive.
 */
#include "lib/archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <optional>

#include "lib/archive/libarchive_error.h"
#include "lib/archive/plainzip.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::archive {

// Shared by ZipFile, UnzipFile and UnzipDir and read without a lock, so it may be replaced only
// while none of them is running.
fileapi::Filer* package_filer = fileapi::Default();

// ---------------------------------------------------------------------------
// Writer

class ZipEntryWriter : public fileapi::Writer {
 public:
  explicit ZipEntryWriter(ZipWriter::Impl& w) : w_(w) {}
  util::Result<size_t> Write(std::string_view data) override;

 private:
  // There is no state per entry: a pointer kept from an earlier Create writes into whichever entry
  // is current now.
  ZipWriter::Impl& w_;
};

// Both the entry writer and libarchive's callback hold this object's address, so it must stay
// where it was allocated.
struct ZipWriter::Impl {
  explicit Impl(fileapi::Writer& o) : out(o), entry(*this) {}
  fileapi::Writer& out;
  struct archive* ar = nullptr;
  ZipEntryWriter entry;
  // The callback can return only -1, so the sink's own error waits here for LastError. A failure
  // to open the archive is kept here as well.
  std::optional<util::Error> sink_error;
  // Set by Close, and by the constructor when the archive could not be opened.
  bool closed = false;
  std::unique_ptr<detail::PlainZip> plain;  // set for ZipStyle::kPlain, then ar stays null

  // The sink's own error when it caused the failure, else libarchive's text.
  util::Error LastError(std::string_view what) {
    if (sink_error) return *sink_error;
    return util::Error(util::Sprintf("zip: %s: %s", what, LibarchiveError(ar).Message()));
  }
};

namespace {

// Anything less than a full write counts as a failure; libarchive then stops, and LastError
// returns the error stored here.
la_ssize_t WriteToSink(struct archive*, void* client, const void* buf, size_t n) {
  auto* w = static_cast<ZipWriter::Impl*>(client);
  auto r = w->out.Write(std::string_view(static_cast<const char*>(buf), n));
  if (!r) {
    w->sink_error = r.error();
    return -1;
  }
  if (*r != n) {
    w->sink_error = util::Error("short write");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

}  // namespace

util::Result<size_t> ZipEntryWriter::Write(std::string_view data) {
  if (w_.closed) return util::Fail("zip: write to closed Writer");
  if (w_.plain) return w_.plain->Write(data);
  size_t done = 0;
  // libarchive may take fewer bytes than offered, so the rest is offered again.
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(w_.ar, data.data() + done, data.size() - done);
    if (n < 0) return util::Fail(w_.LastError("writing entry data"));
    // Without this check an entry that accepts nothing more would keep the loop running for ever.
    if (n == 0) return util::Fail("zip: entry takes no data");
    done += static_cast<size_t>(n);
  }
  return done;
}

ZipWriter::ZipWriter(fileapi::Writer& out, ZipStyle style) : impl_(std::make_unique<Impl>(out)) {
  // The plain style bypasses libarchive altogether, and ar stays null, which the destructor checks
  // for.
  if (style == ZipStyle::kPlain) {
    impl_->plain = std::make_unique<detail::PlainZip>(out);
    return;
  }
  impl_->ar = archive_write_new();
  archive_write_set_format_zip(impl_->ar);
  archive_write_set_format_option(impl_->ar, "zip", "compression", "deflate");
  // No padding of the last block: the archive ends with its central directory.
  archive_write_set_bytes_per_block(impl_->ar, 0);
  // A constructor cannot return an error, so it is stored and the writer marked closed; the next
  // Create hands it out.
  if (archive_write_open(impl_->ar, impl_.get(), nullptr, WriteToSink, nullptr) != ARCHIVE_OK) {
    impl_->sink_error = impl_->LastError("opening archive");
    impl_->closed = true;
  }
}

ZipWriter::~ZipWriter() {
  // If Close was not called, libarchive finishes the archive here and may still write to the sink,
  // so the sink must outlive this object.
  if (impl_->ar) archive_write_free(impl_->ar);
}

util::Result<fileapi::Writer*> ZipWriter::Create(std::string_view name, const ZipEntryInfo& info) {
  if (impl_->closed)
    return util::Fail(impl_->sink_error ? *impl_->sink_error : util::Error("zip: write to closed Writer"));
  // The plain format has no place for permissions or times, so info is not used on this path.
  if (impl_->plain) {
    if (auto st = impl_->plain->Create(name); !st) return util::Fail(st.error());
    return &impl_->entry;
  }
  struct archive_entry* e = archive_entry_new();
  const std::string n(name);
  archive_entry_set_pathname_utf8(e, n.c_str());
  // A trailing slash alone makes an entry a directory, as in the plain style.
  if (!n.empty() && n.back() == '/') {
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 0);
  } else {
    // The size stays unknown so the content streams (lengths follow the data).
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // Once a size is declared, libarchive takes no more content than that.
    if (info.size) archive_entry_set_size(e, *info.size);
  }
  // Comes after the defaults so that the caller's bits win for files and directories alike; file
  // type bits are masked off.
  if (info.perm) archive_entry_set_perm(e, static_cast<mode_t>(*info.perm & 07777));
  if (info.mtime) {
    // Splits the time into whole seconds and the rest: 1.5 s becomes 1 and 500000000.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.mtime->time_since_epoch()).count();
    archive_entry_set_mtime(e, static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000));
  }
  int rc = archive_write_header(impl_->ar, e);
  // Freed before the result is looked at, so the error return does not leak it.
  archive_entry_free(e);
  // libarchive's codes get more negative with severity, so this lets warnings through and stops at
  // real failures.
  if (rc < ARCHIVE_WARN) return util::Fail(impl_->LastError("adding entry " + n));
  // The same object for every entry, owned by this writer and not by the caller.
  return &impl_->entry;
}

util::Status ZipWriter::Close() {
  if (impl_->closed) return util::Ok();
  // Set before the work starts, so a failed Close is not repeated and later calls return Ok.
  impl_->closed = true;
  if (impl_->plain) return impl_->plain->Close();
  if (archive_write_close(impl_->ar) != ARCHIVE_OK) return util::Fail(impl_->LastError("closing archive"));
  return util::Ok();
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Owns one open libzip file. A null f_ means closed: Read and Close then report an error, and the
// destructor has nothing left to do.
class LibzipEntry : public ZipEntryReader {
 public:
  LibzipEntry(zip_file_t* f, std::string name) : f_(f), name_(std::move(name)) {}
  ~LibzipEntry() override {
    if (f_) zip_fclose(f_);
  }
  const std::string& Name() const override { return name_; }
  util::Result<size_t> Read(std::span<char> buf) override {
    if (!f_) return util::Fail(util::Sprintf("read %s: file already closed", name_));
    zip_int64_t n = zip_fread(f_, buf.data(), buf.size());
    if (n < 0) return util::Fail(util::Sprintf("read %s: %s", name_, zip_error_strerror(zip_file_get_error(f_))));
    return static_cast<size_t>(n);
  }
  util::Status Close() override {
    if (!f_) return util::Fail(util::Sprintf("close %s: file already closed", name_));
    int rc = zip_fclose(f_);
    // zip_fclose frees the handle even when it reports an error, so it is dropped before rc is
    // checked; the destructor would otherwise close it twice.
    f_ = nullptr;
    if (rc != 0) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, rc);
      // Copied into a string because zip_error_fini releases the text.
      std::string msg = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return util::Fail(util::Sprintf("close %s: %s", name_, msg));
    }
    return util::Ok();
  }

 private:
  zip_file_t* f_;
  std::string name_;
};

// The rule of a slash-separated file-system view: no leading or trailing
// "/", no empty, "." or ".." element.
bool ValidViewName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Slashes at the ends or doubled show up as empty elements: "/a" has one first, "a/" one last,
    // "a//b" one in the middle.
    if (elem.empty() || elem == "." || elem == "..") return false;
    // The return comes after the check, so the last element is tested as well.
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

util::Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  int code = 0;
  struct zip* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // There is no handle to ask for the reason, so the message is built from the code that zip_open
  // stored.
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return util::Fail(util::Sprintf("open %s: %s", path, msg));
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(z));
}

ZipArchive::~ZipArchive() {
  // Discarding closes the archive without writing anything back.
  if (z_) zip_discard(z_);
}

int64_t ZipArchive::NumEntries() const { return zip_get_num_entries(z_, 0); }

std::string ZipArchive::EntryName(int64_t index) const {
  // Names not marked as UTF-8 have their encoding guessed and are converted. A failed lookup gives
  // null, which becomes an empty name.
  const char* n = zip_get_name(z_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
  return n ? n : "";
}

// Tries the trailing slash first, then the Unix mode in the upper 16 bits of the external
// attributes: 0x41ED0000 shifted by 16 is 040755, a directory. Other systems give these bits
// another meaning, so they are read only for entries marked as made on Unix.
bool ZipArchive::EntryIsDir(int64_t index) const {
  std::string name = EntryName(index);
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z_, static_cast<zip_uint64_t>(index), 0, &opsys, &attr) == 0 &&
      opsys == ZIP_OPSYS_UNIX)
    return S_ISDIR(attr >> 16);
  return false;
}

util::Result<std::unique_ptr<ZipEntryReader>> ZipArchive::OpenIndex(int64_t index) {
  std::string name = EntryName(index);
  zip_file_t* f = zip_fopen_index(z_, static_cast<zip_uint64_t>(index), 0);
  if (!f) return util::Fail(util::Sprintf("open %s: %s", name, zip_strerror(z_)));
  return std::unique_ptr<ZipEntryReader>(new LibzipEntry(f, std::move(name)));
}

util::Result<std::unique_ptr<ZipEntryReader>> ZipArchive::OpenByName(std::string_view name) {
  const std::string n(name);
  // Checked before the lookup, so a name such as "/a" or "a/../b" is reported as missing even if
  // the archive holds an entry spelled that way.
  if (!ValidViewName(name)) return util::Fail(util::Errorf("open %s: %w", n, ErrZipNotExist));
  zip_int64_t idx = zip_name_locate(z_, n.c_str(), 0);
  // Directories count as missing too, since callers want content to read.
  if (idx < 0 || EntryIsDir(idx)) return util::Fail(util::Errorf("open %s: %w", n, ErrZipNotExist));
  return OpenIndex(idx);
}

// ---------------------------------------------------------------------------
// Operations

namespace {

// Closes a file still open when an operation ends early; the close's failure
// is only logged.
template <class F>
void CloseQuietly(F& f, std::string_view log_fmt, const std::string& name) {
  // Empty pointers are skipped and closed ones reset, so the error paths can call this at any
  // stage and more than once.
  if (!f) return;
  if (auto st = f->Close(); !st) logctl::Warnf(log_fmt, name, st.error());
  f.reset();
}

std::string JoinClean(const std::string& a, const std::string& b) { return util::CleanPath(a + "/" + b); }

// "a.db" gives ".", "/a.db" gives "/", and "/var/lib/a.db" gives "/var/lib".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the cleaned path `p` lies inside the cleaned directory `base` (or is
// it).
bool Within(const std::string& base, const std::string& p) {
  if (p == base) return true;
  // Every relative path that does not climb lies below "."; only "..", "../x" and absolute paths
  // fall outside.
  if (base == ".") return !p.empty() && p[0] != '/' && p != ".." && !p.starts_with("../");
  if (base == "/") return !p.empty() && p[0] == '/';
  // The added slash keeps siblings out: "/srv/data2/x" starts with "/srv/data" but not with
  // "/srv/data/".
  return p.starts_with(base + "/");
}

}  // namespace

// The entry is started before the source is opened, so after any error the archive already holds
// an unfinished entry and the caller should give it up.
util::Status ZipFile(ZipWriter& w, const std::string& source, const std::string& entry) {
  auto out = w.Create(entry);
  if (!out) return util::Fail(out.error());
  auto opened = package_filer->Open(source);
  if (!opened) return util::Fail(opened.error());
  std::unique_ptr<fileapi::File> f = std::move(*opened);
  if (auto n = fileapi::Copy(**out, *f); !n) {
    CloseQuietly(f, "failed to close %s: %v", source);
    return util::Fail(util::Sprintf("failed to write archive file %s: %v", source, n.error()));
  }
  // Closed by hand, so that a failure is returned and not lost when the pointer goes out of scope.
  auto st = f->Close();
  f.reset();
  if (!st) return util::Fail(util::Sprintf("failed to close content file %s: %v", source, st.error()));
  return util::Ok();
}

// Walks the tree depth first and stops at the first error. Each directory gets its own entry ahead
// of its content, so empty directories are kept and UnzipDir can create parents before the files
// in them.
util::Status ZipDir(ZipWriter& w, const std::string& source_dir, const std::string& entry_dir) {
  // Directories are listed and files opened by the operating system itself,
  // not through package_filer.
  fileapi::StdLib os;
  auto listed = os.ReadDir(source_dir);
  if (!listed) return util::Fail(util::Sprintf("failed to read directory %s: %v", source_dir, listed.error()));
  for (const fileapi::DirEntry& de : *listed) {
    const std::string source = JoinClean(source_dir, de.Name);
    const std::string name = JoinClean(entry_dir, de.Name);
    if (de.IsDir()) {
      // The added slash turns this into a directory entry; the returned writer is not needed, as
      // there is no content.
      if (auto d = w.Create(name + "/"); !d) return util::Fail(d.error());
      if (auto st = ZipDir(w, source, name); !st) return st;
      continue;
    }
    auto out = w.Create(name);
    if (!out) return util::Fail(out.error());
    auto opened = os.Open(source);
    if (!opened) return util::Fail(util::Sprintf("failed to open content file %s: %v", source, opened.error()));
    std::unique_ptr<fileapi::File> f = std::move(*opened);
    if (auto n = fileapi::Copy(**out, *f); !n) {
      CloseQuietly(f, "failed to close %s: %v", source);
      return util::Fail(util::Sprintf("failed to write archive file %s: %v", name, n.error()));
    }
    auto st = f->Close();
    f.reset();
    if (!st) return util::Fail(util::Sprintf("failed to close content file %s: %v", source, st.error()));
  }
  return util::Ok();
}

// The temporary file is made in the destination's own directory, so the final rename stays on one
// file system. Until that rename an existing file at dest is untouched, and every earlier failure
// removes the temporary file.
util::Status UnzipFile(ZipArchive& a, const std::string& entry, const std::string& dest) {
  // Restored single files are the user store, the secrets file and the sensor
  // database: they are written privately under a temporary name and only
  // renamed into place when complete.
  auto created = package_filer->CreateTemp(DirOf(dest), "." + BaseOf(dest) + ".restore-*");
  if (!created) return util::Fail(util::Sprintf("failed to create %s: %v", dest, created.error()));
  std::unique_ptr<fileapi::File> out = std::move(*created);
  // Kept apart because out is already reset when the rename needs the name.
  const std::string temp = out->Name();
  std::unique_ptr<ZipEntryReader> in;

  // Serves every step: whichever of in and out is still open gets closed, and only then is the
  // temporary file removed.
  auto fail = [&](util::Error e) -> util::Status {
    CloseQuietly(in, "failed to close zip file %s: %v", entry);
    CloseQuietly(out, "failed to close %s: %v", temp);
    if (auto st = package_filer->Remove(temp); !st) logctl::Warnf("failed to cleanup %s: %v", temp, st.error());
    return util::Fail(std::move(e));
  };

  auto opened = a.OpenByName(entry);
  if (!opened) return fail(util::Error(util::Sprintf("file not in archive %s: %v", entry, opened.error())));
  in = std::move(*opened);
  if (auto n = fileapi::Copy(*out, *in); !n)
    return fail(util::Error(util::Sprintf("failed to write %s: %v", dest, n.error())));
  auto st = in->Close();
  in.reset();
  if (!st) return fail(util::Error(util::Sprintf("failed to close zip file %s: %v", entry, st.error())));
  // Must come before the rename, as a write error may surface only on close and must not put a bad
  // file in place.
  st = out->Close();
  out.reset();
  if (!st) return fail(util::Error(util::Sprintf("failed to close disk file %s: %v", dest, st.error())));
  if (st = package_filer->Rename(temp, dest); !st)
    return fail(util::Error(util::Sprintf("failed to move %s into place: %v", dest, st.error())));
  return util::Ok();
}

util::Status UnzipDir(ZipArchive& a, const std::string& entry_dir, const std::string& dest_dir) {
  // The slash limits the match to whole names: "boot/" does not take in "bootstrap/x".
  const std::string entry_prefix = util::CleanPath(entry_dir) + "/";
  const std::string base = util::CleanPath(dest_dir);
  // For the root the slash is already there; adding another would give "//".
  const std::string target_prefix = base == "/" ? base : base + "/";
  if (auto st = package_filer->MkdirAll(target_prefix, 0755); !st)
    return util::Fail(util::Sprintf("failed to create directory %s: %v", target_prefix, st.error()));

  const int64_t count = a.NumEntries();
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = a.EntryName(i);
    if (!name.starts_with(entry_prefix)) continue;
    // With entry_dir "etc" and dest_dir "/srv/r", the entry "etc/a/b" goes to "/srv/r/a/b".
    const std::string target = target_prefix + name.substr(entry_prefix.size());
    // The name comes from the archive and may climb: "etc/../../x" would give "/srv/r/../../x",
    // which cleans to "/x" and is refused. Files extracted before that stay on disk.
    if (!Within(base, util::CleanPath(target)))
      return util::Fail(util::Sprintf("refusing to extract %s: it would be written outside %s", name, dest_dir));
    // The entry for entry_dir itself also ends up here; its target is the directory created above.
    if (a.EntryIsDir(i)) {
      if (auto st = package_filer->MkdirAll(target, 0755); !st)
        return util::Fail(util::Sprintf("failed to create directory %s: %v", target, st.error()));
      continue;
    }
    auto created = package_filer->Create(target);
    if (!created) return util::Fail(util::Sprintf("failed to create file %s: %v", target, created.error()));
    std::unique_ptr<fileapi::File> out = std::move(*created);
    std::unique_ptr<ZipEntryReader> in;
    // A file whose copy failed is half written: it goes, the files before it
    // stay.
    auto fail = [&](util::Error e) -> util::Status {
      CloseQuietly(in, "failed to close zip content %s: %v", name);
      CloseQuietly(out, "failed to close %s: %v", target);
      if (auto st = package_filer->Remove(target); !st) logctl::Warnf("failed to cleanup %s: %v", target, st.error());
      return util::Fail(std::move(e));
    };
    auto opened = a.OpenIndex(i);
    // Passed on without a prefix, as OpenIndex already names the entry in its message.
    if (!opened) return fail(opened.error());
    in = std::move(*opened);
    if (auto n = fileapi::Copy(*out, *in); !n)
      return fail(util::Error(util::Sprintf("failed to write %s: %v", target, n.error())));
    auto st = in->Close();
    in.reset();
    if (!st) return fail(util::Error(util::Sprintf("failed to close %s: %v", name, st.error())));
    // Closed by hand so that a late write error still removes the file and is returned.
    st = out->Close();
    out.reset();
    if (!st) return fail(util::Error(util::Sprintf("failed to close %s: %v", target, st.error())));
  }
  return util::Ok();
}

util::Status zipper::UnzipDir(ZipArchive& a, const std::string& entry_dir, const std::string& dest_dir) {
  // The namespace is needed: a bare UnzipDir would find this member first and call itself for
  // ever. The same holds for the three below.
  return archive::UnzipDir(a, entry_dir, dest_dir);
}
util::Status zipper::UnzipFile(ZipArchive& a, const std::string& entry, const std::string& dest) {
  return archive::UnzipFile(a, entry, dest);
}
util::Status zipper::ZipDir(ZipWriter& w, const std::string& source_dir, const std::string& entry_dir) {
  return archive::ZipDir(w, source_dir, entry_dir);
}
util::Status zipper::ZipFile(ZipWriter& w, const std::string& source, const std::string& entry) {
  return archive::ZipFile(w, source, entry);
}

Zipper& DefaultZipper() {
  // Created on the first call, which the language makes thread-safe, and shared by all callers
  // afterwards.
  static zipper z;
  return z;
}

}  // namespace tavrin::archive
