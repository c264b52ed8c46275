// Zeek package bundles: the bundle store's records listed, read, downloaded,
// uploaded, changed, copied and deleted; a sensor's own direct bundle set
// or removed through the sensor path "/api/bro/packages/bundle"; and the
// upload of one Zeek input file on behalf of a sensor ("/files").
//
// Uploads arrive through the multipart reader, which writes the file part
// to a temporary file within the bundle limit (one byte more, so that the
// store tells the size refusal apart); the store copies it into its
// directory and parses it there before anything is recorded.
#include <array>
#include <mutex>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/bundlereader/bundlereader.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/httputil/httputil.h"
#include "lib/util/random.h"
#include "lib/vxjson/describe.h"
#include "pkg/zeek/collections.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/policyview.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/sensorwrites.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "web/multipart.h"

namespace tavrin::sensorapi::app {

namespace {

namespace tc = tenant_check;
namespace cfg = sensorapi::configuration;
using audit_type = security::audit::ActionType;
using vxjson::JSONObject;
using vxjson::JSONValue;

// The reply to a sensor file's upload: the stored file's id, as a text.
struct fileCreatedReply {
  // Held as text though CreateFile returns a number: uploadFile converts it with to_string, so an
  // id of 17 is answered as {"file_id": "17"}.
  std::string FileID;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("file_id", &fileCreatedReply::FileID)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"file_id", "The stored file's id", "17"}}); }
};

constexpr std::string_view kImportedClash =
    "The specified bundle name clashes with the imported sensor bundle naming convention";
constexpr std::string_view kNotFound = "Bundle not found.";
// Answered with 400 by sensorBundleChecks, so both setting and removing a direct bundle are
// refused while the sensor has a policy.
constexpr std::string_view kUnderPolicy =
    "bundle of sensor in a group with an assigned policy must be managed via the policy";

// A plain prefix match, case included. saveBundle tests the name sent; updateBundle tests both the
// name sent and the one stored, so an imported bundle can neither be created by hand nor edited.
bool isImportedName(std::string_view name) { return name.starts_with(brobundle::kImportedPrefix); }

// A refusal of the bundle reader, or of the size limit: the client's file,
// answered with its text.
bool isBundleFault(const util::Error& err) {
  // An error outside this list is not blamed on the file: callers answer it as a conflict where
  // they test for one, otherwise as an internal failure. A new refusal in the reader must be added
  // here, or the client gets a 500 without its text.
  return err.Is(bundlereader::ErrInvalidFileFormat) || err.Is(bundlereader::ErrNoBundleManifest) ||
         err.Is(bundlereader::ErrInvalidPackageMetadata) || err.Is(bundlereader::ErrNoPackages) ||
         err.Is(brobundle::ErrBundleFileTooLarge);
}

// The text of a bundle fault as a client reads it.
std::string faultText(const util::Error& err) {
  // An error that carries an HTTP status is written out with both parts, such as "code=400,
  // message=no manifest"; others give their message as it stands.
  if (const auto* h = err.As<webctx::HTTPError>()) return util::Sprintf("code=%d, message=%v", h->Code(), h->MessageText());
  return err.Message();
}

// The request's multipart form with the file part bounded one byte past
// the bundle limit; a larger file part is refused as too large.
struct BundleForm {
  // Borrowed from the multipart reader, not owned here. It stays null when the read failed, and
  // then error is set; callers must test it before taking a file or value.
  const web::Form* form = nullptr;
  bool tooLarge = false;
  std::optional<util::Error> error;
};
// Callers look at tooLarge first, then at the file. An oversized upload also leaves form null, so
// in the other order it would be answered as a missing file.
BundleForm readBundleForm(webctx::Context& c) {
  web::MultipartLimits limits;
  // With a limit of L bytes, a file of L + 1 still passes the reader and is refused by the store,
  // while one of L + 2 is stopped here with a 413. Both ways end in the same message to the
  // client.
  limits.max_file_bytes = static_cast<uint64_t>(brobundle::kMaxBundleSize) + 1;
  // The total equals the limit of one file, so several parts together cannot take more temporary
  // space than a single bundle may.
  limits.max_total_file_bytes = limits.max_file_bytes;
  auto form = web::MultipartForm(c, limits);
  BundleForm out;
  if (form) {
    out.form = *form;
    return out;
  }
  const auto* h = form.error().As<webctx::HTTPError>();
  // Other failures of the reader, such as a body that is not multipart, leave this false and end
  // as "Invalid form file".
  out.tooLarge = h && h->Code() == 413;
  out.error = form.error();
  return out;
}

