/*
 * Packs YARA rule files into a gzip-compressed tar with a JSON manifest, unpacks such archives,
 * and checks rule conditions for undefined names. Writing adds the files first and the manifest
 * last, because copying a file is what fills in the size and hash the manifest lists. Reading
 * holds the whole archive in memory and passes over it twice, first for the manifest and then for
 * the files it names, with limits on both compressed and inflated size. Validation parses each
 * rule file on its own and reports identifiers that are neither built in, loop variables, nor rule
 * names.
 */
#include "domain/yara.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "lib/archive/libarchive_error.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"

namespace tavrin::domain {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(YaraSource)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(YaraRuleset)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(YaraSourceOrder)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(YaraRulesetOrder)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(ManifestFile)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(Manifest)

void YaraRuleset::Merge(JSONObject& config) const {
  // An unset FileID is written as an empty string, not left out; a set one becomes decimal text,
  // so 42 gives "42".
  config.Set("yara-file-id", JSONValue(FileID ? std::to_string(*FileID) : std::string()));
}

namespace yara_detail {

constexpr std::string_view kManifestName = "manifest.json";
// 262144 bytes (256 KiB), the buffer size of the read loops below.
constexpr size_t kCopyBlock = 256 << 10;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

util::Error ArchiveError(struct archive* a) { return archive::LibarchiveError(a); }

// The write side of libarchive, feeding a hashing writer.
struct ArchiveSink {
  // Borrowed, not owned: it must stay alive until the archive handle that writes through it has
  // been freed.
  fileapi::HashWriter* out = nullptr;
  std::optional<util::Error> failure;
};

// The libarchive write callback. It receives the finished gzip bytes, so the hash behind the sink
// covers the compressed archive and not the tar inside it. A count other than n is treated as a
// failure, and -1 makes the libarchive call in progress fail.
la_ssize_t SinkWrite(struct archive* a, void* user, const void* buf, size_t n) {
  auto* sink = static_cast<ArchiveSink*>(user);
  auto w = sink->out->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!w || *w != n) {
    sink->failure = w ? util::Error("short write") : w.error();
    // The message goes in as an argument of "%s", so a percent sign in it is not read as a format.
    archive_set_error(a, EIO, "%s", sink->failure->Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Builds the header of a regular file. Time, user and group are fixed at zero so that they cannot
// make two archives of the same content differ. The size has to be exact, since tar stores it
// ahead of the data.
EntryPtr NewEntry(const std::string& name, int64_t size, mode_t perm) {
  EntryPtr e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_size(e.get(), size);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Keeps the permission bits and drops the file-type bits that a stat mode carries: 0100644
  // becomes 0644.
  archive_entry_set_perm(e.get(), perm & 07777);
  archive_entry_set_mtime(e.get(), 0, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  return e;
}

// A private directory for the copies of stream-backed files of one write:
// two writes that hold files of the same name never share a copy, and no
// other user of the temporary directory can plant or read one.
class PrivateTempDir {
 public:
  ~PrivateTempDir() {
    if (!path_.empty()) {
      // The error_code overload is used so that a failed removal does not throw out of the
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  // Creates the directory on the first call and returns the same path afterwards, so a manifest
  // without stream-backed files creates none.
  util::Result<std::string> Path() {
    if (!path_.empty()) return path_;
    std::string tmpl = fileapi::Default()->TempDir() + "/yara-manifest-XXXXXX";
    // mkdtemp replaces the X characters in place. path_ is set only after it succeeds, so after a
    // failure the destructor has nothing to remove and a later call tries again.
    if (!mkdtemp(tmpl.data())) return std::unexpected(util::ErrnoError("mkdtemp"));  // mode 0700
    path_ = tmpl;
    return path_;
  }

 private:
  std::string path_;
};

// The last element of a file name, safe to create inside a private
// directory: never empty, ".", ".." or holding a separator.
std::string SafeBaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // With trailing slashes already gone, "a/b/" gives "b" and "../x.yar" gives "x.yar".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  // A NUL byte is replaced because the name is later passed on as a C string, which would end
  // there.
  for (char c : name) out += c == '\0' ? '_' : c;
  // The prefix turns "" into "_" and ".." into "_..", so the result can never refer to the
  // directory itself or its parent.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Copies the stream to a new file named after `name` in the private
// directory; returns its path.
util::Result<std::string> CopyReaderToTemp(PrivateTempDir& dir, const ManifestFile& f) {
  auto base = dir.Path();
  if (!base) return util::Fail(util::Errorf("unable to create temp file from reader for %q: %w", f.Name, base.error()));
  std::string path = *base + "/" + SafeBaseName(f.Name);
  // O_EXCL refuses a name that already exists, so two files with the same base name can only be
  // copied one after the other, with the first copy deleted in between. AddFileToTar does that
  // deletion.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return util::Fail(
        util::Errorf("unable to create temp file from reader for %q: %w", f.Name, util::ErrnoError("open " + path)));
  auto file = fileapi::FileFromFd(fd, path);
  auto copied = fileapi::Copy(*file, *f.Reader);
  // The result of closing is kept, since a write error may show up only then; an error of the copy
  // itself is reported first.
  auto closed = file->Close();
  if (!copied)
    return util::Fail(
        util::Errorf("unable to copy reader into temp file %q from %q: %w", path, f.Name, copied.error()));
  if (!closed)
    return util::Fail(
        util::Errorf("unable to copy reader into temp file %q from %q: %w", path, f.Name, closed.error()));
  return path;
}

// Adds one file to the tar and records its Size and Hash in f for the manifest that follows. The
// content comes from Filepath or, when a Reader is set, from a temporary copy of the stream; with
// both set the Reader wins. The copy is needed because the header must state the size before any
// data is written.
util::Status AddFileToTar(struct archive* a, PrivateTempDir& tmp, ManifestFile& f) {
  if (f.Filepath.empty() && !f.Reader)
    return util::Fail(util::Errorf("yara manifest file %q did not have valid filepath", f.Name));
  std::string path = f.Filepath;
  bool temporary = false;
  if (f.Reader) {
    if (f.Name.empty()) return util::Fail("yara manifest file did not include filename with reader");
    auto copy = CopyReaderToTemp(tmp, f);
    if (!copy) return util::Fail(util::Errorf("unable to write yara reader to tmp: %w", copy.error()));
    path = *copy;
    temporary = true;
  }
  // Deletes the temporary copy on every way out of the function. This also frees its name for a
  // later file with the same base name, which O_EXCL would otherwise refuse. It refers to path,
  // which is declared earlier and so outlives it.
  struct Cleanup {
    const std::string& path;
    bool on;
    ~Cleanup() {
      if (on) ::unlink(path.c_str());
    }
  } cleanup{path, temporary};

  auto file = fileapi::Default()->Open(path);
  if (!file)
    return util::Fail(util::Errorf("unable to open yara manifest file %q at %q: %w", f.Name, path, file.error()));
  auto st = (*file)->Stat();
  if (!st) {
    (void)(*file)->Close();
    return util::Fail(
        util::Errorf("unable to open stats for yara manifest file %q at %q: %w", f.Name, path, st.error()));
  }
  f.Size = st->Size();
  // EntryName takes the extension from Filepath, so it is given a copy of the record that points
  // at the path really read; f.Filepath itself stays as the caller set it.
  ManifestFile named = f;
  named.Filepath = path;
  EntryPtr e = NewEntry(detail::EntryName(named), f.Size, st->Mode());
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    (void)(*file)->Close();
    return util::Fail(util::Errorf("unable to write tar header for %q: %w", f.Name, ArchiveError(a)));
  }
  fileapi::DiscardWriter discard;
  // The digest is taken over the plain file content; the discard writer behind it means the bytes
  // are only hashed here, not stored.
  fileapi::HashWriter digest(discard);
  std::string buf(kCopyBlock, '\0');
  int64_t written = 0;
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) {
      (void)(*file)->Close();
      return util::Fail(util::Errorf("unable to write file %q content to tarball: %w", f.Name, n.error()));
    }
    if (*n == 0) break;
    // The header promised Size bytes: a file that grows while it is copied
    // must not spill into the next entry.
    size_t take = std::min<int64_t>(*n, f.Size - written);
    if (take > 0) {
      (void)digest.Write(std::string_view(buf.data(), take));
      if (archive_write_data(a, buf.data(), take) != static_cast<la_ssize_t>(take)) {
        (void)(*file)->Close();
        return util::Fail(util::Errorf("unable to write file %q content to tarball: %w", f.Name, ArchiveError(a)));
      }
    }
    written += take;
  }
  (void)(*file)->Close();
  // A file that became shorter leaves the entry with less data than its header promised, so the
  // whole write fails instead of producing a padded entry.
  if (written != f.Size)
    return util::Fail(util::Errorf("unable to write file %q content to tarball: %w", f.Name,
                                   util::Error(util::Sprintf("file shrank from %d to %d bytes", f.Size, written))));
  f.Hash = util::HexEncode(digest.Sum());
  return util::Ok();
}

}  // namespace yara_detail

std::string detail::BaseName(std::string_view name) { return yara_detail::SafeBaseName(name); }

// Gives the entry name: the base name of the file, plus the extension of Filepath unless the name
// already ends with it. Name "rules" with path "/data/r1.yar" gives "rules.yar", while "rules.yar"
// stays as it is.
std::string detail::EntryName(const ManifestFile& file) {
  const std::string name = BaseName(file.Name);
  std::string_view last = file.Filepath;
  // Only the last path element is searched for a dot, so a directory such as "v1.2" does not
  // supply an extension.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return name;
  std::string_view ext = last.substr(dot);
  if (std::string_view(name).ends_with(ext)) return name;
  return name + std::string(ext);
}

// Writes the archive to dest and returns the hex hash of the compressed bytes. The manifest is
// changed on the way: names are cut to their last element, and sizes and hashes are filled in. On
// an error dest may already hold part of an archive.
util::Result<std::string> Manifest::WriteTarGz(fileapi::Writer& dest) {
  using namespace yara_detail;
  fileapi::HashWriter hashed(dest);
  ArchiveSink sink{&hashed, std::nullopt};
  // Declared after hashed and sink so that it is destroyed before them: freeing an archive that an
  // early return left open can still write through SinkWrite.
  ArchivePtr a(archive_write_new(), archive_write_free);
  // A fixed gzip header (no time stamp), so that the same files give the
  // same archive and an unchanged rule set is recognised by its hash.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK)
    return util::Fail(util::Errorf("failed to write manifest tar gz: %w", ArchiveError(a.get())));

  PrivateTempDir tmp;
  // An empty name is left alone. BaseName would turn it into "_", and AddFileToTar could then no
  // longer refuse a reader that came without a name.
  for (auto& f : Files) {
    // The manifest names each file as its entry: the last element only.
    if (!f.Name.empty()) f.Name = detail::BaseName(f.Name);
    if (auto st = AddFileToTar(a.get(), tmp, f); !st)
      return util::Fail(util::Errorf("failed to write manifest tar gz: %w", st.error()));
  }
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  opts.escape_html = true;
  // Must come after the loop, which sets the Size and Hash values encoded here, and before the
  // header, which needs the length of the JSON.
  auto json = vxjson::Encode(*this, opts);
  if (!json) return util::Fail(util::Errorf("failed to marshal manifest: %w", json.error()));
  EntryPtr e = NewEntry(std::string(kManifestName), static_cast<int64_t>(json->size()), 0600);
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
    return util::Fail(util::Errorf("unable to write manifest tar header for %q: %w", Name, ArchiveError(a.get())));
  if (archive_write_data(a.get(), json->data(), json->size()) != static_cast<la_ssize_t>(json->size()))
    return util::Fail(util::Errorf("unable to write manifest bytes %q to tarball: %w", Name, ArchiveError(a.get())));
  // archive_write_close ends the tar stream and then the gzip stream; either
  // failing shows here.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return util::Fail(util::Errorf("unable to close yara tar writer for %q: %w", Name, ArchiveError(a.get())));
  // Taken only after the close, because closing still sends the end of the tar and gzip streams
  // through the hashing writer.
  return util::HexEncode(hashed.Sum());
}

// Returns the archive bytes first and their hex hash second; like WriteTarGz, it updates the
// manifest's files.
util::Result<std::pair<std::string, std::string>> Manifest::ToTarGzBytes() {
  fileapi::StringWriter out;
  auto hash = WriteTarGz(out);
  if (!hash) return util::Fail(util::Errorf("failed to get manifest tar gz bytes: %w", hash.error()));
  return std::pair{out.str(), *hash};
}

namespace yara_detail {

// Reads at most `limit` bytes of the stream; more is an error.
util::Result<std::string> ReadAtMost(fileapi::Reader& r, int64_t limit) {
  std::string out;
  std::string buf(kCopyBlock, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past the limit; a stream of exactly limit bytes
    // is accepted.
    if (static_cast<int64_t>(out.size() + *n) > limit)
      return util::Fail(util::Sprintf("yara ruleset archive is larger than %d bytes", limit));
    out.append(buf.data(), *n);
  }
}

// One pass over the tar entries of the gzip stream in memory, stopping when
// the inflated stream passes the limit.
class TarPass {
 public:
  // The archive reads straight from data without copying it, so the string must outlive this
  // object and stay unchanged.
  TarPass(const std::string& data, int64_t limit) : a_(archive_read_new(), archive_read_free), limit_(limit) {
    archive_read_support_filter_gzip(a_.get());
    archive_read_support_format_tar(a_.get());
    open_ = archive_read_open_memory(a_.get(), data.data(), data.size()) == ARCHIVE_OK;
  }
  bool open() const { return open_; }
  struct archive* get() {
    return a_.get();
  }

