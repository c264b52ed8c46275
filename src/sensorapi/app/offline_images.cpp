// The offline image routes: the stored images listed, uploaded, downloaded,
// activated and deleted. The files belong to the image manager, the records
// to the sensor database; uploads, deletions and the sensors' offline
// update state go through the configuration manager.
//
// An upload is pulled with the multipart reader: parts before "file" are
// skipped and the "file" part goes as a stream to the image manager, which
// writes it once into the image directory; nothing is held in memory or
// copied to /tmp, and the rest of the body is drained on every way out. A
// download is a reader-body reply: the handler returns at once and the
// connection pulls the file.
#include <algorithm>
#include <optional>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/httputil/httputil.h"
#include "lib/vxjson/describe.h"
#include "lib/logctl/logctl.h"
#include "lib/util/nospace.h"
#include "lib/util/text.h"
#include "lib/validate/validate.h"
#include "offlineupdates/imagemgr.h"
#include "security/audit/builder.h"
#include "security/audit/middleware.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/transfer.h"
#include "sensorapi/configuration/manager.h"
#include "web/multipart.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

namespace {

using security::audit::ActionType;

constexpr std::string_view kImagesPrefix = "/sensor-update/images/";
constexpr std::string_view kMissingName = "missing offline image name";
constexpr std::string_view kBadName = "can't extract the image name";

// The name segment as the client wrote it: the router hands parameters
// already percent-decoded, and the name is decoded once more, as a query
// component, below.
std::string RawNameSegment(const webctx::Context& c, std::string_view param) {
  std::string_view path = c.RequestURI();
  path = path.substr(0, path.find('?'));
  const size_t at = path.find(kImagesPrefix);
  if (at == std::string_view::npos) return c.Param(param);
  std::string_view rest = path.substr(at + kImagesPrefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

bool NamesOneFile(std::string_view name) {
  if (!offlineupdates::ValidImageName(name)) return false;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;  // a NUL or another control character
  }
  return true;
}

// An image is known by its file name, which every images list shows: it is
// bounded as every listed name is.
struct ImageName {
  std::string Filename;

  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("filename", &ImageName::Filename, Max(kMaxNameLength)));
  }
};

}  // namespace

util::Result<std::string> getUnescapedURLParam(const webctx::Context& c, std::string_view param,
                                               std::string_view missing, std::string_view cannot) {
  const std::string raw(util::TrimSpace(RawNameSegment(c, param)));
  if (raw.empty()) return util::Fail(std::string(missing));
  auto name = util::QueryUnescape(raw);
  if (!name || !NamesOneFile(*name)) return util::Fail(std::string(cannot));
  return *name;
}

std::optional<webctx::HTTPError> checkUsageAndForceMode(const webctx::Context& c, domain::DBRepo& db) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  const std::string force = c.QueryParam("force");
  for (std::string_view t : kTrue)
    if (force == t) return std::nullopt;
  auto counts = db.CountActiveOfflineUpdates();
  if (!counts) {
    logctl::Errorf("failed to count sensor update active: %v", counts.error());
    return webctx::HTTPError(500, std::string("Internal Server Error"));
  }
  if (counts->Active + counts->Waiting > 0) {
    logctl::Infof("%d sensor(s) are active and %d queued; blocking offline image activation/deletion", counts->Active,
                  counts->Waiting);
    return webctx::HTTPError(
        400, util::Sprintf("%d sensor(s) are still updating or queued for update", counts->Active + counts->Waiting));
  }
  return std::nullopt;
}

util::Status SensorAPI::Impl::getSensorImagesUpdateMetadata(webctx::Context& c) {
  auto list = api.services_.DB->GetOfflineImagesMetadata();
  if (!list) {
    logctl::Errorf("failed to get offline update metadata: %v", list.error());
    return replyInternal(c);
  }
  customContext(c).SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, *list);
}

