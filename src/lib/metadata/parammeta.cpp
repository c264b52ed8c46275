/*
 * Decodes, encodes, copies and changes the parameter metadata of a sensor and decides whether a
 * parameter is in effect under a configuration. Clone, Merge, ApplyMutations and
 * InjectVirtualProps build and return a new object, while Migrate changes the one it is called on.
 * Find tries the exact key first and then the record of a numbered file family such as
 * input-file-id.*, which is there only if the document had it or InjectVirtualProps added it. The
 * enabled checks climb from a record to its controller's record and so on, and give up as disabled
 * on a false switch, an unknown controller, a loop or too long a chain.
 */
#include "lib/metadata/parammeta.h"

#include <algorithm>
#include <functional>

#include "lib/logctl/logger.h"
#include "lib/metadata/tables.h"
#include "lib/vxjson/codec.h"

namespace tavrin::metadata {

// ---- controller expression ---------------------------------------------------------

std::string ParamControllerExpression::String() const { return negate ? "!" + fieldName : fieldName; }

// Writes the text form as one quoted JSON string: the name a.b with negation becomes "!a.b". There
// is no trailing newline, so the result can be put inside a larger document.
std::string ParamControllerExpression::MarshalJSON() const {
  std::string out;
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  vxjson::Writer w(out, opts);
  // Keys come from sensors: escape them so that a quote or backslash in a
  // key cannot break the document around it.
  w.String(String());
  w.Finish();
  return out;
}

util::Status ParamControllerExpression::UnmarshalJSON(std::string_view raw) {
  // This check has to stay first. The code below reads the first byte and later cuts out size
  // minus two bytes, which would wrap around for shorter input.
  if (raw.size() < 2) {
    logctl::Warnf("Format of the controller expression is invalid (len too short): '%v'", raw);
    return util::Fail("unexpected end of JSON input");
  }
  // One byte is enough to recognise null, as no other JSON value begins with n.
  if (raw[0] == 'n') {
    *this = {};
    return util::Ok();
  }
  // Missing quotes are warned about but do not fail the call; the failure above is for input that
  // is too short.
  if (raw.front() != '"' || raw.back() != '"')
    logctl::Warnf("Format of the controller expression is invalid (not quoted): '%v'", raw);
  // Nothing stands between the quotes, which gives the empty expression. Enabled reports that one
  // as true.
  if (raw.size() == 2) {
    *this = {};
    return util::Ok();
  }
  std::string text(raw.substr(1, raw.size() - 2));
  // A well-formed JSON string is read with its escapes resolved, the inverse
  // of MarshalJSON; anything else is taken as it stands.
  if (raw.front() == '"' && raw.back() == '"' && text.find('\\') != std::string::npos) {
    // If the text does not parse as a JSON string, it keeps its backslashes.
    if (auto v = vxjson::Parse(raw); v && v->string_if()) text = *v->string_if();
  }
  // One leading "!" is taken off and no more, so "!!a" becomes a negated expression with the name
  // "!a".
  if (!text.empty() && text[0] == '!') {
    negate = true;
    fieldName = text.substr(1);
  } else {
    negate = false;
    fieldName = std::move(text);
  }
  return util::Ok();
}

// An expression without a name has no switch to read and counts as enabled unless it is negated.
// Otherwise the switch is read as a boolean and turned round for a negated name: with a set to
// true, "!a" is false.
bool ParamControllerExpression::Enabled(const JSONObject& config) const {
  if (fieldName.empty()) return !negate;
  bool v = config.AsBoolean(fieldName);
  return negate ? !v : v;
}

void EncodeJSON(vxjson::Writer& w, const ParamControllerExpression& e) { w.String(e.String()); }

// Strings and null are settled on the parsed value. Other kinds are written back to JSON text and
// handed to UnmarshalJSON, which refuses just what is shorter than two bytes. The number 5 is
// therefore a mismatch, the number 42 is not.
void DecodeJSON(const JSONValue& j, ParamControllerExpression& e, vxjson::DecodeContext& c) {
  std::string raw;
  if (auto* s = j.string_if()) {
    // Already unescaped by the reader; only the negation is left to read.
    if (!s->empty() && (*s)[0] == '!')
      e = {s->substr(1), true};
    else
      e = {*s, false};
    return;
  }
  // Null overwrites the expression with the empty one instead of leaving an earlier controller in
  // place.
  if (j.IsNull()) {
    e = {};
    return;
  }
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  vxjson::Writer w(raw, opts);
  w.Value(j);
  w.Finish();
  if (!e.UnmarshalJSON(raw)) c.Mismatch(j, "metadata.ParamControllerExpression");
}

// ---- ParamMetadata -------------------------------------------------------------------

vxjson::JSONType ParamMetadata::GetJSONType() const {
  // A record without a type still counts as a string if it is a set, an interface route or has a
  // non-empty enum. An empty type without these leaves the chain like an unknown type name does,
  // and ends in the error log and TypeInvalid.
  if (Type.empty()) {
    if (CoreType == CoreTypeSet || CoreType == "InterfaceRoute" || (Enum && !Enum->empty())) return vxjson::TypeString;
  } else if (Type == "bool" || Type == "boolean") {
    return vxjson::TypeBoolean;
  } else if (Type == "string") {
    return vxjson::TypeString;
  } else if (Type == "integer") {
    return vxjson::TypeNumber;
  }
  logctl::Errorf("ParamMetadata.Type(): Unhandled type '%v' for %v", Type, Name);
  return vxjson::TypeInvalid;
}

// ---- package tables ------------------------------------------------------------------

namespace {

using InternalControllerFunc = std::function<bool(const JSONObject&)>;

// A configuration without the key counts as not advanced, so a record with this internal
// controller is then disabled.
bool suricataConfigModeAdvanced(const JSONObject& config) {
  return config.Contains("suricata.config.mode") && config.AsString("suricata.config.mode") == "advanced";
}

// Maps the names that may stand in ParamMetadata::InternalController to their checks. A name not
// listed here does not block a parameter: EnabledPropVia logs it and goes on. The std::less<>
// comparator allows lookups by string_view without building a string.
const std::map<std::string, InternalControllerFunc, std::less<>>& internalControllers() {
  static const std::map<std::string, InternalControllerFunc, std::less<>> table = {
      {"suricata.config.mode.advanced", suricataConfigModeAdvanced},
  };
  return table;
}

// Pairs the prefix of a file family with the key of the one record that describes its members:
// input-file-id.3 is described by input-file-id.*. The dot belongs to the prefix, so plain
// input-file-id is in no family. A new family also needs a row in kVirtualProps if
// InjectVirtualProps is to supply its record.
const char* const kFamilyPrefixes[][2] = {
    {"ca-bundle-file-id.", "ca-bundle-file-id.*"},
    {"input-file-id.", "input-file-id.*"},
    {"resource-file-id.", "resource-file-id.*"},
    {"suricata-tenant-rules-file-id.", "suricata-tenant-rules-file-id.*"},
};

}  // namespace

// An empty result means that the name is unknown. Callers must keep it apart from false, which
// means that the check ran and refused.
std::optional<bool> EvalInternalController(std::string_view name, const JSONObject& config) {
  auto it = internalControllers().find(name);
  if (it == internalControllers().end()) return std::nullopt;
  return it->second(config);
}

// Leads from a configuration file name to the parameter that holds its file id. The four values
// are also keys in kVirtualProps, so a change to one has to be made in both places.
const std::map<std::string, std::string, std::less<>>& SuricataResourcePropMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"suricata.yaml", "suricata-yaml-file-id"},
      {"threshold.config", "suricata-threshold-file-id"},
      {"reference.config", "suricata-reference-file-id"},
      {"classification.config", "suricata-classification-file-id"},
  };
  return m;
}

