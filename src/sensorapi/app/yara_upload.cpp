// The YARA rule-file upload: the files of one multipart form packed into one
// rule-set archive (the files, then "manifest.json" naming each file's
// namespace) and stored as a new file of the store "yara".
//
// The form's files stay in the temporary files the multipart reader wrote;
// the archive is written from them into a temporary file of the content
// directory, hashed as it is written, so memory stays flat whatever the
// upload's size, and two uploads share no temporary storage. That file is
// removed on every way out; one left by a crash is a stray of the content
// directory, which the file store's collector removes.
#include <set>

#include "ctx/ctx.h"
#include "domain/config.h"
#include "domain/repo.h"
#include "domain/yara.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/httputil/httputil.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/fileinfo.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "web/multipart.h"

namespace tavrin::sensorapi::app {

namespace {

constexpr std::string_view kArchiveName = "yara-single-sensor.tar.gz";
constexpr std::string_view kArchiveDesc = "Automated YARA ruleset for single sensor";
constexpr std::string_view kYaraStore = "yara";
constexpr size_t kMaxParts = 10000;

// The text between the field name's first ":" and the next one (or the
// end); without ":" the file's own name.
std::string NamespaceOf(std::string_view field, std::string_view filename) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::string(filename);
  std::string_view rest = field.substr(colon + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// A sensor unpacks the archive into one directory: an entry name must stay
// inside it and must not shadow the manifest.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == "manifest.json") return false;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '/' || ch == '\\') return false;
  }
  return true;
}

// Removes the file when it goes out of scope.
struct ArchiveTempFile {
  std::string path;
  ~ArchiveTempFile() {
    if (path.empty()) return;
    if (auto st = fileapi::Default()->Remove(path); !st) logctl::Warnf("removing %v: %v", path, st.error());
  }
};

}  // namespace

util::Status SensorAPI::Impl::addYaraRuleFiles(webctx::Context& c) {
  if (auto* audit = security::audit::RecordBuilderOf(c)) audit->ActionType(security::audit::ActionType::YaraCreate);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string tenant = cc.GetSessionTenantID();

  web::MultipartLimits limits;
  limits.max_parts = kMaxParts;
  if (api.services_.RequestSizeLimit > 0)
    limits.max_total_file_bytes = static_cast<uint64_t>(api.services_.RequestSizeLimit);
  auto form = web::MultipartForm(c, limits);
  if (!form) {
    logctl::Warnf("reading the yara rule files form: %v", form.error());
    return httputil::BadRequest(c, "unable to read multi-part form data for yara rule files");
  }

  // The files in the order the form carries them.
  domain::Manifest manifest;
  manifest.Name = std::string(kArchiveName);
  std::set<std::string, std::less<>> namespaces;
  for (const auto& [field, index] : (*form)->file_order) {
    const web::FormFile& f = (*form)->files.at(field)[index];
    if (!SafeEntryName(f.filename)) return httputil::BadRequest(c, util::Sprintf("invalid yara file name %q", f.filename));
    domain::ManifestFile entry;
    entry.Name = f.filename;
    if (f.path.empty()) {
      entry.Reader = std::make_shared<fileapi::StringReader>(f.data);
    } else {
      auto opened = fileapi::Default()->Open(f.path.string());
      if (!opened)
        return httputil::BadRequest(c, util::Sprintf("unable to open file %q - %q: %v", field, f.filename, opened.error()));
      (void)(*opened)->Close();
      entry.Filepath = f.path.string();
    }
    entry.Namespace = NamespaceOf(field, f.filename);
    if (!namespaces.insert(entry.Namespace).second)
      return httputil::BadRequest(c, util::Sprintf("yara namespaces must have unique names %q", entry.Namespace));
    entry.Size = static_cast<int64_t>(f.size);
    manifest.Files.push_back(std::move(entry));
  }

  const std::string dir = db.Config().FileContentPath;
  ArchiveTempFile archive;
  std::string hash;
  {
    auto out = fileapi::Default()->CreateTemp(dir, "yara-upload-");
    if (!out) {
      logctl::Errorf("uploading yara rule files failed to convert to manifest bytes: %v", out.error());
      return replyInternal(c);
    }
    archive.path = (*out)->Name();
    auto written = manifest.WriteTarGz(**out);
    auto closed = (*out)->Close();
    if (!written || !closed) {
      logctl::Errorf("uploading yara rule files failed to convert to manifest bytes: %v",
                     written ? closed.error() : written.error());
      return replyInternal(c);
    }
    hash = *written;
  }

  auto in = fileapi::Default()->Open(archive.path);
  if (!in) {
    logctl::Errorf("failed to add yara ruleset bytes to file manager: %v", in.error());
    return replyInternal(c);
  }
  auto saved = filemgr::SaveFileIfNotExist(dir, **in);
  (void)(*in)->Close();
  if (!saved) {
    logctl::Errorf("failed to add yara ruleset bytes to file manager: %v", saved.error());
    return replyInternal(c);
  }
  // The blob read back must be the archive written.
  if (saved->content.Hash != hash) {
    logctl::Errorf("failed to add yara ruleset bytes to file manager: %v",
                   util::Error(util::Sprintf("stored hash %s differs from the archive's %s", saved->content.Hash, hash)));
    return replyInternal(c);
  }
  auto created = db.CreateFile(std::string(kYaraStore), std::string(kArchiveName), std::string(kArchiveDesc),
                               cc.Username(), tenant, saved->content);
  if (!created) {
    logctl::Errorf("failed to add yara ruleset bytes to file manager: %v", created.error());
    return replyInternal(c);
  }
  apiFileInfo reply = InfoOf(*created);
  reply.TenantID.clear();
  return replyRecord(c, 201, reply);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kYaraUploadBodies = Bodies().Add({
     {.handler = "addYaraRuleFiles",
      .replies = {{201, SchemaOf<apiFileInfo>}},
      .form = {{"file", true, true,
                "A rule file. The form may hold any number, under any names: a name \"x:NS\" puts the file's rules "
                "in the namespace NS, any other the file's own name"}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
