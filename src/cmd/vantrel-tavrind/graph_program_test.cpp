// File sources over the running program's GraphQL endpoint: an intel file
// uploaded as a multipart request with a session, then listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// POST "/graph/query" with the session's bearer token.
web::ClientResponse Graph(vxsync::IoPool& io, const Site& s, const std::string& token, std::string body,
                          std::string content_type = "application/json") {
  webctx::Headers h;
  h.Set("Authorization", "Bearer " + token);
  h.Set("Content-Type", std::move(content_type));
  auto r = web::Fetch(io, "POST", util::Sprintf("https://127.0.0.1:%d/graph/query", s.port), SiteClientOptions(s),
                      std::move(body), std::move(h));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : web::ClientResponse{};
}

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
  const std::string boundary = "graphb0undary";
  std::string body;
  auto part = [&](std::string_view head, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + std::string(head) + "\r\n\r\n" +
            std::string(value) + "\r\n";
  };
  part(R"(name="operations")",
       R"({"query":"mutation($in: NewFileSource!) { createFileSource(input: $in) { id alias type createdBy file { name sizeBytes } } }",)"
       R"("variables":{"in":{"alias":"ops-intel","name":"ops.intel","type":"INTEL","enabled":true,"file":null}}})");
  part(R"(name="map")", R"({"0":["variables.in.file"]})");
  part("name=\"0\"; filename=\"ops.intel\"\r\nContent-Type: text/plain", intel);
  body += "--" + boundary + "--\r\n";
  auto created = Graph(io, s, token, body, "multipart/form-data; boundary=" + boundary);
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

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
