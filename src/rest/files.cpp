// The file manager: uploads into a named store, property changes, the
// stored record and the stored content.
#include <array>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/config.h"
#include "domain/files.h"
#include "domain/repo.h"
#include "domain/suricata.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/trace/trace.h"
#include "lib/util/gofmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/record.h"
#include "pkg/zeek/collections.h"
#include "rest/impl.h"
#include "security/audit/builder.h"
#include "sensorapi/app/fileinfo.h"
#include "sensorapi/app/helpers.h"
#include "web/multipart.h"

namespace tavrin::rest {

namespace {

using sensorapi::app::InfoOf;
using sensorapi::app::matchedAction;

// The stores the server fills itself.
bool ServerOwned(std::string_view store) { return store == "exporter-icon" || store == "sensor-metadata"; }

// Only createFile answers with this text; patchFileProps names the file id when it refuses a
// change to a shared file.
constexpr std::string_view kShareRefused = "user does not have permission to share the file";

// The path's ":fileId", or false after the reply 400.
bool FileIDParam(webctx::Context& c, int64_t& id, util::Status& reply) {
  // The id may be written in each base that ParseFileID reads, so "0x1F" and "31" name the same
  // file. A negative number parses too: no range is checked here.
  auto parsed = ParseFileID(c.Param("fileId"));
  if (!parsed) {
    reply = httputil::BadRequest(c, util::Sprintf("Invalid file ID: %v", parsed.error()));
    return false;
  }
  id = *parsed;
  return true;
}

// The name that createFile and patchFileProps hand to the database as the acting user; empty when
// the request carries no context.
std::string SessionUser(webctx::Context& c) {
  auto* cc = ctx::From(c);
  return cc ? cc->Username() : std::string();
}

// Without a request context the answer is no, so the handlers refuse instead of going on with an
// unknown user.
bool Authorized(webctx::Context& c, std::string_view tenant) {
  auto* cc = ctx::From(c);
  return cc && cc->IsAuthorizedTenant(tenant);
}

// The upload as a file whose reading never holds it whole in memory.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenUpload(const web::FormFile& f) {
  // A form part with a path is opened from disk. One without a path has its bytes in f.data and is
  // wrapped as a file, its stat filled from the form's file name and the data's length.
  if (!f.path.empty()) {
    auto opened = fileapi::Default()->Open(f.path.string());
    if (!opened) return util::Fail(opened.error());
    return std::unique_ptr<fileapi::FsFile>(std::move(*opened));
  }
  fileapi::FileStat st;
  st.FileName = f.filename;
  st.FileSize = static_cast<int64_t>(f.data.size());
  auto reader = std::make_shared<fileapi::StringReader>(f.data);
  return std::unique_ptr<fileapi::FsFile>(std::make_unique<fileapi::BytesFile>(std::move(st), std::move(reader)));
}

// The body of a properties change: absent members stay as they are. A
// file's name and description are listed to every reader of its store:
// bounded as every listed name and text is (an upload's form values too).
struct FileProps {
  std::optional<std::string> Desc;
  std::optional<std::string> Name;

  template <class R = FileProps>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("desc", &R::Desc), Field("name", &R::Name));
  }
  template <class R = FileProps>
  static constexpr auto ValidationRules() {
    using namespace validate;
    // Upper bounds only. The naming rules of a store are applied by the handlers, because they
    // depend on the store the file belongs to.
    return Rules(Rule("desc", &R::Desc, IfPresent, Max(kMaxTextLength)),
                 Rule("name", &R::Name, IfPresent, Max(kMaxNameLength)));
  }
};

}  // namespace

