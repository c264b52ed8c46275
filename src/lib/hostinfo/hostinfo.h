// The build record and the host report of the diagnostics and information
// replies.
#pragma once

#include <string>
#include <string_view>

#include "lib/vxjson/value.h"

namespace tavrin::hostinfo {

// The build-information text compiled into the program: lines "Key: value"
// ("Build", "Branch/Tag", "Revision", "UI Revision", "Updater Revision",
// "User", "Date"). Set once by the program's start-up.
void SetBuildInfoText(std::string text);

// The build-information lines as an object of texts: the text before the
// first ":" is the key, the rest without surrounding white space the value;
// lines without ":" are skipped, a later equal key wins.
vxjson::JSONObject ParseBuildInfo(std::string_view text);
vxjson::JSONObject BuildInfo();

// Memory of this process ("memoryAllocated", "memoryHeap", "memoryTotal"),
// "numCPU", the file system holding "/" ("diskFree", "diskUsed",
// "diskTotal"), "os" and "arch".
vxjson::JSONObject GetHostInfo();
// As GetHostInfo, with the disk figures of the file system holding `root`;
// when that cannot be examined the failure is logged and they are 0.
vxjson::JSONObject GetHostInfoFor(const std::string& root);

}  // namespace tavrin::hostinfo
