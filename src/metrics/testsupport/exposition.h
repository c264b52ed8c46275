// Reads an exposition back with Debian's Python Prometheus client.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tavrin::metrics::testsupport {

// One family as Debian's Python client reads the exposition back.
struct Parsed {
  std::string type;
  std::vector<std::string> samples;  // "name{k=v,...} value", labels sorted
};

// Parses the text with prometheus_client (the python3 of the system).
inline std::map<std::string, Parsed> ParseWithPython(const testing::TempDir& dir, const std::string& text) {
  auto file = dir.Write("metrics.txt", text);
  auto script = dir.Write("parse.py", R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("F", f.name, f.type)
    for s in f.samples:
        labels = ",".join("%s=%s" % (k, v.encode("unicode_escape").decode()) for k, v in sorted(s.labels.items()))
        print("S", f.name, "%s{%s} %r" % (s.name, labels, s.value))
)");
  auto r = testing::RunShell("/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, Parsed> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind, name;
    l >> kind >> name;
    std::string rest;
    std::getline(l, rest);
    rest.erase(0, 1);
    if (kind == "F") out[name].type = rest;
    if (kind == "S") out[name].samples.push_back(rest);
  }
  return out;
}

}  // namespace tavrin::metrics::testsupport
