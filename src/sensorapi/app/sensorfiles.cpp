// A sensor's file-valued properties written through its own API paths
// ("/api/bro/intel", "/api/bro/input/<name>", "/api/ssl/ca-bundles/<name>",
// the Kafka schema, the packet-capture rule and key, the Suricata rule set
// and resources, the YARA rule set): the proxy hands the request here, the
// upload is checked and stored in the file store, the new file's id becomes
// the sensor's own value of the property, and the configuration manager
// pushes it. A deletion sets the value to the empty text the same way.
//
// The upload streams from the multipart reader's temporary file into the
// file store, hashed as it goes (an append streams the stored content
// first); only the YARA and packet-capture checks read a file whole.
#include <mutex>

#include "ctx/ctx.h"
#include "domain/config.h"
#include "domain/errors.h"
#include "domain/filestores.h"
#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/redact.h"
#include "pkg/zeek/collections.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/sensorwrites.h"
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

// Sent as X-Info-Message by finishSensorFileChange with the 200 as well as the 202, so a client
// also gets this text while the sensor is disconnected.
constexpr std::string_view kInfoApplying = "The configuration change is being applied to the sensor";

// The stored content followed by the upload, read as one stream.
class ChainReader final : public fileapi::Reader {
 public:
  // Holds references only, so both readers must outlive this one. uploadSensorFile keeps them as
  // earlier locals of the same function.
  ChainReader(fileapi::Reader& first, fileapi::Reader& second) : first_(first), second_(second) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    if (!firstDone_) {
      // A zero count is taken as the end of the first reader, so a caller needs to pass a buffer
      // with room in it. An error is returned at once and leaves firstDone_ unset, so the second
      // reader is not started after a failed read.
      auto n = first_.Read(buf);
      if (!n || *n > 0) return n;
      // The same call goes on to the second reader. Returning the zero here would look like the
      // end of the whole stream, and the upload would be cut off.
      firstDone_ = true;
    }
    return second_.Read(buf);
  }

 private:
  fileapi::Reader& first_;
  fileapi::Reader& second_;
  bool firstDone_ = false;
};

// Closes a reader on every way out.
struct ClosedOnExit {
  // May be null: uploadSensorFile passes the raw pointer of a unique_ptr that stays empty when
  // there is nothing to close. The pointer is not owned, so the guard is declared after its
  // unique_ptr and is destroyed, and so closes, before the file object goes away.
  fileapi::Closer* c = nullptr;
  ~ClosedOnExit() {
    if (c) (void)c->Close();
  }
};

// The text after `marker` in the request's whole path, which must hold the
// marker exactly once; the parser's refusal otherwise.
util::Result<std::string> afterMarker(std::string_view path, std::string_view marker, std::string_view notPath,
                                      std::string_view noName) {
  const size_t at = path.find(marker);
  // Searching again from at + 1 finds a second marker. "/api/bro/input/a/api/bro/input/b" is
  // refused here instead of giving the name "a/api/bro/input/b".
  if (at == std::string_view::npos || path.find(marker, at + 1) != std::string_view::npos)
    return util::Fail(util::Sprintf(notPath, path));
  // Everything after the marker is taken, slashes included, so "x/y" comes back whole. Each caller
  // has to validate the name or look it up before using it.
  std::string name(path.substr(at + marker.size()));
  if (name.empty()) return util::Fail(util::Sprintf(noName, path));
  return name;
}

}  // namespace

// Limits a name to 1 to 255 bytes without control characters, either kind of slash, or two dots in
// a row. The dot test is on the whole text, so "a..b" is refused as well as "../x", while
// "schema.tgz" and names with spaces pass.
bool IsStorableFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.find("..") != std::string_view::npos) return false;
  for (char ch : name) {
    // Plain char may be signed. Without the cast a byte of 0x80 or more could be negative, compare
    // below 0x20, and make names with UTF-8 letters fail.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '/' || ch == '\\') return false;
  }
  return true;
}

