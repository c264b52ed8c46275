#include "updater/suricata/rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/signatures.h"

namespace tavrin::updater::suricata {
namespace {

Rules ParseSet(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<std::unique_ptr<fileapi::FsFile>> in;
  for (auto& [name, text] : files) in.push_back(RuleText(name, text));
  auto res = Parse(std::move(in));
  EXPECT_FALSE(res.error) << res.error->Message();
  return std::move(*res.rules);
}

std::set<std::string> Keys(const RuleMap* m) {
  std::set<std::string> out;
  if (m)
    for (auto& [k, r] : *m) out.insert(r->SID().empty() ? "<nosid>" : std::string(r->SID()));
  return out;
}

const char* kText =
    "alert tcp $HOME_NET any -> any 80 (msg:\"a\"; classtype:trojan; reference:url,A.com; reference:cve,1; "
    "metadata:Created 2020; priority:2; rev:1; target:src_ip; group:web; gid:1; sid:101;)\n"
    "drop udp any 53 -> 10.0.0.0/8 any (msg:\"b\"; classtype:Trojan; rev:2; sid:102;)\n"
    "#alert tcp any any -> any 80 (msg:\"c\"; rev:1;)\n";

TEST(RuleIndexes, LookupsIgnoreCaseAndCoverEveryIndex) {
  Rules rs = ParseSet({{"x/local.rules", kText}});
  EXPECT_EQ(rs.Action("ALERT"), nullptr);  // not built yet
  rs.CategorizeRules();
  EXPECT_EQ(Keys(rs.Action("ALERT")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.ClassType("trojan")), (std::set<std::string>{"101", "102"}));
  EXPECT_EQ(Keys(rs.DestAddr("10.0.0.0/8")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.DestPort("80")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.Filename("LOCAL.rules")).size(), 3u);
  // Rules that name no gid are under Suricata's default.
  EXPECT_EQ(Keys(rs.GID("1")), (std::set<std::string>{"101", "102", "<nosid>"}));
  EXPECT_EQ(Keys(rs.Group("web")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Metadata("CREATED 2020")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Priority("2")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Protocol("udp")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.Reference("url,a.com")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Reference("cve,1")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Rev("1")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.SrcAddr("$home_net")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.SrcPort("53")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.Target("SRC_IP")), std::set<std::string>{"101"});
  ASSERT_NE(rs.SID("102"), nullptr);
  EXPECT_EQ(rs.SID("102")->Action(), "drop");
  EXPECT_EQ(rs.SID("999"), nullptr);
  EXPECT_EQ(rs.Protocol("icmp"), nullptr);
}

TEST(RuleIndexes, SameSidSharesEntriesRulesWithoutSidNeverCollide) {
  Rules rs = ParseSet({{"a.rules",
                        "alert tcp any any -> any any (sid:1; rev:1;)\n"
                        "drop tcp any any -> any any (sid:1; rev:1;)\n"
                        "alert tcp any any -> any any (rev:1;)\n"
                        "alert tcp any any -> any any (rev:1; msg:\"x\";)\n"}});
  rs.CategorizeRules();
  EXPECT_EQ(rs.SID("1")->Action(), "drop");
  ASSERT_NE(rs.Rev("1"), nullptr);
  EXPECT_EQ(rs.Rev("1")->size(), 3u);
  EXPECT_EQ(rs.Rev("1")->Find("1")->Action(), "drop");
  EXPECT_EQ(rs.Protocol("tcp")->size(), 3u);
}

TEST(RuleIndexes, RecategorizeMovesRulesBetweenEntries) {
  Rules rs = ParseSet({{"a.rules", kText}});
  rs.CategorizeRules();
  Rule& r = *rs.SID("101");
  rs.RecategorizeRuleByType(ChangeType::Action, r.Action(), "drop", r);
  r.Set(Field::Action, "drop");
  EXPECT_EQ(Keys(rs.Action("drop")), (std::set<std::string>{"101", "102"}));
  EXPECT_EQ(Keys(rs.Action("alert")), std::set<std::string>{"<nosid>"});

  // ruleoptions: the cache still describes the old options, the list the new.
  r.SetOptions({{"msg", "\"new\""}, {"reference", "cve,1"}, {"rev", "9"}, {"gid", "7"}, {"sid", "101"}});
  rs.RecategorizeRuleByType(ChangeType::RuleOptions, "", "", r);
  EXPECT_EQ(rs.Reference("url,a.com"), nullptr);  // its last rule left
  EXPECT_EQ(Keys(rs.Reference("cve,1")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Rev("9")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.ClassType("trojan")), std::set<std::string>{"102"});
  EXPECT_EQ(rs.Group("web"), nullptr);
  // gid and sid are left to the next full build.
  EXPECT_EQ(rs.GID("7"), nullptr);
  EXPECT_EQ(Keys(rs.GID("1")), (std::set<std::string>{"101", "102", "<nosid>"}));
  rs.CategorizeRules();
  EXPECT_EQ(Keys(rs.GID("7")), std::set<std::string>{"101"});
  // Change types without an index of their own change nothing.
  rs.RecategorizeRuleByType(ChangeType::Priority, "2", "5", r);
  EXPECT_EQ(rs.Priority("5"), nullptr);
}

TEST(RuleSet, RemoveDuplicatesSortsAndKeepsTheLater) {
  Rules rs = ParseSet({{"a.rules",
                        "alert tcp any any -> any any (msg:\"z\"; sid:3;)\n"
                        "alert  tcp any any -> any any ( msg: \"b\"; sid:2;)\n"
                        "#alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"},
                       {"b.rules",
                        "alert tcp any any -> any any (msg:\"b\";  sid:2;)\n"
                        "alert tcp any any -> any any (msg:\"b\"; sid:2 ;)\n"}});
  EXPECT_EQ(rs.List.size(), 5u);
  rs.RemoveDuplicates();
  // Blanks the parser drops do not matter, those around values included.
  ASSERT_EQ(rs.List.size(), 3u);
  EXPECT_EQ(rs.BytesBuffer(),
            "#alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
            "alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
            "alert tcp any any -> any any (msg:\"z\"; sid:3;)");
  EXPECT_EQ(rs.List[1]->Filename(), "b.rules");
  for (size_t i = 1; i < rs.Len(); ++i) EXPECT_TRUE(rs.Less(i - 1, i));
}

TEST(RuleSet, MergeAndRender) {
  Rules a = ParseSet({{"a.rules", "alert tcp any any -> any any (sid:1;)\n"}});
  Rules b = ParseSet({{"b.rules", "drop tcp any any -> any any (sid:2;)\n"}});
  EXPECT_EQ(Rules().BytesBuffer(), "");
  EXPECT_EQ(a.BytesBuffer(), "alert tcp any any -> any any (sid:1;)");
  a.CategorizeRules();
  a.Merge(b);
  EXPECT_EQ(a.String(), "alert tcp any any -> any any (sid:1;)\ndrop tcp any any -> any any (sid:2;)");
  EXPECT_EQ(a.List[1], b.List[0]);  // shared, not copied
  EXPECT_EQ(a.SID("2"), nullptr);   // stale until rebuilt
  a.CategorizeRules();
  EXPECT_EQ(a.SID("2"), b.List[0].get());
}

TEST(RuleSet, IndexedRulesOutliveTheirListEntries) {
  Rules rs = ParseSet({{"a.rules", "alert tcp any any -> any any (sid:1;)\nalert tcp any any -> any any (sid:1;)\n"}});
  rs.CategorizeRules();
  rs.RemoveDuplicates();  // drops one rule the indexes still point at
  Rule* r = rs.SID("1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SID(), "1");
}

// A rule left out of one rebuild of the indexes and back in the next is
// owned by that next one, even when it took the memory of the first.
TEST(RuleSet, RebuiltIndexesOwnRulesThatCameBack) {
  Rules rs = ParseSet({{"a.rules", "alert tcp any any -> any any (sid:1;)\ndrop tcp any any -> any any (sid:2;)\n"}});
  std::weak_ptr<Rule> back = rs.List[1];
  RulePtr first = rs.List[0], keep = rs.List[1];
  rs.CategorizeRules();
  rs.List.clear();
  rs.CategorizeRules();  // the first indexes go; the next ones may take their place
  rs.List = {first, keep};
  rs.CategorizeRules();
  keep.reset();
  rs.List.pop_back();
  EXPECT_FALSE(back.expired());
  ASSERT_NE(rs.SID("2"), nullptr);
  EXPECT_EQ(rs.SID("2")->Action(), "drop");
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

// The narrowed regular-expression scan must offer every rule the expression
// matches on its current text, however the texts changed since the last scan.
TEST(RuleTextScan, CandidatesHoldEveryMatch) {
  Rules rules = ParseSet({{"a.rules",
                           "alert tcp any any -> any any (msg:\"ET POLICY beacon\"; content:\"beacon12\"; sid:1;)\n"
                           "alert tcp any any -> any any (msg:\"other\"; content:\"Login55\"; sid:2;)\n"
                           "#alert udp any any -> any 53 (msg:\"dns\"; content:\"BEACON12\"; sid:3;)\n"
                           "alert tcp any any -> any any (msg:\"caf\xC3\x89\"; content:\"x\"; sid:4;)\n"
                           "alert tcp any any -> any any (msg:\"plain\"; sid:5;)\n"}});
  rules.CategorizeRules();
  const char* expressions[] = {"content:\"beacon12\"",
                               "(?i)content:\"beacon12\"",
                               "^#alert udp",
                               "login55|dns\"",
                               "(?i)login55",
                               "caf\xC3\xA9",
                               "(?i)caf\xC3\xA9",
                               "msg:\"plain\"; sid:[0-9]+",
                               "drop tcp",
                               "1:65535",
                               "."};
  auto check = [&](const char* when) {
    for (const char* e : expressions) {
      RE2 re(e);
      ASSERT_TRUE(re.ok()) << e;
      auto got = rules.TextCandidates(re);
      std::set<Rule*> candidates(got.begin(), got.end());
      for (const auto& r : rules.List) {
        if (RE2::PartialMatch(re2::StringPiece(r->Text().data(), r->Text().size()), re)) {
          EXPECT_TRUE(candidates.count(r.get())) << when << " " << e << " misses " << r->Text();
        }
      }
    }
  };
  check("fresh");
  // A literal narrows the scan to the rules holding it in any case, and to
  // the rules with non-ASCII text.
  std::set<std::string> narrowed;
  for (Rule* r : rules.TextCandidates(RE2("content:\"beacon12\""))) narrowed.insert(std::string(r->SID()));
  EXPECT_EQ(narrowed, (std::set<std::string>{"1", "3", "4"}));

  // Changes made by modifiers, which tell the set.
  auto mods = ParseModifiers("~ sid:2 action:drop\n- sid:1\n~ sid:5 srcport:[1:65535]\n");
  ASSERT_TRUE(mods);
  for (auto& m : *mods) m.Apply(rules);
  check("after modifiers");
  // Changes the set is not told of: a direct edit, a rule assigned over
  // another, a rule that is in the list twice.
  rules.SID("3")->Disabled = false;
  check("after an edit");
  *rules.List[4] = *rules.List[0];
  check("after an assignment");
  rules.List.push_back(rules.List[1]);
  check("with a repeated rule");
  Options more = rules.List[1]->Options();
  more.push_back(Option{"content", "\"caf\xC3\xA9\""});
  rules.List[1]->SetOptions(more);
  check("after an edit of a repeated rule");
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

std::set<std::string> SIDs(const std::vector<Rule*>& rules) {
  std::set<std::string> out;
  for (Rule* r : rules) out.insert(std::string(r->SID()));
  return out;
}

// Storage for rules that is handed out again as soon as it is free, the way a
// general-purpose allocator reuses the address of a rule just destroyed.
class Recycler {
 public:
  RulePtr Make(const Rule& from) {
    const int i = used_[0] ? 1 : 0;
    used_[i] = true;
    Rule* r = new (slot_[i]) Rule(from);
    return RulePtr(r, [this, i](Rule* q) {
      q->~Rule();
      used_[i] = false;
    });
  }

 private:
  alignas(Rule) unsigned char slot_[2][sizeof(Rule)];
  bool used_[2] = {};
};

// The message scan keeps the messages of the list it last saw; a list whose
// rules were replaced, at the same address or over the same object, must not
// be answered from the old messages.
TEST(RuleMessageScan, SeesRulesThatReplacedTheScannedOnes) {
  Rules parsed = ParseSet({{"a.rules",
                            "alert tcp any any -> any any (msg:\"alpha\"; sid:1;)\n"
                            "alert tcp any any -> any any (msg:\"beta\"; sid:2;)\n"}});
  const Rule alpha = *parsed.List[0];
  const Rule beta = *parsed.List[1];
  struct Case {
    const char* name;
    void (*replace)(Rules&, Recycler&, const Rule&);
  };
  const Case cases[] = {
      {"new rule in the freed storage",
       [](Rules& rs, Recycler& rec, const Rule& with) {
         rs.List.clear();
         rs.List.push_back(rec.Make(with));
       }},
      {"rule assigned over the old one", [](Rules& rs, Recycler&, const Rule& with) { *rs.List[0] = with; }},
  };
  for (const auto& c : cases) {
    Recycler rec;
    Rules rs;
    rs.List.push_back(rec.Make(alpha));
    EXPECT_EQ(SIDs(rs.MessageMatches("alpha")), std::set<std::string>{"1"}) << c.name;
    c.replace(rs, rec, beta);
    EXPECT_EQ(SIDs(rs.MessageMatches("beta")), std::set<std::string>{"2"}) << c.name;
    EXPECT_TRUE(rs.MessageMatches("alpha").empty()) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

// Index entries built in list order and then changed in every order: moves
// against the list order, moves back and forth, and an entry emptied and
// refilled, checked against a plain model after each round.
TEST(RuleIndexes, EntriesStayExactThroughMovesInAnyOrder) {
  std::string text;
  constexpr int kRules = 300;
  for (int i = 0; i < kRules; ++i)
    text += std::string("alert ") + (i % 3 ? "tcp" : "udp") + " any any -> any any (sid:" + std::to_string(i) + ";)\n";
  Rules rs = ParseSet({{"a.rules", text}});
  rs.CategorizeRules();
  std::map<std::string, std::set<std::string>> model;
  for (const auto& r : rs.List) model[std::string(r->Protocol())].insert(std::string(r->SID()));
  auto move = [&](int sid, const std::string& to) {
    Rule& r = *rs.SID(std::to_string(sid));
    model[std::string(r.Protocol())].erase(std::string(r.SID()));
    rs.RecategorizeRuleByType(ChangeType::Protocol, r.Protocol(), to, r);
    r.Set(Field::Protocol, to);
    model[to].insert(std::string(r.SID()));
  };
  auto check = [&](const char* round) {
    for (const auto& [proto, sids] : model) {
      const RuleMap* m = rs.Protocol(proto);
      if (sids.empty()) {
        EXPECT_EQ(m, nullptr) << round << " " << proto;
        continue;
      }
      ASSERT_NE(m, nullptr) << round << " " << proto;
      EXPECT_EQ(Keys(m), sids) << round << " " << proto;
      EXPECT_EQ(m->size(), sids.size()) << round << " " << proto;
      for (int i = 0; i < kRules; ++i) {
        const std::string sid = std::to_string(i);
        EXPECT_EQ(m->Find(sid) != nullptr, sids.count(sid) == 1) << round << " " << proto << " " << sid;
      }
    }
  };
  check("built");
  for (int i = kRules - 1; i >= 0; i -= 7) move(i, "icmp");  // against the list order
  check("moved backwards");
  for (int i = 0; i < kRules; i += 2) move(i, rs.SID(std::to_string(i))->Protocol() == "tcp" ? "udp" : "tcp");
  check("swapped");
  for (int i = 0; i < kRules; ++i)
    if (rs.SID(std::to_string(i))->Protocol() == "udp") move(i, "ip");  // empties udp
  check("emptied");
  for (int i = 0; i < kRules; i += 5) move(i, "udp");  // refills it
  check("refilled");
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

// With hundreds of rules the scans leave out the sequences that most rules
// hold; they must still offer every rule that a plain scan finds.
TEST(RuleScans, LargeSetsOfferEveryMatch) {
  const char* words[] = {"beacon", "Login", "download", "callback", "exploit", "caf\xC3\xA9"};
  std::string text;
  for (int i = 0; i < 700; ++i) {
    const std::string w = words[i % 6], v = words[(i / 6) % 6];
    text += std::string(i % 9 ? "alert" : "#drop") + " tcp $HOME_NET any -> any " + std::to_string(i % 50) +
            " (msg:\"ET POLICY " + w + " " + std::to_string(i) + "\"; flow:established,to_server; content:\"" + v +
            std::to_string(i % 97) + "\"; classtype:trojan-activity; sid:" + std::to_string(1000 + i) +
            "; rev:1; metadata:created_at 2020_01_01;)\n";
  }
  Rules rules = ParseSet({{"a.rules", text}});
  rules.CategorizeRules();
  const std::string needles[] = {"beacon 1", "login", "policy", "et policy download 33", "7\"", "caf\xC3\xA9", "x"};
  const char* expressions[] = {"content:\"Login4\"",        "(?i)content:\"login4\"", "^#drop tcp",
                               "msg:\"ET POLICY exploit 6", "content:\"caf\xC3\xA9",  "sid:10[0-9]9;",
                               "any 4[0-9] \\(msg"};
  auto check = [&](const char* when) {
    for (const auto& n : needles) {
      std::set<Rule*> got;
      for (Rule* r : rules.MessageMatches(detail::Lower(n))) got.insert(r);
      for (const auto& r : rules.List) {
        if (detail::Lower(r->Message()).find(detail::Lower(n)) != std::string::npos) {
          EXPECT_TRUE(got.count(r.get())) << when << " msg " << n << " misses " << r->Text();
        }
      }
    }
    for (const char* e : expressions) {
      RE2 re(e);
      ASSERT_TRUE(re.ok()) << e;
      auto c = rules.TextCandidates(re);
      std::set<Rule*> got(c.begin(), c.end());
      size_t matches = 0;
      for (const auto& r : rules.List) {
        if (RE2::PartialMatch(re2::StringPiece(r->Text().data(), r->Text().size()), re)) {
          ++matches;
          EXPECT_TRUE(got.count(r.get())) << when << " " << e << " misses " << r->Text();
        }
      }
      EXPECT_GT(matches, 0u) << e;
    }
  };
  check("fresh");
  // A literal that few rules hold narrows the scan (rules with other bytes
  // than ASCII are offered anyway).
  size_t ascii = 0;
  for (Rule* r : rules.TextCandidates(RE2("content:\"Login42\"")))
    ascii += r->Text().find("\xC3") == std::string_view::npos;
  EXPECT_LT(ascii, 50u);
  auto mods = ParseModifiers("~ destport:40 destport:41\n~ sid:1100 action:pass\n- msg:beacon\n");
  ASSERT_TRUE(mods);
  for (auto& m : *mods) m.Apply(rules);
  check("after modifiers");
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

// Message scans see what the option cache sees: an option list set without
// EvaluateOptions is not yet looked up, the one the cache holds still is.
TEST(RuleMessageScan, FollowsTheOptionCache) {
  Rules rs = ParseSet({{"a.rules", "alert tcp any any -> any any (msg:\"alpha\"; sid:1;)\n"}});
  Rule& r = *rs.List[0];
  EXPECT_EQ(rs.MessageMatches("alpha").size(), 1u);
  r.SetOptions({{"msg", "\"beta\""}, {"sid", "1"}});
  EXPECT_EQ(rs.MessageMatches("alpha").size(), 1u);
  EXPECT_TRUE(rs.MessageMatches("beta").empty());
  r.EvaluateOptions();
  EXPECT_TRUE(rs.MessageMatches("alpha").empty());
  EXPECT_EQ(rs.MessageMatches("beta").size(), 1u);
}

}  // namespace
}  // namespace tavrin::updater::suricata

namespace tavrin::updater::suricata {
namespace {

// Helpers that run a task on a thread of its own, refuse it, or keep it to
// run only after the work it was posted for has ended.
struct Poster {
  enum Mode { kThread, kRefuse, kLater } mode;
  std::vector<std::function<void()>> kept;
  std::vector<std::thread> threads;
  bool Post(std::function<void()> f) {
    if (mode == kRefuse) return false;
    if (mode == kLater)
      kept.push_back(std::move(f));
    else
      threads.emplace_back(std::move(f));
    return true;
  }
  void Finish() {
    for (auto& t : threads) t.join();
    for (auto& f : kept) f();
    threads.clear();
    kept.clear();
  }
};

TEST(ParallelChunks, EveryChunkRunsOnceWhateverTheHelpersDo) {
  for (auto mode : {Poster::kThread, Poster::kRefuse, Poster::kLater}) {
    for (size_t chunks : {0, 1, 2, 97}) {
      Poster p{mode};
      detail::Helpers h{[&](std::function<void()> f) { return p.Post(std::move(f)); }, 3};
      std::vector<std::atomic<int>> runs(chunks);
      detail::ForChunks(&h, chunks, [&](size_t c) { runs[c].fetch_add(1); });
      // Every chunk has run when the call returns; tasks run late find
      // nothing left.
      for (size_t c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << mode << " " << chunks << " " << c;
      p.Finish();
      for (size_t c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << mode << " " << chunks << " " << c;
    }
  }
}

// Scans over indexes built with helpers offer exactly what the ones built
// on one thread offer, before and after modifiers changed texts.
TEST(RuleScans, HelpersBuildTheSameIndexes) {
  const char* words[] = {"beacon", "Login", "download", "callback", "exploit", "caf\xC3\xA9"};
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += std::string(i % 9 ? "alert" : "#drop") + " tcp $HOME_NET any -> any " + std::to_string(i % 50) +
            " (msg:\"ET " + words[i % 6] + " " + std::to_string(i) + "\"; content:\"" + words[(i / 6) % 6] +
            std::to_string(i % 97) + "\"; sid:" + std::to_string(1000 + i) + ";)\n";
  }
  const char* needles[] = {"beacon 12", "login", "caf\xC3\xA9", "4999"};
  const char* expressions[] = {"content:\"Login4\"", "(?i)content:\"login4\"", "sid:10[0-9]9;", "any 41 \\("};
  auto scans = [&](Rules& rules) {
    std::vector<std::vector<Rule*>> out;
    for (const char* n : needles) out.push_back(rules.MessageMatches(n));
    for (const char* e : expressions) out.push_back(rules.TextCandidates(RE2(e)));
    return out;
  };
  auto keys = [](const std::vector<std::vector<Rule*>>& lists) {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lists) {
      out.emplace_back();
      for (Rule* r : l) out.back().emplace_back(r->SID());
    }
    return out;
  };
  Rules alone = ParseSet({{"a.rules", text}});
  alone.CategorizeRules();
  auto mods = ParseModifiers("~ destport:40 destport:41\n~ sid:1100 action:pass\n");
  ASSERT_TRUE(mods);
  const auto fresh = keys(scans(alone));
  for (auto m : *mods) m.Apply(alone);
  const auto changed = keys(scans(alone));
  for (auto mode : {Poster::kThread, Poster::kRefuse, Poster::kLater}) {
    Poster p{mode};
    Rules helped = ParseSet({{"a.rules", text}});
    helped.SetHelpers([&](std::function<void()> f) { return p.Post(std::move(f)); }, 2);
    helped.CategorizeRules();
    EXPECT_EQ(keys(scans(helped)), fresh) << mode;
    for (auto m : *mods) m.Apply(helped);
    EXPECT_EQ(keys(scans(helped)), changed) << mode;
    p.Finish();
  }
}

// Header changes to thousands of rules between text scans are described
// anew on the helpers too: every rule told of once or more, and every rule
// when a change was not told of. The scans then offer every match, exactly
// as on one thread.
TEST(RuleScans, HelpersRefreshBulkChangesAlike) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += std::string(i % 7 ? "alert" : "pass") + " tcp $HOME_NET any -> any " + std::to_string(i % 50) +
            " (msg:\"m " + std::to_string(i) + "\"; content:\"w" + std::to_string(i % 97) +
            "\"; sid:" + std::to_string(1000 + i) + ";)\n";
  const char* expressions[] = {"udp \\[10\\.0",       "(?i)TCP \\$home_net", "^#drop udp",
                               "^#?reject udp \\[10", "content:\"w42\"",     "alert tcp \\$HOME_NET any -> any 4"};
  auto scans = [&](Rules& rules, const char* when) {
    std::vector<std::vector<std::string>> out;
    for (const char* e : expressions) {
      RE2 re(e);
      out.emplace_back();
      std::set<Rule*> got;
      for (Rule* r : rules.TextCandidates(re)) {
        out.back().emplace_back(r->SID());
        got.insert(r);
      }
      for (const auto& r : rules.List) {
        if (RE2::PartialMatch(re2::StringPiece(r->Text().data(), r->Text().size()), re)) {
          EXPECT_TRUE(got.count(r.get())) << when << " " << e << " misses " << r->Text();
        }
      }
    }
    return out;
  };
  // The steps change the headers of every rule (twice: more changes than
  // the set keeps track of), of most rules, and of a few; then rules are
  // edited without the set being told.
  const char* steps[] = {"~ srcaddress:$home_net srcaddress:[10.0.0.0/8]\n~ protocol:tcp protocol:udp\n",
                         "~ action:alert action:reject\n- protocol:udp\n", "~ action:pass action:drop\n"};
  auto run = [&](Rules& rules) {
    std::vector<std::vector<std::vector<std::string>>> out;
    out.push_back(scans(rules, "fresh"));
    for (const char* step : steps) {
      auto mods = ParseModifiers(step);
      EXPECT_TRUE(mods);
      if (!mods) return out;
      mods->Apply(rules);
      out.push_back(scans(rules, step));
    }
    for (size_t i = 0; i < rules.List.size(); i += 2) rules.List[i]->Set(Field::DestPort, "8080");
    out.push_back(scans(rules, "untold edits"));
    return out;
  };
  Rules alone = ParseSet({{"a.rules", text}});
  alone.CategorizeRules();
  const auto expected = run(alone);
  for (auto mode : {Poster::kThread, Poster::kRefuse, Poster::kLater}) {
    Poster p{mode};
    Rules helped = ParseSet({{"a.rules", text}});
    helped.SetHelpers([&](std::function<void()> f) { return p.Post(std::move(f)); }, 3);
    helped.CategorizeRules();
    EXPECT_EQ(run(helped), expected) << mode;
    p.Finish();
  }
}

}  // namespace
}  // namespace tavrin::updater::suricata
