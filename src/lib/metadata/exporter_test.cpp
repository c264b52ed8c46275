/*
 * Checks form lookup, value normalisation, instance and controller filtering and key renames,
 * mostly against small documents written in the tests. Two builders supply the shared input: one
 * decodes a JSON text with two exporter types, the other makes sensor metadata of four bare
 * records. A configuration entry bro.exporters.<instance>.type ties an instance to its form, so
 * most lookups need both the metadata and a configuration. Both builders make new objects on each
 * call, so a test may change what it gets. The v17 rename test instead reads two whole sensor
 * documents from the resource tables.
 */
#include "lib/metadata/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/libc/crypthook.h"
#include "lib/metadata/tables.h"

namespace tavrin::metadata {
namespace {

using ::testing::HasSubstr;

// Two exporter types: "kafka" with a nested form and "hec".
constexpr std::string_view kExporters = R"({
  "kafka": {"deployment": {"image": "k"}, "description": "Kafka", "icons": {}, "name": "Kafka", "type": "kafka",
    "version": "1", "elements": [
      {"type": "field", "fieldProperties": {"type": "text", "name": "Brokers", "fieldName": "brokers.list",
        "defaultValue": ""}},
      {"type": "fieldSet", "fieldSetProperties": {"columns": 2, "elements": [
        {"type": "fieldSet", "fieldSetProperties": {"columns": 1, "elements": [
          {"type": "field", "fieldProperties": {"type": "password", "name": "Secret", "fieldName": "sasl.password",
            "defaultValue": ""}},
          {"type": "field", "fieldProperties": {"type": "number", "name": "Batch", "fieldName": "batch",
            "defaultValue": 1, "deviceSpecific": true}}]}},
        {"type": "field", "fieldProperties": {"type": "boolean", "name": "TLS", "fieldName": "tls",
          "defaultValue": false}},
        {"type": "field", "fieldProperties": {"type": "text", "name": "Shadowed", "fieldName": "batch",
          "defaultValue": ""}}]}},
      {"type": "field", "fieldProperties": {"type": "select", "name": "Format", "fieldName": "format",
        "defaultValue": "json", "options": [{"label": "JSON", "value": "json"}, {"label": "Avro", "value": "avro"}]}},
      {"type": "field", "fieldProperties": {"type": "select", "name": "Logs", "fieldName": "logs", "multi": true,
        "defaultValue": ""}},
      {"type": "field", "fieldProperties": {"type": "keyValueList", "name": "Fields", "fieldName": "fields",
        "defaultValue": "", "noLog": true, "validators": [{"type": "required", "message": "needed"}]}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Host", "fieldName": "host",
        "defaultValue": "", "deviceSpecific": true}}]},
  "hec": {"deployment": {}, "description": "", "elements": [], "icons": {}, "name": "HEC", "type": "hec",
    "version": "1"}
})";

ExporterMetadata Exporters() {
  auto m = ExporterMetadata::Decode(kExporters);
  // The message is asked for only on failure, as a successful result holds no error.
  EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  return *m;
}

// The records carry little more than a name. With no controller set, the controller filter passes
// them whatever the configuration holds. The first key matters most: its presence gives converted
// exporter fields their controller.
ConfigMetadataPtr SensorWithDynamicExporters() {
  auto md = ConfigMetadata::New();
  for (const char* k : {"bro.exporters.dynamic.enable", "bro.exporters.instances", "bro.exporters.disabled",
                        "bro.export.kafka.enable"}) {
    auto p = std::make_shared<ParamMetadata>();
    p->Name = k;
    md->Properties[k] = p;
  }
  return md;
}

