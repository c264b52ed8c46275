// Inline file contents of a configuration change: which file-valued keys may
// carry their text inline, the check of that text for its store, and the
// storing of it as a file whose id the key then holds.
#include <charconv>

#include "domain/config.h"
#include "domain/defaultmeta.h"
#include "domain/filestores.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/yara.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/vxjson/schema.h"
#include "pkg/zeek/collections.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"

namespace tavrin::sensorapi::app {

namespace {

// The key's value as a stored file id when it is one (a number, or the text
// of one), 0 otherwise.
int64_t FileIDOf(const vxjson::JSONValue& v) {
  // An integer is taken as it stands, zero and negative values included; callers read 0 as "no
  // file id".
  if (const auto* i = v.int64_if()) return *i;
  // A fraction is cut off towards zero: 12.9 gives 12, while 0.5 gives 0 and so counts as no id.
  if (const auto* d = v.float64_if()) return static_cast<int64_t>(*d);
  std::string text;
  if (const auto* s = v.string_if()) text = *s;
  if (const auto* n = v.number_if()) text = *n;
  if (text.empty()) return 0;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must take up the whole text: "12" gives 12, but "12a", " 12", "+12" and a number
  // too large for int64_t give 0.
  return ec == std::errc() && p == text.data() + text.size() ? out : 0;
}

}  // namespace

util::Result<std::string> SensorAPI::Impl::validateFileContent(const std::string& store, const std::string& uid,
                                                               std::string content) {
  // Text for any other store passes unchecked; the two stores named here have a content check of
  // their own.
  if (store != "zorpapcap" && store != "yara") return content;
  if (store == "yara") {
    // The manifest serves as the check and the log line; the text itself goes back unchanged.
    fileapi::StringReader r(content);
    auto manifest = domain::ExtractYaraRuleset(r);
    if (!manifest) return util::Fail(util::Errorf("failed to validate YARA ruleset: %w", manifest.error()));
    logctl::Debugf("YARA ruleset %s validated (contained %d files)", manifest->Name, manifest->Files.size());
    return content;
  }
  std::shared_ptr<const vxjson::Schema> schema;
  if (!uid.empty()) {
    auto s = api.services_.DB->GetSensorZPCAPSchema(uid);
    if (!s) return util::Fail(s.error());
    // A known sensor without a schema is refused and does not fall back to the default one, which
    // is for an empty uid.
    if (!s->Schema) return util::Fail(util::Sprintf("sensor %v does not currently have a schema defined", uid));
    schema = s->Schema;
  } else {
    // The empty deleter keeps the pointer from freeing the schema, which belongs to the defaults.
    schema = std::shared_ptr<const vxjson::Schema>(&domain::Defaults().ZpcapJSONSchema, [](const vxjson::Schema*) {});
  }
  auto report = schema->ValidateBytes(content);
  // The messages are looked at before the status, so a client gets the list of violations, one per
  // line, where there is one.
  if (!report.messages.empty()) {
    std::string text = "Invalid zorpapcap file contents:";
    for (const auto& m : report.messages) text += "\n" + m;
    return util::Fail(text);
  }
  if (!report.status) return util::Fail(report.status.error());
  return content;
}

std::optional<util::Error> SensorAPI::Impl::validateFiles(const std::string& uid,
                                                          std::map<std::string, std::string>& contents,
                                                          const vxjson::JSONObject& config, bool strict) {
  auto& db = *api.services_.DB;
  for (auto& [key, text] : contents) {
    const auto info = domain::GetStoreInfo(key);
    if (info.StoreName.empty()) return util::Error(util::Sprintf("Unknown file-contents - %v", key));
    if (!info.InDetail) return util::Error(util::Sprintf("Disallowed file-contents - %v", key));
    // With strict, a key may not be in the configuration at all beside its inline text. Without
    // it, a value that is no file id is let through: "" or 0 passes, "17" is refused.
    if (const auto* v = config.Find(key); v && (strict || FileIDOf(*v) != 0))
      return util::Error(util::Sprintf("Conflicting configuration and file-contents - %v", key));
    auto checked = validateFileContent(info.StoreName, uid, text);
    if (!checked) return checked.error();
    // The caller's map is changed in place, so persistFileContents stores the text as the check
    // returned it.
    text = std::move(*checked);
  }
  // The sensor's own tenant, or "shared"/"ALL" files, may be referenced.
  std::optional<std::string> tenant;
  if (!uid.empty())
    if (auto t = db.GetSensorTenantIDByUID(uid)) tenant = *t;
  for (const auto& [key, value] : config) {
    const auto info = domain::GetStoreInfo(key);
    const int64_t id = FileIDOf(value);
    if (info.StoreName.empty() || id == 0) continue;
    // These stores take inline text alone. persistFileContents later puts ids under the same keys,
    // so this check has to run before it: a configuration already filled in would be refused here.
    if (info.InDetail)
      return util::Error(
          util::Sprintf("Contents for %v must be specified inline, not by file reference", info.PropName));
    // What follows the prefix is the file's name: "input-file-id.hosts.txt" is checked as
    // "hosts.txt". The substr needs a key no shorter than the prefix.
    if (info.StoreName == "input")
      if (auto st = pkg::zeek::ValidateInputFileName(std::string_view(key).substr(std::string_view("input-file-id.").size()));
          !st)
        return st.error();
    if (info.StoreName == "ca-bundles")
      if (auto st = pkg::zeek::ValidateCABundleName(std::string_view(key).substr(std::string_view("ca-bundle-file-id.").size()));
          !st)
        return st.error();
    auto file = db.GetFileInfo(id);
    auto storeName = file ? db.GetFileStoreName(file->StoreID) : util::Result<domain::FileStoreName>(util::Fail("no file"));
    const std::string owner = file ? file->TenantID.value_or("") : "";
    // A missing file, an unreadable store name and a file of a foreign tenant get the same reply,
    // so it does not tell which of them applied.
    if (!file || !storeName || (tenant && owner != *tenant && owner != "shared" && owner != "ALL"))
      return util::Error(util::Sprintf("Unknown %v - %v", info.PropName, id));
    if (*storeName != info.StoreName)
      return util::Error(util::Sprintf("Wrong file store %v for property %v", *storeName, key));
  }
  return std::nullopt;
}

util::Status SensorAPI::Impl::persistFileContents(const std::string& user, const std::string& tenant,
                                                  const std::map<std::string, std::string>& contents,
                                                  vxjson::JSONObject& config) {
  auto& db = *api.services_.DB;
  for (const auto& [key, text] : contents) {
    const auto info = domain::GetStoreInfo(key);
    if (info.StoreName.empty()) return util::Fail(util::Sprintf("File Store %v: not found", key));
    fileapi::StringReader r(text);
    auto saved = filemgr::SaveAndValidate(db.Config().FileContentPath, r, info.StoreName, info.DefaultName, true);
    // A failure ends the loop at once; files stored for earlier keys stay, and the configuration
    // already holds their ids.
    if (!saved) return util::Fail(saved.error());
    auto file = db.CreateFile(info.StoreName, info.DefaultName, "Uploaded via sensor catalog item update", user,
                              tenant, *saved);
    if (!file) return util::Fail(file.error());
    // The id is set as text, 42 as "42", a form FileIDOf reads back as 42.
    config.Set(key, vxjson::JSONValue(std::to_string(file->ID)));
  }
  return util::Ok();
}

}  // namespace tavrin::sensorapi::app
