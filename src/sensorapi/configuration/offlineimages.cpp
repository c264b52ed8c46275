#include "sensorapi/configuration/offlineimages.h"

#include <vector>

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"

namespace tavrin::sensorapi::configuration {

namespace {

using domain::UpdateStatus;

const util::Error ErrNoImageMgr = util::Error::Sentinel("internal error image manager not initialized");

// An update under way or ended in failure belongs to the poll cycle and the
// upgrade queue; a refresh leaves it alone.
bool LeftAlone(UpdateStatus s) {
  switch (s) {
    case UpdateStatus::InProgress:
    case UpdateStatus::InDownloading:
    case UpdateStatus::Failed:
    case UpdateStatus::DownloadTimeout:
    case UpdateStatus::Triggering:
      return true;
    default:
      return false;
  }
}

// The sensor's new status and target under the image, or none when the
// sensor is not the refresh's or would not change.
std::optional<OfflineOffer> Decide(const domain::SensorCatalogItem& s, const domain::ImageMetadata* image) {
  if (!s.UpdatesViaTavrin || LeftAlone(s.ImageUpdateStatus)) return std::nullopt;
  auto offer = OfflineImageOffer(image, s.Information.AsString("os.name"), s.Information.AsString("os.version"),
                                 s.UpdatesAuto.value_or(false));
  // A sensor waiting in the upgrade queue stays there, with the new target.
  if (s.ImageUpdateStatus == UpdateStatus::InQueue &&
      (offer.status == UpdateStatus::Available || offer.status == UpdateStatus::Pending))
    offer.status = UpdateStatus::InQueue;
  if (offer.status == s.ImageUpdateStatus && offer.target == s.ImageUpdateVersion) return std::nullopt;
  return offer;
}

}  // namespace

util::Result<domain::ImageMetadata> OfflineImages::Upload(const std::string& name, fileapi::Reader& content,
                                                          bool enable) {
  auto mgr = mgr_.load();
  if (!mgr) return util::Fail(ErrNoImageMgr);
  // A record without its file (the file removed by hand) keeps the name:
  // storing new content under it would put the old record over it.
  if (auto existing = db_.GetOfflineImageMetadataByName(name); existing)
    return util::Fail(util::Errorf("failed to Upload image: %w",
                                   util::Error(util::Sprintf("offline image %q already exists", name))));
  else if (!existing.error().Is(domain::ErrNotFound))
    return util::Fail(util::Errorf("failed to Upload image: %w", existing.error()));
  auto meta = mgr->Upload(name, content);
  if (!meta) return util::Fail(util::Errorf("failed to Upload image: %w", meta.error()));
  // The record goes in disabled and is enabled by the one statement that
  // disables every other: a reader never finds two enabled images.
  meta->Enabled = false;
  auto recorded = db_.CreateOfflineImage(*meta);
  if (recorded && enable) {
    recorded = db_.EnableOfflineImage(name);
    if (!recorded)
      if (auto st = db_.DeleteOfflineImages({name}); !st)
        logctl::Errorf("failed to remove image %q meta in db: %v", name, st.error());
  }
  if (!recorded) {
    // A file without a record would hold its name for good.
    if (auto st = mgr->Delete(name); !st) logctl::Errorf("failed to remove image %q: %s", name, st.error().Message());
    return util::Fail(util::Errorf("failed to Upload image: %w", recorded.error()));
  }
  meta->Enabled = enable;
  if (enable) Refresh(*meta);
  return meta;
}

util::Result<domain::ImageMetadata> OfflineImages::Delete(const std::string& name) {
  auto mgr = mgr_.load();
  if (!mgr) return util::Fail(ErrNoImageMgr);
  util::Result<domain::ImageMetadata> record = util::Fail(domain::ErrNotFound);
  if (!name.empty()) {
    record = db_.GetOfflineImageMetadataByName(name);
    if (!record) {
      if (record.error().Is(domain::ErrNotFound)) return util::Fail(domain::ErrNotFound);
      return util::Fail(util::Errorf("failed to remove image %q: %w", name, record.error()));
    }
  } else {
    record = db_.GetEnabledImageMetadata();
    if (!record) return util::Fail(util::Errorf("failed to remove image: %w", record.error()));
  }
  const std::string& stored = record->Name;
  if (auto st = mgr->Delete(stored); !st) logctl::Errorf("failed to remove image %q: %s", stored, st.error().Message());
  if (auto st = db_.DeleteOfflineImages({stored}); !st)
    return util::Fail(util::Errorf("failed to remove image %q meta in db: %w", stored, st.error()));
  if (record->Enabled) Refresh(std::nullopt);
  return record;
}

void OfflineImages::Refresh(const std::optional<domain::ImageMetadata>& image) {
  const domain::ImageMetadata* img = image ? &*image : nullptr;
  auto sensors = db_.GetSensors(domain::SensorCatalogQuery{});
  if (!sensors) {
    logctl::Warnf("failed to query sensors: %v", sensors.error());
    return;
  }
  for (const auto& listed : *sensors) {
    if (!Decide(listed, img)) continue;
    const std::string& uid = listed.UID;
    auto hold = locks_.Lock(uid);
    auto sensor = db_.GetSensorByUID(uid);
    if (!sensor) {
      logctl::Warnf("offline update status: reading sensor %v: %v", uid, sensor.error());
      continue;
    }
    auto offer = Decide(*sensor, img);
    if (!offer) continue;
    sensor->ImageUpdateStatus = offer->status;
    sensor->ImageUpdateVersion = offer->target;
    if (auto st = db_.UpdateSensorUpdates(*sensor); !st)
      logctl::Warnf("offline update status: storing sensor %v: %v", uid, st.error());
    domain::SensorUpdating rec;
    if (auto got = db_.GetSensorUpdateStatus(uid)) {
      rec = std::move(*got);
    } else if (got.error().Is(domain::ErrNotFound)) {
      rec.UID = uid;
    } else {
      // A blank record written over one that could not be read would lose
      // its history (start, queue time, original version, last error).
      logctl::Warnf("GetSensorUpdateStatus failed on sensor: %s, err: %v", uid, got.error());
      continue;
    }
    rec.IsOfflineUpdate = true;
    rec.Updating = false;
    rec.IsError = false;
    rec.DoneDownloading = false;
    rec.UpdateStatus = offer->status;
    rec.TargetVersion = offer->target;
    if (auto st = db_.UpdateSensorUpdateStatus(uid, rec); !st)
      logctl::Warnf("offline update status: storing the update record of sensor %v: %v", uid, st.error());
  }
}

}  // namespace tavrin::sensorapi::configuration
