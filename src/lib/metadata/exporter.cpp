/*
 * Looks up exporter fields, converts their values for storage, splits configurations into entries
 * that stay and entries that go, and moves metadata from old key names to new ones. An instance's
 * keys look like "bro.exporters.NAME.FIELD": the lookup reads the instance's "type" entry from the
 * configuration, selects that type's description and searches its nested elements for the field.
 * Because of this the filters look keys up in a merged view of both configurations they receive,
 * so that a type stored in one serves a field stored in the other.
 */
#include "lib/metadata/exporter.h"

#include <algorithm>
#include <array>

#include "lib/libc/crypt.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/tables.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"

namespace tavrin::metadata {

namespace {

// Splits at "." into at most n parts (the last keeps its dots).
std::vector<std::string_view> SplitN(std::string_view s, size_t n) {
  // "bro.exporters.a.x.y" with n = 4 gives "bro", "exporters", "a" and "x.y"; too few dots give
  // fewer parts, and empty text gives one empty part. The parts are views into the caller's text
  // and must not outlive it.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) break;
    out.push_back(s.substr(0, dot));
    s.remove_prefix(dot + 1);
  }
  out.push_back(s);
  return out;
}

// Blanks inside a name go too, not just those around commas: "a b, c" becomes "ab,c".
std::string RemoveBlanks(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') out += ch;
  return out;
}

// The result has at least one element: empty text gives one empty name, and "a," gives "a" and an
// empty name.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

// The stored list and the new names as one sorted list without repeats
// (a leading empty name dropped).
std::string MergeNames(const std::string& stored, const std::string& added) {
  // Stored "b,a" and added "c,a" join to "b,a,c,a" and come out as "a,b,c". Sorting puts empty
  // names first and unique leaves at most one of them, so a single erase is enough.
  auto names = SplitComma(stored + "," + added);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty() && names.front().empty()) names.erase(names.begin());
  return JoinComma(names);
}

