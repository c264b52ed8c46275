/*
 * Tests the GraphQL endpoint end to end: the fixture starts a real server on a loopback port, and
 * the tests send it requests over TCP and compare statuses and bodies. The resolvers report what
 * they observe, such as headers, context values, and the path and mode of spooled files, so that
 * the tests can check it from outside. The handler's counters show whether the caches were used,
 * and a private temporary directory shows whether files were left behind. ResponseMedia is also
 * tested directly, without a server.
 */
#include "lib/graphql/http/handler.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/rawclient.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/server.h"

namespace tavrin::graphql::http {
namespace {

namespace fs = std::filesystem;
using vxjson::JSONObject;
using vxjson::JSONValue;

// The File fields "spooled", "private", "head" and "end" carry what the upload resolver measured,
// so a reply shows how the server stored each file. Deep refers to itself so that queries can nest
// as far as a test needs.
constexpr std::string_view kSchema = R"(
scalar Upload
scalar Int64
type File { name: String! type: String! size: Int64! spooled: Boolean! private: Boolean! head: String! end: Int64! }
type Deep { next: Deep leaf: Int }
type Query {
  hello: String!
  header: String
  user: String
  boom: String
  safe: String
  deep: Deep
  n(i: Int): Int
}
type Mutation { upload(files: [Upload!]!, note: String): [File!]! }
)";

// One upload as a resolver saw it during the request.
struct Seen {
  // Recorded while the request runs, so that a test can check afterwards that the file at this
  // path is gone.
  fs::path path;
  bool existed = false;
  unsigned mode = 0;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaOptions so;
    // The schema declares Upload and Int64 as its own scalars, so their input handling is added
    // here and their output handling in AddScalarSerializers below.
    AddScalarCoercions(so);
    std::string_view texts[] = {kSchema};
    auto s = BuildSchema(texts, so);
    ASSERT_TRUE(s) << s.error()[0].ToString();
    auto r = std::make_shared<Resolvers>();
    AddScalarSerializers(*r);
    r->Field("Query", "hello", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved(JSONValue("hello"));
    });
    r->Field("Query", "header", [](const Resolved&, const JSONObject&, const ResolveInfo& info) -> ResolveResult {
      webctx::Context* c = RequestContext(info);
      if (!c) return std::unexpected(FieldError{"no request", {}});
      // Echoes a header of the request, which proves that the resolver got the context of its own
      // request.
      return Resolved(JSONValue(c->RequestHeader("X-Probe")));
    });
    r->Field("Query", "user", [](const Resolved&, const JSONObject&, const ResolveInfo& info) -> ResolveResult {
      webctx::Context* c = RequestContext(info);
      auto* user = c ? c->Get<std::shared_ptr<std::string>>("CustomContextKey") : nullptr;
      if (!user) return std::unexpected(FieldError{"no request context", {}});
      return Resolved(JSONValue(**user));
    });
    r->Field("Query", "boom", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      // An exception rather than a returned FieldError, to exercise the path for unexpected
      // failures.
      throw std::logic_error("broken");
    });
    r->Field("Query", "safe", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved(JSONValue("ok"));
    });
    r->Field("Query", "deep", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      // An empty object is enough, as RequestLimits checks the status of deep queries and not
      // their data.
      return Resolved(JSONValue(JSONObject::New()));
    });
    r->Field("Query", "n", [](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
      // Returns its argument, so a reply shows which query and variables it belongs to; the
      // concurrency test relies on this.
      return Resolved(args.Get("i"));
    });
    r->Field("Mutation", "upload", [this](const Resolved&, const JSONObject& args, const ResolveInfo& info) -> ResolveResult {
      std::vector<Resolved> out;
      for (const auto& v : *args.Get("files").array_if()) {
        // Leads from the value in the arguments back to the uploaded file; a value that stands for
        // no upload gives an error.
        const Upload* u = info.UploadOf(v);
        if (!u) return std::unexpected(FieldError{"not an upload", {}});
        // Has to be looked up now, since the file is removed before the reply goes out. An empty
        // path means the file is held in memory.
        Seen seen{u->path, !u->path.empty() && fs::exists(u->path), 0};
        struct stat st{};
        // The mask keeps the permission bits, to be compared with 0600 below.
        if (seen.existed && ::stat(u->path.c_str(), &st) == 0) seen.mode = st.st_mode & 0777;
        {
          // Resolvers run on the server's threads, so the shared list needs the lock.
          std::lock_guard lock(mu_);
          seen_.push_back(seen);
        }
        auto in = u->Open();
        if (!in) return std::unexpected(FieldError{"cannot open", {}});
        std::string head(4, '\0');
        in->read(head.data(), 4);
        // Cut to what was read: the two-byte file "xy" gives the head "xy", not four characters
        // padded with zeros.
        head.resize(static_cast<size_t>(in->gcount()));
        // The stream seeks: its end is where the size says.
        in->clear();  // a short file ended the read above
        in->seekg(0, std::ios::end);
        const auto end = static_cast<int64_t>(in->tellg());
        JSONObject f = JSONObject::New();
        f.Set("name", JSONValue(u->filename));
        f.Set("type", JSONValue(u->content_type));
        f.Set("end", JSONValue(end));
        f.Set("size", JSONValue(static_cast<int64_t>(u->size)));
        f.Set("spooled", JSONValue(!u->path.empty()));
        // A file held in memory has no mode to check and counts as private.
        f.Set("private", JSONValue(u->path.empty() || seen.mode == 0600));
        f.Set("head", JSONValue(head));
        out.emplace_back(JSONValue(std::move(f)));
      }
      return Resolved::List(std::move(out));
    });
    Options o;
    // A directory of the fixture's own, so that whatever is found in it was left by this test's
    // handlers.
    o.temp_dir = tmp_.path();
    handler_ = std::make_unique<Handler>(*s, r, o);
    // The pool must be running before the server uses it; TearDown takes the two down in the
    // opposite order.
    io_.Start();
    // The values middleware puts in the request, as the session middleware
    // puts the request context under "CustomContextKey", reach resolvers.
    server_ = std::make_unique<web::Server>(io_, [next = handler_->AsHandler()](webctx::Context& c) {
      c.Set("CustomContextKey", std::make_shared<std::string>("alice"));
      return next(c);
    });
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the real
    // one is read back below.
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port_ = l->Port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The server goes first, while the pool it runs on still works; then the pool is stopped and
    // its threads joined.
    server_.reset();
    io_.Stop();
    io_.Join();
  }

  web::ClientResponse Post(std::string body, std::string content_type = "application/json",
                           webctx::Headers extra = {}) {
    // Opens a new connection for each call. The timeout and the body limit are generous because
    // some tests send tens of megabytes.
    auto conn = web::ClientConn::Dial(io_, origin_, {.timeout = std::chrono::seconds(120), .max_body = 64 << 20});
    EXPECT_TRUE(conn);
    if (!conn) return {};
    web::ClientRequest req{.method = "POST", .target = "/graph/query", .headers = std::move(extra), .body = std::move(body)};
    // An empty content type sends no such header at all.
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    auto r = (*conn)->Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // A failed exchange is recorded by the EXPECT above and returns a default response, so the
    // caller's checks fail instead of reading a missing value.
    return r ? *r : web::ClientResponse{};
  }

  // An empty query leaves the key out of the body, which is how the persisted-query tests send a
  // hash alone. Likewise, extensions that are absent are not sent.
  web::ClientResponse Query(std::string_view query, JSONObject extensions = {}) {
    JSONObject body = JSONObject::New();
    if (!query.empty()) body.Set("query", JSONValue(std::string(query)));
    if (!extensions.IsAbsent()) body.Set("extensions", JSONValue(extensions));
    return Post(vxjson::MustEncode(JSONValue(body)));
  }

  bool TempDirEmpty() const { return fs::is_empty(tmp_.path()); }

  // Declared first and so destroyed last, after the handler and the server that use the directory.
  testing::TempDir tmp_;
  vxsync::IoPool io_{2};
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::string origin_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

