/*
 * Feeds the configuration filter with metadata decoded from the two JSON texts below and checks
 * which keys are accepted, which are rejected and with what message. Several tests go through
 * Filtered, which parses a current map and a proposal from text and passes them on with a fixture
 * that is decoded once and shared. The other tests call the public functions directly, to pass
 * null maps, a hand-built exporter field or a whole default configuration. The larger tests are
 * tables of rows, so a new rule often needs just a metadata key and a row. State outside the tests
 * is the constant fixture, the comparison hook installed by the password test and the default
 * metadata that the last test initialises.
 */
#include "domain/configfilter.h"

#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {
namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

constexpr std::string_view kFilterMetadata = R"({"type": "object", "properties": {
  "a.int": {"vx:type": "UnsignedInteger", "type": "integer", "minimum": 1, "maximum": 100},
  "a.count": {"vx:type": "UnsignedInteger", "type": "integer"},
  "a.bool": {"vx:type": "Boolean", "type": "boolean"},
  "a.text": {"vx:type": "Text", "type": "string"},
  "a.enum": {"vx:type": "Set", "enum": ["a", "b"]},
  "a.file": {"vx:type": "File", "type": "string"},
  "a.pw": {"vx:type": "Password", "type": "string"},
  "a.json": {"vx:type": "JSONString", "type": "string"},
  "a.sys": {"vx:type": "Text", "type": "string", "vx:systemSetting": true},
  "input-file-id.*": {"vx:type": "File", "type": "string"},
  "network.eth1.enable": {"vx:type": "Boolean", "type": "boolean", "vx:validator": "iface_validator"},
  "network.eth1.ipv4.dhcp.enable": {"vx:type": "Boolean", "type": "boolean"},
  "network.eth1.ipv4.static.address": {"vx:type": "Text", "type": "string"},
  "network.eth1.ipv4.static.gateway.address": {"vx:type": "Text", "type": "string"},
  "network.routing.management.interface": {"vx:type": "Text", "type": "string",
    "vx:validator": "routing_mgmt_iface_validator"},
  "bro.export.hec.fields": {"vx:type": "Text", "type": "string", "vx:validator": "validate_hec_fields"},
  "net.tcp.cc": {"vx:type": "Text", "type": "string", "vx:validator": "validate_tcp_congestion_control"},
  "bro.exporters.instances": {"vx:type": "Text", "type": "string"}
}})";

// One exporter type whose fields each carry a different validator set-up. The order inside a
// "validators" list matters: lax puts an unknown type before "required" to show that checking
// stops there. rx holds a pattern that does not compile as a regular expression, so its message is
// expected whatever the value. cert sits in a field set whose condition compares the boolean tls
// with the text "true".
constexpr std::string_view kFilterExporters = R"({
  "kafka": {"deployment": {}, "description": "", "icons": {}, "name": "Kafka", "type": "kafka", "version": "1",
    "elements": [
      {"type": "field", "fieldProperties": {"type": "text", "name": "Type", "fieldName": "type", "defaultValue": ""}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Name", "fieldName": "name", "defaultValue": ""}},
      {"type": "field", "fieldProperties": {"type": "number", "name": "Port", "fieldName": "port", "defaultValue": 1,
        "validators": [{"type": "min", "value": 1, "message": "port too small"},
                       {"type": "max", "value": 65535, "message": "port too large"}]}},
      {"type": "field", "fieldProperties": {"type": "keyValueList", "name": "Fields", "fieldName": "fields",
        "defaultValue": "", "validators": [{"type": "required"}, {"type": "maxLength", "value": 3, "message": "long"},
                                           {"type": "pattern", "value": "^[0-9]+$", "message": "digits"}]}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Id", "fieldName": "id", "defaultValue": "",
        "readOnly": true}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Lax", "fieldName": "lax", "defaultValue": "",
        "validators": [{"type": "someday"}, {"type": "required", "message": "lax needed"}]}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Doc", "fieldName": "doc", "defaultValue": "",
        "validators": [{"type": "json", "message": "bad doc"}]}},
      {"type": "field", "fieldProperties": {"type": "text", "name": "Rx", "fieldName": "rx", "defaultValue": "",
        "validators": [{"type": "pattern", "value": "(", "message": "bad rx"}]}},
      {"type": "field", "fieldProperties": {"type": "password", "name": "Secret", "fieldName": "secret",
        "defaultValue": ""}},
      {"type": "field", "fieldProperties": {"type": "boolean", "name": "TLS", "fieldName": "tls",
        "defaultValue": false}},
      {"type": "fieldSet", "fieldSetProperties": {"columns": 1,
        "conditions": [{"fieldName": "tls", "value": "true"}], "elements": [
        {"type": "field", "fieldProperties": {"type": "text", "name": "Cert", "fieldName": "cert", "defaultValue": "",
          "validators": [{"type": "required", "message": "cert needed"}]}}]}}
    ]}
})";

