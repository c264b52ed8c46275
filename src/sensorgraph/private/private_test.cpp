/*
 * Runs the private schema end to end against a fresh store and the linked connectors, with GraphQL
 * text going in and JSON text coming out. The fixture sets up the store, the runtime, the
 * preloaded connectors and then the schema, in that order, since each later step uses the earlier
 * ones. The tests cover storing and refusing reported errors, the describe and fetch queries, and
 * a mutation that has no resolver.
 */
#include "sensorgraph/private/private.h"

#include <gtest/gtest.h>

#include "connectors/registry/registry.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/runtime.h"
#include "testing/logcapture.h"

namespace tavrin::sensorgraph::privateschema {
namespace {

class PrivateSchemaTest : public sensordb::testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because db_ and dir_, used below, belong to it.
    FreshStoreTest::SetUp();
    ASSERT_NE(db_, nullptr);
    runtime_ = std::make_unique<Runtime>(connectors::registry::Entries());
    RuntimeOptions o;
    o.TmpPath = (dir_ / "connectors" / "tmp").string();
    o.PersistPath = (dir_ / "connectors" / "persist").string();
    ASSERT_TRUE(runtime_->Setup(o, nullptr, nullptr));
    // Preloading has to precede NewPrivateSchema, which binds fetch queries from the preloaded
    // descriptions; without it genericHttpFetch would have no connector behind it.
    ASSERT_TRUE(runtime_->registry().PreloadAllConnectors(connectors::ui::models::Context::Background()));
    auto s = NewPrivateSchema({.DB = db_.get(), .Connectors = &runtime_->registry(), .Resolvers = runtime_.get()});
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = std::move(*s);
  }
  int64_t AddFileSource(const std::string& alias) {
    Exec("INSERT INTO FileSource (Alias, Name, Type, CreatedBy, UpdatedBy) "
         "VALUES (?, 'bro_intel.dat', 'intel', 'tester', 'tester')",
         {alias});
    // Count returns the single number the query selects, here the new row's ID. This needs an
    // alias that occurs once in the test's store.
    return Count("SELECT ID FROM FileSource WHERE Alias = ?", {alias});
  }
  std::string ReportError(const std::string& entity, const std::string& error) {
    vxjson::JSONObject input = vxjson::JSONObject::New();
    input.Set("entityID", vxjson::JSONValue(entity));
    // The resolver does not read the feature; it is sent as part of the ProcessFileErrorInput the
    // mutation declares.
    input.Set("feature", vxjson::JSONValue(std::string("INTEL")));
    input.Set("error", vxjson::JSONValue(error));
    vxjson::JSONObject vars = vxjson::JSONObject::New();
    vars.Set("input", vxjson::JSONValue(std::move(input)));
    return Execute(schema_,
                   "mutation($input: ProcessFileErrorInput!) { processFileError(input: $input) { acknowledged } }",
                   std::move(vars));
  }

  void TearDown() override {
    // SetUp can stop at an assertion before the runtime exists, hence the null check. The runtime
    // is shut down while the store is still there.
    if (runtime_) runtime_->Shutdown();
    FreshStoreTest::TearDown();
  }

  std::unique_ptr<Runtime> runtime_;
  // Declared after runtime_ and so destroyed before it, which keeps the raw pointers in the
  // resolvers valid for the schema's whole life.
  PrivateSchema schema_;
};

TEST_F(PrivateSchemaTest, ProcessFileErrorKeepsTheLastReportedError) {
  const int64_t id = AddFileSource("feed");
  testing::LogCapture logs;
  EXPECT_EQ(ReportError(std::to_string(id), "feed unreachable"),
            R"({"data":{"processFileError":{"acknowledged":true}}})");
  // The second report for the same source must replace the first, so the stored message below is
  // the later one.
  EXPECT_EQ(ReportError(std::to_string(id), "feed refused the token"),
            R"({"data":{"processFileError":{"acknowledged":true}}})");
  auto stored = db_->GetFileSourceError(id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Message, "feed refused the token");
  // The resolver logs the entity with %q, which puts quotes around it; the expected line writes
  // them out around %d.
  const std::string line = util::Sprintf("ProcessFileError for \"%d\": feed refused the token", id);
  bool logged = false;
  for (const auto& l : logs.Lines()) logged = logged || l.find(line) != std::string::npos;
  EXPECT_TRUE(logged) << line;
}

// Both refusals are plain errors without a code, and store nothing.
TEST_F(PrivateSchemaTest, ProcessFileErrorRefusals) {
  const int64_t id = AddFileSource("feed");
  struct Case {
    std::string name, entity, want;
  };
  // The wanted texts carry \" because they are searched for in the JSON response, where quotes
  // inside a message are escaped. The trailing-space case takes a real ID, so "1 " must be refused
  // as a whole and not read as 1.
  const std::vector<Case> cases = {
      {"entity not a number", "feed-1", R"(unable to persist \"boom\" due to invalid file source ID: feed-1)"},
      {"entity with trailing text", std::to_string(id) + " ", "due to invalid file source ID"},
      {"no such file source", "987654", R"(unable to persist error for files source ID \"987654\": boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = ReportError(c.entity, "boom");
    EXPECT_NE(r.find(c.want), std::string::npos) << r;
    EXPECT_EQ(r.find("\"code\""), std::string::npos) << r;
    EXPECT_NE(r.find(R"("data":null)"), std::string::npos) << r;
  }
  // Checks the existing source, whose ID was used with a trailing space: a lenient parse would
  // have left an error stored here.
  EXPECT_FALSE(db_->GetFileSourceError(id));
}

TEST_F(PrivateSchemaTest, TestDescribeAndProcessFile) {
  EXPECT_EQ(Execute(schema_, "{ test }"), R"({"data":{"test":"success"}})");
  // The mutation is valid against the schema, so the answer comes from the resolver bound to
  // unimplemented fields and not from validation.
  EXPECT_NE(Execute(schema_, R"(mutation { processFile(input: {entityID: "1", feature: INTEL, filepath: "/x"}) {
                                  acknowledged } })")
                .find("not implemented: ProcessFile - processFile"),
            std::string::npos);
  // Every linked connector's queries are in the schema; its describe query
  // answers its description.
  const std::string r = Execute(schema_, "{ connectorGenericHttp { id readme { markdown } } }");
  // Compares just the start of the answer, up to the connector's ID, so the readme text can change
  // freely. The query is spelled with "Http" and the registry key with "HTTP", which exercises the
  // case-blind match.
  EXPECT_NE(r.find(R"({"data":{"connectorGenericHttp":{"id":"GenericHTTP-v1")"), std::string::npos) << r;
}

// A fetch query reaches the connector's own fetch, which checks its input
// before it answers.
TEST_F(PrivateSchemaTest, FetchQueriesCallTheConnectorsFetch) {
  // The connector settings and data are empty, so the fetch stops at its URL check. Getting that
  // message proves that the name was resolved to GenericHTTPFetch and the method was entered.
  const std::string r = Execute(schema_, R"({ genericHttpFetch(input: {entityID: "7", feature: INPUT,
      connectorID: "1", connector: {}, auth: {type: "NO_AUTH"}, data: {}}) { success } })");
  EXPECT_NE(r.find("fetch method genericHttpFetch returned error: a file URL is required"), std::string::npos) << r;
}

}  // namespace
}  // namespace tavrin::sensorgraph::privateschema
