// The JSON codecs of the Suricata records, instantiated once here.
#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "updater/suricata/json.h"

namespace tavrin::domain {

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
  if (j.IsNull()) {
    v.text.clear();
    return;
  }
  vxjson::EncodeOptions opts;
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
  int64_t ID = 0;
  std::string Comment;
  std::string CreatedBy, UpdatedBy;
  TimePoint CreatedAt{}, UpdatedAt{};
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using M = SuricataModifierMembers;
    return std::tuple{Field("id", &M::ID),
                      Field("comment", &M::Comment),
                      Field("createdBy", &M::CreatedBy),
                      Field("updatedBy", &M::UpdatedBy),
                      Field("createdAt", &M::CreatedAt),
                      Field("updatedAt", &M::UpdatedAt)};
  }
};

}  // namespace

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
    auto mod = vxjson::ToJSON(*v.Modifier);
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
  if (o->Contains("action") || o->Contains("change") || o->Contains("match")) {
    updater::suricata::Modifier mod;
    vxjson::Codec<updater::suricata::Modifier>::Decode(j, mod, c);
    v.Modifier = std::move(mod);
  }
}

}  // namespace tavrin::domain
