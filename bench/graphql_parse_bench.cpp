// bench-deps: tavrin_lib_graphql
//
// The GraphQL language on the request path: parse and validation of a large
// UI query over the connector schema, the parse of a 1 MiB document of
// 20,000 fields, and the field-merging check of twenty levels of duplicated
// fragments. With tools/graphql-oracle installed, the reference
// implementation's times for the same inputs are printed beside ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/graphql/language.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validate.h"

namespace gql = tavrin::graphql;
namespace fs = std::filesystem;

namespace {

// Times the GraphQL parser and validator on inputs that are generated in code, against a schema
// read from two files in the source tree. The functions that build the inputs are also used by the
// oracle benchmark, which writes them as JSON to a temporary file, feeds that to a Node script and
// picks the medians out of its output. A change to an input therefore changes both sides of the
// comparison. Files are found through TAVRIN_SOURCE_DIR or, when it is unset, the current
// directory, so an unset variable needs a run from the source root.
fs::path SourceDir() {
  const char* v = std::getenv("TAVRIN_SOURCE_DIR");
  return v ? fs::path(v) : fs::current_path();
}

// A file that cannot be opened gives an empty string and no error here. A wrong directory is
// therefore noticed only later, which is why the message in ConnectorSchema names the variable to
// set.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string SchemaText() { return Read(SourceDir() / "src/lib/graphql/testdata/framework.graphql"); }
std::string PrivateText() { return Read(SourceDir() / "src/lib/graphql/testdata/framework_private.graphql"); }

// Built on first use and kept in a static, so the returned reference stays valid for the whole
// run. Callers fetch it before their loops, which keeps the building out of the measured time.
const gql::Schema& ConnectorSchema() {
  static gql::SchemaPtr schema = [] {
    std::string a = SchemaText(), b = PrivateText();
    // These are views into a and b, so both strings must live until BuildSchema returns.
    std::string_view texts[] = {a, b};
    auto s = gql::BuildSchema(texts);
    if (!s) {
      std::fprintf(stderr, "the connector schema does not build (set TAVRIN_SOURCE_DIR): %s\n",
                   s.error()[0].ToString().c_str());
      std::exit(1);
    }
    return *s;
  }();
  return *schema;
}

// A connector listing with every form the UI draws, in the printed layout
// a UI sends, about 3 KB.
std::string UIQuery() {
  std::string fieldset = R"(id columns label description advanced
      fields { id type description label placeholder fieldName required disabled encrypt advanced hidden
        defaultValue { ...DefaultValue }
        validators { __typename message
          ... on UIRegexValidator { pattern }
          ... on UIRangeValidator { min max }
          ... on UIURLValidator { protocols trailingSlash fileExtensions requireTLD allowedTLDs allowedSLDs } }
        options { label value { ...DefaultValue } } }
      conditions { fieldName operator expectedValue { ...DefaultValue } })";
  std::string compact = R"(query ConnectorCatalogue($input: AppConnectorInput!, $withForms: Boolean = true) {
  connectors {
    id name description docURL tags
    readme { id markdown }
    logo { id url alt }
    config @include(if: $withForms) { ...FieldSet }
    auth @include(if: $withForms) { ...FieldSet }
    client @include(if: $withForms) { ...FieldSet }
    transport @include(if: $withForms) { ...FieldSet }
    capabilities { feature description fetch validate fieldSets { ...FieldSet } }
  }
  enabled: connectors {
    id name tags logo { url alt }
    capabilities {
      feature description fetch validate
      fieldSets { id label advanced fields { id fieldName label required hidden defaultValue { ...DefaultValue } } }
    }
  }
  fetch(input: $input) { entityID feature success message }
  check: fetch(input: $input) { entityID feature success message }
}

fragment DefaultValue on UIDefaultValue { valueType value }

fragment FieldSet on UIDynamicFieldSet {
  )" + fieldset + R"(
}
)";
  // Parsing and printing again gives the layout described above. If the text did not parse, the
  // compact form is returned unchanged.
  auto doc = gql::Parse(compact);
  return doc ? gql::Print(**doc) : compact;
}

// Each field takes 49 bytes, a space and a 48-character name, so 20,000 of them with the braces
// make 980,003 bytes. The number replaces the end of the name, which keeps names distinct at equal
// length: field 7 is 47 times f and then 7.
std::string HugeDocument() {
  std::string doc = "{";
  std::string name(48, 'f');
  for (int i = 0; i < 20000; ++i) {
    std::string n = std::to_string(i);
    // Appended piece by piece: " " + a string drew a false -Wstringop-overflow
    // from g++ 12 in an optimized build.
    doc += ' ';
    doc.append(name, 0, 48 - n.size());
    doc += n;
  }
  doc += " }";
  return doc;
}