// Only these exact spellings count; "yes", "tRUE" and empty text are errors, so a caller that
// accepts empty text has to handle it first.
util::Result<bool> ParseBoolValue(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::unexpected(util::Errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

}  // namespace

// ---- fields ----------------------------------------------------------------------------

const ExporterTypeField* find(const std::vector<ExporterTypeElement>& elements, std::string_view name) {
  // Searches depth first in document order, and the first match wins. A field set is only
  // descended into; its own name is not compared. The result points into the elements, so it is
  // valid only while they stay unchanged.
  for (const auto& e : elements) {
    if (e.Type == "field" && e.FieldProperties) {
      if (e.FieldProperties->FieldName == name) return &*e.FieldProperties;
    } else if (e.Type == "fieldSet" && e.FieldSetProperties) {
      if (const ExporterTypeField* f = find(e.FieldSetProperties->Elements, name)) return f;
    }
  }
  return nullptr;
}

// Presents an exporter field as an ordinary parameter, which lets FilterByControllers apply the
// same enabled check to both. The values set first are those of a read-write text field, and each
// branch changes what differs.
ParamMetadataPtr ExporterTypeField::ToParamMetadata(const ConfigMetadata* sensor) const {
  auto p = std::make_shared<ParamMetadata>();
  p->Name = FieldName;
  p->ExporterValidators = Validators;
  p->AccessType = AccessReadWrite;
  p->Type = "string";
  if (Type == "boolean") {
    p->CoreType = CoreTypeBoolean;
    p->Type = "boolean";
  } else if (Type == "number") {
    p->CoreType = "UnsignedInteger";
    p->Type = "integer";
    p->Minimum = 0;
  } else if (Type == "password") {
    p->AccessType = AccessWriteOnly;
    p->CoreType = CoreTypePassword;
    p->WriteOnly = true;
  } else if ((Type == "select" || Type == "radio") && Multi.value_or(false)) {
    // This case has to come before the plain select and radio case, whose condition would match as
    // well. Several choices are held as one comma-separated text, so no Enum is set.
    p->CoreType = CoreTypeText;
    p->MultiValuedCsv = true;
  } else if (Type == "select" || Type == "radio") {
    p->CoreType = CoreTypeSet;
    p->Type.clear();
    std::vector<std::string> values;
    for (const auto& o : Options) values.push_back(o.Value);
    p->Enum = std::move(values);
  } else if (Type == "keyValueList") {
    p->CoreType = "keyValueList";
    p->Validator = "validate_hec_fields";
  } else {
    p->CoreType = Type;
  }
  // The controller is set only if the given metadata has that parameter, so the field never refers
  // to one that is absent there; a null sensor leaves it unset.
  if (sensor && sensor->Properties.contains("bro.exporters.dynamic.enable"))
    p->Controller = {"bro.exporters.dynamic.enable", false};
  return p;
}

// ---- types -----------------------------------------------------------------------------

util::Result<ExporterTypeMetadata> ExporterTypeMetadata::Clone() const {
  // Copies by encoding to JSON and decoding again, so the copy holds just what the codec writes
  // and reads. A failure in either step is returned to the caller.
  ExporterTypeMetadata copy;
  auto text = vxjson::Encode(*this);
  if (!text) return std::unexpected(text.error());
  if (auto st = vxjson::Decode(*text, copy); !st) return std::unexpected(st.error());
  return copy;
}

const ExporterTypeField* ExporterTypeMetadata::Find(std::string_view key) const {
  // Takes a full key or a bare field name: "bro.exporters.a.topic" is searched as "topic", while a
  // key with fewer than four parts is used whole.
  auto parts = SplitN(key, 4);
  std::string_view name = parts.size() == 4 ? parts[3] : key;
  return find(Elements, name);
}

namespace {
void RemoveDeviceSpecific(std::vector<ExporterTypeElement>& elements) {
  if (elements.empty()) return;
  std::vector<ExporterTypeElement> kept;
  kept.reserve(elements.size());
  for (auto& e : elements) {
    if (e.Type == "field" && e.FieldProperties && e.FieldProperties->DeviceSpecific.value_or(false)) continue;
    // The nested set has to be pruned before the element is moved to the kept list. A set that
    // loses all its fields stays, as an empty set.
    if (e.Type == "fieldSet" && e.FieldSetProperties) RemoveDeviceSpecific(e.FieldSetProperties->Elements);
    kept.push_back(std::move(e));
  }
  elements = std::move(kept);
}
}  // namespace

void ExporterTypeMetadata::RemoveDeviceSpecificFields() { RemoveDeviceSpecific(Elements); }

// ---- exporter metadata -------------------------------------------------------------------

void EncodeJSON(vxjson::Writer& w, const ExporterMetadata& m) {
  // The type map is written directly as the JSON object, with no enclosing member; decoding
  // expects the same shape.
  vxjson::Codec<std::map<std::string, ExporterTypeMetadata>>::Encode(w, m.Types);
}

void DecodeJSON(const JSONValue& j, ExporterMetadata& m, vxjson::DecodeContext& c) {
  vxjson::Codec<std::map<std::string, ExporterTypeMetadata>>::Decode(j, m.Types, c);
}

util::Result<ExporterMetadata> ExporterMetadata::Decode(std::string_view json) {
  ExporterMetadata m;
  if (auto st = vxjson::Decode(json, m); !st) return std::unexpected(st.error());
  return m;
}

util::Result<std::string> ExporterMetadata::Encode() const { return vxjson::Encode(*this); }

util::Result<ExporterMetadata> ExporterMetadata::Clone() const {
  auto text = Encode();
  if (!text) return std::unexpected(text.error());
  return Decode(*text);
}

const ExporterTypeField* ExporterMetadata::Find(const JSONObject& config, std::string_view key) const {
  // For "bro.exporters.a.topic" the type is read from "bro.exporters.a.type" in config, and
  // "topic" is then searched in that type. A key such as "bro.exporters.instances" has only three
  // parts and finds nothing, as does an instance whose type is not in Types.
  auto parts = SplitN(key, 4);
  if (parts.size() != 4 || !key.starts_with("bro.exporters.")) return nullptr;
  std::string type_key = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + ".type";
  auto it = Types.find(config.AsString(type_key));
  if (it == Types.end()) return nullptr;
  return it->second.Find(key);
}

const ExporterTypeField* Find(const ExporterMetadata* md, const JSONObject& config, std::string_view key) {
  return md ? md->Find(config, key) : nullptr;
}

bool ExporterMetadata::IsPassword(const JSONObject& config, std::string_view key) const {
  const ExporterTypeField* f = Find(config, key);
  return f && f->IsPassword();
}

std::vector<std::string> ExporterMetadata::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Types) out.push_back(k);
  return out;  // std::map orders byte-wise already
}

