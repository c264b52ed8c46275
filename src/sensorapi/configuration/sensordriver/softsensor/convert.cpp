// The software sensor's configuration texts as typed values, and the reply
// rewrites that make its answers read like an appliance's.
#include "domain/defaultmeta.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "sensorapi/configuration/sensordriver/softsensor/driver.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

namespace {

std::string EncodeSorted(const vxjson::JSONValue& v) {
  vxjson::EncodeOptions o;
  o.escape_html = true;
  return vxjson::mustBytes(vxjson::Encode(v, o));
}

// Turns one text into the value its metadata asks for. The order of the cases matters: a boolean
// or integer type is settled first, then two keys by name, then passwords, and the enum default
// applies just to what is left. An empty boolean text becomes false before the enum case could see
// it.
util::Result<vxjson::JSONValue> ConvertOne(std::string_view key, const std::string& text,
                                           const metadata::ParamMetadata& pm, PasswordMemo* memo) {
  if (pm.Type == "boolean") {
    if (text.empty()) return vxjson::JSONValue(false);
    auto b = util::ParseBool(text);
    if (!b) return std::unexpected(b.error());
    return vxjson::JSONValue(*b);
  }
  if (pm.Type == "integer") {
    auto n = vxjson::Number(vxjson::JSONValue(text));
    if (n.error) return std::unexpected(*n.error);
    return vxjson::JSONValue::Number(n.text);
  }
  auto decoded = [&text]() -> util::Result<vxjson::JSONValue> {
    auto d = util::Base64Decode(text);
    if (!d) return std::unexpected(d.error());
    return vxjson::JSONValue(std::move(*d));
  };
  // A fingerprint comes either as plain text or in base64. Standard base64 has neither ':' nor '-'
  // in its alphabet, so a text with one of these prefixes cannot be an encoded one.
  if (key == "bro.export.sftp.key_fingerprint") {
    if (text.starts_with("SHA256:") || text.starts_with("ssh-")) return vxjson::JSONValue(text);
    return decoded();
  }
  if (key == "bro.export.sftp.public_key") {
    if (text.starts_with("ssh-")) return vxjson::JSONValue(text);
    return decoded();
  }
  if (pm.CoreType == metadata::CoreTypePassword) {
    // "$6$" marks a finished SHA-512 crypt hash, which passes unchanged; hashing it again would
    // make it useless for checking a password. Other text is taken as the clear password in base64
    // and is hashed here, so the clear text does not get into the result.
    if (text.starts_with("$6$")) return vxjson::JSONValue(text);
    auto clear = util::Base64Decode(text);
    if (!clear) return std::unexpected(clear.error());
    auto h = memo ? memo->Hash(key, *clear) : libc::Sha512Crypt(*clear);
    if (!h) return std::unexpected(h.error());
    return vxjson::JSONValue(std::move(*h));
  }
  // An empty text for a parameter with a list of choices stands for "not set": the default sensor
  // configuration supplies the value, or null where it has none.
  if (text.empty() && pm.Enum && !pm.Enum->empty()) {
    const auto* def = domain::Defaults().DefaultSensorConfig.Find(key);
    return def ? *def : vxjson::JSONValue(nullptr);
  }
  return vxjson::JSONValue(text);
}

// The first value of the caller's "prefix" parameter, "" when none.
std::string MetricPrefix(const URL& caller) {
  // A query that cannot be parsed counts as having no prefix, and the callers then leave the body
  // whole.
  auto q = util::ParseQuery(caller.RawQuery);
  if (!q) return "";
  auto it = q->find("prefix");
  return it == q->end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

// Returns the earlier hash while the clear text under a key stays the same, so repeated
// conversions give the same text without running the slow hash again. One entry is kept per key,
// compared by digest, and a new password replaces it. A failed hash is not stored.
util::Result<std::string> PasswordMemo::Hash(std::string_view key, std::string_view clear) {
  const auto digest = libc::DigestClearText(clear);
  {
    std::lock_guard g(mu_);
    if (auto it = last_.find(key); it != last_.end() && it->second.first == digest) return it->second.second;
  }
  // The hash runs outside the lock, so lookups for other keys need not wait for it.
  ++runs_;
  auto h = libc::Sha512Crypt(clear);
  if (!h) return h;
  std::lock_guard g(mu_);
  last_[std::string(key)] = {digest, *h};
  return h;
}

// Converts in place, entry by entry. On an error the entries before it are already converted, so a
// caller must discard config and not retry with it.
util::Status ConvertConfiguration(vxjson::JSONObject& config, const metadata::ConfigMetadata& meta,
                                  const metadata::ExporterMetadata* exporters, PasswordMemo* memo) {
  // Checked before anything is changed. An empty text means no exporter instances and needs no
  // metadata.
  if (const auto* inst = config.Find("bro.exporters.instances");
      inst && !(inst->string_if() && inst->string_if()->empty()) && (!exporters || exporters->Types.empty()))
    return util::Fail("empty exporter metadata");
  // The loop walks a copy because both Set and ProcessExporterField are given config to change,
  // which could upset an iteration over it.
  std::vector<std::pair<std::string, vxjson::JSONValue>> entries(config.begin(), config.end());
  for (const auto& [key, value] : entries) {
    const auto* text = value.string_if();
    if (!text) return util::Fail(util::Sprintf("value of key %v is not a string", key));
    // A key the sensor metadata does not know is tried as an exporter field; without exporter
    // metadata it stays as the text it was.
    if (const auto* pm = meta.Find(key)) {
      auto v = ConvertOne(key, *text, *pm, memo);
      if (!v) return util::Fail(util::Errorf("%v: %w", key, v.error()));
      config.Set(key, std::move(*v));
    } else if (exporters) {
      if (auto st = exporters->ProcessExporterField(config, key, *text); !st)
        return util::Fail(util::Errorf("%v: %w", key, st.error()));
    }
  }
  return util::Ok();
}

// Brings "vx:choices" given as a string into the expected form by putting the release's own entry
// in place of the whole property. The body is assigned in the last step, so an early return leaves
// it as received, even if properties were already pruned from the working copy.
util::Status fixConfigurationMeta(std::string& body) {
  auto parsed = vxjson::Parse(body);
  if (!parsed) return util::Fail(util::Errorf("decoding metadata: %w", parsed.error()));
  auto* obj = parsed->object_if();
  if (!obj) return util::Fail("decoding metadata: not a JSON object");
  const auto* props_value = obj->Find("properties");
  if (!props_value || !props_value->object_if()) return util::Ok();
  vxjson::JSONObject props = props_value->object_if()->Copy();
  const auto& release = domain::CurrentReleaseMetadata();
  std::vector<std::pair<std::string, vxjson::JSONValue>> entries(props.begin(), props.end());
  for (const auto& [name, value] : entries) {
    const auto* p = value.object_if();
    if (!p) {
      logctl::Warnf("Invalid property %v found in metadata, pruned", name);
      props.Remove(name);
      continue;
    }
    const auto* choices = p->Find("vx:choices");
    if (!choices || choices->IsNull()) continue;
    if (choices->IsArray()) return util::Ok();  // already in the expected form: the body stays as received
    if (!choices->IsString()) continue;
    // Without release metadata each property that gets this far is unknown and is pruned.
    const metadata::ParamMetadata* own = release ? release->Find(name) : nullptr;
    if (!own) {
      logctl::Warnf("Unknown property %v found in metadata with invalid vx:choices, pruned", name);
      props.Remove(name);
      continue;
    }
    auto as_json = vxjson::ToJSON(*own);
    if (!as_json) return std::unexpected(as_json.error());
    props.Set(name, std::move(*as_json));
  }
  obj->Set("properties", std::move(props));
  body = EncodeSorted(*parsed);
  return util::Ok();
}

// Keeps the metrics whose name starts with the caller's prefix: "cpu" keeps "cpu.load" and drops
// "mem.free". Without a prefix the body is not even parsed.
util::Status pruneCurrentMetrics(const URL& caller, std::string& body) {
  const std::string prefix = MetricPrefix(caller);
  if (prefix.empty()) return util::Ok();
  vxjson::JSONObject metrics;
  if (auto st = vxjson::Decode(body, metrics); !st) return st;
  vxjson::JSONObject kept = vxjson::JSONObject::New();
  for (const auto& [name, v] : metrics)
    if (name.starts_with(prefix)) kept.Set(name, v);
  body = EncodeSorted(vxjson::JSONValue(std::move(kept)));
  return util::Ok();
}

util::Status pruneHistoricMetrics(const URL& caller, std::string& body) {
  const std::string prefix = MetricPrefix(caller);
  if (prefix.empty()) return util::Ok();
  vxjson::JSONArray list;
  if (auto st = vxjson::Decode(body, list); !st) return st;
  vxjson::JSONArray kept = vxjson::JSONArray::New();
  for (const auto& rec : list) {
    const auto* o = rec.object_if();
    if (!o) return util::Fail("json: cannot unmarshal a historic metric that is not an object");
    if (!o->AsString("name").starts_with(prefix)) continue;
    // A kept record is cut down to its name and values; other fields are dropped.
    kept.Append(vxjson::JSONObject{{"name", o->AsString("name")}, {"values", o->Get("values")}});
  }
  body = EncodeSorted(vxjson::JSONValue(std::move(kept)));
  return util::Ok();
}

util::Status fillName(std::string_view name, std::string& body) {
  vxjson::JSONObject info;
  if (auto st = vxjson::Decode(body, info); !st) return st;
  const auto* n = info.Find("name");
  // A missing, null or empty name is filled in. A name of another type, such as 7, counts as
  // present and stays.
  if (n && !(n->string_if() && n->string_if()->empty()) && !n->IsNull()) return util::Ok();
  info.Set("name", std::string(name));
  body = EncodeSorted(vxjson::JSONValue(std::move(info)));
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
