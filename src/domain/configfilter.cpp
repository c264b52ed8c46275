/*
 * Splits configuration changes into accepted and rejected keys, with a message for each rejected
 * one, by checking them against parameter and exporter metadata. A single-use Filter overlays the
 * changes on the stored configuration, judges each key by itself while converting texts to the
 * wanted type, then walks the exporter instances, whose rules span several fields and can still
 * turn an accepted key down. The key pass must come first, since the exporter pass works on its
 * accepted values and merged view. Fetched configurations take the same path with the change-only
 * rules off, then get their password values masked.
 */
#include "domain/configfilter.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/algebra.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {
namespace {

using metadata::ConfigMetadata;
using metadata::ExporterMetadata;
using metadata::ExporterTypeElement;
using metadata::ExporterTypeField;
using metadata::ExporterTypeMetadata;
using metadata::ParamMetadata;
using vxjson::JSONObject;
using vxjson::JSONType;
using vxjson::JSONValue;

constexpr std::string_view kManagementInterface = "network.routing.management.interface";
// Patterns come from sensor metadata: bounded memory, linear-time matching.
constexpr int64_t kPatternMaxMem = 1 << 20;

// Yields at least one part, even for an empty key, so callers may use back() without a check.
// Empty parts are kept: "a..b" gives three. The views point into the key, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The whole text must be one integer that fits: "12x", "1.0", "1e3" and values beyond int64_t give
// nullopt, which lets ReadNumeric fall back to a floating-point reading.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The text form of a value, or nullopt when it has none.
std::optional<std::pair<JSONType, std::string>> TextForm(const JSONValue& v) {
  auto r = vxjson::stringifyJSONValue(v);
  if (!r) return std::nullopt;
  return *r;
}

// The value read as an exact number for bounds: integers compare as
// integers, other numbers as long doubles; nullopt for anything that is not
// a finite number in JSON's grammar.
struct Numeric {
  std::optional<int64_t> i;
  long double f = 0;
};
// Fills i when the value is an exact int64_t, so that large integers are not compared through a
// floating-point form. "7" gets i = 7; "2.5" and "1e2" get f alone.
std::optional<Numeric> ReadNumeric(const JSONValue& v) {
  std::string text;
  if (const int64_t* i = v.int64_if()) return Numeric{*i, static_cast<long double>(*i)};
  if (const double* d = v.float64_if()) {
    if (!std::isfinite(*d)) return std::nullopt;
    return Numeric{std::nullopt, *d};
  }
  if (const std::string* n = v.number_if())
    text = *n;
  else if (const std::string* s = v.string_if())
    text = *s;
  else
    return std::nullopt;
  // The grammar check comes before strtold, which would also take "inf", "nan", hexadecimal texts
  // and leading blanks.
  if (!vxjson::IsJSONNumber(text)) return std::nullopt;
  if (auto i = ParseInt64(text)) return Numeric{i, static_cast<long double>(*i)};
  char* end = nullptr;
  long double f = std::strtold(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(f)) return std::nullopt;
  return Numeric{std::nullopt, f};
}

// Compares a number with an integer bound without rounding either.
int CompareToBound(const Numeric& n, int64_t bound) {
  if (n.i) return *n.i < bound ? -1 : (*n.i > bound ? 1 : 0);
  long double b = static_cast<long double>(bound);
  return n.f < b ? -1 : (n.f > b ? 1 : 0);
}

// util::ParseBool has the first say; the words yes, on, no and off are then matched in any letter
// case. Nullopt means that the text is no boolean and lets CheckKey report a type mismatch.
std::optional<bool> ReadBoolWord(std::string_view text) {
  if (auto b = util::ParseBool(text)) return *b;
  std::string lower = util::ToLower(text);
  if (lower == "yes" || lower == "on") return true;
  if (lower == "no" || lower == "off") return false;
  return std::nullopt;
}

bool IsIPv4(std::string_view text) {
  if (text.empty()) return false;
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return true;
  in6_addr a6{};
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6);
}

// A missing key, a null and the text "true" all count as not true; the value has to be a JSON
// boolean.
bool IsTrue(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  const bool* b = v ? v->bool_if() : nullptr;
  return b && *b;
}

