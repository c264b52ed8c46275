// Named global values (table GlobalStorage) and the known Zeek log names.

#include <algorithm>
#include <filesystem>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/indent.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The stored form: four spaces per level, no final line break.
std::string StoredIndent(std::string_view pretty) {
  std::string out = vxjson::FourSpaceIndent(pretty);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

util::Result<std::string> CompactJSON(const std::vector<std::string>& names) {
  vxjson::JSONArray a = vxjson::JSONArray::New();
  for (const auto& n : names) a.Append(vxjson::JSONValue(n));
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(vxjson::JSONValue(std::move(a)), opts);
}

// All or nothing: one element that is not a string fails the whole list. Empty text is left out by
// initLogNames before it calls this.
util::Result<std::vector<std::string>> DecodeNames(const std::string& text) {
  vxjson::JSONArray a;
  if (auto st = vxjson::Decode(text, a); !st) return util::Fail(st.error());
  std::vector<std::string> names;
  for (const auto& v : a) {
    if (!v.IsString())
      return util::Fail(util::Errorf("Failed to deserialize object from JSON. %v", "log name is not a string"));
    names.push_back(*vxjson::String(v));
  }
  return names;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Sorts both arguments in place, then walks them side by side; a name found in both is taken once.
// From {conn, http} and {conn, dns, ssl} it takes conn from both, then dns, then http, and last
// the tail ssl.
std::vector<std::string> MergeLogNames(std::vector<std::string>& a, std::vector<std::string>& b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      out.push_back(a[i++]);
    } else if (a[i] == b[j]) {
      out.push_back(a[i++]);
      ++j;
    } else {
      out.push_back(b[j++]);
    }
  }
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  // Every element of a is in out, so an equal size means b added nothing. UpdateLogNames relies on
  // this when it compares sizes.
  if (out.size() == a.size()) return a;
  return out;
}

// ---------------------------------------------------------------------------
// Global values

util::Result<std::string> SensorDB::readGlobalValue(const std::string& name) {
  // Takes no lock; GetGlobalValue wraps it in a read hold. An absent name comes back as
  // sql::ErrNoRows, which initLogNames tells apart from a failed read.
  static constexpr std::string_view kQuery = "SELECT x.Value FROM GlobalStorage AS x WHERE x.Name=?";
  std::string value;
  auto st = QueryRow(kQuery, {name}).Scan(value);
  logQueryAndScanResultRowExpectedNoPII(st, kQuery, {name});
  if (!st) return util::Fail(st.error());
  return value;
}

util::Status SensorDB::writeGlobalValue(const std::string& name, const std::string& value) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC("INSERT OR REPLACE INTO GlobalStorage (Name, Value, UpdatedAt) VALUES (?, ?, CURRENT_TIMESTAMP)",
                       {name, value});
    if (!r) return util::Fail(r.error());
    tx.Commit();
    return util::Ok();
  });
}

util::Result<std::string> SensorDB::GetGlobalValue(const std::string& name) {
  ReadHold hold(lock_);
  return readGlobalValue(name);
}

util::Status SensorDB::SetGlobalValue(const std::string& name, const std::string& value) {
  WriteHold hold(lock_);
  return writeGlobalValue(name, value);
}

util::Status SensorDB::MarshalGlobal(const std::string& name, const vxjson::JSONValue& value) {
  // Encoding comes before the write hold, so other users of the store do not wait for it and a
  // failure leaves the old value in place.
  auto text = vxjson::Encode(value, true);
  if (!text) return util::Fail(text.error());
  const std::string stored = StoredIndent(*text);
  WriteHold hold(lock_);
  return writeGlobalValue(name, stored);
}

util::Status SensorDB::UnmarshalGlobal(const std::string& name, vxjson::JSONValue& value) {
  auto text = GetGlobalValue(name);
  // Returning before the decode leaves value as the caller had it when nothing is stored under the
  // name.
  if (!text) return util::Fail(text.error());
  return vxjson::Decode(*text, value);
}

// ---------------------------------------------------------------------------
// Log names