// Turns ".../api/bro/input/hosts.tsv" into "input-file-id.hosts.tsv". uploadSensorFile gets the
// name back by cutting at the first dot, so the prefix itself must stay free of dots.
util::Result<std::string> inputFileProperty(std::string_view path) {
  auto name = afterMarker(path, "/api/bro/input/", "not a bro input path: %s", "input file name not specified: %s");
  if (!name) return name;
  // The validator's text is passed on unchanged, and the handlers bound below send it as the body
  // of the 400.
  if (auto st = pkg::zeek::ValidateInputFileName(*name); !st) return util::Fail(st.error());
  return "input-file-id." + *name;
}

util::Result<std::string> caBundleFileProperty(std::string_view path) {
  auto name = afterMarker(path, "/api/ssl/ca-bundles/", "not a ca bundle path: %s", "ca bundle name not specified: %s");
  if (!name) return name;
  if (auto st = pkg::zeek::ValidateCABundleName(*name); !st) return util::Fail(st.error());
  return "ca-bundle-file-id." + *name;
}

// Unlike the two parsers above, this one does not build the property from the name. The name must
// be a key of the resource map, and the mapped property is returned, as "threshold.config" gives
// "suricata-threshold-file-id".
util::Result<std::string> suricataResourceProperty(std::string_view path) {
  auto name = afterMarker(path, "/api/upload/suricata/", "not a suricata upload path: %s",
                          "resource name not specified: %s");
  if (!name) return name;
  const auto& props = metadata::SuricataResourcePropMap();
  auto it = props.find(*name);
  if (it == props.end()) return util::Fail(util::Sprintf("Unrecognized Suricata resource name: %s", *name));
  return it->second;
}

// Gives nothing when the request may go on, otherwise the status of a reply already made, which
// the caller must return as it is. The flags are read from the live connection, so a disconnected
// sensor is refused whatever its settings.
std::optional<util::Status> SensorAPI::Impl::featureGate(webctx::Context& c, const std::string& uid, bool yara) {
  auto props = connectionOf(uid);
  // The two texts differ only in the final full stop, and the tests compare each of them exactly.
  if (!props) return httputil::HTTPMessage(c, 502, yara ? "Not connected to sensor" : "Not connected to sensor.");
  bool enabled = false;
  {
    // The flag is copied out in its own scope, so the lock is released before any reply is
    // written.
    std::shared_lock lock(props->Lock);
    enabled = yara ? props->YaraEnabled : props->ZpcapEnabled;
  }
  if (enabled) return std::nullopt;
  return httputil::HTTPMessage(c, 503,
                               util::Sprintf("The operation is not available because %s is not enabled on the sensor",
                                             yara ? "YARA" : "packet capture"));
}

// The shared last step of uploads and deletions: write the property for the sensor, apply it,
// complete the audit record and reply. An upload passes the new file's id as decimal text in value
// and as a number in fileID; a deletion passes "" and 0.
util::Status SensorAPI::Impl::finishSensorFileChange(webctx::Context& c, const std::string& uid,
                                                     const std::string& property, const std::string& value,
                                                     int64_t fileID) {
  auto& cc = customContext(c);
  auto& b = auditRecordOf(c);
  auto changed = api.services_.DB->AddSensorConfigByUID(uid, cc.Username(), JSONObject{{property, JSONValue(value)}});
  if (!changed) {
    // Missing metadata gets its own 503 carrying the initial query title, so a client can tell it
    // from the internal error that other failures are logged and answered with.
    if (changed.error().Is(domain::ErrNoMetadata))
      return replyJSON(c, 503, JSONValue(JSONObject{{"title", JSONValue(std::string(kInitialQuery))}}));
    logctl::Errorf("Failed to add sensor exceptions: %v", changed.error());
    return replyInternal(c);
  }
  // The changed values go through FilterBodyObj before they enter the audit record, and an empty
  // change adds no detail.
  if (!changed->empty()) b.AddDetail("updatedExceptions", JSONValue(vxjson::FilterBodyObj(*changed)));
  // A false result means that reply already holds the answer. The property has been written by
  // then, and the fileID detail below is added only when applying succeeded.
  if (util::Status reply; !applyForStatus(c, uid, reply)) return reply;
  b.AddDetail("fileID", JSONValue(fileID));
  // 200 stands when the sensor has no connection: the value is stored, but there is no sync to
  // follow. With a connection the reply becomes 202 and Location points to the sync status.
  int status = 200;
  if (auto props = connectionOf(uid)) {
    {
      // Held only to clear the pending data; released before the reply,
      // which a slow client could hold up, is written.
      std::unique_lock lock(props->Lock);
      props->RequestDataExceptions = JSONObject::New();
    }
    c.ResponseHeaders().Set("Location", proxy->syncStatusURL(c, uid));
    status = 202;
  }
  c.ResponseHeaders().Set("X-Info-Message", std::string(kInfoApplying));
  return replyJSON(c, status, JSONValue(JSONObject{{"message", JSONValue("ok")}}));
}