// Stores an upload in a fixed order: form, length bounds, naming rules of the store, tenant,
// optional rewrite, content, record. Every check on the request itself stands before
// SaveAndValidate, the first step that writes content, and the record comes last because
// CreateFile needs the result of the save.
util::Status API::Impl::createFile(webctx::Context& c) {
  auto& sv = api.services_;
  const std::string store = c.Param("storeName");
  // 1.
  auto* audit = security::audit::RecordBuilderOf(c);
  if (audit)
    audit->ActionType(security::audit::ActionType::FileUpload).AddDetail("storeName", vxjson::JSONValue(store));
  // 2.
  auto upload = web::FormFileOf(c, "content");
  if (!upload) {
    logctl::Warnf("Did not get a file form value: %v", upload.error());
    // RefuseUnreadForm may have a reply of its own for this error and then that one goes out;
    // otherwise the general 400 below does.
    if (auto refused = web::RefuseUnreadForm(c, upload.error())) return *refused;
    return httputil::BadRequest(c, "file content error");
  }
  // 3.
  const std::string name = web::FormValue(c, "name");
  const std::string desc = web::FormValue(c, "desc");
  const std::string tenant_form = web::FormValue(c, "tenantID");
  if (audit) {
    audit->AddFormData("name", name);
    audit->AddFormData("desc", desc);
    // The audit gets the client's file name for the part, not its bytes. It may differ from the
    // name the file is stored under, which is the form value "name".
    audit->AddFormData("content", (*upload)->filename);
  }
  // 4. Checked before a byte of the upload is read.
  if (auto st = validate::Struct(FileProps{desc, name}); !st) return httputil::InvalidRequestData(c, st.error());
  if (store == "input") {
    if (auto st = pkg::zeek::ValidateInputFileName(name); !st) return httputil::BadRequest(c, st.error().Message());
  } else if (store == "ca-bundles") {
    if (auto st = pkg::zeek::ValidateCABundleName(name); !st) return httputil::BadRequest(c, st.error().Message());
  } else if (ServerOwned(store)) {
    // The store alone decides here: no action the user holds is looked at, so a user who may edit
    // and share files is refused as well.
    return httputil::Forbidden(c, util::Sprintf("Files cannot be uploaded to the %v store", store));
  }
  // 5.
  auto content = OpenUpload(**upload);
  if (!content) {
    logctl::Warnf("opening the upload %v: %v", (*upload)->filename, content.error());
    return httputil::BadRequest(c, "file content open error");
  }
  std::unique_ptr<fileapi::FsFile> file = std::move(*content);
  // Closes whatever file is current when the handler returns. It holds a reference to the
  // variable, not to the first file, so after the Suricata rewrite it closes the rewritten one.
  // The null test covers a return after the file was moved away. It is declared after the file and
  // so is destroyed before it.
  struct Closing {
    std::unique_ptr<fileapi::FsFile>& f;
    ~Closing() {
      if (f) (void)f->Close();
    }
  } closing{file};
  // 6.-7.
  auto* cc = ctx::From(c);
  // An empty "tenantID" counts as absent, and the session's tenant takes its place. Whichever is
  // chosen still has to pass both checks below.
  const std::string tenant = !tenant_form.empty() ? tenant_form : (cc ? cc->GetSessionTenantID() : std::string());
  // Must be tested apart from the tenant check: that one also lets ordinary readers through to
  // shared files, so on its own it would let them upload there too.
  if (tenant == "shared" && matchedAction(c) != "edit_files_shared") return httputil::Forbidden(c, kShareRefused);
  if (!Authorized(c, tenant)) return httputil::Forbidden(c, "user is not authorized for the tenant");
  // 8.
  if (store == "suricata-configuration-files") {
    // The rewrite takes over the file and its result replaces it, so the hash, the size and the
    // stored bytes are those of the rewritten content, not of the upload.
    auto rewritten = domain::AugmentSuricataModifierFileContent(name, std::move(file));
    if (!rewritten) return translateError(c, rewritten.error());
    file = std::move(*rewritten);
  }
  // 9. Hashed while it is copied into the content directory.
  auto saved = filemgr::SaveAndValidate(sv.DB->Config().FileContentPath, *file, store, name, true);
  // Refusals based on the content itself surface here, such as a CA bundle that holds no
  // certificate.
  if (!saved) return translateError(c, saved.error());
  // 10.
  auto created = sv.DB->CreateFile(store, name, desc, SessionUser(c), tenant, *saved);
  if (!created) return translateError(c, created.error());
  // 11.
  if (audit) audit->AddDetail("fileID", vxjson::JSONValue(created->ID));
  return ctx::ReplyRecord(c, 201, InfoOf(*created));
}

