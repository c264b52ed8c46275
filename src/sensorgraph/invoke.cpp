/*
 * Turns a stored connector instance and a file source's answers into one call of a connector's
 * fetch method. The source's type selects a feature, the feature selects a capability, and that
 * capability supplies both the names of the numeric fields and the name of the method to call.
 * BuildAppConnectorInput gathers settings, credentials and answers into the input;
 * InvokeConnectorCapability then looks the method up in the resolver's table and runs it. Failures
 * travel back as util::Result errors, whereas a badly typed client or transport setting logs a
 * warning and leaves its default.
 */
#include "sensorgraph/invoke.h"

#include <cmath>
#include <exception>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::sensorgraph {

namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

struct TypeFeature {
  std::string_view type;
  const models::AppConnectorFeature* feature;
};

// Built on the first call and shared afterwards. The rows hold pointers to the feature constants,
// and a new source type needs a row here before IdentifyCapabilityFromFileSource can accept it.
const std::vector<TypeFeature>& Features() {
  namespace ft = models::features;
  static const std::vector<TypeFeature> table = {{"yara", &ft::Yara},
                                                 {"input", &ft::Input},
                                                 {"intel", &ft::Intel},
                                                 {"resource", &ft::AssetClassification},
                                                 {"suricata", &ft::SuricataRules}};
  return table;
}

// A decimal number as a form field carries it: sign, digits, an optional
// fraction and exponent; nothing hexadecimal, no words.
bool DecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" both pass while "."
  // and "-" stop at the zero check below.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e5" passes, "1e" and "1e+" are
    // refused.
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover characters refuse the text: "12 " stops at the space, "0x1F" at the x and "1.2.3" at
  // the second point.
  return i == s.size();
}

// The member of that name: the exact spelling first, then any letter case.
const JSONValue* Member(const JSONObject& o, std::string_view name) {
  if (const JSONValue* v = o.Find(name)) return v;
  const std::string lower = util::ToLower(name);
  // If several members differ from the name in letter case alone, the first in the object's
  // iteration order is taken.
  for (const auto& [k, v] : o)
    if (util::ToLower(k) == lower) return &v;
  return nullptr;
}

// Accepts a value held as a 64-bit integer, or a number held as its text if that text parses as
// one. The rest gives nullopt, which callers turn into an error of their own.
std::optional<int64_t> Integer(const JSONValue& v) {
  if (const int64_t* i = v.int64_if()) return *i;
  if (const std::string* n = v.number_if())
    if (auto i = vxjson::ParseInt64(*n)) return *i;
  return std::nullopt;
}

// Reads the named members with `read`; a member that `read` refuses keeps
// its default and is warned about with `warning`.
template <class Read>
void ReadMember(const JSONObject& o, std::string_view name, std::string_view warning, Read read) {
  const JSONValue* v = Member(o, name);
  // A missing member and an explicit null are treated alike: the default stays and nothing is
  // logged.
  if (!v || v->IsNull()) return;
  // The error ends here as a log line, so one bad member does not stop the members read after it.
  // Keeping the default relies on `read` assigning its target only once the value has been
  // accepted.
  if (auto st = read(*v); !st) logctl::Warnf(warning, st.error());
}

util::Status IntoInt32(const JSONValue& v, std::string_view name, int32_t& out) {
  auto i = Integer(v);
  // The range is tested before the cast, since a narrowing cast would silently change the value:
  // 2147483648 is refused here and the field keeps its default.
  if (!i || *i < INT32_MIN || *i > INT32_MAX)
    return util::Fail(util::Sprintf("cannot read %v into the 32-bit integer field %s", v, name));
  out = static_cast<int32_t>(*i);
  return util::Ok();
}