util::Status SensorDB::initLogNames() {
  auto stored_text = readGlobalValue("logNames");
  // A new store has no such row, so a missing one starts from an empty list; any other error stops
  // here before the in-memory list changes.
  if (!stored_text && !stored_text.error().Is(sql::ErrNoRows)) return util::Fail(stored_text.error());
  std::vector<std::string> stored;
  if (stored_text && !stored_text->empty()) {
    auto names = DecodeNames(*stored_text);
    if (!names) return util::Fail(names.error());
    stored = std::move(*names);
  }
  const auto& deprecated = deprecated_log_names_;
  if (!deprecated.empty() && !stored.empty()) {
    const size_t before = stored.size();
    std::erase_if(stored, [&](const std::string& n) { return Contains(deprecated, n); });
    // Writes only when a name was dropped: with zorpapcap-stats deprecated, a stored list of it
    // and modbus_extra is written back as modbus_extra alone.
    if (stored.size() != before) {
      auto text = CompactJSON(stored);
      if (!text) return util::Fail(text.error());
      if (auto st = writeGlobalValue("logNames", *text); !st) return st;
    }
  }
  // A copy, because MergeLogNames sorts what it is given. The built-in names join the list in
  // memory and are not written here.
  std::vector<std::string> builtin = builtin_log_names_;
  auto merged = MergeLogNames(stored, builtin);
  std::unique_lock hold(memo_mu_);
  log_names_ = std::move(merged);
  active_deprecated_log_names_.clear();
  return util::Ok();
}

std::vector<std::string> SensorDB::GetLogNames() {
  std::vector<std::string> out;
  {
    std::shared_lock hold(memo_mu_);
    out = log_names_;
    out.insert(out.end(), active_deprecated_log_names_.begin(), active_deprecated_log_names_.end());
  }
  // Deprecated names were appended after the other names, so the whole is sorted again, on the
  // copy and outside the lock.
  std::sort(out.begin(), out.end());
  return out;
}

util::Status SensorDB::UpdateLogNames(const std::vector<std::string>& names) {
  // Every poll reports its sensor's log names, which are nearly always
  // known: seen so in memory, they take no hold of the store lock at all
  // (a write hold would keep every other writer waiting behind it).
  {
    std::shared_lock hold(memo_mu_);
    const bool news = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      if (Contains(deprecated_log_names_, n)) return !active_deprecated_log_names_.contains(n);
      return std::find(log_names_.begin(), log_names_.end(), n) == log_names_.end();
    });
    if (!news) return util::Ok();
  }
  WriteHold hold(lock_);
  const auto& deprecated = deprecated_log_names_;
  util::Result<std::string> text;
  {
    // Taken inside the store lock and released before the database write, so GetLogNames does not
    // wait for the disk. Keep this order, since taking the two the other way round elsewhere could
    // deadlock. Names may have been added since the look above, so they are merged afresh.
    std::unique_lock memo(memo_mu_);
    std::vector<std::string> kept;
    for (const auto& n : names) {
      // Deprecated names stay out of the merge, so they are listed while the process runs but do
      // not cause a write.
      if (Contains(deprecated, n))
        active_deprecated_log_names_.insert(n);
      else
        kept.push_back(n);
    }
    auto merged = MergeLogNames(log_names_, kept);
    // Merging conn into four known names leaves four, and nothing is written; two new names make
    // six, and the full list is stored, built-in names included.
    if (merged.size() <= log_names_.size()) return util::Ok();
    log_names_ = std::move(merged);
    text = CompactJSON(log_names_);
  }
  if (!text) return util::Fail(text.error());
  return writeGlobalValue("logNames", *text);
}

// ---------------------------------------------------------------------------
// Diagnostics

util::Result<domain::Diagnostics> SensorDB::NewDiagnostic(uint8_t audit_logs, const std::string& audit_dir) {
  std::string dir = audit_dir;
  if (dir.empty()) {
    // With /data/store.db the directory is /data/audit; a bare store.db has an empty parent path
    // and gives ./audit.
    auto parent = std::filesystem::path(config_.DatabasePath).parent_path();
    dir = ((parent.empty() ? std::filesystem::path(".") : parent) / "audit").string();
  }
  domain::Diagnostics d;
  d.AuditLogPath = dir;
  d.NumberOfAuditLogs = audit_logs;
  // Gather works from the directory and count set above, so both must be filled in first.
  if (auto st = d.Gather(); !st) return util::Fail(st.error());
  return d;
}

}  // namespace tavrin::sensordb