// A field name may itself hold dots. In bro.exporters.k1.brokers.list the instance is k1 and all
// that follows, "brokers.list", is one field name. The lookup first reads the type of k1 from the
// configuration and then searches the form of that type.
TEST(ExporterMetadata, FindsFieldsByKey) {
  auto ex = Exporters();
  JSONObject config{{"bro.exporters.k1.type", "kafka"}};
  const ExporterTypeField* f = ex.Find(config, "bro.exporters.k1.brokers.list");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "Brokers");
  EXPECT_EQ(ex.Find({}, "bro.exporters.k1.brokers.list"), nullptr);  // no type for the instance
  EXPECT_EQ(ex.Find(config, "bro.exporters.k1"), nullptr);           // fewer than four parts
  // The prefix bro.export differs from bro.exporters, so this is no exporter key although k1 has a
  // type.
  EXPECT_EQ(ex.Find(config, "bro.export.k1.brokers.list"), nullptr);
  // A type without a form gives nullptr, the same answer as a missing type entry.
  EXPECT_EQ(ex.Find({{"bro.exporters.k1.type", "nosuch"}}, "bro.exporters.k1.brokers.list"), nullptr);
  // Nested two field sets deep, and the first of two same-named fields wins.
  EXPECT_EQ(ex.Find(config, "bro.exporters.k1.sasl.password")->Name, "Secret");
  // One "batch" sits in the inner field set, the other a level higher but later in the outer set.
  // A breadth-first walk would return "Shadowed", so this pins the depth-first order.
  EXPECT_EQ(ex.Find(config, "bro.exporters.k1.batch")->Name, "Batch");
  EXPECT_TRUE(ex.IsPassword(config, "bro.exporters.k1.sasl.password"));
  EXPECT_FALSE(ex.IsPassword(config, "bro.exporters.k1.tls"));
  EXPECT_EQ(ex.Types.at("kafka").Find("format")->Name, "Format");  // a bare field name
  // The document lists kafka before hec, so the order comes from the names and not from the text.
  EXPECT_EQ(ex.Keys(), (std::vector<std::string>{"hec", "kafka"}));
}

TEST(ExporterMetadata, ProcessExporterField) {
  // This has to come before the Equals checks further down, which expect clear text and its "$6$"
  // hash to count as the same value.
  libc::InstallCryptComparison();
  auto ex = Exporters();
  JSONObject config{{"bro.exporters.k1.type", "kafka"}};
  // The value is the text as reported, and want is the JSON value expected under the key
  // afterwards.
  struct Case {
    std::string key, value;
    JSONValue want;
  };
  // Empty text becomes the zero value of the type, 0 for the number and false for the boolean.
  // Text that already starts with "$6$" is stored as it came, so a password that went through once
  // is not hashed a second time.
  const Case cases[] = {
      {"bro.exporters.k1.batch", "", JSONValue::Number("0")},
      {"bro.exporters.k1.batch", "250", JSONValue::Number("250")},
      {"bro.exporters.k1.tls", "", false},
      {"bro.exporters.k1.tls", "True", true},
      {"bro.exporters.k1.tls", "0", false},
      {"bro.exporters.k1.sasl.password", "$6$already$hashed", "$6$already$hashed"},
  };
  for (const auto& c : cases) {
    // Each case starts from the type entry alone, so a key stored by one case cannot satisfy the
    // check of another.
    JSONObject cfg = config;
    ASSERT_TRUE(ex.ProcessExporterField(cfg, c.key, c.value)) << c.key << "=" << c.value;
    EXPECT_EQ(cfg.Get(c.key), c.want) << c.key << "=" << c.value;
  }

  JSONObject cfg = config;
  // "yes" is not an accepted boolean text. The error names the key, and nothing is stored under
  // it.
  auto bad = ex.ProcessExporterField(cfg, "bro.exporters.k1.tls", "yes");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("bro.exporters.k1.tls: "));
  EXPECT_FALSE(cfg.Contains("bro.exporters.k1.tls"));
  EXPECT_FALSE(ex.ProcessExporterField(cfg, "bro.exporters.k1.batch", "many"));

  // Other types and unknown keys are left alone.
  ASSERT_TRUE(ex.ProcessExporterField(cfg, "bro.exporters.k1.brokers.list", "a:1"));
  ASSERT_TRUE(ex.ProcessExporterField(cfg, "bro.exporters.zz.batch", "1"));
  // The one entry left is the type of k1. The refused values added nothing, and neither did the
  // two calls that succeeded: a text field and a field of an instance without a type report
  // success without storing.
  EXPECT_EQ(cfg.size(), 1u);

  // A clear password becomes a fresh "$6$" hash that compares equal to it.
  ASSERT_TRUE(ex.ProcessExporterField(cfg, "bro.exporters.k1.sasl.password", "s3cret"));
  std::string hash = cfg.AsString("bro.exporters.k1.sasl.password");
  ASSERT_TRUE(hash.starts_with("$6$"));
  // The length is 3 for "$6$", 16 for the salt, 1 for the separator and 86 for the digest, 106 in
  // all. The separator after the salt is therefore at index 3 + 16 = 19.
  ASSERT_EQ(hash.size(), 3u + 16 + 1 + 86);
  EXPECT_EQ(hash[19], '$');
  JSONObject clear{{"bro.exporters.k1.type", "kafka"}, {"bro.exporters.k1.sasl.password", "s3cret"}};
  EXPECT_TRUE(clear.Equals(cfg));
  // This rules out that a hash compares equal to just anything.
  JSONObject wrong{{"bro.exporters.k1.type", "kafka"}, {"bro.exporters.k1.sasl.password", "other"}};
  EXPECT_FALSE(wrong.Equals(cfg));
  JSONObject again = config;
  ASSERT_TRUE(ex.ProcessExporterField(again, "bro.exporters.k1.sasl.password", "s3cret"));
  EXPECT_NE(again.AsString("bro.exporters.k1.sasl.password"), hash);  // fresh salt each time
}

