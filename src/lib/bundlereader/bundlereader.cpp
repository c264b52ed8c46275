/*
 * Turns a gzip-compressed tar into a BundleInfo in one pass over the archive, followed by a pass
 * over what was collected. Since tar members may come in any order, the first pass only stores the
 * manifest and, per top-level directory, its metadata, references and annotated tags in a
 * packageDir. The second matches each directory with a manifest entry, looks up the entry's
 * version among the references and replaces a tag object by its target. Source repositories and
 * final names are filled in last. Sizes are checked against BundleLimits along the way, before the
 * data concerned is used.
 */
#include "lib/bundlereader/bundlereader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "lib/archive/libarchive_error.h"
#include "lib/config/ini.h"
#include "lib/gitter/gitter.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timestamp.h"
#include "lib/webctx/webctx.h"

namespace tavrin::bundlereader {

const util::Error ErrInvalidFileFormat =
    webctx::HTTPError(400, std::string("The provided file does not appear to be a valid bundle file")).ToError();

namespace {

using datastructures::BundleInfo;
using datastructures::PkgInfo;
using Sections = std::map<std::string, config::INISection>;

// What the archive pass gathers for one top-level directory. refsMap is keyed by the path below
// "refs", such as "tags/rel-2"; tagObjects leads from the id of a tag object to the object it
// tags. has_metadata tells a missing metadata file from one without sections.
struct packageDir {
  Sections metadata;
  bool has_metadata = false;
  gitter::RefMap refsMap;
  gitter::RefMap packedRefsMap;
  std::map<std::string, std::string> tagObjects;
};

// The result is a view into s, so it lives no longer than the text passed in. Blank input gives an
// empty view.
std::string_view TrimGit(std::string_view s) {
  constexpr std::string_view cut = "\r\n\t ";
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

// The base name of a path: trailing "/" removed, then what follows the last
// "/"; "" gives "." and a path of slashes "/".
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Reads at most `limit` bytes (the rest of the stream is left unread).
util::Result<std::string> ReadUpTo(fileapi::Reader& r, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // The span shrinks near the end so that out never grows past the limit. Reaching the limit is
    // not reported as an error; a caller that must refuse longer input has to compare the size
    // beforehand, as read_ini does.
    auto n = r.Read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Gives only section names and key counts for the debug log, for example "map[bundle:4 keys]",
// never the values.
std::string SectionsText(const Sections& s) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, sec] : s) {
    if (!first) out += " ";
    first = false;
    out += name + ":" + util::Sprintf("%v", sec.Properties.size()) + " keys";
  }
  return out + "]";
}

// The data of the current tar entry.
class EntryReader : public fileapi::Reader {
 public:
  explicit EntryReader(struct archive* a) : a_(a) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // Returns 0 at the end of the current entry, which readers take as end of stream. The next
    // call of archive_read_next_header moves this reader on to the new entry.
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return util::Fail(archive::LibarchiveError(a_));
    return static_cast<size_t>(n);
  }

 private:
  struct archive* a_;
};

int TypeFlag(struct archive_entry* e) {
  // Checked before the file type, because a hard link can also carry the type of a regular file,
  // though it brings no content of its own to parse.
  if (archive_entry_hardlink(e)) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

// The %w verb keeps ErrBundleTooLarge on the error chain, so callers can test for it whatever the
// text says.
util::Error TooLarge(std::string_view what, std::string_view path, int64_t limit) {
  return util::Errorf("%s in bundle %s is larger than the limit of %d bytes: %w", what, path, limit, ErrBundleTooLarge);
}

}  // namespace

// Rewrites the maker's URLs to their short form, then turns slashes into colons and merges runs of
// colons. "/srv//git/pkg" becomes ":srv::git:pkg" and then ":srv:git:pkg". Text without "://" goes
// through the last two steps only.
std::string normalizeBundleNameFromRepositoryName(std::string_view repo) {
  std::string text(repo);
  if (size_t scheme = repo.find("://"); scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = repo.substr(scheme + 3);
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // The last "@" ends the user part, since a password may itself hold that character.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      // An address in brackets has colons of its own, so it is cut at "]" and not at a colon:
      // "[::1]:80" gives "::1".
      host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    if (util::EqualFold(host, MakerPackageHost)) {
      std::string path(auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end));
      path = path.substr(0, path.find_first_of("?#"));
      // Takes out the 16 characters of "curated-bundles/" wherever they first occur:
      // "/other/curated-bundles/x" has them at offset 7 and becomes "/other/x". The slash left in
      // front merges with the prefix's colon further down.
      if (size_t c = path.find("curated-bundles/"); c != std::string::npos) path.erase(c, 16);
      text = "vantrel:" + path;
    }
  }
  for (char& c : text)
    if (c == '/') c = ':';
  std::string out;
  for (char c : text) {
    if (c == ':' && !out.empty() && out.back() == ':') continue;
    out.push_back(c);
  }
  return out;
}