constexpr std::string_view kNotSupported = R"({"errors":[{"message":"transport not supported"}]})";

TEST_F(HandlerTest, OnlyJSONAndMultipartPostsAreServed) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string content_type;
    webctx::Headers headers;
  };
  // Each row breaks one condition of Serve and meets the others: the content type, its presence,
  // the method, or the missing Upgrade.
  const Case cases[] = {
      {"text/plain", "POST", "text/plain", {}},
      {"no content type", "POST", "", {}},
      {"GET", "GET", "application/json", {}},
      {"an Upgrade header", "POST", "application/json", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
  };
  for (const auto& c : cases) {
    auto conn = web::ClientConn::Dial(io_, origin_);
    ASSERT_TRUE(conn);
    web::ClientRequest req{.method = c.method, .target = "/graph/query", .headers = c.headers,
                           .body = c.method == "GET" ? "" : R"({"query":"{ hello }"})"};
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    auto r = (*conn)->Do(req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->body, kNotSupported) << c.name;
  }
}

TEST_F(HandlerTest, StatusesAndReplies) {
  struct Case {
    std::string_view name;
    std::string body;
    int status;          // in application/json
    int graphql_status;  // in application/graphql-response+json
    // Left empty where only the status matters, and the body is then not compared.
    std::string want;
  };
  const Case cases[] = {
      {"a query", R"({"query":"{ hello }"})", 200, 200, R"({"data":{"hello":"hello"}})"},
      {"the request's context reaches resolvers", R"({"query":"{ header }"})", 200, 200,
       R"({"data":{"header":"probe"}})"},
      {"and so do the values it carries", R"({"query":"{ user }"})", 200, 200, R"({"data":{"user":"alice"}})"},
      {"variables and an operation name",
       R"({"query":"query A { hello } query B($i: Int) { n(i: $i) }","operationName":"B","variables":{"i":5}})", 200,
       200, R"({"data":{"n":5}})"},
      {"a body that is not JSON", "{query", 400, 400, R"({"errors":[{"message":"the request body is not JSON"}]})"},
      {"variables that are not an object", R"({"query":"{ hello }","variables":[1]})", 400, 400,
       R"({"errors":[{"message":"\"variables\" must be an object"}]})"},
      {"a syntax error", R"({"query":"{ hello "})", 200, 400,
       R"({"errors":[{"message":"Syntax Error: Expected Name, found <EOF>.","locations":[{"line":1,"column":9}]}]})"},
      {"a validation error", R"({"query":"{ nope }"})", 200, 400,
       R"({"errors":[{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})"},
      {"no query", R"({})", 400, 400, R"({"errors":[{"message":"no operation provided"}]})"},
      {"an empty query", R"({"query":""})", 400, 400, R"({"errors":[{"message":"no operation provided"}]})"},
      {"a null query", R"({"query":null,"variables":{}})", 400, 400,
       R"({"errors":[{"message":"no operation provided"}]})"},
      {"a variable of the wrong type", R"({"query":"query($i: Int) { n(i: $i) }","variables":{"i":"x"}})", 200, 400,
       ""},
      {"an unknown operation", R"({"query":"query A { hello }","operationName":"B"})", 200, 400, ""},
  };
  for (const auto& c : cases) {
    // Each body is sent twice. A syntax error shows the difference: 200 in plain JSON, 400 in the
    // newer type, with the same body.
    for (bool graphql : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (graphql ? " (graphql-response+json)" : " (json)"));
      webctx::Headers h{{"X-Probe", "probe"}};
      // The newer type has the implied q of 1 against 0.9, so it is chosen; without the header the
      // reply is plain JSON.
      if (graphql) h.Set("Accept", "application/graphql-response+json, application/json;q=0.9");
      // The charset parameter checks that the content type is compared without its parameters.
      auto r = Post(c.body, "application/json; charset=utf-8", h);
      EXPECT_EQ(r.status, graphql ? c.graphql_status : c.status) << r.body;
      if (!c.want.empty()) {
        EXPECT_EQ(r.body, c.want);
      }
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""),
                graphql ? "application/graphql-response+json; charset=utf-8" : "application/json");
    }
  }
}