util::Result<JSONObject> StoredObject(const JSONValue& v) {
  // A stored null counts as "nothing configured" and not as an error, so an instance without
  // settings still yields an input.
  if (v.IsNull()) return JSONObject();
  if (const JSONObject* o = v.object_if()) return *o;
  return util::Fail(util::Sprintf("the stored value is not a JSON object: %v", v));
}

}  // namespace

util::Result<models::AppConnectorCapability> IdentifyCapabilityFromFileSource(const models::AppConnector& connector,
                                                                              const domain::FileSource& source) {
  const models::AppConnectorFeature* feature = nullptr;
  // The loop runs on after a match; this is harmless because the types in the table are distinct,
  // so at most one row can set `feature`.
  for (const auto& row : Features())
    if (row.type == source.Type) feature = row.feature;
  if (!feature) return util::Fail(util::Sprintf("unsupported FileSource type: %s", source.Type));
  for (const auto& c : connector.Capabilities)
    if (c.Feature == *feature) return c;
  return util::Fail(util::Sprintf("AppConnector %s does not support feature %s", connector.ID, feature->String()));
}

// Names from all field sets are pooled. A name that is numeric in one set is therefore treated as
// numeric for the whole capability, and CoerceJSONNumbers sees no trace of which set it came from.
std::set<std::string> NumericFields(const models::AppConnectorCapability& capability) {
  std::set<std::string> out;
  for (const auto& set : capability.FieldSets)
    for (const auto& f : set.Fields) {
      bool numeric = f.DefaultValue.ValueType == models::valuetypes::Int;
      // Once true, `numeric` stays true, so one range validator among several is enough, whatever
      // the type of the default.
      for (const auto& v : f.Validators) numeric = numeric || v.As<models::UIRangeValidator>() != nullptr;
      if (numeric) out.insert(f.FieldName);
    }
  return out;
}

void CoerceJSONNumbers(JSONObject& data, const std::set<std::string>& numeric) {
  // An absent object has no entries to convert, and returning here leaves it absent.
  if (data.IsAbsent()) return;
  const JSONObject before = data;  // shares the entries; Set below unshares `data`
  for (const auto& [key, value] : before) {
    if (const JSONObject* nested = value.object_if()) {
      // The nested object is reached through the const snapshot, so the recursion works on a copy
      // that then replaces the entry in `data`. The same names apply at each depth: a numeric
      // "port" is converted inside a nested object too.
      JSONObject inner = nested->Copy();
      CoerceJSONNumbers(inner, numeric);
      data.Set(key, JSONValue(std::move(inner)));
      continue;
    }
    const std::string* text = value.string_if();
    // Values that are not texts, such as numbers and lists, are left as they came.
    if (!text || !numeric.contains(key)) continue;
    // Integers are tried first so that they keep 64-bit precision. With a numeric field, "42"
    // becomes the integer 42, "1.5" fails here and becomes a double below, and "abc" fails both
    // tests and stays text.
    if (auto i = vxjson::ParseInt64(*text)) {
      data.Set(key, JSONValue(*i));
    } else if (DecimalNumber(*text)) {
      auto d = vxjson::ParseFloat64(*text);
      // A text can have the right form and still be too large for a double: "1e999" has no finite
      // value and stays text.
      if (d && std::isfinite(*d)) data.Set(key, JSONValue(*d));
    }
  }
}

