// The simulated sensor's answers from its model, and the model the tests
// and benchmarks share (built from the embedded release metadata, default
// configuration, package list and endpoint catalogue).
#include <string>

#include "lib/metadata/apirecords.h"
#include "lib/metadata/tables.h"
#include "lib/util/base64.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/sensorsim/fakeapi.h"

namespace tavrin::testing::sensorsim {

namespace {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

Reply Encoded(const JSONValue& v) { return Reply::JSON(200, vxjson::MustEncode(v)); }
Reply NotFound() { return Reply::JSON(404, "{\"message\":\"not found\"}\n"); }

// An unset optional in the model means the sensor lacks that endpoint. The 404 is still an answer,
// unlike the nullopt AnswerFromModel returns for a request it does not cover.
template <class T>
Reply OrNotFound(const std::optional<T>& v) {
  return v ? Encoded(JSONValue(*v)) : NotFound();
}

// The first value of a query parameter, "" when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  auto q = util::ParseQuery(query);
  // A query that does not parse counts as one without the parameter.
  if (!q) return "";
  auto it = q->find(std::string(name));
  return it == q->end() || it->second.empty() ? "" : it->second.front();
}

// A value as a software sensor sends it: text only.
JSONValue AsText(std::string_view key, const JSONValue& v, const JSONObject& meta_props) {
  if (const auto* s = v.string_if()) {
    const auto* p = meta_props.Find(key);
    // A key without metadata, or whose metadata is not an object, is treated as an ordinary
    // string.
    const bool password = p && p->object_if() && p->object_if()->AsString("vx:type") == "Password";
    // A password already starting with "$6$", the crypt prefix of a SHA-512 hash, passes
    // unchanged; any other is sent as Base64, so "abc" becomes "YWJj".
    if (password && !s->starts_with("$6$")) return JSONValue(util::Base64Encode(*s));
    return v;
  }
  if (const auto* b = v.bool_if()) return JSONValue(std::string(*b ? "true" : "false"));
  if (v.IsNull()) return JSONValue(std::string());
  // Numbers, arrays and objects become their JSON text. Trailing newlines are stripped so that the
  // number 5 is sent as "5" and not with a line break inside the string.
  std::string text = vxjson::MustEncode(v);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return JSONValue(std::move(text));
}

// The values come from config, the sensor's current state, and m gives only the text flag and the
// schema that tells which keys are passwords. Without the flag the values keep their JSON types.
JSONObject Configuration(const SensorModel& m, const JSONObject& config) {
  if (!m.textConfiguration) return config;
  const JSONObject props = m.configMetadata.AsObject("properties");
  // New makes an empty object that is present, where a default-constructed one is absent, so an
  // empty configuration still comes out as an object.
  JSONObject out = JSONObject::New();
  for (const auto& [k, v] : config) out.Set(k, AsText(k, v, props));
  return out;
}

// With metadata the model's list goes out as it is; without, each object is stripped of it and
// entries that are not objects are dropped.
JSONArray Packages(const SensorModel& m, bool with_metadata) {
  if (with_metadata) return m.packages;
  JSONArray out = JSONArray::New();
  for (const auto& p : m.packages) {
    const auto* o = p.object_if();
    if (!o) continue;
    // Removing from a copy leaves the model's package whole for a later request that does want the
    // metadata.
    JSONObject bare = o->Copy();
    bare.Remove("metadata");
    out.Append(JSONValue(std::move(bare)));
  }
  return out;
}

// Throws if the embedded resource is missing or is not valid JSON, so a broken fixture stops the
// setup instead of yielding a half-filled model.
JSONValue Resource(std::string_view name) {
  auto text = metadata::tables::SensorAPIResource(name);
  if (!text) throw std::runtime_error(text.error().Message());
  auto v = vxjson::Parse(*text);
  if (!v) throw std::runtime_error(v.error().Message());
  return std::move(*v);
}

}  // namespace