// The reply's media type by the client's Accept.
TEST(ResponseMedia, ByTheClientsAccept) {
  const struct {
    std::string_view accept;
    std::optional<Media> want;
  } cases[] = {
      {"", Media::kJSON},
      {"application/json", Media::kJSON},
      {"*/*", Media::kJSON},
      {"application/*", Media::kJSON},
      {"application/graphql-response+json", Media::kGraphQLResponse},
      {"Application/GraphQL-Response+JSON", Media::kGraphQLResponse},
      {"application/graphql-response+json, application/json;q=0.9", Media::kGraphQLResponse},
      {"application/json, application/graphql-response+json", Media::kGraphQLResponse},
      {"application/json;q=1, application/graphql-response+json;q=0.5", Media::kJSON},
      {"application/graphql-response+json;q=0, */*", Media::kJSON},
      {"application/graphql-response+json;q=0.2, application/json;q=0", Media::kGraphQLResponse},
      {"text/html, application/xhtml+xml", std::nullopt},
      {"application/json;q=0", std::nullopt},
      {"text/html;q=0.9, */*;q=0.8", Media::kJSON},
      {"application/json;q=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResponseMedia(c.accept), c.want) << c.accept;
}

TEST_F(HandlerTest, AnAcceptHeaderOfNeitherTypeIs406) {
  auto r = Post(R"({"query":"{ hello }"})", "application/json", {{"Accept", "text/html"}});
  EXPECT_EQ(r.status, 406) << r.body;
  // With no acceptable type to use, the refusal itself is sent as plain JSON.
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_THAT(r.body, ::testing::HasSubstr("application/graphql-response+json"));
}

TEST_F(HandlerTest, ThrowingResolverIsReportedAndTheServerGoesOn) {
  ::testing::internal::CaptureStderr();
  // The server runs in this process, so its log for the request ends up in the captured stderr.
  auto r = Query("{ safe boom hello }");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  // The fields around the failed one keep their values, and the client sees a general message
  // rather than the exception's text "broken". Column 8 is where "boom" starts in the query.
  EXPECT_EQ(r.body,
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":8}],"path":["boom"]}],"data":{"safe":"ok","boom":null,"hello":"hello"}})");
  // The log, unlike the reply, has to name the field and hold a stack trace.
  EXPECT_NE(err.find("Query.boom"), std::string::npos) << err;
  EXPECT_NE(err.find("[0x"), std::string::npos) << "no stack in: " << err;
  // A second request shows that the exception did not take the server down.
  EXPECT_EQ(Query("{ hello }").status, 200);
}

std::string Sha(std::string_view text) {
  fileapi::StringReader r{std::string(text)};
  return fileapi::HexSHA256(&r).value_or("");
}

JSONObject PersistedExtension(const std::string& hash) {
  JSONObject pq = JSONObject::New();
  // A number, since the handler refuses a version sent as text.
  pq.Set("version", JSONValue(1));
  pq.Set("sha256Hash", JSONValue(hash));
  JSONObject ext = JSONObject::New();
  ext.Set("persistedQuery", JSONValue(pq));
  return ext;
}

TEST_F(HandlerTest, PersistedQueries) {
  const std::string query = "{ hello safe }";
  const std::string hash = Sha(query);
  // The steps build on each other: the hash is unknown at first, is then offered with the wrong
  // text, is registered with the right one, and is finally used alone.
  auto unknown = Query("", PersistedExtension(hash));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}]})");

  // The hash belongs to another text, so nothing is stored under it; the next request is what
  // registers it.
  auto mismatch = Query("{ hello }", PersistedExtension(hash));
  EXPECT_EQ(mismatch.status, 200);
  EXPECT_EQ(mismatch.body, R"({"errors":[{"message":"provided APQ hash does not match query"}]})");

  auto both = Query(query, PersistedExtension(hash));
  EXPECT_EQ(both.body, R"({"data":{"hello":"hello","safe":"ok"}})");
  auto alone = Query("", PersistedExtension(hash));
  EXPECT_EQ(alone.body, R"({"data":{"hello":"hello","safe":"ok"}})");
  // Only `alone` counts: `unknown` found nothing, and `both` brought its own text.
  EXPECT_EQ(handler_->stats().persisted_query_hits, 1u);

  // A hundred other texts push it out of the cache.
  for (int i = 0; i < 100; ++i) {
    std::string q = "{ n(i: " + std::to_string(i) + ") }";
    EXPECT_EQ(Query(q, PersistedExtension(Sha(q))).status, 200);
  }
  auto evicted = Query("", PersistedExtension(hash));
  EXPECT_EQ(evicted.body, unknown.body);
}

