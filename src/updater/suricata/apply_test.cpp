/*
 * Runs modifiers end to end: rule text is parsed and indexed, modifier lines are parsed and
 * applied, and the outcome is read back as enabled sids, fields, rendered text or index entries.
 * The fixture applies modifiers one at a time, while the run tests apply a whole list and compare
 * it with single application or with freshly built indexes. CategorizeRules has to follow parsing,
 * since most matches look their rules up in the indexes.
 */
#include <gtest/gtest.h>

#include <set>

#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace tavrin::updater::suricata {
namespace {

// The rule set lives for the whole test and successive modifiers keep changing it, so an
// expectation depends on the calls above it as well as on the last one.
class ApplyTest : public ::testing::Test {
 protected:
  // A failed ASSERT in this helper returns from the helper alone; the test body carries on after
  // it.
  void Load(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<std::unique_ptr<fileapi::FsFile>> in;
    for (auto& [name, text] : files) in.push_back(RuleText(name, text));
    auto res = Parse(std::move(in));
    ASSERT_FALSE(res.error) << res.error->Message();
    rules = std::move(*res.rules);
    rules.CategorizeRules();
  }
  // Calls Modifier::Apply directly rather than Modifiers::Apply, so these modifiers work without
  // BeginRun and EndRun around them.
  void Run(std::string_view text) {
    auto mods = ParseModifiers(text);
    ASSERT_TRUE(mods) << text << ": " << mods.error().Message();
    for (auto& m : *mods) m.Apply(rules);
  }
  // The sids of the enabled rules.
  std::set<std::string> Enabled() {
    std::set<std::string> out;
    for (auto& r : rules.List)
      if (!r->Disabled) out.insert(std::string(r->SID()));
    return out;
  }
  // The sid must be in the set, because the lookup result is dereferenced at once.
  Rule& R(std::string_view sid) { return *rules.SID(sid); }
  Rules rules;
};

TEST_F(ApplyTest, FilenameGlobAndExact) {
  Load({{"local-a.rules", "#alert tcp any any -> any any (sid:1;)\n"},
        {"local-b.rules", "#alert tcp any any -> any any (sid:2;)\n"}});
  // Glob patterns respect case: "Local-*" does not match "local-a.rules", so nothing is enabled
  // until the lower-case pattern below.
  Run("+ filename:Local-*.rules");
  EXPECT_EQ(Enabled(), std::set<std::string>{});
  Run("+ filename:local-*.rules");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "2"}));
  // A modify change looks the filename up as an exact key instead of a glob, so the star finds no
  // file and the action stays alert.
  Run("~ filename:local-*.rules action:drop");
  EXPECT_EQ(R("1").Action(), "alert");
  // The exact lookup ignores case, unlike the glob, and reaches the rule of local-a.rules alone.
  Run("~ filename:LOCAL-A.rules action:drop");
  EXPECT_EQ(R("1").Action(), "drop");
  EXPECT_EQ(R("2").Action(), "alert");
  Run("- group:*");  // no rule has a group option
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "2"}));
}

TEST_F(ApplyTest, SidAndGidSid) {
  Load({{"a.rules",
         "alert tcp any any -> any any (gid:1; sid:101;)\n"
         "alert udp any any -> any any (sid:102;)\n"
         "alert udp any any -> any any (gid:2; sid:103;)\n"
         "alert udp any any -> any any (sid:104 ;)\n"}});
  // A rule without gid has Suricata's default gid 1.
  Run("- 1:102\n- 1:103");
  // 1:102 finds its rule through the default gid. 1:103 finds nothing, because that rule is filed
  // under gid 2.
  EXPECT_EQ(Enabled(), (std::set<std::string>{"101", "103", "104"}));
  // A bare number matches a sid, and 104 is found although its option is written with a blank
  // before the semicolon.
  Run("- 2:103\n- 1:101\n- 104");
  EXPECT_EQ(Enabled(), std::set<std::string>{});
  Run("+ gid:1");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"101", "102", "104"}));
}

