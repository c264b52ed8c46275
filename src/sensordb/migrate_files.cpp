// File content, hashes and file-ID parameters of older databases: contents
// move out of the database into the content directory, Suricata modifier
// files are rewritten into the modifier language, hashes become
// hexadecimal text, rule counts move into the deployed-file attributes and
// file IDs become texts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/filestores.h"
#include "domain/suricata.h"
#include "lib/config/config.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/util/hex.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/migration.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace file_steps {

using sql::DBAccess;

std::string BlobPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Writes the bytes under the name through a new temporary file (0600,
// created exclusively) renamed into place, so the name never holds part of
// them; a file of that name is replaced.
util::Status WriteBlob(const std::string& dir, const std::string& name, std::string_view bytes) {
  // The temporary file is made in the target directory, so the rename stays within one filesystem
  // and swaps the name in a single step.
  fileapi::Filer* filer = fileapi::Default();
  auto tmp = filer->CreateTemp(dir, "Create_");
  if (!tmp) return util::Fail(tmp.error());
  const std::string tmp_path = (*tmp)->Name();
  auto written = (*tmp)->Write(bytes);
  // Closed before either result is looked at, so the handle is released on the failure paths too.
  // The write's error is reported ahead of the close's, being the earlier cause.
  auto closed = (*tmp)->Close();
  auto cleanup = [&](util::Error e) {
    (void)filer->Remove(tmp_path);
    return util::Fail(std::move(e));
  };
  if (!written) return cleanup(written.error());
  // A write that reports success for fewer bytes counts as a failure, since the rename would
  // otherwise put a truncated blob under its name.
  if (*written != bytes.size()) return cleanup(util::Errorf("failed to write all of %s", BlobPath(dir, name)));
  if (!closed) return cleanup(closed.error());
  if (auto st = filer->Rename(tmp_path, BlobPath(dir, name)); !st) return cleanup(st.error());
  return util::Ok();
}

// The file-ID parameter keys that step 58 turns into texts.
std::vector<std::string> FileIDKeys() {
  // Legacy allow-list stores contribute a key made from the store name, so a store "abc" gives
  // "abc-file-id". MigrateInputFiles builds the same pattern when it renames those keys, so the
  // two have to agree.
  std::vector<std::string> keys;
  for (auto store : kLegacyAllowListStores) keys.push_back(std::string(store) + "-file-id");
  for (const char* k :
       {"intel-file-id", "kafka-file-id", "zorpapcap-file-id", "suricata-classification-file-id", "suricata-file-id",
        "suricata-reference-file-id", "suricata-threshold-file-id", "suricata-yaml-file-id"})
    keys.emplace_back(k);
  return keys;
}

}  // namespace file_steps

using namespace file_steps;

// Blobs are written while the Data column still exists, and the column goes last. If a row fails,
// the step returns before the drop; blobs written up to then can stay, as a further run replaces
// them under the same names.
util::Status MigrateFileContent(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  auto rows = tx.QueryRC("SELECT Hash, Data FROM FileContent");
  if (!rows) return util::Fail(rows.error());
  while (rows->Next()) {
    std::optional<sql::Blob> hash, data;
    if (auto st = rows->Scan(hash, data); !st) return st;
    const sql::Blob& h = hash ? *hash : sql::Blob{};
    // The file name is the hash in hexadecimal, two characters per byte, which is also how
    // AugmentSuricataModifierFiles finds the blob again.
    const std::string name = util::HexEncode(std::span<const uint8_t>(h));
    std::string bytes;
    if (data) bytes.assign(data->begin(), data->end());
    if (auto st = WriteBlob(config.FileContentPath, name, bytes); !st) return st;
  }
  if (auto st = rows->Err(); !st) return st;
  return StepExec(tx, "ALTER TABLE FileContent DROP COLUMN Data");
}

