// The intel settings' pure pieces: vocabularies, checks, filters, the
// indicator type of a filter, the settings hash and the stored form of a
// vendor indicator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/integrations/crowdstrike/intel.h"
#include "connectors/ui/models/forms.h"

namespace tavrin::connectors::integrations::crowdstrike::intel_test {
namespace {

using Clock = std::chrono::system_clock;

// 2024-03-31 12:00:00 UTC.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1711886400));

// The smallest settings that still yield a filter: one included type and no age window, so the
// expected text has no published_date clause. With the default empty confidence, the
// malicious_confidence clause is left out too.
IntelData OnlyURL(std::string confidence = "") {
  IntelData d;
  d.IndicatorTypeURL = true;
  d.IndicatorTypeURLConfidence = std::move(confidence);
  return d;
}

// Pins the size, the two ends and a few inner positions of each list, so an entry added, dropped
// or moved shows up here.
TEST(CrowdStrikeIntelVocabularies, CountsAndSpotChecks) {
  EXPECT_EQ(kThreatTypes.size(), 57u);
  EXPECT_EQ(kTargets.size(), 36u);
  EXPECT_EQ(kAdversaries.size(), 222u);
  EXPECT_EQ(kThreatTypes.front(), "Adware");
  EXPECT_EQ(kThreatTypes[2], "ATM Malware");
  EXPECT_EQ(kThreatTypes[14], "Destructive/Wiper");
  EXPECT_EQ(kThreatTypes.back(), "Worm");
  EXPECT_EQ(kTargets.front(), "Agricultural");
  EXPECT_EQ(kTargets[16], "International Organizations");
  EXPECT_EQ(kTargets.back(), "Universities");
  EXPECT_EQ(kAdversaries.front(), "ABSTRACT PANDA");
  EXPECT_EQ(kAdversaries[7], "AQUATIC PANDA");
  EXPECT_EQ(kAdversaries.back(), "ZOMBIE SPIDER");
  // Every actor name is two words. Two neighbouring literals joined by a lost comma would hold
  // more than one space and fail here.
  for (const auto& a : kAdversaries) EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 1) << a;
}

TEST(CrowdStrikeIntelSettings, Check) {
  struct Case {
    std::string name;
    IntelData data;
    std::string error;  // empty: accepted
  };
  // Each case starts from settings that pass and changes one field, so an error can only come from
  // that field.
  auto with = [](auto set) {
    IntelData d = OnlyURL("high");
    set(d);
    return d;
  };
  for (const Case& c : std::vector<Case>{
           {"defaults", OnlyURL("high"), ""},
           {"blank-padded vocabulary values", with([](IntelData& d) {
              // Padding around a known value and an empty entry are both accepted; only a
              // non-blank value outside the vocabulary is refused. Case matters, as the refused
              // "fancy bear" below shows.
              d.ThreatTypes = {" Banking ", ""};
              d.Adversaries = {"FANCY BEAR"};
            }),
            ""},
           {"unknown threat type", with([](IntelData& d) { d.ThreatTypes = {"Banking'+type:'x"}; }), "threat_types"},
           {"unknown target", with([](IntelData& d) { d.Targets = {"Moon"}; }), "targets"},
           {"unknown adversary", with([](IntelData& d) { d.Adversaries = {"fancy bear"}; }), "actors"},
           {"unknown level", with([](IntelData& d) { d.IndicatorTypeDomainConfidence = "certain"; }),
            "domain_confidence"},
           {"unknown column", with([](IntelData& d) { d.IntelFields = {"meta.desc"}; }), "intelFields"},
       }) {
    SCOPED_TRACE(c.name);
    auto st = c.data.Check();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Stops the test here if the settings were accepted, because the next line reads an error
      // that exists only on failure.
      ASSERT_FALSE(st);
      // The expected text is a part of the message and names the setting in its outside spelling,
      // such as "actors" for Adversaries.
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
  }
}

// Expected filters are compared whole, so the order of clauses, the quoting and the number of
// filters all count. A single value stands bare, while several go into brackets in the order
// given.
TEST(CrowdStrikeIntelFilter, Table) {
  struct Case {
    std::string name;
    IntelData data;
    std::vector<std::string> want;
  };
  auto url = [](auto set) {
    IntelData d = OnlyURL();
    set(d);
    return d;
  };
  IntelData defaults;
  // Each entry of kIntelTypes carries pointers to the settings members of its type, so the loop
  // sets every type without naming the fields. hash_sha256 gets a confidence but is not included,
  // which shows that a confidence alone produces no filter.
  for (const IntelType& t : kIntelTypes) {
    defaults.*t.Include = t.Name != "hash_sha256";
    defaults.*t.Confidence = "high";
  }
  // Thirty days back from kNow, 2024-03-31, is 2024-03-01, the date in the expected filters.
  defaults.PublishedDays = 30;
  std::vector<std::string> default_filters;
  // One filter per included type, in the order of kIntelTypes.
  for (const IntelType& t : kIntelTypes)
    if (t.Name != "hash_sha256")
      default_filters.push_back("published_date:>'2024-03-01'+type:'" + std::string(t.Name) +
                                "'+malicious_confidence:'high'");
  for (const Case& c : std::vector<Case>{
           {"url alone, padded confidence", OnlyURL(" high "), {"type:'url'+malicious_confidence:'high'"}},
           {"url alone, no confidence", OnlyURL(), {"type:'url'"}},
           {"nothing included", IntelData{}, {}},
           {"form defaults", defaults, default_filters},
           {"repeated and padded threat types", url([](IntelData& d) { d.ThreatTypes = {" Banking ", "Banking", " "}; }),
            {"threat_types:'Banking'+type:'url'"}},
           {"two threat types", url([](IntelData& d) { d.ThreatTypes = {"Banking", "Botnet"}; }),
            {"threat_types:['Banking','Botnet']+type:'url'"}},
           {"targets and actors in order",
            url([](IntelData& d) {
              d.Targets = {"Energy"};
              d.Adversaries = {"FANCY BEAR", "COZY BEAR"};
              // One day back from kNow gives 2024-03-30.
              d.PublishedDays = 1;
            }),
            {"published_date:>'2024-03-30'+targets:'Energy'+actors:['FANCY BEAR','COZY BEAR']+type:'url'"}},
           {"malware families split, repeats dropped", url([](IntelData& d) { d.MalwareFamilies = "a, b,a"; }),
            {"malware_families:['a','b']+type:'url'"}},
           {"malware families of blanks and commas", url([](IntelData& d) { d.MalwareFamilies = " , ,"; }),
            {"type:'url'"}},
           {"quotes and backslashes escaped", url([](IntelData& d) { d.MalwareFamilies = R"(x'+type:'domain,a\b)"; }),
            {R"(malware_families:['x\'+type:\'domain','a\\b']+type:'url')"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildCrowdStrikeFilter("intel", c.data, kNow), c.want);
  }
  // Any included type would give a filter under "intel"; under the name "hosts" the same settings
  // give none.
  EXPECT_TRUE(buildCrowdStrikeFilter("hosts", OnlyURL(), kNow).empty());
}

TEST(CrowdStrikeIntelFilter, IndicatorTypeOfAFilter) {
  struct Case {
    std::string filter, want;
  };
  // The search ignores case, decodes percent escapes and takes quoted or bare values, a bare one
  // ending at the plus sign. From a list it takes the first entry that is not blank. A
  // threat_types clause does not count as a type.
  for (const Case& c : std::vector<Case>{
           {"type:['ip_address', 'domain']", "ip_address"},
           {"TYPE: \"url\"", "url"},
           {"type%3A%27domain%27", "domain"},
           {"published_date:>'2024-03-01'+type%3A%27domain%27+x", "domain"},
           {"threat_types:'Banking'", ""},
           {"threat_types:'Banking'+type:'hash_md5'+malicious_confidence:'high'", "hash_md5"},
           {"type:[ , 'email_address']", "email_address"},
           {"type:[ ]", ""},
           {"  ", ""},
           {"type:username+x", "username"},
           {"type:'a%zz'", "a%zz"},  // not decodable: the text as it is
       }) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(findIndicatorType(c.filter), c.want);
  }
  // On every filter the builder makes, the type comes back.
  for (const IntelType& t : kIntelTypes) {
    IntelData d;
    d.*t.Include = true;
    d.*t.Confidence = "low";
    // Puts a threat_types clause ahead of the type, so the search has to pass over it.
    d.ThreatTypes = {"Banking"};
    // at(0) throws if no filter was built, which fails the test instead of reading past the end.
    EXPECT_EQ(findIndicatorType(buildCrowdStrikeFilter("intel", d, kNow).at(0)), t.Name);
  }
}

// PrepareStores compares this hash with the stored one and, when they differ, clears the markers
// and deletes the indicators database. A setting that changes the hash therefore costs a full
// download, and one that does not keeps the stored data.
TEST(CrowdStrikeIntelHash, WhatChangesIt) {
  IntelData base = OnlyURL("high");
  base.PublishedDays = 30;
  // Two entries in each list, so that the order case below has something to swap.
  base.ThreatTypes = {"Banking", "Botnet"};
  base.Targets = {"Energy", "Aerospace"};
  base.Adversaries = {"FANCY BEAR", "COZY BEAR"};
  base.MalwareFamilies = "a,b";
  const std::string h = HashIntelConfig(base);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::string name;
    // The lambdas below capture nothing, so they convert to a plain function pointer.
    void (*change)(IntelData&);
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"list order", [](IntelData& d) {
              // Lists are put in order before hashing, so picking the same values in another order
              // keeps the stores.
              std::swap(d.ThreatTypes[0], d.ThreatTypes[1]);
              std::swap(d.Targets[0], d.Targets[1]);
              std::swap(d.Adversaries[0], d.Adversaries[1]);
            }, true},
           {"blanks around malware families", [](IntelData& d) { d.MalwareFamilies = "  a,b "; }, true},
           {"include, notice, https, columns and limits",
            [](IntelData& d) {
              // Including or excluding a type leaves the hash alone; PrepareStores removes only
              // the rows and marker of a type that was switched off. The HTTPS flag and the
              // columns matter only when the file is written from the store.
              d.IndicatorTypeDomain = true;
              d.IndicatorTypeURLDoNotice = true;
              d.IndicatorTypeHTTPS = true;
              d.IntelFields = {"meta.url"};
              d.ContextTimeoutForInitialSync = 5;
            },
            true},
           {"a confidence text", [](IntelData& d) { d.IndicatorTypeURLConfidence = "medium"; }, false},
           {"a confidence of an excluded type", [](IntelData& d) { d.IndicatorTypeDomainConfidence = "low"; }, false},
           {"a confidence's blanks", [](IntelData& d) { d.IndicatorTypeURLConfidence = "high "; }, false},
           {"the age window", [](IntelData& d) { d.PublishedDays = 31; }, false},
           {"a threat type", [](IntelData& d) { d.ThreatTypes.push_back("RAT"); }, false},
           {"malware families inside", [](IntelData& d) { d.MalwareFamilies = "a, b"; }, false},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes do not add up.
    IntelData d = base;
    c.change(d);
    EXPECT_EQ(HashIntelConfig(d) == h, c.same);
  }
  // The digest of the parts joined as written (worked out apart from the
  // code, over "publishedDays:30|threatTypes:Banking,Botnet|...").
  EXPECT_EQ(HashIntelConfig(IntelData{}), "ab4aa49b54ca9fdadf871ba15436fdfd96020052b903429142f404a1e23539f0");
  IntelData some = OnlyURL("high");
  some.PublishedDays = 30;
  // Given out of order and with a padded family, so this digest also fixes the sorting and
  // trimming: the hashed text holds Banking,Botnet and a. A change to the joined form would alter
  // the hash of unchanged settings and reset existing stores.
  some.ThreatTypes = {"Botnet", "Banking"};
  some.MalwareFamilies = " a ";
  EXPECT_EQ(HashIntelConfig(some), "abace00ad541ae38f357f62c942d283017ad8ea8a46ce6c51c2dfd23edaeefb0");
}

