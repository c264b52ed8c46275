// How rule texts are stored: blocks that hold option spans and a text,
// shared by the rules and option lists that point into them. Within the
// package only.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater::suricata::detail {

// A block of `bytes` bytes, aligned for any object (and zeroed when asked).
// Blocks of 2 MiB and more are mappings of their own (in steps of 2 MiB),
// kept for reuse when given back.
std::shared_ptr<char> AllocateBlock(size_t bytes, bool zeroed = false);

// Memory for one rendered text: carved from blocks of 2 MiB that this
// thread's renderings share, each freed with the last text in it. Rules
// are rendered anew in bulk (a modifier may change thousands), and the
// texts of one rule set mostly live and go together.
std::shared_ptr<char> CarveText(size_t bytes);

// Storage for `n` option spans followed by a text of `bytes` bytes, in one
// piece that its users share.
struct TextBlock {
  TextBlock(size_t n, size_t bytes) {
    std::shared_ptr<char> p = CarveText(n * sizeof(OptionSpan) + bytes);
    spans = n ? new (p.get()) OptionSpan[n] : nullptr;
    text = p.get() + n * sizeof(OptionSpan);
    keep = std::move(p);
  }
  std::shared_ptr<const void> keep;
  OptionSpan* spans;
  char* text;
};

// Writes "key" or "key:value" at `out` and advances it; the span counts
// from `base`.
inline OptionSpan WriteOption(char*& out, const char* base, const Option& o) {
  OptionSpan s{static_cast<uint32_t>(out - base), static_cast<uint32_t>(o.Key.size()),
               static_cast<uint32_t>(o.Value.size())};
  std::memcpy(out, o.Key.data(), o.Key.size());
  out += o.Key.size();
  if (!o.Value.empty()) {
    *out++ = ':';
    std::memcpy(out, o.Value.data(), o.Value.size());
    out += o.Value.size();
  }
  return s;
}

// A serial number for a new rendering (see Rule::TextSerial).
uint64_t NextTextSerial();

// The checks of the seven header fields, in their order.
void CheckHeader(const std::array<std::string_view, 7>& fields, std::vector<util::Error>& errs);

}  // namespace tavrin::updater::suricata::detail
