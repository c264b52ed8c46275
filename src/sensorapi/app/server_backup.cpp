// The server backup routes: thin adapters over the backup manager, which
// keeps the one current archive, builds, restores and clones in the
// background and reports through its named errors.
//
// Restore and clone uploads are read with the multipart pull reader: the
// "file" part goes as a stream to the manager, which writes it once into its
// pending directory; nothing is held in memory or copied to /tmp, and the
// rest of the body is drained on every way out. The download is a
// reader-body reply: no handler thread is held for the transfer.
#include <chrono>

#include "backupmgr/backupmgr.h"
#include "ctx/ctx.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/nospace.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/identity.h"
#include "security/audit/builder.h"
#include "security/audit/middleware.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/transfer.h"
#include "web/multipart.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

namespace {

namespace bm = backupmgr;
using security::audit::ActionType;

constexpr std::string_view kStatusPath = "/tavrin/v1/server/backup/status";
constexpr std::string_view kRestorePath = "/tavrin/v1/server/backup/restore";
constexpr std::string_view kClonePath = "/tavrin/v1/server/backup/clone";

// The request's user as the manager audits it later, from a background
// task: copied now, since the request's own context ends with the reply.
class CopiedIdentity : public webctx::Identity {
 public:
  explicit CopiedIdentity(webctx::IdentityValues v) : v_(std::move(v)) {}
  std::string AddressForwardingChain() const override { return v_.AddressForwardingChain; }
  std::string Authenticator() const override { return v_.Authenticator; }
  std::string RemoteAddress() const override { return v_.RemoteAddress; }
  std::string Username() const override { return v_.Username; }

 private:
  webctx::IdentityValues v_;
};

bm::RequestContext RequestOf(const webctx::Context& c) {
  return std::make_shared<CopiedIdentity>(webctx::IdentityOf(c));
}

struct ScheduleBody {
  bool enable = false;
  std::string schedule;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enable", &ScheduleBody::enable), Field("schedule", &ScheduleBody::schedule));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"enable", "Whether scheduled backups run", "true"},
                         {"schedule", "When they run: an iCalendar start and recurrence rule",
                          "DTSTART:20261217T030000Z\nRRULE:FREQ=DAILY"}});
  }
};

util::Status NoManager(webctx::Context& c) {
  logctl::Errorf("backup manager not initialized");
  return replyInternal(c);
}

bool OutOfSpace(const util::Error& e) { return e.Is(bm::ErrInsufficientStorage) || e.Is(util::ErrNoSpace); }

}  // namespace

// The time type spans the years 1677 to 2262, so every creation date has
// its text form and the headers cannot fail.
void addBackupFileHeaders(webctx::Context& c, const bm::Metadata& md) {
  auto& h = c.ResponseHeaders();
  h.Set("File-Name", md.FileName);
  h.Set("Backup-Size", std::to_string(md.BackupSize));
  h.Set("Creation-Date", util::FormatRFC3339Nano(md.CreationDate));
}

namespace {

// The current archive, or none after the reply (404 without one, 500 on a
// failure, logged).
std::optional<bm::Manager::Download> CurrentBackup(webctx::Context& c, bm::Manager* mgr, util::Status& reply) {
  if (!mgr) {
    reply = NoManager(c);
    return std::nullopt;
  }
  auto got = mgr->GetBackup();
  if (got) return std::move(*got);
  if (got.error().Is(bm::ErrNotFound)) {
    reply = httputil::NotFound(c, bm::ErrNotFound.Message());
  } else {
    logctl::Errorf("getServerBackup: %v", got.error());
    reply = replyInternal(c);
  }
  return std::nullopt;
}

}  // namespace

util::Status SensorAPI::Impl::getServerBackup(webctx::Context& c) {
  util::Status reply;
  auto got = CurrentBackup(c, api.backup_mgr_, reply);
  if (!got) return reply;
  std::unique_ptr<fileapi::File> file = std::move(got->file);
  auto stat = file->Stat();
  if (!stat) {
    if (auto st = file->Close(); !st) logctl::Warnf("failed to close content: %v", st.error());
    logctl::Errorf("getServerBackup: %v", stat.error());
    return replyInternal(c);
  }
  addBackupFileHeaders(c, got->metadata);
  c.ResponseHeaders().Set("Content-Type", "application/zip");
  // The connection pulls the archive after the handler returns and closes
  // it at the last byte or a broken connection.
  return web::SendReader(c, 200, std::move(file), static_cast<uint64_t>(stat->Size()));
}