// The form file opened for reading.
util::Result<std::unique_ptr<fileapi::Reader>> openFormFile(const web::FormFile& f) {
  // An empty path means that the part's bytes are in f.data rather than in a temporary file, so
  // they are read from memory. Callers see the same reader type in both cases.
  if (f.path.empty()) return std::unique_ptr<fileapi::Reader>(std::make_unique<fileapi::StringReader>(f.data));
  auto opened = fileapi::Default()->Open(f.path.string());
  if (!opened) return util::Fail(opened.error());
  return std::unique_ptr<fileapi::Reader>(std::move(*opened));
}

// Closes an opened form file on every way out.
struct ClosedOnExit {
  fileapi::Reader* r = nullptr;
  ~ClosedOnExit() {
    // The cast yields null for a reader that has no Close, and for a null r, so both are passed
    // over. The result of Close is dropped because the content has been read or given up by then.
    if (auto* c = dynamic_cast<fileapi::Closer*>(r)) (void)c->Close();
  }
};

}  // namespace

// ---- the bundle routes ---------------------------------------------------------------

util::Status SensorAPI::Impl::listBundles(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& store = *api.services_.Bundles;
  auto& db = *api.services_.DB;
  // The tenant comes from the session, not from the request. HasReference is not taken from the
  // store: it is looked up in the database, one query per listed bundle.
  std::vector<domain::Bundle> out = store.List(cc.GetSessionTenantID());
  for (auto& b : out) b.HasReference = db.BundleHasPolicyReference(b.ID);
  return replyRecord(c, 200, out);
}

// ":id" as a bundle id, or false after the reply 400 `text` (the text logged
// at WARN with `log`).
bool SensorAPI::Impl::parseBundleID(webctx::Context& c, std::string_view log, std::string_view text, int64_t& id,
                                    util::Status& reply) {
  // The log format must hold exactly one %v, which receives the parse error. The id is written
  // only on success and the reply only on failure, so a caller that gets false must return the
  // reply and leave the id alone.
  const std::string param = c.Param("id");
  auto parsed = parseInt64Literal(param);
  if (!parsed) {
    logctl::Warnf(log, util::Sprintf("parsing %q: invalid syntax", param));
    reply = httputil::BadRequest(c, text);
    return false;
  }
  id = *parsed;
  return true;
}

bool SensorAPI::Impl::readableBundle(webctx::Context& c, int64_t id, util::Status& reply) {
  // Shared by the detail, download and copy routes, which need only read access to the bundle.
  // Update and delete make their own call with other flags and the shared-edit right, so this
  // check must not stand in for theirs.
  auto v = tc::checkResourceTenantID(customContext(c), *api.services_.DB, false, "bundle", std::to_string(id), true,
                                     false);
  if (!v.error) return true;
  reply = replyHTTPError(c, *v.error);
  return false;
}

util::Status SensorAPI::Impl::getBundle(webctx::Context& c) {
  auto& db = *api.services_.DB;
  int64_t id = 0;
  // The id is parsed before the tenant check, and the check comes before the store is asked, so a
  // caller without access is refused before any bundle data is read.
  if (util::Status reply; !parseBundleID(c, "Failed to parse bundle id value: %v", "Invalid bundle id", id, reply))
    return reply;
  if (util::Status reply; !readableBundle(c, id, reply)) return reply;
  logctl::Debugf("GETTING bundle %v", id);
  // The tenant check does not replace this test: the bundle can be deleted between the two calls,
  // and then the store has nothing to return.
  auto b = api.services_.Bundles->Get(id);
  if (!b) return httputil::NotFound(c, kNotFound);
  b->HasReference = db.BundleHasPolicyReference(id);
  return replyRecord(c, 200, *b);
}