TEST(ExporterTypeField, ToParamMetadata) {
  auto ex = Exporters();
  const auto& kafka = ex.Types.at("kafka");
  auto sensor = SensorWithDynamicExporters();
  struct Case {
    std::string field, access, core, type;
  };
  // A select becomes a Set with an empty type, which ParamMetadata::GetJSONType still reads as a
  // string because of the enum. With multi set, as for "logs", the select becomes plain Text
  // instead. The types keyValueList and text keep their own name as core type and are strings.
  const Case cases[] = {
      {"tls", "ReadWrite", "Boolean", "boolean"},
      {"batch", "ReadWrite", "UnsignedInteger", "integer"},
      {"sasl.password", "WriteOnly", "Password", "string"},
      {"logs", "ReadWrite", "Text", "string"},
      {"format", "ReadWrite", "Set", ""},
      {"fields", "ReadWrite", "keyValueList", "string"},
      {"brokers.list", "ReadWrite", "text", "string"},
  };
  for (const auto& c : cases) {
    auto p = kafka.Find(c.field)->ToParamMetadata(sensor.get());
    EXPECT_EQ(p->AccessType, c.access) << c.field;
    EXPECT_EQ(p->CoreType, c.core) << c.field;
    EXPECT_EQ(p->Type, c.type) << c.field;
    // The record bears the bare field name and not the full key, as a field does not know which
    // instance it is used for.
    EXPECT_EQ(p->Name, c.field);
    EXPECT_EQ(p->Controller.String(), "bro.exporters.dynamic.enable");
  }
  // The sensor metadata may be null. The minimum of 0 goes with the unsigned core type of number
  // fields.
  EXPECT_EQ(kafka.Find("batch")->ToParamMetadata(nullptr)->Minimum, 0);
  EXPECT_TRUE(kafka.Find("sasl.password")->ToParamMetadata(nullptr)->WriteOnly);
  EXPECT_TRUE(kafka.Find("logs")->ToParamMetadata(nullptr)->MultiValuedCsv);
  // The enum takes the values of the options in document order, not their labels "JSON" and
  // "Avro".
  EXPECT_EQ(kafka.Find("format")->ToParamMetadata(nullptr)->Enum, (std::vector<std::string>{"json", "avro"}));
  auto fields = kafka.Find("fields")->ToParamMetadata(nullptr);
  // Two kinds of validator live side by side: the named one given to the key-value list, and those
  // listed in the form, which are carried over with their messages.
  EXPECT_EQ(fields->Validator, "validate_hec_fields");
  ASSERT_EQ(fields->ExporterValidators.size(), 1u);
  EXPECT_EQ(fields->ExporterValidators[0].Message, "needed");
  EXPECT_TRUE(fields->Controller.Empty());  // the sensor has no dynamic exporters

  // Redaction has two independent causes. "sasl.password" is redacted for its type, "fields" for
  // its noLog flag although it is no password.
  EXPECT_TRUE(kafka.Find("sasl.password")->LogRedacted());
  EXPECT_TRUE(kafka.Find("fields")->LogRedacted());
  EXPECT_FALSE(kafka.Find("tls")->LogRedacted());
}

