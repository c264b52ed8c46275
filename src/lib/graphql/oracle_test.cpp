// Our parser, schema printer and validation against the reference
// implementation (tools/graphql-oracle): generated documents and their
// mutations must get the same parse verdict and the same number of errors
// from each rule; printed schemas must be the same text.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/graphql/schema.h"
#include "lib/vxjson/codec.h"
#include "lib/graphql/testsupport/oracle.h"
#include "testing/testing.h"

namespace tavrin::graphql {
namespace {

using testsupport::Generator;
using testsupport::OurVerdict;
using testsupport::RunOracle;
using testsupport::TestData;

#define REQUIRE_ORACLE() TAVRIN_REQUIRE_ORACLE()

// Returns null after recording the failure, because gtest's ASSERT macros can't be used in a
// function that returns a value. Callers therefore have to check the pointer themselves before
// using it.
SchemaPtr MustBuild(const std::vector<std::string>& texts) {
  auto s = testsupport::BuildTexts(texts);
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  return *s;
}

TEST(Oracle, GeneratedDocumentsGetTheSameVerdicts) {
  REQUIRE_ORACLE();
  std::vector<std::string> texts{TestData("test_schema.graphql")};
  auto schema = MustBuild(texts);
  ASSERT_TRUE(schema);
  Generator gen(*schema, 20211001);
  std::vector<std::string> docs;
  for (int i = 0; i < 10000; ++i) docs.push_back(gen.Document());
  // Mutations start from the first 5000 generated documents, which stay in the list, so the oracle
  // sees 15000 texts in all.
  for (int i = 0; i < 5000; ++i) docs.push_back(gen.Mutate(docs[static_cast<size_t>(i)]));
  auto oracle = RunOracle(texts, docs);
  // The loop below reads the oracle's answers by document index, so a missing answer has to stop
  // the test here.
  ASSERT_EQ(oracle.documents.size(), docs.size()) << (oracle.schema_errors.empty() ? "" : oracle.schema_errors[0]);
  int mismatches = 0, parsed = 0, invalid = 0, undecided = 0;
  std::map<std::string, int> by_rule;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto ours = OurVerdict(schema.get(), docs[i]);
    auto theirs = oracle.documents[i];
    parsed += ours.parses;
    invalid += !ours.errors.empty();
    // A rule of the oracle's that throws instead of answering (its
    // subscription rule evaluates @skip without its argument) decides
    // nothing about that rule.
    for (auto it = theirs.errors.begin(); it != theirs.errors.end();) {
      // A negative count marks a rule that gave no answer. It is erased from both verdicts so the
      // rest of the document is still compared, and erase hands back the next iterator to go on
      // with.
      if (it->second >= 0) {
        ++it;
        continue;
      }
      ++undecided;
      ours.errors.erase(it->first);
      it = theirs.errors.erase(it);
    }
    if (ours == theirs) continue;
    if (ours.parses != theirs.parses) by_rule["parse"]++;
    // The union of both sides' rules is walked, so a rule reported by only one side counts as a
    // difference just like a differing number of errors.
    std::set<std::string> rules;
    for (auto& [r, n] : ours.errors) rules.insert(r);
    for (auto& [r, n] : theirs.errors) rules.insert(r);
    for (const auto& r : rules)
      if (ours.errors.contains(r) != theirs.errors.contains(r) ||
          (ours.errors.contains(r) && ours.errors.at(r) != theirs.errors.at(r)))
        by_rule[r]++;
    // Only the first 25 mismatches are shown with their text, while the counter and the per-rule
    // totals go on over the whole run.
    if (++mismatches <= 25)
      ADD_FAILURE() << "document " << i << ":\n"
                    << docs[i] << "\nours:   " << ToString(ours) << "\noracle: " << ToString(theirs);
  }
  EXPECT_EQ(mismatches, 0);
  for (const auto& [rule, n] : by_rule) ADD_FAILURE() << rule << ": " << n << " documents differ";
  // Keeps the exception for unanswered rules small, so it can't quietly swallow the comparison.
  EXPECT_LT(undecided, 100);
  // The generator must reach both sides of every verdict to mean anything.
  EXPECT_GT(parsed, 10000);
  // With 15000 documents in all, this requires at least one that fails to parse.
  EXPECT_LT(parsed, 15000);
  EXPECT_GT(invalid, 1000);
}

TEST(Oracle, PrintedSchemasAreTheSameText) {
  REQUIRE_ORACLE();
  // The two framework texts appear in both orders, so the printed schema is compared for each
  // order of the same input.
  const std::vector<std::vector<std::string>> cases = {
      {TestData("test_schema.graphql")},
      {TestData("framework.graphql"), TestData("framework_private.graphql")},
      {TestData("framework_private.graphql"), TestData("framework.graphql")},
      {TestData("sdl_cases.graphql")},
  };
  for (const auto& texts : cases) {
    auto schema = MustBuild(texts);
    ASSERT_TRUE(schema);
    auto oracle = RunOracle(texts, {});
    ASSERT_TRUE(oracle.schema) << (oracle.schema_errors.empty() ? "" : oracle.schema_errors[0]);
    EXPECT_EQ(PrintSchema(*schema), *oracle.schema);
  }
}

}  // namespace
}  // namespace tavrin::graphql

namespace tavrin::graphql {
namespace {

// The committed verdicts of the conformance table are the oracle's.
TEST(Oracle, ConformanceTableIsTheOracles) {
  REQUIRE_ORACLE();
  // Each row under "rules" has a "valid" list of plain documents and an "invalid" list of objects
  // holding a document and its error count per rule. The lookups dereference without checks, so a
  // malformed table isn't reported as a test failure.
  auto table = vxjson::Parse(TestData("rules.json"));
  ASSERT_TRUE(table);
  std::vector<std::string> docs;
  std::vector<testsupport::Verdict> expected;
  for (const auto& row : *table->object_if()->Get("rules").array_if()) {
    const auto& r = *row.object_if();
    for (const auto& v : *r.Get("valid").array_if()) {
      docs.push_back(*v.string_if());
      // Documents listed as valid must parse and give no error from any rule, not just from the
      // rule of their row.
      expected.push_back({true, {}});
    }
    for (const auto& inv : *r.Get("invalid").array_if()) {
      const auto& o = *inv.object_if();
      docs.push_back(*o.Get("document").string_if());
      testsupport::Verdict v{true, {}};
      for (const auto& [rule, n] : *o.Get("errors").object_if()) v.errors[rule] = static_cast<int>(*vxjson::NumberAsInt64(n));
      expected.push_back(v);
    }
  }
  auto oracle = RunOracle({TestData("test_schema.graphql")}, docs);
  ASSERT_EQ(oracle.documents.size(), docs.size());
  // docs and expected were filled in step, so one index links a document, its committed verdict
  // and the oracle's answer.
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(oracle.documents[i], expected[i]) << docs[i] << "\noracle:    " << ToString(oracle.documents[i])
                                                << "\ncommitted: " << ToString(expected[i]);
}

}  // namespace
}  // namespace tavrin::graphql
