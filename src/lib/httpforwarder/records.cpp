/*
 * Converts the request and reply records to and from JSON and decides which of the caller's
 * targets a reply body is decoded into. On the way out, ToJSON opens the object, the header and
 * body writers fill it in, and finish closes it and reports what the writer recorded. On the way
 * in, ParseObject yields the top-level object, from which ReadHeaders and ReadBody fill a fresh
 * record; the first failure ends the read and the partly filled record is dropped.
 */
#include "lib/httpforwarder/records.h"

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::httpforwarder {

// A name without values is written as an empty array rather than left out, so ReadHeaders restores
// the entry.
void WriteHeaders(vxjson::Writer& w, const HeaderMap& h) {
  w.BeginObject();
  for (const auto& [k, vs] : h) {
    w.Key(k);
    w.BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

namespace {

// JSON strings hold text while a body may hold arbitrary bytes, hence base64: "hi" becomes "aGk=".
// An empty body becomes null, which ReadBody turns back into an empty one.
void WriteBody(vxjson::Writer& w, const std::string& body) {
  if (body.empty())
    w.Null();
  else
    w.String(Base64Encode(body));
}

// Values are appended to `out`, so callers pass an empty map. On failure the entries read so far
// stay in it.
util::Status ReadHeaders(const vxjson::JSONValue* v, HeaderMap& out) {
  if (!v || v->IsNull()) return util::Ok();
  const vxjson::JSONObject* o = v->object_if();
  if (!o) return util::Fail("Headers: not an object");
  for (const auto& [k, list] : *o) {
    // The entry is made before the null test, so {"X":null} still yields the name X, with no
    // values.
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

util::Status ReadBody(const vxjson::JSONValue* v, std::string& out) {
  if (!v || v->IsNull()) return util::Ok();
  if (!v->IsString()) return util::Fail("Body: not a base64 text");
  auto d = Base64Decode(*v->string_if());
  if (!d) return util::Fail(util::Error::Wrap(d.error(), "Body"));
  out = std::move(*d);
  return util::Ok();
}

// Returns a copy of the object because `parsed` ends with this call. Valid JSON of another kind,
// such as [1], is an error too.
util::Result<vxjson::JSONObject> ParseObject(std::string_view json) {
  auto parsed = vxjson::Parse(json);
  if (!parsed) return std::unexpected(vxjson::DecodeFailure(parsed.error()));
  if (!parsed->IsObject()) return std::unexpected(util::Error("Failed to deserialize object from JSON. not an object"));
  return *parsed->object_if();
}

// `out` must be the string that `w` writes to. The writer's error is looked at only here, after
// Finish, so ToJSON has to end with this call.
util::Result<std::string> finish(std::string& out, vxjson::Writer& w) {
  w.EndObject();
  w.Finish();
  if (!w.ok()) return std::unexpected(*w.error());
  return out;
}

// The loop variable is unsigned because a signed char would make bytes above 127 negative and let
// them pass.
bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c > 127) return false;
  return true;
}

}  // namespace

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
  WriteHeaders(w, Headers);
  w.Key("Body");
  WriteBody(w, Body);
  return finish(out, w);
}

util::Result<HTTPRequest> HTTPRequest::FromJSON(std::string_view json) {
  auto o = ParseObject(json);
  if (!o) return std::unexpected(o.error());
  HTTPRequest r;
  r.URL = o->AsString("URL");
  r.Method = o->AsString("Method");
  r.Query = o->AsString("Query");
  if (auto st = ReadHeaders(o->Find("Headers"), r.Headers); !st) return std::unexpected(st.error());
  if (auto st = ReadBody(o->Find("Body"), r.Body); !st) return std::unexpected(st.error());
  return r;
}

util::Result<std::string> HTTPResponse::ToJSON() const {
  std::string out;
  vxjson::Writer w(out);
  w.BeginObject();
  w.Key("StatusCode");
  w.Int(StatusCode);
  w.Key("Headers");
  WriteHeaders(w, Headers);
  w.Key("Body");
  WriteBody(w, Body);
  return finish(out, w);
}

util::Result<HTTPResponse> HTTPResponse::FromJSON(std::string_view json) {
  auto o = ParseObject(json);
  if (!o) return std::unexpected(o.error());
  HTTPResponse r;
  // An absent or null status leaves StatusCode at 0, which IsGood rejects.
  if (const vxjson::JSONValue* s = o->Find("StatusCode"); s && !s->IsNull()) {
    auto n = vxjson::NumberAsInt64(*s);
    // The range test comes before the cast, so the narrowing to int cannot lose digits; 1000 is
    // refused.
    if (!n || *n < 0 || *n > 999) return std::unexpected(util::Error("StatusCode: not a status"));
    r.StatusCode = static_cast<int>(*n);
  }
  if (auto st = ReadHeaders(o->Find("Headers"), r.Headers); !st) return std::unexpected(st.error());
  if (auto st = ReadBody(o->Find("Body"), r.Body); !st) return std::unexpected(st.error());
  return r;
}

// An entry with an empty list is passed over, so another spelling of the same name later in the
// map can still supply the value.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, vs] : Headers)
    if (util::EqualFold(k, name) && !vs.empty()) return vs.front();
  return "";
}

bool IsGood(const HTTPResponse* r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }
bool IsBad(const HTTPResponse* r) { return !IsGood(r); }

std::string String(const HTTPResponse* r) {
  if (!r) return "nil";
  // One byte outside ASCII moves the whole body to base64: "é" in UTF-8 is shown as w6k=.
  if (vxjson::IsValidUTF8(r->Body) && isASCII(r->Body))
    return util::Sprintf("status=%d %s, body:%s", r->StatusCode, util::StatusText(r->StatusCode), util::Quote(r->Body));
  return util::Sprintf("status=%d %s, body(base64):%s", r->StatusCode, util::StatusText(r->StatusCode),
                       Base64Encode(r->Body));
}

namespace detail {

// `two_targets` says that the caller passed a second pointer type, `second_present` that the
// pointer is not null. A 404 with two targets and a null second gives 0; it does not fall back to
// the first.
int ChooseTarget(const HTTPResponse* r, bool first_present, bool second_present, bool two_targets) {
  if (!r || r->Body.empty() || (!first_present && !second_present && !two_targets)) return 0;
  std::string ct = r->Header("Content-Type");
  // A reply without a Content-Type is treated as JSON. The prefix test lets parameters through, as
  // in "application/json; charset=utf-8".
  if (!ct.empty() && !ct.starts_with("application/json")) {
    logctl::Warnf("Unexpected response Content-Type: %v, body: %v", ct, r->Body);
    return 0;
  }
  if (r->StatusCode >= 200 && r->StatusCode <= 299) return first_present ? 1 : 0;
  if (r->StatusCode >= 400 && r->StatusCode <= 599) {
    if (two_targets) return second_present ? 2 : 0;
    return first_present ? 1 : 0;
  }
  return 0;
}

// Overload resolution prefers this non-template function to the header's template when the target
// is a JSONValue.
util::Status DecodeBody(std::string_view body, vxjson::JSONValue& target) { return vxjson::Decode(body, target); }

}  // namespace detail

}  // namespace tavrin::httpforwarder