// The content is read from the content directory, rewritten by AugmentSuricataModifierFileContent,
// saved as a blob and given a FileContent row, and then the File rows are pointed at that row.
// MigrateFileContent has to have put the contents on disk before this, as a blob that is not found
// is skipped without an error.
util::Status AugmentSuricataModifierFiles(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  // Each (name, content) pair once; the file rows that hold it are found
  // again when they are repointed.
  struct Pair {
    std::string name;
    int64_t content_id = 0;
    sql::Blob hash;
  };
  std::vector<Pair> pairs;
  {
    // DISTINCT keeps a content shared by several file rows of one name from being rewritten
    // repeatedly. Two names on one content stay two pairs, for example ("disable.conf", 5) and
    // ("enable.conf", 5), because the rewrite is given the name as well.
    auto rows = tx.QueryRC(
        "SELECT DISTINCT f.Name, c.ID, c.Hash FROM File f JOIN FileStore s ON s.ID = f.StoreID JOIN FileContent c ON "
        "c.ID = f.ContentID WHERE s.Name = 'suricata-configuration-files' AND f.Name IN ('disable.conf', "
        "'enable.conf', 'modify.conf')");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      Pair p;
      if (auto st = rows->Scan(p.name, p.content_id, p.hash); !st) return st;
      pairs.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  for (const auto& p : pairs) {
    const std::string path = BlobPath(config.FileContentPath, util::HexEncode(std::span<const uint8_t>(p.hash)));
    if (!config::FileExists(path)) continue;
    auto in = fileapi::Default()->Open(path);
    if (!in) return util::Fail(util::Errorf("reading file %q: %v", path, in.error()));
    auto out = domain::AugmentSuricataModifierFileContent(p.name, std::move(*in));
    if (!out) return util::Fail(util::Errorf("reading file %q: %v", path, out.error()));
    auto bytes = fileapi::ReadAll(**out);
    if (!bytes) return util::Fail(util::Errorf("reading file %q: %v", path, bytes.error()));
    // A blob is named by its content: the rewritten bytes are a new blob
    // and a content row of their own, and only this name's file rows move
    // to it, so another file sharing the old content keeps it intact. The
    // old blob is left to the collector once nothing refers to it.
    fileapi::StringReader reader(*bytes);
    auto saved = filemgr::SaveFileIfNotExist(config.FileContentPath, reader);
    if (!saved) return util::Fail(util::Errorf("creating file %q: %v", path, saved.error()));
    // SaveFileIfNotExist reports the hash as hexadecimal text, while the Hash column still holds
    // raw bytes at this step; MigrateFileHash converts it later. The text form would not equal the
    // stored bytes in the comparison and the lookup below.
    auto raw = util::HexDecode(saved->content.Hash);
    if (!raw) return util::Fail(raw.error());
    const sql::Blob new_hash(raw->begin(), raw->end());
    if (new_hash == p.hash) continue;
    int64_t new_id = 0;
    // Looks for a row with this content first, so that two pairs whose rewritten bytes are equal
    // share one row. The lowest ID is taken if there are several. Finding no row is an expected
    // outcome and leads to the insert; other errors end the step.
    if (auto st = tx.QueryRow("SELECT ID FROM FileContent WHERE Hash = ? ORDER BY ID LIMIT 1", {new_hash}).Scan(new_id);
        !st) {
      if (!st.error().Is(sql::ErrNoRows)) return st;
      auto ins =
          tx.ExecRC("INSERT INTO FileContent (SizeBytes, Hash) VALUES (?, ?)", {saved->content.SizeBytes, new_hash});
      if (!ins) return util::Fail(ins.error());
      auto id = ins->LastInsertId();
      if (!id) return util::Fail(id.error());
      new_id = *id;
    }
    // Name and store are part of the condition because the old content row may serve other files.
    // With disable.conf and enable.conf both on content 5, moving one leaves the other on 5 until
    // its own pair is handled.
    if (auto st = StepExec(tx,
                           "UPDATE File SET ContentID = ? WHERE ContentID = ? AND Name = ? AND StoreID = (SELECT ID "
                           "FROM FileStore WHERE Name = 'suricata-configuration-files')",
                           {new_id, p.content_id, p.name});
        !st)
      return util::Fail(util::Errorf("updating file %q: %v", path, st.error()));
  }
  return util::Ok();
}

// The column keeps its name but changes its form, so it is dropped and added anew. In between,
// this step holds the hashes in memory alone, which is why the whole table is read first.
util::Status MigrateFileHash(DBAccess& tx) {
  std::vector<std::pair<int64_t, std::string>> hashes;
  {
    auto rows = tx.QueryRC("SELECT ID, Hash From FileContent");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<sql::Blob> hash;
      if (auto st = rows->Scan(id, hash); !st) return st;
      hashes.emplace_back(id, util::HexEncode(std::span<const uint8_t>(hash.value_or(sql::Blob{}))));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  if (auto st = sql::ExecStatementsFromString(
          tx, "ALTER TABLE FileContent DROP COLUMN Hash;\nALTER TABLE FileContent ADD Hash String;\n");
      !st)
    return util::Fail(util::Errorf("failed to drop stuff: %w", st.error()));
  for (const auto& [id, hex] : hashes)
    if (auto st = StepExec(tx, "UPDATE FileContent SET Hash=? WHERE ID=?", {hex, id}); !st)
      return util::Fail(util::Errorf("failed to update hash in FileContent table: %w", st.error()));
  return util::Ok();
}

util::Status MigrateSuricataRuleCounts(DBAccess& tx) {
  struct Row {
    int64_t parent = 0, store = 0, file = 0;
    std::optional<int64_t> loaded, failed;
    std::optional<std::string> attributes;
  };
  std::vector<Row> rows_read;
  {
    auto rows =
        tx.QueryRC("SELECT ParentID, StoreID, FileID, RulesLoaded, RulesFailed, Attributes FROM SensorFileInfo");
    if (!rows) return util::Fail(util::Errorf("failed to query SensorFileInfo: %w", rows.error()));
    while (rows->Next()) {
      Row r;
      if (auto st = rows->Scan(r.parent, r.store, r.file, r.loaded, r.failed, r.attributes); !st)
        return util::Fail(util::Errorf("failed to scan SensorFileInfo: %w", st.error()));
      rows_read.push_back(std::move(r));
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("failed to scan SensorFileInfo: %w", st.error()));
  }
  for (const auto& r : rows_read) {
    // Rows with neither count keep their Attributes byte for byte, and a text there that does not
    // parse cannot fail the step.
    if (!r.loaded && !r.failed) continue;
    // Starts from an empty object, so that NULL, empty or null Attributes still give the counts a
    // place. With 120 loaded, failed NULL and Attributes {"a":1}, the result holds "a" and
    // "rules-loaded":120 but no "rules-failed".
    vxjson::JSONObject attrs = vxjson::JSONObject::New();
    if (r.attributes && !r.attributes->empty()) {
      vxjson::JSONObject parsed;
      // Unlike the connector steps, which skip a row they cannot parse, this ends the whole step,
      // ahead of the column drops that would lose the counts.
      if (auto st = vxjson::Decode(*r.attributes, parsed); !st)
        return util::Fail(util::Errorf("failed to scan SensorFileInfo: %w", st.error()));
      if (!parsed.IsAbsent()) attrs = std::move(parsed);
    }
    if (r.loaded) attrs.Set("rules-loaded", vxjson::JSONValue(*r.loaded));
    if (r.failed) attrs.Set("rules-failed", vxjson::JSONValue(*r.failed));
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    auto text = vxjson::Encode(vxjson::JSONValue(attrs), opts);
    if (!text) return util::Fail(util::Errorf("failed to update SensorFileInfo: %w", text.error()));
    if (auto st = StepExec(tx, "UPDATE SensorFileInfo SET Attributes=? WHERE ParentID=? AND StoreID=? AND FileID=?",
                           {*text, r.parent, r.store, r.file});
        !st)
      return util::Fail(util::Errorf("failed to update SensorFileInfo: %w", st.error()));
  }
  // Comes after the loop, since the counts have to be copied before their columns go. RulesCount
  // is not read above and is dropped along with the others.
  if (auto st = sql::ExecStatementsFromString(tx, R"sql(
ALTER TABLE SensorFileInfo DROP COLUMN RulesCount;
ALTER TABLE SensorFileInfo DROP COLUMN RulesLoaded;
ALTER TABLE SensorFileInfo DROP COLUMN RulesFailed;
)sql");
      !st)
    return util::Fail(util::Errorf("failed to drop SensorFileInfo columns: %w", st.error()));
  return util::Ok();
}

// Turns rows of ValueType 3 into ValueType 4 for the known keys in four tables. The filter on 3
// makes a second run pass over converted rows, as they carry 4.
util::Status MigrateFileIDs(DBAccess& tx) {
  const auto keys = FileIDKeys();
  for (std::string_view table :
       {"SensorDesiredConfig", "SensorLastKnownConfig", "SensorConfigExceptions", "PolicyConfig"}) {
    for (const auto& key : keys) {
      std::vector<std::pair<int64_t, std::string>> found;
      auto rows = tx.QueryRC(util::Sprintf("SELECT ParentID, Value FROM %s WHERE Key=? AND ValueType=3", table), {key});
      if (!rows) return util::Fail(util::Errorf("failed to query %s: %w", table, rows.error()));
      while (rows->Next()) {
        int64_t parent = 0;
        std::string value;
        if (auto st = rows->Scan(parent, value); !st)
          return util::Fail(util::Errorf("failed to scan %s: %w", table, st.error()));
        // An ID of 0 becomes the empty text; others keep their digits, so "17" stays "17".
        found.emplace_back(parent, value == "0" ? "" : value);
      }
      if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("failed to scan %s: %w", table, st.error()));
      for (const auto& [parent, value] : found)
        if (auto st =
                StepExec(tx, util::Sprintf("UPDATE %s SET Value=?, ValueType=4 WHERE ParentID=? AND Key=?", table),
                         {value, parent, key});
            !st)
          return util::Fail(util::Errorf("failed to convert fileID %s within %s: %w", key, table, st.error()));
    }
  }
  return util::Ok();
}

// Merges the legacy allow-list stores into one store named 'input'. The order matters: the new
// store's ID is needed for repointing, SensorFileInfo needs its Name column before several files
// of one sensor can share a store, and an old store is deleted after its rows have moved.
util::Status MigrateInputFiles(DBAccess& tx) {
  auto added = tx.ExecRC("INSERT INTO FileStore (Name, Desc) VALUES ('input', 'Input framework files')");
  if (!added) return util::Fail(util::Errorf("failed to add input file store: %w", added.error()));
  auto input_id = added->LastInsertId();
  if (!input_id) return util::Fail(util::Errorf("error getting input file store id: %w", input_id.error()));
  // Name takes part in the primary key: after the merge a sensor can hold several rows with the
  // same ParentID and StoreID, and the name tells them apart.
  if (auto st = sql::ExecStatementsFromString(tx, R"sql(
ALTER TABLE SensorFileInfo RENAME TO SensorFileInfo_OLD;
CREATE TABLE SensorFileInfo (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  StoreID INTEGER NOT NULL REFERENCES FileStore(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER NOT NULL REFERENCES File(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  Name VARCHAR(255) NOT NULL,
  DeployedAt DATETIME DEFAULT NULL,
  LoadedVia INTEGER DEFAULT NULL,
  Attributes TEXT,
  PRIMARY KEY (ParentID, StoreID, Name)
);
)sql");
      !st)
    return util::Fail(util::Errorf("failed to recreate SensorFileInfo: %w", st.error()));

  // Read while the legacy stores still exist, because the rows being copied take their names from
  // them.
  std::map<int64_t, std::string> stores;
  {
    auto rows = tx.QueryRC("SELECT ID, Name FROM FileStore");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      int64_t id = 0;
      std::string name;
      if (auto st = rows->Scan(id, name); !st) return st;
      stores[id] = name;
    }
    if (auto st = rows->Err(); !st) return st;
  }
  std::map<std::string, std::string, std::less<>> default_names;
  for (const auto& info : domain::StoreInfoList()) default_names[info.StoreName] = info.DefaultName;

  // Rows whose file no longer exists are not copied.
  struct Old {
    int64_t parent = 0, store = 0, file = 0;
    sql::Value deployed, loaded_via, attributes;
  };
  std::vector<Old> old_rows;
  {
    auto rows = tx.QueryRC(
        "SELECT o.ParentID, o.StoreID, f.ID, o.DeployedAt, o.LoadedVia, o.Attributes FROM SensorFileInfo_OLD o JOIN "
        "File f ON f.ID = o.FileID");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      Old o;
      if (auto st = rows->Scan(o.parent, o.store, o.file, o.deployed, o.loaded_via, o.attributes); !st)
        return util::Fail(util::Errorf("failed to scan SensorFileInfo_OLD: %w", st.error()));
      old_rows.push_back(std::move(o));
    }
    if (auto st = rows->Err(); !st)
      return util::Fail(util::Errorf("failed to scan SensorFileInfo_OLD: %w", st.error()));
  }
  for (const auto& o : old_rows) {
    const std::string store = stores.contains(o.store) ? stores[o.store] : "";
    auto known = default_names.find(store);
    // A store without a default name falls back on its own: "abc" gives "abc.txt".
    const std::string name = known != default_names.end() ? known->second : store + ".txt";
    if (auto st = StepExec(tx,
                           "INSERT INTO SensorFileInfo (ParentID, StoreID, FileID, Name, DeployedAt, LoadedVia, "
                           "Attributes) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           {o.parent, o.store, o.file, name, o.deployed, o.loaded_via, o.attributes});
        !st)
      return util::Fail(util::Errorf("failed to insert SensorFileInfo %v: %w", o.file, st.error()));
  }
  if (auto st = StepExec(tx, "DROP TABLE SensorFileInfo_OLD"); !st)
    return util::Fail(util::Errorf("failed to drop SensorFileInfo_OLD: %w", st.error()));

  for (auto legacy : kLegacyAllowListStores) {
    const std::string name(legacy);
    int64_t id = 0;
    if (auto st = tx.QueryRow("SELECT ID FROM FileStore WHERE Name=?", {name}).Scan(id); !st)
      return util::Fail(util::Errorf("error querying store id for %s: %w", name, st.error()));
    // Files and deployed rows move to 'input' before the old store is deleted.
    // SensorFileInfo.StoreID is declared ON DELETE CASCADE, so with foreign keys enforced the
    // other order would delete the deployed rows along with the store.
    for (std::string_view table : {"File", "SensorFileInfo"})
      if (auto st = StepExec(tx, util::Sprintf("UPDATE %s SET StoreID=? WHERE StoreID=?", table), {*input_id, id}); !st)
        return util::Fail(util::Errorf("error updating store id for %s: %w", name, st.error()));
    if (auto st = StepExec(tx, "DELETE FROM FileStore WHERE ID=?", {id}); !st)
      return util::Fail(util::Errorf("failed to drop old input file store %s: %w", name, st.error()));
    // For a store "abc" the key "abc-file-id" becomes "input-file-id.abc.txt". The part after the
    // dot is the file name that the copy above gives a store without a default name, so the two
    // patterns have to change together.
    for (std::string_view table : {"SensorDesiredConfig", "SensorLastKnownConfig"})
      if (auto st = StepExec(tx, util::Sprintf("UPDATE %s SET Key=? WHERE Key=?", table),
                             {"input-file-id." + name + ".txt", name + "-file-id"});
          !st)
        return util::Fail(util::Errorf("error updating properties for %s: %w", name, st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::sensordb
