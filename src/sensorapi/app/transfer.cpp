#include "sensorapi/app/transfer.h"

#include <cerrno>
#include <string>

#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logctl.h"

namespace tavrin::sensorapi::app {

bool IsNoSpace(const util::Error& e) {
  for (const auto& cause : e.Causes())
    if (IsNoSpace(cause)) return true;
  // With its causes searched, the first payload found is the node's own.
  const auto* p = e.As<fileapi::PathError>();
  return p && p->Errno == ENOSPC;
}

util::Status StreamReply(webctx::Context& c, std::string_view content_type, fileapi::Reader& r, int64_t size,
                         std::string_view what) {
  c.ResponseHeaders().Set("Content-Type", content_type);
  c.ResponseHeaders().Set("Content-Length", std::to_string(size));
  util::Status sent = c.WriteHeader(200);
  std::string buf(64 << 10, '\0');
  while (sent) {
    auto n = r.Read(buf);
    if (!n) {
      logctl::Errorf("%s: reading the reply's content: %v", what, n.error());
      break;
    }
    if (*n == 0) break;
    sent = c.Write(std::string_view(buf.data(), *n));
  }
  return util::Ok();
}

}  // namespace tavrin::sensorapi::app
