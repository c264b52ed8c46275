/*
 * Decodes "http-headers" blocks, computes the headers for a run mode and compares them with what a
 * request served through the middleware receives. The main table goes the whole way from JSON to
 * response, so the defaults, the order of the sets and the joining of spellings are tested as one
 * path. PopulateHeaders has to run before a request is served, because it fills the set that the
 * middleware adds. FrameOptionsFor has a table of its own, since it needs only a list of policies.
 */
#include "xss/xss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::xss {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A failed decode is reported with its text but does not stop the test; the caller then works with
// whatever was filled in. The block "{}" configures nothing, so the defaults alone show up later.
HardeningHeaders FromJSON(const std::string& text) {
  HardeningHeaders h;
  EXPECT_TRUE(vxjson::Decode(text, h)) << text;
  return h;
}

// The response headers of one request through the middleware.
webctx::Headers Served(const HardeningHeaders& h, bool dev, webctx::Headers request = {}) {
  // The handler answers without setting a header itself, so a case sees the middleware's work and
  // not the handler's.
  webctx::testsupport::MemoryContext c(
      webctx::testsupport::MemoryContext::Request{.method = "GET", .target = "/x", .headers = std::move(request)});
  (void)h.AddResponseHeaders(dev)([](webctx::Context& r) { return r.NoContent(204); })(c);
  return c.ResponseHeaders();
}

// Copies the values into strings of its own, so the result does not depend on the headers it was
// read from. A header that is absent gives an empty list, which is how the tables express "not
// sent".
std::vector<std::string> Values(const webctx::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : h.Values(name)) out.emplace_back(v);
  return out;
}