// md is a pointer and is dereferenced for each call, while ex is held by value and passed by
// address. Both must outlive the filter calls that borrow them.
struct FilterFixture {
  metadata::ConfigMetadataPtr md;
  metadata::ExporterMetadata ex;
};

// The lambda decodes both texts on the first call and the static keeps the result, so later calls
// return the same object and the reference stays valid across tests. The checks are EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one.
const FilterFixture& FilterMeta() {
  static const FilterFixture f = [] {
    auto md = metadata::ConfigMetadata::Decode(kFilterMetadata);
    EXPECT_TRUE(md) << (md ? "" : md.error().Message());
    auto ex = metadata::ExporterMetadata::Decode(kFilterExporters);
    EXPECT_TRUE(ex) << (ex ? "" : ex.error().Message());
    return FilterFixture{*md, *ex};
  }();
  return f;
}

// Decodes into an object made by New(). On bad input the failure prints the JSON text, which tells
// the reader which table row is broken.
JSONObject ParseObj(std::string_view json) {
  JSONObject o = JSONObject::New();
  auto st = vxjson::Decode(json, o);
  EXPECT_TRUE(st) << json;
  return o;
}

// Encodes without the trailing newline so the result can be compared with the plain literals in
// the tables. Comparing text also pins the type: 42 and "42" encode differently.
std::string Compact(const JSONObject& o) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return *vxjson::Encode(JSONValue(o), opts);
}

// Both maps are parsed into locals and passed by address, so "{}" here means an empty map, never a
// null pointer; the null case has its own test. The result is returned by value after those locals
// are gone.
FilterResult Filtered(std::string_view current, std::string_view changes, bool validate, bool allow_null) {
  JSONObject c = ParseObj(current), m = ParseObj(changes);
  return filterConfig(&c, &m, *FilterMeta().md, &FilterMeta().ex, validate, allow_null);
}