util::Status SensorAPI::Impl::headServerBackup(webctx::Context& c) {
  util::Status reply;
  auto got = CurrentBackup(c, api.backup_mgr_, reply);
  if (!got) return reply;
  if (auto st = got->file->Close(); !st) logctl::Warnf("headServerBackup: failed to close backup: %v", st.error());
  addBackupFileHeaders(c, got->metadata);
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::deleteServerBackup(webctx::Context& c) {
  SetAuditType(c, ActionType::BackupDelete);
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  if (auto st = mgr->Delete(); !st && !st.error().Is(bm::ErrNotFound)) {
    logctl::Errorf("getServerBackup: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::postServerBackup(webctx::Context& c) {
  SetAuditType(c, ActionType::BackupStart);
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  if (auto st = mgr->Generate(RequestOf(c)); !st) {
    logctl::Errorf("postServerBackup: %v", st.error());
    return replyInternal(c);
  }
  return httputil::Accepted(c, kStatusPath);
}

util::Status SensorAPI::Impl::getServerBackupStatus(webctx::Context& c) {
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  auto md = mgr->Status();
  if (!md) {
    const util::Error& e = md.error();
    if (e.Is(bm::ErrBackupPending)) return httputil::Accepted(c, kStatusPath);
    if (e.Is(bm::ErrNotFound)) return httputil::NotFound(c, bm::ErrNotFound.Message());
    if (OutOfSpace(e)) return httputil::InsufficientStorage(c, bm::ErrInsufficientStorage.Message());
    logctl::Errorf("getServerBackup: %v", e);
    return replyInternal(c);
  }
  addBackupFileHeaders(c, *md);
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::uploadBackupImage(webctx::Context& c) {
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  auto missing = [&](const util::Error& e) -> util::Status {
    // A limit passed or a body that stopped is said as such, not as a
    // missing file.
    if (auto refused = web::RefuseUnreadForm(c, e)) return *refused;
    logctl::Warnf("Did not get a file form value: %v", e);
    return httputil::BadRequest(c, "file content missing");
  };
  auto form = web::MultipartReader::ForRequest(c);
  if (!form) return missing(form.error());
  std::optional<web::MultipartReader::Part> file;
  for (;;) {
    auto part = (*form)->NextPart();
    if (!part) return missing(part.error());
    if (!*part) return missing(util::Error("http: no such file"));
    if ((*part)->disposition == "form-data" && (*part)->name == "file" && !(*part)->filename.empty()) {
      file = std::move(**part);
      break;
    }
  }
  if (auto* b = security::audit::RecordBuilderOf(c)) b->AddFormData("file", file->filename);

  util::Status done = util::Ok();
  const std::string_view path = c.Path();
  if (path == kClonePath)
    done = mgr->Clone(RequestOf(c), file->filename, (*form)->TakeBody());
  else if (path == kRestorePath)
    done = mgr->Restore(RequestOf(c), file->filename, (*form)->TakeBody());
  else
    done = util::Fail(util::Errorf("unexpected endpoint path - %s", path));
  if (!done) {
    const util::Error& e = done.error();
    if (e.Is(webctx::ErrBodyTooLarge)) return util::Fail(e);
    if (OutOfSpace(e)) return httputil::InsufficientStorage(c, bm::ErrInsufficientStorage.Message());
    if (e.Is(bm::ErrRestorePending)) return httputil::Conflict(c, bm::ErrRestorePending.Message());
    if (e.Is(bm::ErrClonePending)) return httputil::Conflict(c, bm::ErrClonePending.Message());
    logctl::Errorf("uploadBackupImage: %v", e);
    return replyInternal(c);
  }
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::postServerBackupRestore(webctx::Context& c) {
  SetAuditType(c, ActionType::BackupRestoreStart);
  return uploadBackupImage(c);
}

util::Status SensorAPI::Impl::postServerBackupClone(webctx::Context& c) {
  SetAuditType(c, ActionType::BackupCloneStart);
  return uploadBackupImage(c);
}

util::Status SensorAPI::Impl::getServerBackupSchedule(webctx::Context& c) {
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  auto s = mgr->GetSchedule();
  if (!s) {
    logctl::Errorf("getServerBackup: %v", s.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, ScheduleBody{.enable = s->Enable, .schedule = s->ICalSpec});
}

util::Status SensorAPI::Impl::putServerBackupSchedule(webctx::Context& c) {
  SetAuditType(c, ActionType::BackupScheduleUpdate);
  auto* mgr = api.backup_mgr_;
  if (!mgr) return NoManager(c);
  ScheduleBody body;
  if (auto st = bindJSONBody(c, body); !st) {
    logctl::Warnf("failed to deserialize request data: %v", st.error());
    return refuseBody(c, st.error());
  }
  if (auto st = mgr->UpdateSchedule(bm::ScheduleConfig{.Enable = body.enable, .ICalSpec = body.schedule}); !st) {
    if (st.error().Is(bm::ErrInvalidScheduleConfig)) return httputil::BadRequest(c, "invalid backup schedule");
    logctl::Errorf("UpdateSchedule: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(200);
}

void SensorAPI::Impl::bindHandler(std::string name, util::Status (Impl::*f)(webctx::Context&)) {
  handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
}

void SensorAPI::Impl::BindBackupHandlers() {
  bindHandler("getServerBackup", &Impl::getServerBackup);
  bindHandler("headServerBackup", &Impl::headServerBackup);
  bindHandler("deleteServerBackup", &Impl::deleteServerBackup);
  bindHandler("postServerBackup", &Impl::postServerBackup);
  bindHandler("getServerBackupStatus", &Impl::getServerBackupStatus);
  bindHandler("postServerBackupRestore", &Impl::postServerBackupRestore);
  bindHandler("postServerBackupClone", &Impl::postServerBackupClone);
  bindHandler("getServerBackupSchedule", &Impl::getServerBackupSchedule);
  bindHandler("putServerBackupSchedule", &Impl::putServerBackupSchedule);
}

void SensorAPI::SetBackupMgr(backupmgr::Manager* m) { backup_mgr_ = m; }
backupmgr::Manager* SensorAPI::BackupMgr() const { return backup_mgr_; }

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kServerBackupBodies = Bodies().Add({
     {"getServerBackupSchedule", nullptr, {{200, SchemaOf<ScheduleBody>}}},
     {"putServerBackupSchedule", SchemaOf<ScheduleBody>, {{200, nullptr}}},
     // The backup's metadata goes in headers; the archive is a file.
     {"headServerBackup", nullptr, {{200, nullptr}}},
     {"deleteServerBackup", nullptr, {{204, nullptr}}},
     {.handler = "postServerBackup", .replies = {{202, nullptr}}, .bodiless = true},
     {"getServerBackupStatus", nullptr, {{200, nullptr}, {202, nullptr}}},
     {.handler = "postServerBackupRestore", .replies = {{200, nullptr}}, .form = {{"file"}}},
     {.handler = "postServerBackupClone", .replies = {{200, nullptr}}, .form = {{"file"}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