const vxjson::BoolMap& WellKnownOutboundPasswordConfigKeys() {
  static const vxjson::BoolMap m = vxjson::NewTrueBoolMap({
      "bmc.ipmi.password",
      "authentication.ldap.bind_password",
      "bro.export.kafka.sasl_password",
      "bro.export.elasticsearch.password",
      "bro.export.s3.secret_access_key",
      "network.management.proxy.password",
      "metrics.cloudwatch.aws_secret_access_key",
      "tavrin.community_string",
      "storage.array.me4.management.password",
      "bro.export.kinesis.secret_access_key",
  });
  return m;
}

const vxjson::BoolMap& WellKnownInboundPasswordConfigKeys() {
  static const vxjson::BoolMap m = vxjson::NewTrueBoolMap({
      "security.user.admin.password",
      "security.user.netconfig.password",
      "security.user.monitor.password",
  });
  return m;
}

// Merged once from the two maps above, so a key added to either appears here too. Calling the
// functions makes sure that both maps exist by the time they are merged.
const vxjson::BoolMap& WellKnownPasswordConfigKeys() {
  static const vxjson::BoolMap m =
      vxjson::MergeBoolMaps(WellKnownOutboundPasswordConfigKeys(), WellKnownInboundPasswordConfigKeys());
  return m;
}

