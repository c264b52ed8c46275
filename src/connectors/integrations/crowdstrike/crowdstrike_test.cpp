// The CrowdStrike connector's pure pieces: FQL filters, the effective API
// address and the host map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/integrations/crowdstrike/crowdstrike.h"

namespace tavrin::connectors::integrations::crowdstrike {
namespace {

// Compares the whole returned list, so both the number of conditions and their exact text matter.
// In the "both" case status and severity share one string joined by "+", so the list has one
// element.
TEST(CrowdStrikeFilter, Table) {
  struct Case {
    std::string name;
    InputData in;
    std::string kind;
    std::vector<std::string> want;
  };
  // Fills only the two CVE lists; the entity type stays empty, which the "cve" cases do not depend
  // on.
  auto cve = [](std::vector<std::string> st, std::vector<std::string> sev) {
    InputData d;
    d.InputCVEStatus = std::move(st);
    d.InputCVESeverity = std::move(sev);
    return d;
  };
  // Whitespace alone must count as no entity type: the case expects an empty list, not a condition
  // with a blank value.
  InputData blanks;
  blanks.HostEnrichmentType = "  ";
  InputData managed;
  managed.HostEnrichmentType = "managed";
  InputData quoted;
  quoted.HostEnrichmentType = R"(a'b\c)";
  for (const Case& c : std::vector<Case>{
           {"no cve filters", cve({}, {}), "cve", {"status:!['closed']"}},
           {"open only", cve({"open"}, {}), "cve", {"status:'open'"}},
           {"two severities", cve({}, {"critical", "high"}), "cve", {"cve.severity:['CRITICAL','HIGH']"}},
           {"both", cve({"open", "reopen"}, {"low"}), "cve", {"status:['open','reopen']+cve.severity:'LOW'"}},
           {"blank entity type", blanks, "hosts", {}},
           {"managed", managed, "hosts", {"entity_type:'managed'"}},
           {"escaped", quoted, "hosts", {R"(entity_type:'a\'b\\c')"}},
           {"other kind", managed, "assets", {}},
       }) {
    EXPECT_EQ(buildCrowdStrikeFilter(c.kind, c.in), c.want) << c.name;
  }
}

TEST(CrowdStrikeBaseURL, Table) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // "" for a refusal
  };
  for (const Case& c : std::vector<Case>{
           {"region", {.BaseURL = "https://api.crowdstrike.com"}, "https://api.crowdstrike.com"},
           {"override ignored when off",
            {.HostOverride = "https://x.example", .BasepathOverride = "/p", .BaseURL = "https://api.crowdstrike.com"},
            "https://api.crowdstrike.com"},
           {"empty host keeps the region, adds the path",
            {.BasepathOverride = "/cs", .BaseURL = "https://api.crowdstrike.com", .ShouldOverride = true},
            "https://api.crowdstrike.com/cs"},
           {"custom host with port",
            {.HostOverride = "https://proxy.example:8443",
            .BaseURL = "https://api.crowdstrike.com",
            .ShouldOverride = true},
            "https://proxy.example:8443"},
           {"plain http refused", {.HostOverride = "http://proxy.example", .ShouldOverride = true}, ""},
           {"no host", {.BaseURL = "https://"}, ""},
       }) {
    // EffectiveBaseURL takes a non-const reference and writes to it, so each const case is copied
    // first.
    Config cfg = c.cfg;
    auto got = EffectiveBaseURL(cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // ends the test and skips the remaining cases.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
      // The address must also be written back into the config, not just returned.
      EXPECT_EQ(cfg.BaseURL, c.want) << c.name;
    }
  }
}

TEST(CrowdStrikeHostMap, RowsNeedTextUidAndIp) {
  HostMapWriter w;
  ASSERT_TRUE(w.WriteRecord({{"uid", std::string("a1")}, {"ip", std::string("10.0.0.1")}}));
  // The same row a second time: the map keeps repeats, so the address is expected twice under
  // "a1".
  ASSERT_TRUE(w.WriteRecord({{"uid", std::string("a1")}, {"ip", std::string("10.0.0.1")}}));
  EXPECT_EQ(w.Map["a1"], (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  // A uid held as an integer must be refused, not converted to text, and the message names the
  // type found for both columns.
  auto bad = w.WriteRecord({{"uid", int64_t{7}}, {"ip", std::string("10.0.0.1")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "uid or ip is not a string: got uid=int64, ip=string");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::crowdstrike