// Changes the name or description of a file. The path names only the file, so its store and tenant
// come from two lookups; the body is bound and checked before them, and a malformed request never
// reaches the database.
util::Status API::Impl::patchFileProps(webctx::Context& c) {
  auto& sv = api.services_;
  logctl::Debugf("patchFileProps");
  // 1.
  auto* audit = security::audit::RecordBuilderOf(c);
  if (audit) audit->ActionType(security::audit::ActionType::FileUpdate);
  int64_t id = 0;
  if (util::Status reply; !FileIDParam(c, id, reply)) return reply;
  if (audit) audit->AddDetail("fileID", vxjson::JSONValue(id));
  // 2.
  FileProps props;
  if (auto st = sensorapi::app::bindJSONBody(c, props); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    return httputil::BadRequest(c, util::Sprintf("Invalid file properties: %v", st.error()));
  }
  if (auto st = validate::Struct(props); !st) return httputil::InvalidRequestData(c, st.error());
  // 3.-4.
  auto file = sv.DB->GetFileInfo(id);
  if (!file) return translateError(c, file.error());
  auto store = sv.DB->GetFileStoreName(file->StoreID);
  if (!store) return translateError(c, store.error());
  if (audit) audit->AddDetail("storeName", vxjson::JSONValue(*store));
  // 5.
  if (*store == "input" && props.Name) {
    // Applied only when a name is sent, so changing just the description of an input file does not
    // put its present name to the test again.
    if (auto st = pkg::zeek::ValidateInputFileName(*props.Name); !st)
      return httputil::BadRequest(c, st.error().Message());
  } else if (ServerOwned(*store)) {
    return httputil::Forbidden(c, util::Sprintf("Cannot modify files in the %v store", *store));
  }
  // 6.-7.
  const std::string tenant = file->TenantID.value_or("");
  // The tenant is the one on the stored record, as the body cannot change it. As in createFile,
  // "shared" needs the sharing action in addition to the tenant check that follows.
  if (tenant == "shared" && matchedAction(c) != "edit_files_shared")
    return httputil::Forbidden(c, util::Sprintf("file %d is not accessible", id));
  if (!Authorized(c, tenant)) return httputil::Forbidden(c, util::Sprintf("file id %d isn't accessible", id));
  // 8.-9.
  auto updated = sv.DB->UpdateFile(id, SessionUser(c), props.Name, props.Desc);
  // Name and description went in as optionals, which keeps a member that was not sent apart from
  // one sent as "". An empty object therefore answers with the name and description as they were.
  if (!updated) return translateError(c, updated.error());
  return ctx::ReplyRecord(c, 200, InfoOf(*updated));
}

util::Status API::Impl::getFileInfo(webctx::Context& c) {
  logctl::Debugf("getFileInfo");
  int64_t id = 0;
  if (util::Status reply; !FileIDParam(c, id, reply)) return reply;
  auto file = api.services_.DB->GetFileInfo(id);
  if (!file) return translateError(c, file.error());
  // Reading asks for the tenant check only. No sharing action is needed for a shared file, unlike
  // in patchFileProps.
  if (!Authorized(c, file->TenantID.value_or("")))
    return httputil::Forbidden(c, util::Sprintf("file id %d isn't accessible", id));
  return ctx::ReplyRecord(c, 200, InfoOf(*file));
}

util::Status API::Impl::getFileContent(webctx::Context& c) {
  auto done = trace::Suricata.Func("getFileContent");
  // Ends the trace on every way out, including the early refusals. It refers to the local above
  // it, which outlives it because locals are destroyed in reverse order.
  struct Exit {
    std::function<void()>& f;
    ~Exit() { f(); }
  } exit{done};
  int64_t id = 0;
  if (util::Status reply; !FileIDParam(c, id, reply)) return reply;
  auto file = api.services_.DB->GetFileInfo(id);
  if (!file) return translateError(c, file.error());
  if (!Authorized(c, file->TenantID.value_or("")))
    return httputil::Forbidden(c, util::Sprintf("file id %d isn't accessible", id));
  auto content = api.services_.DB->GetFileContentReader(id);
  if (!content) return translateError(c, content.error());
  std::unique_ptr<fileapi::FsFile> reader = std::move(*content);
  // The type is written so, not "application/octet-stream": clients match it.
  c.ResponseHeaders().Set("Content-Type", "application/octet-string");
  // One 64 KiB buffer serves the whole download, so the memory used does not grow with the file.
  // With full reads, 150000 bytes go out as 65536, 65536 and 18928.
  std::array<char, 64 << 10> buf;
  // The status goes out before the first read. From here on a failure can no longer become an
  // error reply, only end the stream and be returned.
  util::Status outcome = c.WriteHeader(200);
  while (outcome) {
    auto n = reader->Read(buf);
    if (!n) {
      logctl::Warnf("streaming the content of file %d: %v", id, n.error());
      outcome = util::Fail(n.error());
      break;
    }
    // A read of zero bytes is the end of the content; an empty file ends here at once, after a 200
    // with no body. A failed write ends the loop through its condition.
    if (*n == 0) break;
    outcome = c.Write(std::string_view(buf.data(), *n));
  }
  (void)reader->Close();
  return outcome;
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kFileBodies = Bodies().Add({
     {.handler = "createFile",
      .replies = {{201, SchemaOf<sensorapi::app::apiFileInfo>}},
      .form = {{"content"}, {"name", false, false}, {"desc", false, false}, {"tenantID", false, false}}},
     {"patchFileProps", SchemaOf<FileProps>, {{200, SchemaOf<sensorapi::app::apiFileInfo>}}},
     {"getFileInfo", nullptr, {{200, SchemaOf<sensorapi::app::apiFileInfo>}}},
});

}  // namespace

}  // namespace tavrin::rest