// Requests on many connections at once share both caches: every reply is
// its own query's, and each text is parsed once at most per miss.
TEST_F(HandlerTest, ConcurrentRequestsShareTheCaches) {
  constexpr int kThreads = 8, kRequests = 30, kTexts = 5;
  // The persisted texts are known before the hash-alone requests start.
  for (int n = 0; n < kTexts; ++n) {
    // The same requests also fill the query cache, which the check for zero new parses at the end
    // depends on.
    const std::string query = "{ n(i: " + std::to_string(n) + ") }";
    ASSERT_EQ(Query(query, PersistedExtension(Sha(query))).status, 200);
  }
  auto before = handler_->stats();
  // The threads count failures here and the main thread checks the sum after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto conn = web::ClientConn::Dial(io_, origin_);
      if (!conn) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        // Threads start at different texts: thread 0 goes 0, 1, 2 while thread 3 goes 3, 4, 0.
        // Different entries are thus in use at the same time.
        const int n = (t + i) % kTexts;
        const std::string query = "{ n(i: " + std::to_string(n) + ") }";
        JSONObject body = JSONObject::New();
        if (i % 3 != 2) body.Set("query", JSONValue(query));  // every third: the hash alone
        body.Set("extensions", JSONValue(PersistedExtension(Sha(query))));
        web::ClientRequest req{.method = "POST", .target = "/graph/query", .body = vxjson::MustEncode(JSONValue(body))};
        req.headers.Set("Content-Type", "application/json");
        auto r = (*conn)->Do(req);
        // The number in the reply must be the one asked for, so an answer mixed up between
        // requests is caught.
        if (!r || r->body != R"({"data":{"n":)" + std::to_string(n) + "}}") ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto after = handler_->stats();
  // Each request that gets as far as the query cache is either a parse or a hit, so the two add up
  // to 8 * 30 = 240.
  EXPECT_EQ((after.parses - before.parses) + (after.query_cache_hits - before.query_cache_hits),
            static_cast<uint64_t>(kThreads * kRequests));
  EXPECT_EQ(after.parses, before.parses);
  // Requests with i % 3 == 2 send the hash alone: 10 of the 30 per thread, 80 over the eight
  // threads.
  EXPECT_EQ(after.persisted_query_hits - before.persisted_query_hits, static_cast<uint64_t>(kThreads * (kRequests / 3)));
}

