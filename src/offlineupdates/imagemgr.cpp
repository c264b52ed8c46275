/*
 * Checks image names and holds the process-wide manager, null until set, in an atomic slot shared
 * by setter and getter.
 */
#include "offlineupdates/imagemgr.h"

#include <atomic>

namespace tavrin::offlineupdates {

bool ValidImageName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short in a C file call.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {
std::atomic<std::shared_ptr<ImageMgr>>& Slot() {
  static std::atomic<std::shared_ptr<ImageMgr>> slot;
  return slot;
}
}  // namespace

void SetProcessImageMgr(std::shared_ptr<ImageMgr> mgr) { Slot().store(std::move(mgr)); }
std::shared_ptr<ImageMgr> ProcessImageMgr() { return Slot().load(); }

}  // namespace tavrin::offlineupdates
