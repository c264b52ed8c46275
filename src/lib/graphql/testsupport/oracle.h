// The reference implementation of GraphQL (npm "graphql", pinned in
// tools/graphql-oracle) run as a child process, and our own answers in the
// same form, so tests compare the two document by document.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/schema.h"

namespace tavrin::graphql::testsupport {

// A document's verdict: whether it parses, and per rule of the reference
// implementation the number of errors it reports.
struct Verdict {
  bool parses = false;
  std::map<std::string, int> errors;
  bool operator==(const Verdict&) const = default;
};
std::string ToString(const Verdict& v);

struct OracleAnswer {
  std::optional<std::string> schema;  // printed SDL; nullopt when it did not build
  std::vector<std::string> schema_errors;
  std::vector<Verdict> documents;
  std::map<std::string, double> bench_p50_us;
};

// Skips the test when the oracle cannot run here, and fails it instead
// where the peers are required (CI).
#define TAVRIN_REQUIRE_ORACLE()                                                 \
  do {                                                                          \
    std::string why_;                                                           \
    if (!::tavrin::graphql::testsupport::OracleInstalled(&why_)) {              \
      if (::tavrin::testing::PeersRequired()) FAIL() << why_;                   \
      GTEST_SKIP() << why_;                                                     \
    }                                                                           \
  } while (0)

// The schema of the texts, or the first of its errors.
std::expected<SchemaPtr, std::string> BuildTexts(const std::vector<std::string>& texts);

// Whether the oracle can run here (node and the installed package), and why
// not when it cannot.
bool OracleInstalled(std::string* why = nullptr);

struct BenchInput {
  std::string name;
  std::string document;
  bool validate = true;
  int iterations = 100;
};

// Runs the oracle once over the schema texts and the documents.
OracleAnswer RunOracle(const std::vector<std::string>& schema_texts, const std::vector<std::string>& documents,
                       const std::vector<BenchInput>& bench = {});

// One document executed by the oracle with its default resolvers over a
// JSON root value: the data as JSON text (nullopt when absent), per error
// its path as JSON text ("null" when it has none) and message, and the
// response keys of the mutation fields in the order their resolvers ran.
struct Execution {
  bool parses = true;
  std::optional<std::string> data;
  std::vector<std::string> error_paths;
  std::vector<std::string> messages;
  std::vector<std::string> mutation_calls;
};
std::expected<std::vector<Execution>, std::string> RunOracleExecution(const std::vector<std::string>& schema_texts,
                                                                      const vxjson::JSONValue& root_value,
                                                                      const std::vector<std::string>& documents);

// The SDL of a client schema built from an introspection answer ("data"
// of the standard introspection query), as the oracle prints it.
std::expected<std::string, std::string> OracleClientSchema(const vxjson::JSONValue& introspection);

// Our verdict on a document (schema may be null: then only the parse).
Verdict OurVerdict(const Schema* schema, std::string_view document);

// The texts in src/lib/graphql/testdata.
std::string TestData(std::string_view name);

// Random documents over a schema: operations and fragments built from its
// types, mostly valid, with the kinds of mistakes every rule looks for mixed
// in at random; and byte-level mutations of a document.
class Generator {
 public:
  Generator(const Schema& schema, uint32_t seed) : s_(schema), rng_(seed) {}
  std::string Document();
  std::string Mutate(std::string_view doc);

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string SelectionSet(const NamedType* t, int depth);
  std::string Arguments(const Field& f);
  std::string ValueFor(const Type* t, int depth);
  std::string Directives(std::string_view location);
  std::string Name();

  const Schema& s_;
  std::mt19937 rng_;
  std::vector<std::pair<std::string, std::string>> fragments_;  // name, type condition
  std::vector<std::pair<std::string, std::string>> variables_;  // name, type
  std::vector<std::string> fragment_texts_;
};

}  // namespace tavrin::graphql::testsupport