// One proposal of one key: its outcome, as accepted value or message.
TEST(FilterConfig, PerKeyChecks) {
  // A row expects either an accepted map with no error, or "{}" with one message. All rows run
  // with validation on. For a.int, 150.5 breaks both the upper bound and the integer rule and
  // reports the bound, while a.count has no bounds, so 1.5 reports "must be an integer value". The
  // text "9223372036854775808" is one above the largest signed 64-bit integer and must still be
  // compared as a number with 100. In a.json the spaces go but 2.50 keeps its digits, and "BBR"
  // matches without regard to case yet is stored as typed.
  struct Case {
    std::string current, changes;
    bool allow_null;
    std::string accepted;  // JSON of the accepted map
    std::string error;     // the message of the one rejected key, "" for none
  } cases[] = {
      {"{}", R"({"x.unknown": 1})", false, "{}", "unrecognized configuration settings"},
      {"{}", R"({"a.sys": "v"})", false, "{}", "cannot change a global system setting"},
      {"{}", R"({"a.int": null})", true, R"({"a.int":null})", ""},
      {"{}", R"({"a.int": null})", false, "{}", "incorrect type, expected Number but got null"},
      {"{}", R"({"a.int": "42"})", false, R"({"a.int":42})", ""},
      {"{}", R"({"a.int": "forty"})", false, "{}", "incorrect type, expected Number but got string"},
      {"{}", R"({"a.count": " 42 "})", false, "{}", "must be an integer value"},
      {"{}", R"({"a.count": 1.5})", false, "{}", "must be an integer value"},
      {"{}", R"({"a.bool": "Yes"})", false, R"({"a.bool":true})", ""},
      {"{}", R"({"a.bool": "OFF"})", false, R"({"a.bool":false})", ""},
      {"{}", R"({"a.bool": "T"})", false, R"({"a.bool":true})", ""},
      {"{}", R"({"a.bool": "maybe"})", false, "{}", "incorrect type, expected Boolean but got string"},
      {"{}", R"({"a.text": "  padded  "})", false, R"({"a.text":"padded"})", ""},
      {"{}", R"({"a.file": 0})", false, R"({"a.file":""})", ""},
      {"{}", R"({"a.file": 17})", false, R"({"a.file":"17"})", ""},
      {"{}", R"({"input-file-id.3": 4})", false, R"({"input-file-id.3":"4"})", ""},
      {"{}", R"({"a.enum": "c"})", false, "{}", "must be one of: [a b]"},
      {"{}", R"({"a.enum": "b"})", false, R"({"a.enum":"b"})", ""},
      {"{}", R"({"a.int": 0})", false, "{}", "must be greater than or equal to 1"},
      {"{}", R"({"a.int": 100})", false, R"({"a.int":100})", ""},
      // Bounds compare the number itself: fractions and exponent forms are
      // not read as their integer part or as 0.
      {"{}", R"({"a.int": 150.5})", false, "{}", "must be less than or equal to 100"},
      {"{}", R"({"a.int": 1e6})", false, "{}", "must be less than or equal to 100"},
      {"{}", R"({"a.int": 0.5})", false, "{}", "must be greater than or equal to 1"},
      {"{}", R"({"a.int": "9223372036854775808"})", false, "{}", "must be less than or equal to 100"},
      {"{}", R"({"a.json": " {\"b\": [1, 2.50]} "})", false, R"({"a.json":"{\"b\":[1,2.50]}"})", ""},
      {"{}", R"({"a.json": ""})", false, R"({"a.json":""})", ""},
      {"{}", R"({"bro.export.hec.fields": "a=1,b=2"})", false, R"({"bro.export.hec.fields":"a=1,b=2"})", ""},
      {"{}", R"({"bro.export.hec.fields": "a=1,b"})", false, "{}", "must be comma separated key=value pairs"},
      {"{}", R"({"net.tcp.cc": "BBR"})", false, R"({"net.tcp.cc":"BBR"})", ""},
      {"{}", R"({"net.tcp.cc": "vegas"})", false, "{}", R"(must be "cubic", "reno" or "bbr")"},
  };
  for (const auto& c : cases) {
    FilterResult r = Filtered(c.current, c.changes, true, c.allow_null);
    EXPECT_EQ(Compact(r.accepted), c.accepted) << c.changes;
    if (c.error.empty()) {
      EXPECT_TRUE(r.errors.empty()) << c.changes << ": " << (r.errors.empty() ? "" : r.errors.begin()->second);
      EXPECT_TRUE(r.rejected.empty()) << c.changes;
    } else {
      // ASSERT, not EXPECT, because the next line dereferences begin(), which is invalid on an
      // empty map. The rejected map is then compared with the proposal after both are encoded the
      // same way, so spacing in the row's literal has no effect.
      ASSERT_EQ(r.errors.size(), 1u) << c.changes;
      EXPECT_EQ(r.errors.begin()->second, c.error) << c.changes;
      // The rejected value is the value as submitted.
      EXPECT_EQ(Compact(r.rejected), c.changes.substr(0, 0) + Compact(ParseObj(c.changes))) << c.changes;
    }
  }
}

TEST(FilterConfig, AbsentInputsGiveEmptyMaps) {
  // The exporter metadata is null here too, so the filter has to cope without it.
  FilterResult r = filterConfig(nullptr, nullptr, *FilterMeta().md, nullptr, true, true);
  EXPECT_TRUE(r.accepted.empty() && r.rejected.empty() && r.errors.empty());
  // An empty object and an absent one are different states. Callers get a real, empty object even
  // when both inputs were null.
  EXPECT_FALSE(r.accepted.IsAbsent());
}