TEST_F(ApplyTest, MessageAndRegularExpressionScans) {
  Load({{"a.rules",
         "#alert tcp any any -> any any (msg:\"ET POLICY x\"; sid:1;)\n"
         "#alert tcp any any -> any any (msg:\"other\"; content:\"policy\"; sid:2;)\n"
         "alert tcp any any -> any any (msg:\"z\"; sid:3;)\n"}});
  // The quotes belong to the searched text, so the word in quotes is not found inside a longer
  // message. Without quotes it matches sid 1 regardless of case. Sid 2 has the word in content,
  // not in its message, and stays off.
  Run("+ msg:\"POLICY\"");
  EXPECT_EQ(Enabled(), std::set<std::string>{"3"});
  Run("+ msg:policy");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "3"}));
  Run("- msg:\"et policy X\"");
  EXPECT_EQ(Enabled(), std::set<std::string>{"3"});
  // The expression sees the leading "#" of disabled rules and the options.
  Run("~ re:/^#.*content/ action:drop");
  // Both rules are disabled here and begin with "#", but sid 1 has no content option and keeps its
  // action.
  EXPECT_EQ(R("2").Action(), "drop");
  EXPECT_EQ(R("1").Action(), "alert");
  Run("+ re:/^#/");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "2", "3"}));
  Run("- re:/(?i)MSG:\"Z\"/");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "2"}));
  // A re match that was never validated selects nothing.
  Modifier raw{"+", ActionType::Enable, Change{}, Match{"re", MatchType::Re, "/z/", nullptr}};
  // The pattern would find sid 3, which is off, and enable it. The unchanged set shows that Apply
  // returns early on a null expression.
  raw.Apply(rules);
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "2"}));
}

// A run of modifiers checks the list once; the next run sees a list that
// changed in between.
TEST_F(ApplyTest, RunsOfModifiersSeeTheListAsItIsWhenTheyStart) {
  Load({{"a.rules",
         "alert tcp any any -> any any (msg:\"alpha\"; sid:1;)\n"
         "alert tcp any any -> any any (msg:\"other\"; content:\"beta\"; sid:2;)\n"}});
  // Unlike the fixture's Run, this applies the list through Modifiers::Apply, which opens and ends
  // a run around it.
  auto run = [&](std::string_view text) {
    auto mods = ParseModifiers(text);
    ASSERT_TRUE(mods) << mods.error().Message();
    mods->Apply(rules);
  };
  // Sid 1 goes off and on, then sid 2 goes off. Sid 1 becomes a drop rule and sid 2 comes back on.
  // The last scan finds "drop" only in the text changed earlier in the same run, so sid 1 ends
  // disabled.
  run("- msg:alpha\n+ msg:alpha\n- re:/beta/\n~ sid:1 action:drop\n+ re:/beta/\n- re:/drop/");
  EXPECT_EQ(Enabled(), std::set<std::string>{"2"});
  // The vector is filled in a lambda because an initializer list cannot hand over move-only
  // pointers.
  auto other = Parse([] {
    std::vector<std::unique_ptr<fileapi::FsFile>> in;
    in.push_back(RuleText("b.rules", "alert tcp any any -> any any (msg:\"Alpha two\"; content:\"beta\"; sid:5;)\n"));
    return in;
  }());
  ASSERT_TRUE(other.rules);
  // Replaces sid 2 in the list without rebuilding the indexes, so the scans of the next run have
  // to find sid 5 through the list itself.
  rules.List[1] = other.rules->List[0];
  // "Alpha two" matches too, so sid 5 goes off. Sid 1 still has the drop action from the first run
  // and is enabled again.
  run("- msg:alpha\n+ re:/drop/");
  EXPECT_EQ(Enabled(), std::set<std::string>{"1"});
  run("+ re:/beta/");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"1", "5"}));
}