// HasSuricata takes one known key of this list as proof of Suricata. The loops add the group
// prefix, so "http_servers" becomes suricata.address_groups.http_servers and "http_ports" becomes
// suricata.port_groups.http_ports.
const std::vector<std::string>& SuricataDetectPropNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* g :
         {"aim_servers", "dc_servers", "dnp3_servers", "dns_servers", "enip_client", "enip_server", "external_net",
          "http_servers", "modbus_client", "modbus_server", "smtp_servers", "sql_servers", "telnet_servers"})
      out.push_back(std::string("suricata.address_groups.") + g);
    for (const char* g : {"dnp3_ports", "file_data_ports", "ftp_ports", "http_ports", "modbus_ports", "oracle_ports",
                          "shellcode_ports", "ssh_ports", "vxlan_ports"})
      out.push_back(std::string("suricata.port_groups.") + g);
    return out;
  }();
  return names;
}

const std::vector<std::string>& AdvancedSuricataInferredPropNames() { return tables::AdvancedSuricataPackageKeys(); }

// The built-in corrections that ApplyMutations uses when it is given no lists. Each pairs a key
// with JSON that is decoded over the existing record, so fields the JSON does not name keep their
// values.
const PropertyMutations& PropertyChanges() {
  static const PropertyMutations list = [] {
    // Shared by the key fingerprint and the public key, which become readable text settings, while
    // the private key below stays as it is apart from two flags.
    const std::string sftpNonPasswordMutation =
        R"({"vx:accessType":"ReadWrite","vx:mandatory":false,"vx:systemSetting":true,"vx:type":"Text","writeOnly":false})";
    PropertyMutations out = {
        {"bro.pkgs.vantrel.zorpapcap.loaded", R"({"vx:controller":""})"},
        {"bro.export.kafka.topic_template", R"({"vx:controller":"bro.export.kafka.enable"})"},
        {"bro.export.sftp.key_fingerprint", sftpNonPasswordMutation},
        {"bro.export.sftp.private_key", R"({"vx:mandatory":false,"vx:systemSetting":true})"},
        {"bro.export.sftp.public_key", sftpNonPasswordMutation},
    };
    // Covers network.eth0.enable to network.eth7.enable. A sensor with fewer interfaces is no
    // problem, as mutations for unknown keys are skipped.
    for (int i = 0; i < 8; ++i)
      out.push_back({"network.eth" + std::to_string(i) + ".enable", R"({"vx:validator":"iface_validator"})"});
    return out;
  }();
  return list;
}

// ---- ConfigMetadata --------------------------------------------------------------------

ConfigMetadataPtr ConfigMetadata::New() {
  auto md = std::make_shared<ConfigMetadata>();
  // New fills in the type itself, while Decode and Clone take it from their source.
  md->Type = "object";
  return md;
}