util::Status SensorAPI::Impl::getBundleFile(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseBundleID(c, "Failed to parse id value: %v", "Invalid bundle id.", id, reply))
    return reply;
  if (util::Status reply; !readableBundle(c, id, reply)) return reply;
  logctl::Debugf("Opening bundle %v", id);
  std::unique_ptr<fileapi::FsFile> file = api.services_.Bundles->OpenFileStream(id);
  if (!file) {
    logctl::Warnf("Failed to get bundle %v: not found", id);
    return httputil::NotFound(c, kNotFound);
  }
  // Headers have to be set before WriteHeader sends them. When Stat fails the download still goes
  // on, just without a length set here.
  if (auto info = file->Stat()) c.ResponseHeaders().Set("Content-Length", std::to_string(info->Size()));
  c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
  // Streamed as read: a bundle may be 100 MiB, and nothing holds it whole.
  std::array<char, 64 << 10> buf;
  // From here on the status 200 is out and can't be changed. A later read error is logged and
  // returned to the caller instead of being answered as a JSON error.
  util::Status outcome = c.WriteHeader(200);
  // One status drives the loop: a failed header or chunk write ends it, a read of 0 bytes is the
  // end of the file, and every way out reaches the Close below. With the 64 KiB buffer, a 100 MiB
  // bundle takes at least 1600 rounds.
  while (outcome) {
    auto n = file->Read(buf);
    if (!n) {
      logctl::Warnf("streaming bundle %v: %v", id, n.error());
      outcome = util::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    outcome = c.Write(std::string_view(buf.data(), *n));
  }
  (void)file->Close();
  return outcome;
}

util::Status SensorAPI::Impl::saveBundle(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& b = auditRecordOf(c);
  // Set before the form is read, so a refused or failed upload is recorded under the same action
  // as a successful one.
  b.ActionType(audit_type::BundleCreate);
  auto form = readBundleForm(c);
  if (form.tooLarge) return httputil::BadRequest(c, brobundle::ErrBundleFileTooLarge.Message());
  const web::FormFile* file = form.form ? form.form->File("file") : nullptr;
  if (!file) {
    // Two cases meet here: the form could not be read, which has its own error, or it was read but
    // has no part named "file", for which a text is supplied. Form may be null in this block, so
    // its values are read further down.
    logctl::Warnf("Failed to read file form value: %v",
                  form.error ? *form.error : util::Error("http: no such file"));
    return httputil::BadRequest(c, "Invalid form file");
  }
  const std::string name = form.form->Value("name");
  const std::string description = form.form->Value("description");
  std::string tenant = form.form->Value("tenantID");
  // The action that let the request through the guard tells whether the caller edits shared
  // bundles; the tenant check below decides with it which tenants may be named.
  const bool shared = matchedAction(c) == "edit_bundles_shared";
  // A tenant in the form must pass the check; an absent or empty one becomes the session's own.
  // After this block tenant is the value that is both audited and stored.
  if (!tenant.empty()) {
    if (auto refused = tc::checkCreatedTenantID(cc, tenant, shared)) return replyHTTPError(c, *refused);
  } else {
    tenant = cc.GetSessionTenantID();
  }
  {
    // The bundle's rules, before any of the form is kept (the store
    // assigns the id).
    domain::Bundle sent;
    // A throwaway record, filled only so that the rules of domain::Bundle apply to the form's
    // texts. Its id is skipped because none exists before Save.
    sent.Name = name;
    sent.Description = description;
    if (util::Status reply; !validRequest(c, sent, reply, {.skip = {"id"}})) return reply;
  }
  b.AddFormData("name", name);
  b.AddFormData("description", description);
  b.AddFormData("tenantID", tenant);
  b.AddFormData("file", file->filename);
  if (isImportedName(name)) {
    logctl::Warnf("The specified bundle name clashes with the imported sensor bundle naming convention: %v", name);
    return httputil::BadRequest(c, kImportedClash);
  }
  auto content = openFormFile(*file);
  if (!content) {
    logctl::Warnf("Failed to save bundle. Failed to open file stream from client: %v", content.error());
    return httputil::BadRequest(c, "Client failed to provide a file stream");
  }
  ClosedOnExit closing{content->get()};
  logctl::Debugf("Saving bundle: name=%v description=%v filename=%v", name, description, file->filename);
  // The user name goes along with the record. Save parses the content as well as storing it, so
  // faults in the uploaded file surface as its error and are sorted below.
  auto id = api.services_.Bundles->Save(name, description, tenant, file->filename, **content, cc.Username());
  if (!id) {
    logctl::Warnf("Failed to save bundle: %v", id.error());
    // File faults become 400 with their own text and conflicts 409 with the joined error unwrapped
    // to its message. What remains is a 500 without detail.
    if (isBundleFault(id.error())) return httputil::BadRequest(c, faultText(id.error()));
    if (id.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(id.error()).Message());
    // The cause may name paths or tables: it stays in the log.
    return replyInternal(c);
  }
  logctl::Infof("Successfully SAVED bundle: id=%v name=%v description=%v filename=%v", *id, name, description,
                file->filename);
  return replyRecord(c, 201, httputil::CreatedResp{*id});
}

