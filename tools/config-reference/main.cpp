// tavrin-config-reference: the configuration reference of README.md, from the
// keys the configuration code reads (src/config/reference.h).
//
//   tavrin-config-reference                 prints the reference
//   tavrin-config-reference --write FILE    writes it between FILE's markers
//   tavrin-config-reference --check FILE    fails when FILE's differs
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config/reference.h"

namespace {

int Usage() {
  std::cerr << "usage: tavrin-config-reference [--write FILE | --check FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::config;
  auto keys = ConfigurationReference();
  if (!keys) {
    std::cerr << keys.error().Message() << "\n";
    return 1;
  }
  const std::string section = RenderReference(*keys);
  if (argc == 1) {
    std::cout << section;
    return 0;
  }
  if (argc != 3) return Usage();
  const std::string mode = argv[1], path = argv[2];
  if (mode != "--write" && mode != "--check") return Usage();
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto replaced = ReplaceReference(text.str(), section);
  if (!replaced) {
    std::cerr << path << ": " << replaced.error().Message() << "\n";
    return 1;
  }
  if (mode == "--check") {
    if (*replaced == text.str()) return 0;
    std::cerr << path << ": the configuration reference is not what the code reads; run scripts/gen-config-reference\n";
    return 1;
  }
  if (*replaced == text.str()) return 0;
  std::ofstream out(path, std::ios::trunc);
  out << *replaced;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  std::cout << "wrote the configuration reference of " << path << "\n";
  return 0;
}