// Numbers and booleans come back in their text form; a missing key and a null both give the empty
// string, so callers cannot tell these apart.
std::string StringOf(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  if (!v) return "";
  if (const std::string* s = v->string_if()) return *s;
  auto t = TextForm(*v);
  return t && !v->IsNull() ? t->second : "";
}

// The values are separated by blanks, so "a" and "b" give "[a b]".
std::string EnumText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// The compact JSON text of a JSON document given as text.
util::Result<std::string> CompactJSON(std::string_view text) {
  auto parsed = vxjson::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  vxjson::EncodeOptions opts;
  // The result is stored as a configuration value, so it must not end in a newline.
  opts.trailing_newline = false;
  return vxjson::Encode(*parsed, opts);
}

// Serves one call of Run, which moves the result out. The stored configuration and the changes are
// copied on construction, so normalising and merging do not alter the caller's objects; the
// metadata is only borrowed and must outlive the Filter.
class Filter {
 public:
  Filter(const JSONObject* current, const JSONObject* changes, const ConfigMetadata& md,
         const ExporterMetadata* exporters, bool validate, bool allow_null)
      : current_(current ? current->Copy() : JSONObject::New()),
        m_(changes ? changes->Copy() : JSONObject::New()),
        md_(md),
        exporters_(exporters),
        validate_(validate),
        allow_null_(allow_null) {
    out_.accepted = JSONObject::New();
    out_.rejected = JSONObject::New();
  }

  FilterResult Run() {
    // Comes before the merge, so that merged_ receives the normalised file values too.
    NormaliseFileValues();
    merged_ = current_.Copy();
    // A null change is left out, so the stored value stays visible to the exporter lookups while
    // the other keys are judged.
    for (const auto& [key, v] : m_)
      if (!v.IsNull()) merged_.Set(key, v);
    // The merge is complete before the first key is checked. An exporter field can therefore be
    // recognised by a type sent in the same change, whichever of the two comes first.
    for (const auto& [key, v] : m_) CheckKey(key, v);
    ExporterPass();
    return std::move(out_);
  }

 private:
  // Records the value together with its message; a later rejection of the same key replaces the
  // earlier message. It does not touch the accepted keys, which is why ReadOnly removes the key
  // itself.
  void Reject(const std::string& key, const JSONValue& v, std::string message) {
    out_.rejected.Set(key, v);
    out_.errors[key] = std::move(message);
  }

  // Parameters that hold a file may arrive as a number; they are turned into text here so that the
  // type check sees a string. 42 becomes "42", and 0 becomes the empty string.
  void NormaliseFileValues() {
    // The new values are gathered first and set after the loop, so that m_ is not modified while
    // it is being iterated.
    std::vector<std::pair<std::string, JSONValue>> updates;
    for (const auto& [key, v] : m_) {
      const ParamMetadata* p = md_.Find(key);
      if (!p || !p->IsFile()) continue;
      auto t = TextForm(v);
      if (!t || t->first != vxjson::TypeNumber) continue;
      updates.emplace_back(key, t->second == "0" ? std::string() : t->second);
    }
    for (auto& [key, v] : updates) m_.Set(key, std::move(v));
  }