// A run enables and disables whole entries again and again, between changes
// of single rules and of index entries: every rule ends as the modifiers
// applied one at a time leave it. Two rules share sid 4, one has none.
TEST(ModifierRunTest, EnablingAndDisablingEntriesEndsAsSingleModifiersDo) {
  // Entries overlap: sids 1 and 2 fall under classtype misc, destport 80 and gid 1 at once, so the
  // latest switch that covers a rule must win whichever entry it came through.
  constexpr std::string_view kText =
      "alert tcp any any -> any 80 (msg:\"one\"; classtype:misc; sid:1;)\n"
      "alert tcp any any -> any 80 (msg:\"two\"; classtype:misc; gid:1; sid:2;)\n"
      "drop udp any any -> any 53 (msg:\"three\"; classtype:other; priority:2; sid:3;)\n"
      "#alert tcp any any -> any 80 (msg:\"dup a\"; classtype:misc; sid:4;)\n"
      "alert udp any any -> any 80 (msg:\"dup b\"; classtype:other; sid:4;)\n"
      "alert tcp any any -> any 80 (msg:\"nosid\"; classtype:misc;)\n";
  // In the fourth script sid 1 is switched off with gid 1 and then moved from tcp to udp. The
  // following "+ protocol:udp" must enable it through its new entry.
  const char* scripts[] = {
      "+ gid:1\n- classtype:misc\n+ gid:1\n- sid:3\n+ gid:1\n- destport:80\n+ classtype:misc\n- gid:1\n+ destport:80",
      "- gid:1\n+ msg:one\n- gid:1\n+ re:/dup/\n- gid:1\n+ sid:4\n- gid:1\n+ classtype:other",
      "- classtype:misc\n~ sid:3 priority:1\n~ sid:3 ruleoptions:(msg:\"three\"; classtype:misc;)\n- classtype:misc\n"
      "+ gid:1\n- classtype:misc",
      "- gid:1\n~ sid:1 protocol:udp\n+ protocol:udp\n- gid:1\n+ protocol:udp\n~ sid:3 destport:80\n+ destport:80",
      "- gid:1\n+ 1:4\n- classtype:other\n+ gid:1\n- 1:2\n+ classtype:misc\n- msg:nosid\n+ gid:1\n- destport:80",
  };
  // Parses the text anew on each call, so the sets share no rules. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto load = [&] {
    std::vector<std::unique_ptr<fileapi::FsFile>> in;
    in.push_back(RuleText("a.rules", std::string(kText)));
    auto res = Parse(std::move(in));
    EXPECT_FALSE(res.error);
    Rules rules = std::move(*res.rules);
    rules.CategorizeRules();
    return rules;
  };
  for (const char* script : scripts) {
    auto mods = ParseModifiers(script);
    ASSERT_TRUE(mods) << script << ": " << mods.error().Message();
    Rules run = load(), single = load();
    mods->Apply(run);
    for (auto& m : *mods) m.Apply(single);
    // Comparing the rendered text also covers the rule without a sid and both rules of sid 4,
    // which a lookup by sid could not tell apart.
    EXPECT_EQ(run.BytesBuffer(), single.BytesBuffer()) << script;
    // A second run over the same set starts from what the first left.
    mods->Apply(run);
    for (auto& m : *mods) m.Apply(single);
    EXPECT_EQ(run.BytesBuffer(), single.BytesBuffer()) << script;
  }
}

