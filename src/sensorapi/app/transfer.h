// What the routes that move whole files (offline images, server backups)
// share: the full-disk test of a failure and a reply streamed from a file.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/webctx/webctx.h"

namespace tavrin::sensorapi::app {

// Whether a file operation on the chain (wrapped or joined) failed with
// "no space left on device".
bool IsNoSpace(const util::Error& e);


// 200 with the type and the length announced, then the reader's bytes in
// 64 KiB pieces. A read that fails on the way is logged under `what` and
// cuts the reply, so the client sees it short of its length; a client that
// went away ends it quietly.
util::Status StreamReply(webctx::Context& c, std::string_view content_type, fileapi::Reader& r, int64_t size,
                         std::string_view what);

}  // namespace tavrin::sensorapi::app