TEST(ExporterTypeMetadata, CloneAndRemoveDeviceSpecificFields) {
  auto ex = Exporters();
  auto clone = ex.Types.at("kafka").Clone();
  ASSERT_TRUE(clone);
  clone->RemoveDeviceSpecificFields();
  EXPECT_EQ(clone->Find("host"), nullptr);
  // The nested device-specific "batch" is gone, so the later one is found.
  ASSERT_NE(clone->Find("batch"), nullptr);
  EXPECT_EQ(clone->Find("batch")->Name, "Shadowed");
  EXPECT_NE(clone->Find("sasl.password"), nullptr);
  // The top level had six elements and loses "host". The nested "batch" is taken out of its field
  // set, which itself stays, so five remain.
  EXPECT_EQ(clone->Elements.size(), 5u);
  // The source is untouched.
  EXPECT_NE(ex.Types.at("kafka").Find("host"), nullptr);
  auto all = ex.Clone();
  ASSERT_TRUE(all);
  // Comparing the encoded text takes in both types and their nested elements at once.
  EXPECT_EQ(*all->Encode(), *ex.Encode());
}

TEST(AddInstances, MergesLists) {
  struct Case {
    JSONObject before;
    std::string instances, disabled;
    JSONObject after;
  };
  // Where a list exists, the names are split, trimmed, sorted and freed of duplicates: "b,a" with
  // " a, c" gives "a,b,c". Where none exists, the text is stored as given, leading blank included.
  // An empty disabled text adds no key beside an existing instance list, but is written when that
  // list is new. Blank instances end the call early, so the "x" of the last case is ignored.
  const Case cases[] = {
      {{{"bro.exporters.instances", "b,a"}}, " a, c", "", {{"bro.exporters.instances", "a,b,c"}}},
      {{}, " a", "", {{"bro.exporters.instances", " a"}, {"bro.exporters.disabled", ""}}},
      {{{"bro.exporters.instances", "a"}, {"bro.exporters.disabled", "x"}},
       "b",
       "",
       {{"bro.exporters.instances", "a,b"}, {"bro.exporters.disabled", "x"}}},
      {{{"bro.exporters.instances", "a"}, {"bro.exporters.disabled", "y"}},
       "b",
       "x ,y",
       {{"bro.exporters.instances", "a,b"}, {"bro.exporters.disabled", "x,y"}}},
      {{{"bro.exporters.instances", "a"}},
       "b",
       " x",
       {{"bro.exporters.instances", "a,b"}, {"bro.exporters.disabled", " x"}}},
      {{{"bro.exporters.instances", "a"}}, "  ", "x", {{"bro.exporters.instances", "a"}}},
  };
  for (const auto& c : cases) {
    // AddInstances writes into its argument, so it is handed a copy of the starting state.
    JSONObject cfg = c.before.Copy();
    AddInstances(cfg, c.instances, c.disabled);
    EXPECT_EQ(cfg, c.after) << c.instances << "|" << c.disabled;
  }
}

TEST(RemoveComments, TopLevelAndOperandsOnly) {
  auto parsed = vxjson::Parse(R"({"comment":"x","op":"and","meta":{"comment":"kept"},
    "operands":[{"comment":"y","operands":[{"comment":"z","field":"a"}, 3]}, "s"]})");
  ASSERT_TRUE(parsed);
  auto want =
      vxjson::Parse(R"({"op":"and","meta":{"comment":"kept"},"operands":[{"operands":[{"field":"a"},3]},"s"]})");
  // The operand lists mix objects with plain values, the inner 3 and the outer "s", and these must
  // come through in their places. The comment under "meta" stays because that object is not in an
  // operands list.
  EXPECT_EQ(RemoveComments(*parsed->object_if()), *want->object_if());
}

