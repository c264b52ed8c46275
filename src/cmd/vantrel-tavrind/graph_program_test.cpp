// File sources over the running program's GraphQL endpoint: an intel file
// uploaded as a multipart request with a session, then listed; and linked
// into the intel collection of a linked simulated sensor's policy, it
// reaches the sensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(WebShell, FileSourceUploadedAndListedOverGraphQL) {
  Site s;
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string token = Login(s, "root", "Root-pass-1");
  ASSERT_FALSE(token.empty());
  vxsync::IoPool io{2};
  io.Start();

  const std::string intel = "#fields\tindicator\tindicator_type\tmeta.source\n198.51.100.7\tIntel::ADDR\tops\n";
  auto [body, type] =
      CreateFileSourceUpload("ops-intel", "ops.intel", intel, "id alias type createdBy file { name sizeBytes }");
  auto created = Graph(io, s, token, body, type);
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_THAT(created.body,
              HasSubstr(util::Sprintf(R"("alias":"ops-intel","type":"INTEL","createdBy":"root","file":{"name":"ops.intel","sizeBytes":%d}})",
                                      intel.size())));

  auto listed = Graph(io, s, token, R"({"query":"{ fileSources(input: {type: INTEL}) { count sources { alias name enabled } } }"})");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body,
            R"({"data":{"fileSources":{"count":1,"sources":[{"alias":"ops-intel","name":"ops.intel","enabled":true}]}}})");
  // Linked into an intel collection, the source's rows become the
  // collection's delivered file.
  vxjson::JSONValue reply;
  ASSERT_TRUE(vxjson::Decode(created.body, reply));
  const int64_t source = reply.object_if()->AsObject("data").AsObject("createFileSource").AsInt64("id");
  auto collection = Graph(io, s, token,
                          R"({"query":"mutation { createFileCollection(input: {name: \"ops\", type: INTEL}) { id } }"})");
  ASSERT_TRUE(vxjson::Decode(collection.body, reply)) << collection.body;
  const int64_t id = reply.object_if()->AsObject("data").AsObject("createFileCollection").AsInt64("id");
  ASSERT_GT(id, 0) << collection.body;
  auto linked = Graph(io, s, token,
                      util::Sprintf(R"({"query":"mutation { associateFileCollectionToSources(input: {collectionID: %d, sourceIDs: [%d]}) { message } }"})",
                                    id, source));
  EXPECT_THAT(linked.body, HasSubstr(util::Sprintf("Successfully associated %d with [%d]", id, source)));
  auto delivered = Graph(io, s, token,
                         util::Sprintf(R"({"query":"{ fileCollection(id: %d) { numberOfSources sources { alias } data { file { sizeBytes } } } }"})", id));
  EXPECT_THAT(delivered.body, HasSubstr(R"({"data":{"fileCollection":{"numberOfSources":1,"sources":[{"alias":"ops-intel"}],"data":[{"file":{"sizeBytes":)"))
      << delivered.body;

  // The same request without the file is refused with the reason.
  auto refused = Graph(io, s, token,
                       R"({"query":"mutation { createFileSource(input: {alias: \"x\", name: \"x.intel\", type: INTEL}) { id } }"})");
  EXPECT_THAT(refused.body, HasSubstr(R"("message":"File source requires a fileID")"));
  io.Stop();
  io.Join();
}

// The sensor end: a simulated sensor in a group whose policy uses an intel
// collection; linking an uploaded intel source into the collection over
// GraphQL publishes the policy update, and the sensor receives the merged
// intel file holding the uploaded rows.
TEST(WebShell, IntelSourceLinkedOverGraphQLReachesTheSensorOfThePolicy) {
  Site s;
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("root", "Root-pass-1");
  ASSERT_FALSE(token.empty());
  vxsync::IoPool io{2};
  io.Start();

  auto collection = Graph(io, s, token,
                          R"({"query":"mutation { createFileCollection(input: {name: \"edge intel\", type: INTEL}) { id } }"})");
  const int64_t collection_id = ReplyID(collection.body, "createFileCollection");
  ASSERT_GT(collection_id, 0) << collection.body;
  auto sensor = LinkIntelSensor(c, io, s, token, "intel-edge", collection_id);
  ASSERT_TRUE(sensor) << sensor.error().Message() << srv.p.Describe();
  auto& api = sensor->api;

  const std::string row = "203.0.113.9\tIntel::ADDR\tedge-feed";
  auto [body, type] = CreateFileSourceUpload(
      "edge-feed", "edge.intel", "#fields\tindicator\tindicator_type\tmeta.source\n" + row + "\n", "id");
  auto created = Graph(io, s, token, body, type);
  const int64_t source = ReplyID(created.body, "createFileSource");
  ASSERT_GT(source, 0) << created.body;
  auto linked = Graph(io, s, token,
                      util::Sprintf(R"({"query":"mutation { associateFileCollectionToSources(input: {collectionID: %d, sourceIDs: [%d]}) { message } }"})",
                                    collection_id, source));
  EXPECT_THAT(linked.body, HasSubstr("Successfully associated")) << linked.body;

  EXPECT_TRUE(testing::Eventually([&] { return ReceivedPut(*api, "/api/bro/intel", row); })) << srv.p.Describe();
  sensor->peer->Close();
  io.Stop();
  io.Join();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
