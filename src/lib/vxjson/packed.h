// A JSON object kept in a compact form between uses: its values as bytes
// (kinds exactly as they were: an int64 stays an int64, a number's text
// its text, an absent list or object absent), its keys as numbers into one
// key table shared by the whole process. A large object many holders keep
// alike (a thousand-key configuration per connected sensor) so holds its
// key names once, not in every copy, and no node or entry per value; it is
// unpacked into an ordinary JSONObject where it is worked on. The table
// only grows, up to 65,536 names; a key past that is kept in the bytes
// itself, so keys from outside cannot make it grow without bound.
#pragma once

#include <cstddef>
#include <string>

#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

class PackedObject {
 public:
  PackedObject() = default;  // absent
  static PackedObject Pack(const JSONObject& o);

  // The object as it was packed (an absent one absent); equal to it value
  // for value and kind for kind.
  JSONObject Unpack() const;
  bool IsAbsent() const { return !present_; }
  // The bytes held.
  size_t ByteSize() const { return bytes_.capacity(); }

 private:
  std::string bytes_;
  bool present_ = false;
};

}  // namespace tavrin::vxjson