TEST_F(HandlerTest, QueryCacheHitSkipsParsing) {
  auto before = handler_->stats();
  EXPECT_EQ(Query("{ hello }").status, 200);
  EXPECT_EQ(Query("{ hello }").status, 200);
  EXPECT_EQ(Query("{ safe }").status, 200);
  EXPECT_EQ(Query("{ hello }").status, 200);
  auto after = handler_->stats();
  // The first "{ hello }" and "{ safe }" are parsed; the second and third "{ hello }" are hits.
  // That makes two of each.
  EXPECT_EQ(after.parses - before.parses, 2u);
  EXPECT_EQ(after.query_cache_hits - before.query_cache_hits, 2u);
  // An invalid document is not kept: every attempt parses again.
  Query("{ nope }");
  Query("{ nope }");
  EXPECT_EQ(handler_->stats().parses - after.parses, 2u);
}

// Builds a query whose deepest field is at `depth`, which must be at least 2. Nested(3) gives "{
// deep { next { leaf } } }": one "next", two closing braces from the loop and one at the end.
std::string Nested(int depth) {
  std::string q = "{ deep { ";
  for (int i = 0; i < depth - 2; ++i) q += "next { ";
  q += "leaf";
  for (int i = 0; i < depth - 1; ++i) q += " }";
  return q + " }";
}

