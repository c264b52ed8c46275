// A top-level JSON array read as its bytes arrive: each element is handed
// over, decoded, as soon as its last byte is in, so a large list (a download
// of many records) is never held whole, only the element being read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

class ArrayReader {
 public:
  // Takes each element in order; its error ends the read with that error.
  using OnValue = std::function<util::Status(JSONValue)>;

  explicit ArrayReader(OnValue on_value) : on_value_(std::move(on_value)) {}

  // The next bytes of the text, in any pieces. After the first error every
  // later call gives the same error.
  util::Status Feed(std::string_view bytes);
  // The end of the text: the array must have closed, with nothing but white
  // space after it ("unexpected end of JSON input" otherwise).
  util::Status Finish();
  // Elements handed over so far.
  int64_t Count() const { return count_; }

 private:
  enum class State { kBeforeArray, kFirstValue, kNextValue, kInValue, kAfterValue, kDone };
  util::Status Fail(std::string message);
  util::Status Emit();

  OnValue on_value_;
  State state_ = State::kBeforeArray;
  std::string value_;  // the bytes of the element being read
  bool scalar_ = false, in_string_ = false, escape_ = false;
  int64_t depth_ = 0;
  int64_t offset_ = 0;  // of the byte being looked at, in the whole text
  int64_t count_ = 0;
  std::optional<util::Error> failed_;
};

}  // namespace tavrin::vxjson