// Both proposed values are ones the filter rewrites: 0 for a.file becomes "" and the text "5" for
// a.int becomes the number 5. Normalising in place instead of on a copy would therefore show up in
// changes.
TEST(FilterConfig, CallersMapsAreNotChanged) {
  JSONObject current = ParseObj(R"({"a.text": "x"})"), changes = ParseObj(R"({"a.file": 0, "a.int": "5"})");
  // Taken before the call and through the same encoder, so the later comparison does not depend on
  // how the literal above is spaced.
  const std::string before = Compact(changes);
  filterConfig(&current, &changes, *FilterMeta().md, &FilterMeta().ex, true, false);
  EXPECT_EQ(Compact(changes), before);
  EXPECT_EQ(Compact(current), R"({"a.text":"x"})");
}

TEST(FilterConfig, InterfaceValidatorsOnlyWhenValidating) {
  // The first two rows differ in validate alone, which shows that the switch, not the data,
  // decides. An empty error means that no key at all is rejected.
  struct Case {
    std::string current, changes;
    bool validate;
    std::string error;
  } cases[] = {
      {R"({"network.routing.management.interface": "eth1"})", R"({"network.eth1.enable": false})", true,
       "cannot disable the current management interface"},
      {R"({"network.routing.management.interface": "eth1"})", R"({"network.eth1.enable": false})", false, ""},
      {R"({"network.routing.management.interface": "eth0"})", R"({"network.eth1.enable": false})", true, ""},
      {R"({"network.routing.management.interface": "eth1"})", R"({"network.eth1.enable": true})", true, ""},
      {R"({"network.eth0.enable": true, "network.eth0.ipv4.dhcp.enable": true})",
       R"({"network.eth1.enable": false, "network.routing.management.interface": "eth0"})", true,
       R"(changing network.eth1.enable to "false" is not allowed while also changing network.routing.management.interface)"},
      {R"({"network.eth1.enable": true, "network.eth1.ipv4.dhcp.enable": true})",
       R"({"network.routing.management.interface": "eth1"})", true, ""},
      {R"({"network.eth1.enable": true, "network.eth1.ipv4.static.address": "10.0.0.2",
          "network.eth1.ipv4.static.gateway.address": "::ffff:10.0.0.1"})",
       R"({"network.routing.management.interface": "eth1"})", true, ""},
      {R"({"network.eth1.enable": true, "network.eth1.ipv4.static.address": "10.0.0.2"})",
       R"({"network.routing.management.interface": "eth1"})", true,
       R"(interface "eth1" must already either be configured for DHCP or have a valid static IPV4 address and a gateway)"},
      {"{}", R"({"network.routing.management.interface": "eth1"})", true, R"(interface "eth1" is not already enabled)"},
      {"{}", R"({"network.routing.management.interface": "eth1"})", false, ""},
      {R"({"network.eth1.enable": true})",
       R"({"network.routing.management.interface": "eth1", "network.eth1.ipv4.dhcp.enable": true})", true,
       "changing network.routing.management.interface to \"eth1\" is not allowed while also changing "
       "network.eth1.enable, network.eth1.ipv4.dhcp.enable, network.eth1.ipv4.static.address or "
       "network.eth1.ipv4.static.gateway.address"},
  };
  for (const auto& c : cases) {
    FilterResult r = Filtered(c.current, c.changes, c.validate, false);
    std::string got;
    // Joins all messages, in key order because errors is a std::map. An unexpected second
    // rejection therefore makes the text differ from the one expected message and fails the row.
    for (const auto& [k, msg] : r.errors) got += msg;
    EXPECT_EQ(got, c.error) << c.current << " + " << c.changes;
  }
  // The same change read back (validation off) is accepted.
  JSONObject current = ParseObj(R"({"network.routing.management.interface": "eth1"})");
  // These are the same two maps as in the first row above, where the change is refused.
  JSONObject fetched = ParseObj(R"({"network.eth1.enable": false})");
  EXPECT_TRUE(FilterFetchConfig(&current, &fetched, *FilterMeta().md, &FilterMeta().ex).errors.empty());
}