// A change of the header field that selected the rules moves the whole
// entry: afterwards every field index answers as one built afresh from the
// changed rules does.
TEST(ModifierRunTest, FieldChangesIndexAsAFreshBuildDoes) {
  // Protocol lookups ignore case, so sids 1, 2, 4 and 5 share the tcp entry although sid 2 spells
  // it TCP.
  constexpr std::string_view kText =
      "alert tcp any any -> any 80 (sid:1;)\n"
      "drop TCP any 1 -> $X 80 (sid:2;)\n"
      "alert udp 10.0.0.1 any -> any any (sid:3;)\n"
      "pass tcp any any -> $X [80,81] (sid:4;)\n"
      "#alert tcp any 1 -> any 80 (sid:5;)\n"
      "drop icmp any any -> $x any (sid:6;)\n";
  // Entries also move onto entries that already hold rules. In the second script drop (sids 2 and
  // 6) joins pass (sid 4), those three join alert (sids 1, 3 and 5), and all six end as reject.
  const char* scripts[] = {
      "~ action:alert action:drop\n- action:drop\n+ sid:5",
      "~ action:drop action:pass\n~ action:pass action:alert\n~ action:alert action:reject",
      "~ protocol:tcp protocol:UDP\n~ protocol:udp protocol:icmp\n+ protocol:icmp",
      "~ protocol:TCP protocol:tcp\n~ destport:80 destport:[80,81]\n~ srcport:any srcport:[1:2]\n- srcport:[1:2]",
      "~ sid:3 srcaddress:any\n~ srcaddress:any srcaddress:10.0.0.1\n~ destaddress:$X destaddress:any",
      "~ action:alert action:drop\n~ sid:1 action:pass\n~ action:drop action:alert\n~ action:pass action:drop",
  };
  auto load = [](std::string_view text) {
    std::vector<std::unique_ptr<fileapi::FsFile>> in;
    in.push_back(RuleText("a.rules", std::string(text)));
    auto res = Parse(std::move(in));
    EXPECT_FALSE(res.error);
    Rules rules = std::move(*res.rules);
    rules.CategorizeRules();
    return rules;
  };
  // A missing entry reads as an empty set, so an entry that was emptied equals one that was never
  // built.
  auto sids = [](const RuleMap* m) {
    std::set<std::string> out;
    if (m)
      for (const auto& slot : *m) out.insert(std::string(slot.rule->SID()));
    return out;
  };
  // Holds old and new values of the changes, so a rule left behind in its former entry shows up as
  // well as one missing from its new entry.
  const std::string values[] = {"alert", "drop", "pass", "reject", "tcp",     "udp", "icmp", "any",  "1",
                                "[1:2]", "80",   "$x",   "[80,81]", "10.0.0.1"};
  for (const char* script : scripts) {
    auto mods = ParseModifiers(script);
    ASSERT_TRUE(mods) << script << ": " << mods.error().Message();
    Rules run = load(kText);
    mods->Apply(run);
    // Builds the reference indexes from the run's own output. The check below first makes sure the
    // text survives being read back, so a later mismatch points to the indexes.
    Rules fresh = load(run.BytesBuffer());
    ASSERT_EQ(fresh.BytesBuffer(), run.BytesBuffer()) << script;
    for (const std::string& v : values) {
      EXPECT_EQ(sids(run.Action(v)), sids(fresh.Action(v))) << script << " action " << v;
      EXPECT_EQ(sids(run.Protocol(v)), sids(fresh.Protocol(v))) << script << " protocol " << v;
      EXPECT_EQ(sids(run.SrcAddr(v)), sids(fresh.SrcAddr(v))) << script << " source address " << v;
      EXPECT_EQ(sids(run.SrcPort(v)), sids(fresh.SrcPort(v))) << script << " source port " << v;
      EXPECT_EQ(sids(run.DestAddr(v)), sids(fresh.DestAddr(v))) << script << " destination address " << v;
      EXPECT_EQ(sids(run.DestPort(v)), sids(fresh.DestPort(v))) << script << " destination port " << v;
    }
    // The enabled state the run left agrees with the modifiers one by one.
    Rules single = load(kText);
    for (auto& m : *mods) m.Apply(single);
    EXPECT_EQ(run.BytesBuffer(), single.BytesBuffer()) << script;
  }
}

TEST_F(ApplyTest, LaterModifiersSeeEarlierChanges) {
  Load({{"a.rules",
         "alert tcp any any -> any any (sid:101;)\n"
         "alert tcp any any -> any 80 (sid:102;)\n"
         "drop tcp any any -> any 80 (sid:103;)\n"}});
  // Sid 101 has just moved into the drop entry, so it is disabled together with 103.
  Run("~ sid:101 action:drop\n- action:drop");
  EXPECT_EQ(Enabled(), std::set<std::string>{"102"});
  Run("~ sid:101 srcaddress:10.0.0.1\n+ srcaddress:10.0.0.1");
  EXPECT_EQ(Enabled(), (std::set<std::string>{"101", "102"}));
  // Match and change name different fields here, so Apply changes the rules one by one from a
  // snapshot of the port entry. Sids 102 and 103 become udp and 101 remains tcp.
  Run("~ destport:80 protocol:udp\n~ sid:102 destaddress:$X\n~ sid:102 srcport:1");
  EXPECT_EQ(rules.Protocol("udp")->size(), 2u);
  EXPECT_EQ(rules.Protocol("tcp")->size(), 1u);
  EXPECT_EQ(R("102").String(), "alert udp any 1 -> $X 80 (sid:102;)");
  Run("~ sid:102 destport:[1,2]\n- destport:[1,2]");
  EXPECT_EQ(Enabled(), std::set<std::string>{"101"});
}

TEST_F(ApplyTest, WholeEntryMovesOnceInOneApplication) {
  Load({{"a.rules",
         "alert tcp any any -> any any (sid:1;)\nalert tcp any any -> any any (sid:2;)\n"
         "pass tcp any any -> any any (sid:3;)\n"}});
  // The entry moves onto itself and must keep both rules, neither losing nor doubling them.
  Run("~ action:alert action:alert");
  EXPECT_EQ(rules.Action("alert")->size(), 2u);
  Run("~ action:alert action:drop");
  // Once its last rule has left, an entry is looked up as null, not as an empty map.
  EXPECT_EQ(rules.Action("alert"), nullptr);
  EXPECT_EQ(rules.Action("drop")->size(), 2u);
  Run("~ action:pass action:pass");
  EXPECT_EQ(R("3").Action(), "pass");
}