// Converts the text of a number, boolean or password field and stores it in config. The instance's
// "type" entry must already be there, since Find needs it; a key that finds no field is left alone
// and still returns success.
util::Status ExporterMetadata::ProcessExporterField(JSONObject& config, std::string_view key,
                                                    std::string_view value) const {
  const ExporterTypeField* f = Find(config, key);
  if (!f) return util::Ok();
  JSONValue stored;
  if (f->Type == "number") {
    if (value.empty()) {
      stored = JSONValue::Number("0");
    } else {
      // The number is stored as the text returned by the conversion, and input it rejects is
      // reported with the key in front.
      vxjson::NumberResult n = vxjson::Number(JSONValue(value));
      if (n.error) return util::Fail(util::Errorf("%v: %w", key, *n.error));
      stored = JSONValue::Number(n.text);
    }
  } else if (f->Type == "boolean") {
    if (value.empty()) {
      stored = false;
    } else {
      auto b = ParseBoolValue(value);
      if (!b) return util::Fail(util::Errorf("%v: %w", key, b.error()));
      stored = *b;
    }
  } else if (f->Type == "password") {
    // "$6$" starts a SHA-512 crypt hash, so such a value is stored as it is; hashing it again
    // would give a value that the original password no longer matches.
    if (value.starts_with("$6$")) {
      stored = std::string(value);
    } else {
      auto h = libc::Sha512Crypt(value);
      if (!h) return util::Fail(util::Errorf("%v: %w", key, h.error()));
      stored = std::move(*h);
    }
  } else {
    // Fields of other types return before the Set below, so their text is not written here.
    return util::Ok();
  }
  config.Set(std::string(key), std::move(stored));
  return util::Ok();
}

// ---- instance lists ------------------------------------------------------------------------

void AddInstances(JSONObject& config, std::string_view instances, std::string_view disabled) {
  // With no instance to add, nothing changes, even if disabled names are given.
  std::string added = RemoveBlanks(instances);
  if (added.empty()) return;
  std::string stored = RemoveBlanks(config.AsString("bro.exporters.instances"));
  if (stored.empty()) {
    // The first instances are stored exactly as given, blanks included, and the disabled list is
    // replaced even by empty text. Later calls merge instead: stored "b" and new "a, b" give
    // "a,b".
    config.Set("bro.exporters.instances", std::string(instances));
    config.Set("bro.exporters.disabled", std::string(disabled));
    return;
  }
  config.Set("bro.exporters.instances", MergeNames(stored, added));
  std::string added_disabled = RemoveBlanks(disabled);
  if (added_disabled.empty()) return;
  std::string stored_disabled = RemoveBlanks(config.AsString("bro.exporters.disabled"));
  if (stored_disabled.empty())
    config.Set("bro.exporters.disabled", std::string(disabled));
  else
    config.Set("bro.exporters.disabled", MergeNames(stored_disabled, added_disabled));
}