TEST(FilterConfig, ExporterFields) {
  // Kept without its outer braces so that a row can append more stored keys, such as a
  // certificate, before closing the object. The space in "k1, k2" is deliberate input: the k2 rows
  // work only if names in the list are trimmed.
  const std::string inst = R"("bro.exporters.instances": "k1, k2", "bro.exporters.k1.type": "kafka",
      "bro.exporters.k2.type": "kafka", "bro.exporters.k1.name": "one", "bro.exporters.k2.name": "two")";
  // The fields rows show what each validator sees in a key=value list. With maxLength 3,
  // "a=1,bcde=2" fails because the key bcde has 4 characters, while "a=1,b=22" passes although the
  // pair b=22 is itself 4 long. The digits pattern applies to the values and not to the keys,
  // since a and b pass but the value x fails.
  struct Case {
    std::string current, changes;
    // The complete set of expected errors, so a row also proves that no other field was rejected.
    // Its keys need not be in the proposal, as the certificate row shows.
    std::map<std::string, std::string> errors;
    std::string accepted_key, accepted;  // one accepted value to check
  } cases[] = {
      {"{" + inst + "}", R"({"bro.exporters.k1.port": "8080"})", {}, "bro.exporters.k1.port", "8080"},
      {"{" + inst + "}", R"({"bro.exporters.k1.port": 0})", {{"bro.exporters.k1.port", "port too small"}}, "", ""},
      {"{" + inst + "}", R"({"bro.exporters.k1.port": 70000})", {{"bro.exporters.k1.port", "port too large"}}, "", ""},
      {"{" + inst + "}", R"({"bro.exporters.k1.fields": "a=1,bcde=2"})", {{"bro.exporters.k1.fields", "long"}}, "", ""},
      {"{" + inst + "}", R"({"bro.exporters.k1.fields": "a=1,b=x"})", {{"bro.exporters.k1.fields", "digits"}}, "", ""},
      {"{" + inst + "}", R"({"bro.exporters.k1.fields": "a=1,b=22"})", {}, "bro.exporters.k1.fields", R"("a=1,b=22")"},
      // An unknown validator ends the checks: the required one after it never runs.
      {"{" + inst + "}", R"({"bro.exporters.k1.lax": ""})", {}, "bro.exporters.k1.lax", R"("")"},
      {"{" + inst + "}", R"({"bro.exporters.k1.doc": "{\"a\": 1}"})", {}, "bro.exporters.k1.doc", R"("{\"a\":1}")"},
      {"{" + inst + "}", R"({"bro.exporters.k1.doc": "{nope"})", {{"bro.exporters.k1.doc", "bad doc"}}, "", ""},
      {"{" + inst + "}", R"({"bro.exporters.k1.rx": "x"})", {{"bro.exporters.k1.rx", "bad rx"}}, "", ""},
      {"{" + inst + "}",
       R"({"bro.exporters.k1.id": "new"})",
       {{"bro.exporters.k1.id", "update to a readOnly field is not allowed"}},
       "",
       ""},
      {"{" + inst + "}",
       R"({"bro.exporters.k2.name": "one"})",
       {{"bro.exporters.k2.name", "duplicate exporter name: one"}},
       "",
       ""},
      {"{" + inst + "}",
       R"({"bro.exporters.k1.name": ""})",
       {{"bro.exporters.k1.name", "exporter name cannot be empty"}},
       "",
       ""},
      {"{" + inst + "}",
       R"({"bro.exporters.k1.type": null})",
       {{"bro.exporters.k1.type",
         R"("bro.exporters.k1.type" cannot be set to nil, remove the instance from "bro.exporters.instances" instead)"}},
       "",
       ""},
      // Turning on TLS activates the field set: its stored (empty) certificate
      // fails although it was not submitted.
      {"{" + inst + R"(, "bro.exporters.k1.cert": "")" + "}",
       R"({"bro.exporters.k1.tls": true})",
       {{"bro.exporters.k1.cert", "cert needed"}},
       "bro.exporters.k1.tls",
       "true"},
      {"{" + inst + R"(, "bro.exporters.k1.cert": "pem")" + "}",
       R"({"bro.exporters.k1.tls": true})",
       {},
       "bro.exporters.k1.tls",
       "true"},
      // With TLS already on, only submitted fields of the set are checked.
      {"{" + inst + R"(, "bro.exporters.k1.tls": true, "bro.exporters.k1.cert": "")" + "}",
       R"({"bro.exporters.k1.port": 9})",
       {},
       "bro.exporters.k1.port",
       "9"},
      {"{" + inst + R"(, "bro.exporters.k1.tls": true)" + "}",
       R"({"bro.exporters.k1.cert": ""})",
       {{"bro.exporters.k1.cert", "cert needed"}},
       "",
       ""},
      // An exporter of the list whose type has no metadata is skipped.
      {R"({"bro.exporters.instances": "k3", "bro.exporters.k3.type": "nosuch"})",
       R"({"bro.exporters.k3.port": 1})",
       {{"bro.exporters.k3.port", "unrecognized configuration settings"}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    // Nulls are allowed here, yet the row that sets an exporter's type to null is still refused:
    // the type decides which field metadata applies, and an exporter is removed through the
    // instance list instead.
    FilterResult r = Filtered(c.current, c.changes, true, true);
    EXPECT_EQ(r.errors, c.errors) << c.changes;
    // Each failed key must also be in rejected, including a stored field such as cert that the
    // proposal never mentioned.
    for (const auto& [k, msg] : c.errors) EXPECT_TRUE(r.rejected.Contains(k)) << k;
    if (!c.accepted_key.empty()) {
      const JSONValue* v = r.accepted.Find(c.accepted_key);
      // Stops the test before the pointer is dereferenced if the key was not accepted.
      ASSERT_NE(v, nullptr) << c.changes;
      // MustEncode ends its output with a newline, unlike Compact, so one is added to the expected
      // text.
      EXPECT_EQ(vxjson::MustEncode(*v), c.accepted + "\n") << c.changes;
    }
  }
}

// k1 has its name in the current map and k2 gets the same one from the proposal, so the check has
// to look at stored and proposed names together. Comparing the whole error map shows that k1,
// which comes first in the list, is not reported as well.
TEST(FilterConfig, DuplicateNamesAreCaughtOnTheLaterInstanceOnly) {
  FilterResult r = Filtered(R"({"bro.exporters.instances": "k1,k2", "bro.exporters.k1.type": "kafka",
                          "bro.exporters.k2.type": "kafka", "bro.exporters.k1.name": "same"})",
                            R"({"bro.exporters.k2.name": "same"})", true, false);
  EXPECT_EQ(r.errors, (std::map<std::string, std::string>{{"bro.exporters.k2.name", "duplicate exporter name: same"}}));
}