// Answers the read requests that depend on nothing but the model and the current configuration.
// nullopt leaves the request to the caller, which covers every method but GET, apart from the one
// OPTIONS route, and any unknown path.
std::optional<Reply> AnswerFromModel(const SensorModel& m, const JSONObject& config, std::string_view method,
                                     std::string_view path, std::string_view query) {
  // Has to come before the GET check, which would turn it away.
  if (method == "OPTIONS" && path == "/api/metrics/historic") return Encoded(JSONValue(m.historicOptions));
  if (method != "GET") return std::nullopt;
  if (path == "/api/configuration") return Encoded(JSONValue(Configuration(m, config)));
  if (path == "/api/configuration/metadata") return Encoded(JSONValue(m.configMetadata));
  if (path == "/api/exporter/types") return OrNotFound(m.exporterTypes);
  if (path == "/api/system/status/information") return Encoded(JSONValue(m.information));
  if (path == "/api/system/status/services" || path == "/api/v2/system/status/services")
    return Encoded(JSONValue(m.services));
  if (path == "/api/authentication/banner/pre-login") return OrNotFound(m.banner);
  if (path == "/api/system/capabilities/features") return OrNotFound(m.capabilities);
  if (path == "/api/bro/input") return Encoded(JSONValue(m.inputs));
  if (path == "/api/resource_services") {
    JSONObject names = JSONObject::New();
    // Only the names are listed; the file entries themselves are served by /api/resource.
    for (const auto& [name, file] : m.resources)
      names.Set(name, JSONObject{{"capability", name}, {"controller", ""}, {"desc", ""}});
    return Encoded(JSONValue(std::move(names)));
  }
  if (path == "/api/resource") {
    // A request without "service" looks up the empty name. A resource held as null is listed above
    // by name but has no file, so it gets a 404 here.
    const auto* file = m.resources.Find(QueryValue(query, "service"));
    if (!file || file->IsNull()) return NotFound();
    return Encoded(*file);
  }
  if (path == "/api/bro/logs") return Encoded(JSONValue(m.logs));
  if (path == "/api/ssl/ca-bundles") return Encoded(JSONValue(m.caBundles));
  if (path == "/api/metrics/current") return Encoded(JSONValue(m.metrics));
  // Only the exact value "1" asks for metadata; "true" or no parameter gives the bare list.
  if (path == "/api/bro/packages") return Encoded(JSONValue(Packages(m, QueryValue(query, "include_metadata") == "1")));
  if (path == "/api/bro/packages/bundle") return OrNotFound(m.bundle);
  if (path == "/api/updates") return Encoded(JSONValue(m.updates));
  if (path == "/api/updates/updating") return Encoded(JSONValue(m.updating));
  if (path == "/api") return OrNotFound(m.apiList);
  constexpr std::string_view kTypes = "/api/exporter/types/";
  if (path.starts_with(kTypes) && path.ends_with("/icon")) {
    // The 5 is the length of "/icon". For "/api/exporter/types/syslog/icon" the prefix takes 20 of
    // 31 characters, leaving 31 - 20 - 5 = 6, "syslog"; with type=logo the key looked up is
    // "syslog/logo".
    const std::string_view type = path.substr(kTypes.size(), path.size() - kTypes.size() - 5);
    auto it = m.icons.find(std::string(type) + "/" + QueryValue(query, "type"));
    return it == m.icons.end() ? NotFound() : it->second;
  }
  return std::nullopt;
}

JSONObject SimulatedConfiguration() {
  // The object belongs to the temporary that Resource returns, which dies at the end of this
  // statement, so a copy is taken before the two keys are set.
  JSONObject config = Resource("defaultsensorconfig.json").object_if()->Copy();
  config.Set("tavrin.enable", true);
  config.Set("system.name", std::string("sim-sensor"));
  return config;
}