namespace {

// Each field is optional so that "not sent" differs from "sent empty". An empty description passes
// the rules and clears the stored text, while an empty name fails them.
struct updateBundleRequest {
  std::optional<std::string> Name, Description, TenantID;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &updateBundleRequest::Name, OmitEmpty),
                          Field("description", &updateBundleRequest::Description, OmitEmpty),
                          Field("tenantID", &updateBundleRequest::TenantID, OmitEmpty));
  }
  // What is left out keeps its stored value; a name sent renames.
  static constexpr auto ValidationRules() {
    using namespace validate;
    using R = updateBundleRequest;
    // IfPresent lets an absent name pass. One that is sent needs at least one character and must
    // not be blank, so both "" and "   " are refused.
    return Rules(Rule("name", &R::Name, IfPresent, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &R::Description, IfPresent, Max(kMaxTextLength)));
  }
};

}  // namespace

util::Status SensorAPI::Impl::updateBundle(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  updateBundleRequest req;
  // The body is read and validated before the id is parsed, so a request wrong in both is answered
  // for its body.
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  int64_t id = 0;
  if (util::Status reply; !parseBundleID(c, "Failed to parse id value: %v", "Bad bundle id parameter", id, reply))
    return reply;
  const bool shared = matchedAction(c) == "edit_bundles_shared";
  // Two separate tenant questions: whether the caller may edit the bundle where it is now, and, in
  // the next step, whether it may be moved to the tenant sent. Passing one does not imply the
  // other.
  if (auto v = tc::checkResourceTenantID(cc, db, shared, "bundle", std::to_string(id), false, false); v.error)
    return replyHTTPError(c, *v.error);
  if (req.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *req.TenantID, shared)) return replyHTTPError(c, *refused);
  logctl::Debugf("Updating bundle: id=%v name=%q description=%q", id, req.Name.value_or(""),
                 req.Description.value_or(""));
  auto& store = *api.services_.Bundles;
  // May come back empty when the bundle is gone; the name test below then looks only at the name
  // sent, and Update reports the missing bundle as 404.
  const auto held = store.Get(id);
  if ((req.Name && isImportedName(*req.Name)) || (held && isImportedName(held->Name)))
    return httputil::BadRequest(c, kImportedClash);
  // The optional fields are handed over as they came, so the store can tell an omitted value from
  // an empty one. The specific errors are tested before the general ErrForbidden and ErrConflict,
  // so a duplicate name gets its own text.
  if (auto st = store.Update(id, req.Name, req.Description, req.TenantID, cc.Username(), nullptr); !st) {
    const auto& err = st.error();
    logctl::Warnf("Failed to update bundle %v: %v", id, err);
    if (err.Is(brobundle::ErrBundleNotExist)) return httputil::NotFound(c, "Bundle not found");
    if (err.Is(brobundle::ErrDuplicateName)) return httputil::Conflict(c, "Bundle name is in use");
    if (err.Is(domain::ErrForbidden)) return httputil::Forbidden(c, domain::UnwrapErrJoin(err).Message());
    if (err.Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(err).Message());
    return replyInternal(c);
  }
  logctl::Infof("Successfully UPDATED bundle: id=%v name=%q description=%q", id, req.Name.value_or(""),
                req.Description.value_or(""));
  return replyRecord(c, 200, messageReply{"OK"});
}