// Refusals come in a fixed order: tenant, feature gate, form, file name, content. Nothing is
// written to the file store or the configuration until all of them and the dry-run exit are
// passed. An empty gate means that the property depends on no sensor feature.
util::Status SensorAPI::Impl::uploadSensorFile(webctx::Context& c, domain::SensorCatalogItem& sensor,
                                               const std::string& property, std::string_view field,
                                               std::string_view nameParam, const FileGate& gate) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const auto info = domain::GetStoreInfo(property);
  auto& b = auditRecordOf(c);
  // Set before the checks, so the audit record of a refused upload also says which sensor and
  // store it was meant for.
  b.ActionType(audit_type::FileUpload);
  b.AddDetail("UID", JSONValue(sensor.UID));
  b.AddDetail("storeName", JSONValue(info.StoreName));
  // The tenant is checked before anything about the sensor is told.
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", sensor.UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  if (gate)
    if (auto refused = gate(c)) return *refused;

  web::MultipartLimits limits;
  // Zero or a negative limit keeps the reader's own defaults. Cast to unsigned, a negative value
  // would turn into a huge limit.
  if (api.services_.RequestSizeLimit > 0)
    limits.max_total_file_bytes = static_cast<uint64_t>(api.services_.RequestSizeLimit);
  auto form = web::MultipartForm(c, limits);
  const web::FormFile* file = form ? (*form)->File(field) : nullptr;
  if (!file) {
    logctl::Warnf("Did not get a file form value: %v", form ? util::Error("http: no such file") : form.error());
    // RefuseUnreadForm may have a more exact answer for a form that could not be read. If it has
    // none, or the form was read but lacks the field, the general 400 below is sent.
    if (!form)
      if (auto refused = web::RefuseUnreadForm(c, form.error())) return *refused;
    return httputil::BadRequest(c, "file content error");
  }
  b.AddFormData(std::string(field), file->filename);

  // The stored name: the path's own for the families, else the upload's
  // base name or the name parameter, else the store's default.
  std::string name;
  // Cutting at the first dot keeps later ones: "input-file-id.hosts2.tsv" has its first dot at
  // index 13, so the name is "hosts2.tsv". The upload's own file name is ignored for these two
  // families.
  if (property.starts_with("input-file-id.") || property.starts_with("ca-bundle-file-id."))
    name = property.substr(property.find('.') + 1);
  else if (!nameParam.empty())
    name = c.QueryParam(nameParam);
  else
    name = file->filename.substr(file->filename.find_last_of("/\\") == std::string::npos
                                     ? 0
                                     : file->filename.find_last_of("/\\") + 1);
  // Reached with an empty name when the query parameter is absent or empty, or when the upload's
  // file name is empty or ends in a slash. A store that has a name parameter does not fall back to
  // the upload's file name.
  if (name.empty()) name = info.DefaultName;
  // Checked after the name is settled, so path, query, upload and default names all pass the same
  // test.
  if (!IsStorableFileName(name)) return httputil::BadRequest(c, "invalid file name");

  // Exactly one of these two is set: upload for a part the form reader kept in memory, opened for
  // one it put into a temporary file.
  std::unique_ptr<fileapi::Reader> upload;
  std::unique_ptr<fileapi::FsFile> opened;
  if (file->path.empty()) {
    upload = std::make_unique<fileapi::StringReader>(file->data);
  } else {
    auto o = fileapi::Default()->Open(file->path.string());
    if (!o) return httputil::BadRequest(c, "file content open error");
    opened = std::move(*o);
  }
  ClosedOnExit closeUpload{opened.get()};
  fileapi::Reader& uploaded = opened ? static_cast<fileapi::Reader&>(*opened) : *upload;

  // An append to an input file the sensor has streams its stored content
  // first.
  std::unique_ptr<fileapi::FsFile> stored;
  // The request method decides here, not the handler that called. The store name is tested too, so
  // a POST to another store replaces its file and does not append to it.
  if (info.StoreName == "input" && c.Method() == "POST") {
    auto desired = db.GetSensorDesiredConfig(sensor.ID);
    if (!desired) {
      logctl::Errorf("GetSensorDesiredConfig failed for uid=%v: %v", sensor.UID, desired.error());
      return replyInternal(c);
    }
    // An id of 0 means that no file is set for the property, and the append then stores the upload
    // alone.
    if (const int64_t id = storedFileID(desired->Get(property)); id != 0) {
      auto r = db.GetFileContentReader(id);
      if (!r) {
        logctl::Errorf("Failed to query sensor %v %v file content: %v", sensor.UID, property, r.error());
        return util::Fail(r.error());
      }
      stored = std::move(*r);
    }
  }
  ClosedOnExit closeStored{stored.get()};
  // A reference cannot be null, so without stored content the chain is built over the upload
  // twice. It is not read in that case, because content below picks the upload itself.
  ChainReader chained(stored ? static_cast<fileapi::Reader&>(*stored) : uploaded, uploaded);
  fileapi::Reader& content = stored ? static_cast<fileapi::Reader&>(chained) : uploaded;

  // Only these checks read the file whole; the rest stream into the store.
  std::optional<fileapi::StringReader> whole;
  std::string held;
  if (info.StoreName == "yara" || info.StoreName == "zorpapcap") {
    auto all = fileapi::ReadAll(content);
    if (!all) return httputil::BadRequest(c, "file content error");
    auto checked = validateFileContent(info.StoreName, sensor.UID, std::move(*all));
    if (!checked) return httputil::BadRequest(c, checked.error().Message());
    // The text that validateFileContent returns is what gets stored, not the bytes as they were
    // uploaded.
    held = std::move(*checked);
    whole.emplace(held);
  }
  // A dry run stops after the checks above and before the first write, so it reports the same
  // refusals as a real upload up to this point. Whatever SaveAndValidate would refuse does not
  // show in it.
  if (getDryRunSetting(c)) return replyJSON(c, 200, JSONValue(JSONObject{{"message", JSONValue("ok")}}));

  // Once ReadAll has run, content is at its end, so the checked text must be the source or an
  // empty file would be saved.
  auto saved = filemgr::SaveAndValidate(db.Config().FileContentPath, whole ? *whole : content, info.StoreName, name,
                                        true);
  if (!saved) return translateError(c, saved.error());
  // Content first, then the record, then the property: a failure at either of the first two steps
  // leaves the sensor's value as it was.
  auto created = db.CreateFile(info.StoreName, name, util::Sprintf("Uploaded by %s via vantrel-client", cc.Username()),
                               cc.Username(), verdict.tenant, *saved);
  if (!created) return translateError(c, created.error());
  return finishSensorFileChange(c, sensor.UID, property, std::to_string(created->ID), created->ID);
}