TEST_F(HandlerTest, RequestLimits) {
  std::string wide = "{ ";
  // Distinct aliases f0 to f2000 make 2001 separate fields, one over the limit; the same name
  // repeated would stand for a single field of the reply.
  for (int i = 0; i < 2001; ++i) wide += "f" + std::to_string(i) + ": hello ";
  wide += "}";
  struct Case {
    std::string_view name;
    std::string query;
    int status;
    std::string error;
  };
  // Limits are tested on both sides: depth 15 passes and 16 does not. The introspection query is
  // there because the limits must leave room for the tools that send it.
  const Case cases[] = {
      {"depth 15", Nested(15), 200, ""},
      {"depth 16", Nested(16), 200, "query depth 16 exceeds the limit 15"},
      {"2,001 fields", wide, 200, "query has 2001 fields, more than the limit 2000"},
      {"the standard introspection query", std::string(StandardIntrospectionQuery()), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Query(c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    if (!c.error.empty()) {
      // A refused query is also 200 in plain JSON, so the error text is what tells the two apart.
      // Comparing the whole body shows that there is no "data" either.
      EXPECT_EQ(r.body, R"({"errors":[{"message":")" + c.error + R"("}]})") << c.name;
    }
  }
}

// Lays out a form in the order of the convention: "operations", "map", then the files. The files
// are named "0", "1" and so on by position, and these are the keys a map has to use.
std::string MultipartBody(std::string_view boundary, std::string_view operations, std::string_view map,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  auto part = [&](std::string_view head, std::string_view content) {
    // A part is the boundary line, its headers, an empty line and the content. The line break
    // after the content belongs to the next boundary, not to the file.
    b += "--" + std::string(boundary) + "\r\n" + std::string(head) + "\r\n\r\n" + std::string(content) + "\r\n";
  };
  part("Content-Disposition: form-data; name=\"operations\"", operations);
  part("Content-Disposition: form-data; name=\"map\"", map);
  for (size_t i = 0; i < files.size(); ++i)
    part("Content-Disposition: form-data; name=\"" + std::to_string(i) + "\"; filename=\"" + files[i].first +
             "\"\r\nContent-Type: application/octet-stream",
         files[i].second);
  return b + "--" + std::string(boundary) + "--\r\n";
}

// Each null in "f" is a place that the map below fills with a file.
constexpr std::string_view kUploadOps =
    R"({"query":"mutation($f: [Upload!]!) { upload(files: $f) { name type size spooled private head end } }","variables":{"f":[null,null]}})";
constexpr std::string_view kUploadMap = R"({"0":["variables.f.0"],"1":["variables.f.1"]})";

TEST_F(HandlerTest, MultipartUploadsSpoolLargeRequestsAndLeaveNothing) {
  std::string small(1024, 's');
  // 40 MiB puts the declared length above the 32 MiB threshold. The choice is made for the whole
  // request, so the 1 KiB file beside it is spooled too.
  std::string large(40 << 20, 'L');
  auto r = Post(MultipartBody("bnd", kUploadOps, kUploadMap, {{"a.txt", small}, {"b.bin", large}}),
                "multipart/form-data; boundary=bnd");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"upload":[{"name":"a.txt","type":"application/octet-stream","size":1024,"spooled":true,"private":true,"head":"ssss","end":1024},{"name":"b.bin","type":"application/octet-stream","size":41943040,"spooled":true,"private":true,"head":"LLLL","end":41943040}]}})");
  ASSERT_EQ(seen_.size(), 2u);
  for (const auto& s : seen_) {
    EXPECT_TRUE(s.existed) << s.path;
    EXPECT_EQ(s.path.parent_path(), tmp_.path());
    // No waiting is needed: the handler removes the files before it writes the reply, which has
    // already arrived.
    EXPECT_FALSE(fs::exists(s.path)) << "left behind: " << s.path;
  }
  seen_.clear();

  // A small request keeps its files in memory.
  auto in_memory = Post(MultipartBody("bnd", kUploadOps, kUploadMap, {{"a.txt", small}, {"c", "xy"}}),
                        "multipart/form-data; boundary=bnd");
  EXPECT_EQ(in_memory.body,
            R"({"data":{"upload":[{"name":"a.txt","type":"application/octet-stream","size":1024,"spooled":false,"private":true,"head":"ssss","end":1024},{"name":"c","type":"application/octet-stream","size":2,"spooled":false,"private":true,"head":"xy","end":2}]}})");
  // Nothing from this request or the one before it may remain.
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(HandlerTest, MultipartConventionBreaches) {
  struct Case {
    std::string_view name;
    std::string body;
    // Written as it appears inside the JSON reply, hence the escaped quotes.
    std::string want;
  };
  // Holds a single null, so "variables.f.0" is its one valid path.
  const std::string ops1 = R"({"query":"mutation($f: [Upload!]!) { upload(files: $f) { name } }","variables":{"f":[null]}})";
  const Case cases[] = {
      {"operations not JSON", MultipartBody("b", "{", R"({})", {}), "the \\\"operations\\\" part is not JSON"},
      {"batched operations", MultipartBody("b", "[" + ops1 + "]", R"({})", {}),
       "the \\\"operations\\\" part must be one JSON object"},
      {"a map naming a missing file", MultipartBody("b", ops1, R"({"7":["variables.f.0"]})", {}),
       "the file \\\"7\\\" named in the map is missing"},
      {"a map path outside the variables", MultipartBody("b", ops1, R"({"0":["query"]})", {{"x", "1"}}),
       "the map entry \\\"0\\\" names a path that takes no file"},
      {"a map path to a value that is not null", MultipartBody("b", R"({"query":"{ hello }","variables":{"f":[1]}})",
                                                               R"({"0":["variables.f.0"]})", {{"x", "1"}}),
       "the map entry \\\"0\\\" names a path that takes no file"},
  };
  // The comparison of the exact message matters, as the status is 400 for all of these cases and
  // would not tell which check refused the request.
  for (const auto& c : cases) {
    auto r = Post(c.body, "multipart/form-data; boundary=b");
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"errors":[{"message":")" + c.want + R"("}]})") << c.name;
  }
  // An Upload variable given in JSON is no file.
  auto json = Post(R"({"query":"mutation($f: [Upload!]!) { upload(files: $f) { name } }","variables":{"f":["x"]}})");
  // Turning the text "x" into an Upload fails before execution. That is a request error, so it has
  // status 200 in plain JSON and no "data".
  EXPECT_EQ(json.status, 200);
  EXPECT_THAT(json.body, ::testing::Not(::testing::HasSubstr("\"data\"")));
  EXPECT_TRUE(TempDirEmpty());
}