util::Status SensorAPI::Impl::getSensorUpdateImageByName(webctx::Context& c) {
  auto mgr = api.image_mgr_;
  if (!mgr) {
    logctl::Errorf("offline image manager not initialized");
    return replyInternal(c);
  }
  auto name = getUnescapedURLParam(c, "name", kMissingName, kBadName);
  if (!name) return httputil::BadRequest(c, name.error().Message());
  auto file = mgr->Download(*name);
  if (!file) {
    if (file.error().Is(offlineupdates::ErrNoImage))
      return httputil::NotFound(c, "no offline update image currently loaded");
    logctl::Errorf("failed to access offline image file: %v", file.error());
    return replyInternal(c);
  }
  auto* fs_file = dynamic_cast<fileapi::FsFile*>(file->get());
  auto stat = fs_file ? fs_file->Stat() : util::Result<fileapi::FileStat>(util::Fail("the image is no file"));
  if (!stat) {
    if (auto st = (*file)->Close(); !st) logctl::Warnf("failed to close content: %v", st.error());
    logctl::Errorf("failed to access offline image file: %v", stat.error());
    return replyInternal(c);
  }
  c.ResponseHeaders().Set("Content-Type", "application/x-iso9660-image");
  return web::SendReader(c, 200, std::move(*file), static_cast<uint64_t>(stat->Size()));
}