// Only the sensor's value is emptied; the stored file and its record are not touched here.
util::Status SensorAPI::Impl::deleteSensorFile(webctx::Context& c, domain::SensorCatalogItem& sensor,
                                               const std::string& property, const FileGate& gate) {
  auto& cc = customContext(c);
  auto verdict =
      tc::checkSensorTenantID(cc, *api.services_.DB, matchedAction(c) == "edit_sensors_shared", sensor.UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  if (gate)
    if (auto refused = gate(c)) return *refused;
  // Comes before the audit details are set, so a dry-run deletion leaves them out, while a dry-run
  // upload has already added its own.
  if (getDryRunSetting(c)) return replyJSON(c, 200, JSONValue(JSONObject{{"message", JSONValue("ok")}}));
  auto& b = auditRecordOf(c);
  b.ActionType(audit_type::FileDelete);
  b.AddDetail("UID", JSONValue(sensor.UID));
  b.AddDetail("storeName", JSONValue(domain::GetStoreInfo(property).StoreName));
  return finishSensorFileChange(c, sensor.UID, property, "", 0);
}

// Fills the proxy's intercepts, keyed by operation name, with one upload and one delete handler
// for each row, plus the append for input files. A new file-valued property normally needs only a
// new row.
void SensorAPI::Impl::BindSensorFileHandlers() {
  using Parser = util::Result<std::string> (*)(std::string_view);
  struct Row {
    std::string_view upload, remove;
    Parser parse;          // the property from the path; none: `property`
    // Used only when parse is null; rows with a parser leave it empty.
    std::string_view property;
    std::string_view field;
    // The query parameter that names the stored file. Empty means that the name comes from the
    // path or from the upload.
    std::string_view nameParam;
    int gate;  // 0 none, 1 packet capture, 2 YARA
  };
  // Static because the handlers keep references to the rows and run long after this function has
  // returned.
  static const Row rows[] = {
      {"uploadInputFile", "deleteInputFile", &inputFileProperty, "", "file", "", 0},
      {"uploadIntelFile", "deleteIntelFile", nullptr, "intel-file-id", "file", "", 0},
      {"uploadKafkaSchema", "deleteKafkaSchema", nullptr, "kafka-file-id", "file", "file-name", 0},
      {"uploadZpcapRule", "deleteZpcapRule", nullptr, "zorpapcap-file-id", "file", "file-name", 1},
      {"uploadGCSKey", "deleteGCSKey", nullptr, "gcs-key-file-id", "file", "", 1},
      {"uploadCABundle", "deleteCABundle", &caBundleFileProperty, "", "bundle", "", 0},
      {"uploadSuricataRuleset", "deleteSuricataRuleset", nullptr, "suricata-file-id", "file", "filename", 0},
      {"uploadYaraRuleset", "deleteYaraRuleset", nullptr, "yara-file-id", "file", "filename", 2},
      {"uploadSuricataResource", "deleteSuricataResource", &suricataResourceProperty, "", "file", "file-name", 0},
  };
  for (const auto& row : rows) {
    // The property, or false after the parser's 400.
    auto property = [&row](webctx::Context& c, std::string& out, util::Status& reply) {
      // Rows without a parser have one fixed property, so their path is not examined and this step
      // cannot fail.
      if (!row.parse) {
        out = std::string(row.property);
        return true;
      }
      auto p = row.parse(c.Path());
      if (!p) {
        reply = httputil::BadRequest(c, p.error().Message());
        return false;
      }
      out = *p;
      return true;
    };
    // The gate is made per request because it needs that sensor's UID, which it copies. Code 0
    // gives an empty gate, which the upload and delete functions skip; 2 selects the YARA flag and
    // 1 the packet-capture flag.
    auto gateOf = [this, gate = row.gate](const domain::SensorCatalogItem& s) -> FileGate {
      if (gate == 0) return {};
      return [this, gate, uid = s.UID](webctx::Context& c) { return featureGate(c, uid, gate == 2); };
    };
    proxy->intercepts[std::string(row.upload)] = [this, &row, property, gateOf](webctx::Context& c,
                                                                                 domain::SensorCatalogItem& s) {
      std::string p;
      // The path is parsed before the tenant check, so a bad name gets its 400 whoever asks.
      if (util::Status reply; !property(c, p, reply)) return reply;
      return uploadSensorFile(c, s, p, row.field, row.nameParam, gateOf(s));
    };
    proxy->intercepts[std::string(row.remove)] = [this, property, gateOf](webctx::Context& c,
                                                                          domain::SensorCatalogItem& s) {
      std::string p;
      if (util::Status reply; !property(c, p, reply)) return reply;
      return deleteSensorFile(c, s, p, gateOf(s));
    };
  }
  // An append adds to the stored file; a single-sensor server has no
  // stored input files of its own to add to.
  proxy->intercepts["appendInputFile"] = [this](webctx::Context& c, domain::SensorCatalogItem& s) {
    // Parsed before the mode is looked at, so a bad name is a 400 on a single-sensor server too,
    // not a 501.
    auto p = inputFileProperty(c.Path());
    if (!p) return httputil::BadRequest(c, p.error().Message());
    if (api.services_.SingleSensorMode) return httputil::HTTPMessage(c, 501, "not implemented");
    // uploadSensorFile appends only because this request arrives as a POST; no argument tells it
    // to. The name parameter is empty since the name is taken from the property.
    return uploadSensorFile(c, s, *p, "file", "", {});
  };
}

}  // namespace tavrin::sensorapi::app
