// Cross-check against an independent rule parser: Debian's suricata-update
// (Python) reads the same rule file, and both readings must agree on sid,
// gid, rev, action, message, enabled state and the option list.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <cstdio>

#include <map>
#include <set>

#include "lib/util/text.h"
#include "testing/testing.h"
#include "updater/suricata/parser.h"

namespace tavrin::updater::suricata {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Prints one JSON list per rule: sid, gid, rev, action, enabled, msg,
// classtype, priority, metadata items, references, flowbits, noalert, then
// the remaining options as [key, value] in first-appearance order with the
// last value of each key.
constexpr const char* kScript = R"PY(
import json, sys, logging
logging.disable(logging.CRITICAL)
import suricata.update.rule as r
for x in r.parse_file(sys.argv[1]):
    ks = list(x.keys())
    i = ks.index("header")
    print(json.dumps([x.sid, x.gid, x.rev, x.action, x.enabled, x.msg, x.classtype, x.priority,
                      x.metadata, x.references, x.flowbits, x.noalert,
                      [[k, x[k]] for k in ks[i + 1:]]]))
)PY";

constexpr const char* kLineScript = R"PY(
import sys, logging
logging.disable(logging.CRITICAL)
import suricata.update.rule as r
for line in sys.stdin.read().split("\n"):
    x = r.parse(line)
    print("none" if x is None else "%s %s %s" % (x.sid, x.action, x.direction))
)PY";

std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
  return out;
}

bool SuricataUpdateAvailable() {
  if (testing::FindProgram(kPython).empty()) return false;
  return std::system((std::string(kPython) + " -c 'import suricata.update.rule' 2>/dev/null").c_str()) == 0;
}

// JSON text as Python's json.dumps writes it (ASCII input).
void Json(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Strip(std::string_view s) { return std::string(util::TrimSpace(s)); }
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}
std::string IntOr(std::string_view v, long dflt) {
  std::string s = Strip(v);
  return s.empty() ? std::to_string(dflt) : std::to_string(std::stol(s));
}
void JsonList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    Json(out, items[i]);
  }
  out += ']';
}