namespace {

// Checks the raw controller texts the record decoder cannot fail on: a value
// shorter than two bytes fails the document as the sensor's decoder would.
util::Status CheckControllers(const JSONObject& props) {
  for (const auto& [key, entry] : props) {
    const JSONObject* rec = entry.object_if();
    // An entry that is no object has no controller to check; Decode deals with it later, keeping
    // null as a null record.
    if (!rec) continue;
    const JSONValue* c = rec->Find("vx:controller");
    // Strings and null are handled by DecodeJSON without going through raw text, so just the other
    // kinds are written out and tried on a throwaway expression.
    if (!c || c->IsString() || c->IsNull()) continue;
    std::string raw;
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    vxjson::Writer w(raw, opts);
    w.Value(*c);
    w.Finish();
    ParamControllerExpression probe;
    if (auto st = probe.UnmarshalJSON(raw); !st)
      return util::Fail(util::Errorf("properties.%v.vx:controller: %w", key, st.error()));
  }
  return util::Ok();
}

}  // namespace

// There are three outcomes: a failure, a null pointer for the JSON document null, and a filled
// object. Callers must therefore check the pointer even after success. Mismatches are noted in the
// context while reading goes on and fail the whole result at the end, so a half-read object does
// not get out.
util::Result<ConfigMetadataPtr> ConfigMetadata::Decode(std::string_view json) {
  auto parsed = vxjson::Parse(json);
  if (!parsed) return std::unexpected(vxjson::DecodeFailure(parsed.error()));
  const JSONObject* doc = parsed->object_if();
  if (!doc) {
    if (parsed->IsNull()) return ConfigMetadataPtr();
    return std::unexpected(
        util::Errorf("Failed to deserialize object from JSON. json: cannot unmarshal %v into Go "
                     "value of type metadata.ConfigMetadata",
                     std::string(vxjson::JSONKindName(*parsed))));
  }
  auto md = std::make_shared<ConfigMetadata>();
  vxjson::DecodeContext ctx;
  // An absent key leaves the member at its default. Push and Pop bracket the decoding so that a
  // mismatch can be tied to its key, and have to stay paired.
  auto text = [&](std::string_view key, std::string& out) {
    if (const JSONValue* v = doc->Find(key)) {
      ctx.Push(key);
      vxjson::Codec<std::string>::Decode(*v, out, ctx);
      ctx.Pop();
    }
  };
  text("$id", md->ID);
  text("$schema", md->Schema);
  text("description", md->Description);
  text("type", md->Type);
  // Missing or null properties give an empty map, while another kind that is no object counts as a
  // mismatch.
  if (const JSONValue* props = doc->Find("properties"); props && !props->IsNull()) {
    const JSONObject* p = props->object_if();
    if (!p) {
      ctx.Mismatch(*props, "metadata.ConfigMetaMap");
    } else {
      // This runs over the whole map before a record is decoded and returns at once, so its
      // failure takes precedence over mismatches already noted in the context.
      if (auto st = CheckControllers(*p); !st) return std::unexpected(vxjson::DecodeFailure(st.error()));
      for (const auto& [key, entry] : *p) {
        // The key is kept with a null record. Find then answers nullptr as for an unknown key, but
        // contains still sees the key, and Encode writes the null back.
        if (entry.IsNull()) {
          md->Properties[key] = nullptr;
          continue;
        }
        auto rec = std::make_shared<ParamMetadata>();
        ctx.Push("properties");
        ctx.Push(key);
        vxjson::Codec<ParamMetadata>::Decode(entry, *rec, ctx);
        ctx.Pop();
        ctx.Pop();
        md->Properties[key] = std::move(rec);
      }
    }
  }
  if (ctx.error()) return std::unexpected(vxjson::DecodeFailure(ctx.Error()));
  return md;
}

// The four head fields are written even when empty, and the records follow in key order. Revision
// is not part of the text, so it does not survive a round trip through Encode and Decode.
util::Result<std::string> ConfigMetadata::Encode(bool pretty) const {
  std::string out;
  vxjson::EncodeOptions opts;
  opts.pretty = pretty;
  vxjson::Writer w(out, opts);
  w.BeginObject();
  w.Key("$id");
  w.String(ID);
  w.Key("$schema");
  w.String(Schema);
  w.Key("description");
  w.String(Description);
  w.Key("type");
  w.String(Type);
  w.Key("properties");
  w.BeginObject();
  for (const auto& [key, rec] : Properties) {
    w.Key(key);
    if (rec)
      vxjson::Codec<ParamMetadata>::Encode(w, *rec);
    else
      w.Null();
  }
  w.EndObject();
  w.EndObject();
  w.Finish();
  // The writer is asked for errors once, after Finish, and the text built so far is then thrown
  // away.
  if (!w.ok())
    return std::unexpected(
        util::Errorf("Failed to serialize object to JSON (%d). %w", static_cast<int>(vxjson::TypeObject), *w.error()));
  return out;
}

