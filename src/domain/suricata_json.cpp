// The JSON codecs of the Suricata records, instantiated once here.
#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "updater/suricata/json.h"

namespace tavrin::domain {

// The text is parsed again on every write, so it goes out as a real JSON value. Text that does not
// parse sets the writer's error, and null takes its place in the output.
void EncodeJSON(vxjson::Writer& w, const RawJSON& v) {
  if (v.text.empty()) {
    w.Null();
    return;
  }
  auto parsed = vxjson::Parse(v.text);
  if (!parsed) {
    w.SetError(parsed.error());
    w.Null();
    return;
  }
  w.Value(*parsed);
}

void DecodeJSON(const JSONValue& j, RawJSON& v, vxjson::DecodeContext& c) {
  // Null turns into empty text, which the encoder above writes as null again, so an absent
  // document survives a round trip.
  if (j.IsNull()) {
    v.text.clear();
    return;
  }
  vxjson::EncodeOptions opts;
  // Records are compared by their text, so a line feed at the end would make two equal documents
  // differ.
  opts.trailing_newline = false;
  auto text = vxjson::Encode(j, opts);
  if (!text) {
    c.Mismatch(j, "json.RawMessage");
    return;
  }
  v.text = std::move(*text);
}

VXJSON_DEFINE_OUT_OF_LINE_CODEC(SuricataModifierFile)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(SuricataSource)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(SuricataPolicy)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(SuricataDefaults)

namespace {

// The members of a single modifier besides the modifier itself.
struct SuricataModifierMembers {
  // The codecs below fill this struct by position, so the order here must match their braces.
  // Swapping CreatedBy and UpdatedBy would still compile and mix up the values.
  int64_t ID = 0;
  std::string Comment;
  std::string CreatedBy, UpdatedBy;
  TimePoint CreatedAt{}, UpdatedAt{};
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using M = SuricataModifierMembers;
    return vxjson::Fields(Field("id", &M::ID), Field("comment", &M::Comment), Field("createdBy", &M::CreatedBy),
                          Field("updatedBy", &M::UpdatedBy), Field("createdAt", &M::CreatedAt),
                          Field("updatedAt", &M::UpdatedAt));
  }
};

// An action type outside these three gives empty text, which leaves the modifier's Action empty.
std::string ActionWord(updater::suricata::ActionType t) {
  switch (t) {
    case updater::suricata::ActionType::Modify: return "modify";
    case updater::suricata::ActionType::Disable: return "disable";
    case updater::suricata::ActionType::Enable: return "enable";
    default: return "";
  }
}

// The members of a stored rule besides the rule itself.
struct SuricataRuleMembers {
  int64_t ID = 0;
  // Six strings in a row are filled by position below, so a changed order compiles without
  // complaint and puts values under the wrong keys.
  std::string Classtype, Filename, Message, RawOptions, Revision, SID;
  TimePoint UpdatedAt{};
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using M = SuricataRuleMembers;
    return vxjson::Fields(Field("id", &M::ID), Field("classType", &M::Classtype), Field("filename", &M::Filename),
                          Field("message", &M::Message), Field("rawOptions", &M::RawOptions),
                          Field("revision", &M::Revision), Field("sid", &M::SID), Field("updatedAt", &M::UpdatedAt));
  }
};

// Writes `members` over the keys of `base` (both JSON objects).
void WriteOver(vxjson::Writer& w, const util::Result<JSONValue>& base, const util::Result<JSONValue>& members) {
  if (!base || !members) {
    w.SetError(!base ? base.error() : members.error());
    w.Null();
    return;
  }
  // The result starts as a copy of the base and Set then replaces equal keys, so on a shared key
  // such as "filename" the value from the members stands.
  JSONObject out = *base->object_if();
  for (const auto& [key, value] : *members->object_if()) out.Set(key, value);
  w.Value(out);
}

}  // namespace