TEST(Filters, FilterInstances) {
  auto md = SensorWithDynamicExporters();
  JSONObject base{{"bro.exporters.instances", "a"}};
  JSONObject config{{"bro.exporters.instances", " a, b"},
                    {"bro.exporters.a.x", 1},
                    {"bro.exporters.c.x", 2},
                    {"bro.exporters.c.type", "kafka"},
                    {"bro.exporters.dynamic.enable", true},
                    {"other", 3}};
  // The configuration's own list wins over the base's, and " a, b" is trimmed to a and b. Instance
  // c is in neither, so its keys go, the type entry included. The key bro.exporters.dynamic.enable
  // has the shape of a field of an instance "dynamic", which is not listed; the parameter metadata
  // is what saves it.
  auto [kept, dropped] = FilterInstances(md.get(), base, config);
  EXPECT_EQ(dropped, (JSONObject{{"bro.exporters.c.x", 2}, {"bro.exporters.c.type", "kafka"}}));
  EXPECT_TRUE(kept.Contains("bro.exporters.a.x"));
  EXPECT_TRUE(kept.Contains("bro.exporters.dynamic.enable"));  // known to the metadata
  EXPECT_TRUE(kept.Contains("other"));

  // The base's list counts when the configuration has none.
  JSONObject only_keys{{"bro.exporters.a.x", 1}, {"bro.exporters.b.x", 1}};
  EXPECT_EQ(FilterInstances(md.get(), base, only_keys).second, (JSONObject{{"bro.exporters.b.x", 1}}));

  // A list that names every instance present drops nothing and hands the
  // configuration back as it is.
  auto [all_kept, nothing] = FilterInstances(md.get(), JSONObject{{"bro.exporters.instances", "b,a"}}, only_keys);
  EXPECT_TRUE(all_kept.SharesWith(only_keys));
  EXPECT_TRUE(nothing.empty());

  auto [same, none] = FilterInstances(md.get(), {}, only_keys);
  // With no instance list in either object nothing is filtered; a missing list does not mean that
  // no instance exists.
  EXPECT_TRUE(same.SharesWith(only_keys));
  EXPECT_TRUE(none.empty());
  // Without metadata the configuration comes back whole, although the base lists only a and b
  // would otherwise be dropped.
  EXPECT_TRUE(FilterInstances(nullptr, base, only_keys).first.SharesWith(only_keys));
}

TEST(Filters, FilterAndFilterByControllers) {
  auto md = SensorWithDynamicExporters();
  auto ex = Exporters();
  JSONObject base{{"bro.exporters.instances", "k1"}, {"bro.exporters.k1.type", "kafka"}};
  JSONObject config{{"bro.exporters.k1.tls", true}, {"bro.exporters.k1.unknown", 1},
                    {"bro.exporters.k2.tls", true}, {"bro.export.kafka.enable", true},
                    {"not.a.parameter", 1},         {"bro.exporters.dynamic.enable", false}};
  // The type of k1 comes from the base, so its "tls" resolves, while k2 has no type anywhere and
  // the same field is unknown there. The false value of the dynamic switch does not matter, as
  // Filter looks at keys and not at whether they are enabled.
  auto [known, rest] = Filter(*md, &ex, base, config);
  EXPECT_EQ(known, (JSONObject{{"bro.exporters.k1.tls", true},
                               {"bro.export.kafka.enable", true},
                               {"bro.exporters.dynamic.enable", false}}));
  EXPECT_EQ(rest,
            (JSONObject{{"bro.exporters.k1.unknown", 1}, {"bro.exporters.k2.tls", true}, {"not.a.parameter", 1}}));

  // With dynamic exporters off every exporter field is dropped; unknown keys
  // always are.
  JSONObject fields{{"bro.exporters.k1.tls", true}, {"bro.export.kafka.enable", true}, {"not.a.parameter", 1}};
  // The background supplies both the instance type, needed to find the field, and the switch that
  // controls it.
  EXPECT_EQ(FilterByControllers(*md, &ex, fields, base.Merge({{"bro.exporters.dynamic.enable", false}})),
            (JSONObject{{"bro.export.kafka.enable", true}}));
  EXPECT_EQ(FilterByControllers(*md, &ex, fields, base.Merge({{"bro.exporters.dynamic.enable", true}})),
            (JSONObject{{"bro.exporters.k1.tls", true}, {"bro.export.kafka.enable", true}}));
  // Without exporter metadata the instance field cannot be known. The Kafka switch stays even with
  // an empty background because its record has no controller.
  EXPECT_EQ(FilterByControllers(*md, nullptr, fields, {}), (JSONObject{{"bro.export.kafka.enable", true}}));
}

