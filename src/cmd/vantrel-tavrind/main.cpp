// vantrel-tavrind: the Tavrin management server and its administration
// commands.
#include <cstdio>
#include <string>
#include <string_view>

#include "buildinfo_generated.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/util/gofmt.h"

namespace {

constexpr std::string_view kUsage = "usage: vantrel-tavrind [-c PATH] [-v] <command> [<args>]\n";

int BuildInfo() {
  const auto info = tavrin::hostinfo::BuildInfo();
  std::printf("Build info.\n\n");
  for (const auto& [key, value] : info) std::printf("\t%s:\t%s\n", key.c_str(), tavrin::util::ToText(value).c_str());
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::hostinfo::SetBuildInfoText(TAVRIN_BUILD_INFO_TEXT);
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      ++i;  // configuration path; read by the server commands
    } else if (a == "-v") {
      continue;
    } else if (command.empty()) {
      command = a;
    }
  }
  if (command == "buildinfo") return BuildInfo();
  std::fputs(kUsage.data(), stdout);
  return 2;
}