models::ClientConfigInput ExtractClientConfig(const JSONObject& settings) {
  models::ClientConfigInput out;
  const JSONValue* client = settings.IsAbsent() ? nullptr : settings.Find("client");
  const JSONObject* o = client ? client->object_if() : nullptr;
  // Covers absent settings, a missing "client" and a "client" that is not an object; the three
  // give the same defaults without a warning.
  if (!o) return out;
  constexpr std::string_view kWarning = "Failed to unmarshal client config: %v";
  // The readers capture `out` by reference, which is sound because ReadMember runs them before it
  // returns.
  ReadMember(*o, "sslSkipVerify", kWarning, [&](const JSONValue& v) -> util::Status {
    const bool* b = v.bool_if();
    if (!b) return util::Fail(util::Sprintf("cannot read %v into the boolean field sslSkipVerify", v));
    out.SslSkipVerify = *b;
    return util::Ok();
  });
  ReadMember(*o, "headers", kWarning, [&](const JSONValue& v) -> util::Status {
    auto h = models::HeadersFromJSON(v);
    if (!h) return util::Fail(util::Errorf("headers: %w", h.error()));
    out.Headers = std::move(*h);
    return util::Ok();
  });
  ReadMember(*o, "maxRetries", kWarning, [&](const JSONValue& v) -> util::Status {
    auto i = Integer(v);
    if (!i) return util::Fail(util::Sprintf("cannot read %v into the integer field maxRetries", v));
    out.MaxRetries = *i;
    return util::Ok();
  });
  return out;
}

models::TransportConfigInput ExtractTransportConfig(const JSONObject& settings) {
  models::TransportConfigInput out;
  const JSONValue* transport = settings.IsAbsent() ? nullptr : settings.Find("transport");
  const JSONObject* o = transport ? transport->object_if() : nullptr;
  if (!o) return out;
  constexpr std::string_view kWarning = "Failed to unmarshal transport config: %v";
  // Pairs a JSON name with a pointer to the struct member it fills, so one loop serves the four
  // timeouts. A further 32-bit setting needs just another row.
  struct IntField {
    std::string_view name;
    int32_t models::TransportConfigInput::*member;
  };
  for (const IntField& f : {IntField{"dialTimeout", &models::TransportConfigInput::DialTimeout},
                            IntField{"tlsHandShakeTimeout", &models::TransportConfigInput::TlsHandshakeTimeout},
                            IntField{"idleConnectionTimeout", &models::TransportConfigInput::IdleConnectionTimeout},
                            IntField{"expectContinueTimeout", &models::TransportConfigInput::ExpectContinueTimeout}})
    ReadMember(*o, f.name, kWarning, [&](const JSONValue& v) { return IntoInt32(v, f.name, out.*f.member); });
  struct TextField {
    std::string_view name;
    std::string models::TransportConfigInput::*member;
  };
  for (const TextField& f : {TextField{"proxy", &models::TransportConfigInput::Proxy},
                             TextField{"proxyEncrypted", &models::TransportConfigInput::ProxyEncrypted},
                             TextField{"caFile", &models::TransportConfigInput::CAFile}})
    ReadMember(*o, f.name, kWarning, [&](const JSONValue& v) -> util::Status {
      const std::string* s = v.string_if();
      if (!s) return util::Fail(util::Sprintf("cannot read %v into the text field %s", v, f.name));
      out.*f.member = *s;
      return util::Ok();
    });
  return out;
}

util::Result<models::AppConnectorInput> BuildAppConnectorInput(const domain::FileSource& source,
                                                              const domain::FileSourceData* data,
                                                              const domain::TavrinConnector& instance,
                                                              const models::AppConnectorCapability& capability) {
  // The checks run in a fixed order, config, auth, then data, so with several problems the caller
  // sees the first of these. A null `data` is reported only after both stored objects have been
  // read.
  auto config = StoredObject(instance.Config);
  if (!config) return util::Fail(util::Errorf("failed to unmarshal connector config: %w", config.error()));
  auto auth = StoredObject(instance.Auth);
  if (!auth) return util::Fail(util::Errorf("failed to unmarshal connector auth: %w", auth.error()));
  if (!data) return util::Fail("file source data is required");
  auto answers = StoredObject(data->Data);
  if (!answers) return util::Fail(util::Errorf("failed to unmarshal file source data: %w", answers.error()));
  // Conversion happens on the local copy of the answers, so the caller's FileSourceData keeps its
  // original texts.
  CoerceJSONNumbers(*answers, NumericFields(capability));

  models::AppConnectorInput in;
  in.EntityID = std::to_string(source.ID);
  in.Feature = capability.Feature;
  in.ConnectorID = std::to_string(instance.ID);
  // Both extractions read `config` and must stay ahead of the move into in.Connector below, which
  // gives the object away.
  in.ClientConfig = ExtractClientConfig(*config);
  in.TransportConfig = ExtractTransportConfig(*config);
  in.Connector = std::move(*config);
  in.Auth = std::move(*auth);
  in.Data = std::move(*answers);
  return in;
}

