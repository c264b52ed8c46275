// The configuration manager's offline image operations: uploading and
// removing images (the file through the image manager, the record in the
// sensor database) and the offline update status of every sensor whose
// updates this server drives, recomputed when the enabled image changes.
//
// A refresh decides from one read of all sensors, then rewrites only the
// sensors whose status or target changes: each under its uid's stripe of
// RecordLocks, deciding again on the sensor's row read under the stripe, so
// that an update the poll cycle or the upgrade queue moved on in the
// meantime (to in progress, say) is not put back.
//
// All operations block on the database and the image files and run on the
// caller's thread; they hold no lock of their own beyond the stripe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "offlineupdates/imagemgr.h"
#include "sensorapi/configuration/updates.h"

namespace tavrin::sensorapi::configuration {

class OfflineImages {
 public:
  // `db` and `locks` outlive the object.
  OfflineImages(domain::DBRepo& db, RecordLocks& locks) : db_(db), locks_(locks) {}

  // The image manager; none (single-sensor mode, or before start-up made
  // it) refuses uploads and removals.
  void SetImageMgr(std::shared_ptr<offlineupdates::ImageMgr> m) { mgr_.store(std::move(m)); }

  // Stores `content` as the image `name`, records it (enabled when `enable`,
  // the only enabled one then) and, when enabled, refreshes every sensor's
  // status. A name that has a record or a file already is refused before
  // anything is written ("offline image %q already exists"); a failed
  // record leaves neither record nor file behind. Errors read "failed to
  // Upload image: ...".
  util::Result<domain::ImageMetadata> Upload(const std::string& name, fileapi::Reader& content, bool enable);

  // Removes the image `name` (empty: the enabled one): its file (a failure
  // is logged and the removal goes on) and its record; when it was enabled,
  // every sensor's status is refreshed with no image. A name without a
  // record answers domain::ErrNotFound itself.
  util::Result<domain::ImageMetadata> Delete(const std::string& name);

  // Sets the offline update status and target version of every sensor
  // whose updates come from this server from `image` (none: no image
  // enabled). Sensors whose update is under way or has failed (in
  // progress, downloading, failed, download time-out, triggering) are left
  // alone, as are the unchanged ones. Never fails: each sensor's failure is
  // logged and the next one goes on.
  void Refresh(const std::optional<domain::ImageMetadata>& image);

 private:
  domain::DBRepo& db_;
  RecordLocks& locks_;
  std::atomic<std::shared_ptr<offlineupdates::ImageMgr>> mgr_;
};

}  // namespace tavrin::sensorapi::configuration