// Records are cloned and not shared, which lets ApplyMutations, InjectVirtualProps and Merge
// change the copy without touching the source. Null records stay null. Members are copied by hand,
// so a new member has to be added here and, if it should be taken over, in Merge.
ConfigMetadataPtr ConfigMetadata::Clone() const {
  auto md = std::make_shared<ConfigMetadata>();
  md->ID = ID;
  md->Schema = Schema;
  md->Revision = Revision;
  md->Description = Description;
  md->Type = Type;
  // Entries arrive in key order, so each insertion goes to the end.
  for (const auto& [key, rec] : Properties)
    md->Properties.emplace_hint(md->Properties.end(), key, rec ? rec->Clone() : nullptr);
  return md;
}

ConfigMetadataPtr Clone(const ConfigMetadata* md) { return md ? md->Clone() : nullptr; }

// The cast lets both forms share one lookup. FindMutable itself changes nothing, and the result is
// const again for the caller.
const ParamMetadata* ConfigMetadata::Find(std::string_view key) const {
  return const_cast<ConfigMetadata*>(this)->FindMutable(key);
}

namespace {

// The entry of the numbered file family the key is a member of; nullptr
// when it is none or the family has no entry.
ParamMetadata* FamilyEntry(const ConfigMetaMap& properties, std::string_view key) {
  // No prefix in the table is the beginning of another, so the first that fits is the only
  // candidate and the search can end there, even without an entry.
  for (const auto& fam : kFamilyPrefixes) {
    if (key.starts_with(fam[0])) {
      auto it = properties.find(std::string_view(fam[1]));
      return it == properties.end() ? nullptr : it->second.get();
    }
  }
  return nullptr;
}

}  // namespace

// An entry of its own wins over the family, even when its record is null. For a family member the
// shared record is returned, so a change made through input-file-id.3 applies to the whole family.
// The pointer is not owned and stays valid only while the map keeps the record.
ParamMetadata* ConfigMetadata::FindMutable(std::string_view key) {
  if (auto it = Properties.find(key); it != Properties.end()) return it->second.get();
  return FamilyEntry(Properties, key);
}

const ParamMetadata* ConfigMetadata::OrderedFinder::Find(std::string_view key) {
  // The position moves forward only and may already be past a smaller key, so such a key takes the
  // ordinary search and leaves the position alone. A run of ascending keys thus costs one pass
  // over the map. Repeating the last key works too, as the walk stops at the first entry that is
  // not below it.
  if (key < last_) return md_.Find(key);
  last_ = key;
  const auto end = md_.Properties.end();
  while (at_ != end && std::string_view(at_->first) < key) ++at_;
  if (at_ != end && at_->first == key) return at_->second.get();
  return FamilyEntry(md_.Properties, key);  // not an entry of its own
}

// Mutations are applied in list order to a copy, and each works on the outcome of the earlier
// ones, so the later of two for one field wins. No lists at all means the built-in
// PropertyChanges; a caller who wants no change has to pass one empty list.
ConfigMetadataPtr ConfigMetadata::ApplyMutations(const std::vector<PropertyMutations>& lists) const {
  auto md = Clone();
  std::vector<PropertyMutations> builtin;
  const std::vector<PropertyMutations>* use = &lists;
  if (lists.empty()) {
    builtin.push_back(PropertyChanges());
    use = &builtin;
  }
  // Both counters start at 1 and serve the log messages alone: [2:3] is the third mutation of the
  // second list.
  int li = 0;
  for (const auto& list : *use) {
    ++li;
    int mi = 0;
    for (const auto& m : list) {
      ++mi;
      ParamMetadata* rec = md->FindMutable(m.Key);
      // A sensor need not know each mutated parameter, so an unknown key is passed over without a
      // log entry.
      if (!rec) continue;
      // Decode onto a copy so that a mutation failing half-way leaves the
      // record as it was.
      ParamMetadata changed = *rec;
      util::Status st = vxjson::Decode(m.Mutation, changed);
      // A failed mutation is logged and skipped, and the rest are still applied.
      if (!st) {
        logctl::Warnf("[%d:%d] %v", li, mi, st.error());
        logctl::Debugf("[%d:%d] failing mutation for %q: %s", li, mi, m.Key, m.Mutation);
        continue;
      }
      *rec = std::move(changed);
    }
  }
  return md;
}