util::Status SensorAPI::Impl::copyBundle(webctx::Context& c) {
  auto& cc = customContext(c);
  // A copy creates a bundle, and is recorded as one.
  auditRecordOf(c).ActionType(audit_type::BundleCreate);
  int64_t id = 0;
  if (util::Status reply; !parseBundleID(c, "Failed to parse id value: %v", "Invalid bundle id.", id, reply))
    return reply;
  // Reading the source is enough to copy it. The right to edit shared bundles matters only for the
  // tenant that receives the copy.
  if (util::Status reply; !readableBundle(c, id, reply)) return reply;
  domain::CopyRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_bundles_shared";
  // Without a tenant in the request the copy goes to the session's tenant, not to that of the
  // source bundle.
  std::string tenant = cc.GetSessionTenantID();
  if (req.TenantID) {
    if (auto refused = tc::checkUpdatedTenantID(cc, *req.TenantID, shared)) return replyHTTPError(c, *refused);
    tenant = *req.TenantID;
  }
  auto made = api.services_.Bundles->Copy(id, req.NewName, tenant, "");
  if (!made) {
    // Conflicts are answered before the warning is logged, so a clash that the client can resolve
    // leaves no entry from here.
    if (made.error().Is(domain::ErrConflict))
      return httputil::Conflict(c, domain::UnwrapErrJoin(made.error()).Message());
    logctl::Warnf("Failed to copy bundle: %v", made.error());
    return replyInternal(c);
  }
  logctl::Infof("Successfully COPY bundle: id=%v name=%v new tenant=%v", id, req.NewName, tenant);
  return replyRecord(c, 201, httputil::CreatedResp{*made});
}

