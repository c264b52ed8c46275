#include "offlineupdates/endpoint.h"

#include <array>

#include "domain/errors.h"
#include "lib/fileapi/hash.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "offlineupdates/imagemgr.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::offlineupdates {

namespace {

constexpr std::array<std::string_view, 2> kSuffixes = {".der", "ngs_offline_archives.tar"};
constexpr std::string_view kStandardMessage = "An error occurred. Check the application logs for details.";

util::Status Fail(webctx::Context& c, int status, std::string_view message) {
  httputil::ErrorResp body;
  body.Message = std::string(message);
  body.Title = std::string(message);
  return c.JSON(status, body.ToJSON());
}

}  // namespace

std::string TransformPath(std::string_view path) {
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  fileapi::StringReader r(p);
  // Hashing a text held in memory cannot fail.
  const std::string h = util::ToUpper(fileapi::HexSHA256(&r).value());
  // Formatted: GCC 12 warns falsely about the insert that concatenating
  // the pieces inlines (-Wstringop-overflow).
  return util::Sprintf("%s/%s/%s.DAT", h.substr(0, 1), h.substr(1, 2), h.substr(4, 26));
}

util::Status GetOfflineUpdateFile(domain::ImageMgrRepo& db, webctx::Context& c) {
  auto mgr = ProcessImageMgr();
  if (!mgr) {
    logctl::Errorf("getOfflineUpdateFile: image manager not initialized");
    return Fail(c, 500, kStandardMessage);
  }
  auto decoded = util::PercentDecode(c.Path());
  if (!decoded) {
    logctl::Errorf("getOfflineUpdateFile: malformed path %q: %v", c.Path(), decoded.error());
    return Fail(c, 400, "malformed request path");
  }
  std::string path = std::move(*decoded);
  if (path.size() < 4 || !path.starts_with("/v1/")) {
    logctl::Errorf("getOfflineUpdateFile: path didn't start with /v1");
    return Fail(c, 500, kStandardMessage);
  }
  bool suffixed = false;
  for (auto s : kSuffixes) suffixed = suffixed || path.ends_with(s);
  if (!suffixed) path += kSuffixes[0];
  const std::string mapped = TransformPath(path);
  logctl::Debugf("getOfflineUpdateFile: path %v, obfuscated %v", path, mapped);

  auto image = db.GetEnabledImageMetadata();
  if (!image) {
    if (image.error().Is(domain::ErrNotFound)) return Fail(c, 404, "no active offline image found");
    logctl::Errorf("db error fetching active backup image: %s", image.error().Message());
    return Fail(c, 500, kStandardMessage);
  }
  logctl::Debugf("getOfflineUpdateFile: meta %v, path %v, obfuscated %v", image->Name, path, mapped);
  auto content = mgr->GetFileContent(image->Name, mapped);
  if (!content) {
    if (content.error().Is(ErrNotFound))
      return Fail(c, 404, util::Sprintf("%s not found within offline update image", path));
    if (content.error().Is(ErrNoImage)) return Fail(c, 404, "no offline update image loaded");
    logctl::Errorf("getOfflineUpdateFile failed reading %s: %v", path, content.error());
    return Fail(c, 500, kStandardMessage);
  }
  logctl::Debugf("getOfflineUpdateFile: returning fileContent");
  const auto size = static_cast<uint64_t>((*content)->Size());
  // The connection pulls the file after this returns, so a download holds
  // no handler thread of the sensor-link server (which also admits the
  // links). The length goes out first: a reply cut short by a failed read
  // closes the connection, so the sensor sees the file is incomplete; the
  // stream is closed when the last byte went out or the sensor went away.
  c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
  if (auto st = web::SendReader(c, 200, std::move(*content), size); !st)
    logctl::Errorf("getOfflineUpdateFile failed sending %s: %v", path, st.error());
  // A failed send means the sensor went away; there is no one to answer.
  return util::Ok();
}

void RegisterQvsEndpoints(web::App& app, domain::ImageMgrRepo& db, bool single_sensor) {
  if (single_sensor) return;
  auto h = [&db](webctx::Context& c) { return GetOfflineUpdateFile(db, c); };
  app.GET("/v1/repository/*", h);
  app.GET("/v1/pextar/*", h);
}

}  // namespace tavrin::offlineupdates
