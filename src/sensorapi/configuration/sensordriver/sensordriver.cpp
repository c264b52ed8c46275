/*
 * Shared pieces for building sensor requests and reading their replies. Location texts are cut
 * down to path and query, reply bodies are decoded into the caller's targets, and configuration
 * changes are turned into texts. Uploads are assembled in memory: names are checked and escaped,
 * parts are appended in order, and a closing delimiter ends the form. The resource file walk first
 * lists the services, then requests their files together and takes the replies in name order.
 */
#include "sensorapi/configuration/sensordriver/sensordriver.h"

#include <array>

#include <boost/url/parse.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/base64.h"
#include "lib/util/hex.h"
#include "lib/util/random.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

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
  // The count is passed apart from which targets are present, because Targets{2, first, nullopt}
  // is not the same as one target. When neither is chosen, the body is ignored and the result is
  // Ok.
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

// Null leaves `p` as it was. Keys match without regard to case and unknown keys are skipped. A bad
// field is reported to the context and the loop goes on, so the remaining fields are still read.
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
      // Decoded into a local first, so text that is not valid base64 leaves p.Content unchanged.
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

// Case matters: "post" is refused.
util::Status CheckFileMethod(std::string_view method) {
  if (method == "POST" || method == "PUT") return util::Ok();
  return util::Fail(util::Sprintf("unsupported http method for sending files %q", method));
}