  // The next entry; nullptr at the end.
  util::Result<struct archive_entry*> Next() {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_.get(), &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    // A warning still yields a usable entry, so only worse results end the pass.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return util::Fail(util::Errorf("failed to read tar header: %w", ArchiveError(a_.get())));
    if (auto st = Check(); !st) return std::unexpected(st.error());
    return e;
  }

  // The current entry's content (kept when `keep`), within the limit.
  util::Result<std::string> Data(bool keep) {
    std::string out;
    std::string buf(kCopyBlock, '\0');
    for (;;) {
      la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(ArchiveError(a_.get()));
      if (n == 0) return out;
      if (keep) out.append(buf.data(), n);
      if (auto st = Check(); !st) return std::unexpected(st.error());
    }
  }

 private:
  util::Status Check() {
    // Filter 0 is the one nearest the tar reader, so this counts inflated bytes, headers included,
    // over all entries so far and not per entry.
    if (archive_filter_bytes(a_.get(), 0) > limit_)
      return util::Fail(util::Sprintf("yara ruleset archive inflates to more than %d bytes", limit_));
    return util::Ok();
  }
  ArchivePtr a_;
  int64_t limit_;
  bool open_ = false;
};

}  // namespace yara_detail

namespace yara_detail {

// One pass over the entries: `keep(entry, name)` says whether an entry's
// content is wanted in memory; `take(entry, name, content)` gets it (or the
// read error; an entry not kept is read through and given as "").
template <class Keep, class Take>
util::Status ForEachTarEntry(const std::string& data, int64_t limit, Keep keep, Take take) {
  TarPass pass(data, limit);
  if (!pass.open()) return util::Fail(util::Errorf("failed to create gzip reader: %w", ArchiveError(pass.get())));
  for (;;) {
    auto e = pass.Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return util::Ok();
    const char* raw = archive_entry_pathname(*e);
    // The view points into the entry and holds only until the next header is read; callbacks must
    // copy a name they want to keep. An entry without a readable name is passed on as "".
    std::string_view name = raw ? raw : "";
    bool kept = keep(*e, name);
    // The content is read before take runs, and a read error is handed to take, which words the
    // message. An error returned by take ends the pass.
    if (auto st = take(*e, name, kept, pass.Data(kept)); !st) return st;
  }
}

}  // namespace yara_detail

// Rebuilds a Manifest whose files carry in-memory readers. Two passes are needed because the
// manifest may stand after the files it describes, as it does in archives made by WriteTarGz.
// Nothing is written to disk.
util::Result<Manifest> ExtractYaraRuleset(fileapi::Reader& archive, const YaraArchiveLimits& limits) {
  using namespace yara_detail;
  auto data = ReadAtMost(archive, limits.max_archive_bytes);
  if (!data) return util::Fail(util::Errorf("failed to read yara ruleset: %w", data.error()));

  Manifest manifest;
  auto first = ForEachTarEntry(
      *data, limits.max_inflated_bytes,
      [](struct archive_entry*, std::string_view name) { return name == kManifestName; },
      [&](struct archive_entry*, std::string_view, bool is_manifest,
          util::Result<std::string> content) -> util::Status {
        if (!content && is_manifest)
          return util::Fail(util::Errorf("failed to read manifest.json content: %w", content.error()));
        if (!content) return util::Fail(util::Errorf("failed to read tar header: %w", content.error()));
        if (!is_manifest) return util::Ok();
        // Starts afresh for each manifest.json entry, so if there are several the last one counts
        // and no fields of an earlier one remain.
        manifest = Manifest{};
        if (auto st = vxjson::Decode(*content, manifest); !st)
          return util::Fail(util::Errorf("failed to unmarshal manifest.json: %w", st.error()));
        return util::Ok();
      });
  if (!first) return std::unexpected(first.error());
  // A manifest with neither a name nor files is treated like an absent one; having either is
  // enough to go on.
  if (manifest.Name.empty() && manifest.Files.empty()) return util::Fail("manifest.json is missing");

  std::map<std::string, size_t, std::less<>> index;
  // The keys are copies of the names as the manifest gives them, so lookups still work after the
  // second pass shortens a file's Name. If a name is listed twice, emplace keeps the first
  // position.
  for (size_t i = 0; i < manifest.Files.size(); ++i) index.emplace(manifest.Files[i].Name, i);
  auto second = ForEachTarEntry(
      *data, limits.max_inflated_bytes,
      [&](struct archive_entry* e, std::string_view name) {
        // Only regular files that the manifest lists are loaded; directories, links and unlisted
        // entries are read through and dropped.
        return archive_entry_filetype(e) == AE_IFREG && name != kManifestName && index.contains(name);
      },
      [&](struct archive_entry* e, std::string_view name, bool wanted,
          util::Result<std::string> content) -> util::Status {
        if (!content) return util::Fail(util::Errorf("failed to read file content: %w", content.error()));
        if (!wanted) return util::Ok();
        ManifestFile& f = manifest.Files[index.find(name)->second];
        f.Name = std::filesystem::path(name).filename().string();
        f.Size = archive_entry_size(e);
        f.Reader = std::make_shared<fileapi::StringReader>(std::move(*content));
        return util::Ok();
      });
  if (!second) return std::unexpected(second.error());
  return manifest;
}

// ---- validation -----------------------------------------------------------------

const std::set<std::string, std::less<>>& YaraIdentifierWhitelist() {
  // Names that a condition may use without defining them: YARA's integer-reading functions and its
  // modules. They are matched by name alone, without looking at whether the rule imports the
  // module.
  static const std::set<std::string, std::less<>> names{
      "uint8",    "uint16",   "uint32", "uint64",  "int8",    "int16",   "int32", "int64", "uint8be", "uint16be",
      "uint32be", "uint64be", "int8be", "int16be", "int32be", "int64be", "tests", "pe",    "elf",     "math",
      "time",     "console",  "string", "dotnet",  "cuckoo",  "magic",   "hash",  "macho", "dex"};
  return names;
}

// Tells whether a pattern with a star at its end or its start fits at least one name: "net_*" fits
// "net_scan", and "*_scan" does too. A pattern without a star gives false, so exact names are left
// to the caller. A bare "*" fits as soon as there is one name.
bool detail::MatchWildcard(std::string_view pattern, const std::set<std::string, std::less<>>& names) {
  if (pattern.ends_with('*')) {
    std::string_view rest = pattern.substr(0, pattern.size() - 1);
    for (const auto& n : names)
      if (std::string_view(n).starts_with(rest)) return true;
  }
  if (pattern.starts_with('*')) {
    std::string_view rest = pattern.substr(1);
    for (const auto& n : names)
      if (std::string_view(n).ends_with(rest)) return true;
  }
  return false;
}

namespace yara_detail {

// Walks the whole condition tree and gathers the variables of its for-in loops, nested ones
// included.
void CollectLoopVariables(const YaraExpr& e, std::set<std::string, std::less<>>& out) {
  if (e.kind == YaraExpr::Kind::ForIn) out.insert(e.Vars.begin(), e.Vars.end());
  for (const auto& c : e.Children()) CollectLoopVariables(c, out);
}

void CollectReferences(const YaraExpr& e, std::vector<std::string>& out, std::set<std::string, std::less<>>& seen) {
  // Adding to seen comes last in the test, so an identifier is listed once, in order of first
  // appearance: a, b, a gives a, b.
  if (e.kind == YaraExpr::Kind::Identifier && !YaraIdentifierWhitelist().contains(e.Text) && seen.insert(e.Text).second)
    out.push_back(e.Text);
  for (const auto& c : e.Children()) CollectReferences(c, out, seen);
}

}  // namespace yara_detail

std::vector<std::string> ValidateVariableReferences(const YaraRule& rule,
                                                    const std::set<std::string, std::less<>>& rule_names) {
  std::set<std::string, std::less<>> defined;
  yara_detail::CollectLoopVariables(rule.Condition, defined);
  std::vector<std::string> refs;
  std::set<std::string, std::less<>> seen;
  yara_detail::CollectReferences(rule.Condition, refs, seen);
  std::vector<std::string> undefined;
  for (auto& r : refs) {
    // A reference passes as a rule name, as a wildcard over rule names, or as a loop variable of
    // this condition.
    if (rule_names.contains(r) || detail::MatchWildcard(r, rule_names) || defined.contains(r)) continue;
    undefined.push_back(std::move(r));
  }
  return undefined;
}

util::Status ValidateRuleset(const YaraRuleSet& rules) {
  std::set<std::string, std::less<>> names;
  // All names are gathered before any rule is checked, so a rule may refer to one that stands
  // later in the set.
  for (const auto& r : rules.Rules) names.insert(r.Identifier);
  std::string text;
  for (const auto& r : rules.Rules) {
    // Problems of all rules are collected, one per line, so that a single run reports them
    // together.
    for (const auto& id : ValidateVariableReferences(r, names))
      text += util::Sprintf("Undefined variable in rule %s (line %d): %v", r.Identifier, r.Line, id) + "\n";
  }
  if (text.empty()) return util::Ok();
  // Drops the newline after the last message.
  text.pop_back();
  return util::Fail(util::Error::WithCauses(std::move(text), {ErrYARAUndefinedVariable}));
}

// Checks the files in order and stops at the first that cannot be opened, parsed or validated.
// Each file is validated against its own parsed rules, so rule names from another path in the list
// do not count as defined. An empty list succeeds.
util::Status ValidateYara(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto file = fileapi::Default()->Open(path);
    if (!file) return util::Fail(util::Errorf("unable to open rule file %q: %w", path, file.error()));
    auto text = fileapi::ReadAll(**file);
    (void)(*file)->Close();
    if (!text) return util::Fail(util::Errorf("unable to parse %q: %w", path, text.error()));
    auto rules = ParseYara(*text);
    if (!rules) return util::Fail(util::Errorf("unable to parse %q: %w", path, rules.error()));
    if (auto st = ValidateRuleset(*rules); !st)
      return util::Fail(util::Errorf("invalid rule(s) in %q: %w", path, st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::domain