ConfigMetadataPtr ApplyMutations(const ConfigMetadata* md, const std::vector<PropertyMutations>& lists) {
  return md ? md->ApplyMutations(lists) : nullptr;
}

namespace {

// One row of the table below. The function decides from the sensor's metadata whether the record
// is added, and an empty controller text leaves the record without a switch.
struct VirtualProp {
  const char* key;
  const char* text;
  const char* controller;
  bool (*added)(const ConfigMetadata&);
  bool suricata_config;  // gets the advanced-mode internal controller
};

bool Always(const ConfigMetadata&) { return true; }
bool WithYaraSwitch(const ConfigMetadata& m) { return m.Properties.contains("vantrel.yara.enable"); }
bool WithSuricata(const ConfigMetadata& m) { return m.HasSuricata(); }
bool WithKafkaFormat(const ConfigMetadata& m) { return m.Properties.contains("bro.export.kafka.format"); }
bool WithAdvSuricata(const ConfigMetadata& m) { return m.HasAdvSuricata(); }
bool WithPhase2(const ConfigMetadata& m) { return m.HasAdvSuricataPhase2(); }
bool WithZpcap(const ConfigMetadata& m) { return m.Properties.contains("zorpapcap.enable"); }
// Both keys are needed: the row is controlled by zorpapcap.enable, and a record whose controller
// the metadata does not know would count as disabled.
bool WithZpcapGCS(const ConfigMetadata& m) {
  return m.Properties.contains("zorpapcap.enable") &&
         m.Properties.contains("zorpapcap.object_store.provider.gcs.bucket");
}

// The keys ending in .* must be spelled as in kFamilyPrefixes, or family members would not find
// these records. The last column is set for the YAML, threshold, reference and classification
// files.
const VirtualProp kVirtualProps[] = {
    {"ca-bundle-file-id.*", "Any SSL CA Bundle file", "", Always, false},
    {"input-file-id.*", "Any zeek input file", "", Always, false},
    {"intel-file-id", "Which Zeek Intel file is loaded", "", Always, false},
    {"resource-file-id.*", "Any resource file for service-specific distribution", "", Always, false},
    {"yara-file-id", "Which Yara ruleset file is loaded", "vantrel.yara.enable", WithYaraSwitch, false},
    {"suricata-file-id", "Which Suricata ruleset file is loaded", "suricata.enable", WithSuricata, false},
    {"kafka-file-id", "Which Kafka schema file is loaded", "bro.export.kafka.enable", WithKafkaFormat, false},
    {"suricata-yaml-file-id", "Which Suricata customer configuration file is loaded", "suricata.enable",
     WithAdvSuricata, true},
    {"suricata-threshold-file-id", "Which Suricata threshold configuration file is loaded", "suricata.enable",
     WithPhase2, true},
    {"suricata-reference-file-id", "Which Suricata reference configuration file is loaded", "suricata.enable",
     WithPhase2, true},
    {"suricata-classification-file-id", "Which Suricata classification configuration file is loaded", "suricata.enable",
     WithPhase2, true},
    {"suricata-tenant-rules-file-id.*", "Any per-tenant Suricata ruleset file", "", WithPhase2, false},
    {"zorpapcap-file-id", "Which Zorpa PCAP rule file is loaded", "zorpapcap.enable", WithZpcap, false},
    {"gcs-key-file-id", "Which Zorpa PCAP GCS key file is loaded", "zorpapcap.enable", WithZpcapGCS, false},
};

}  // namespace

