// JSON forms of rules, options and modifiers, through the declarative record
// codecs: vxjson::Encode(rule), vxjson::Decode(text, modifier), ...
// A decoded modifier holds only its words and values until Validate().
#pragma once

#include "lib/vxjson/record.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater::suricata {

constexpr auto Option::JSONFields() {
  using vxjson::Field;
  return std::tuple{Field("key", &Option::Key), Field("value", &Option::Value)};
}

}  // namespace tavrin::updater::suricata

namespace tavrin::vxjson {

// An option list is a JSON list of options.
template <>
struct Codec<updater::suricata::Options> {
  using Base = Codec<std::vector<updater::suricata::Option>>;
  static void Encode(Writer& w, const updater::suricata::Options& v) { Base::Encode(w, v); }
  static void Decode(const JSONValue& j, updater::suricata::Options& v, DecodeContext& c) {
    Base::Decode(j, static_cast<std::vector<updater::suricata::Option>&>(v), c);
  }
  static bool IsEmpty(const updater::suricata::Options& v) { return v.empty(); }
};

}  // namespace tavrin::vxjson

namespace tavrin::updater::suricata {

constexpr auto Rule::JSONFields() {
  using vxjson::Field;
  using vxjson::OmitEmpty;
  return std::tuple{Field("action", &Rule::Action),
                    Field("destAddress", &Rule::DestAddr),
                    Field("destPort", &Rule::DestPort),
                    Field("direction", &Rule::Direction),
                    Field("disabled", &Rule::Disabled),
                    Field("filename", &Rule::Filename, OmitEmpty),
                    Field("options", &Rule::Options, OmitEmpty),
                    Field("protocol", &Rule::Protocol),
                    Field("srcAddress", &Rule::SrcAddr),
                    Field("srcPort", &Rule::SrcPort)};
}

constexpr auto Match::JSONFields() {
  using vxjson::Field;
  return std::tuple{Field("key", &Match::Key), Field("value", &Match::Value)};
}

constexpr auto Change::JSONFields() {
  using vxjson::Field;
  return std::tuple{Field("key", &Change::Key), Field("value", &Change::Value)};
}

constexpr auto Modifier::JSONFields() {
  using vxjson::Field;
  return std::tuple{Field("action", &Modifier::Action), Field("change", &Modifier::Change),
                    Field("match", &Modifier::Match)};
}

}  // namespace tavrin::updater::suricata