  // Runs one key through the checks in a fixed order: known, changeable, null, type, enum, bounds,
  // integer, JSON text, named validator. The first failure rejects the key with the value as
  // submitted, not as converted; a key that passes them all is accepted in its converted form.
  void CheckKey(const std::string& key, const JSONValue& v) {
    auto parts = SplitDots(key);
    // Noted before any check, so that Instance can later tell a name sent empty from one that was
    // not sent at all.
    if (parts.size() >= 2 && parts[0] == "bro" && parts[1] == "exporters" && parts.back() == "name")
      submitted_names_.insert(key);

    const ParamMetadata* p = md_.Find(key);
    // Owns the metadata built for an exporter field, to which p then points; it must live until
    // the end of the method.
    metadata::ParamMetadataPtr made;
    if (!p && exporters_) {
      // The lookup needs the merged view because the field's meaning depends on the type of its
      // exporter instance, which may be stored or part of this change.
      if (const ExporterTypeField* f = exporters_->Find(merged_, key)) {
        made = f->ToParamMetadata(&md_);
        p = made.get();
      }
    }
    if (!p) {
      logctl::Debugf("Filtered missing metadata key '%v'", key);
      return Reject(key, v, "unrecognized configuration settings");
    }
    if (p->SystemSetting) {
      logctl::Debugf("Filtered system setting key '%v': '%v'", key, v);
      return Reject(key, v, "cannot change a global system setting");
    }
    // An allowed null is accepted without a type check. When nulls are not allowed, it goes on to
    // the type check like any other value.
    if (allow_null_ && v.IsNull()) {
      // Matches exactly "bro.exporters.<instance>.type". An instance is removed through the
      // instance list and not by clearing its type.
      if (parts.size() == 4 && parts[0] == "bro" && parts[1] == "exporters" && parts[3] == "type") {
        logctl::Debugf("Filtered nil exporter type '%v'", key);
        return Reject(key, v,
                      util::Sprintf("%q cannot be set to nil, remove the instance from \"bro.exporters.instances\" "
                                    "instead",
                                    key));
      }
      out_.accepted.Set(key, nullptr);
      return;
    }

    // Type check and conversion.
    auto form = TextForm(v);
    // A value without a text form counts as TypeInvalid, which the equality branch below excludes
    // explicitly, so it cannot pass even if the wanted type is invalid too.
    JSONType got = form ? form->first : vxjson::TypeInvalid;
    std::string text = form ? std::string(util::TrimSpace(form->second)) : std::string();
    JSONType want = p->GetJSONType();
    JSONValue value = v;
    if (got == want && got != vxjson::TypeInvalid) {
      // Strings are stored without surrounding blanks: " eth0 " becomes "eth0". Other values of
      // the right type are kept as they came.
      if (got == vxjson::TypeString) value = text;
    } else if (got == vxjson::TypeString && want == vxjson::TypeNumber && vxjson::IsJSONNumber(text) &&
               ReadNumeric(JSONValue::Number(text))) {
      // The digits are carried over as written, so the text "10" becomes the number 10 without
      // passing through a floating-point form.
      value = JSONValue::Number(text);
    } else if (got == vxjson::TypeString && want == vxjson::TypeBoolean && ReadBoolWord(text)) {
      value = *ReadBoolWord(text);
    } else {
      logctl::Infof("Mismatched types for key '%v': '%v' != '%v'", key, vxjson::String(want), vxjson::String(got));
      return Reject(key, v,
                    util::Sprintf("incorrect type, expected %s but got %s", vxjson::String(want), vxjson::String(got)));
    }
    // The exporter pass compares field values by type and text, so the merged view has to hold the
    // converted value in place of the submitted one.
    merged_.Set(key, value);

    if (p->Enum) {
      const std::string* s = value.string_if();
      bool found = false;
      // Only a string can match an entry; a value of another type leaves found false and is
      // rejected.
      if (s)
        for (const auto& e : *p->Enum) found = found || e == *s;
      if (!found) return Reject(key, v, util::Sprintf("must be one of: %s", EnumText(*p->Enum)));
    }
    if (p->Minimum || p->Maximum) {
      // The submitted value itself (blanks around a text aside): a fraction
      // or an exponent form is compared as the number it is, and what is no
      // number fails.
      auto n = ReadNumeric(v.string_if() ? JSONValue(text) : v);
      // The bounds are inclusive. With a minimum of 1, the value 1 passes, while 0.5 compares as
      // less and is rejected. An unreadable number fails whichever bound is set.
      if (p->Minimum && (!n || CompareToBound(*n, *p->Minimum) < 0))
        return Reject(key, v, util::Sprintf("must be greater than or equal to %d", *p->Minimum));
      if (p->Maximum && (!n || CompareToBound(*n, *p->Maximum) > 0))
        return Reject(key, v, util::Sprintf("must be less than or equal to %d", *p->Maximum));
    }
    // JSON has one number type for whole numbers and fractions, so the type check above is not
    // enough for an integer parameter.
    if (p->Type == "integer" && !vxjson::NumberAsInt64(v)) return Reject(key, v, "must be an integer value");
    // The string itself holds a JSON document, which is stored in compact form. An empty text is
    // no valid document and means no value here, so it bypasses the parser.
    if (p->CoreType == "JSONString") {
      if (text.empty()) {
        value = std::string();
      } else {
        auto compact = CompactJSON(text);
        if (!compact) return Reject(key, v, compact.error().Message());
        value = *compact;
      }
    }
    if (auto msg = NamedValidator(*p, key, parts, text)) return Reject(key, v, *msg);
    out_.accepted.Set(key, std::move(value));
  }

