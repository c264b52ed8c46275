// GET "/timezones": the zones the web UI builds a schedule's recurrence
// from, as the compiled-in "tzinfo.json" lists them (written by
// scripts/make-tzinfo.py from the time-zone database).
#include <memory>
#include <mutex>

#include "lib/httputil/httputil.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/record.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/kept_replies.h"

namespace tavrin::sensorapi::app {

namespace {

constexpr std::string_view kTimezones = "tzinfo.json";

// One zone as clients read it, keys capitalised.
struct timezoneEntry {
  std::string City, Country, Timezone;

  template <class R = timezoneEntry>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("City", &R::City), Field("Country", &R::Country), Field("Timezone", &R::Timezone));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"City", "The zone's main city", "Berlin"},
                         {"Country", "Its country", "Germany"},
                         {"Timezone", "The zone's name in the time-zone database", "Europe/Berlin"}});
  }
};

// The list as clients read it, in file order.
util::Result<std::string> encodeTimezones(const vxjson::JSONValue& list) {
  const auto* entries = list.array_if();
  if (!entries) return util::Fail(util::Errorf("%s: not a list", kTimezones));
  std::vector<timezoneEntry> out;
  out.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto* e = (*entries)[i].object_if();
    if (!e) return util::Fail(util::Errorf("%s: entry %d is not an object", kTimezones, i));
    out.push_back({e->AsString("city"), e->AsString("country"), e->AsString("timezone")});
  }
  return vxjson::Encode(out);
}

// The resource is read-only, so its encoded reply is made once (its gzip
// forms too, by the first request asking for each level), and every request
// sends it from where it lies.
struct encodedTimezones {
  std::once_flag once;
  util::Result<std::shared_ptr<const KeptReplies::Body>> body = util::Fail("not read");
};
encodedTimezones& cached() {
  static encodedTimezones c;
  return c;
}

const util::Result<std::shared_ptr<const KeptReplies::Body>>& readTimezones() {
  auto& c = cached();
  std::call_once(c.once, [&c] {
    try {
      vxjson::JSONValue list;
      loadJSONResource(kTimezones, list);
      if (auto text = encodeTimezones(list))
        c.body = std::make_shared<const KeptReplies::Body>(std::move(*text));
      else
        c.body = std::unexpected(text.error());
    } catch (const webctx::HTTPError& e) {
      c.body = util::Fail(e.Internal() ? *e.Internal() : util::Error(e.MessageText()));
    }
  });
  return c.body;
}

}  // namespace

util::Status checkTimezonesResource() {
  const auto& text = readTimezones();
  if (!text) return util::Fail(util::Errorf("%s unreadable: %v", kTimezones, text.error()));
  return util::Ok();
}

util::Status SensorAPI::Impl::getTimezones(webctx::Context& c) {
  const auto& body = readTimezones();
  // Checked at start-up, so a request never meets it unreadable.
  if (!body) throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage), body.error());
  return replyKept(c, 200, **body);
}

namespace {

const bool kTimezonesBodies = Bodies().Add({
     {"getTimezones", nullptr, {{200, vxjson::SchemaOf<std::vector<timezoneEntry>>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
