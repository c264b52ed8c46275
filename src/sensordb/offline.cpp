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

// An empty column (an image that names no version it upgrades) is no
// version at all: as [""] it would match a sensor that reports none.
std::vector<std::string> SplitVersions(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    if (auto one = text.substr(0, comma); !one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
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
  logctl::Warnf("offline image %s: its creation date %q does not read; it is read without one", name, text);
}

// One row's image; `created` is the stored creation date's text, which
// the image's date came from when `dated` is set. A single image read
// (the poll's enabled image, a removal by name) needs no date and is not
// failed by one that does not read: it gets the zero time, reported once.
util::Status ScanImage(sql::SQLQueryResult& r, domain::ImageMetadata& image, std::string& created, bool& dated) {
  std::string versions;
  if (auto st = r.Scan(image.Name, image.Enabled, image.OSName, image.OSVersion, created, image.ReleaseNotes, versions,
                       image.SHA256);
      !st)
    return st;
  const util::Timestamp t = util::ParseTimestamp(created);
  dated = !t.IsZero();
  image.CreationDate = dated ? std::optional(t.time) : std::nullopt;
  image.SupportedVersions = SplitVersions(versions);
  return util::Ok();
}

}  // namespace

util::Status SensorDB::CreateOfflineImage(const domain::ImageMetadata& image) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r =
        tx.ExecRC(util::Sprintf("INSERT INTO OfflineImage (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kImageColumns),
                  {image.Name, image.Enabled, image.OSName, image.OSVersion, util::FormatGoTime(image.CreationDate.value_or(util::TimePoint{})),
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
  auto rows = QueryRC(util::Sprintf("SELECT %s FROM OfflineImage", kImageColumns));
  if (!rows) return util::Fail(util::Errorf("querying offline images: %w", rows.error()));
  std::vector<domain::ImageMetadata> out;
  while (rows->Next()) {
    domain::ImageMetadata image;
    std::string created;
    bool dated = false;
    if (auto st = ScanImage(*rows, image, created, dated); !st)
      return util::Fail(util::Errorf("scanning offline images: %w", st.error()));
    // One bad row hides no image, and fails neither the list nor the
    // software-update check of every poll: it is listed without a date
    // (the zero time, which the list route leaves out), reported once.
    if (!dated) ReportUnreadableDate(image.Name, created);
    out.push_back(std::move(image));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("scanning offline images: %w", st.error()));
  return out;
}

util::Result<domain::ImageMetadata> SensorDB::readOneImage(const std::string& where, const sql::Args& args) {
  const std::string query = util::Sprintf("SELECT %s FROM OfflineImage WHERE %s LIMIT 1", kImageColumns, where);
  ReadHold hold(lock_);
  sql::Row row = QueryRow(query, args);
  domain::ImageMetadata image;
  std::string created;
  bool dated = false;
  if (auto st = ScanImage(row, image, created, dated); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    logctl::Debugf("Failed select statement '%v'. %v", query, st.error());
    return util::Fail(st.error());
  }
  if (!dated) ReportUnreadableDate(image.Name, created);
  return image;
}

util::Result<domain::ImageMetadata> SensorDB::GetOfflineImageMetadataByName(const std::string& name) {
  return readOneImage("Name=?", {name});
}

util::Result<domain::ImageMetadata> SensorDB::GetEnabledImageMetadata() { return readOneImage("Enabled=1", {}); }

}  // namespace tavrin::sensordb