// Our reading of a rule in the same shape as the script's.
std::string View(const Rule& r) {
  static const std::set<std::string> special = {"msg",       "sid",       "gid",      "rev",      "metadata",
                                                "reference", "classtype", "priority", "flowbits", "noalert"};
  std::string out = "[";
  out += IntOr(r.SID(), 0) + ", " + IntOr(r.GID(), 1) + ", " + IntOr(r.Revision(), 0) + ", ";
  Json(out, r.Action());
  out += r.Disabled ? ", false, " : ", true, ";
  Json(out, Unquote(Strip(r.Message())));
  out += ", ";
  if (r.ClassType().empty())
    out += "null";
  else
    Json(out, Strip(r.ClassType()));
  out += ", ";
  std::string prio = Strip(r.Options().Get("priority"));
  if (prio.empty())
    out += "0";
  else
    Json(out, prio);
  std::vector<std::string> meta, refs, flowbits;
  bool noalert = false;
  std::vector<std::string> order;
  std::map<std::string, std::optional<std::string>> last;
  for (const Option o : r.Options()) {
    std::string k = detail::Lower(o.Key);
    if (k == "metadata") {
      std::string_view v = o.Value;
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string item = Strip(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
        if (!item.empty()) meta.push_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (k == "reference") {
      refs.push_back(Strip(o.Value));
    } else if (k == "flowbits") {
      flowbits.push_back(Strip(o.Value));
      if (Strip(o.Value) == "noalert") noalert = true;
    } else if (k == "noalert") {
      noalert = true;
    }
    if (special.count(k)) continue;
    const std::string key(o.Key);
    if (!last.count(key)) order.push_back(key);
    last[key] = o.Value.empty() ? std::nullopt : std::optional<std::string>(Strip(o.Value));
  }
  out += ", ";
  JsonList(out, meta);
  out += ", ";
  JsonList(out, refs);
  out += ", ";
  JsonList(out, flowbits);
  out += noalert ? ", true, [" : ", false, [";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += '[';
    Json(out, order[i]);
    out += ", ";
    if (last[order[i]])
      Json(out, *last[order[i]]);
    else
      out += "null";
    out += ']';
  }
  out += "]]";
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(CrossCheck, GrammarFileAgreesWithSuricataUpdate) {
  if (!SuricataUpdateAvailable()) {
    if (testing::PeersRequired()) FAIL() << "suricata-update's rule module is not available";
    GTEST_SKIP() << "suricata-update's rule module is not available";
  }
  const auto path = testing::SourceDir() / "src/updater/suricata/testdata/grammar.rules";
  testing::TempDir dir;
  auto script = dir.Write("dump.py", kScript);
  auto theirs = Lines(RunCapture(std::string(kPython) + " " + script.string() + " " + path.string() + " 2>/dev/null"));

  auto f = OpenRuleFile(path);
  ASSERT_TRUE(f);
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  files.push_back(std::move(*f));
  auto res = Parse(std::move(files));
  ASSERT_TRUE(res.rules);
  ASSERT_TRUE(res.error);
  // The five bad lines of the file, each reported with its line.
  EXPECT_TRUE(res.error->Message().starts_with("5 errors occurred:\n")) << res.error->Message();
  for (const char* line : {"on line 46:", "on line 47:", "on line 48:", "on line 49:", "on line 50:"})
    EXPECT_NE(res.error->Message().find(line), std::string::npos) << line << "\n" << res.error->Message();

  std::vector<std::string> ours;
  for (const auto& r : res.rules->List) ours.push_back(View(*r));
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(ours.size(), 27u);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "rule " << i;

  // Rendering: a rule written on one line in canonical spacing renders back
  // to exactly that line; the others differ only where the parser drops
  // blanks, joins continued lines or canonicalises rev.
  std::set<std::string> file_lines;
  for (auto& l : Lines(testing::ReadFile(path))) file_lines.insert(Strip(l));
  std::set<std::string> not_verbatim;
  for (const auto& r : res.rules->List)
    if (!file_lines.count(r->String())) not_verbatim.insert(std::string(r->SID()));
  EXPECT_EQ(not_verbatim,
            (std::set<std::string>{"1000017", "1000102", "1000103", "1000201", "1000202", "1000301", "1000302"}));
  // And the rendered set reads back to the same set.
  Rules again;
  const std::string rendered = res.rules->BytesBuffer();
  EXPECT_TRUE(ParseInput("again.rules", std::string_view(rendered), again).empty());
  EXPECT_EQ(again.BytesBuffer(), rendered);
}

// Where the two parsers part ways, by design of ours: the three reject
// variants are actions; tabs between header fields separate like spaces; a direction other than ->, <- and <> is
// refused.
TEST(CrossCheck, KnownDifferences) {
  if (!SuricataUpdateAvailable()) {
    if (testing::PeersRequired()) FAIL() << "suricata-update's rule module is not available";
    GTEST_SKIP() << "suricata-update's rule module is not available";
  }
  const std::vector<std::string> lines = {
      "rejectsrc tcp any any -> any any (msg:\"a\"; sid:1;)",
      "alert\ttcp any any -> any any (msg:\"c\"; sid:3;)",
      "alert tcp any any => any any (msg:\"d\"; sid:4;)",
  };
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  testing::TempDir dir;
  auto script = dir.Write("lines.py", kLineScript);
  auto input = dir.Write("in.txt", joined);
  auto theirs = Lines(RunCapture(std::string(kPython) + " " + script.string() + " < " + input.string()));
  EXPECT_EQ(theirs, (std::vector<std::string>{"none", "none", "4 alert =>"}));

  Rules rules;
  auto errs = ParseInput("x.rules", std::string_view(joined), rules);
  ASSERT_EQ(rules.List.size(), 2u);
  EXPECT_EQ(rules.List[0]->Action(), "rejectsrc");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "parsing rule on line 3: validating rule: direction \"=>\" is invalid");
}

}  // namespace
}  // namespace tavrin::updater::suricata
