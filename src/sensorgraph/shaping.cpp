/*
 * Converts connector settings between a nested stored shape, where client and transport are
 * objects and a header has a key and a list of values, and a flat map for validation, where a
 * header has a name and one joined text. A create builds the flat map from the input, then derives
 * the stored settings from it. An update layers the input over the opened stored settings, puts
 * stored secrets back where the input carries a marker, and then merges the result. For display,
 * listed secrets and the values of encrypted headers are replaced by the marker.
 */
#include "sensorgraph/shaping.h"

#include <cmath>
#include <limits>

#include "lib/vxjson/numparse.h"
#include "lib/vxjson/redact.h"

namespace tavrin::sensorgraph::shaping {

namespace {

constexpr std::string_view kClient = "client";
constexpr std::string_view kTransport = "transport";
constexpr std::string_view kHeaders = "headers";
// Joining and splitting header values both use this exact text, so a list joined for validation
// can be split again for storage.
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kTimeouts[] = {"dialTimeout", "tlsHandshakeTimeout", "idleConnectionTimeout",
                                          "expectContinueTimeout"};

// Folds a null pointer, a value of another type and an absent object into one null result, so
// callers need a single test.
const JSONObject* ObjectOf(const JSONValue* v) {
  const JSONObject* o = v ? v->object_if() : nullptr;
  return o && !o->IsAbsent() ? o : nullptr;
}

const std::string* NonEmptyText(const JSONValue* v) {
  const std::string* s = v ? v->string_if() : nullptr;
  return s && !s->empty() ? s : nullptr;
}

std::optional<int64_t> WholeInteger(std::string_view text) {
  auto v = vxjson::ParseInt64(text);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN and infinities give
// nothing.
std::optional<int64_t> Truncated(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // The bound is 2^63, which a double holds exactly while the largest int64 does not, hence >=
  // above but < below: -2^63 itself still fits. Casting a value outside this range would be
  // undefined behaviour.
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Counts only a real boolean true; a missing flag or the text "true" reads as not encrypted.
bool EncryptFlag(const JSONObject& header) {
  const JSONValue* e = header.Find("encrypt");
  return e && e->bool_if() && *e->bool_if();
}

// Elements that are empty or not text are skipped, so ["a", "", "b"] gives "a, b". A null pointer
// or a value that is not a list gives the empty text.
std::string JoinValues(const JSONValue* values) {
  std::string out;
  const JSONArray* list = values ? values->array_if() : nullptr;
  if (!list) return out;
  for (const JSONValue& v : *list) {
    const std::string* s = NonEmptyText(&v);
    if (!s) continue;
    if (!out.empty()) out += kSeparator;
    out += *s;
  }
  return out;
}

JSONObject FormHeader(std::string name, std::string value, const JSONObject& from) {
  JSONObject h = JSONObject::New();
  h.Set("name", JSONValue(std::move(name)));
  h.Set("value", JSONValue(std::move(value)));
  if (EncryptFlag(from)) h.Set("encrypt", JSONValue(true));
  return h;
}

// Appends one element more than there are separators. For "a, b" the separator is found at 1, "a"
// is appended, the scan resumes at 3 and "b" ends the loop. Empty text still appends one empty
// element, and "a,b" stays whole because the space is part of the separator.
void SplitInto(JSONArray& out, std::string_view text) {
  size_t at = 0;
  while (true) {
    const size_t next = text.find(kSeparator, at);
    out.Append(JSONValue(std::string(text.substr(at, next == std::string_view::npos ? next : next - at))));
    if (next == std::string_view::npos) break;
    at = next + kSeparator.size();
  }
}

// One stored-shape header of any accepted element: the name from "name" or
// "key", the values from "value" or "values", every text split at ", ".
JSONObject StoredHeader(const JSONObject& h) {
  JSONObject out = JSONObject::New();
  const std::string* name = h.Get("name").string_if();
  if (!name) name = h.Get("key").string_if();
  out.Set("key", JSONValue(name ? *name : std::string()));
  JSONArray values = JSONArray::New();
  // A "value" text takes precedence over a "values" list, even when it is empty.
  if (const std::string* v = h.Get("value").string_if()) {
    SplitInto(values, *v);
  } else if (const JSONArray* list = h.Get("values").array_if()) {
    for (const JSONValue& v : *list)
      if (const std::string* s = v.string_if()) SplitInto(values, *s);
  } else {
    // With neither form present the header still gets a list, holding one empty text.
    SplitInto(values, "");
  }
  out.Set("values", JSONValue(std::move(values)));
  if (EncryptFlag(h)) out.Set("encrypt", JSONValue(true));
  return out;
}

// Overwrites keys already in the target, so when several sources are copied in turn the last one
// wins.
void CopyExcept(JSONObject& out, const JSONObject& from, std::initializer_list<std::string_view> except) {
  for (const auto& [key, value] : from) {
    bool skip = false;
    for (std::string_view e : except) skip = skip || key == e;
    if (!skip) out.Set(key, value);
  }
}

bool IsMarker(const JSONValue& v) {
  const std::string* s = v.string_if();
  return s && *s == vxjson::kRedacted;
}

// Whether the input's value of a key stands for the stored secret: the
// marker, or the stored form itself.
bool KeepsStored(const JSONValue& sent, const JSONObject* sealed, const std::string& key) {
  if (IsMarker(sent)) return true;
  const JSONValue* have = sealed ? sealed->Find(key) : nullptr;
  return have && have->string_if() && sent.string_if() && *have->string_if() == *sent.string_if();
}

// A masked header's values in the map become the stored (opened) ones of
// the same name, so validation sees the secret, not the marker.
void UnmaskHeaders(JSONObject& m, const JSONObject* opened_config) {
  JSONValue* headers = m.Contains(kHeaders) ? &m.At(kHeaders) : nullptr;
  JSONArray* list = headers ? headers->array_if() : nullptr;
  const JSONObject* client = opened_config ? ObjectOf(opened_config->Find(kClient)) : nullptr;
  auto stored = client ? HeadersToValidationFormat(client->Get(kHeaders)) : std::nullopt;
  if (!list || !stored) return;
  for (JSONValue& h : list->Mutable()) {
    JSONObject* header = h.object_if();
    if (!header || !EncryptFlag(*header)) continue;
    // The value counts as masked only if it is made up of markers joined by the separator, since a
    // header with several values shows one marker for each. Writing M for the marker, "M, M" is
    // replaced by the stored text, while "M, x" is kept as new input. An empty value is not
    // masked.
    std::string value = header->AsString("value");
    bool masked = !value.empty();
    for (size_t at = 0; masked && at < value.size();) {
      masked = value.compare(at, vxjson::kRedacted.size(), vxjson::kRedacted) == 0;
      at += vxjson::kRedacted.size();
      if (at < value.size()) {
        masked = masked && value.compare(at, kSeparator.size(), kSeparator) == 0;
        at += kSeparator.size();
      }
    }
    if (!masked) continue;
    // Names are compared exactly. If no stored header has this name, the marker text stays in the
    // map.
    for (const JSONValue& s : *stored)
      if (s.object_if() && s.object_if()->AsString("name") == header->AsString("name"))
        header->Set("value", s.object_if()->Get("value"));
  }
}

}  // namespace

FieldNames FieldNames::Of(const models::AppConnector& connector) {
  FieldNames n;
  auto add = [](NameSet& set, const std::vector<models::UIDynamicFieldSet>& sets) {
    for (const auto& s : sets)
      for (const auto& f : s.Fields)
        if (!f.FieldName.empty()) set.insert(f.FieldName);
  };
  add(n.Config, connector.Config);
  add(n.Auth, connector.Auth);
  add(n.Client, connector.Client);
  add(n.Transport, connector.Transport);
  return n;
}

// Tries the integer, double, number text and string forms in that order, and gives nothing for
// null or any other type. A string is trimmed and gets just the integer parse, without the
// fallback to a fraction that number text has.
std::optional<int64_t> ToIntFromJSON(const JSONValue* v) {
  if (!v) return std::nullopt;
  if (const int64_t* i = v->int64_if()) return *i;
  if (const double* d = v->float64_if()) return Truncated(*d);
  if (const std::string* n = v->number_if()) {
    // The integer parse comes first because a double cannot hold every integer above 2^53;
    // 9007199254740993 would come back changed.
    if (auto i = WholeInteger(*n)) return i;
    auto d = vxjson::ParseFloat64(*n);
    return d ? Truncated(*d) : std::nullopt;
  }
  if (const std::string* s = v->string_if()) return WholeInteger(Trim(*s));
  return std::nullopt;
}

// Accepts either a bare list of headers or an object holding one under "headers". Elements that
// are not objects are dropped, so a list may give an empty result, while nothing is returned for
// any other shape. Callers rely on that difference: an empty list replaces the headers in the map,
// no result leaves them alone.
std::optional<JSONArray> HeadersToValidationFormat(const JSONValue& v) {
  if (const JSONArray* list = v.array_if()) {
    JSONArray out = JSONArray::New();
    for (const JSONValue& e : *list) {
      const JSONObject* h = e.object_if();
      if (!h) continue;
      std::string name;
      // An empty "name" falls through to "key", and below an empty "value" falls through to
      // "values", so both header shapes can appear in one list.
      if (const std::string* n = NonEmptyText(h->Find("name")))
        name = *n;
      else if (const std::string* k = h->Get("key").string_if())
        name = *k;
      std::string value;
      if (const std::string* s = NonEmptyText(h->Find("value")))
        value = *s;
      else
        value = JoinValues(h->Find("values"));
      out.Append(JSONValue(FormHeader(std::move(name), std::move(value), *h)));
    }
    return out;
  }
  if (const JSONObject* o = ObjectOf(&v)) {
    const JSONArray* list = o->Get(kHeaders).array_if();
    if (!list) return std::nullopt;
    JSONArray out = JSONArray::New();
    for (const JSONValue& e : *list) {
      const JSONObject* h = e.object_if();
      if (!h) continue;
      const std::string* k = h->Get("key").string_if();
      out.Append(JSONValue(FormHeader(k ? *k : std::string(), JoinValues(h->Find("values")), *h)));
    }
    return out;
  }
  return std::nullopt;
}

// Writes just the fields it can read and leaves the rest of the map alone. That lets it run first
// on the stored config and then on the input, with the input overriding field by field.
void FlattenClientTransportFields(JSONObject& m, const JSONObject& config) {
  if (const JSONObject* client = ObjectOf(config.Find(kClient))) {
    if (const JSONValue* skip = client->Find("sslSkipVerify"); skip && skip->bool_if()) m.Set("sslSkipVerify", *skip);
    if (auto retries = ToIntFromJSON(client->Find("maxRetries"))) m.Set("maxRetries", JSONValue(*retries));
    if (const JSONValue* headers = client->Find(kHeaders))
      if (auto form = HeadersToValidationFormat(*headers)) m.Set(std::string(kHeaders), JSONValue(std::move(*form)));
  }
  if (const JSONObject* transport = ObjectOf(config.Find(kTransport))) {
    for (std::string_view t : kTimeouts)
      if (auto n = ToIntFromJSON(transport->Find(t))) m.Set(std::string(t), JSONValue(*n));
    // The texts: an empty one stands for none.
    for (std::string_view key : {std::string_view("proxy"), std::string_view("caFile")})
      if (const std::string* text = transport->Get(key).string_if()) {
        // Removing matters on the second pass: a stored proxy already in the map is taken out when
        // the input sends an empty text.
        if (text->empty())
          m.Remove(key);
        else
          m.Set(std::string(key), JSONValue(*text));
      }
  }
}

// Keeps only names declared for the client or the transport; a name declared for both goes to the
// client.
ClientTransport BuildNestedClientTransportObjects(const JSONObject& m, const FieldNames& names) {
  ClientTransport out;
  for (const auto& [key, value] : m) {
    if (names.Client.contains(key)) {
      if (key == kHeaders) {
        const JSONArray* list = value.array_if();
        // Headers that are not a list are left out instead of being stored in an unknown shape.
        if (!list) continue;
        JSONArray stored = JSONArray::New();
        for (const JSONValue& e : *list)
          if (const JSONObject* h = e.object_if()) stored.Append(JSONValue(StoredHeader(*h)));
        out.Client.Set(key, JSONValue(std::move(stored)));
      } else {
        out.Client.Set(key, value);
      }
    } else if (names.Transport.contains(key)) {
      out.Transport.Set(key, value);
    }
  }
  return out;
}

// Later steps win on equal keys: plain config first, then auth, then the flattened client and
// transport fields.
JSONObject ValidationMapForNew(const JSONObject& config, const JSONObject& auth) {
  JSONObject m = JSONObject::New();
  CopyExcept(m, config, {kClient, kTransport});
  CopyExcept(m, auth, {});
  FlattenClientTransportFields(m, config);
  return m;
}

StoredSettings StoredForNew(const JSONObject& config, const JSONObject& auth, const JSONObject& m,
                            const FieldNames& names) {
  StoredSettings out;
  CopyExcept(out.Config, config, {kClient, kTransport});
  // The map fills in declared fields the input lacks and never replaces a value the input gave.
  for (const auto& [key, value] : m)
    if (names.Config.contains(key) && !out.Config.Contains(key) && key != kClient && key != kTransport)
      out.Config.Set(key, value);
  // Client and transport are rebuilt from the flat map, not copied from the input, so headers end
  // up in the stored shape. An empty object is not written.
  ClientTransport nested = BuildNestedClientTransportObjects(m, names);
  if (!nested.Client.empty()) out.Config.Set(std::string(kClient), JSONValue(std::move(nested.Client)));
  if (!nested.Transport.empty()) out.Config.Set(std::string(kTransport), JSONValue(std::move(nested.Transport)));
  CopyExcept(out.Auth, auth, {});
  for (const auto& [key, value] : m)
    if (names.Auth.contains(key) && !auth.Contains(key)) out.Auth.Set(key, value);
  return out;
}

// The opened connector supplies readable values for the map; the sealed one, which may be null,
// serves just to recognise input that repeats a stored secret in its sealed form.
InputMap BuildConnectorInputMap(const domain::TavrinConnector& opened, const domain::TavrinConnector* sealed,
                                const JSONObject& config, const JSONObject& auth) {
  InputMap out;
  if (const JSONObject* c = ObjectOf(&opened.Config)) out.StoredConfig = c->Copy();
  if (const JSONObject* a = ObjectOf(&opened.Auth)) out.StoredAuth = a->Copy();
  const JSONObject* sealed_config = sealed ? ObjectOf(&sealed->Config) : nullptr;
  const JSONObject* sealed_auth = sealed ? ObjectOf(&sealed->Auth) : nullptr;
  JSONObject& m = out.M;
  if (out.StoredConfig) {
    CopyExcept(m, *out.StoredConfig, {kClient, kTransport});
    FlattenClientTransportFields(m, *out.StoredConfig);
  }
  if (out.StoredAuth) CopyExcept(m, *out.StoredAuth, {});
  for (const auto& [key, value] : config) {
    if (key == kClient || key == kTransport) continue;
    // Skipping leaves the opened value copied above in place. If the stored text is "S" sealed and
    // "p" opened, input "S" keeps "p" in the map. Without a stored entry for the key there is
    // nothing to keep, so the input is written as it is.
    if (KeepsStored(value, sealed_config, key) && out.StoredConfig && out.StoredConfig->Contains(key)) continue;
    m.Set(key, value);
  }
  FlattenClientTransportFields(m, config);
  // Has to follow the flattening of the input, which replaces the whole header list and may bring
  // markers in with it.
  UnmaskHeaders(m, out.StoredConfig ? &*out.StoredConfig : nullptr);
  for (const auto& [key, value] : auth) {
    if (KeepsStored(value, sealed_auth, key) && out.StoredAuth && out.StoredAuth->Contains(key)) continue;
    m.Set(key, value);
  }
  return out;
}

// Adds from the map only what is declared and found in neither the input nor the stored settings.
// With a, b and c declared, input a=1, stored b=2 and a map holding a=1, b=2, c=3, the result is
// a=1, c=3.
JSONObject MergeConnectorFieldWithDefaults(const JSONObject& input, const JSONObject* stored, const JSONObject& m,
                                           const NameSet& names) {
  JSONObject out = input.Copy();
  for (const auto& [key, value] : m)
    if (names.contains(key) && !input.Contains(key) && !(stored && stored->Contains(key))) out.Set(key, value);
  return out;
}

JSONObject MergeConfigWithClientTransportDefaults(const JSONObject& input, const JSONObject* stored,
                                                  const JSONObject& m, const FieldNames& names) {
  JSONObject own = JSONObject::New();
  CopyExcept(own, input, {kClient, kTransport});
  JSONObject out = MergeConnectorFieldWithDefaults(own, stored, m, names.Config);
  // The merge can bring these keys back from the map if they are declared as config names, so they
  // are cleared before the nested objects are placed.
  out.Remove(kClient);
  out.Remove(kTransport);
  ClientTransport nested = BuildNestedClientTransportObjects(m, names);
  auto place = [&](std::string_view key, JSONObject built) {
    if (!built.empty()) {
      out.Set(std::string(key), JSONValue(std::move(built)));
      return;
    }
    // When the map yields no fields for this object, the stored one is carried over unless it is
    // null.
    const JSONValue* kept = stored ? stored->Find(key) : nullptr;
    if (kept && !kept->IsNull()) out.Set(std::string(key), *kept);
  };
  place(kClient, std::move(nested.Client));
  place(kTransport, std::move(nested.Transport));
  return out;
}

JSONValue ConfigToClientConfig(const JSONValue& config) {
  const JSONObject* c = ObjectOf(&config);
  if (!c || !ObjectOf(c->Find(kClient))) return JSONValue();
  domain::TavrinConnector shown;
  shown.Config = config;
  // No secret names are passed, so just the header masking takes effect. It must run before the
  // conversion below, which reads "values" and ignores "valuesEncrypted"; masking puts the markers
  // where the conversion finds them.
  MaskSecrets(shown, {});
  JSONObject out = shown.Config.object_if()->AsObject(kClient).Copy();
  if (const JSONValue* headers = out.Find(kHeaders))
    if (auto form = HeadersToValidationFormat(*headers)) out.Set(std::string(kHeaders), JSONValue(std::move(*form)));
  return JSONValue(std::move(out));
}

// Changes the connector in place, so the real values are gone from it afterwards.
void MaskSecrets(domain::TavrinConnector& c, const Registry::SecretFields& names) {
  auto mask = [](JSONValue& field, const std::vector<std::string>& listed) {
    JSONObject* o = field.object_if();
    if (!o || o->IsAbsent()) return;
    for (const std::string& name : listed) {
      const JSONValue* v = o->Find(name);
      // A missing or null secret gets no marker, which keeps an unset field distinguishable from a
      // set one.
      if (v && !v->IsNull()) o->Set(name, JSONValue(vxjson::kRedacted));
    }
  };
  mask(c.Auth, names.Auth);
  mask(c.Config, names.Config);
  JSONObject* config = c.Config.object_if();
  if (!config || config->IsAbsent() || !ObjectOf(config->Find(kClient))) return;
  JSONObject* client = config->At(kClient).object_if();
  JSONArray* headers = client->Contains(kHeaders) ? client->At(kHeaders).array_if() : nullptr;
  if (!headers) return;
  for (JSONValue& h : headers->Mutable()) {
    JSONObject* header = h.object_if();
    if (!header || !EncryptFlag(*header)) continue;
    // One marker is shown for each value, taking the longer of the two lists: two encrypted values
    // and one plain one give two markers. The count has to be read before "values" is replaced and
    // "valuesEncrypted" is removed.
    size_t n = 0;
    if (const JSONArray* sealed = header->Get("valuesEncrypted").array_if()) n = sealed->size();
    if (const JSONArray* values = header->Get("values").array_if()) n = std::max(n, values->size());
    JSONArray shown = JSONArray::New();
    for (size_t i = 0; i < n; ++i) shown.Append(JSONValue(vxjson::kRedacted));
    header->Set("values", JSONValue(std::move(shown)));
    header->Remove("valuesEncrypted");
  }
}

}  // namespace tavrin::sensorgraph::shaping
