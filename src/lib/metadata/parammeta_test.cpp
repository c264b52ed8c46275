/*
 * Exercises the parameter schema model through its public calls: controller expressions,
 * enablement, key lookup, copying and merging, corrections, virtual file parameters and the JSON
 * form of a record. Small documents are assembled by Param and Doc, whose controllers pass through
 * the real raw JSON reader, while Embedded decodes shipped sensor documents. The expected values
 * are mostly tables of cases, with the key or input printed when a row fails. State shared between
 * tests is the log level and sink of logctl, which LogCapture takes over and gives back, so a
 * capture must exist before the calls whose messages are counted.
 */
#include "lib/metadata/parammeta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "lib/metadata/tables.h"
#include "lib/vxjson/codec.h"

namespace tavrin::metadata {
namespace {

using ::testing::HasSubstr;

// Collects log lines for the duration of a test.
class LogCapture {
 public:
  // The sink receives this object's address, so the capture must stay in place while it is
  // installed. The old level is read before SetLevel replaces it, and DEBUG lets through the debug
  // lines that some counts include.
  LogCapture() {
    old_ = logctl::GetLevel();
    logctl::SetLevel(logctl::Level::DEBUG);
    logctl::SetSink([](std::string_view line, void* self) { static_cast<LogCapture*>(self)->lines.emplace_back(line); },
                    this);
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT macro. The
  // sink goes first, while lines still exists.
  ~LogCapture() {
    logctl::ResetSink();
    logctl::SetLevel(old_);
  }
  // Counts matching lines, not occurrences: a line holding the needle twice adds one.
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Each entry is a copy of the text, so it stays readable after the view passed to the sink has
  // ended.
  std::vector<std::string> lines;

 private:
  logctl::Level old_;
};

// The controller text is wrapped in quotes as it stands, so "!root" is read as key root, negated.
// It must therefore contain no quote or backslash of its own. An empty text leaves the default
// expression, which means no controller.
ParamMetadataPtr Param(std::string name, std::string controller = "") {
  auto p = std::make_shared<ParamMetadata>();
  p->Name = name;
  p->CoreType = "Boolean";
  p->Type = "boolean";
  if (!controller.empty()) {
    ParamControllerExpression e;
    EXPECT_TRUE(e.UnmarshalJSON("\"" + controller + "\""));
    p->Controller = e;
  }
  return p;
}

// Each pair is a key and its controller text, and the key also becomes the record's Name. A
// repeated key keeps the last pair, because the map entry is overwritten.
ConfigMetadataPtr Doc(std::initializer_list<std::pair<std::string, std::string>> params) {
  auto md = ConfigMetadata::New();
  for (const auto& [k, c] : params) md->Properties[k] = Param(k, c);
  return md;
}

// The name must belong to an embedded resource holding a valid document, since both results are
// dereferenced. EXPECT is used because the ASSERT macros need a function returning void.
ConfigMetadataPtr Embedded(std::string_view name) {
  auto bytes = tables::SensorAPIResource(name);
  EXPECT_TRUE(bytes) << name;
  auto md = ConfigMetadata::Decode(*bytes);
  EXPECT_TRUE(md) << (md ? "" : md.error().Message());
  return *md;
}

// The ordered finder answers as Find does for every key, walked in order,
// out of order, for family members and for keys the schema lacks.
TEST(OrderedFinder, AnswersAsFind) {
  // The star sorts below the digits, so the record "input-file-id.*" comes before
  // "input-file-id.3" in key order. An ascending walk has thus already reached or passed the
  // family record when it asks for a member, and must still find it.
  auto md = Doc({{"a.one", ""}, {"a.two", ""}, {"input-file-id.*", ""}, {"m.x", ""}, {"z.last", ""}});
  const std::vector<std::string_view> walks[] = {
      {"a.one", "a.two", "input-file-id.3", "input-file-id.9", "m.x", "n.absent", "z.last", "zz.after"},
      {"0.before", "a.one", "a.one", "m.x"},  // before every entry, a repeat
      {"m.x", "a.two", "input-file-id.1", "a.one", "z.last"},  // out of order
      {"input-file-id.", "input-file-id.*", "input-file-idx"},
      {},
  };
  for (const auto& keys : walks) {
    // A finder remembers its position and last key, so each walk starts with a new one.
    ConfigMetadata::OrderedFinder find(*md);
    // Pointers are compared, so both lookups must return the very same record, not merely an equal
    // one.
    for (std::string_view key : keys) EXPECT_EQ(find.Find(key), md->Find(key)) << key;
  }
  // Without these two checks the loop would also pass if both lookups returned nullptr for
  // everything.
  EXPECT_NE(md->Find("input-file-id.3"), nullptr);
  EXPECT_EQ(md->Find("n.absent"), nullptr);
}

TEST(ControllerExpression, ReadsRawJSON) {
  struct Case {
    std::string raw;
    bool ok;
    std::string key;
    bool negate;
  };
  // Unquoted input loses its first and last byte: "abc" gives "b" and "12" gives an empty key. The
  // literal null needs its own treatment, as the same cut would turn it into "ul".
  const Case cases[] = {
      {R"("a.enable")", true, "a.enable", false},
      {R"("!a.enable")", true, "a.enable", true},
      {R"("!")", true, "", true},  // always false
      {R"("")", true, "", false},
      {"null", true, "", false},
      {"12", true, "", false},    // not quoted, two bytes: read as empty
      {"abc", true, "b", false},  // not quoted: the ends stand in for quotes
      {"1", false, "", false},    // too short
      {R"("a\"b")", true, "a\"b", false},
  };
  for (const auto& c : cases) {
    // Starting from a negated, non-empty expression shows that a successful read replaces both
    // fields; "null" must leave neither "old" nor the negation behind.
    ParamControllerExpression e{"old", true};
    auto st = e.UnmarshalJSON(c.raw);
    EXPECT_EQ(st.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(e.PropName(), c.key) << c.raw;
    EXPECT_EQ(e.Negated(), c.negate) << c.raw;
  }
}

TEST(ControllerExpression, WriterEscapesKeysAndReadsThemBack) {
  // The key holds one quote and one backslash. Each gains a backslash in the output, and the
  // negation mark goes inside the quotes, ahead of the key.
  ParamControllerExpression e{"we\"ird\\key", true};
  std::string json = e.MarshalJSON();
  EXPECT_EQ(json, R"("!we\"ird\\key")");
  ASSERT_TRUE(vxjson::Parse(json));  // valid JSON
  ParamControllerExpression back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, e);