void EncodeJSON(vxjson::Writer& w, const SuricataRule& v) {
  SuricataRuleMembers m{v.ID, v.Classtype, v.Filename, v.Message, v.RawOptions, v.Revision, v.SID, v.UpdatedAt};
  WriteOver(w, vxjson::ToJSON(v.Rule), vxjson::ToJSON(m));
}

void DecodeJSON(const JSONValue& j, SuricataRule& v, vxjson::DecodeContext& c) {
  if (j.IsNull()) return;
  vxjson::Codec<updater::suricata::Rule>::Decode(j, v.Rule, c);
  // The members start from the record's present values, so a field the decoder does not touch is
  // moved back unchanged.
  SuricataRuleMembers m{v.ID, v.Classtype, v.Filename, v.Message, v.RawOptions, v.Revision, v.SID, v.UpdatedAt};
  vxjson::Codec<SuricataRuleMembers>::Decode(j, m, c);
  v.ID = m.ID;
  v.Classtype = std::move(m.Classtype);
  v.Filename = std::move(m.Filename);
  v.Message = std::move(m.Message);
  v.RawOptions = std::move(m.RawOptions);
  v.Revision = std::move(m.Revision);
  v.SID = std::move(m.SID);
  v.UpdatedAt = m.UpdatedAt;
}

// The precedence is the reverse of WriteOver: the modifier's keys are set last and win over the
// record's own members. Without a modifier only the members are written.
void EncodeJSON(vxjson::Writer& w, const SuricataModifier& v) {
  SuricataModifierMembers m{v.ID, v.Comment, v.CreatedBy, v.UpdatedBy, v.CreatedAt, v.UpdatedAt};
  auto members = vxjson::ToJSON(m);
  if (!members) {
    w.SetError(members.error());
    w.Null();
    return;
  }
  JSONObject out = *members->object_if();
  if (v.Modifier) {
    // Modifiers parsed from files carry only their action type: the JSON
    // form names the action.
    updater::suricata::Modifier with_action = *v.Modifier;
    // The word is filled in on a copy, so encoding does not change the record, and an Action that
    // is already set is kept.
    if (with_action.Action.empty()) with_action.Action = ActionWord(with_action.ActionType);
    auto mod = vxjson::ToJSON(with_action);
    if (!mod) {
      w.SetError(mod.error());
      w.Null();
      return;
    }
    for (const auto& [key, value] : *mod->object_if()) out.Set(key, value);
  }
  w.Value(out);
}

void DecodeJSON(const JSONValue& j, SuricataModifier& v, vxjson::DecodeContext& c) {
  const JSONObject* o = j.object_if();
  if (!o) {
    // Null leaves the record as it was, while a value of another kind, such as an array or a
    // string, is reported as a mismatch.
    if (!j.IsNull()) c.Mismatch(j, "domain.SuricataModifier");
    return;
  }
  SuricataModifierMembers m{v.ID, v.Comment, v.CreatedBy, v.UpdatedBy, v.CreatedAt, v.UpdatedAt};
  vxjson::Codec<SuricataModifierMembers>::Decode(j, m, c);
  v.ID = m.ID;
  v.Comment = std::move(m.Comment);
  v.CreatedBy = std::move(m.CreatedBy);
  v.UpdatedBy = std::move(m.UpdatedBy);
  v.CreatedAt = m.CreatedAt;
  v.UpdatedAt = m.UpdatedAt;
  // One of these three keys is enough to call for a modifier. An object like {"id": 3, "comment":
  // "c"} has none of them, so v.Modifier stays as it was.
  if (o->Contains("action") || o->Contains("change") || o->Contains("match")) {
    // Decoding into a new modifier and moving it in whole keeps parts of an earlier one from
    // mixing with the new keys.
    updater::suricata::Modifier mod;
    vxjson::Codec<updater::suricata::Modifier>::Decode(j, mod, c);
    v.Modifier = std::move(mod);
  }
}

}  // namespace tavrin::domain
