#include "lib/vxdebug/sourceinfo.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tavrin::vxdebug {

namespace {
constexpr const char* kInvalidFunc = "<invalid_func>";
constexpr int kMaxFrames = 32;
}  // namespace

std::string SourceInfo::Func() const {
  if (pc1 == nullptr || *pc1 == '\0') return kInvalidFunc;
  return pc1;
}

std::string SourceInfo::Caller() const {
  if (pc2 == nullptr) return kInvalidFunc;
  Dl_info info{};
  // A return address points just past the call; step back into the caller.
  const void* inside = static_cast<const char*>(pc2) - 1;
  if (dladdr(inside, &info) == 0 || info.dli_sname == nullptr) return kInvalidFunc;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
  return info.dli_sname;
}

__attribute__((noinline)) SourceInfo GetSourceInfo(int skip, std::source_location here) {
  SourceInfo si;
  si.pc1 = here.function_name();
  si.Line1 = here.line();
  if (skip < 0) skip = 0;
  // Unwinding costs per frame: walk no further than needed (plus a few frames
  // a sanitizer's interceptor may add).
  void* frames[kMaxFrames];
  int n = backtrace(frames, std::min(kMaxFrames, skip + 6));
  // backtrace() may add frames of its own (sanitizer interceptors): anchor
  // the count on this function's return address, which is frame 1.
  void* self_return = __builtin_return_address(0);
  int frame1 = -1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == self_return) {
      frame1 = i;
      break;
    }
  }
  if (frame1 < 0) return si;
  int want = frame1 + skip + 1;
  if (want < n) si.pc2 = frames[want];
  return si;
}

}  // namespace tavrin::vxdebug