// Bodies without a declared length are cut at the same limit: a handler
// with a 1 MiB limit, and requests sent chunked.
TEST_F(HandlerTest, ChunkedBodiesAreCutAtTheLimit) {
  Options small;
  small.max_request_bytes = 1 << 20;
  // Much lower than the 1 MiB for the whole request, so a 100 KiB text breaks this limit alone.
  small.max_json_bytes = 64 << 10;
  small.temp_dir = tmp_.path();
  // Needs no resolvers, because the queries that get as far as execution ask just for __typename.
  Handler h(*BuildSchema(std::vector<std::string_view>{kSchema}), std::make_shared<Resolvers>(), small);
  // Shares the fixture's pool. It is declared after the handler and local to the test, so it is
  // gone before the handler, and before TearDown stops the pool.
  web::Server srv(io_, h.AsHandler());
  auto l = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string body;
    int status;
  };
  // The 2 MiB bodies break the limit for the whole request, and the 100 KiB ones only that for
  // JSON, both as a JSON body and as the "operations" part. The "pad" fields just add length.
  const Case cases[] = {
      {"multipart over the limit", "multipart/form-data; boundary=bnd",
       MultipartBody("bnd", kUploadOps, kUploadMap, {{"a", "1"}, {"b", std::string(2 << 20, 'x')}}), 413},
      {"JSON over the limit", "application/json", R"({"query":"{ hello }","pad":")" + std::string(2 << 20, 'p') + R"("})", 413},
      {"JSON within the limit", "application/json", R"({"query":"{ __typename }"})", 200},
      {"JSON over its own limit", "application/json",
       R"({"query":"{ __typename }","variables":{"pad":")" + std::string(100 << 10, 'p') + R"("}})", 413},
      {"operations over the JSON limit", "multipart/form-data; boundary=bnd",
       MultipartBody("bnd", R"({"query":"{ __typename }","pad":")" + std::string(100 << 10, 'p') + R"("})", "{}", {}),
       413},
      // Without a declared length the files are spooled; a breach of the
      // convention found after that leaves none of them behind either.
      {"spooled multipart breaking the convention", "multipart/form-data; boundary=bnd",
       MultipartBody("bnd", R"({"query":"{ __typename }","variables":{"f":[1]}})", R"({"0":["variables.f.0"]})",
                     {{"a", std::string(64 << 10, 'x')}}),
       400},
  };
  for (const auto& c : cases) {
    auto conn = web::ClientConn::Dial(io_, "http://" + l->Address());
    ASSERT_TRUE(conn);
    // Chunked bodies carry no Content-Length, so the early refusal cannot apply and the limit has
    // to take effect while the body is read.
    web::ClientRequest req{.method = "POST", .target = "/graph/query", .body = c.body, .chunked = true};
    req.headers.Set("Content-Type", c.content_type);
    auto r = (*conn)->Do(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(HandlerTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  testing::RawClient raw(port_);
  ASSERT_TRUE(raw.ok());
  // Declares 1049624577 bytes, one more than the default max_request_bytes, and sends none of
  // them. An answer at this point can rest on the headers alone.
  ASSERT_TRUE(raw.Send("POST /graph/query HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 1049624577\r\n\r\n"));
  std::string head = raw.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413")) << head;
}

TEST_F(HandlerTest, ClientKilledMidUploadLeavesNoFile) {
  // Over 32 MiB in total, so the server spools the files instead of keeping them in memory.
  std::string body = MultipartBody("bnd", kUploadOps, kUploadMap, {{"a", "1"}, {"b", std::string(40 << 20, 'x')}});
  {
    testing::RawClient raw(port_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.Send("POST /graph/query HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=bnd\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n"));
    // About half of the declared body: enough for spooling to begin, but the server is still
    // waiting for the rest when the client leaves.
    ASSERT_TRUE(raw.Send(std::string_view(body).substr(0, 20 << 20)));
    // Wait until the server has begun spooling, then go away.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a server that spools nothing from hanging the test; the check after the
    // loop then fails.
    while (TempDirEmpty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(TempDirEmpty()) << "the upload was never spooled";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The server notices the closed connection in its own time and there is no reply to wait for, so
  // the directory is polled.
  while (!TempDirEmpty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(TempDirEmpty()) << "a spooled file outlived its request";
  // The form was never complete, so the resolver must not have run.
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace tavrin::graphql::http