TEST_F(ApplyTest, RuleOptionsKeepSidAndGid) {
  Load({{"a.rules",
         "alert tcp any any -> any any (msg:\"old\"; classtype:trojan; reference:cve,1; metadata:m 1; gid:1; "
         "sid:101; rev:1;)\n"
         "alert tcp any any -> any any (msg:\"x\"; sid:102; rev:1;)\n"}});
  Run("~ sid:101 ruleoptions:(msg:\"x\"; rev:2;)");
  // The new list names neither sid nor gid, so ChangeRule appends them in that order. Options it
  // does not name are gone, and the checks below expect their index entries to be gone too.
  EXPECT_EQ(R("101").Options().String(), "(msg:\"x\"; rev:2; sid:101; gid:1;)");
  EXPECT_EQ(rules.ClassType("trojan"), nullptr);
  EXPECT_EQ(rules.Reference("cve,1"), nullptr);
  EXPECT_EQ(rules.Metadata("m 1"), nullptr);
  ASSERT_NE(rules.Rev("2"), nullptr);
  EXPECT_EQ(rules.Rev("2")->count("101"), 1u);
  // Sid 102 still has rev 1, so this entry exists and can be dereferenced.
  EXPECT_EQ(rules.Rev("1")->count("101"), 0u);
  // A new list that names another sid still leaves the rule its own.
  Run("~ sid:102 ruleoptions:(sid:999; msg:\"y\";)");
  // The foreign sid is replaced where it stands, which keeps it first. No gid is added, since the
  // rule has no such option.
  EXPECT_EQ(R("102").Options().String(), "(sid:102; msg:\"y\";)");
}

TEST_F(ApplyTest, PriorityChange) {
  Load({{"a.rules",
         "alert tcp any any -> any any (priority:3; msg:\"a\"; priority:4; sid:101;)\n"
         "alert tcp any any -> any any (sid:102;)\n"}});
  Run("~ sid:101 priority:1\n~ sid:102 priority:1");
  // Both priority options of sid 101 are rewritten in place, while sid 102 has none and gets one
  // at the end.
  EXPECT_EQ(R("101").Options().String(), "(priority:1; msg:\"a\"; priority:1; sid:101;)");
  EXPECT_EQ(R("102").Options().String(), "(sid:102; priority:1;)");
  Run("- priority:1");
  EXPECT_EQ(Enabled(), std::set<std::string>{});
  // No rule is left under the old priority, so this enables nothing.
  Run("+ priority:3");
  EXPECT_EQ(Enabled(), std::set<std::string>{});
}

TEST_F(ApplyTest, OptionIndexedMatches) {
  Load({{"a.rules",
         "#alert tcp any any -> any any (classtype:Trojan; metadata:a 1, b 2; reference:url,X; target:dest_ip; "
         "group:g1; sid:1; rev:7;)\n"
         "#alert tcp any any -> any any (sid:2;)\n"}});
  for (const char* m : {"+ classtype:trojan", "+ metadata:A 1, B 2", "+ reference:url,x", "+ target:DEST_IP", "+ rev:7",
                        "+ group:g?", "+ protocol:TCP"}) {
    // Sets the flag directly so that each match starts from a fully disabled list.
    for (auto& r : rules.List) r->Disabled = true;
    Run(m);
    // The std::string makes this compare text, not pointers. Protocol is a header field that both
    // rules share; the other matches need options that sid 2 lacks.
    const std::set<std::string> want =
        m == std::string("+ protocol:TCP") ? std::set<std::string>{"1", "2"} : std::set<std::string>{"1"};
    EXPECT_EQ(Enabled(), want) << m;
  }
  for (auto& r : rules.List) r->Disabled = true;
  Run("+ metadata:a 1");  // the whole option value must be equal
  EXPECT_EQ(Enabled(), std::set<std::string>{});
  // On an empty set a sid lookup, an index entry, an expression scan and a message scan must each
  // find nothing and leave the list empty.
  Rules empty;
  empty.CategorizeRules();
  auto mods = ParseModifiers("- sid:1\n~ action:alert action:drop\n- re:/./\n- msg:x");
  ASSERT_TRUE(mods);
  for (auto& m : *mods) m.Apply(empty);
  EXPECT_TRUE(empty.List.empty());
}

}  // namespace
}  // namespace tavrin::updater::suricata
