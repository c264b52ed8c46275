/*
 * Checks the rewriter from the outside, through Rewrite and RewriteFromHostname, and the CIDR
 * blocks its host tests rest on. The tables pair an input with the exact text expected, so they
 * also fix what is dropped, decoded or left alone. An in-memory context supplies the caller's host
 * in the tests whose result may depend on it; the others pass a null context.
 */
#include "lib/httpforwarder/urlrewrite.h"

#include <gtest/gtest.h>

#include "lib/webctx/testsupport/memorycontext.h"
#include "lib/webctx/webctx.h"

namespace tavrin::httpforwarder {
namespace {

// The base path carries the ":uid" placeholder that kParams fills in, and the port rewrite is off.
URLRewrite Forwarder(std::string host = "tavrin.example:8443") {
  BaseLocationURL base{"https", std::move(host), "/tavrin/v1/sensor/instance/:uid"};
  return NewURLRewrite(base, false);
}

const URLRewrite::Params kParams = {{":uid", "S1"}};

TEST(URLRewrite, ForwarderTable) {
  // The base as it looks once ":uid" has become "S1"; each rewritten case is this text followed by
  // the sensor's path and query.
  const std::string p = "https://tavrin.example:8443/tavrin/v1/sensor/instance/S1";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/api/system/status?x=1", p + "/api/system/status?x=1"},
      {"http://127.0.0.1:8443/api/x", p + "/api/x"},
      {"http://127.9.9.9/api/x", p + "/api/x"},
      {"http://[::1]:80/api/x", p + "/api/x"},
      {"http://10.1.2.3/a", p + "/a"},
      {"http://172.31.0.1/a", p + "/a"},
      {"http://192.168.1.1/a", p + "/a"},
      {"http://169.254.1.1/a", p + "/a"},
      {"http://[fe80::1]/a", p + "/a"},
      {"http://[fd00::5]:9/a", p + "/a"},
      {"http://[::ffff:10.0.0.1]/a", p + "/a"},
      {"http://LocalHost/a", p + "/a"},
      {"https://SensorAPI:443/a?b=c", p + "/a?b=c"},
      {"http://user:pw@127.0.0.1/a#frag", p + "/a"},  // user information and fragment dropped
      {"http://127.0.0.1/a%20b", p + "/a b"},         // path written unescaped
      {"http://172.32.0.1/a", "http://172.32.0.1/a"},
      {"http://8.8.8.8/a", "http://8.8.8.8/a"},
      {"http://[2001:db8::1]/a", "http://[2001:db8::1]/a"},
      {"http://example.com/a", "http://example.com/a"},
      {"http://127.0.0.1/a\x01", "http://127.0.0.1/a\x01"},  // does not parse
      {"", ""},
  };
  auto rw = Forwarder();
  // A null context is enough because this base has a host, so the caller's is not read.
  for (const auto& c : cases) EXPECT_EQ(rw.Rewrite(nullptr, c.in, kParams), c.want) << c.in;
  // Without a base nothing changes.
  EXPECT_EQ(URLRewrite().Rewrite(nullptr, "/a", kParams), "/a");
}

TEST(URLRewrite, FlagsSwitchTestsOff) {
  BaseLocationURL base{"https", "h", "/p"};
  // One test stays on, so each unchanged result below shows that its own flag is obeyed: private
  // address, localhost and empty host.
  URLRewriteOptions only_loopback{
      .rewritePrivate = false, .rewriteLoopback = true, .rewriteLocalhost = false, .rewriteEmpty = false};
  URLRewrite rw(base, only_loopback);
  EXPECT_EQ(rw.Rewrite(nullptr, "http://127.0.0.1/a", {}), "https://h/p/a");
  EXPECT_EQ(rw.Rewrite(nullptr, "http://10.0.0.1/a", {}), "http://10.0.0.1/a");
  EXPECT_EQ(rw.Rewrite(nullptr, "http://localhost/a", {}), "http://localhost/a");
  EXPECT_EQ(rw.Rewrite(nullptr, "/a", {}), "/a");
}

TEST(URLRewrite, KnownHostWithPortRewrite) {
  BaseLocationURL base{"https", "tavrin.example:8443", "/t/:uid"};
  // Lends only its options to the table; every case builds its own rewriter because the base host
  // varies.
  auto rw = NewURLRewrite(base, true);
  struct Case {
    std::string inbound_host, base_host, want;
  };
  // The first three cases take the caller's name with the base's port 8443, whatever port the
  // caller used. The last two show the marker texts: a base without a port, and an inbound host
  // with too many colons.
  const Case cases[] = {
      {"caller.example:443", "tavrin.example:8443", "https://caller.example:8443/t/S1/x"},
      {"caller.example", "tavrin.example:8443", "https://caller.example:8443/t/S1/x"},
      {"[2001:db8::2]:443", "tavrin.example:8443", "https://[2001:db8::2]:8443/t/S1/x"},
      {"caller.example:443", "tavrin.example", "https://caller.example:<port>/t/S1/x"},
      {"a:b:c", "tavrin.example:8443", "https://<tavrin-host>:8443/t/S1/x"},
  };
  for (const auto& c : cases) {
    webctx::testsupport::MemoryContext ctx(webctx::testsupport::MemoryContext::Request{.host = c.inbound_host});
    URLRewrite r(BaseLocationURL{"https", c.base_host, "/t/:uid"}, rw.options());
    // The location and the known host differ in letter case, and the location has a port. Neither
    // prevents the match, and port 99 does not reach the result.
    EXPECT_EQ(r.RewriteFromHostname(&ctx, "http://Sensor-7.local:99/x", kParams, "sensor-7.local"), c.want)
        << c.inbound_host << " " << c.base_host;
  }
  // Without the known host the name is not rewritten.
  webctx::testsupport::MemoryContext ctx(webctx::testsupport::MemoryContext::Request{.host = "caller.example"});
  // The port flag is on here, yet it does nothing by itself: Rewrite has no known host, and the
  // name passes no other test.
  EXPECT_EQ(rw.Rewrite(&ctx, "http://sensor-7.local/x", kParams), "http://sensor-7.local/x");
  // Without the port flag the known host rewrites onto the base host.
  EXPECT_EQ(Forwarder().RewriteFromHostname(&ctx, "http://sensor-7.local/x", kParams, "sensor-7.local"),
            "https://tavrin.example:8443/tavrin/v1/sensor/instance/S1/x");
}

TEST(URLRewrite, BaseWithoutHostTakesTheCallersHost) {
  auto rw = NewURLRewrite(BaseLocationURL{"https", "", "/t/:uid"}, false);
  webctx::testsupport::MemoryContext ctx(webctx::testsupport::MemoryContext::Request{.host = "caller.example:9443"});
  // Here the caller's own port 9443 is kept, unlike in the known host case, where the base's port
  // replaces it.
  EXPECT_EQ(rw.Rewrite(&ctx, "http://127.0.0.1/x", kParams), "https://caller.example:9443/t/S1/x");
  // Without a context there is no host to insert, which leaves three slashes in a row.
  EXPECT_EQ(rw.Rewrite(nullptr, "http://127.0.0.1/x", kParams), "https:///t/S1/x");
}

TEST(IPBlock, ContainmentAndParsing) {
  auto b = IPBlock::Parse("172.16.0.0/12");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Contains("172.16.0.0"));
  EXPECT_TRUE(b->Contains("172.31.255.255"));
  EXPECT_FALSE(b->Contains("172.32.0.0"));
  // An IPv6 address is refused by its family before any bytes are compared.
  EXPECT_FALSE(b->Contains("fe80::1"));
  EXPECT_FALSE(b->Contains("not an address"));
  // With a length of 0 no bits are compared, so every IPv4 address is inside.
  auto any = IPBlock::Parse("0.0.0.0/0");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->Contains("8.8.8.8"));
  // In order: no slash, a length above 32, one above 128, an address of three parts, no address at
  // all, a sign, and an empty length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0/8", "x/8", "10.0.0.0/-1", "10.0.0.0/"})
    EXPECT_FALSE(IPBlock::Parse(bad)) << bad;
  // These calls also prove that the built-in tables parse, since a bad entry would throw.
  EXPECT_EQ(WellKnownPrivateIPBlocks().size(), 6u);
  EXPECT_EQ(WellKnownLoopbackIPBlocks().size(), 2u);
}

}  // namespace
}  // namespace tavrin::httpforwarder
