#include "lib/httpforwarder/records.h"

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::httpforwarder {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void writeHeaders(vxjson::Writer& w, const HeaderMap& h) {
  w.BeginObject();
  for (const auto& [k, vs] : h) {
    w.Key(k);
    w.BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void writeBody(vxjson::Writer& w, const std::string& body) {
  if (body.empty()) w.Null();
  else w.String(Base64Encode(body));
}

util::Status readHeaders(const vxjson::JSONValue* v, HeaderMap& out) {
  if (!v || v->IsNull()) return util::Ok();
  const vxjson::JSONObject* o = v->object_if();
  if (!o) return util::Fail("Headers: not an object");
  for (const auto& [k, list] : *o) {
    auto& values = out[k];
    if (list.IsNull()) continue;
    const vxjson::JSONArray* a = list.array_if();
    if (!a) return util::Fail(util::Errorf("Headers.%v: not a list", k));
    for (const auto& e : *a) {
      if (!e.IsString()) return util::Fail(util::Errorf("Headers.%v: not a text", k));
      values.push_back(*e.string_if());
    }
  }
  return util::Ok();
}

util::Status readBody(const vxjson::JSONValue* v, std::string& out) {
  if (!v || v->IsNull()) return util::Ok();
  if (!v->IsString()) return util::Fail("Body: not a base64 text");
  auto d = Base64Decode(*v->string_if());
  if (!d) return util::Fail(util::Error::Wrap(d.error(), "Body"));
  out = std::move(*d);
  return util::Ok();
}

util::Result<vxjson::JSONObject> parseObject(std::string_view json) {
  auto parsed = vxjson::Parse(json);
  if (!parsed) return std::unexpected(vxjson::DecodeFailure(parsed.error()));
  if (!parsed->IsObject()) return std::unexpected(util::Error("Failed to deserialize object from JSON. not an object"));
  return *parsed->object_if();
}

util::Result<std::string> finish(std::string& out, vxjson::Writer& w) {
  w.EndObject();
  w.Finish();
  if (!w.ok()) return std::unexpected(*w.error());
  return out;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c > 127) return false;
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

util::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(util::Error("illegal base64 data: length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      uint32_t v;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v = 0;
      } else {
        if (pad) return std::unexpected(util::Errorf("illegal base64 data at input byte %d", i + j));
        size_t pos = kB64.find(c);
        if (pos == std::string_view::npos) return std::unexpected(util::Errorf("illegal base64 data at input byte %d", i + j));
        v = static_cast<uint32_t>(pos);
      }
      n = (n << 6) | v;
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

util::Result<std::string> HTTPRequest::ToJSON() const {
  std::string out;
  vxjson::Writer w(out);
  w.BeginObject();
  w.Key("URL");
  w.String(URL);
  w.Key("Method");
  w.String(Method);
  w.Key("Query");
  w.String(Query);
  w.Key("Headers");
  writeHeaders(w, Headers);
  w.Key("Body");
  writeBody(w, Body);
  return finish(out, w);
}

util::Result<HTTPRequest> HTTPRequest::FromJSON(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  HTTPRequest r;
  r.URL = o->AsString("URL");
  r.Method = o->AsString("Method");
  r.Query = o->AsString("Query");
  if (auto st = readHeaders(o->Find("Headers"), r.Headers); !st) return std::unexpected(st.error());
  if (auto st = readBody(o->Find("Body"), r.Body); !st) return std::unexpected(st.error());
  return r;
}

util::Result<std::string> HTTPResponse::ToJSON() const {
  std::string out;
  vxjson::Writer w(out);
  w.BeginObject();
  w.Key("StatusCode");
  w.Int(StatusCode);
  w.Key("Headers");
  writeHeaders(w, Headers);
  w.Key("Body");
  writeBody(w, Body);
  return finish(out, w);
}

util::Result<HTTPResponse> HTTPResponse::FromJSON(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  HTTPResponse r;
  if (const vxjson::JSONValue* s = o->Find("StatusCode"); s && !s->IsNull()) {
    auto n = vxjson::NumberAsInt64(*s);
    if (!n || *n < 0 || *n > 999) return std::unexpected(util::Error("StatusCode: not a status"));
    r.StatusCode = static_cast<int>(*n);
  }
  if (auto st = readHeaders(o->Find("Headers"), r.Headers); !st) return std::unexpected(st.error());
  if (auto st = readBody(o->Find("Body"), r.Body); !st) return std::unexpected(st.error());
  return r;
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, vs] : Headers)
    if (util::EqualFold(k, name) && !vs.empty()) return vs.front();
  return "";
}

bool IsGood(const HTTPResponse* r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }
bool IsBad(const HTTPResponse* r) { return !IsGood(r); }

std::string String(const HTTPResponse* r) {
  if (!r) return "nil";
  if (vxjson::IsValidUTF8(r->Body) && isASCII(r->Body))
    return util::Sprintf("status=%d %s, body:%s", r->StatusCode, util::StatusText(r->StatusCode), quote(r->Body));
  return util::Sprintf("status=%d %s, body(base64):%s", r->StatusCode, util::StatusText(r->StatusCode),
                       Base64Encode(r->Body));
}

namespace detail {

int ChooseTarget(const HTTPResponse* r, bool first_present, bool second_present, bool two_targets) {
  if (!r || r->Body.empty() || (!first_present && !second_present && !two_targets)) return 0;
  std::string ct = r->Header("Content-Type");
  if (!ct.empty() && !ct.starts_with("application/json")) {
    log::Warnf("Unexpected response Content-Type: %v, body: %v", ct, r->Body);
    return 0;
  }
  if (r->StatusCode >= 200 && r->StatusCode <= 299) return first_present ? 1 : 0;
  if (r->StatusCode >= 400 && r->StatusCode <= 599) {
    if (two_targets) return second_present ? 2 : 0;
    return first_present ? 1 : 0;
  }
  return 0;
}

util::Status DecodeBody(std::string_view body, vxjson::JSONValue& target) { return vxjson::Decode(body, target); }

}  // namespace detail

}  // namespace tavrin::httpforwarder