  // Returns the message for a refusal and nullopt for a pass. A validator name not handled here
  // passes as well. The text argument is the trimmed text form of the submitted value.
  std::optional<std::string> NamedValidator(const ParamMetadata& p, const std::string& key,
                                            const std::vector<std::string_view>& parts, const std::string& text) {
    const std::string& name = p.Validator;
    // The key has the form "network.<interface>.enable", so parts[1] is the interface. Setting it
    // to "true" needs no check; any other value is refused for the interface that currently
    // carries management.
    if (name == "iface_validator") {
      if (text == "true" || !validate_) return std::nullopt;
      if (parts.size() != 3) {
        logctl::Debugf("skipped incorrectly applied %q validator: %v", name, key);
        return std::nullopt;
      }
      // While the management interface is itself being changed, the stored one is no sound basis
      // for the decision, so the two changes must be made separately.
      if (m_.Contains(kManagementInterface))
        return util::Sprintf("changing %v to %q is not allowed while also changing %v", key, text,
                             kManagementInterface);
      if (StringOf(current_, kManagementInterface) == parts[1])
        return "cannot disable the current management interface";
      return std::nullopt;
    }
    // Here the value is the name of the interface that is to take over management. It is judged by
    // the stored configuration: it must already be enabled and have either DHCP or both a static
    // IPv4 address and a gateway.
    if (name == "routing_mgmt_iface_validator") {
      if (!validate_) return std::nullopt;
      std::string e = util::Sprintf("network.%s.enable", text);
      std::string d = util::Sprintf("network.%s.ipv4.dhcp.enable", text);
      std::string a = util::Sprintf("network.%s.ipv4.static.address", text);
      std::string g = util::Sprintf("network.%s.ipv4.static.gateway.address", text);
      // A change to any of the four settings in the same request is refused, because the checks
      // below read their stored values.
      if (m_.Contains(e) || m_.Contains(d) || m_.Contains(a) || m_.Contains(g))
        return util::Sprintf("changing %v to %q is not allowed while also changing %v, %v, %v or %v", key, text, e, d,
                             a, g);
      if (!IsTrue(current_, e)) return util::Sprintf("interface %q is not already enabled", text);
      if (IsTrue(current_, d) || (IsIPv4(StringOf(current_, a)) && IsIPv4(StringOf(current_, g)))) return std::nullopt;
      return util::Sprintf(
          "interface %q must already either be configured for DHCP or have a valid static IPV4 address and a gateway",
          text);
    }
    if (name == "validate_hec_fields") {
      // Accepts the empty text or pairs such as "a=1,b=2". A trailing comma, an empty key or
      // value, and a second "=" within a pair do not match.
      static const RE2 kHEC("^(([^=,]+=[^=,]+,)*([^=,]+=[^=,]+)|)$");
      if (!RE2::FullMatch(text, kHEC)) return "must be comma separated key=value pairs";
      return std::nullopt;
    }
    if (name == "validate_tcp_congestion_control") {
      // Letter case is ignored for the comparison alone; the accepted value keeps the case it was
      // sent in.
      std::string lower = util::ToLower(text);
      if (lower != "cubic" && lower != "reno" && lower != "bbr") return R"(must be "cubic", "reno" or "bbr")";
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Walks the instance list of the merged view, so instances that are stored and instances that
  // are being added are both visited. Blanks are dropped first: "e1, e2" gives "e1" and "e2".
  void ExporterPass() {
    if (!exporters_) return;
    std::string list;
    for (char c : merged_.AsString("bro.exporters.instances"))
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') list += c;
    // Shared by the calls of Instance below, so that a name used by an earlier instance in the
    // list is found again at a later one.
    std::set<std::string> names;
    size_t start = 0;
    for (;;) {
      auto comma = list.find(',', start);
      std::string instance = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      Instance(instance, names);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  void Instance(const std::string& instance, std::set<std::string>& names) {
    const std::string prefix = "bro.exporters." + instance + ".";
    auto it = exporters_->Types.find(merged_.AsString(prefix + "type"));
    // Without a known type there are no field rules to apply, so the instance is passed over.
    if (it == exporters_->Types.end()) return;
    const ExporterTypeMetadata& type = it->second;
    if (validate_) {
      const std::string n = prefix + "name";
      const std::string name = merged_.AsString(n);
      bool skip = false;
      // An empty name is refused if this change sent it; an instance that has no name and was not
      // sent one is left alone.
      if (submitted_names_.contains(n) && name.empty()) {
        Reject(n, std::string(), "exporter name cannot be empty");
        skip = true;
      } else if (!name.empty() && names.contains(name)) {
        Reject(n, name, util::Sprintf("duplicate exporter name: %s", name));
        skip = true;
      }
      if (!name.empty()) names.insert(name);
      if (skip) return;
    }
    Elements(type.Elements, prefix, out_.accepted, type);
    // Runs when a change is validated and not on a fetch, where read-only fields are legitimately
    // present. It follows the field checks, so it looks at the keys that are still accepted.
    if (validate_) ReadOnly(prefix, type);
  }

  // Compares the merged value with the condition's, after bringing both to the field's type: for a
  // number field the text "5" and the number 5 become equal. A missing field or value means that
  // the condition does not hold.
  bool ConditionHolds(const metadata::ExporterTypeFieldSetCondition& cond, const std::string& prefix,
                      const ExporterTypeMetadata& type) {
    const ExporterTypeField* f = type.Find(cond.FieldName);
    const JSONValue* have = merged_.Find(prefix + cond.FieldName);
    if (!f || !have) return false;
    JSONValue a = *have, b = cond.Value;
    if (f->Type == "number") {
      if (auto i = vxjson::EnsureInt64(a)) a = *i;
      if (auto i = vxjson::EnsureInt64(b)) b = *i;
    } else if (f->Type == "boolean") {
      if (const std::string* s = b.string_if())
        if (auto parsed = util::ParseBool(*s)) b = *parsed;
    }
    auto ta = TextForm(a), tb = TextForm(b);
    // The pair holds type and text, so the string "true" and the boolean true remain different
    // unless they were converted above.
    return ta && tb && *ta == *tb;
  }

  // Validates the fields of the elements whose keys `target` holds, in place.
  void Elements(const std::vector<ExporterTypeElement>& elements, const std::string& prefix, JSONObject& target,
                const ExporterTypeMetadata& type) {
    for (const auto& e : elements) {
      if (e.Type == "field" && e.FieldProperties) {
        const std::string key = prefix + e.FieldProperties->FieldName;
        const JSONValue* v = target.Find(key);
        // The target decides what is checked: a field it does not hold is skipped, not reported as
        // missing.
        if (!v) continue;
        ExporterFieldCheck check = validateDynamicExporterField(*e.FieldProperties, *v);
        if (check.failed()) {
          out_.rejected.Set(key, check.value);
          // The metadata's own message goes to the user first; the technical error text stands in
          // when there is none.
          out_.errors[key] = !check.message.empty() ? check.message : check.error->Message();
          target.Remove(key);
        } else {
          target.Set(key, std::move(check.value));
        }
      } else if (e.Type == "fieldSet" && e.FieldSetProperties) {
        const auto& set = *e.FieldSetProperties;
        bool holds = true, changing = false;
        for (const auto& cond : set.Conditions) {
          holds = holds && ConditionHolds(cond, prefix, type);
          // Records whether the target holds one of the fields the conditions depend on, which
          // means that this change may have just made the set active.
          changing = changing || target.Contains(prefix + cond.FieldName);
        }
        if (!holds) continue;
        if (!changing) {
          // The set was not switched by this change, so it is enough to check the submitted
          // fields; stored ones are not judged again.
          Elements(set.Elements, prefix, target, type);
          continue;
        }
        // A condition is being changed: the newly active set is checked as
        // a whole, stored values included.
        JSONObject scratch = merged_.Merge(target);
        // Works on the scratch copy, but failures still go to the shared result. A stored value
        // that does not fit the newly active set is therefore reported as rejected, although the
        // change did not contain it.
        Elements(set.Elements, prefix, scratch, type);
        // The keys are copied because the loop below edits the target. Going through these keys
        // alone carries back converted values and removals while keeping stored values out of the
        // accepted changes.
        std::vector<std::string> keys;
        for (const auto& [key, v] : target) keys.push_back(key);
        for (const auto& key : keys) {
          if (const JSONValue* v = scratch.Find(key))
            target.Set(key, *v);
          else
            target.Remove(key);
        }
      }
    }
  }

  void ReadOnly(const std::string& prefix, const ExporterTypeMetadata& type) {
    // Gathered first and handled after the loop, since removing keys would disturb the iteration
    // over the accepted ones.
    std::vector<std::string> moved;
    for (const auto& [key, v] : out_.accepted) {
      if (!key.starts_with(prefix)) continue;
      const ExporterTypeField* f = type.Find(key);
      if (f && f->ReadOnly.value_or(false)) moved.push_back(key);
    }
    for (const auto& key : moved) {
      // The value is read from the accepted keys before the next line removes it there.
      Reject(key, out_.accepted.Get(key), "update to a readOnly field is not allowed");
      out_.accepted.Remove(key);
    }
  }

  // The stored configuration before the change. The interface validators read this and not
  // merged_, because they ask for the state already in force.
  JSONObject current_;
  // The submitted changes, with numbers given for file parameters already turned into text.
  JSONObject m_;
  // The stored configuration overlaid with the non-null changes; CheckKey replaces each value with
  // its converted form once the type check passes.
  JSONObject merged_;
  const ConfigMetadata& md_;
  // May be null; exporter keys are then not looked up and the exporter pass does nothing.
  const ExporterMetadata* exporters_;
  // Switches on the rules that make sense for a change alone: the interface validators, the
  // exporter names and the read-only fields.
  bool validate_;
  bool allow_null_;
  std::set<std::string> submitted_names_;
  FilterResult out_;
};

// One item of a key-value list such as "k=v". Either side may be empty; the "required" validator
// is what refuses that.
struct KeyValue {
  std::string key, value;
};

util::Error ValidationFailed(const metadata::ExporterFieldValidator& v, const JSONValue& value) {
  return util::Errorf("%v validation failed expected: %v value: %v", v.Type, v.Value, value);
}

}  // namespace

// Applies the field's validators in their listed order and stops at the first failure. The
// validators judge the value as submitted; a "json" validator changes what is returned, not what
// later ones see.
ExporterFieldCheck validateDynamicExporterField(const ExporterTypeField& field, const JSONValue& value) {
  ExporterFieldCheck out{value, "", std::nullopt};
  auto form = TextForm(value);
  std::optional<util::Error> text_error;
  if (!form) text_error = vxjson::stringifyJSONValue(value).error();
  const std::string text = form ? form->second : "";
  auto as_int = vxjson::NumberAsInt64(value);

  // An empty list is not treated as a list: items stays empty, and the length, pattern and
  // required checks see an empty text instead.
  const bool kv_list = field.Type == "keyValueList" && value.string_if() && !value.string_if()->empty();
  std::vector<KeyValue> items;
  if (kv_list) {
    std::string_view rest = *value.string_if();
    for (;;) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // The first "=" separates key and value, so "a=b=c" gives the key "a" and the value "b=c".
      // An item without "=" is a key with an empty value.
      auto eq = item.find('=');
      items.push_back({std::string(item.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1))});
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  auto fail = [&](std::string message, util::Error err) {
    out.message = std::move(message);
    out.error = std::move(err);
    return out;
  };

  for (const auto& v : field.Validators) {
    if (v.Type == "min" || v.Type == "max" || v.Type == "minLength" || v.Type == "maxLength" ||
        v.Type == "minArrayLength" || v.Type == "maxArrayLength") {
      auto bound = vxjson::NumberAsInt64(v.Value);
      // The fault lies in the metadata and not in the value, so the message is left empty and the
      // caller shows the error text.
      if (!bound) return fail("", util::Errorf("%v validator cannot be processed: %w", v.Type, bound.error()));
      // One comparison serves all six types; the prefix selects the direction. A value equal to
      // the bound passes in both.
      const bool is_min = v.Type.starts_with("min");
      auto outside = [&](int64_t n) { return is_min ? n < *bound : n > *bound; };
      if (v.Type == "min" || v.Type == "max") {
        if (!as_int) return fail(v.Message, as_int.error());
        if (outside(*as_int)) return fail(v.Message, ValidationFailed(v, value));
      } else if (v.Type == "minLength" || v.Type == "maxLength") {
        if (!form) return fail(v.Message, *text_error);
        bool bad = false;
        if (kv_list) {
          // The limit applies to each key and each value separately, not to the whole text: with
          // maxLength 2, "a=bc,d=ef" passes although it is 9 bytes long.
          for (const auto& it : items)
            bad = bad || outside(static_cast<int64_t>(it.key.size())) || outside(static_cast<int64_t>(it.value.size()));
        } else {
          bad = outside(static_cast<int64_t>(text.size()));
        }
        if (bad) return fail(v.Message, ValidationFailed(v, value));
      } else if (outside(static_cast<int64_t>(items.size()))) {
        // Reached by the two array length types. "a=1,b=2" has two items; an empty list has none,
        // so a minArrayLength of 1 refuses it.
        return fail(v.Message, ValidationFailed(v, value));
      }
    } else if (v.Type == "json") {
      if (!form) return fail(v.Message, *text_error);
      if (!text.empty()) {
        auto compact = CompactJSON(text);
        if (!compact) return fail(v.Message, util::Errorf("%v validation failed: %w", v.Type, compact.error()));
        out.value = *compact;
      } else {
        out.value = std::string();
      }
    } else if (v.Type == "pattern") {
      if (!form) return fail(v.Message, *text_error);
      auto pattern = vxjson::String(v.Value);
      if (!pattern) return fail("", pattern.error());
      RE2::Options opts;
      opts.set_max_mem(kPatternMaxMem);
      opts.set_log_errors(false);
      RE2 re(*pattern, opts);
      if (!re.ok())
        return fail(v.Message, util::Errorf("%v validator cannot be processed: %w", v.Type, util::Error(re.error())));
      // The pattern may match anywhere in the text, so one meant for the whole text must carry its
      // own ^ and $. In a key-value list the values are matched and the keys are not.
      bool matched = true;
      if (kv_list) {
        for (const auto& it : items)
          if (!RE2::PartialMatch(it.value, re)) {
            matched = false;
            break;
          }
      } else {
        matched = RE2::PartialMatch(text, re);
      }
      if (!matched) return fail(v.Message, ValidationFailed(v, value));
    } else if (v.Type == "required") {
      if (kv_list) {
        // Each item needs both sides. "a=1," fails because the text after the last comma counts as
        // an item with an empty key.
        for (const auto& it : items)
          if (it.key.empty() || it.value.empty()) return fail(v.Message, util::Error("key and value are required"));
      } else if (form && text.empty()) {
        return fail(v.Message, util::Error("this field is required"));
      }
    } else {
      logctl::Debugf("skipped unsupported exporter validator: %v", v.Type);
      return out;
    }
  }
  return out;
}

// Null objects for the stored configuration or the changes are treated as empty ones.
FilterResult filterConfig(const JSONObject* current, const JSONObject* changes, const ConfigMetadata& md,
                          const ExporterMetadata* exporters, bool validate, bool allow_null) {
  return Filter(current, changes, md, exporters, validate, allow_null).Run();
}

// Replaces a password with true when one is set and with an empty string when not, so the reader
// learns whether it exists but not what it is. Parameter metadata takes precedence; exporter
// metadata is consulted for keys it does not know.
JSONObject hidePasswords(const JSONObject& config, const ConfigMetadata& md, const ExporterMetadata* exporters) {
  std::vector<JSONObject::Entry> out;
  for (const auto& [key, v] : config) {
    const ParamMetadata* p = md.Find(key);
    const std::string* s = v.string_if();
    if (p && p->IsPassword()) {
      bool unset = v.IsNull() || (s && (s->empty() || vxjson::EqualsCryptStrategy("", *s)));
      out.emplace_back(key, unset ? JSONValue(std::string()) : JSONValue(true));
    } else if (const ExporterTypeField* f = metadata::Find(exporters, config, key); !p && f && f->IsPassword()) {
      bool unset = v.IsNull() || (s && s->empty());
      out.emplace_back(key, unset ? JSONValue(std::string()) : JSONValue(true));
    } else {
      out.emplace_back(key, v);
    }
  }
  return JSONObject::FromEntries(std::move(out));
}

FilterResult FilterFetchConfig(const JSONObject* current, const JSONObject* fetched, const ConfigMetadata& md,
                               const ExporterMetadata* exporters) {
  FilterResult r = filterConfig(current, fetched, md, exporters, false, false);
  // Rejected keys carry their values as well, so both halves are masked. This has to follow the
  // filtering, which would otherwise judge the marker true in place of the real value.
  r.accepted = hidePasswords(r.accepted, md, exporters);
  r.rejected = hidePasswords(r.rejected, md, exporters);
  return r;
}

}  // namespace tavrin::domain