namespace {

util::Result<models::AppConnectorAcknowledgement> CallFetchMethodDynamically(const models::Context& ctx,
                                                                            const std::string& fetch,
                                                                            const models::AppConnectorInput& input,
                                                                            const ConnectorResolver* resolver) {
  // The resolver may be null, and its name is needed for the log line that precedes the validity
  // check.
  const std::string type = resolver ? resolver->Member : "<nil>";
  logctl::Debugf("Dynamic connector invocation: looking for fetch method '%s' on %s", fetch, type);
  if (!resolver || !resolver->Entry || !resolver->Runner) return util::Fail("resolver is invalid (nil)");
  const auto& methods = resolver->Entry->FetchMethods;
  std::string name = fetch;
  auto it = methods.find(name);
  // The second spelling is skipped when the name is the connector's describe method, which gets
  // its own error below, and when it is empty, since second[0] needs a character.
  if (it == methods.end() && name != resolver->Entry->DescribeName && !name.empty()) {
    std::string second = name;
    if (second[0] >= 'a' && second[0] <= 'z') second[0] = static_cast<char>(second[0] - 'a' + 'A');
    logctl::Debugf("Method '%s' not found on %s, trying '%s'", fetch, type, second);
    // Upper-casing one letter cannot produce the acronym: "genericHttpFetch" becomes
    // "GenericHttpFetch", and this line maps it to "GenericHTTPFetch" before the second lookup.
    if (second == "GenericHttpFetch") second = "GenericHTTPFetch";
    name = second;
    it = methods.find(name);
  }
  if (it == methods.end()) {
    // Naming the describe method as a fetch is told apart from an unknown name, because that
    // method exists but cannot serve as a fetch.
    if (name == resolver->Entry->DescribeName)
      return util::Fail(util::Sprintf("invalid method signature for %q on %s (in:%d out:%d)", fetch, type, 1, 2));
    return util::Fail(util::Sprintf("no resolver method found for %q on %s", fetch, type));
  }
  logctl::Infof("Calling %s.%s for fetch method %s", type, name, fetch);
  auto answer = it->second(resolver->Base, *resolver->Runner, ctx, input);
  // The error quotes the capability's spelling in `fetch`, not the `name` that was finally found.
  if (!answer.Err) return util::Fail(util::Errorf("fetch method %s returned error: %w", fetch, answer.Err.error()));
  return answer.Ack;
}

}  // namespace

util::Result<models::AppConnectorAcknowledgement> InvokeConnectorCapability(
    const models::Context& ctx, const models::AppConnectorCapability& capability,
    const models::AppConnectorInput& input, const ConnectorResolver* resolver) {
  if (capability.Fetch.empty())
    return util::Fail(
        util::Sprintf("capability for feature %s has no fetch method defined", capability.Feature.String()));
  // Connector code may throw, while callers expect a Result. Both handlers turn the exception into
  // an error, the second for thrown objects that do not derive from std::exception.
  try {
    return CallFetchMethodDynamically(ctx, capability.Fetch, input, resolver);
  } catch (const std::exception& e) {
    return util::Fail(util::Sprintf("panic during connector capability %s: %v", capability.Fetch, e.what()));
  } catch (...) {
    return util::Fail(util::Sprintf("panic during connector capability %s: %v", capability.Fetch, "unknown exception"));
  }
}

}  // namespace tavrin::sensorgraph
