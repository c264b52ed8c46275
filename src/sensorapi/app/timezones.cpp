// GET "/timezones": the zones the web UI builds a schedule's recurrence
// from, as the compiled-in "tzinfo.json" lists them (written by
// scripts/make-tzinfo.py from the time-zone database).
#include <array>
#include <memory>
#include <mutex>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "web/middleware.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

namespace {

constexpr std::string_view kTimezones = "tzinfo.json";

// The list as clients read it, keys capitalised, in file order.
util::Result<std::string> encodeTimezones(const vxjson::JSONValue& list) {
  const auto* entries = list.array_if();
  if (!entries) return util::Fail(util::Errorf("%s: not a list", kTimezones));
  auto out = vxjson::JSONArray::New();
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto* e = (*entries)[i].object_if();
    if (!e) return util::Fail(util::Errorf("%s: entry %d is not an object", kTimezones, i));
    vxjson::JSONObject shown;
    shown.Set("City", vxjson::JSONValue(e->AsString("city")));
    shown.Set("Country", vxjson::JSONValue(e->AsString("country")));
    shown.Set("Timezone", vxjson::JSONValue(e->AsString("timezone")));
    out.Append(vxjson::JSONValue(std::move(shown)));
  }
  return vxjson::Encode(vxjson::JSONValue(std::move(out)));
}

// The resource is read-only, so its encoded reply is made once, and every
// request sends it from where it lies.
struct encodedTimezones {
  std::once_flag once;
  util::Result<std::shared_ptr<const std::string>> text = util::Fail("not read");
};
encodedTimezones& cached() {
  static encodedTimezones c;
  return c;
}

const util::Result<std::shared_ptr<const std::string>>& readTimezones() {
  auto& c = cached();
  std::call_once(c.once, [&c] {
    try {
      vxjson::JSONValue list;
      loadJSONResource(kTimezones, list);
      if (auto text = encodeTimezones(list))
        c.text = std::make_shared<const std::string>(std::move(*text));
      else
        c.text = std::unexpected(text.error());
    } catch (const webctx::HTTPError& e) {
      c.text = util::Fail(e.Internal() ? *e.Internal() : util::Error(e.MessageText()));
    }
  });
  return c.text;
}

// Its gzip form by zlib level (-1 … 9), made by the first request that
// asks for that level: compressing the same bytes on every request would
// cost the I/O thread far more than the reply itself.
struct gzippedTimezones {
  std::array<std::once_flag, 11> once;
  std::array<std::shared_ptr<const std::string>, 11> bytes;  // none: the level failed
};

std::shared_ptr<const std::string> gzipped(int level, const std::string& text) {
  static gzippedTimezones g;
  if (level < -1 || level > 9) return nullptr;
  const size_t i = static_cast<size_t>(level + 1);
  std::call_once(g.once[i], [&] {
    if (auto z = web::GzipBytes(text, level))
      g.bytes[i] = std::make_shared<const std::string>(std::move(*z));
    else
      logctl::Warnf("%s: kept uncompressed: %v", kTimezones, z.error());
  });
  return g.bytes[i];
}

}  // namespace

util::Status checkTimezonesResource() {
  const auto& text = readTimezones();
  if (!text) return util::Fail(util::Errorf("%s unreadable: %v", kTimezones, text.error()));
  return util::Ok();
}

util::Status SensorAPI::Impl::getTimezones(webctx::Context& c) {
  const auto& text = readTimezones();
  // Checked at start-up, so a request never meets it unreadable.
  if (!text) throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage), text.error());
  auto body = *text;
  if (const auto* policy = web::CompressionFor(c, ctx::DefaultJSONContentType(), body->size()))
    if (auto z = gzipped(policy->level, *body)) {
      c.ResponseHeaders().Set("Content-Encoding", "gzip");
      body = std::move(z);
    }
  // ReplyJSONText's reply, its body sent from where it lies.
  const auto* cc = ctx::From(c);
  c.ResponseHeaders().Set("Content-Type", cc && !cc->ContentType.empty() ? cc->ContentType : ctx::DefaultJSONContentType());
  if (auto st = c.WriteHeader(200); !st) return st;
  return web::WriteShared(c, std::move(body));
}

}  // namespace tavrin::sensorapi::app
