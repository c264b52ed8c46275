// Offline upgrade images: one record per image file, at most one enabled.

#include <mutex>
#include <set>

#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timestamp.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

constexpr std::string_view kImageColumns =
    "Name, Enabled, OSName, OSVersion, CreationDate, ReleaseNotes, SupportedVersions, SHAHash";

std::string JoinVersions(const std::vector<std::string>& versions) {
  std::string out;
  for (size_t i = 0; i < versions.size(); ++i) out += (i ? "," : "") + versions[i];
  return out;
}

std::vector<std::string> SplitVersions(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Says once per image (every poll reads the enabled one) that its stored
// creation date does not read.
void ReportUnreadableDate(const std::string& name, const std::string& text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  {
    std::lock_guard held(mu);
    if (!told.insert(name).second) return;
  }
  logctl::Warnf("offline image %s: its creation date %q does not read; it is listed without one", name, text);
}

// One row's image. A creation date that does not read is reported and left
// out (the zero time): one bad row must not hide the others, nor fail the
// software-update check of every poll that reads the enabled image.
util::Status ScanImage(sql::SQLQueryResult& r, domain::ImageMetadata& image) {
  std::string created, versions;
  if (auto st = r.Scan(image.Name, image.Enabled, image.OSName, image.OSVersion, created, image.ReleaseNotes, versions,
                       image.SHA256);
      !st)
    return st;
  const util::Timestamp t = util::ParseTimestamp(created);
  if (t.IsZero()) ReportUnreadableDate(image.Name, created);
  image.CreationDate = t.IsZero() ? util::TimePoint{} : t.time;
  image.SupportedVersions = SplitVersions(versions);
  return util::Ok();
}

}  // namespace

util::Status SensorDB::CreateOfflineImage(const domain::ImageMetadata& image) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r =
        tx.ExecRC(util::Sprintf("INSERT INTO OfflineImage (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kImageColumns),
                  {image.Name, image.Enabled, image.OSName, image.OSVersion, util::FormatGoTime(image.CreationDate),
                   image.ReleaseNotes, JoinVersions(image.SupportedVersions), image.SHA256});
    if (!r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteOfflineImages(const std::vector<std::string>& names) {
  if (names.empty()) return util::Ok();
  std::string marks;
  sql::Args args;
  for (const auto& n : names) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(n);
  }
  return Update([&](sql::SmarterTx& tx) {
    tx.Exec(util::Sprintf("DELETE FROM OfflineImage WHERE Name in (%s);", marks), args);
    tx.Commit();
  });
}

util::Status SensorDB::EnableOfflineImage(const std::string& name) {
  // One statement for every row: no reader sees two enabled images.
  return Update([&](sql::SmarterTx& tx) {
    tx.Exec("update OfflineImage set Enabled = (CASE WHEN Name=? THEN 1 ELSE 0 END);", {name});
    tx.Commit();
  });
}

util::Result<std::vector<domain::ImageMetadata>> SensorDB::GetOfflineImagesMetadata() {
  ReadHold hold(lock_);
  bool scanning = false;
  auto out = CollectRows<domain::ImageMetadata>(*this, util::Sprintf("SELECT %s FROM OfflineImage", kImageColumns), {},
                                                [&](sql::SQLQueryResult& r, domain::ImageMetadata& image) {
                                                  auto st = ScanImage(r, image);
                                                  scanning = !st;
                                                  return st;
                                                });
  if (!out)
    return util::Fail(
        util::Errorf(scanning ? "scanning offline images: %w" : "querying offline images: %w", out.error()));
  return out;
}

util::Result<domain::ImageMetadata> SensorDB::readOneImage(const std::string& where, const sql::Args& args) {
  const std::string query = util::Sprintf("SELECT %s FROM OfflineImage WHERE %s LIMIT 1", kImageColumns, where);
  ReadHold hold(lock_);
  sql::Row row = QueryRow(query, args);
  domain::ImageMetadata image;
  if (auto st = ScanImage(row, image); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    logctl::Debugf("Failed select statement '%v'. %v", query, st.error());
    return util::Fail(st.error());
  }
  return image;
}

util::Result<domain::ImageMetadata> SensorDB::GetOfflineImageMetadataByName(const std::string& name) {
  return readOneImage("Name=?", {name});
}

util::Result<domain::ImageMetadata> SensorDB::GetEnabledImageMetadata() { return readOneImage("Enabled=1", {}); }

}  // namespace tavrin::sensordb