// Accepts 20 to 80 characters after trimming, which covers hashes of 40 and 64 hex digits. Letters
// beyond "f", "_" and "-" also pass. Empty or blank text has length 0 and is refused.
util::Result<std::string> parseGitRevFromString(std::string_view text) {
  std::string_view t = TrimGit(text);
  bool ok = t.size() >= 20 && t.size() <= 80;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) ok = false;
  if (!ok) return util::Fail(util::Sprintf("The revision in git does not match the expected format: %v", t));
  return std::string(t);
}

util::Result<std::string> parseGitRev(fileapi::Reader& r) {
  // A revision has at most 80 characters, so 1024 bytes are enough to judge the file without
  // reading a large one whole.
  auto data = ReadUpTo(r, 1024);
  if (!data) {
    logctl::Warnf("Failed to parse git revision: %v", data.error());
    return util::Fail(data.error());
  }
  return parseGitRevFromString(*data);
}

// Handles both forms of HEAD. "ref: refs/heads/main" gives "refs/heads/main" from the first line
// whose key is "ref"; a detached HEAD holds a bare hash without a colon, so the loop finds nothing
// and the whole text is checked as a revision.
util::Result<std::string> parseGitHeadRef(fileapi::Reader& r) {
  auto data = ReadUpTo(r, 1 << 20);
  if (!data) {
    logctl::Warnf("failed to read git head: %v", data.error());
    return util::Fail(data.error());
  }
  std::string_view text = *data;
  size_t start = 0;
  // With "<=" a text ending in a newline yields one more, empty line; there the search finds no
  // newline and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    logctl::Debugf("Reading ref data line: '%v'", line);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = TrimGit(line.substr(0, colon)), value = TrimGit(line.substr(colon + 1));
      logctl::Debugf("Reading ref data key: '%v' value: '%v'", key, value);
      if (key == "ref") return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return parseGitRevFromString(text);
}