// Adds a read-write string record of core type file for each row whose condition holds. A record
// the sensor already has under such a key is replaced.
ConfigMetadataPtr ConfigMetadata::InjectVirtualProps() const {
  auto md = Clone();
  // On sensors with this parameter, the rows marked suricata_config also need the mode "advanced";
  // on others they depend on suricata.enable alone.
  const bool config_mode = md->Properties.contains(DeprecatedAdvSuricataDetectPropName);
  for (const auto& vp : kVirtualProps) {
    if (!vp.added(*md)) continue;
    auto rec = std::make_shared<ParamMetadata>();
    rec->AccessType = AccessReadWrite;
    rec->CoreType = CoreTypeFile;
    rec->Type = "string";
    rec->Name = vp.key;
    rec->Summary = vp.text;
    rec->Description = vp.text;
    rec->Controller = {vp.controller, false};
    if (vp.suricata_config && config_mode) rec->InternalController = "suricata.config.mode.advanced";
    md->Properties.insert_or_assign(vp.key, std::move(rec));
  }
  return md;
}

// The search goes through Find, so a key with a null record does not count while a member of a
// described file family does. An empty list gives false.
bool ConfigMetadata::HasAnyOf(const std::vector<std::string>& keys) const {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return Find(k) != nullptr; });
}
bool HasAnyOf(const ConfigMetadata* md, const std::vector<std::string>& keys) { return md && md->HasAnyOf(keys); }

// Unlike HasAnyOf, contains also counts a key whose record is null.
bool ConfigMetadata::HasGCS() const { return Properties.contains("zorpapcap.object_store.provider.gcs.bucket"); }
bool ConfigMetadata::HasKafkaAVRO() const { return Properties.contains("bro.export.kafka.format"); }
bool ConfigMetadata::HasZPCAP() const { return Properties.contains("zorpapcap.enable"); }
bool ConfigMetadata::HasYara() const { return Properties.contains("vantrel.yara.enable"); }
bool ConfigMetadata::HasSuricata() const { return HasAnyOf(SuricataDetectPropNames()); }
bool ConfigMetadata::HasAdvSuricata() const {
  return HasSuricata() &&
         (Properties.contains(DeprecatedAdvSuricataDetectPropName) || HasAnyOf(AdvancedSuricataInferredPropNames()));
}
// With Suricata present, one inferred package key satisfies both this check and HasAdvSuricata. A
// sensor that has just the deprecated key needs the phase 2 key as well.
bool ConfigMetadata::HasAdvSuricataPhase2() const {
  return HasAdvSuricata() &&
         (Properties.contains(AdvSuricataPhase2DetectPropName) || HasAnyOf(AdvancedSuricataInferredPropNames()));
}

// The other side wins throughout. Its head fields replace these even when empty, and its record
// replaces the whole record of a shared key, without merging field by field; a null record does so
// too. Keys known only on this side stay.
ConfigMetadataPtr ConfigMetadata::Merge(const ConfigMetadata* other) const {
  auto md = Clone();
  if (!other) return md;
  md->ID = other->ID;
  md->Schema = other->Schema;
  md->Revision = other->Revision;
  md->Description = other->Description;
  md->Type = other->Type;
  for (const auto& [key, rec] : other->Properties) md->Properties.insert_or_assign(key, rec ? rec->Clone() : nullptr);
  return md;
}

// Either side may be absent. With both absent the result is a new object without properties, so
// callers do not get a null pointer.
ConfigMetadataPtr Merge(const ConfigMetadata* md, const ConfigMetadata* other) {
  if (md) return md->Merge(other);
  return ConfigMetadata::New()->Merge(other);
}

// Climbs one revision at a time, so a further step needs its own branch and a higher
// CurrentMetadataRevision. The step from 0 changes the controller's name and leaves its negation
// alone. A negative revision is logged and counted up until it reaches the regular steps. Once the
// current revision is reached, another call does nothing.
void ConfigMetadata::Migrate() {
  while (Revision < CurrentMetadataRevision) {
    if (Revision == 0) {
      if (auto it = Properties.find("bro.export.splunk.servers"); it != Properties.end() && it->second)
        it->second->Controller.fieldName = "bro.export.splunk.servers_enable";
    } else if (Revision < 0) {
      logctl::Errorf("Unrecognized revision during metadata migration: %v ", Revision);
    }
    ++Revision;
  }
}

