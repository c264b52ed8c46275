// The two child lists of a Suricata policy: its rule sources and its
// modifier files, stored, read, replaced whole, completed with the defaults,
// and copied from the file store to where the rule builder reads them.

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The lists store a file ID as given: 0 stays 0, absent is NULL.
sql::Value StoredFileID(const std::optional<int64_t>& id) { return id ? sql::Value(*id) : sql::Value(); }

// Gives the text of the Headers column, which getSuricataSources decodes again. It writes the
// headers as they are, so SealSecretHeaders has to run first.
util::Result<std::string> EncodeHeaders(const domain::HeaderMap& headers) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(headers, opts);
}

// The scheme of a URL text ("" when it has none).
std::string_view URLScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  // A scheme starts with a letter. The cast matters because isalpha is undefined for the negative
  // values a plain char can have.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  return scheme;
}

// The IDs and names of a list, for messages: never URLs or headers, which
// may carry credentials.
template <class T>
std::string IDsAndNames(const std::vector<T>& list) {
  // Two entries read [{ID:1 Name:"a"} {ID:2 Name:"b"}], and an empty list reads [].
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i)
    out += util::Sprintf("%s{ID:%d Name:%q}", i ? " " : "", list[i].ID, list[i].Name);
  return out + "]";
}

// Finds the earlier record of a source, so that SealSecretHeaders can be given it. The whole list
// is tried by ID before name and URL are, so an ID match wins over an earlier entry of the same
// name. An ID of 0 marks a source without a row and is never matched by ID. The result points into
// stored, or is null when nothing fits.
const domain::SuricataSource* StoredCounterpart(const domain::SuricataSource& s,
                                                const std::vector<domain::SuricataSource>& stored) {
  for (const auto& o : stored)
    if (s.ID != 0 && o.ID == s.ID) return &o;
  for (const auto& o : stored)
    if (o.Name == s.Name && o.URL == s.URL) return &o;
  return nullptr;
}

}  // namespace

const domain::SuricataDefaults& SensorDB::suricataDefaults() const {
  // Static, so that the returned reference stays valid when no Suricata defaults are set; callers
  // then see empty lists instead of a null.
  static const domain::SuricataDefaults kNone;
  const auto& d = policyDefaults().DefaultSuricataPolicySettings;
  return d ? *d : kNone;
}