// Each fragment names the next one three times: directly, under a typed inline fragment and under
// an untyped one. Expanded without remembering earlier work, F1 would be visited 3 times, F2 9
// times and F19 3^19 times, over a thousand million. The repeated capabilities field adds
// sub-selections to be compared as well.
std::string MergingWorstCase() {
  std::string doc = "{ connectors { ...F0 } }\n";
  for (int i = 0; i < 20; ++i) {
    // The last fragment selects plain fields, which ends the chain; a spread of F20 would name a
    // fragment that does not exist.
    std::string next = i == 19 ? "id name" : "...F" + std::to_string(i + 1);
    doc += "fragment F" + std::to_string(i) + " on AppConnector { " + next + " ... on AppConnector { " + next +
           " } capabilities { fetch } ... { " + next + " } }\n";
  }
  return doc;
}

void BM_ParseValidateUIQuery(benchmark::State& state) {
  const auto& schema = ConnectorSchema();
  std::string q = UIQuery();
  for (auto _ : state) {
    auto doc = gql::Parse(q);
    auto errors = gql::Validate(schema, **doc);
    if (!errors.empty()) state.SkipWithError(errors[0].error.ToString().c_str());
    benchmark::DoNotOptimize(errors);
  }
  state.counters["bytes"] = static_cast<double>(q.size());
}
BENCHMARK(BM_ParseValidateUIQuery)->Unit(benchmark::kMicrosecond);

// The same text as in the benchmark above without validation, so the difference between the two is
// roughly what validation costs.
void BM_ParseUIQuery(benchmark::State& state) {
  std::string q = UIQuery();
  for (auto _ : state) benchmark::DoNotOptimize(gql::Parse(q));
}
BENCHMARK(BM_ParseUIQuery)->Unit(benchmark::kMicrosecond);

void BM_ParseMegabyteOf20000Fields(benchmark::State& state) {
  std::string doc = HugeDocument();
  for (auto _ : state) {
    auto d = gql::Parse(doc);
    if (!d) state.SkipWithError(d.error().ToString().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseMegabyteOf20000Fields)->Unit(benchmark::kMillisecond);

void BM_ValidateFieldMergingWorstCase(benchmark::State& state) {
  const auto& schema = ConnectorSchema();
  // Parsed once outside the loop, so only validation is timed.
  auto doc = gql::Parse(MergingWorstCase());
  for (auto _ : state) {
    auto errors = gql::Validate(schema, **doc);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ValidateFieldMergingWorstCase)->Unit(benchmark::kMillisecond);

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// The reference implementation's medians for the same inputs, informative.
void BM_OracleTimes(benchmark::State& state) {
  fs::path oracle = SourceDir() / "tools/graphql-oracle";
  // Looks for the installed package and not just the directory, since the script can be present
  // without its dependencies.
  if (!fs::exists(oracle / "node_modules/graphql/package.json")) {
    state.SkipWithError("tools/graphql-oracle is not installed");
    for (auto _ : state) {
    }
    return;
  }
  // The huge document is sent with validate false because the benchmark above only parses it.
  std::string input = "{\"schemaTexts\": [" + JSONString(SchemaText()) + ", " + JSONString(PrivateText()) +
                      "], \"documents\": [], \"bench\": {\"ui\": {\"document\": " + JSONString(UIQuery()) +
                      ", \"iterations\": 200}, \"huge\": {\"document\": " + JSONString(HugeDocument()) +
                      ", \"validate\": false, \"iterations\": 10}, \"merging\": {\"document\": " +
                      JSONString(MergingWorstCase()) + ", \"iterations\": 10}}}";
  // The process ID in the name keeps runs at the same time from overwriting each other's input.
  fs::path in = fs::temp_directory_path() / ("graphql-bench-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script reads the file.
  std::ofstream(in) << input;
  std::string out;
  for (auto _ : state) {
    std::string cmd = "node '" + (oracle / "oracle.js").string() + "' < '" + in.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out.clear();
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
  }
  fs::remove(in);
  for (std::string name : {"ui", "huge", "merging"}) {
    // The search expects the script's JSON without spaces and with p50_us as the first key of each
    // entry. A name that is not found simply gets no counter.
    auto at = out.find("\"" + name + "\":{\"p50_us\":");
    if (at == std::string::npos) continue;
    // The 13 is the length of the searched text apart from the name: one quote before it and
    // twelve characters after it. For ui the number starts 15 characters on, and atof stops at the
    // first character that is not part of it.
    state.counters["oracle_" + name + "_p50_us"] = std::atof(out.c_str() + at + name.size() + 13);
  }
}
// One iteration is enough, because the script repeats each input itself and reports the median.
BENCHMARK(BM_OracleTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
