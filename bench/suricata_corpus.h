// A generated rule set of the forms public rule sources use, shared by the
// Suricata benchmarks.
#pragma once

#include <random>
#include <string>

namespace tavrin::bench {

// Rules in the forms real rule sources use; only actions both parsers know.
inline std::string GenerateRules(int n) {
  // With a fixed seed, one build makes the same text each time. Rules are drawn one after another,
  // so a smaller n yields a prefix of a larger set, and adding or removing a draw changes every
  // rule after it.
  std::mt19937 rng(20240601);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % std::size(v)]; };
  // pick chooses evenly among entries, so repeating one raises its share: alert comes up in 4 of 7
  // draws.
  static const char* actions[] = {"alert", "alert", "alert", "alert", "drop", "pass", "reject"};
  static const char* protos[] = {"tcp", "udp", "http", "dns", "tls", "smb", "ip", "icmp", "http", "tcp"};
  static const char* addrs[] = {"$HOME_NET",    "$EXTERNAL_NET",
                                "any",          "[10.0.0.0/8,!10.1.0.0/16]",
                                "$DNS_SERVERS", "[192.168.0.0/16,172.16.0.0/12]",
                                "!$HOME_NET"};
  static const char* ports[] = {"any", "any", "80", "[80,443,8080]", "!22", "$HTTP_PORTS", "1024:", "[1:1023,!135]"};
  static const char* cats[] = {"POLICY", "MALWARE", "EXPLOIT", "SCAN", "TROJAN", "WEB_SERVER", "DNS", "INFO"};
  static const char* words[] = {"suspicious", "outbound", "request",  "beacon",     "download", "login",   "exploit",
                                "possible",   "attempt",  "observed", "user-agent", "domain",   "callback"};
  static const char* classes[] = {"trojan-activity",        "policy-violation", "attempted-admin",
                                  "web-application-attack", "bad-unknown",      "misc-activity"};
  static const char* buffers[] = {"http.uri", "http.header", "dns.query", "tls.sni", "http.user_agent", "file.data"};
  static const char* products[] = {"Windows_XP_Vista_7_8_10_Server_32_64_Bit",
                                   "Web_Browsers",
                                   "Linux",
                                   "Any",
                                   "Apache_HTTP_server",
                                   "Microsoft_Exchange"};
  static const char* targets[] = {"Client_Endpoint", "Web_Server", "Server", "Networking_Equipment"};
  static const char* deployments[] = {"Perimeter", "Internal", "Datacenter", "SSLDecrypt"};
  std::string out;
  // Reserves 600 bytes a rule, 60 MB for 100,000 rules, to avoid regrowing and copying the string
  // on the way.
  out.reserve(static_cast<size_t>(n) * 600);
  out += "# generated rule set for the benchmark\n";
  for (int i = 0; i < n; ++i) {
    // Puts a comment line and a blank line before rules 0, 500, 1000 and so on, so parsers also
    // meet lines that are not rules.
    if (i % 500 == 0) out += "# section " + std::to_string(i / 500) + "\n\n";
    // About one rule in 20 is commented out. It still takes its sid, so the sids have no gaps.
    if (rng() % 20 == 0) out += '#';
    out += pick(actions);
    out += ' ';
    out += pick(protos);
    out += ' ';
    out += pick(addrs);
    out += ' ';
    out += pick(ports);
    out += rng() % 10 == 0 ? " <> " : " -> ";
    out += pick(addrs);
    out += ' ';
    out += pick(ports);
    out += " (msg:\"ET ";
    out += pick(cats);
    // The word count k is drawn once, in the loop's initializer, and lies between 3 and 7.
    for (int w = 0, k = 3 + static_cast<int>(rng() % 5); w < k; ++w) {
      out += ' ';
      out += pick(words);
    }
    // The index makes each message unique even when the words repeat.
    out += ' ' + std::to_string(i) + "\"; ";
    if (rng() % 4) out += "flow:established,to_server; ";
    int contents = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < contents; ++c) {
      if (rng() % 2) {
        out += pick(buffers);
        out += "; ";
      }
      out += "content:\"";
      out += pick(words);
      if (rng() % 3 == 0) out += "|3a 20|";
      // An escaped semicolon inside the quoted value does not end the option, so a parser that
      // splits at each semicolon would cut it in the wrong place.
      if (rng() % 5 == 0) out += "\\;x";
      out += std::to_string(rng() % 1000) + "\"; ";
      if (rng() % 2) out += "nocase; ";
      if (rng() % 4 == 0) out += "depth:" + std::to_string(4 + rng() % 60) + "; ";
      if (rng() % 3 == 0) out += "fast_pattern; ";
    }
    if (rng() % 6 == 0) out += "pcre:\"/" + std::string(pick(words)) + "[0-9]{2,}\\/x/Ui\"; ";
    // Breaks the rule over two lines with a trailing backslash. This can happen only when i ends
    // in 99, and then one time in three, so about 333 times in 100,000 rules. The draw comes first
    // in the condition and is therefore made for each rule.
    if (rng() % 3 == 0 && i % 100 == 99) out += "\\\n    ";
    if (rng() % 3) out += "reference:url,www.example.com/research/" + std::to_string(rng() % 5000) + ".html; ";
    if (rng() % 4 == 0)
      out += "reference:cve," + std::to_string(2015 + rng() % 9) + "-" + std::to_string(rng() % 9999) + "; ";
    out += "classtype:";
    out += pick(classes);
    out += "; ";
    if (rng() % 5 == 0) out += "priority:" + std::to_string(1 + rng() % 4) + "; ";
    if (rng() % 10 == 0) out += "gid:1; ";
    // Sids run from 2000000 without repeats. The modifier generator in the parser benchmark draws
    // from this same range.
    out += "sid:" + std::to_string(2000000 + i) + "; rev:" + std::to_string(1 + rng() % 9) + "; ";
    out += "metadata:affected_product ";
    out += pick(products);
    out += ", attack_target ";
    out += pick(targets);
    // The pieces always form a real date: years 2015 to 2023, months 01 to 09 and days 10 to 18,
    // as in 2019_04_15. The updated_at dates below lie in 2024, on days 20 to 28, and so come
    // later.
    out += ", created_at 20" + std::to_string(15 + rng() % 9) + "_0" + std::to_string(1 + rng() % 9) + "_1" +
           std::to_string(rng() % 9) + ", deployment ";
    out += pick(deployments);
    out += ", former_category ";
    out += pick(cats);
    out += ", signature_severity ";
    out += rng() % 2 ? "Major" : "Minor";
    out += ", updated_at 2024_0" + std::to_string(1 + rng() % 9) + "_2" + std::to_string(rng() % 9) + ";)\n";
  }
  return out;
}

}  // namespace tavrin::bench
