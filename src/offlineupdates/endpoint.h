// The offline content endpoint of the sensor-link server: sensors that
// update from this server fetch their repository files ("/v1/repository/*")
// and operating-system files ("/v1/pextar/*") from the enabled offline
// image. Every path maps to a fixed hashed name inside the image; the file
// is streamed from the process-wide image manager.
#pragma once

#include <string>
#include <string_view>

#include "domain/repo.h"
#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::web {
class App;
}

namespace tavrin::offlineupdates {

// The file inside an image that serves `path`: with H the upper-case hex
// SHA-256 of the path ("/" put in front when missing), H[0] "/" H[1..2] "/"
// H[4..29] ".DAT" (the fourth digit is not used).
std::string TransformPath(std::string_view path);

// Answers one content request from the image enabled in `db`.
util::Status GetOfflineUpdateFile(domain::ImageMgrRepo& db, webctx::Context& c);

// GET "/v1/repository/*" and "/v1/pextar/*" on the sensor-link server; in
// single-sensor mode nothing. `db` outlives the app.
void RegisterQvsEndpoints(web::App& app, domain::ImageMgrRepo& db, bool single_sensor);

}  // namespace tavrin::offlineupdates
