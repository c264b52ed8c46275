// GET "/timezones": the zones the web UI builds a schedule's recurrence
// from, as the compiled-in "tzinfo.json" lists them (written by
// scripts/make-tzinfo.py from the time-zone database).
#include <array>
#include <mutex>
#include <optional>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "web/middleware.h"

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

// The resource is read-only, so its encoded reply is made once.
struct encodedTimezones {
  std::once_flag once;
  util::Result<std::string> text = util::Fail("not read");
};
encodedTimezones& cached() {
  static encodedTimezones c;
  return c;
}

const util::Result<std::string>& readTimezones() {
  auto& c = cached();
  std::call_once(c.once, [&c] {
    try {
      vxjson::JSONValue list;
      loadJSONResource(kTimezones, list);
      c.text = encodeTimezones(list);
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
  std::array<std::optional<std::string>, 11> bytes;  // none: the level failed
};

const std::string* gzipped(int level, const std::string& text) {
  static gzippedTimezones g;
  if (level < -1 || level > 9) return nullptr;
  const size_t i = static_cast<size_t>(level + 1);
  std::call_once(g.once[i], [&] {
    if (auto z = web::GzipBytes(text, level))
      g.bytes[i] = std::move(*z);
    else
      logctl::Warnf("%s: kept uncompressed: %v", kTimezones, z.error());
  });
  return g.bytes[i] ? &*g.bytes[i] : nullptr;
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
  if (const auto* policy = web::CompressionFor(c, ctx::DefaultJSONContentType(), text->size()))
    if (const std::string* z = gzipped(policy->level, *text)) {
      c.ResponseHeaders().Set("Content-Encoding", "gzip");
      return ctx::ReplyJSONText(c, 200, *z);
    }
  return ctx::ReplyJSONText(c, 200, *text);
}

}  // namespace tavrin::sensorapi::app
