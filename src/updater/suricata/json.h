// JSON forms of rules, options and modifiers, through the declarative record
// codecs: vxjson::Encode(rule), vxjson::Decode(text, modifier), ...
// A decoded modifier holds only its words and values until Validate().
#pragma once

#include "lib/vxjson/record.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater::suricata {

namespace json_detail {

// The JSON records behind the rule and option forms, which hold views.
struct OptionRecord {
  std::string Key;
  std::string Value;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("key", &OptionRecord::Key), Field("value", &OptionRecord::Value));
  }
};

struct RuleRecord {
  std::string Action, DestAddr, DestPort, Direction;
  bool Disabled = false;
  std::string Filename;
  std::vector<OptionRecord> Options;
  std::string Protocol, SrcAddr, SrcPort;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("action", &RuleRecord::Action), Field("destAddress", &RuleRecord::DestAddr),
                          Field("destPort", &RuleRecord::DestPort), Field("direction", &RuleRecord::Direction),
                          Field("disabled", &RuleRecord::Disabled), Field("filename", &RuleRecord::Filename, OmitEmpty),
                          Field("options", &RuleRecord::Options, OmitEmpty), Field("protocol", &RuleRecord::Protocol),
                          Field("srcAddress", &RuleRecord::SrcAddr), Field("srcPort", &RuleRecord::SrcPort));
  }
};

inline std::vector<OptionRecord> ToRecords(const Options& opts) {
  std::vector<OptionRecord> out;
  out.reserve(opts.size());
  for (Option o : opts) out.push_back(OptionRecord{std::string(o.Key), std::string(o.Value)});
  return out;
}

inline Options FromRecords(const std::vector<OptionRecord>& recs) {
  std::vector<Option> opts;
  opts.reserve(recs.size());
  for (const auto& r : recs) opts.push_back(Option{r.Key, r.Value});
  return Options(opts);
}

inline RuleRecord ToRecord(const Rule& r) {
  return RuleRecord{std::string(r.Action()),
                    std::string(r.DestAddr()),
                    std::string(r.DestPort()),
                    std::string(r.Direction()),
                    r.Disabled,
                    std::string(r.Filename()),
                    ToRecords(r.Options()),
                    std::string(r.Protocol()),
                    std::string(r.SrcAddr()),
                    std::string(r.SrcPort())};
}

}  // namespace json_detail

// An option list is a JSON list of {"key", "value"} objects.
inline void EncodeJSON(vxjson::Writer& w, const Options& v) {
  vxjson::Codec<std::vector<json_detail::OptionRecord>>::Encode(w, json_detail::ToRecords(v));
}
inline void DecodeJSON(const vxjson::JSONValue& j, Options& v, vxjson::DecodeContext& c) {
  std::vector<json_detail::OptionRecord> recs = json_detail::ToRecords(v);
  vxjson::Codec<std::vector<json_detail::OptionRecord>>::Decode(j, recs, c);
  v = json_detail::FromRecords(recs);
}

// A rule is an object with its fields in order; "options" and "filename"
// are left out when empty.
inline void EncodeJSON(vxjson::Writer& w, const Rule& r) {
  vxjson::Codec<json_detail::RuleRecord>::Encode(w, json_detail::ToRecord(r));
}
inline void DecodeJSON(const vxjson::JSONValue& j, Rule& r, vxjson::DecodeContext& c) {
  json_detail::RuleRecord rec = json_detail::ToRecord(r);
  vxjson::Codec<json_detail::RuleRecord>::Decode(j, rec, c);
  const std::pair<Field, const std::string*> fields[] = {
      {Field::Action, &rec.Action},    {Field::Protocol, &rec.Protocol},   {Field::SrcAddr, &rec.SrcAddr},
      {Field::SrcPort, &rec.SrcPort},  {Field::Direction, &rec.Direction}, {Field::DestAddr, &rec.DestAddr},
      {Field::DestPort, &rec.DestPort}};
  for (const auto& [f, v] : fields) r.Set(f, *v);
  r.SetOptions(json_detail::FromRecords(rec.Options));
  r.SetFilename(rec.Filename);
  r.Disabled = rec.Disabled;
}

// Their schemas in the API document are their records' (DescribeJSON of
// lib/vxjson/describe.h, a template so that only the document's builder
// needs the describer).
template <class Set>
vxjson::JSONObject DescribeJSON(Set& s, const Options*) {
  return s.template Of<std::vector<json_detail::OptionRecord>>();
}
template <class Set>
vxjson::JSONObject DescribeJSON(Set& s, const Rule*) {
  return s.template Of<json_detail::RuleRecord>();
}

constexpr auto Match::JSONFields() {
  using vxjson::Field;
  return vxjson::Fields(Field("key", &Match::Key), Field("value", &Match::Value));
}

constexpr auto Change::JSONFields() {
  using vxjson::Field;
  return vxjson::Fields(Field("key", &Change::Key), Field("value", &Change::Value));
}

constexpr auto Modifier::JSONFields() {
  using vxjson::Field;
  return vxjson::Fields(Field("action", &Modifier::Action), Field("change", &Modifier::Change),
                        Field("match", &Modifier::Match));
}

}  // namespace tavrin::updater::suricata