util::Result<std::vector<domain::SuricataSource>> SensorDB::getSuricataSources(sql::DBAccess& access,
                                                                               int64_t policy_id) {
  auto rows = access.QueryRC(
      "SELECT ID, SuricataPolicyID, FileID, Name, URL, EntityType, Enabled, Notes, Headers, CreatedAt, CreatedBy, "
      "UpdatedAt, UpdatedBy FROM SuricataSources WHERE SuricataPolicyID = ? ORDER BY ID",
      {policy_id});
  if (!rows) return util::Fail(util::Errorf("querying suricata sources for ID %d: %w", policy_id, rows.error()));
  std::vector<domain::SuricataSource> out;
  while (rows->Next()) {
    domain::SuricataSource s;
    // Notes may be NULL in the table, which a plain string could not tell from empty text; it is
    // read back as "".
    std::optional<std::string> notes;
    std::string headers;
    util::TimePoint updated{};
    if (auto st = rows->Scan(s.ID, s.SuricataPolicyID, s.FileID, s.Name, s.URL, s.EntityType, s.Enabled, notes,
                             headers, s.CreatedAt, s.CreatedBy, updated, s.UpdatedBy);
        !st)
      return util::Fail(util::Errorf("scanning policy %d row: %w", policy_id, st.error()));
    s.Notes = notes.value_or("");
    s.UpdatedAt = updated;
    // The stored text is left out of the message: it may hold credentials.
    if (!headers.empty())
      if (auto st = vxjson::Decode(headers, s.Headers); !st)
        return util::Fail(util::Errorf("unmarshaling source %d headers: %w", s.ID, st.error()));
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  // The row set is closed before the loop below sends more queries through the same access. This
  // is why file names are filled in afterwards and not while reading.
  rows->Close();
  for (auto& s : out) {
    // Only an absent ID is passed over; a stored 0 is looked up like other IDs.
    if (!s.FileID) continue;
    auto file = sensordb::getFileInfo(access, *s.FileID);
    if (file) {
      // A failed lookup costs only the name: it is logged and shown as "unknown", so one lost file
      // does not keep the policy's sources from being read.
      s.Filename = file->Name;
    } else {
      logctl::Warnf("retrieving file info for %q: %v", s.Name, file.error());
      s.Filename = "unknown";
    }
  }
  return out;
}

util::Result<std::vector<domain::SuricataModifierFile>> SensorDB::getSuricataModifierFiles(sql::DBAccess& access,
                                                                                           int64_t policy_id) {
  auto rows = access.QueryRC(
      "SELECT ID, SuricataPolicyID, FileID, Name, URL, Enabled, Status, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy "
      "FROM SuricataModifierFiles WHERE SuricataPolicyID = ? ORDER BY ID",
      {policy_id});
  if (!rows) return util::Fail(util::Errorf("querying suricata modifier files for ID %d: %w", policy_id, rows.error()));
  std::vector<domain::SuricataModifierFile> out;
  while (rows->Next()) {
    domain::SuricataModifierFile f;
    // Read into a local because the record takes the time over only under the condition below;
    // otherwise its UpdatedAt keeps its initial value.
    util::TimePoint updated{};
    if (auto st = rows->Scan(f.ID, f.SuricataPolicyID, f.FileID, f.Name, f.URL, f.Enabled, f.Status, f.CreatedAt,
                             f.CreatedBy, updated, f.UpdatedBy);
        !st)
      return util::Fail(st.error());
    // Without a stored file there is nothing whose change time to show.
    if (f.FileID && *f.FileID >= 1) f.UpdatedAt = updated;
    out.push_back(std::move(f));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

// Inserts the sources of a policy and completes the caller's records with the policy ID, the
// sealed headers and the new row ID. It stops at the first failure with the earlier rows already
// inserted, so storing all or none depends on access being a transaction that the caller rolls
// back.
util::Status SensorDB::addSuricataSources(sql::DBAccess& access, int64_t policy_id,
                                          std::vector<domain::SuricataSource>& sources, const std::string& user) {
  auto stmt = access.PrepareRC(
      "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Enabled, EntityType, Name, URL, Headers, Notes, "
      "CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return util::Fail(util::Errorf("preparing insert sources statement: %w", stmt.error()));
  for (auto& s : sources) {
    s.SuricataPolicyID = policy_id;
    // Must come before the headers are encoded, or the secret ones would be stored unsealed. There
    // is no earlier record to compare with here, hence the null.
    if (auto st = s.SealSecretHeaders(*crypter_, nullptr); !st) return st;
    auto headers = EncodeHeaders(s.Headers);
    if (!headers) return util::Fail(util::Errorf("inserting source %q: %w", s.Name, headers.error()));
    auto r = stmt->Exec({policy_id, StoredFileID(s.FileID), s.Enabled, s.EntityType, s.Name, s.URL, *headers, s.Notes,
                         user, user});
    if (!r) return util::Fail(util::Errorf("inserting source %q: %w", s.Name, r.error()));
    auto id = r->LastInsertId();
    if (!id) return util::Fail(util::Errorf("retrieving last insert ID: %w", id.error()));
    s.ID = *id;
  }
  return util::Ok();
}

// Works like addSuricataSources, without headers to seal: records are completed in place, and the
// first failure ends the loop with the earlier rows inserted.
util::Status SensorDB::addSuricataModifierFiles(sql::DBAccess& access, int64_t policy_id,
                                                std::vector<domain::SuricataModifierFile>& files,
                                                const std::string& user) {
  auto stmt = access.PrepareRC(
      "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Enabled, Status, Name, URL, CreatedBy, UpdatedBy) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return util::Fail(util::Errorf("preparing insert modifier files statement: %w", stmt.error()));
  for (auto& f : files) {
    f.SuricataPolicyID = policy_id;
    // An entry with no file behind it, its ID absent or 0, is a mere placeholder, so no user is
    // named as its creator. StoredFileID still keeps 0 and absent apart in the row.
    const std::string by = f.FileID.value_or(0) != 0 ? user : "";
    auto r = stmt->Exec({policy_id, StoredFileID(f.FileID), f.Enabled, f.Status, f.Name, f.URL, by, by});
    if (!r) return util::Fail(util::Errorf("inserting modifier file %q: %w", f.Name, r.error()));
    auto id = r->LastInsertId();
    if (!id) return util::Fail(util::Errorf("retrieving last insert ID: %w", id.error()));
    f.ID = *id;
  }
  return util::Ok();
}

// Replaces the list by deleting the policy's rows and inserting the given ones, so each source
// gets a new row, even an unchanged one. The caller passes in stored, the sources as they were
// before, because the rows are gone once the first statement has run. Like the add, it needs a
// transaction around it to be whole.
util::Status SensorDB::updateSuricataSources(sql::DBAccess& access, int64_t policy_id,
                                             std::vector<domain::SuricataSource>& sources,
                                             const std::vector<domain::SuricataSource>& stored) {
  if (auto r = access.ExecRC("DELETE FROM SuricataSources WHERE SuricataPolicyID = ?", {policy_id}); !r)
    return util::Fail(util::Errorf("failed updating suricata sources %s => %w", IDsAndNames(sources), r.error()));
  auto stmt = access.PrepareRC(
      "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Enabled, Name, EntityType, Notes, URL, Headers, "
      "CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt)
    return util::Fail(util::Errorf("failed to prepare insert when updating suricata sources for policyID %d => %w",
                                   policy_id, stmt.error()));
  for (auto& s : sources) {
    // The earlier record is handed over along with the source. Name and URL can still find it when
    // the source comes without an ID or with one that a former replace has retired.
    if (auto st = s.SealSecretHeaders(*crypter_, StoredCounterpart(s, stored)); !st) return st;
    auto headers = EncodeHeaders(s.Headers);
    if (!headers) return util::Fail(util::Errorf("failed to insert suricata sources %s => %w", s.Name, headers.error()));
    // Both user names come from the record, unlike in addSuricataSources, so an unchanged source
    // can keep its creator although its row is new.
    auto r = stmt->Exec({policy_id, StoredFileID(s.FileID), s.Enabled, s.Name, s.EntityType, s.Notes, s.URL, *headers,
                         s.CreatedBy, s.UpdatedBy});
    if (!r) return util::Fail(util::Errorf("failed to insert suricata sources %s => %w", s.Name, r.error()));
    // The rule builder names a source's errors by its row: the record must
    // carry the new one.
    if (auto id = r->LastInsertId(); id) s.ID = *id;
    s.SuricataPolicyID = policy_id;
  }
  return util::Ok();
}

// Deletes and reinserts like updateSuricataSources, so the same need for a surrounding transaction
// applies, and the IDs change here too.
util::Status SensorDB::updateSuricataModifierFiles(sql::DBAccess& access, int64_t policy_id,
                                                   std::vector<domain::SuricataModifierFile>& files) {
  if (auto r = access.ExecRC("DELETE FROM SuricataModifierFiles WHERE SuricataPolicyID = ?", {policy_id}); !r)
    return util::Fail(util::Errorf("failed updating suricata modifier files %s => %w", IDsAndNames(files), r.error()));
  auto stmt = access.PrepareRC(
      "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Enabled, Name, URL, Status, CreatedBy, UpdatedBy) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt)
    return util::Fail(util::Errorf(
        "failed to prepare insert when updating suricata modifier files policyID %d => %w", policy_id, stmt.error()));
  for (auto& f : files) {
    // An entry that lost its file goes back to the empty state before it is written. The caller's
    // record is changed as well, so it matches the row; the file ID stays as given, 0 or absent.
    if (f.FileID.value_or(0) == 0) {
      f.Enabled = false;
      f.URL.clear();
      f.Status = "empty";
      f.CreatedBy.clear();
      f.UpdatedBy.clear();
    }
    auto r =
        stmt->Exec({policy_id, StoredFileID(f.FileID), f.Enabled, f.Name, f.URL, f.Status, f.CreatedBy, f.UpdatedBy});
    if (!r) return util::Fail(util::Errorf("failed to insert suricata modifier file %s => %w", f.Name, r.error()));
    if (auto id = r->LastInsertId(); id) f.ID = *id;
    f.SuricataPolicyID = policy_id;
  }
  return util::Ok();
}

// Completes the policy in memory only; nothing is written here. An entry the policy already has
// wins over the default of the same name, whatever its other fields hold.
void SensorDB::hydrateModifierFiles(domain::SuricataPolicy& policy) const {
  auto& files = policy.ModifierFiles;
  for (const auto& d : suricataDefaults().ModifierFiles) {
    // The test also sees defaults added in earlier rounds, so a name that occurs twice among the
    // defaults is added once.
    const bool present =
        std::any_of(files.begin(), files.end(), [&](const domain::SuricataModifierFile& f) { return f.Name == d.Name; });
    if (!present) files.push_back(d);
  }
  // Sorting by name gives added and stored files one common order. Entries with equal names keep
  // their relative order because the sort is stable.
  std::stable_sort(files.begin(), files.end(),
                   [](const domain::SuricataModifierFile& a, const domain::SuricataModifierFile& b) {
                     return a.Name < b.Name;
                   });
}

// An absent file ID is passed on as 0; mirrorSuricataFiles uses the path only for entries whose ID
// is above 0.
util::Result<std::string> SensorDB::modifierFileMirrorPath(const domain::SuricataModifierFile& file) const {
  if (config_.SuricataModifierFilesPath.empty()) return util::Fail("no Suricata modifier-file directory is configured");
  return domain::ModifierFileMirrorPath(config_.SuricataModifierFilesPath, file.FileID.value_or(0));
}

util::Result<std::string> SensorDB::sourceMirrorPath(sql::DBAccess& access,
                                                     const domain::SuricataSource& source) const {
  if (config_.SuricataSourcesPath.empty()) return util::Fail("no Suricata source directory is configured");
  // The path is built from the stored file's hash and name, so the lookup goes through the
  // caller's access and sees what its transaction has written. An unknown ID fails here.
  auto file = sensordb::getFileInfo(access, source.FileID.value_or(0));
  if (!file) return util::Fail(file.error());
  // The name is the uploader's: only its last element is used.
  const std::string name = std::filesystem::path(file->Name).filename().string();
  return domain::SourceMirrorPath(config_.SuricataSourcesPath, file->Hash, name, source.Name);
}

// Writes the content to a temporary file and renames it over the target, so a reader of the target
// finds the old or the new content, not a half-written file. Returns the final path. The content
// reader stays open and is the caller's to close.
util::Result<std::string> SensorDB::replaceFileWhole(const std::string& dir, const std::string& name,
                                                     std::string_view kind, fileapi::Reader& content) {
  fileapi::Filer& fs = filer();
  if (auto st = fs.MkdirAll(dir, 0700); !st) return util::Fail(util::Errorf("mkdir %q: %w", dir, st.error()));
  // Created in the target's own directory, because a rename replaces a file in one step only
  // within one file system.
  auto tmp = fs.CreateTemp(dir, name + ".*");
  if (!tmp) return util::Fail(util::Errorf("creating temp file: %w", tmp.error()));
  const std::string tmp_name = (*tmp)->Name();
  // Removes the temporary file and passes on the error that led here; a failed removal is only
  // logged, so it cannot hide the real cause.
  const auto discard = [&](util::Error err) -> util::Result<std::string> {
    if (auto st = fs.Remove(tmp_name); !st) logctl::Warnf("removing %q: %v", tmp_name, st.error());
    return util::Fail(std::move(err));
  };
  // On a failed copy the file is closed before it is removed, and the result of that close is
  // dropped in favour of the copy's error.
  if (auto copied = fileapi::Copy(**tmp, content); !copied) {
    (void)(*tmp)->Close();
    return discard(util::Errorf("writing %s %q: %w", kind, tmp_name, copied.error()));
  }
  // Checked before the rename, since a write error may show only on closing; the target then keeps
  // its old content.
  if (auto st = (*tmp)->Close(); !st) return discard(util::Errorf("closing temp file %q: %w", tmp_name, st.error()));
  const std::string path = (std::filesystem::path(dir) / name).string();
  if (auto st = fs.Rename(tmp_name, path); !st)
    return discard(util::Errorf("moving temp file %q: %w", tmp_name, st.error()));
  return path;
}

// Copies the enabled files of the policy from the file store to the paths the mirror-path methods
// give. The first failure ends the run, and files copied before it stay in place.
util::Status SensorDB::mirrorSuricataFiles(sql::DBAccess& access, const domain::SuricataPolicy& policy) {
  // The path comes in as a result so that both loops can pass on a failed lookup, which is
  // reported here with the entry's name. The scheme is checked first, so its error wins when both
  // are wrong.
  const auto mirror = [&](const std::string& name, const std::string& url, int64_t file_id,
                          const util::Result<std::string>& path) -> util::Status {
    const std::string_view scheme = URLScheme(url);
    // An empty URL passes, as does one of scheme "file". Text without a scheme, such as x.rules,
    // is refused with the scheme shown as "".
    if (!url.empty() && scheme != "file")
      return util::Fail(
          util::Errorf("mirroring %q: %w", name, util::Error(util::Sprintf("cannot mirror file with scheme %q", scheme))));
    if (!path) return util::Fail(util::Errorf("mirroring %q: %w", name, path.error()));
    auto reader = getFileContentReaderViaTX(access, file_id);
    if (!reader) return util::Fail(util::Errorf("retrieving %q content: %w", name, reader.error()));
    const std::filesystem::path target(*path);
    auto written =
        replaceFileWhole(target.parent_path().string(), target.filename().string(), "mirrored file", **reader);
    // Closed before the write's result is looked at, so the reader is released on success and on
    // failure alike.
    if (auto st = (*reader)->Close(); !st) logctl::Warnf("closing %q content: %v", name, st.error());
    if (!written) return util::Fail(util::Errorf("mirroring %q: %w", name, written.error()));
    return util::Ok();
  };
  for (const auto& f : policy.ModifierFiles) {
    // Disabled entries and placeholders without a stored file have nothing to copy. The test also
    // makes the dereference of FileID in the next line valid.
    if (!f.Enabled || f.FileID.value_or(0) <= 0) continue;
    if (auto st = mirror(f.Name, f.URL, *f.FileID, modifierFileMirrorPath(f)); !st) return st;
  }
  for (const auto& s : policy.Sources) {
    // Sources of other types are passed over, even when they carry a file ID.
    if (!s.Enabled || s.EntityType != domain::kSourceFile || s.FileID.value_or(0) <= 0) continue;
    if (auto st = mirror(s.Name, s.URL, *s.FileID, sourceMirrorPath(access, s)); !st) return st;
  }
  return util::Ok();
}

}  // namespace tavrin::sensordb