namespace {

// A disposition parameter as a quoted text.
util::Result<std::string> Quoted(std::string_view text) {
  // Returns the escaped text without the surrounding quotes; the callers write those themselves.
  std::string out;
  for (char ch : text) {
    // A line break would end the header line in the middle of the name, and escaping does not help
    // there.
    if (ch == '\r' || ch == '\n') return util::Fail(util::Sprintf("line break in multipart name %q", text));
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// The "bro.pkgs." prefix is tested before the general bool form, so "bro.pkgs.zeek-x" true gives
// "1" while "bro.enable" true gives "true".
std::string ConfigText(std::string_view key, const vxjson::JSONValue& v) {
  if (const auto* b = v.bool_if()) {
    if (key.starts_with("bro.pkgs.")) return *b ? "1" : "0";
    return *b ? "true" : "false";
  }
  if (const auto* s = v.string_if()) return *s;
  if (auto t = vxjson::ValueAsString(v)) return t->first;
  // Values without a plain text form are sent as their JSON encoding, minus the newline the
  // encoder may add.
  auto enc = vxjson::MustEncode(v);
  if (!enc.empty() && enc.back() == '\n') enc.pop_back();
  return enc;
}

}  // namespace

// The boundary must not occur in any content added later, since a parser ends a part at the next
// delimiter.
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

util::Status MultipartForm::AddFile(std::string_view field, std::string_view param_name, std::string_view param_value,
                                    std::string_view content) {
  // Both texts are checked before the first append, so a refused name leaves the body as it was.
  auto f = Quoted(field);
  if (!f) return util::Fail(f.error());
  auto v = Quoted(param_value);
  if (!v) return util::Fail(v.error());
  // Makes room for the content and the lines around it in one step, to avoid repeated copies of a
  // large upload.
  body_.reserve(body_.size() + content.size() + 256);
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += *f;
  body_ += util::Sprintf("\"; %s=\"%s\"\r\n", param_name, *v);
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_ += content;
  body_ += "\r\n";
  return util::Ok();
}

util::Status MultipartForm::AddField(std::string_view name, std::string_view value) {
  auto n = Quoted(name);
  if (!n) return util::Fail(n.error());
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += *n;
  body_ += "\"\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
  return util::Ok();
}

// Call it once, after the last part: the trailing "--" tells the parser that no more parts follow.
void MultipartForm::Close() {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
}

std::string MultipartForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

// 30 random bytes become 60 hex digits.
std::string RandomBoundary() {
  std::array<uint8_t, 30> raw{};
  util::MustSecureRandomBytes(raw);
  return util::HexEncode(std::span<const uint8_t>(raw));
}

util::Result<std::string> MultipartBody(std::string_view boundary, std::string_view field, std::string_view param_name,
                                        std::string_view param_value, std::string_view content) {
  MultipartForm form{std::string(boundary)};
  if (auto st = form.AddFile(field, param_name, param_value, content); !st) return std::unexpected(st.error());
  form.Close();
  return form.Body();
}

// Builds a new object and leaves `changes` untouched.
vxjson::JSONObject ConfigurationTexts(const vxjson::JSONObject& changes) {
  vxjson::JSONObject texts = vxjson::JSONObject::New();
  for (const auto& [k, v] : changes) texts.Set(k, ConfigText(k, v));
  return texts;
}

StatusResult<ResourceFileInfoResponse> CollectResourceFiles(SensorDriver& d, const RemoteUserContext* ctx,
                                                            std::string_view services_path) {
  return StartCollectResourceFiles(d, ctx, services_path).Wait();
}

// Sends the listing request at once and leaves the rest to the returned Pending. That work holds
// `d` by reference and `ctx` as a pointer, so both must outlive it; the path is copied.
Pending<StatusResult<ResourceFileInfoResponse>> StartCollectResourceFiles(SensorDriver& d,
                                                                          const RemoteUserContext* ctx,
                                                                          std::string_view services_path) {
  // Kept on the heap so that its address stays the same when the pointer moves into the lambda;
  // the listing's target still refers to the map.
  auto services = std::make_unique<std::map<std::string, domain::ResourceServiceInfo>>();
  const HeaderMap none;
  auto listed =
      d.StartGetURL(ctx, URL{std::string(services_path), ""}, &none, Targets{2, Target(*services), std::nullopt});
  return Pending<StatusResult<ResourceFileInfoResponse>>([&d, ctx, path = std::string(services_path),
                                                          services = std::move(services),
                                                          listed = std::move(listed)]() mutable {
    StatusResult<ResourceFileInfoResponse> out;
    const HeaderMap none;
    // The reply fills *services, so the map must not be read before this wait.
    auto r = listed.Wait();
    out.response = std::move(r.response);
    if (r.error) {
      logctl::Errorf("failed to get resource services %v: %v", services->size(), *r.error);
      out.error = util::Errorf("failed to get resource services %s: %w", path, *r.error);
      return out;
    }
    const std::string id = d.RemoteIdentity();
    // Each service's file is asked for at once; the replies are taken in
    // name order, so the walk ends at the same failure as one asking them
    // one at a time.
    struct FileRead {
      std::string name;
      domain::ResourceFileInfo file;
      Pending<CallResult> reply;
    };
    // Sized in full before the first request, because the targets refer to the elements' `file`
    // members and a growing vector would move them.
    std::vector<FileRead> reads(services->size());
    size_t i = 0;
    for (const auto& [name, info] : *services) {
      logctl::Debugf("fetching resource file for %s service %s", id, name);
      auto& read = reads[i++];
      read.name = name;
      read.reply = d.StartGetURL(ctx, URL{"/api/resource", "service=" + util::QueryEscape(name)}, &none,
                                 Targets{2, Target(read.file), std::nullopt});
    }
    for (auto& read : reads) {
      const std::string& name = read.name;
      auto f = read.reply.Wait();
      if (f.error) {
        logctl::Errorf("failed to get resource file for %s service %s: %v", id, name, *f.error);
        out.error = util::Errorf("failed to get resource services %s: %w", path, *f.error);
        return out;
      }
      // A missing response counts as status 0 and ends in the warning branch.
      const int status = f.response ? f.response->StatusCode : 0;
      if (status == 404) {
        // A 404 keeps the name with no file, so callers can tell it from a service that was left
        // out.
        out.value[name] = std::nullopt;
      } else if (status == 200) {
        // A file without a checksum is left out of the result entirely.
        if (read.file.Checksum.empty()) continue;
        logctl::Debugf("found resource file for %s service %s: %v", id, name, read.file.Checksum);
        out.value[name] = std::move(read.file);
      } else {
        logctl::Warnf("unexpected status code %d for resource file %s service %s", status, id, name);
      }
    }
    return out;
  });
}

}  // namespace tavrin::sensorapi::configuration::sensordriver