util::Result<BundleInfo> ParseCustomerBundleByPath(const std::string& path, bool allow_bro_meta,
                                                   const BundleLimits& limits) {
  BundleInfo info;
  info.Name = Base(path);
  logctl::Debugf("Opening bundle file %v", path);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    util::Error err(util::Sprintf("open %s: %s", path, util::ToLower(std::strerror(errno))));
    logctl::Warnf("Failed to open %v: %v", path, err);
    return util::Fail(err);
  }
  struct Closer {
    int fd;
    struct archive* a = nullptr;
    // The archive reads through fd and does not own it, so it is freed first and the descriptor
    // closed after it, on every return from here on.
    ~Closer() {
      if (a) archive_read_free(a);
      ::close(fd);
    }
  } closer{fd};

  unsigned char magic[3] = {0, 0, 0};
  // pread leaves the file offset at 0, so the archive library still sees the stream from its first
  // byte. The check itself is needed because that library would also read a tar that is not
  // compressed.
  ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got != 3 || magic[0] != 0x1f || magic[1] != 0x8b || magic[2] != 8) {
    logctl::Warnf("Failed read gzip %v: %v", path, got == 0 ? std::string("EOF") : std::string("gzip: invalid header"));
    return util::Fail(ErrInvalidFileFormat);
  }

  struct archive* a = archive_read_new();
  closer.a = a;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The cause goes to the log only; the caller gets the same status 400 error for each kind of
  // damage reported here.
  auto tar_error = [&](std::string_view why) {
    logctl::Warnf("Error while reading tar file %v: %v", path, why);
    return util::Fail(ErrInvalidFileFormat);
  };
  if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return tar_error(archive::LibarchiveError(a).Message());

  std::optional<Sections> manifest;
  std::map<std::string, packageDir> dirs;
  EntryReader data(a);

  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through: the library still delivers a usable entry with them. Only results
    // worse than ARCHIVE_WARN end the parse.
    if (rc < ARCHIVE_WARN) return tar_error(archive::LibarchiveError(a).Message());
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // What the archive inflates to so far plus this entry: checked before its
    // data is read or skipped.
    if (archive_filter_bytes(a, 0) + size > limits.total)
      return util::Fail(TooLarge("the unpacked archive", path, limits.total));
    const int flag = TypeFlag(e);
    if (flag != '0') {
      logctl::Debugf("Skipped type %v in tar %v. Name: %v", flag, path, name);
      // Going on without reading the data is fine here and below, as the next header call skips
      // what is left of the entry.
      continue;
    }
    logctl::Debugf("Checking %v in %v", name, path);
    const std::vector<std::string> parts = util::SplitPathNormalized(name).Parts;

    auto read_ini = [&](int64_t limit, std::string_view what) -> util::Result<Sections> {
      // Refused by the declared size first, so a long file fails outright instead of being parsed
      // from a truncated text.
      if (size > limit) return util::Fail(TooLarge(util::Sprintf("%s %s", what, name), path, limit));
      auto text = ReadUpTo(data, static_cast<size_t>(limit));
      if (!text) return util::Fail(text.error());
      std::istringstream in(*text);
      return config::ReadINI(in);
    };

    if (parts.size() == 1 && parts[0] == "manifest.txt") {
      auto ini = read_ini(limits.manifest, "manifest");
      if (!ini) {
        logctl::Warnf("Failed to read bundle metadata file %v from %v: %v", name, path, ini.error());
        return util::Fail(ini.error());
      }
      logctl::Debugf("Found bundle metadata file %v. contents: %v", name, SectionsText(*ini));
      manifest = std::move(*ini);
      continue;
    }
    if (parts.size() == 2 && (parts[1] == "zkg.meta" || (allow_bro_meta && parts[1] == "bro-pkg.meta"))) {
      // A metadata file or a file below ".git" makes a directory count as a package. Other files,
      // such as "sub/manifest.txt", do not.
      packageDir& dir = dirs[parts[0]];
      auto ini = read_ini(limits.metadata, "package metadata");
      if (!ini) {
        logctl::Warnf("Failed to read %v from %v: %v", name, path, ini.error());
        return util::Fail(ini.error());
      }
      logctl::Debugf("Found package metadata file %v. contents: %v", name, SectionsText(*ini));
      dir.metadata = std::move(*ini);
      dir.has_metadata = true;
      continue;
    }
    if (parts.size() < 3 || parts[1] != ".git") continue;
    packageDir& dir = dirs[parts[0]];
    const std::string& kind = parts[2];
    if (kind == "packed-refs") {
      if (size > limits.packed_refs) return util::Fail(TooLarge("packed-refs " + name, path, limits.packed_refs));
      auto refs = gitter::ParsePackedRefs(data);
      if (!refs) return util::Fail(refs.error());
      dir.packedRefsMap = std::move(*refs);
    } else if (kind == "refs" && parts.size() > 3) {
      // Joins what follows "refs": "alpha/.git/refs/tags/rel-2" is stored under "tags/rel-2", the
      // form a manifest version must have to match a loose reference.
      std::string ref = parts[3];
      for (size_t i = 4; i < parts.size(); ++i) ref += "/" + parts[i];
      auto rev = parseGitRev(data);
      if (!rev) {
        logctl::Debugf("Can not parse revision: %v", rev.error());
        // Not an error, because some reference files hold no hash: a symbolic one reads "ref: ..."
        // and fails the format check on its colon.
        continue;
      }
      dir.refsMap[ref] = *rev;
    } else if (kind == "HEAD") {
      // Only checks that HEAD is readable; the value is not kept, since the manifest decides the
      // revision.
      if (auto head = parseGitHeadRef(data); !head) return util::Fail(head.error());
    } else if (kind == "objects" && parts.size() == 5) {
      auto obj = gitter::ReadObject(data, static_cast<size_t>(limits.object));
      if (!obj) {
        // Objects of other kinds are not needed and may be of any size; a tag
        // that big is no tag a bundle should hold.
        const auto* type = obj.error().As<gitter::ObjectType>();
        if (type && type->Type == "tag") return util::Fail(TooLarge("tag object " + name, path, limits.object));
        continue;
      }
      if (obj->Type != "tag") continue;
      auto target = gitter::ResolveTag(obj->Content);
      if (!target) return util::Fail(target.error());
      // Directory and file name together form the object's id, the same text a reference to the
      // tag contains.
      dir.tagObjects[parts[3] + parts[4]] = *target;
    }
  }

  if (!manifest) return util::Fail(ErrNoBundleManifest);
  if (dirs.empty()) return util::Fail(ErrNoPackages);
  auto bundle_it = manifest->find("bundle");
  if (bundle_it == manifest->end()) return util::Fail(ErrNoBundleManifest);
  const auto& entries = bundle_it->second.Properties;

  std::map<std::string, PkgInfo> pkgs;
  for (auto& [dname, dir] : dirs) {
    PkgInfo pkg;
    bool found = false;
    for (const auto& [key, value] : entries) {
      // Compares the last path component, so a key may be a URL, a local path or a bare name. A
      // directory without an entry fails the whole bundle, while an entry without a directory is
      // ignored.
      if (Base(key) == dname) {
        pkg.Version = value;
        found = true;
        break;
      }
    }
    if (!found) return util::Fail(ErrInvalidPackageMetadata);
    // Loose references go before packed ones, as in git, where a loose file is the newer value. A
    // version found in neither leaves Revision empty, which is not an error.
    if (auto r = dir.refsMap.find(pkg.Version); r != dir.refsMap.end()) {
      pkg.Revision = r->second;
    } else if (auto p = dir.packedRefsMap.find(pkg.Version); p != dir.packedRefsMap.end()) {
      pkg.Revision = p->second;
    }
    // An annotated tag's reference names the tag object, not the commit. With "tags/rel-2" the
    // lookup above gives the tag's id, and this one exchanges it for the target.
    if (auto t = dir.tagObjects.find(pkg.Revision); t != dir.tagObjects.end()) pkg.Revision = t->second;

    logctl::Debugf("Constructing metadata from INI for %v", dname);
    auto section = dir.metadata.find("package");
    if (!dir.has_metadata || section == dir.metadata.end()) return util::Fail(ErrInvalidPackageMetadata);
    const config::INISection& meta = section->second;
    pkg.Description = meta.GetPropertyOrDefault("description", "");
    // Splits at commas and trims each piece: "a, b" gives "a" and "b". The test for empty text
    // avoids a single empty tag.
    if (std::string tags = meta.GetPropertyOrDefault("tags", ""); !tags.empty()) {
      size_t start = 0;
      while (true) {
        size_t comma = tags.find(',', start);
        pkg.Tags.emplace_back(util::TrimSpace(
            std::string_view(tags).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    pkg.TestCommand = meta.GetPropertyOrDefault("test_command", "");
    pkg.ScriptDir = meta.GetPropertyOrDefault("script_dir", "scripts");
    pkgs[dname] = std::move(pkg);
  }

  for (const auto& [key, value] : entries) {
    logctl::Debugf("Processing INI entry in bundle manifest %v = %v", key, value);
    size_t slash = key.rfind('/');
    // A key without a slash names no repository, so such a package keeps an empty SourceRepo and
    // is named after its directory below.
    if (slash == std::string::npos) {
      logctl::Debugf("Using unqualified repository for %v (%v)", key, value);
      continue;
    }
    const std::string name = key.substr(slash + 1);
    if (auto it = pkgs.find(name); it != pkgs.end()) {
      logctl::Debugf("Constructing repository metadata from INI for %v: %v (%v)", name, key, value);
      it->second.SourceBranch = value;
      it->second.SourceRepo = key;
    }
  }

  for (auto& [dname, pkg] : pkgs) {
    pkg.Name = pkg.SourceRepo.empty() ? dname : normalizeBundleNameFromRepositoryName(pkg.SourceRepo);
    // std::move is only a cast, so pkg.Name is still intact when it is used as the key; the
    // assignment then empties pkg.
    info.Packages[pkg.Name] = std::move(pkg);
  }
  return info;
}

}  // namespace tavrin::bundlereader
