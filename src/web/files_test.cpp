/*
 * Tests multipart forms, static files, zip streaming, middleware, cookies, random tokens and
 * content sniffing. Body builds a raw multipart body and Source feeds it to the parser in capped
 * pieces, so a test chooses where the reads split. Handler tests pass a MemoryContext to
 * App::Serve, or straight to the form helpers, and then inspect the status, headers and body it
 * holds; the zip test instead runs a real server and fetches from it. Many tests walk a table of
 * cases, and temporary directories let them check that no uploaded file is left on disk.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/middleware.h"
#include "web/multipart.h"
#include "web/router.h"
#include "web/static.h"

namespace tavrin::web {
namespace {

using ::testing::HasSubstr;
using webctx::testsupport::MemoryContext;

// Each part brings its own header lines, blank line and content. The line break added after it
// belongs to the next delimiter and not to the content, and the preamble and epilogue make the
// parser skip text outside the delimiters.
std::string Body(std::string_view boundary, std::vector<std::string> parts) {
  std::string out = "preamble\r\n";
  for (auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  return out + "--" + std::string(boundary) + "--\r\nepilogue";
}

// A source that hands out at most `step` bytes a call, to cross every
// buffer edge.
ByteSource Source(const std::string& data, size_t step) {
  // The read position is shared so that copies of the returned function go on from the same place.
  // The data itself is held by reference, so the string must outlive the source.
  auto pos = std::make_shared<size_t>(0);
  return [&data, step, pos](std::span<char> buf) -> util::Result<size_t> {
    // With 10 bytes left, a step of 7 and a large buffer, the calls return 7, 3 and then 0; a
    // count of 0 marks the end of the data.
    size_t n = std::min({buf.size(), step, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// Parses one body at several step sizes, from a byte at a time to all at once. The result must not
// depend on where the reads split.
TEST(Multipart, FieldsAndFilesAcrossBufferEdges) {
  testing::TempDir dir;
  std::string file(100000, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values before repeating, so the file holds NUL,
  // CR and LF too. The replacement below swaps 20 bytes for 20, keeping the size at 100000, and
  // its closing "--Xy" is followed by byte 5020, whose value 5020 * 7 mod 256 = 68 is 'D' and not
  // the 'Z' that would complete the delimiter.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  // Starts of the delimiter inside the file that are not the delimiter.
  file.replace(5000, 20, "\r\n--XyY-not-it\r\n--Xy");
  std::string body = Body("XyZ", {"Content-Disposition: form-data; name=\"name\"\r\n\r\nbundle.zeek",
                                  "Content-Disposition: form-data; name=\"desc\"\r\n\r\n",
                                  "Content-Disposition: form-data; name=\"content\"; filename=\"../../etc/x.bin\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n" +
                                      file});
  for (size_t step : {1u, 7u, 4096u, 1u << 20}) {
    // Declared outside the block so that the path can still be checked once the form, which owns
    // the temporary file, has been destroyed.
    std::filesystem::path kept;
    {
      auto form = ParseMultipart(Source(body, step), "XyZ", {.temp_dir = dir.path()});
      ASSERT_TRUE(form) << step << ": " << form.error().Message();
      EXPECT_EQ((*form)->Value("name"), "bundle.zeek");
      EXPECT_EQ((*form)->Value("desc"), "");
      const FormFile* f = (*form)->File("content");
      ASSERT_NE(f, nullptr);
      // The client sent "../../etc/x.bin"; only the last path component may survive.
      EXPECT_EQ(f->filename, "x.bin");
      EXPECT_EQ(f->size, file.size());
      EXPECT_EQ(f->ReadAll().value_or(""), file) << step;
      kept = f->path;
      EXPECT_TRUE(std::filesystem::exists(kept));
    }
    EXPECT_FALSE(std::filesystem::exists(kept)) << "temporary file left behind";
  }
}

// Small requests keep their files in memory: the same content, and no file
// on disk at any time.
TEST(Multipart, FilesHeldInMemory) {
  testing::TempDir dir;
  std::string file(70000, 'q');
  // Eight bytes give way to seven, so the file is 69999 bytes long from here on. The checks below
  // compare with file.size() and not with 70000.
  file.replace(100, 8, "\r\n--XyY");
  std::string body = Body("XyZ", {"Content-Disposition: form-data; name=\"content\"; filename=\"a.bin\"\r\n\r\n" + file});
  for (size_t step : {1u, 4096u}) {
    auto form = ParseMultipart(Source(body, step), "XyZ", {.temp_dir = dir.path(), .files_in_memory = true});
    ASSERT_TRUE(form) << form.error().Message();
    const FormFile* f = (*form)->File("content");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->path.empty());
    EXPECT_EQ(f->size, file.size());
    EXPECT_EQ(f->ReadAll().value_or(""), file);
    // Checked while the form is still alive, since a file removed along with the form would go
    // unnoticed afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// The file parts in the order the body carries them, across fields.
TEST(Multipart, FilePartsKeepTheirOrder) {
  testing::TempDir dir;
  // The file argument serves as both file name and content, so a name in the result identifies its
  // part.
  auto part = [](std::string_view field, std::string_view file) {
    return util::Sprintf("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n\r\n%s", field, file, file);
  };
  std::string body = Body("B", {part("b", "1"), "Content-Disposition: form-data; name=\"v\"\r\n\r\nvalue",
                                part("a", "2"), part("b", "3")});
  auto form = ParseMultipart(Source(body, 4096), "B", {.temp_dir = dir.path()});
  ASSERT_TRUE(form) << form.error().Message();
  std::vector<std::string> files;
  // Each entry pairs a field name with an index into that field's own list, which is how the two
  // files of "b" can stand on either side of the one of "a". The plain value "v" has no entry.
  for (const auto& [field, i] : (*form)->file_order) files.push_back(field + ":" + (*form)->files.at(field)[i].filename);
  EXPECT_EQ(files, (std::vector<std::string>{"b:1", "a:2", "b:3"}));
}

// Malformed bodies must fail with 400 and bodies over a limit with 413, both as an HTTPError. The
// size cases use 5000 bytes against limits of 1000 and 100, and the count case two parts against a
// limit of one.
TEST(Multipart, MalformedAndOverLimit) {
  testing::TempDir dir;
  struct Case {
    std::string name, body;
    MultipartLimits limits;
    int code;
  };
  std::string file_part = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + std::string(5000, 'x');
  std::vector<Case> cases = {
      {"no boundary at all", "just text", {}, 400},
      {"truncated part", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end", {}, 400},
      {"bad header line", Body("B", {"no colon here\r\n\r\nv"}), {}, 400},
      {"garbage after boundary", "--Bxx\r\n", {}, 400},
      {"file too large", Body("B", {file_part}), {.max_file_bytes = 1000}, 413},
      {"values too large",
       Body("B", {"Content-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(5000, 'v')}),
       {.max_value_bytes = 100},
       413},
      {"too many parts",
       Body("B", {"Content-Disposition: form-data; name=\"a\"\r\n\r\n1",
                  "Content-Disposition: form-data; name=\"b\"\r\n\r\n2"}),
       {.max_parts = 1},
       413},
  };
  // The reference is not const because each case's limits get the temporary directory here. All
  // cases share it, so the single emptiness check after the loop covers every failure, including
  // the file cut off at its limit.
  for (auto& tc : cases) {
    tc.limits.temp_dir = dir.path();
    auto form = ParseMultipart(Source(tc.body, 100), "B", tc.limits);
    ASSERT_FALSE(form) << tc.name;
    // As gives null when the error is of another type, so the pointer is asserted before Code is
    // read.
    auto* he = form.error().As<webctx::HTTPError>();
    ASSERT_NE(he, nullptr) << tc.name << ": " << form.error().Message();
    EXPECT_EQ(he->Code(), tc.code) << tc.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no temporary file stays after a failure";
  // A quoted boundary may contain a space, and the quotes are not part of it. Another content type
  // gives no boundary at all.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(MultipartBoundary("application/json"));
}

// Shows that the form belongs to its request: the uploaded file can be read while c exists and is
// gone from disk once c is destroyed.
TEST(Multipart, RequestFormLivesWithTheRequest) {
  std::string body = Body("b1", {"Content-Disposition: form-data; name=\"tenantID\"\r\n\r\nshared",
                                 "Content-Disposition: form-data; name=\"content\"; filename=\"f.txt\"\r\n\r\nhello"});
  std::filesystem::path path;
  {
    MemoryContext c({.method = "POST",
                     .target = "/up",
                     .headers = {{"Content-Type", "multipart/form-data; boundary=b1"}},
                     .body = body});
    EXPECT_EQ(FormValue(c, "tenantID"), "shared");
    auto f = FormFileOf(c, "content");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->ReadAll().value_or(""), "hello");
    // The path is copied out because the FormFile goes away with c at the end of the block.
    path = (*f)->path;
    EXPECT_FALSE(FormFileOf(c, "missing"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // In an urlencoded body "+" decodes to a space and "%41" to "A". The field b is absent from the
  // body, so its value comes from the query string of the target.
  MemoryContext u({.method = "POST",
                   .target = "/f?b=q",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = "a=1+2&c=%41"});
  EXPECT_EQ(FormValue(u, "a"), "1 2");
  EXPECT_EQ(FormValue(u, "c"), "A");
  EXPECT_EQ(FormValue(u, "b"), "q");
}

// A form that fails on a limit is answered 413 naming the limit, and keeps
// failing so for the request's later reads (the body has gone); one that
// is malformed or missing is left to its route.
TEST(Multipart, FormsRefusedForHowTheRequestCame) {
  const std::string two = Body("b1", {"Content-Disposition: form-data; name=\"a\"\r\n\r\n1",
                                      "Content-Disposition: form-data; name=\"content\"; filename=\"f\"\r\n\r\nx"});
  // A limit of 0 is a real limit and does not mean unlimited: the single byte "1" of field a
  // already goes over it.
  const struct {
    std::string name, type, body;
    MultipartLimits limits;
    int status;  // 0: left to the route
    std::string message;
  } cases[] = {
      {"more parts than the limit",
       "multipart/form-data; boundary=b1",
       two,
       {.max_parts = 1},
       413,
       "multipart: more than 1 parts"},
      {"a part's head over the limit",
       "multipart/form-data; boundary=b1",
       two,
       {.max_part_header_bytes = 16},
       413,
       "multipart: part headers over 16 bytes"},
      {"values over the limit",
       "multipart/form-data; boundary=b1",
       two,
       {.max_value_bytes = 0},
       413,
       "multipart: form values over 0 bytes in all"},
      {"a malformed form", "multipart/form-data; boundary=b1", "--b1\r\nno colon\r\n\r\nx", {}, 0, ""},
      {"no form at all", "application/json", "{}", {}, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryContext c({.method = "POST", .target = "/up", .headers = {{"Content-Type", tc.type}}, .body = tc.body});
    auto form = MultipartForm(c, tc.limits);
    ASSERT_FALSE(form);
    // The result is optional. Empty means that the route must answer for itself; otherwise it
    // holds the Status of sending the reply, and c already carries the 413.
    auto refused = RefuseUnreadForm(c, form.error());
    EXPECT_EQ(refused.has_value(), tc.status != 0);
    if (refused) {
      EXPECT_TRUE(*refused);
      EXPECT_EQ(c.ResponseStatus(), tc.status);
      EXPECT_THAT(c.Body(), ::testing::HasSubstr("\"message\":\"" + tc.message + "\""));
    }
    // A later read, with the default limits, meets the same failure.
    auto again = FormFileOf(c, "content");
    ASSERT_FALSE(again);
    // The repeated message still names the case's own limit, such as "more than 1 parts", although
    // this read passed no limits; the error must be the one kept from the first read.
    EXPECT_EQ(again.error().Message(), form.error().Message());
  }
}

TEST(StaticFiles, EmbeddedWithValidatorsRangesAndFallback) {
  // The prefix given to EmbeddedFiles replaces the leading slash of the request path, so
  // "/app.0123abcd.js" finds the second resource.
  util::resources::Register("webtest/ui/index.html", "<!doctype html><title>ui</title>");
  util::resources::Register("webtest/ui/app.0123abcd.js", "console.log('0123456789');");
  App app;
  app.GET("/*", EmbeddedFiles("webtest/ui", {.fallback = "index.html", .cache_control = [](std::string_view p) {
                                               return std::string(p.ends_with(".js") ? "max-age=31536000" : "no-cache");
                                             }}));
  MemoryContext js("GET", "/app.0123abcd.js");
  app.Serve(js);
  EXPECT_EQ(js.ResponseStatus(), 200);
  EXPECT_EQ(js.Body(), "console.log('0123456789');");
  EXPECT_EQ(js.SentHeaders().Get("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.SentHeaders().Get("Cache-Control").value_or(""), "max-age=31536000");
  // Taken from a real reply, because the If-None-Match case in the table must send back the
  // current validator to get its 304.
  std::string etag(js.SentHeaders().Get("ETag").value_or(""));
  ASSERT_EQ(etag.size(), 26u);

  struct Case {
    std::string target;
    webctx::Headers headers;
    int status;
    std::string body;
  };
  // The script is 26 bytes long: 13 before the digits, 10 digits and 3 after them. Hence 13-22,
  // inclusive at both ends, selects the digits, -3 the last three bytes, and 500- lies past the
  // end and gives 416. An unknown path gets the fallback page, but one that climbs out of the root
  // gets 404.
  std::vector<Case> cases = {
      {"/app.0123abcd.js", {{"If-None-Match", etag}}, 304, ""},
      {"/app.0123abcd.js", {{"If-None-Match", "\"other\""}}, 200, "console.log('0123456789');"},
      {"/app.0123abcd.js", {{"Range", "bytes=13-22"}}, 206, "0123456789"},
      {"/app.0123abcd.js", {{"Range", "bytes=-3"}}, 206, "');"},
      {"/app.0123abcd.js", {{"Range", "bytes=500-"}}, 416, ""},
      {"/views/sensors", {}, 200, "<!doctype html><title>ui</title>"},
      {"/", {}, 200, "<!doctype html><title>ui</title>"},
      {"/../../secret", {}, 404, ""},
  };
  for (const auto& tc : cases) {
    MemoryContext c({.method = "GET", .target = tc.target, .headers = tc.headers});
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.target;
    // An empty body in the table means "not compared", so the 304, 416 and 404 cases check the
    // status alone.
    if (!tc.body.empty()) {
      EXPECT_EQ(c.Body(), tc.body) << tc.target;
    }
  }
  // The extension is matched without regard to case, and a name without one falls back to the
  // generic binary type.
  EXPECT_EQ(ContentTypeByExtension("a/B.PNG"), "image/png");
  EXPECT_EQ(ContentTypeByExtension("noext"), "application/octet-stream");
}

// Sends an archive over a real connection while it is being produced, then lets unzip judge the
// bytes received.
TEST(StaticFiles, ZipStreamIsAValidArchive) {
  TAVRIN_REQUIRE_PROGRAM("unzip");
  vxsync::IoPool io(2);
  io.Start();
  App app;
  app.GET("/logs.zip", [](Context& c) -> util::Status {
    ZipStream z(c);
    auto now = std::chrono::system_clock::now();
    if (auto st = z.AddBytes("audit_log.json", now, "{\"a\":1}\n"); !st) return st;
    // 3 MiB made piece by piece, never whole in memory.
    size_t left = 3 << 20;
    // The generator state lives outside the callback and is captured by reference, so the bytes
    // continue from one call to the next. Unsigned arithmetic wraps by definition. The first step
    // gives 1103527590, and its bits 16 to 23 make the byte 198.
    uint32_t seed = 1;
    if (auto st = z.Add("big.bin", now,
                        [&](std::span<char> buf) -> util::Result<size_t> {
                          // Once left reaches 0 this returns 0, which ends the entry.
                          size_t n = std::min(buf.size(), left);
                          for (size_t i = 0; i < n; ++i)
                            buf[i] = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
                          left -= n;
                          return n;
                        });
        !st)
      return st;
    // Must come after the last entry: a zip archive ends with its central directory, and unzip
    // needs that to find the entries.
    return z.Finish();
  });
  Server srv(io, app.AsHandler());
  // Port 0 lets the system choose a free port, so the URL below has to be built from the
  // listener's address.
  auto l = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto r = Fetch(io, "GET", "http://" + l->Address() + "/logs.zip");
  ASSERT_TRUE(r) << r.error().Message();
  // The archive's length is unknown when the headers go out, so the reply cannot declare one and
  // is chunked.
  EXPECT_EQ(r->headers.Get("Transfer-Encoding").value_or(""), "chunked");
  testing::TempDir dir;
  auto zip = dir.Write("logs.zip", r->body);
  // The -t option unpacks every entry in memory and checks its CRC, so damaged content is caught
  // as well as a damaged directory.
  testing::ChildProcess p({.args = {"unzip", "-t", zip.string()}});
  EXPECT_EQ(p.Wait(), 0) << p.Stdout() << p.Stderr();
  EXPECT_THAT(p.Stdout(), HasSubstr("No errors detected"));
  srv.Close();
}

// Runs the three middlewares as one chain. The first GET obtains a token cookie, and the POST
// cases then vary the cookie, header token and body to reach each refusal.
TEST(Middleware, CSRFRequestIDAndBodyLimit) {
  App app;
  app.Use(RequestID());
  app.Use(CSRF({.header = "X-CSRFToken",
                .cookie_name = "csrftoken",
                .cookie_max_age = std::chrono::seconds(3600),
                .cookie_secure = true,
                .cookie_same_site = SameSite::Strict}));
  app.Use(BodyLimit("8B"));
  app.Any("/x", [](Context& c) -> util::Status {
    // A body with no declared length can only be found too long while it is read, so the handler
    // reads it and passes the error on; that is how the nine-byte case becomes a 413.
    auto body = c.ReadAllBody();
    if (!body) return std::unexpected(body.error());
    // Dereferenced without a check, which relies on the CSRF middleware having stored the token
    // before the handler runs.
    return c.String(200, *(c.Get<std::string>("csrf")));
  });
  MemoryContext get("GET", "/x");
  app.Serve(get);
  EXPECT_EQ(get.ResponseStatus(), 200);
  std::string cookie(get.SentHeaders().Get("Set-Cookie").value_or(""));
  EXPECT_THAT(cookie, ::testing::MatchesRegex(
                          "csrftoken=[A-Za-z]{32}; Path=/; Expires=.*; Max-Age=3600; Secure; SameSite=Strict"));
  EXPECT_EQ(std::string(get.SentHeaders().Get("X-Request-Id").value_or("")).size(), 32u);
  // The handlers after it see the same ID as the reply carries.
  ASSERT_NE(get.Get<std::string>(kRequestIDKey), nullptr);
  // The fallback "-" differs from an empty string, so a missing header cannot match an empty ID.
  EXPECT_EQ(*get.Get<std::string>(kRequestIDKey), get.SentHeaders().Get("X-Request-Id").value_or("-"));
  EXPECT_EQ(get.SentHeaders().Get("Vary").value_or(""), "Cookie");

  struct Case {
    std::string method;
    webctx::Headers headers;
    std::string body;
    int status;
  };
  // A POST passes only when the header token equals the cookie's: a missing one gives 400 and a
  // different one 403. The limit of 8 bytes is inclusive, so "12345678" passes and "123456789"
  // does not.
  std::vector<Case> cases = {
      {"POST", {{"Cookie", "csrftoken=tok"}}, "", 400},
      {"POST", {{"Cookie", "csrftoken=tok"}, {"X-CSRFToken", "other"}}, "", 403},
      {"POST", {{"Cookie", "csrftoken=tok"}, {"X-CSRFToken", "tok"}}, "", 200},
      {"POST", {{"Cookie", "csrftoken=tok"}, {"X-CSRFToken", "tok"}, {"Content-Length", "100"}}, "", 413},
      {"POST", {{"Cookie", "csrftoken=tok"}, {"X-CSRFToken", "tok"}}, "123456789", 413},  // no declared length
      {"POST", {{"Cookie", "csrftoken=tok"}, {"X-CSRFToken", "tok"}, {"X-Request-Id", "given"}}, "12345678", 200},
  };
  for (const auto& tc : cases) {
    MemoryContext c({.method = tc.method, .target = "/x", .headers = tc.headers, .body = tc.body});
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << c.Body();
  }
  MemoryContext given({.method = "GET", .target = "/x", .headers = {{"X-Request-Id", "abc"}}});
  app.Serve(given);
  EXPECT_EQ(given.SentHeaders().Get("X-Request-Id").value_or(""), "abc");
  ASSERT_NE(given.Get<std::string>(kRequestIDKey), nullptr);
  EXPECT_EQ(*given.Get<std::string>(kRequestIDKey), "abc");

  // Suffixes are binary: 10M is 10 * 1048576 = 10485760 bytes. A bad size makes BodyLimit throw
  // when the middleware is built, before any request is served.
  EXPECT_EQ(ParseByteSize("10M").value_or(0), 10u << 20);
  EXPECT_EQ(ParseByteSize("100B").value_or(0), 100u);
  EXPECT_FALSE(ParseByteSize("10X"));
  EXPECT_THROW(BodyLimit("lots"), std::invalid_argument);
  // Codings compare without regard to case, and a weight of q=0 refuses gzip even though it is
  // listed.
  EXPECT_TRUE(AcceptsGzip("deflate, gzip;q=0.5"));
  EXPECT_TRUE(AcceptsGzip("GZIP"));
  EXPECT_FALSE(AcceptsGzip("gzip;q=0, deflate"));
  EXPECT_FALSE(AcceptsGzip("identity"));
  auto m = ContentTypeMatcher({"*json*"});
  EXPECT_TRUE(m(200, {{"Content-Type", "application/vnd.api+json"}}));
  EXPECT_FALSE(m(200, {{"Content-Type", "text/html"}}));
  EXPECT_FALSE(m(200, {}));
}

// Every attribute in its place; the expiry is the date max_age from now
// (whichever second the call began or ended in), formatted as HTTP dates are.
TEST(Middleware, SetCookieValuesInEveryForm) {
  // Formats like "Thu, 01 Jan 1970 00:00:00 GMT" for 0. The day and month names follow the C
  // locale, so the test depends on the process not having changed it.
  auto date = [](time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    return std::string(buf, strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
  };
  struct Case {
    CookieSpec spec;
    std::string before_expires, after_expires;  // the whole value when there is no expiry
  };
  // An absent max_age writes no expiry at all, while a max_age of 0 still writes both Expires and
  // Max-Age=0, which tells a browser to drop the cookie.
  std::vector<Case> cases = {
      {{.name = "a", .value = "b"}, "a=b", ""},
      {{.name = "a", .value = ""}, "a=", ""},
      {{.name = "s", .value = "v", .path = "/p", .domain = "example.test", .http_only = true}, "s=v; Path=/p; Domain=example.test; HttpOnly", ""},
      {{.name = "csrftoken", .value = "tok", .path = "/", .max_age = std::chrono::seconds(3600), .secure = true,
        .same_site = SameSite::Strict},
       "csrftoken=tok; Path=/; Expires=", "; Max-Age=3600; Secure; SameSite=Strict"},
      {{.name = "gone", .value = "x", .max_age = std::chrono::seconds(0), .same_site = SameSite::Lax}, "gone=x; Expires=",
       "; Max-Age=0; SameSite=Lax"},
      {{.name = "n", .value = "1", .max_age = std::chrono::seconds(86400), .secure = true, .http_only = true,
        .same_site = SameSite::None},
       "n=1; Expires=", "; Max-Age=86400; HttpOnly; Secure; SameSite=None"},
  };
  for (const auto& tc : cases) {
    // Twice, so that a date kept from the first call serves the second.
    for (int round = 0; round < 2; ++round) {
      const time_t before = ::time(nullptr);
      const std::string got = FormatSetCookie(tc.spec);
      const time_t after = ::time(nullptr);
      if (!tc.spec.max_age) {
        EXPECT_EQ(got, tc.before_expires);
        continue;
      }
      const time_t age = tc.spec.max_age->count();
      // If the clock reads 1000 before the call and 1001 after it, an age of 3600 allows the dates
      // for 4600 and 4601.
      EXPECT_THAT(got, ::testing::AnyOf(tc.before_expires + date(before + age) + tc.after_expires,
                                        tc.before_expires + date(after + age) + tc.after_expires));
    }
  }
}

// Tokens are drawn from buffered secure random bytes: letters only, never
// handed out twice, whether by two threads or by a forked child and its
// parent (which hold copies of the same buffer).
TEST(Middleware, RandomLettersAreNeverHandedOutTwice) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Alternating lengths make successive draws start at uneven places in the buffer. Even the
    // 7-letter tokens have 52^7, about 10^12, possible values, so a chance repeat among 100 of
    // them is negligible.
    auto t = RandomLetters(i % 2 ? 32 : 7);
    ASSERT_EQ(t.size(), i % 2 ? 32u : 7u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::string other;
  // Joined at once, so other is fully written before it is compared.
  std::thread([&] { other = RandomLetters(32); }).join();
  EXPECT_EQ(seen.count(other), 0u);

  (void)RandomLetters(32);  // the buffer holds bytes not yet handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers copied from the parent.
  if (child == 0) {
    const std::string t = RandomLetters(32);
    (void)!::write(fds[1], t.data(), t.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string mine = RandomLetters(32);
  std::string theirs(32, '\0');
  // The parent has closed its own write end, so a child that died early would give end of file
  // here and not a hang. A pipe write as small as 32 bytes is atomic, so one read gets the whole
  // token.
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(mine, theirs);
}

TEST(StaticFiles, DetectContentTypeAfterTheWHATWGRules) {
  using namespace std::string_literals;
  struct Case {
    std::string name, data, want;
  };
  // The s suffix keeps NUL bytes, at which a plain literal would be cut: the gzip sample without
  // it arrives as three bytes, still enough for its signature. Some literals are split because a
  // hex escape swallows any hex digits after it, as "\x01def" would. The MP4 sample's first box
  // declares 0x18 = 24 bytes, exactly its length.
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype after blanks", "\n\t <!doctype HTML><p>x", "text/html; charset=utf-8"},
      {"a tag needs its end", "<htmlx>", "text/plain; charset=utf-8"},
      {"a paragraph", "<P>hello", "text/html; charset=utf-8"},
      {"a comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"XML", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"PDF", "%PDF-1.7", "application/pdf"},
      {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16 BE", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"UTF-8 BOM", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"GIF", "GIF89a...", "image/gif"},
      {"WebP", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"PNG", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"JPEG", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"WAVE", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"MP3", "ID3\x03", "audio/mpeg"},
      {"MP4", "\x00\x00\x00\x18" "ftypmp42" "\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
      {"WOFF2", "wOF2\x00\x01"s, "font/woff2"},
      {"TrueType", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"gzip", "\x1f\x8b\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"JSON is text", "{\"a\": 1}", "text/plain; charset=utf-8"},
      {"a binary byte", "abc\x01" "def", "application/octet-stream"},
      {"escape is text", "abc\x1b[0m", "text/plain; charset=utf-8"},
  };
  for (const auto& k : cases) EXPECT_EQ(DetectContentType(k.data), k.want) << k.name;
}

}  // namespace
}  // namespace tavrin::web