util::Status SensorAPI::Impl::putSensorUpdateImage(webctx::Context& c) {
  SetAuditType(c, ActionType::SensorSoftwareImageUpload);
  auto* cfgmgr = api.services_.Manager;
  if (!api.image_mgr_ || !cfgmgr) {
    logctl::Errorf("offline image manager not initialized");
    return replyInternal(c);
  }
  auto form = web::MultipartReader::ForRequest(c);
  if (!form) {
    logctl::Warnf("Multipart form missing: %v", form.error());
    return httputil::BadRequest(c, "missing form file");
  }
  std::optional<web::MultipartReader::Part> file;
  for (;;) {
    auto part = (*form)->NextPart();
    if (!part || !*part) {
      const util::Error e = part ? util::Error("no part named \"file\"") : part.error();
      logctl::Warnf("From part missing: %v", e);
      if (!part)
        if (auto refused = web::RefuseUnreadForm(c, e)) return *refused;
      // A form that does not read says why (a broken boundary, its end
      // before the part).
      if (!part) return httputil::BadRequest(c, util::Sprintf("missing form file: %s", e.Message()));
      return httputil::BadRequest(c, "missing form file");
    }
    if ((*part)->disposition == "form-data" && (*part)->name == "file") {
      file = std::move(**part);
      break;
    }
  }
  if (auto* b = security::audit::RecordBuilderOf(c)) b->AddFormData("file", file->filename);
  if (auto st = validate::Struct(ImageName{file->filename}); !st) return httputil::InvalidRequestData(c, st.error());
  if (!NamesOneFile(file->filename)) return httputil::BadRequest(c, kBadName);
  // A stored name is refused before a byte is written.
  auto existing = api.services_.DB->GetOfflineImageMetadataByName(file->filename);
  if (existing) return httputil::Conflict(c, util::Sprintf("offline image %q already exists", file->filename));
  if (!existing.error().Is(domain::ErrNotFound)) {
    logctl::Errorf("failed to get offline update metadata: %v", existing.error());
    return replyInternal(c);
  }
  auto stored = cfgmgr->UploadOfflineUpdateImage(file->filename, (*form)->Body(), false);
  if (!stored) {
    if (stored.error().Is(util::ErrNoSpace)) return httputil::InsufficientStorage(c, "disk out of space");
    // What the client sent, not a failure of the server: said as such, the
    // reason in the log (it names the server's own paths).
    if (stored.error().Is(offlineupdates::ErrNotAnImage)) {
      logctl::Warnf("refused offline image upload %q: %v", file->filename, stored.error());
      return httputil::BadRequest(
          c, util::Sprintf("%s is not an offline update image: an ISO 9660 image holding %s is expected",
                           file->filename, offlineupdates::kMetadataFile));
    }
    if (stored.error().Is(offlineupdates::ErrImageExists))
      return httputil::Conflict(c, util::Sprintf("offline image %q already exists", file->filename));
    logctl::Errorf("failed to get offline update metadata: %v", stored.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *stored);
}

util::Status SensorAPI::Impl::activateSensorUpdateImage(webctx::Context& c) {
  auto& db = *api.services_.DB;
  if (auto refused = checkUsageAndForceMode(c, db)) return replyHTTPError(c, *refused);
  SetAuditType(c, ActionType::SensorSoftwareImageActivate);
  auto name = getUnescapedURLParam(c, "name", kMissingName, kBadName);
  if (!name) return httputil::BadRequest(c, name.error().Message());
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionDescriptionf("Activated offline image %q", *name);
  // The store enables by name and would disable every image for a name it
  // does not hold: an unknown name is refused before.
  if (auto known = db.GetOfflineImageMetadataByName(*name); !known) {
    if (known.error().Is(domain::ErrNotFound)) return httputil::NotFound(c, "offline image not found");
    logctl::Errorf("failed to activate offline update image: %v", known.error());
    return replyInternal(c);
  }
  if (auto st = db.EnableOfflineImage(*name); !st) {
    logctl::Errorf("failed to activate offline update image: %v", st.error());
    return replyInternal(c);
  }
  auto enabled = db.GetEnabledImageMetadata();
  if (!enabled) {
    logctl::Errorf("failed to get offline update image: %v", enabled.error());
    return replyInternal(c);
  }
  if (auto* cfgmgr = api.services_.Manager)
    cfgmgr->RefreshOfflineUpdateStatus(*enabled);
  else
    logctl::Warnf("activated offline image %q without a configuration manager to refresh the sensors", *name);
  return httputil::OK(c, "OK");
}

util::Status SensorAPI::Impl::deleteSensorUpdateImageByName(webctx::Context& c) {
  if (auto refused = checkUsageAndForceMode(c, *api.services_.DB)) return replyHTTPError(c, *refused);
  SetAuditType(c, ActionType::SensorSoftwareImageDelete);
  auto* cfgmgr = api.services_.Manager;
  if (!api.image_mgr_ || !cfgmgr) {
    logctl::Errorf("offline image manager not initialized");
    return replyInternal(c);
  }
  auto name = getUnescapedURLParam(c, "name", kMissingName, kBadName);
  if (!name) return httputil::BadRequest(c, name.error().Message());
  auto removed = cfgmgr->DeleteOfflineUpdateImage(*name);
  if (!removed) {
    if (removed.error().Is(domain::ErrNotFound)) return c.NoContent(204);
    logctl::Errorf("failed to remove offline update image: %v", removed.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *removed);
}

void SensorAPI::Impl::BindImageHandlers() {
  bindHandler("getSensorImagesUpdateMetadata", &Impl::getSensorImagesUpdateMetadata);
  bindHandler("getSensorUpdateImageByName", &Impl::getSensorUpdateImageByName);
  bindHandler("putSensorUpdateImage", &Impl::putSensorUpdateImage);
  bindHandler("activateSensorUpdateImage", &Impl::activateSensorUpdateImage);
  bindHandler("deleteSensorUpdateImageByName", &Impl::deleteSensorUpdateImageByName);
}

void SensorAPI::SetOfflineUpdateImageMgr(std::shared_ptr<offlineupdates::ImageMgr> m) {
  if (services_.Manager) services_.Manager->SetOfflineUpdateImageMgr(m);
  image_mgr_ = std::move(m);
}
std::shared_ptr<offlineupdates::ImageMgr> SensorAPI::OfflineUpdateImageMgr() const { return image_mgr_; }

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kOfflineImagesBodies = Bodies().Add({
     {"getSensorImagesUpdateMetadata", nullptr, {{200, SchemaOf<std::vector<domain::ImageMetadata>>}}},
     {.handler = "putSensorUpdateImage", .replies = {{200, SchemaOf<domain::ImageMetadata>}}, .form = {{"file"}}},
     {.handler = "activateSensorUpdateImage", .replies = {{200, SchemaOf<httputil::MessageResp>}}, .bodiless = true},
     // An image already gone answers 204.
     {"deleteSensorUpdateImageByName", nullptr, {{200, SchemaOf<domain::ImageMetadata>}, {204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