// Removes "comment" members at this level and, recursively, from objects inside an "operands"
// array. Objects under other keys are copied unchanged, with any comments they hold.
JSONObject RemoveComments(const JSONObject& expr) {
  JSONObject::Rep out;
  for (const auto& [k, v] : expr) {
    if (k == "comment") continue;
    if (k == "operands" && v.IsArray()) {
      vxjson::JSONArray::Rep items;
      for (const auto& e : *v.array_if()) {
        if (auto* o = e.object_if())
          items.emplace_back(RemoveComments(*o));
        else
          items.push_back(e);
      }
      out.emplace_back(k, vxjson::JSONArray(std::move(items)));
    } else {
      out.emplace_back(k, v);
    }
  }
  return JSONObject::FromEntries(std::move(out));
}

// ---- filters -------------------------------------------------------------------------------

std::pair<JSONObject, JSONObject> FilterInstances(const ConfigMetadata* md, const JSONObject& base,
                                                  const JSONObject& config) {
  // A list in config takes precedence over the one in base. Without a list or without metadata
  // nothing can be judged, so everything is kept.
  const JSONValue* list = config.Find("bro.exporters.instances");
  if (!list) list = base.Find("bro.exporters.instances");
  if (!list || !md) return {config, JSONObject::New()};
  // A value that is not text lists no instance.
  std::string text = list->string_if() ? RemoveBlanks(*list->string_if()) : std::string();
  auto names = SplitComma(text);
  // The binary search in the lambda below needs the names sorted.
  std::sort(names.begin(), names.end());
  // Only exporter keys can go, so the metadata is asked about those alone;
  // when none goes the configuration is returned as it is, not copied.
  auto drops = [&](const std::string& key) {
    // A key that the metadata knows stays whatever its instance part. With the list "a,b", an
    // unknown "bro.exporters.c.topic" is dropped and "bro.exporters.a.topic" is kept.
    if (!key.starts_with("bro.exporters.") || md->Find(key)) return false;
    auto parts = SplitN(key, 4);
    std::string instance = parts.size() >= 3 ? std::string(parts[2]) : std::string();
    return !std::binary_search(names.begin(), names.end(), instance);
  };
  if (std::none_of(config.begin(), config.end(), [&](const auto& e) { return drops(e.first); }))
    return {config, JSONObject::New()};
  JSONObject::Rep kept, dropped;
  for (const auto& [key, value] : config) (drops(key) ? dropped : kept).emplace_back(key, value);
  return {JSONObject::FromEntries(std::move(kept)), JSONObject::FromEntries(std::move(dropped))};
}

std::pair<JSONObject, JSONObject> Filter(const ConfigMetadata& md, const ExporterMetadata* exporters,
                                         const JSONObject& base, const JSONObject& config) {
  // Only entries of config are sorted into the two results; the merged view serves for lookups, so
  // a field in config is recognised even if its instance's type is stored in base.
  JSONObject combined = base.Copy().Merge(config);
  auto [kept, dropped] = FilterInstances(&md, combined, config);
  // Keys of unlisted instances go straight to the rest, even where their exporter type would
  // recognise the field.
  JSONObject::Rep known, rest(dropped.begin(), dropped.end());
  ConfigMetadata::OrderedFinder find(md);
  for (const auto& [key, value] : kept) {
    if (find.Find(key) || Find(exporters, combined, key))
      known.emplace_back(key, value);
    else
      rest.emplace_back(key, value);
  }
  return {JSONObject::FromEntries(std::move(known)), JSONObject::FromEntries(std::move(rest))};
}