TEST(HidePasswords, ShowsOnlyWhetherAPasswordIsSet) {
  // Done before the first hidePasswords call, since one of the unset values below is a crypt hash
  // and has to be recognised as the hash of the empty password.
  libc::InstallCryptComparison();
  JSONObject config = ParseObj(R"({"a.pw": "hunter2", "a.text": "plain", "bro.exporters.instances": "k1",
      "bro.exporters.k1.type": "kafka", "bro.exporters.k1.secret": "s3", "x.unknown": "kept"})");
  // The two passwords are found by different routes: a.pw through its parameter metadata, and
  // secret through the instance list, then the type of k1, then that type's field. A key known to
  // neither, x.unknown, is copied as it is and not dropped.
  JSONObject hidden = hidePasswords(config, *FilterMeta().md, &FilterMeta().ex);
  EXPECT_EQ(hidden.Get("a.pw"), JSONValue(true));
  EXPECT_EQ(hidden.Get("bro.exporters.k1.secret"), JSONValue(true));
  EXPECT_EQ(hidden.Get("a.text"), JSONValue("plain"));
  EXPECT_EQ(hidden.Get("x.unknown"), JSONValue("kept"));
  auto empty_hash = libc::Crypt("", "$6$saltsalt$");
  ASSERT_TRUE(empty_hash);
  // The three ways a password can count as unset. The first two are wrapped in std::string because
  // the third is a concatenation of that type, and a braced list in a range-for needs elements of
  // one type.
  for (const std::string& unset :
       {std::string(R"({"a.pw": ""})"), std::string(R"({"a.pw": null})"), R"({"a.pw": ")" + *empty_hash + R"("})"}) {
    JSONObject c = ParseObj(unset);
    // An unset password reads as the empty text, not as false, so the result is either true or "".
    EXPECT_EQ(hidePasswords(c, *FilterMeta().md, &FilterMeta().ex).Get("a.pw"), JSONValue("")) << unset;
  }
  // Unlike hidePasswords alone, the fetch filter moves the unknown key to rejected. Its value
  // stays readable there because hiding applies to password fields.
  JSONObject fetched = ParseObj(R"({"a.pw": "hunter2", "x.unknown": "zz"})");
  FilterResult r = FilterFetchConfig(nullptr, &fetched, *FilterMeta().md, &FilterMeta().ex);
  EXPECT_EQ(r.accepted.Get("a.pw"), JSONValue(true));
  EXPECT_EQ(r.rejected.Get("x.unknown"), JSONValue("zz"));
}