// Returns the other entries first and the file entries second. A key without a record counts as no
// file, so both parts together hold the whole configuration. Numbered file ids are recognised
// through their family record, which is why InjectVirtualProps should have run if the sensor does
// not describe them itself.
std::pair<JSONObject, JSONObject> ConfigMetadata::ExtractFileProps(const JSONObject& config) const {
  JSONObject::Rep plain, files;
  for (const auto& [key, value] : config) {
    const ParamMetadata* p = Find(key);
    (p && p->IsFile() ? files : plain).emplace_back(key, value);
  }
  return {JSONObject::FromEntries(std::move(plain)), JSONObject::FromEntries(std::move(files))};
}

// An unknown key is disabled. A key such as input-file-id.3 is judged by its family's record, but
// the chain starts with the key as asked for.
bool ConfigMetadata::Enabled(const JSONObject& config, std::string_view key) const {
  const ParamMetadata* p = Find(key);
  if (!p) return false;
  // The chain holds views and no copies. The names belong to the caller and to the records, which
  // outlive this call.
  std::vector<std::string_view> chain;
  return EnabledPropVia(config, p, key, chain);
}

bool Enabled(const ConfigMetadata* md, const JSONObject& config, std::string_view key) {
  return md && md->Enabled(config, key);
}

// The record need not be an entry of this metadata, as only its controllers are looked up here.
// Its name starts the chain used to spot loops.
bool ConfigMetadata::EnabledProp(const JSONObject& config, const ParamMetadata* param) const {
  if (!param) return false;
  std::vector<std::string_view> chain;
  return EnabledPropVia(config, param, param->Name, chain);
}

bool ConfigMetadata::EnabledPropVia(const JSONObject& config, const ParamMetadata* param, std::string_view key,
                                    std::vector<std::string_view>& chain) const {
  if (!param) return false;
  // The switch is read first, so a controller that is off ends the walk without a lookup.
  if (!param->Controller.Enabled(config)) return false;
  const std::string& ctl = param->Controller.PropName();
  if (!ctl.empty()) {
    // The metadata comes from sensors: a controller chain that loops or runs
    // deeper than any real document is refused instead of followed forever.
    if (!key.empty()) chain.push_back(key);
    // The parameter's own key is already in the chain, so one that controls itself is caught at
    // once. With a controlled by b and b by a, the chain is a, b when the name a turns up again.
    if (std::find(chain.begin(), chain.end(), std::string_view(ctl)) != chain.end()) {
      logctl::Warnf("Controller chain of parameter %v loops back to %v; the parameter is treated as disabled",
                    chain.front(), ctl);
      return false;
    }
    // The chain counts the parameters passed so far, this one included, so at the limit the next
    // controller is no longer visited.
    if (static_cast<int>(chain.size()) >= MaxControllerDepth) {
      logctl::Warnf("Controller chain of parameter %v is deeper than %v; the parameter is treated as disabled",
                    chain.front(), MaxControllerDepth);
      return false;
    }
    // The switch being on is not enough: the controlling parameter must be known and enabled in
    // its turn. With a controlled by b and b by c, a needs both b and c to be true. Negation was
    // settled above and plays no part in this step.
    const ParamMetadata* parent = Find(ctl);
    if (!parent || !EnabledPropVia(config, parent, ctl, chain)) return false;
  }
  // This check comes on top of the controller and also applies to a record that has none.
  if (!param->InternalController.empty()) {
    std::string_view name = param->InternalController;
    bool neg = false;
    if (name.starts_with('!')) {
      neg = true;
      name.remove_prefix(1);
    }
    // A leading "!" turns the answer round: in the mode "advanced", suricata.config.mode.advanced
    // passes and its negated form refuses. A name without a handler passes in either form.
    if (auto v = EvalInternalController(name, config)) {
      if (neg ? *v : !*v) return false;
    } else {
      logctl::Debugf("No explicit handler for InternalController:%v, assuming enabled", name);
    }
  }
  return true;
}

}  // namespace tavrin::metadata