  // Inside a whole record the same holds.
  ParamMetadata p;
  p.Controller = e;
  auto text = vxjson::Encode(p);
  ASSERT_TRUE(text);
  ParamMetadata q;
  ASSERT_TRUE(vxjson::Decode(*text, q));
  EXPECT_EQ(q.Controller, e);
}

TEST(ControllerExpression, TooShortFailsTheDocument) {
  // The number 1 reaches the expression reader as a single byte, below its two-byte minimum, and
  // the error ends the whole decode instead of dropping one parameter. A null controller has four
  // bytes and is accepted.
  auto md = ConfigMetadata::Decode(R"({"type":"object","properties":{"a":{"vx:controller":1}}})");
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Message(), HasSubstr("unexpected end of JSON input"));
  EXPECT_TRUE(ConfigMetadata::Decode(R"({"properties":{"a":{"vx:controller":null}}})"));
}

TEST(Enabled, ControllerRules) {
  // For grandchild, the value of child must be true and child must itself be enabled, which in
  // turn needs root to be true. The expression "!" has no key, which counts as true and is then
  // inverted, so never stays disabled.
  auto md = Doc({{"root", ""},
                 {"child", "root"},
                 {"grandchild", "child"},
                 {"neg", "!root"},
                 {"never", "!"},
                 {"free", ""},
                 {"orphan", "missing.key"}});
  struct Case {
    JSONObject config;
    std::string key;
    bool want;
  };
  // A parameter's own value plays no part: free is enabled under an empty configuration. A
  // controller's value alone is not enough either: orphan stays disabled with missing.key set to
  // true, because that key has no record.
  const Case cases[] = {
      {{{"root", true}, {"child", true}}, "grandchild", true},
      {{{"root", false}, {"child", true}}, "grandchild", false},  // chain followed to its end
      {{{"root", true}, {"child", false}}, "grandchild", false},
      {{{"root", "true"}}, "child", false},  // text is not a boolean
      {{{"root", false}}, "neg", true},
      {{{"root", true}}, "neg", false},
      {{}, "never", false},
      {{}, "free", true},
      {{{"missing.key", true}}, "orphan", false},  // controller the metadata lacks
      {{{"root", true}}, "unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(md->Enabled(c.config, c.key), c.want) << c.key;
  EXPECT_FALSE(Enabled(nullptr, {}, "free"));
  EXPECT_FALSE(md->EnabledProp({}, nullptr));
}

TEST(Enabled, CyclesAndDeepChainsDisableWithoutCrashing) {
  LogCapture logs;
  // Here c is not part of a loop but leads into one: c, d, b, a, then b again. Comparing only with
  // the starting key would miss that case.
  auto md = Doc({{"a", "b"}, {"b", "a"}, {"self", "self"}, {"c", "d"}, {"d", "b"}});
  // With every value true, no link can end the chain by being off, so the false results must come
  // from loop detection.
  JSONObject all_on{{"a", true}, {"b", true}, {"self", true}, {"c", true}, {"d", true}};
  EXPECT_FALSE(md->Enabled(all_on, "a"));
  EXPECT_FALSE(md->Enabled(all_on, "self"));
  EXPECT_FALSE(md->Enabled(all_on, "c"));  // runs into the loop further up
  EXPECT_GE(logs.Count("loops back"), 3u);

  // A chain far longer than any real document: refused at the depth cap.
  auto deep = ConfigMetadata::New();
  JSONObject::Rep entries;
  // Parameter p0 is controlled by p1, p1 by p2 and so on, and p4999 has no controller. The chain
  // is far beyond MaxControllerDepth, yet has no loop, so only the cap can refuse it.
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    std::string key = "p" + std::to_string(i);
    deep->Properties[key] = Param(key, i + 1 < n ? "p" + std::to_string(i + 1) : "");
    entries.emplace_back(key, true);
  }
  JSONObject config = JSONObject::FromEntries(std::move(entries));
  EXPECT_FALSE(deep->Enabled(config, "p0"));
  EXPECT_EQ(logs.Count("deeper than"), 1u);
  // Within the cap the chain is followed normally.
  EXPECT_TRUE(deep->Enabled(config, "p" + std::to_string(n - MaxControllerDepth)));
}

TEST(Enabled, InternalControllers) {
  LogCapture logs;
  auto md = ConfigMetadata::New();
  // These records have no ordinary controller, so the internal one alone decides. A leading "!"
  // inverts it, and a missing mode counts as not advanced. A name without a registered handler
  // leaves the parameter enabled and logs a line.
  auto adv = Param("adv");
  adv->InternalController = "suricata.config.mode.advanced";
  auto notadv = Param("notadv");
  notadv->InternalController = "!suricata.config.mode.advanced";
  auto other = Param("other");
  other->InternalController = "sensor.side.only";
  md->Properties = {{"adv", adv}, {"notadv", notadv}, {"other", other}};
  JSONObject advanced{{"suricata.config.mode", "advanced"}};
  JSONObject basic{{"suricata.config.mode", "basic"}};
  EXPECT_TRUE(md->Enabled(advanced, "adv"));
  EXPECT_FALSE(md->Enabled(basic, "adv"));
  EXPECT_FALSE(md->Enabled({}, "adv"));
  EXPECT_FALSE(md->Enabled(advanced, "notadv"));
  EXPECT_TRUE(md->Enabled(basic, "notadv"));
  EXPECT_TRUE(md->Enabled({}, "other"));
  EXPECT_EQ(logs.Count("No explicit handler for InternalController:sensor.side.only, assuming enabled"), 1u);
}

TEST(ConfigMetadata, FindsNumberedFileFamilies) {
  auto md = ConfigMetadata::New()->InjectVirtualProps();
  ASSERT_NE(md->Find("input-file-id.7"), nullptr);
  EXPECT_EQ(md->Find("input-file-id.7")->Name, "input-file-id.*");
  // The part after the dot need not be a number; the bare name without a dot, checked next, does
  // not belong to the family.
  EXPECT_EQ(md->Find("ca-bundle-file-id.x")->Name, "ca-bundle-file-id.*");
  EXPECT_EQ(md->Find("input-file-id"), nullptr);
  // Without the family record there is nothing to find.
  EXPECT_EQ(ConfigMetadata::New()->Find("input-file-id.7"), nullptr);
  EXPECT_EQ(md->Find("suricata-tenant-rules-file-id.3"), nullptr);  // no phase-2 sensor
}

TEST(ConfigMetadata, CloneAndMergeAreIndependent) {
  auto a = Doc({{"x", ""}, {"y", ""}});
  a->ID = "a";
  a->Revision = 1;
  auto c = a->Clone();
  // Documents hold their records by shared pointer, so copying only the map would let this write
  // show through in the source.
  c->Properties["x"]->Summary = "changed";
  EXPECT_TRUE(a->Properties["x"]->Summary.empty());
  EXPECT_EQ(c->Revision, 1);
  EXPECT_EQ(Clone(nullptr), nullptr);

  auto b = Doc({{"y", "x"}, {"z", ""}});
  b->ID = "b";
  b->Description = "B";
  auto m = a->Merge(b.get());
  EXPECT_EQ(m->ID, "b");
  // The source a had revision 1, but the merged document is at 0, so Migrate will again treat it
  // as uncorrected.
  EXPECT_EQ(m->Revision, 0);
  EXPECT_EQ(m->Description, "B");
  // The entries are x from a, z from b, and y, which both have; b wins for y, as its controller
  // shows.
  ASSERT_EQ(m->Properties.size(), 3u);
  EXPECT_EQ(m->Properties["y"]->Controller.PropName(), "x");
  m->Properties["z"]->Summary = "changed";
  EXPECT_TRUE(b->Properties["z"]->Summary.empty());

  auto empty = Merge(nullptr, nullptr);
  EXPECT_EQ(empty->Type, "object");
  EXPECT_TRUE(empty->Properties.empty());
  EXPECT_EQ(Merge(nullptr, b.get())->Properties.size(), 2u);
  EXPECT_EQ(a->Merge(nullptr)->ID, "a");
}

TEST(ConfigMetadata, Migrate) {
  LogCapture logs;
  auto md = Doc({{"bro.export.splunk.servers", "!bro.export.splunk.enable"}});
  auto current = md->Clone();
  // A document already at the current revision must keep its old controller, so corrections are
  // not applied again.
  current->Revision = 1;
  current->Migrate();
  EXPECT_EQ(current->Properties["bro.export.splunk.servers"]->Controller.PropName(), "bro.export.splunk.enable");

  // Starting at -2 gives two reports of an unrecognized revision before the correction is made and
  // the revision ends at 1. Odd values are thus logged and worked through, not refused.
  md->Revision = -2;
  md->Migrate();
  EXPECT_EQ(md->Revision, 1);
  EXPECT_EQ(logs.Count("Unrecognized revision during metadata migration: "), 2u);
  const auto& c = md->Properties["bro.export.splunk.servers"]->Controller;
  EXPECT_EQ(c.PropName(), "bro.export.splunk.servers_enable");
  EXPECT_TRUE(c.Negated());
}

TEST(ConfigMetadata, ApplyMutations) {
  auto md = Embedded("configuration-metadata-tavrin.json");
  // The shipped document needs the corrections.
  ASSERT_FALSE(md->Properties["bro.pkgs.vantrel.zorpapcap.loaded"]->Controller.Empty());
  ASSERT_NE(md->Properties["network.eth3.enable"]->Validator, "iface_validator");
  auto fixed = md->ApplyMutations();
  EXPECT_TRUE(fixed->Properties["bro.pkgs.vantrel.zorpapcap.loaded"]->Controller.Empty());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(fixed->Properties["network.eth" + std::to_string(i) + ".enable"]->Validator, "iface_validator");
  EXPECT_EQ(fixed->Properties["bro.export.kafka.topic_template"]->Controller.PropName(), "bro.export.kafka.enable");
  // IsSecret looks at the core type, the access type and the WriteOnly flag, so all three have to
  // change before the public key counts as readable. The private key below must remain a password.
  const auto& pub = *fixed->Properties["bro.export.sftp.public_key"];
  EXPECT_EQ(pub.CoreType, "Text");
  EXPECT_EQ(pub.AccessType, "ReadWrite");
  EXPECT_FALSE(pub.WriteOnly);
  EXPECT_TRUE(pub.SystemSetting);
  EXPECT_FALSE(pub.IsPassword());
  // Only the keys present in a mutation change.
  EXPECT_EQ(pub.Summary, md->Properties["bro.export.sftp.public_key"]->Summary);
  EXPECT_TRUE(fixed->Properties["bro.export.sftp.private_key"]->IsPassword());
  // The source is left alone.
  EXPECT_NE(md->Properties["network.eth3.enable"]->Validator, "iface_validator");
  EXPECT_EQ(ApplyMutations(nullptr), nullptr);
}

TEST(ConfigMetadata, FailingMutationsAreLoggedAndSkipped) {
  LogCapture logs;
  auto md = Doc({{"a", ""}, {"b", ""}});
  // The tags in the log are list and position, both counted from 1. At [1:1] a number is given for
  // a text field and fails, yet b in the same list is still corrected. At [2:1] the text is not
  // JSON, and the next entry then sets a to "A".
  std::vector<PropertyMutations> lists = {
      {{"a", R"({"vx:summary": 12})"}, {"missing", R"({"vx:summary":"x"})"}, {"b", R"({"vx:summary":"B"})"}},
      {{"a", "not json"}, {"a", R"({"vx:summary":"A"})"}},
  };
  auto out = md->ApplyMutations(lists);
  EXPECT_EQ(out->Properties["a"]->Summary, "A");
  EXPECT_EQ(out->Properties["b"]->Summary, "B");
  EXPECT_EQ(logs.Count("[1:1] "), 2u);  // warning and debug line
  EXPECT_EQ(logs.Count("[2:1] failing mutation for \"a\": not json"), 1u);
  EXPECT_EQ(logs.Count("[1:2]"), 0u);  // unknown keys are skipped silently
}

TEST(ConfigMetadata, InjectVirtualPropsForAnAdvancedModeSensor) {
  // The suricata.config.mode key marks the advanced features, while bro.export.files.max_size, the
  // sign of phase 2, is absent. The file parameters expected below follow from which keys the
  // schema has, not from configured values.
  auto md = Doc({{"suricata.enable", ""},
                 {"suricata.address_groups.dns_servers", "suricata.enable"},
                 {"suricata.config.mode", ""}});
  EXPECT_TRUE(md->HasSuricata());
  EXPECT_TRUE(md->HasAdvSuricata());
  EXPECT_FALSE(md->HasAdvSuricataPhase2());
  auto v = md->InjectVirtualProps();
  for (const char* k : {"ca-bundle-file-id.*", "input-file-id.*", "intel-file-id", "resource-file-id.*",
                        "suricata-file-id", "suricata-yaml-file-id"})
    EXPECT_TRUE(v->Properties.contains(k)) << k;
  for (const char* k :
       {"suricata-threshold-file-id", "suricata-reference-file-id", "suricata-classification-file-id",
        "suricata-tenant-rules-file-id.*", "yara-file-id", "kafka-file-id", "zorpapcap-file-id", "gcs-key-file-id"})
    EXPECT_FALSE(v->Properties.contains(k)) << k;
  const auto& yaml = *v->Properties["suricata-yaml-file-id"];
  EXPECT_EQ(yaml.InternalController, "suricata.config.mode.advanced");
  EXPECT_EQ(yaml.Controller.PropName(), "suricata.enable");
  EXPECT_EQ(yaml.CoreType, "File");
  EXPECT_EQ(yaml.Type, "string");
  EXPECT_EQ(yaml.AccessType, "ReadWrite");
  EXPECT_EQ(yaml.Summary, "Which Suricata customer configuration file is loaded");
  EXPECT_EQ(yaml.Description, yaml.Summary);
  EXPECT_EQ(yaml.Name, "suricata-yaml-file-id");
  EXPECT_TRUE(v->Properties["suricata-file-id"]->InternalController.empty());
  EXPECT_FALSE(md->Properties.contains("intel-file-id"));  // on a copy
  // The yaml file follows the advanced mode through its internal controller.
  JSONObject on{{"suricata.enable", true}, {"suricata.config.mode", "advanced"}};
  // Only the mode differs from the configuration above, so the yaml file is switched off while
  // suricata-file-id, having no internal controller, stays enabled.
  JSONObject basic{{"suricata.enable", true}, {"suricata.config.mode", "basic"}};
  EXPECT_TRUE(v->Enabled(on, "suricata-yaml-file-id"));
  EXPECT_FALSE(v->Enabled(basic, "suricata-yaml-file-id"));
  EXPECT_TRUE(v->Enabled(basic, "suricata-file-id"));
}

TEST(ConfigMetadata, EmbeddedDocumentsDecodeAndRoundTrip) {
  auto md = Embedded("configuration-metadata-tavrin.json");
  EXPECT_EQ(md->Description, "Appliance Configuration");
  EXPECT_EQ(md->Type, "object");
  EXPECT_EQ(md->Properties.size(), 957u);
  auto text = md->Encode();
  ASSERT_TRUE(text);
  auto again = ConfigMetadata::Decode(*text);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->Properties.size(), 957u);
  // Records are compared by value, since the two documents own separate ones.
  for (const auto& [k, p] : md->Properties) EXPECT_EQ(*p, *(*again)->Properties[k]) << k;
  EXPECT_EQ(Embedded("configuration-metadata-v17.json")->Properties.size(), 171u);

  // The current release has every capability, so it gets all the virtual
  // parameters, and no Suricata mode switch.
  auto v = md->InjectVirtualProps();
  // The 14 are the six virtual parameters expected for the advanced-mode sensor above plus the
  // eight it must lack. The sum also shows that none of them replaces a published key.
  EXPECT_EQ(v->Properties.size(), 957u + 14u);
  EXPECT_TRUE(v->Properties["suricata-yaml-file-id"]->InternalController.empty());
}

TEST(ParamMetadata, EncodesKeysAsDocumented) {
  ParamMetadata p;
  p.Name = "x";
  auto text = vxjson::Encode(p);
  ASSERT_TRUE(text);
  // Fields marked OmitEmpty vanish when empty, while the controller, the validator and the plain
  // flags are written even at their defaults. The encoder ends the text with a newline.
  EXPECT_EQ(*text, R"({"vx:controller":"","vx:name":"x","vx:mandatory":false,"vx:multiValuedCSV":false,)"
                   R"("vx:deviceSpecific":false,"vx:systemSetting":false,"vx:validator":"","vx:requiresReboot":false})"
                   "\n");
  // A set optional counts as present, so a minimum of 0 and an empty enum are written. The default
  // holds an empty string, which differs from having no value and is written too.
  p.Minimum = 0;
  p.Enum = std::vector<std::string>{};
  p.DefaultValue = "";
  p.ExporterValidators = {{"required", JSONValue(), "m"}};
  text = vxjson::Encode(p);
  EXPECT_THAT(*text, HasSubstr(R"("vx:default":"","minimum":0,"enum":[])"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("required")));
}

TEST(ParamMetadata, GetJSONType) {
  struct Case {
    std::string type, core;
    bool with_enum;
    vxjson::JSONType want;
  };
  // With an empty type the core type or the presence of an enum decides, so Text is a string only
  // when it has one. Of the numeric names only "integer" is mapped; "number" is invalid.
  const Case cases[] = {
      {"", "Set", false, vxjson::TypeString},     {"", "InterfaceRoute", false, vxjson::TypeString},
      {"", "Text", true, vxjson::TypeString},     {"", "Text", false, vxjson::TypeInvalid},
      {"bool", "", false, vxjson::TypeBoolean},   {"boolean", "", false, vxjson::TypeBoolean},
      {"string", "", false, vxjson::TypeString},  {"integer", "", false, vxjson::TypeNumber},
      {"number", "", false, vxjson::TypeInvalid},
  };
  for (const auto& c : cases) {
    ParamMetadata p;
    p.Type = c.type;
    p.CoreType = c.core;
    if (c.with_enum) p.Enum = std::vector<std::string>{"a"};
    EXPECT_EQ(p.GetJSONType(), c.want) << c.type << "/" << c.core;
  }
}

TEST(ConfigMetadata, ExtractFileProps) {
  // The virtual parameters must be injected first, because a key is recognised as a file by its
  // record. The key input-file-id.2 is matched through its family but keeps its own number in the
  // file part, and a key without a record stays in the plain part.
  auto md = Doc({{"plain", ""}})->InjectVirtualProps();
  JSONObject config{{"plain", true}, {"intel-file-id", "7"}, {"input-file-id.2", "9"}, {"unknown", 1}};
  auto [plain, files] = md->ExtractFileProps(config);
  EXPECT_EQ(plain, (JSONObject{{"plain", true}, {"unknown", 1}}));
  EXPECT_EQ(files, (JSONObject{{"intel-file-id", "7"}, {"input-file-id.2", "9"}}));
}

}  // namespace
}  // namespace tavrin::metadata
