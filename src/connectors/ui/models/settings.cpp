#include "connectors/ui/models/settings.h"

#include "connectors/shared-libs/encryption/encryption.h"
#include "connectors/ui/models/url.h"
#include "lib/httpclient/httpclient.h"
#include "lib/util/text.h"

namespace tavrin::connectors::ui::models {

namespace {

const vxjson::JSONValue* Member(const vxjson::JSONObject& o, std::string_view key) {
  if (auto* v = o.Find(key)) return v;
  for (const auto& [k, v] : o)
    if (util::EqualFold(k, key)) return &v;
  return nullptr;
}

util::Result<std::vector<std::string>> TextsOf(const vxjson::JSONValue& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (auto* s = v.string_if()) {
    out.push_back(*s);
    return out;
  }
  const vxjson::JSONArray* a = v.array_if();
  if (!a)
    return util::Fail(
        util::Sprintf("header %s must be a text or a list of texts, not %s", what, vxjson::JSONKindName(v)));
  for (const auto& e : *a) {
    const std::string* s = e.string_if();
    if (!s) return util::Fail(util::Sprintf("header %s must hold texts, not %s", what, vxjson::JSONKindName(e)));
    out.push_back(*s);
  }
  return out;
}

}  // namespace

util::Result<std::vector<ConnectorHttpHeaderInput>> HeadersFromJSON(const vxjson::JSONValue& value) {
  std::vector<ConnectorHttpHeaderInput> out;
  if (value.IsNull()) return out;
  if (const vxjson::JSONObject* o = value.object_if()) {
    for (const auto& [name, v] : *o) {
      auto values = TextsOf(v, name);
      if (!values) return util::Fail(values.error());
      out.push_back({name, std::move(*values), false, {}});
    }
    return out;
  }
  const vxjson::JSONArray* a = value.array_if();
  if (!a) return util::Fail(util::Sprintf("headers must be a list, not %s", vxjson::JSONKindName(value)));
  for (size_t i = 0; i < a->size(); ++i) {
    const vxjson::JSONObject* h = (*a)[i].object_if();
    if (!h) return util::Fail(util::Sprintf("header %d must be an object, not %s", i, vxjson::JSONKindName((*a)[i])));
    ConnectorHttpHeaderInput header;
    const vxjson::JSONValue* key = Member(*h, "key");
    if (!key) key = Member(*h, "name");
    if (key && key->string_if())
      header.Key = *key->string_if();
    else if (key && !key->IsNull())
      return util::Fail(util::Sprintf("header %d has a name that is not a text", i));
    const vxjson::JSONValue* values = Member(*h, "values");
    if (!values) values = Member(*h, "value");
    if (values) {
      auto texts = TextsOf(*values, header.Key);
      if (!texts) return util::Fail(texts.error());
      header.Values = std::move(*texts);
    }
    if (auto* enc = Member(*h, "encrypt"); enc && enc->bool_if()) header.Encrypt = *enc->bool_if();
    if (auto* sealed = Member(*h, "valuesEncrypted")) {
      auto texts = TextsOf(*sealed, header.Key);
      if (!texts) return util::Fail(texts.error());
      header.ValuesEncrypted = std::move(*texts);
    }
    out.push_back(std::move(header));
  }
  return out;
}

vxjson::JSONValue HeadersToJSON(const std::vector<ConnectorHttpHeaderInput>& headers) {
  vxjson::JSONArray list = vxjson::JSONArray::New();
  for (const auto& h : headers) {
    auto v = vxjson::ToJSON(h);
    if (v) list.Append(std::move(*v));
  }
  return list;
}

void EncodeJSON(vxjson::Writer& w, const ClientConfigInput& v) {
  w.BeginObject();
  w.Key("sslSkipVerify");
  w.Bool(v.SslSkipVerify);
  if (!v.Headers.empty()) {
    w.Key("headers");
    vxjson::Codec<std::vector<ConnectorHttpHeaderInput>>::Encode(w, v.Headers);
  }
  w.Key("maxRetries");
  w.Int(v.MaxRetries);
  w.EndObject();
}

void DecodeJSON(const vxjson::JSONValue& j, ClientConfigInput& v, vxjson::DecodeContext& c) {
  const vxjson::JSONObject* o = j.object_if();
  if (!o) {
    if (!j.IsNull()) c.Mismatch(j, "models.ClientConfigInput");
    return;
  }
  if (auto* e = Member(*o, "sslSkipVerify")) {
    c.Push("sslSkipVerify");
    vxjson::Codec<bool>::Decode(*e, v.SslSkipVerify, c);
    c.Pop();
  }
  if (auto* e = Member(*o, "maxRetries")) {
    c.Push("maxRetries");
    vxjson::Codec<int64_t>::Decode(*e, v.MaxRetries, c);
    c.Pop();
  }
  if (auto* e = Member(*o, "headers")) {
    auto headers = HeadersFromJSON(*e);
    c.Push("headers");
    if (headers)
      v.Headers = std::move(*headers);
    else
      c.Mismatch(*e, "[]models.ConnectorHttpHeaderInput");
    c.Pop();
  }
}

util::Status ClientConfigInput::Encrypt(std::string_view key_b64) {
  std::vector<ConnectorHttpHeaderInput> sealed = Headers;
  for (auto& h : sealed) {
    if (h.Values.empty()) continue;
    h.ValuesEncrypted.clear();
    for (const auto& value : h.Values) {
      auto s = shared_libs::encryption::EncryptToHex(key_b64, value);
      if (!s) return util::Fail(s.error());
      h.ValuesEncrypted.push_back(std::move(*s));
    }
    h.Values.clear();
  }
  Headers = std::move(sealed);
  return util::Ok();
}

util::Status ClientConfigInput::Decrypt(std::string_view key_b64) {
  std::vector<ConnectorHttpHeaderInput> opened = Headers;
  for (auto& h : opened) {
    if (h.ValuesEncrypted.empty()) continue;
    h.Values.clear();
    for (const auto& stored : h.ValuesEncrypted) {
      auto clear = shared_libs::encryption::Decrypt(key_b64, stored);
      if (!clear) return util::Fail(clear.error());
      h.Values.push_back(std::move(*clear));
    }
  }
  Headers = std::move(opened);
  return util::Ok();
}

util::Status TransportConfigInput::Encrypt(std::string_view key_b64) {
  if (Proxy.empty()) return util::Ok();
  auto u = ParseURL(Proxy);
  // A text that does not parse may still hold a secret: seal it too.
  if (u && !u->has_user) return util::Ok();
  auto sealed = shared_libs::encryption::EncryptToHex(key_b64, Proxy);
  if (!sealed) return util::Fail(sealed.error());
  ProxyEncrypted = std::move(*sealed);
  Proxy = RedactURL(Proxy);
  return util::Ok();
}

util::Status TransportConfigInput::Decrypt(std::string_view key_b64) {
  if (ProxyEncrypted.empty()) return util::Ok();
  auto clear = shared_libs::encryption::Decrypt(key_b64, ProxyEncrypted);
  if (!clear) return util::Fail(clear.error());
  Proxy = std::move(*clear);
  return util::Ok();
}

std::string RedactURL(std::string_view url) { return httpclient::RedactURL(url); }

}  // namespace tavrin::connectors::ui::models
