// Suricata rule files and rule-modifier files.
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace tavrin::fuzz {

namespace {

constexpr std::string_view kSampleRules =
    "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"sample web\"; flow:established; sid:1000001; rev:2; "
    "classtype:trojan-activity; metadata:created_at 2020_01_01;)\n"
    "# drop udp any any -> any 53 (msg:\"sample dns\"; sid:1000002; gid:1; rev:1; priority:3;)\n"
    "alert http any any -> any any (msg:\"sample http\"; content:\"a|3b|b\"; reference:url,example.com; "
    "sid:1000003; rev:1;)\n";

updater::suricata::Rules ReadRules(std::string_view name, std::string_view text) {
  updater::suricata::Rules rules;
  (void)updater::suricata::ParseInput(name, text, rules);
  return rules;
}

// Every rule's text, fields and options, then the errors.
std::string Reading(const updater::suricata::Rules& rules, const std::vector<util::Error>& errors) {
  std::string out;
  for (const auto& rule : rules.List) {
    out += rule->String();
    for (int f = 0; f < 7; ++f) (out += '|') += rule->Get(static_cast<updater::suricata::Field>(f));
    for (updater::suricata::Option o : rule->Options()) ((out += '|') += o.Key) += o.Value;
    out += '\n';
  }
  for (const auto& e : errors) out += e.Message() + "\n";
  return out;
}

}  // namespace

int FuzzSuricataRules(const uint8_t* data, size_t size) {
  QuietLogs();
  std::string_view text = AsText(data, size);
  updater::suricata::Rules rules;
  const auto errors = updater::suricata::ParseInput("fuzz.rules", text, rules);
  // Lines taken whole read as they read token by token.
  {
    updater::suricata::Rules by_tokens;
    const auto token_errors = updater::suricata::detail::ParseInputByTokens("fuzz.rules", text, by_tokens);
    Check(Reading(rules, errors) == Reading(by_tokens, token_errors),
          "lines taken whole read otherwise than token by token");
  }
  rules.CategorizeRules();
  (void)rules.MessageMatches("sample");
  // A rule that was read renders to a line that reads as the same rule.
  for (const auto& rule : rules.List) {
    std::string line = rule->String();
    updater::suricata::Rules again = ReadRules("fuzz.rules", line);
    Check(again.List.size() == 1, "a rendered rule does not read back as one rule: " + line);
    Check(again.List[0]->String() == line, "a rendered rule reads back differently: " + line);
  }
  std::string all = rules.BytesBuffer();
  rules.RemoveDuplicates();
  (void)updater::suricata::ParseOptions(text);
  return 0;
}

int FuzzSuricataModifiers(const uint8_t* data, size_t size) {
  QuietLogs();
  // "<modifier file>\0<rule file>"; without a rule file a fixed sample is used.
  auto parts = SplitParts(AsText(data, size), 2);
  auto mods = updater::suricata::ParseModifiers(parts[0]);
  if (!mods) return 0;
  (void)mods->String();
  updater::suricata::Rules rules = ReadRules("sample.rules", parts.size() > 1 ? parts[1] : kSampleRules);
  rules.CategorizeRules();
  for (updater::suricata::Modifier& m : *mods) {
    (void)m.String();
    m.Apply(rules);
  }
  (void)rules.BytesBuffer();
  // The text form of what was read reads again (a file of comments only
  // renders as nothing, which is refused as "nothing to parse").
  if (mods->empty()) return 0;
  auto again = updater::suricata::ParseModifiers(mods->String());
  Check(again.has_value(), "the text of parsed modifiers does not parse");
  Check(again->size() == mods->size(), "the text of parsed modifiers reads as a different number");
  return 0;
}

}  // namespace tavrin::fuzz
