#include "sensorapi/configuration/sensordriver/sensordriver.h"

#include <boost/url/parse.hpp>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::sensorapi::configuration::sensordriver {

util::Result<URL> ParseURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return util::Fail(util::Sprintf("parse %q: %v", text, u.error().message()));
  URL out;
  out.Path = std::string(u->path());
  out.RawQuery = std::string(u->encoded_query());
  return out;
}

util::Status DecodeInto(const HTTPResponse* r, const Targets& t) {
  if (t.count == 0) return util::Ok();
  int which = httpforwarder::detail::ChooseTarget(r, t.first.has_value(), t.second.has_value(), t.count == 2);
  if (which == 1) return t.first->Decode(r->Body);
  if (which == 2) return t.second->Decode(r->Body);
  return util::Ok();
}

void EncodeJSON(vxjson::Writer& w, const FileResponsePayload& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.Name);
  w.Key("content");
  w.String(util::Base64Encode(p.Content));
  w.EndObject();
}

void DecodeJSON(const vxjson::JSONValue& j, FileResponsePayload& p, vxjson::DecodeContext& c) {
  if (j.IsNull()) return;
  const auto* o = j.object_if();
  if (!o) return c.Mismatch(j, "FileResponsePayload");
  for (const auto& [k, v] : *o) {
    if (util::EqualFold(k, "name")) {
      if (const auto* s = v.string_if())
        p.Name = *s;
      else if (!v.IsNull())
        c.Mismatch(v, "string");
    } else if (util::EqualFold(k, "content")) {
      if (v.IsNull()) continue;
      const auto* s = v.string_if();
      if (!s) {
        c.Mismatch(v, "[]uint8");
        continue;
      }
      auto bytes = util::Base64Decode(*s);
      if (!bytes) {
        c.Fail(bytes.error());
        continue;
      }
      p.Content = std::move(*bytes);
    }
  }
}

VXJSON_DEFINE_OUT_OF_LINE_CODEC(DownloadBroBundleResponse);

util::Status CheckFileMethod(std::string_view method) {
  if (method == "POST" || method == "PUT") return util::Ok();
  return util::Fail(util::Sprintf("unsupported http method for sending files %q", method));
}

}  // namespace tavrin::sensorapi::configuration::sensordriver