TEST(CrowdStrikeIntelSettings, NoticeSetAndEntityNames) {
  // Neither type is included here: the notice set follows the notice flags alone.
  IntelData d;
  d.IndicatorTypeURLDoNotice = true;
  d.IndicatorTypeHashMD5DoNotice = true;
  EXPECT_EQ(buildDoNoticeMap(d), (std::set<std::string>{"hash_md5", "url"}));
  EXPECT_EQ(IntelStorePath("/p", "42"), "/p/42-crowdstrike-intel.db");
  EXPECT_EQ(MarkersStorePath("/p", "42"), "/p/42-crowdstrike-markers.db");
  // The entity becomes part of the store file names, so an empty id, dot names and anything with a
  // slash are refused. GetIntel makes this check before it builds a path.
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(CheckIntelEntity(bad)) << bad;
  EXPECT_TRUE(CheckIntelEntity("file-source.7"));
}

TEST(CrowdStrikeIntelConversion, StoredForm) {
  IOCResource ioc{.ID = "id-1",
                  .Indicator = "evil.example",
                  .Type = "domain",
                  .PublishedDate = 1711800000,
                  .LastUpdated = 1711850000,
                  .Reports = {"CSIT-1", "CSIT-2"},
                  .MalwareFamilies = {"Emotet"},
                  .MaliciousConfidence = "high"};
  IntelIndicator in = convertIOCResourceToIntelIndicator(ioc, kNow);
  EXPECT_EQ(in.Indicator, "evil.example");
  // A domain gets no indicator type in the stored form, but the vendor's own type name is kept in
  // OtherType, the column by which PrepareStores deletes a disabled type.
  EXPECT_EQ(in.IndicatorType, "");
  EXPECT_EQ(in.OtherType, "domain");
  EXPECT_EQ(in.MetaSource, "CrowdStrike");
  // Several reports become one cell, joined by commas without blanks.
  EXPECT_EQ(in.MetaReports, "CSIT-1,CSIT-2");
  EXPECT_EQ(in.MetaCampaigns, "Emotet");
  EXPECT_EQ(in.MetaKillChain, "");
  EXPECT_EQ(in.PublishedDate, 1711800000);
  EXPECT_EQ(in.CreatedDate, Clock::time_point(std::chrono::seconds(1711800000)));
  EXPECT_EQ(in.ModifiedDate, Clock::time_point(std::chrono::seconds(1711850000)));
  // The vendor's id is kept because a later page may report the indicator as deleted, and
  // StorePage removes it by that id.
  EXPECT_EQ(in.OtherID, "id-1");
  EXPECT_EQ(in.DateAdded, kNow);
  ioc.Type = "filename";
  // A zero publishing date converts to the clock's epoch, which equals a default time_point.
  ioc.PublishedDate = 0;
  in = convertIOCResourceToIntelIndicator(ioc, kNow);
  EXPECT_EQ(in.IndicatorType, "Intel::FILE_NAME");
  EXPECT_EQ(in.CreatedDate, Clock::time_point{});
}

}  // namespace
}  // namespace tavrin::connectors::integrations::crowdstrike::intel_test