// Builds the model without a configuration; SimulatedConfiguration makes that separately, and
// AnswerFromModel takes it as its own argument. The text flag changes only how the configuration
// is served.
SensorModel SimulatedSensor(bool text_configuration) {
  SensorModel m;
  m.textConfiguration = text_configuration;
  m.configMetadata = Resource("configuration-metadata-tavrin.json").object_if()->Copy();

  JSONObject metrics = JSONObject::New();
  auto catalogue = metadata::DecodeEndpointList(*metadata::tables::SensorAPIResource("allowed_endpoints.json"));
  if (!catalogue) throw std::runtime_error(catalogue.error().Message());
  const auto entry = catalogue->find("http://127.0.0.1/api/metrics/current");
  // Checked because front() below needs at least one entry, and a sensor without metrics would go
  // unnoticed.
  if (entry == catalogue->end() || entry->second.empty()) throw std::runtime_error("no current-metrics entry");
  int n = 0;
  // Values repeat every 97 fields and are the same on each run: the first field gets 0.5, the 97th
  // 96.5, the 98th 0.5 again.
  for (const auto& field : entry->second.front().ResponseFields)
    metrics.Set(field.Name, JSONValue::Number(std::to_string(n++ % 97) + ".5"));
  m.metrics = std::move(metrics);

  JSONArray packages = JSONArray::New();
  // Kept in a named variable because the loop walks an array inside it; a temporary could be gone
  // before the first step.
  const JSONValue list = Resource("packages-metadata.json");
  for (const auto& p : *list.array_if()) packages.Append(p);
  m.packages = std::move(packages);

  m.information = JSONObject{{"name", "sim-sensor"},
                             {"network.address.v4", "192.0.2.10"},
                             {"network.address.mac", "02:00:00:00:00:0a"},
                             {"os.name", "PexTar"},
                             {"os.version", "18.2.0"},
                             {"platform", "virtual"},
                             {"platform.type", "VS"}};
  m.services = JSONArray{
      JSONObject{{"id", "sensor_implementation"}, {"name", "Zeek"}, {"category", "system"}, {"status", "Running"}},
      JSONObject{{"id", "suricata"}, {"name", "Suricata"}, {"category", "detection"}, {"status", "Running"}}};
  // One text and one password field, so both kinds of exporter setting occur. The outer key
  // "syslog" is also the first half of the icon's key below.
  const std::string syslog_type = R"({"syslog":{"deployment":{},"description":"Syslog exporter","icons":{"logo":"logo.png"},)"
                                  R"("name":"Syslog","type":"syslog","version":"1.2.0","elements":[)"
                                  R"({"type":"field","fieldProperties":{"type":"text","name":"Host","fieldName":"host",)"
                                  R"("defaultValue":""}},{"type":"field","fieldProperties":{"type":"password",)"
                                  R"("name":"Token","fieldName":"token","defaultValue":""}}]}})";
  m.exporterTypes = vxjson::Parse(syslog_type)->object_if()->Copy();
  Reply icon;
  icon.headers["Content-Type"] = {"image/png"};
  // The 8-byte PNG signature and 56 filler bytes, 64 in all: recognisable as a PNG by its start,
  // but not a picture that can be drawn.
  icon.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(56, '\x01');
  // The key must be the exporter type, a slash and the "type" query value, as the icon route puts
  // it together.
  m.icons["syslog/logo"] = icon;
  m.banner = JSONObject{{"file", JSONObject{{"name", "banner.txt"}, {"content", util::Base64Encode("Authorized use only\n")}}},
                        {"last-modified", JSONValue::Number("1700000000000")}};
  m.capabilities = JSONObject{{"packet-capture", JSONObject{{"supported", true}}},
                              {"yara", JSONObject{{"supported", false}, {"reason", "not licensed"}}}};
  m.inputs = JSONArray{JSONObject{{"name", "known-hosts.txt"},
                                  {"description", "Known hosts"},
                                  {"package", "vantrel:known-hosts"},
                                  {"summary", ""},
                                  {"uploaded", true},
                                  {"content-hash", "5d41402abc4b2a76b9719d911017c592"},
                                  {"entries", 2},
                                  {"size", 24}}};
  // The key is the name /api/resource expects in "service" and the one /api/resource_services
  // lists.
  m.resources = JSONObject{{"suricata", JSONObject{{"uploaded", 1700000000},
                                                   {"size", 12},
                                                   {"checksum", "9b74c9897bac770ffc029102a200c5de"},
                                                   {"location", "/opt/resources/suricata"}}}};
  m.logs = JSONArray{JSONObject{{"name", "conn"}, {"category", "network"}, {"doc", "Connections"}},
                     JSONObject{{"name", "dns"}, {"category", "network"}, {"doc", "DNS queries"}}};
  m.caBundles = JSONArray{JSONObject{{"name", "corp"}, {"url", "/api/ssl/ca-bundles/corp"}, {"checksum", "c0ffee"}}};
  m.historicOptions = JSONArray::New();
  m.bundle = JSONObject{{"bundle", JSONObject{{"name", "bundle.tar.gz"}, {"content", util::Base64Encode("bundle")}}}};
  m.updates = JSONArray::New();
  m.updating = JSONObject{{"updating", false}, {"done_downloading", false}, {"is_error", false}, {"version", 0}};
  // Kept by hand, not derived from the routes in AnswerFromModel: a path added there does not
  // appear here by itself, and /api/updates, for one, is answered without being listed.
  m.apiList = JSONArray{"/api/configuration", "/api/configuration/metadata", "/api/exporter/types",
                        "/api/system/status/information", "/api/system/status/services",
                        "/api/system/capabilities/features", "/api/bro/input", "/api/resource_services",
                        "/api/bro/logs", "/api/ssl/ca-bundles", "/api/metrics/current", "/api/bro/packages"};
  return m;
}

}  // namespace tavrin::testing::sensorsim
