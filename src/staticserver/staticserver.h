// The web UI: the single-page application served from the zip archive
// compiled into the program (every path not in the archive answers with
// the application page), with a year of caching for content-hashed assets,
// and the environment script through which the server hands values to the
// UI before login ("/vantrelVars/public.js").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "staticserver/zipfs.h"

namespace tavrin::staticserver {

// Seconds a generated asset may be cached.
inline constexpr int64_t maxAge = 31536000;

// Whether the path's last element names a generated asset: a final ".jpg",
// ".woff" or ".woff2", or a hexadecimal content hash before ".js" or ".css".
bool matchGenerated(std::string_view path);

// The UI over the file system: a path in the archive goes to the asset
// handler (cache headers, then validators, ranges, "/index.html"
// redirected to "./", directories listed empty); any other path answers
// 200 with "/index.html" as "text/html".
webctx::Handler New(std::shared_ptr<const ZipFileSystem> fs);

// New over the embedded resource `name`. A missing archive ("unable to
// open zip file %v") or a damaged one ("unable to create zip reader %v") is
// logged and thrown (std::runtime_error): start-up stops.
webctx::Handler NewWithZipData(std::string_view name);
// The same over bytes the caller keeps alive.
util::Result<std::shared_ptr<ZipFileSystem>> newZipFS(std::string_view name, std::string_view bytes);

// The value the environment script hands to the UI, or an error (500).
using EnvGeneratorFunc = std::function<util::Result<vxjson::JSONValue>(webctx::Context&)>;

// GET handler of a script that sets window.vantrelVars[<key>] to the
// generator's value as indented JSON ("application/javascript").
webctx::Handler NewEnvHandler(std::string_view key_name, EnvGeneratorFunc generator);

}  // namespace tavrin::staticserver