// A case lists only the headers it is about; others in the response are not looked at.
TEST(PopulateHeaders, ModesAndOverrides) {
  struct Case {
    std::string name, block;
    bool https, dev;
    std::map<std::string, std::vector<std::string>> want;  // empty list: absent
  };
  const std::string csp(kProdContentSecurityPolicy);
  // Two cases turn on exact names. "X-XSS-Protection" with an empty list is an existing entry, so
  // the default is not added and no value is sent. "cache-control" is a different key from
  // "Cache-Control", so the default is added as well, and the canonical name then carries both
  // values.
  const std::vector<Case> cases = {
      {"production over HTTPS",
       "{}",
       true,
       false,
       {{"Cache-Control", {"no-cache, no-store, max-age=0"}},
        {"Expires", {"0"}},
        {"X-Tavrin-API-Compatibility", {"max=1;min=1"}},
        {"X-Xss-Protection", {"0"}},
        {"Referrer-Policy", {"no-referrer"}},
        {"Content-Security-Policy", {csp}},
        {"X-Frame-Options", {"DENY"}},
        {"X-Content-Type-Options", {"nosniff"}},
        {"Strict-Transport-Security", {"max-age=16070400; includeSubDomains"}},
        {"X-Development-Mode", {}},
        {"Access-Control-Allow-Credentials", {}}}},
      {"plain HTTP: no HSTS",
       "{}",
       false,
       false,
       {{"Strict-Transport-Security", {}}, {"X-Frame-Options", {"DENY"}}}},
      {"the frame options follow a configured policy",
       R"({"prod": {"Content-Security-Policy": ["default-src 'self'; frame-ancestors 'self'"]}})",
       true,
       false,
       {{"X-Frame-Options", {"SAMEORIGIN"}}}},
      {"and the additional policy that replaces it",
       R"({"prod-additional": {"Content-Security-Policy": ["frame-ancestors https://portal.example"]}})",
       true,
       false,
       {{"X-Frame-Options", {}}, {"Content-Security-Policy", {"frame-ancestors https://portal.example"}}}},
      {"configured frame options stay",
       R"({"prod": {"X-Frame-Options": ["sameorigin"]}})",
       true,
       false,
       {{"X-Frame-Options", {"sameorigin"}}, {"Content-Security-Policy", {csp}}}},
      {"an empty list removes the header",
       R"({"all": {"X-XSS-Protection": []}})",
       true,
       false,
       {{"X-Xss-Protection", {}}, {"Expires", {"0"}}}},
      {"additional replaces the value",
       R"({"all-additional": {"Cache-Control": ["no-store"]}})",
       true,
       false,
       {{"Cache-Control", {"no-store"}}}},
      {"another spelling keeps the default beside it",
       R"({"all": {"cache-control": ["private"]}})",
       true,
       false,
       {{"Cache-Control", {"no-cache, no-store, max-age=0", "private"}}}},
      {"development",
       "{}",
       true,
       true,
       {{"X-Development-Mode", {"1"}},
        {"Access-Control-Allow-Credentials", {"true"}},
        {"Access-Control-Allow-Methods", {"GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS"}},
        {"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}},
        {"Content-Security-Policy", {}},
        {"X-Frame-Options", {}}}},
      {"a configured Vary replaces all three", R"({"dev": {"Vary": ["Origin"]}})", false, true, {{"Vary", {"Origin"}}}},
      {"the http set applies without HTTPS only",
       R"({"http": {"X-Plain": ["1"]}, "https-additional": {"X-Secure": ["1"]}})",
       false,
       false,
       {{"X-Plain", {"1"}}, {"X-Secure", {}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto h = FromJSON(k.block);
    // The configured block has to be decoded first: defaults go only into names that are still
    // missing, and the frame options are derived from the policy that ends up in force.
    h.PopulateHeaders(k.https, k.dev);
    auto got = Served(h, k.dev);
    for (const auto& [name, values] : k.want) {
      auto v = Values(got, name);
      // Both sides are sorted because the order of values is not under test. Duplicates survive
      // the sort, so a value sent twice still fails the comparison.
      std::sort(v.begin(), v.end());
      auto w = values;
      std::sort(w.begin(), w.end());
      EXPECT_EQ(v, w) << name;
    }
  }
}

// An empty optional means that no "X-Frame-Options" should be sent. The last case shows that
// directive names are compared whole: "x-frame-ancestors" is some other directive, so the policy
// counts as naming no ancestors and gives "SAMEORIGIN".
TEST(FrameOptionsFor, AgreesWithFrameAncestors) {
  struct Case {
    std::vector<std::string> policies;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{std::string(kProdContentSecurityPolicy)}, "DENY"},
      {{"frame-ancestors 'NONE'"}, "DENY"},
      {{"frame-ancestors"}, "DENY"},  // no source at all allows none
      {{"default-src 'self';frame-ancestors  'self' ; script-src 'self'"}, "SAMEORIGIN"},
      {{"default-src 'self'"}, "SAMEORIGIN"},
      {{}, "SAMEORIGIN"},
      {{"frame-ancestors 'self' https://portal.example"}, std::nullopt},
      {{"frame-ancestors https://portal.example"}, std::nullopt},
      // Both policies are enforced: the stricter one decides.
      {{"frame-ancestors https://portal.example", "frame-ancestors 'none'"}, "DENY"},
      {{"frame-ancestors https://portal.example", "frame-ancestors 'self'"}, "SAMEORIGIN"},
      // Only a policy's first frame-ancestors counts.
      {{"frame-ancestors 'self'; frame-ancestors 'none'"}, "SAMEORIGIN"},
      {{"x-frame-ancestors 'none'"}, "SAMEORIGIN"},
  };
  for (const auto& k : cases) {
    // back() on an empty vector is undefined, so the case without policies gets a label of its
    // own.
    SCOPED_TRACE(k.policies.empty() ? std::string("(none)") : k.policies.back());
    EXPECT_EQ(FrameOptionsFor(k.policies), k.want);
  }
}

// Plain HTTP in production uses neither the "dev" nor the "https" set, yet both are filled. Only
// headersToAdd depends on the mode, which is why the last check finds no HSTS there.
TEST(PopulateHeaders, EverySetGetsItsDefaultsWhateverTheMode) {
  HardeningHeaders h;
  h.PopulateHeaders(false, false);
  EXPECT_EQ(h.DevRunConfigHeaders.at("X-Development-Mode"), std::vector<std::string>{"1"});
  EXPECT_EQ(h.HTTPSRunConfigHeaders.count("Strict-Transport-Security"), 1u);
  EXPECT_FALSE(h.headersToAdd.contains("Strict-Transport-Security"));
}

TEST(AddResponseHeaders, DevelopmentEchoesOriginAndRequestedHeaders) {
  HardeningHeaders h;
  h.PopulateHeaders(true, true);
  auto got = Served(h, true, {{"Origin", "https://ui.example"}, {"Access-Control-Request-Headers", "X-CSRFToken"}});
  EXPECT_THAT(Values(got, "Access-Control-Allow-Origin"), ElementsAre("https://ui.example"));
  EXPECT_THAT(Values(got, "Access-Control-Allow-Headers"), ElementsAre("X-CSRFToken"));
  EXPECT_THAT(Values(got, "Content-Security-Policy"), IsEmpty());
  // Production never echoes.
  HardeningHeaders p;
  // The request does carry an "Origin", so an empty result shows that the mode, not a missing
  // request header, prevents the echo.
  p.PopulateHeaders(true, false);
  EXPECT_THAT(Values(Served(p, false, {{"Origin", "https://evil.example"}}), "Access-Control-Allow-Origin"), IsEmpty());
}

TEST(AddResponseHeaders, AddedNotSetSoHandlersMayReplace) {
  HardeningHeaders h;
  h.PopulateHeaders(true, false);
  webctx::testsupport::MemoryContext c(webctx::testsupport::MemoryContext::Request{.method = "GET", .target = "/"});
  (void)h.AddResponseHeaders(false)([](webctx::Context& r) {
    // Set replaces the default that the middleware added before the handler ran. Were the headers
    // added after the handler, the default would appear as a second "Cache-Control" value.
    r.ResponseHeaders().Set("Cache-Control", "max-age=31536000");
    r.ResponseHeaders().Add("Vary", "Accept-Encoding");
    return r.NoContent(204);
  })(c);
  EXPECT_THAT(Values(c.ResponseHeaders(), "Cache-Control"), UnorderedElementsAre("max-age=31536000"));
}

}  // namespace
}  // namespace tavrin::xss
