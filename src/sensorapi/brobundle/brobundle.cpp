/*
 * Keeps bundle records in memory, each one tied to a database row and to an archive file in a
 * single directory. The map is filled from the database and the directory before a manager is
 * handed out, and lookups then answer from it under a shared lock. New content goes to a temporary
 * file and is parsed there without the lock. Under the exclusive lock the row is written first,
 * then the file is renamed into place, and the map changes last, so readers don't see a
 * half-finished change. Copied records name the same file, so replacing or deleting content first
 * checks whether another record still uses it.
 */
#include "sensorapi/brobundle/brobundle.h"

#include <chrono>
#include <mutex>

#include "lib/bundlereader/bundlereader.h"
#include "lib/logctl/logctl.h"
#include "lib/util/timefmt.h"
#include "lib/vxsync/reentrant.h"
#include "security/audit/builder.h"

namespace tavrin::sensorapi::brobundle {
namespace {

// Zero point for the monotonic seconds in CachedDescription. It is taken during static
// initialization, so the reading counts up from about process start.
const auto kProcessStart = std::chrono::steady_clock::now();

bool IsImportedName(std::string_view name) { return name.starts_with(kImportedPrefix); }

// Explicit ASCII ranges keep the result independent of the locale. Dots, slashes, spaces and bytes
// above 127 all fail, so a filtered name cannot contain a path separator or a second extension.
bool SafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reduces an uploaded name to the readable part of a stored file name: "up/my pkg.v2.bundle" loses
// "up/", then ".bundle", then the space and the dot, which leaves "mypkgv2". The result is empty
// when no character passes the filter; BundleFileName still yields a usable name then, because the
// uuid follows.
std::string SafeBase(std::string_view uploaded) {
  if (auto slash = uploaded.rfind('/'); slash != std::string_view::npos) uploaded.remove_prefix(slash + 1);
  // Cuts at the last ".bundle" and drops whatever follows it, so "a.bundle.old" becomes "a". A
  // name that begins with its only ".bundle" is not cut, as that would leave nothing; ".bundle"
  // ends up as "bundle".
  if (auto at = uploaded.rfind(".bundle"); at != std::string_view::npos && at > 0) uploaded = uploaded.substr(0, at);
  std::string out;
  for (char c : uploaded) {
    if (!SafeChar(c)) continue;
    out += c;
    // Counts characters kept, not characters read, so dropped ones don't use up the 50.
    if (out.size() == 50) break;
  }
  return out;
}

// The base of a stored file name: what precedes "_<uuid>.bundle".
std::string StoredBase(std::string_view file) {
  // One underscore, 36 characters of uuid and 7 of ".bundle" make 44. A stored "pkg_<uuid>.bundle"
  // has 47 characters, so the underscore is expected at index 3 and "pkg" is returned. This must
  // stay in step with the format BundleFileName writes.
  constexpr size_t kTail = 1 + 36 + 7;
  if (file.size() >= kTail && file.ends_with(".bundle") && file[file.size() - kTail] == '_')
    return std::string(file.substr(0, file.size() - kTail));
  // Names of another shape are treated like a freshly uploaded name.
  return SafeBase(file);
}

// The description of an imported bundle: the time in its long text form
// and the process's monotonic reading, so two imports never read alike.
std::string CachedDescription() {
  const double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return util::Sprintf("This bundle was cached at %v m=+%.9f", util::FormatGoTime(std::chrono::system_clock::now()),
                       mono);
}

// Copies the stream into the file, stopping once more than `limit` bytes
// came (limit < 0: no limit); the number of bytes written.
util::Result<int64_t> CopyBounded(fileapi::Writer& dst, fileapi::Reader& src, int64_t limit) {
  int64_t total = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    size_t want = buf.size();
    // Asks for at most one byte beyond the limit in total, so the caller can tell a full upload
    // from an oversized one. With a limit of 10 the first read wants up to 11 bytes; if all 11
    // come, the next want is 0 and 11 is returned, which is more than 10.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit + 1 - total));
    if (want == 0) return total;
    auto n = src.Read(std::span<char>(buf.data(), want));
    if (!n) return util::Fail(n.error());
    // An empty read marks the end of the stream.
    if (*n == 0) return total;
    auto w = dst.Write(std::string_view(buf.data(), *n));
    if (!w) return util::Fail(w.error());
    // A partial write counts as a failure; carrying on would leave a gap in the file while the
    // total still looked right.
    if (*w != *n) return util::Fail(util::Sprintf("short write: %d of %d bytes", *w, *n));
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

// The uuid keeps two uploads of the same name apart. StoredBase relies on this exact tail to get
// the base back.
std::string BundleFileName(std::string_view uploaded_name, std::string_view uuid) {
  return SafeBase(uploaded_name) + "_" + std::string(uuid) + ".bundle";
}

// A null filer selects the default one, so the other methods use filer_ without checking it.
Manager::Manager(domain::ConfigManagerRepo* db, std::string directory, fileapi::Filer* filer)
    : db_(db), directory_(std::move(directory)), filer_(filer ? filer : fileapi::Default()) {}

// A manager is returned only once Load has succeeded; on failure the unique_ptr destroys it and
// the caller gets the error.
util::Result<std::unique_ptr<Manager>> Manager::New(domain::ConfigManagerRepo* db, std::string directory,
                                                    fileapi::Filer* filer) {
  std::unique_ptr<Manager> m(new Manager(db, std::move(directory), filer));
  if (auto st = m->Load(); !st) return util::Fail(st.error());
  return m;
}

std::string Manager::Path(std::string_view file) const { return directory_ + "/" + std::string(file); }

// A failed removal is only logged, so callers can return the error that led here. A file left
// behind is picked up by the next Load through its prefix.
void Manager::RemoveTemp(const std::string& path) const {
  if (auto st = filer_->Remove(path); !st) logctl::Warnf("Failed to remove %v: %v", path, st.error());
}

// Takes no lock, because New calls it before anyone else can hold the manager. Failing to create
// or list the directory or to query the rows ends the load, while a single unreadable bundle or
// odd file is only logged and passed over.
util::Status Manager::Load() {
  if (auto st = filer_->MkdirAll(directory_, 0777); !st) return st;
  logctl::Debugf("[BUNDLES] Reading bundles from directory %v", directory_);
  auto rows = db_->GetBundles(std::nullopt);
  if (!rows) return util::Fail(rows.error());
  std::map<int64_t, domain::Bundle> loaded;
  for (auto& b : *rows) {
    logctl::Debugf("[BUNDLES] Reading file %v from %v", b.Filename, directory_);
    // Rows of operators' and imported bundles are both read here, so the flag has the value used
    // for imports.
    auto info = bundlereader::ParseCustomerBundleByPath(Path(b.Filename), true);
    if (!info) {
      logctl::Warnf("Failed to read bundle %v: %v", Path(b.Filename), info.error());
      // The row stays in the database but gets no map entry, so Get and OpenFileStream treat its
      // id as unknown.
      continue;
    }
    // The metadata carries the stored file name, the same value that save and update set.
    info->Name = b.Filename;
    b.Metadata = *std::move(info);
    loaded.emplace(b.ID, std::move(b));
  }
  // The second pass compares the directory with the records. It removes leftover temporary files
  // and logs oddities, but does not change what was loaded.
  auto entries = filer_->ReadDir(directory_);
  if (!entries) return util::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string path = Path(e.Name);
    logctl::Debugf("[BUNDLES] Checking file %v from %v", e.Name, path);
    // Lstat does not follow symbolic links, so a link is judged as a link and reported as
    // irregular even when it points to a regular file.
    auto info = filer_->Lstat(path);
    if (!info) {
      logctl::Warnf("Error retrieving fileInfo for bundle %v: %v", path, info.error());
      continue;
    }
    if (!S_ISREG(info->Mode())) {
      logctl::Warnf("Irregular file in bundle repository: %v", path);
      continue;
    }
    // Such a file belongs to an upload that never reached its rename. Nothing refers to it, since
    // records name the final file.
    if (e.Name.starts_with(kTempPrefix)) {
      auto st = filer_->Remove(path);
      logctl::Warnf("Cleaning up bundle temporary file upload: %v err: %v", path,
                    st ? std::string("<nil>") : st.error().Message());
    } else if (!e.Name.ends_with(".bundle") || e.Name.starts_with(".")) {
      logctl::Warnf("Badly-named file in bundle repository: %v", path);
      continue;
    }
    bool named = false;
    for (const auto& [id, b] : loaded) named = named || b.Filename == e.Name;
    if (!named) logctl::Warnf("Bundle file on disk %v is not in the database", path);
  }
  // Assigned only after both passes, so a load that fails part way leaves the map as it was.
  local_bundles_ = std::move(loaded);
  return util::Ok();
}

// Returns a copy, so the caller holds no reference into the map once the lock is released.
std::optional<domain::Bundle> Manager::Get(int64_t id) const {
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockShared();
  auto it = local_bundles_.find(id);
  if (it == local_bundles_.end()) return std::nullopt;
  return it->second;
}

// Finds the bundle a sensor imported by its exact name, the import prefix followed by the uid.
// SaveOrUpdateImported depends on that name staying fixed, which is why Save and Update refuse
// names with the prefix.
std::optional<domain::Bundle> Manager::GetSelfAssigned(std::string_view uid) const {
  const std::string name = std::string(kImportedPrefix) + std::string(uid);
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockShared();
  for (const auto& [id, b] : local_bundles_)
    if (b.Name == name) return b;
  return std::nullopt;
}

// An unknown id and a record with an empty creator both give an empty string. Get takes the lock,
// so none is taken here.
std::string Manager::CreatedBy(int64_t id) const {
  auto b = Get(id);
  return b ? b->CreatedBy : std::string();
}

std::vector<domain::Bundle> Manager::List(const std::optional<std::string>& tenant) const {
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockShared();
  std::vector<domain::Bundle> out;
  for (const auto& [id, b] : local_bundles_) {
    // Without a tenant everything is listed. With tenant "a", records of "a" and of "shared" pass,
    // while those of "b" and those with no tenant at all are left out.
    if (tenant && !(b.TenantID && (*b.TenantID == *tenant || *b.TenantID == "shared"))) continue;
    out.push_back(b);
  }
  return out;
}

// Returns null both for an unknown id and for a file that fails to open; the log tells them apart.
// The file is opened while the shared lock is held, so Update or Delete cannot replace or remove
// it between the lookup and the open.
std::unique_ptr<fileapi::FsFile> Manager::OpenFileStream(int64_t id) const {
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockShared();
  auto it = local_bundles_.find(id);
  if (it == local_bundles_.end()) {
    logctl::Warnf("Bundle not found %v", id);
    return nullptr;
  }
  const std::string path = Path(it->second.Filename);
  logctl::Debugf("attempting to open() bundle at %v", path);
  auto f = filer_->Open(path);
  if (!f) {
    logctl::Warnf("Failed to open bundle at %v: %v", path, f.error());
    return nullptr;
  }
  return *std::move(f);
}

// Reads the map without locking, so the caller must already hold the lock. The record with the
// given id is ignored, which lets update ask before its change and Delete after erasing the entry.
bool Manager::SharedFile(int64_t id, const std::string& file) const {
  for (const auto& [other, b] : local_bundles_)
    if (other != id && b.Filename == file) return true;
  return false;
}

util::Result<int64_t> Manager::Save(const std::string& name, const std::string& description,
                                    const std::optional<std::string>& tenant, std::string_view uploaded_name,
                                    fileapi::Reader& content, const std::string& user) {
  return save(name, description, tenant, uploaded_name, content, user, false);
}

util::Result<int64_t> Manager::save(const std::string& name, const std::string& description,
                                    const std::optional<std::string>& tenant, std::string_view uploaded_name,
                                    fileapi::Reader& content, const std::string& user, bool imported) {
  // The prefix and the flag must agree in both directions: operators cannot create a name that
  // looks imported, and an import cannot be stored under an ordinary name.
  if (IsImportedName(name) != imported) {
    if (!imported) logctl::Warnf("Not allowed to rename to bundles imported from a sensor");
    return util::Fail(ErrImportedBundleUpdate);
  }
  const std::string file = BundleFileName(uploaded_name, security::audit::NewUUID());
  const std::string final_path = Path(file);
  logctl::Debugf("Processing bundle save. name: %v description: %v originalFileName: %v newName: %v", name,
                 description, uploaded_name, file);
  // An early check that spares reading the upload. It is repeated under the lock, because the
  // directory may change while the content is copied and parsed.
  if (filer_->Lstat(final_path)) return util::Fail(util::Sprintf("%v already exists", final_path));

  // Created in the bundle directory itself so that the later rename stays within one file system.
  auto temp = filer_->CreateTemp(directory_, std::string(kTempPrefix) + "*");
  if (!temp) return util::Fail(temp.error());
  const std::string temp_path = (*temp)->Name();
  // The copy stops one byte past the limit: an oversized upload never
  // occupies more than that on disk.
  const int64_t limit = max_bundle_size_.load();
  auto written = CopyBounded(**temp, content, limit);
  // Closed even after a failed copy. Its result matters too, since a write error may only surface
  // on close; when both fail, the copy's error is reported.
  util::Status closed = (*temp)->Close();
  if (!written || !closed) {
    const util::Error& err = !written ? written.error() : closed.error();
    logctl::Errorf("Failed to write local brobundle %v (%v): %v", file, temp_path, err);
    RemoveTemp(temp_path);
    return util::Fail(err);
  }
  // Uses the limit read before the copy, so a concurrent SetMaxBundleSize cannot make the copy and
  // this check disagree. With a limit of 1000, a 5000-byte upload stops at 1001 and is refused,
  // while exactly 1000 bytes pass.
  if (*written > limit) {
    logctl::Errorf("Bundle file too large: %d bytes", *written);
    RemoveTemp(temp_path);
    return util::Fail(ErrBundleFileTooLarge);
  }
  // Parsed before the lock is taken, so a large upload does not hold up
  // readers; operators' bundles must use the current metadata file name.
  auto info = bundlereader::ParseCustomerBundleByPath(temp_path, imported);
  if (!info) {
    RemoveTemp(temp_path);
    return util::Fail(info.error());
  }
  // Parsing saw the temporary path, so the name is set to the final file.
  info->Name = file;

  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockExclusive();
  if (filer_->Lstat(final_path)) {
    RemoveTemp(temp_path);
    return util::Fail(util::Sprintf("%v already exists", final_path));
  }
  domain::Bundle b;
  b.Name = name;
  b.Description = description;
  b.Filename = file;
  b.TenantID = tenant;
  b.Metadata = *info;
  b.CreatedBy = b.UpdatedBy = user;
  // The row comes before the rename: if it fails, only the temporary file has to be undone. The id
  // used from here on is the one CreateBundle leaves in the record.
  if (auto st = db_->CreateBundle(b); !st) {
    RemoveTemp(temp_path);
    return util::Fail(st.error());
  }
  if (auto st = filer_->Rename(temp_path, final_path); !st) {
    RemoveTemp(temp_path);
    // A row without its file would be served to sensors as a bundle that
    // cannot be opened: it goes again.
    if (auto del = db_->DeleteBundle(b.ID); !del)
      logctl::Errorf("Failed to delete bundle %v (%v) after its file was not saved: %v", b.ID, name, del.error());
    return util::Fail(st.error());
  }
  b.Metadata = *std::move(info);
  // Read before the record is moved into the map.
  const int64_t id = b.ID;
  local_bundles_[id] = std::move(b);
  return id;
}

// Unset optionals leave their fields unchanged, and null content keeps the current file.
util::Status Manager::Update(int64_t id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description, const std::optional<std::string>& tenant,
                             const std::string& user, fileapi::Reader* content) {
  return update(id, name, description, tenant, user, content, false);
}

util::Status Manager::update(int64_t id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description, const std::optional<std::string>& tenant,
                             const std::string& user, fileapi::Reader* content, bool imported) {
  if (!imported && name && IsImportedName(*name)) {
    logctl::Warnf("Not allowed to rename to bundles imported from a sensor");
    return util::Fail(ErrImportedBundleUpdate);
  }
  // The guard holds references to these two, so it sees values assigned after its construction. An
  // empty path means no temporary file exists. The guard is declared before the locker and is
  // therefore destroyed after it, so the removal happens once the lock is released.
  std::string temp_path;
  bool moved = false;
  // On every way out a temporary file not moved to its bundle's name goes.
  struct TempGuard {
    const Manager& m;
    int64_t id;
    const std::string& path;
    const bool& moved;
    ~TempGuard() {
      if (path.empty() || moved) return;
      logctl::Debugf("Removing bundle temp file on err start '%v' err: %v", path, "<nil>");
      if (auto st = m.filer_->Remove(path); !st)
        logctl::Warnf("error closing bundle id: %v file '%v' on update: %v", id, path, st.error());
    }
  } guard{*this, id, temp_path, moved};

  // Set only when new content was given and parsed. Further down it decides whether a file has to
  // be moved into place.
  std::optional<datastructures::BundleInfo> info;
  if (content) {
    // Appended, not string + "*": GCC 12 warns falsely about the copy that
    // operator+ inlines (-Warray-bounds).
    std::string pattern(kTempPrefix);
    pattern += '*';
    auto temp = filer_->CreateTemp(directory_, pattern);
    if (!temp) {
      auto err = util::Errorf("Failed to create temp file in '%v' while replacing bundle %v err: %v", directory_, id,
                              temp.error());
      logctl::Packages.Warnf("%v", err);
      return util::Fail(err);
    }
    // From here on the guard removes the file on each early return, so the error paths below need
    // no cleanup of their own.
    temp_path = (*temp)->Name();
    logctl::Debugf("Creating temp file %v for bundle update: %v", temp_path, id);
    if (auto n = CopyBounded(**temp, *content, -1); !n) {
      (void)(*temp)->Close();
      auto err = util::Errorf("Failed to copy temp file in '%v' while replacing bundle %v err: %v", temp_path, id,
                              n.error());
      logctl::Packages.Warnf("%v", err);
      return util::Fail(err);
    }
    if (auto st = (*temp)->Close(); !st) {
      auto err = util::Errorf("Failed to close temp file in '%v' while replacing bundle %v err: %v", temp_path, id,
                              st.error());
      logctl::Packages.Warnf("%v", err);
      return util::Fail(err);
    }
    auto parsed = bundlereader::ParseCustomerBundleByPath(temp_path, imported);
    if (!parsed) {
      auto err = util::Errorf("Failed to parse temp file in '%v' while replacing bundle %v err: %v", temp_path, id,
                              parsed.error());
      logctl::Packages.Warnf("%v", err);
      return util::Fail(err);
    }
    info = *std::move(parsed);
  }

  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockExclusive();
  auto it = local_bundles_.find(id);
  if (it == local_bundles_.end()) return util::Fail(ErrBundleNotExist);
  // Refers to the live map entry and keeps the previous values until the assignment at the end;
  // the rollback after a failed rename reads them.
  const domain::Bundle& old = it->second;
  // The stored name decides what kind of bundle this is, so operators cannot alter an imported one
  // and an import cannot overwrite an operator's.
  if (IsImportedName(old.Name) != imported) return util::Fail(ErrImportedBundleUpdate);
  const bool name_changes = name && *name != old.Name;
  const bool description_changes = description && *description != old.Description;
  // Resending the current name and description writes no row and leaves UpdatedBy alone. A given
  // tenant always counts as a change, even if it equals the stored one.
  if (!name_changes && !description_changes && !tenant && !content) return util::Ok();
  if (name_changes)
    for (const auto& [other, b] : local_bundles_)
      if (other != id && b.Name == *name) return util::Fail(ErrDuplicateName);

  // Changes are made on a copy, so any failure below leaves the map entry untouched.
  domain::Bundle next = old;
  if (name) next.Name = *name;
  if (description) next.Description = *description;
  if (tenant) next.TenantID = tenant;
  next.UpdatedBy = user;
  if (!info) next.Metadata.reset();  // the row keeps its package list
  // New content for a file another record still names goes to a file of
  // its own, so the other's content stays as it was.
  if (info && SharedFile(id, old.Filename))
    next.Filename = BundleFileName(StoredBase(old.Filename), security::audit::NewUUID());
  if (info) {
    // Has to follow the choice of file name above, which may just have changed.
    info->Name = next.Filename;
    next.Metadata = *info;
  }
  if (auto st = db_->UpdateBundle(next); !st) {
    logctl::Warnf("Update bundle error id %v err: %v", id, st.error());
    return st;
  }
  if (info) {
    const std::string to = Path(next.Filename);
    logctl::Debugf("Starting rename of '%v' to '%v'.", temp_path, to);
    // When the file name is unchanged this replaces the old archive. On POSIX the replacement is a
    // single step, and a stream opened earlier goes on reading the old content.
    auto st = filer_->Rename(temp_path, to);
    logctl::Debugf("Ending rename of '%v' to '%v' err: %v", temp_path, to, st ? std::string("<nil>") : st.error().Message());
    if (!st) {
      logctl::Errorf("Rename of '%v' to '%v' failed err: %v", temp_path, to, st.error());
      if (next.Filename != old.Filename) {
        // The row names a file that was never written: back to the old one.
        domain::Bundle back = old;
        back.Metadata.reset();
        if (auto undo = db_->UpdateBundle(back); !undo)
          logctl::Errorf("Update bundle error id %v err: %v", id, undo.error());
      }
      return st;
    }
    // Set only after the rename succeeded; the temporary path no longer exists, so the guard must
    // not try to remove it.
    moved = true;
  } else {
    // The metadata was cleared for the row update only; the map entry needs the existing one back.
    next.Metadata = old.Metadata;
  }
  it->second = std::move(next);
  return util::Ok();
}

// The first import from a sensor creates a bundle and later ones replace its content under the
// same id. The user is recorded as "*" in both cases, and passing no name to update keeps the
// prefixed one.
util::Result<int64_t> Manager::SaveOrUpdateImported(const std::string& uid, const std::optional<std::string>& tenant,
                                                    fileapi::Reader& content) {
  auto mine = GetSelfAssigned(uid);
  const std::string description = CachedDescription();
  if (mine) {
    logctl::Debugf("Updating imported bundle %v: %v (%v)", mine->Name, mine->ID, mine->Filename);
    auto st = update(mine->ID, std::nullopt, description, tenant, "*", &content, true);
    if (!st) return util::Fail(st.error());
    return mine->ID;
  }
  // The fixed upload name gives files of the form "importedBundle_<uuid>.bundle".
  return save(std::string(kImportedPrefix) + uid, description, tenant, "importedBundle", content, "*", true);
}

// Duplicates the record, not the archive: the new entry keeps the source's Filename. SharedFile
// later notices this, so update moves new content to a separate file and Delete leaves the file
// for the remaining record.
util::Result<int64_t> Manager::Copy(int64_t id, const std::string& name, const std::string& tenant,
                                    const std::string& user) {
  auto made = db_->CopyBundle(domain::CopyParams{id, name, tenant, user});
  if (!made) return util::Fail(made.error());
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockExclusive();
  auto it = local_bundles_.find(id);
  if (it == local_bundles_.end()) return made->ID;  // the row is there; its file never parsed
  domain::Bundle copy = it->second;
  copy.ID = made->ID;
  copy.Name = name;
  copy.TenantID = tenant;
  copy.CreatedBy = copy.UpdatedBy = user;
  // Both times come from the new row, so the copy does not inherit the source's history.
  copy.CreatedAt = copy.UpdatedAt = made->CreatedAt;
  local_bundles_[copy.ID] = std::move(copy);
  return made->ID;
}

// The row goes first, so a database failure leaves the map and the file as they were.
util::Status Manager::Delete(int64_t id) {
  vxsync::ReentrantLocker l(lock_, "bundles");
  l.LockExclusive();
  if (auto st = db_->DeleteBundle(id); !st) return st;
  auto it = local_bundles_.find(id);
  if (it == local_bundles_.end()) return util::Fail(ErrBundleNotExist);
  // Copied out because erasing the entry destroys the record that holds it.
  const std::string file = it->second.Filename;
  local_bundles_.erase(it);
  // A copy still naming the file keeps it.
  if (SharedFile(id, file)) return util::Ok();
  if (auto st = filer_->Remove(Path(file)); !st) {
    const auto* pe = st.error().As<fileapi::PathError>();
    // A file already gone is reported as a missing bundle, although the row and the map entry have
    // been removed by then.
    if (pe && pe->Errno == ENOENT) return util::Fail(ErrBundleNotExist);
    return st;
  }
  return util::Ok();
}

// Stored atomically and without the lock. An upload whose copy has already begun keeps the limit
// it read.
void Manager::SetMaxBundleSize(int64_t bytes) {
  max_bundle_size_.store(bytes);
}

}  // namespace tavrin::sensorapi::brobundle