JSONObject FilterByControllers(const ConfigMetadata& md, const ExporterMetadata* exporters, const JSONObject& config,
                               const JSONObject& background) {
  const JSONObject combined = background.empty() ? config.Copy() : background.Merge(config);
  // Nearly every key of a sensor's configuration stays: the entries are
  // copied out only from the first one that goes, and a configuration
  // that keeps them all is answered as it is.
  JSONObject::Rep out;
  bool dropped = false;
  ConfigMetadata::OrderedFinder find(md);
  for (const auto& e : config) {
    const auto& [key, value] = e;
    const ParamMetadata* p = find.Find(key);
    // Owns the metadata built for an exporter field, so that the plain pointer p stays valid until
    // the enabled check is done.
    ParamMetadataPtr made;
    if (!p) {
      if (const ExporterTypeField* f = Find(exporters, combined, key)) {
        made = f->ToParamMetadata(&md);
        p = made.get();
      }
    }
    // A key that is neither a parameter nor an exporter field goes as well, not just one that its
    // controller turns off.
    const bool kept = p && md.EnabledProp(combined, p);
    if (kept) {
      if (dropped) out.push_back(e);
    } else if (!dropped) {
      // The first key that goes: the ones before it were all kept.
      dropped = true;
      // Copies the entries before this one. If only c goes from a, b, c, d, out receives a and b
      // here and d in a later pass. The loop variable must stay a reference, because its address
      // marks the end of the range.
      out.assign(config.begin(), &e);
    }
  }
  if (!dropped) return config.Copy();
  return JSONObject::FromEntries(std::move(out));
}

// ---- renames -------------------------------------------------------------------------------

const std::vector<NamePair>& NameChanges() { return tables::NameChanges(); }
const std::vector<NamePair>& PkgNameChanges() { return tables::PkgNameChanges(); }

const std::map<std::string, std::string, std::less<>>& NameChangesOldToNew() {
  // Built on the first call and shared afterwards; should an old name occur twice, emplace keeps
  // the first entry.
  static const std::map<std::string, std::string, std::less<>> m = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [o, n] : NameChanges()) out.emplace(o, n);
    return out;
  }();
  return m;
}

ConfigMetadataPtr ToNewNames(const ConfigMetadata* md) {
  if (!md) return nullptr;
  auto out = md->Clone();
  for (const auto& [old_key, new_key] : NameChanges()) {
    auto it = out->Properties.find(old_key);
    if (it == out->Properties.end()) continue;
    if (!out->Properties.contains(new_key)) {
      // The record moves to the new key and its Name changes with it, since the two are expected
      // to be equal. If the new key already exists, its record is kept and the old one is erased.
      ParamMetadataPtr rec = it->second;
      if (rec) rec->Name = new_key;
      out->Properties.emplace(new_key, std::move(rec));
    }
    out->Properties.erase(old_key);
  }
  const auto& renames = NameChangesOldToNew();
  // Runs over all records, because one that kept its own name can still be controlled by a renamed
  // parameter; otherwise its controller would point to a key that was just erased.
  for (auto& [key, rec] : out->Properties) {
    if (!rec) continue;
    auto it = renames.find(rec->Controller.fieldName);
    if (it != renames.end()) rec->Controller.fieldName = it->second;
  }
  return out;
}

namespace {
void rename(std::string& key) {
  const auto& renames = NameChangesOldToNew();
  if (auto it = renames.find(key); it != renames.end()) key = it->second;
}
}  // namespace

// Unlike the function for configuration metadata, this changes the object in place, covering the
// package's own key, its configuration, and its features with theirs.
void BroPackagesMeta::ToNewNames() {
  rename(Key);
  for (auto& c : Configuration) rename(c.Key);
  for (auto& f : Features) {
    rename(f.Key);
    for (auto& c : f.Configuration) rename(c.Key);
  }
}

void PackagesMeta::ToNewNames() {
  // Null entries are skipped. Only parameter keys change here: the package's Name is left alone,
  // and PkgNameChanges is not applied.
  for (auto& p : Packages)
    if (p) p->Metadata.ToNewNames();
}

}  // namespace tavrin::metadata