util::Status SensorAPI::Impl::deleteBundle(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auditRecordOf(c).ActionType(audit_type::BundleDelete);
  const std::string param = c.Param("id");
  auto id = parseInt64Literal(param);
  if (!id) {
    // Parsed here rather than through parseBundleID because this log line takes two values, the
    // raw parameter and the error.
    logctl::Warnf("Failed to parse id value %v: %v", param, util::Sprintf("parsing %q: invalid syntax", param));
    return httputil::BadRequest(c, "Invalid bundle id");
  }
  const bool shared = matchedAction(c) == "edit_bundles_shared";
  if (auto v = tc::checkResourceTenantID(cc, db, shared, "bundle", std::to_string(*id), false, true); v.error)
    return replyHTTPError(c, *v.error);
  logctl::Debugf("DELETING bundle: id=%v", *id);
  // A bundle already gone counts as deleted, so of two requests that both pass the tenant check
  // the slower one also gets 204.
  if (auto st = api.services_.Bundles->Delete(*id); !st && !st.error().Is(brobundle::ErrBundleNotExist)) {
    // A database constraint means that something still refers to the bundle. The caller can act on
    // that, so it is a 409 and logged only at debug level.
    if (isConstraintError(st.error())) {
      logctl::Debugf("Failed to delete bundle %v: %v", *id, st.error());
      return httputil::Conflict(c, "Bundle is in use");
    }
    logctl::Warnf("Failed to delete bundle %v: %v", *id, st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::uploadFile(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto& b = auditRecordOf(c);
  b.ActionType(audit_type::FileUpload);
  // The sensor the form was opened for: "/sensor/<uid>" once in "Referer".
  const std::string referer = c.RequestHeader("Referer");
  constexpr std::string_view marker = "/sensor/";
  const size_t at = referer.find(marker);
  std::string uid;
  // For "/ui/sensor/S1/files" the marker is found at 3, the rest starts at 3 + 8 = 11 as
  // "S1/files", and the cut at its first slash gives "S1". With two markers, as in
  // "/sensor/S1/sensor/S2", the sensor is ambiguous and uid stays empty, which is answered with
  // 400.
  if (at != std::string::npos && referer.find(marker, at + 1) == std::string::npos) {
    const std::string rest = referer.substr(at + marker.size());
    uid = rest.substr(0, rest.find('/'));
  }
  if (uid.empty()) return httputil::BadRequest(c, "Invalid or missing Referer header");
  b.AddDetail("UID", JSONValue(uid));
  // Besides allowing or refusing, the verdict carries the sensor's tenant. The file is recorded
  // under that one, not under the session's.
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_files_shared", uid, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  auto form = web::MultipartForm(c);
  const web::FormFile* file = form ? (*form)->File("file") : nullptr;
  if (!file) {
    logctl::Warnf("Failed to read file form value: %v", form ? util::Error("http: no such file") : form.error());
    return httputil::BadRequest(c, "A file must be specified");
  }
  b.AddFormData("file", file->filename);
  // The name must pass before it becomes part of the stored name below, which is used for saving
  // under the content path.
  if (auto st = pkg::zeek::ValidateInputFileName(file->filename); !st) return httputil::BadRequest(c, st.error().Message());
  auto content = openFormFile(*file);
  if (!content) {
    logctl::Warnf("Failed to open file stream from client: %v", content.error());
    return httputil::BadRequest(c, "Client failed to provide a file stream");
  }
  ClosedOnExit closing{content->get()};
  // The UID in front keeps files of the same name from different sensors apart: "networks.dat"
  // sent for S1 is stored as "S1_networks.dat".
  const std::string stored = util::Sprintf("%s_%s", uid, file->filename);
  // The content is saved and validated first and recorded after, so a file that fails validation
  // gets no database record.
  auto saved = filemgr::SaveAndValidate(db.Config().FileContentPath, **content, "input", stored, true);
  if (!saved) return translateError(c, saved.error());
  auto created = db.CreateFile("input", stored, "", cc.Username(), verdict.tenant, *saved);
  if (!created) return translateError(c, created.error());
  return replyRecord(c, 201, fileCreatedReply{std::to_string(created->ID)});
}

// ---- a sensor's direct bundle through the proxy --------------------------------------

namespace {

// The reply of the sensor's own bundle API.
util::Status replyBundle(webctx::Context& c, int status, std::string_view message, std::string_view diagnostics = {}) {
  JSONObject out = JSONObject::New();
  // Empty texts are left out of the object: a plain success has no "diagnostics" key, and a
  // failure with diagnostics alone has no "message".
  if (!message.empty()) out.Set("message", JSONValue(std::string(message)));
  if (!diagnostics.empty()) out.Set("diagnostics", JSONValue(std::string(diagnostics)));
  return replyJSON(c, status, JSONValue(std::move(out)));
}

}  // namespace

// The last step of both setting and removing a bundle, run after the database holds the new state.
// It starts the apply for the sensor and turns its status into 200 or 202.
util::Status SensorAPI::Impl::answerSensorApply(webctx::Context& c, const std::string& uid) {
  util::Status reply;
  // When no status comes back, applyForStatus has put the answer in reply, which must be returned
  // as it is.
  auto status = applyForStatus(c, uid, reply);
  if (!status) return reply;
  if (*status == cfg::ApplyStatusInProgress) {
    // A change still being applied is answered with 202, and Location tells the client where to
    // ask for the outcome.
    c.ResponseHeaders().Set("Location", proxy->syncStatusURL(c, uid));
    c.ResponseHeaders().Set("X-Info-Message", "The configuration change is being applied to the sensor");
    return replyBundle(c, 202, "pending");
  }
  return replyBundle(c, 200, "success");
}

// Returns the reply when the request is refused and nullopt when it may go on. The tenant is
// filled only in the second case, so callers must test the result before using it.
std::optional<util::Status> SensorAPI::Impl::sensorBundleChecks(webctx::Context& c,
                                                                const domain::SensorCatalogItem& sensor,
                                                                security::audit::ActionType type, std::string& tenant) {
  auto& b = auditRecordOf(c);
  // The action and UID are recorded before the checks, so a refused request still shows in the
  // audit which sensor it was for.
  b.ActionType(type);
  b.AddDetail("UID", JSONValue(sensor.UID));
  auto verdict = tc::checkSensorTenantID(customContext(c), *api.services_.DB,
                                         matchedAction(c) == "edit_sensors_shared", sensor.UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  // An unset policy and policy 0 both count as none. With a policy assigned the bundle belongs to
  // the policy, so a direct one is refused.
  if (sensor.PolicyID.value_or(0) != 0) return httputil::BadRequest(c, kUnderPolicy);
  tenant = verdict.tenant;
  return std::nullopt;
}

util::Status SensorAPI::Impl::putSensorBundle(webctx::Context& c, domain::SensorCatalogItem& sensor) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto& b = auditRecordOf(c);
  const bool dry = getDryRunSetting(c);
  std::string tenant;
  if (auto refused = sensorBundleChecks(c, sensor, audit_type::BundleCreate, tenant)) return *refused;
  // Two requests for one sensor would each link their bundle and delete
  // the other's: one at a time.
  KeyedMutex::Hold serial(sensorBundleWrites, sensor.ID);
  // Read while this sensor's lock is held, so it is the bundle that this request replaces. Read
  // earlier, it could name one that a parallel request has already exchanged.
  const int64_t previous = db.GetSensorDirectBundleID(sensor.ID);
  // The random tail keeps repeated uploads for one sensor apart, which matters because the old and
  // new bundles exist side by side until the link is changed. For S1 the name reads "uploaded:S1_"
  // followed by eight characters.
  const std::string name = "uploaded:" + sensor.UID + "_" + util::RandStr(8);
  auto form = readBundleForm(c);
  if (form.tooLarge) return httputil::BadRequest(c, brobundle::ErrBundleFileTooLarge.Message());
  const web::FormFile* file = form.form ? form.form->File("bundle") : nullptr;
  if (!file) {
    logctl::Warnf("Failed to read file form value: %v",
                  form.error ? *form.error : util::Error("http: no such file"));
    return httputil::BadRequest(c, "Invalid form file");
  }
  const std::string description = util::Sprintf("%s uploaded via vantrel-client", file->filename);
  b.AddFormData("bundle", file->filename);
  // A dry run has passed the tenant, policy and form checks by now but has not opened the content,
  // so its success says nothing about whether the bundle can be parsed.
  if (dry) return replyBundle(c, 200, "success");

  auto content = openFormFile(*file);
  if (!content) {
    logctl::Warnf("Failed to save bundle. Failed to open file stream from client: %v", content.error());
    return httputil::BadRequest(c, "Client failed to provide a file stream");
  }
  ClosedOnExit closing{content->get()};
  logctl::Debugf("Saving bundle: name=%v description=%v filename=%v", name, description, file->filename);
  auto& store = *api.services_.Bundles;
  auto id = store.Save(name, description, tenant, file->filename, **content, cc.Username());
  if (!id) {
    logctl::Warnf("Failed to save bundle: %v", id.error());
    if (isBundleFault(id.error())) return httputil::BadRequest(c, faultText(id.error()));
    return replyInternal(c);
  }
  // The new bundle is linked before the old one goes: a failed upload or
  // link leaves the sensor with the bundle it had.
  domain::SensorCatalogItem item;
  // Only the key, the user and the bundle are filled in, and SensorTags::Keep asks for the tags to
  // stay because this item carries none.
  item.UID = sensor.UID;
  item.UpdatedBy = cc.Username();
  item.BundleID = *id;
  if (auto st = db.UpdateSensor(item, domain::SensorTags::Keep); !st) {
    logctl::Errorf("Failed to link sensor bundle: %v", st.error());
    // The bundle just saved has no sensor pointing to it, so it is removed again. A failure of
    // this clean-up is only logged; the client is told about the link failure that caused it.
    if (auto del = store.Delete(*id); !del) logctl::Errorf("Failed to delete unlinked bundle %v: %v", *id, del.error());
    return replyBundle(c, 500, "", st.error().Message());
  }
  // Only bundles that were uploaded for a sensor or that it assigned itself go with the link. One
  // of another kind is merely unlinked and stays in the store, and 0 means there was none before.
  if (previous != 0 && (db.IsUploadedBundleID(previous) || db.IsSelfAssignedBundleID(previous)))
    if (auto st = store.Delete(previous); !st && !st.error().Is(brobundle::ErrBundleNotExist)) {
      logctl::Errorf("Failed to delete previous sensor bundle: %v", st.error());
      return replyInternal(c);
    }
  return answerSensorApply(c, sensor.UID);
}

util::Status SensorAPI::Impl::deleteSensorBundle(webctx::Context& c, domain::SensorCatalogItem& sensor) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const bool dry = getDryRunSetting(c);
  std::string tenant;
  // Recorded as a change of the sensor, not as a bundle deletion, since the bundle itself may stay
  // in the store.
  if (auto refused = sensorBundleChecks(c, sensor, audit_type::SensorCatalogUpdate, tenant)) return *refused;
  // The same lock set and key as in putSensorBundle, so an upload and a removal for one sensor
  // cannot interleave between reading the old bundle and deleting it.
  KeyedMutex::Hold serial(sensorBundleWrites, sensor.ID);
  const int64_t previous = db.GetSensorDirectBundleID(sensor.ID);
  // With no direct bundle there is nothing to undo, so a repeated removal succeeds without
  // touching the database or starting an apply.
  if (dry || previous == 0) return replyBundle(c, 200, "success");
  domain::SensorCatalogItem item;
  item.UID = sensor.UID;
  item.UpdatedBy = cc.Username();
  item.BundleID = 0;  // none, and from now on the server decides
  // The sensor lets go of the bundle before it is deleted. If this update fails, the old bundle is
  // still linked and still in the store.
  if (auto st = db.UpdateSensor(item, domain::SensorTags::Keep); !st)
    return replyBundle(c, 500, "", st.error().Message());
  if (db.IsSelfAssignedBundleID(previous) || db.IsUploadedBundleID(previous))
    if (auto st = api.services_.Bundles->Delete(previous); !st && !st.error().Is(brobundle::ErrBundleNotExist)) {
      logctl::Errorf("Failed to delete previous bundle: %v", st.error());
      return replyInternal(c);
    }
  return answerSensorApply(c, sensor.UID);
}

void SensorAPI::Impl::BindBundleHandlers() {
  // Without a bundle store there is nothing to list or keep: the rows stay
  // absent and the sensor paths answer as not served.
  if (!api.services_.Bundles) return;
  // Files a method under its slot name. The name must equal the Handler of a row in the route
  // table, since a row whose slot is unbound is not registered. The stored functions hold this, so
  // the Impl must outlive them.
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  bind("listBundles", &Impl::listBundles);
  bind("getBundle", &Impl::getBundle);
  bind("getBundleFile", &Impl::getBundleFile);
  bind("saveBundle", &Impl::saveBundle);
  bind("updateBundle", &Impl::updateBundle);
  bind("copyBundle", &Impl::copyBundle);
  bind("deleteBundle", &Impl::deleteBundle);
  // These two are filed with the proxy instead of the route slots because they belong to sensor
  // paths. They receive the sensor record as an argument and so do no lookup of their own.
  proxy->intercepts["putSensorBundle"] = [this](webctx::Context& c, domain::SensorCatalogItem& s) {
    return putSensorBundle(c, s);
  };
  proxy->intercepts["deleteSensorBundle"] = [this](webctx::Context& c, domain::SensorCatalogItem& s) {
    return deleteSensorBundle(c, s);
  };
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kBundlesBodies = Bodies().Add({
     {"listBundles", nullptr, {{200, SchemaOf<std::vector<domain::Bundle>>}}},
     {"getBundle", nullptr, {{200, SchemaOf<domain::Bundle>}}},
     {"updateBundle", SchemaOf<updateBundleRequest>, {{200, SchemaOf<messageReply>}}},
     {"copyBundle", SchemaOf<domain::CopyRequest>, {{201, SchemaOf<httputil::CreatedResp>}}},
     {.handler = "saveBundle",
      .replies = {{201, SchemaOf<httputil::CreatedResp>}},
      .form = {{"file"}, {"name", false}, {"description", false, false}, {"tenantID", false, false}}},
     {.handler = "uploadFile", .replies = {{201, SchemaOf<fileCreatedReply>}}, .form = {{"file"}}},
     {"deleteBundle", nullptr, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