// Calls the field check directly with a hand-built field, which separates its two failure
// channels: a validator's own message and an error.
TEST(ValidateDynamicExporterField, KeyValueLists) {
  metadata::ExporterTypeField field;
  field.Type = "keyValueList";
  // The three parts are the validator's type, its bound and its message. With the message left
  // empty, a failed "required" is reported through error, with a built-in text.
  field.Validators = {{"required", nullptr, ""}};
  // A pair needs both sides: "b" has no value and "=2" has no key, and both give the same error.
  // One bad pair fails the list even when the pair before it is good.
  struct Case {
    std::string value, error;
  } cases[] = {{"a=1,b", "key and value are required"}, {"a=1,=2", "key and value are required"}, {"a=1,b=2", ""}};
  for (const auto& c : cases) {
    ExporterFieldCheck r = validateDynamicExporterField(field, JSONValue(c.value));
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.value;
    EXPECT_EQ(r.message, "");
  }
  // The bound counts pairs, not characters: "a=1,b=2" has 2 and fails against 3, while
  // "a=1,b=2,c=3" has 3 and passes, so the limit is inclusive.
  field.Validators = {{"minArrayLength", 3, "three"}};
  EXPECT_EQ(validateDynamicExporterField(field, JSONValue("a=1,b=2")).message, "three");
  EXPECT_FALSE(validateDynamicExporterField(field, JSONValue("a=1,b=2,c=3")).failed());
  // The bound "x" is not a number, so the comparison with 5 cannot be made. That must surface as
  // an error about the validator itself; the message "m" would wrongly blame the value, and so has
  // to stay unused.
  field.Validators = {{"max", "x", "m"}};
  ExporterFieldCheck bad_bound = validateDynamicExporterField(field, JSONValue(5));
  ASSERT_TRUE(bad_bound.error);
  // Compares just the beginning, because the rest of the text carries the detail of the failed
  // bound.
  EXPECT_TRUE(bad_bound.error->Message().starts_with("max validator cannot be processed: "))
      << bad_bound.error->Message();
  EXPECT_EQ(bad_bound.message, "");
}

// The appliance's whole default configuration, 957 values, a password set.
JSONObject WholeConfiguration() {
  JSONObject config = JSONObject::New();
  auto bytes = util::resources::Get("resources/sensorapi/defaultsensorconfig.json");
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(vxjson::Decode(*bytes, config));
  // Set after decoding so that the configuration holds a password that must come back hidden. The
  // 957 values counted by the test below include this key.
  config.Set("authentication.ldap.bind_password", "secret");
  return config;
}

// A whole appliance configuration (the server's defaults) read back through
// the filter: every known key is accepted, passwords hidden.
TEST(FilterFetchConfig, WholeDefaultConfiguration) {
  // Must come before Defaults() is used, and ASSERT ends the test here if the metadata could not
  // be initialised.
  ASSERT_TRUE(InitDefaultMeta());
  const DefaultMeta& d = Defaults();
  JSONObject config = WholeConfiguration();
  // There is no configuration in force and no exporter metadata in this call, so the parameter
  // metadata alone decides each key.
  FilterResult r = FilterFetchConfig(nullptr, &config, *d.CurrentReleaseMetadata, nullptr);
  // Guards the checks that follow: with an empty configuration the loop over errors and the final
  // sum would both pass without testing anything.
  ASSERT_EQ(config.size(), 957u);
  EXPECT_EQ(r.accepted.Get("authentication.ldap.bind_password"), JSONValue(true));
  // System settings and nothing else are refused on the way back in.
  for (const auto& [key, msg] : r.errors) EXPECT_EQ(msg, "cannot change a global system setting") << key;
  // Every key must end up in one of the two maps; a key dropped without a trace would leave the
  // sum below 957.
  EXPECT_EQ(r.accepted.size() + r.rejected.size(), config.size());
}

}  // namespace
}  // namespace tavrin::domain