TEST(Renames, ConfigMetadataToNewNames) {
  auto md = ConfigMetadata::New();
  auto rec = [](std::string name, std::string summary, std::string controller = "") {
    auto p = std::make_shared<ParamMetadata>();
    p->Name = name;
    p->Summary = summary;
    p->Controller = {controller, false};
    return p;
  };
  md->Properties["zorpapcap.tryout-mode"] = rec("zorpapcap.tryout-mode", "dash");
  md->Properties["zorpapcap.tryout_mode"] = rec("zorpapcap.tryout_mode", "underscore");
  md->Properties["network.management.ipv6.enable"] = rec("network.management.ipv6.enable", "old");
  md->Properties["network.eth0.ipv6.enable"] = rec("network.eth0.ipv6.enable", "new");
  md->Properties["x"] = rec("x", "controlled", "network.management.ipv6.enable");
  auto out = ToNewNames(md.get());
  EXPECT_FALSE(out->Properties.contains("zorpapcap.tryout-mode"));
  EXPECT_FALSE(out->Properties.contains("zorpapcap.tryout_mode"));
  // Two old spellings lead to one new key, which can hold one record; the one with the dash is
  // kept.
  EXPECT_EQ(out->Properties["zorpapcap.tryout_mode.enable"]->Summary, "dash");
  EXPECT_EQ(out->Properties["zorpapcap.tryout_mode.enable"]->Name, "zorpapcap.tryout_mode.enable");
  // A record already present under the new key wins over the one renamed onto it.
  EXPECT_EQ(out->Properties["network.eth0.ipv6.enable"]->Summary, "new");
  EXPECT_FALSE(out->Properties.contains("network.management.ipv6.enable"));
  // Controllers must follow the rename. If x still named the old key, its controller would be
  // missing from the metadata and ConfigMetadata::Enabled would report x as disabled.
  EXPECT_EQ(out->Properties["x"]->Controller.PropName(), "network.eth0.ipv6.enable");
  EXPECT_EQ(md->Properties["zorpapcap.tryout-mode"]->Name, "zorpapcap.tryout-mode");  // source unchanged
  EXPECT_EQ(ToNewNames(nullptr), nullptr);
}

TEST(Renames, V17DocumentMigratesOntoTheCurrentKeys) {
  auto v17 = ConfigMetadata::Decode(*tables::SensorAPIResource("configuration-metadata-v17.json"));
  auto current = ConfigMetadata::Decode(*tables::SensorAPIResource("configuration-metadata-tavrin.json"));
  ASSERT_TRUE(v17 && current);
  auto renamed = ToNewNames(v17->get());
  // An old key left over shows that a rename was missed, and a new key unknown to the current
  // document shows a wrong entry in the rename table.
  for (const auto& [old_key, new_key] : NameChanges()) {
    EXPECT_FALSE(renamed->Properties.contains(old_key)) << old_key;
    EXPECT_TRUE((*current)->Properties.contains(new_key)) << new_key;
  }
  // After the rename a controller has to name an existing parameter or be empty, since a missing
  // controller record makes the parameter count as disabled.
  for (const auto& [key, p] : renamed->Properties) {
    EXPECT_FALSE(NameChangesOldToNew().contains(p->Controller.PropName())) << key;
    std::string c = p->Controller.PropName();
    EXPECT_TRUE(c.empty() || renamed->Properties.contains(c)) << key << " -> " << c;
  }
}

TEST(Renames, PackagesMetaToNewNames) {
  auto pkgs = PackagesMeta::Decode(R"([{"name":"vantrel:ja4","metadata":{"key":"bro.pkgs.vantrel.ja4.loaded",
    "name":"ja4","configuration":[{"key":"bro.pkgs.vantrel.ja4.config.ja4s.enable","name":"ja4s.enable","type":"Boolean"}],
    "features":[{"key":"f","name":"f","type":"Boolean","configuration":[
      {"key":"bro.pkgs.vantrel.conn_burst.config.raise_notice","name":"n","type":"Boolean"}]}]}}])");
  ASSERT_TRUE(pkgs);
  // This renames in place, unlike the free ToNewNames, which returns a copy.
  pkgs->ToNewNames();
  const auto& m = pkgs->Packages[0]->Metadata;
  EXPECT_EQ(m.Key, "bro.pkgs.vantrel.ja4.loaded");  // not a renamed key
  // The rename goes by whole key and not by package: this key moves to zeek_ja4 while the "loaded"
  // key above keeps ja4.
  EXPECT_EQ(m.Configuration[0].Key, "bro.pkgs.vantrel.zeek_ja4.config.ja4s.enable");
  EXPECT_EQ(m.Features[0].Key, "f");
  // Configuration nested in a feature is renamed too, here for a key of another package than the
  // one that holds it.
  EXPECT_EQ(m.Features[0].Configuration[0].Key, "bro.pkgs.vantrel.conn_burst.config.burst.notice");
}

}  // namespace
}  // namespace tavrin::metadata
