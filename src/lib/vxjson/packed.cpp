/*
 * Turns a JSONObject into one byte string and back. Packer walks the object depth first, writing a
 * count, then for each entry a key id and a tagged value; Unpacker reads the same sequence with a
 * cursor, so the two must change together. Both use the process-wide KeyTable and hold its lock
 * for as long as they live. The outermost object has no tag of its own, since present_ tells
 * absent from empty.
 */
#include "lib/vxjson/packed.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace tavrin::vxjson {

namespace {

// The process's key names, each once; id 0 means "kept in the bytes".
class KeyTable {
 public:
  // Ids run from 1 to 65536, so an id takes at most three varint bytes.
  static constexpr size_t kMaxNames = 65536;
  static KeyTable& Get() {
    static KeyTable* t = new KeyTable;  // never destroyed: packers may run at exit
    return *t;
  }
  std::shared_mutex mu;
  // A deque, because ids views these strings: a growing vector would move short names that lie
  // inside the string object.
  std::deque<std::string> names;  // id - 1; elements never move
  std::unordered_map<std::string_view, uint32_t> ids;
};

// The kinds as the bytes tell them.
enum Tag : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt64,
  kFloat64,
  kNumber,
  kString,
  kArray,
  kAbsentArray,
  kObject,
  kAbsentObject,
};

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02, and 0 still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutText(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}

// Packs under the table's shared lock while every key is known; the first
// new key takes the exclusive lock for the rest.
class Packer {
 public:
  explicit Packer(std::string& out) : t_(KeyTable::Get()), out_(out), shared_(t_.mu) {}

  void Object(const JSONObject& o) {
    PutVarint(out_, o.size());
    for (const auto& [key, value] : o) {
      uint32_t id = Id(key);
      PutVarint(out_, id);
      if (id == 0) PutText(out_, key);
      Value(value);
    }
  }

  void Value(const JSONValue& v) {
    switch (v.kind()) {
      case JSONValue::Kind::Null:
        out_.push_back(static_cast<char>(kNull));
        return;
      case JSONValue::Kind::Bool:
        out_.push_back(static_cast<char>(*v.bool_if() ? kTrue : kFalse));
        return;
      case JSONValue::Kind::Int64: {
        out_.push_back(static_cast<char>(kInt64));
        auto i = static_cast<uint64_t>(*v.int64_if());
        // Keeps small negatives short: -1 becomes 1 and 1 becomes 2, where a plain cast of -1
        // would take ten bytes.
        PutVarint(out_, (i << 1) ^ (*v.int64_if() < 0 ? ~uint64_t{0} : 0));  // zigzag
        return;
      }
      case JSONValue::Kind::Float64: {
        out_.push_back(static_cast<char>(kFloat64));
        char raw[sizeof(double)];
        std::memcpy(raw, v.float64_if(), sizeof raw);
        out_.append(raw, sizeof raw);
        return;
      }
      case JSONValue::Kind::Number:
        out_.push_back(static_cast<char>(kNumber));
        PutText(out_, *v.number_if());
        return;
      case JSONValue::Kind::String:
        out_.push_back(static_cast<char>(kString));
        PutText(out_, *v.string_if());
        return;
      case JSONValue::Kind::Array: {
        const JSONArray& a = *v.array_if();
        if (a.IsAbsent()) {
          out_.push_back(static_cast<char>(kAbsentArray));
          return;
        }
        out_.push_back(static_cast<char>(kArray));
        PutVarint(out_, a.size());
        for (const auto& e : a) Value(e);
        return;
      }
      case JSONValue::Kind::Object: {
        const JSONObject& o = *v.object_if();
        if (o.IsAbsent()) {
          out_.push_back(static_cast<char>(kAbsentObject));
          return;
        }
        out_.push_back(static_cast<char>(kObject));
        Object(o);
        return;
      }
    }
  }

 private:
  // Gives the key's id, adding a new key first, or 0 when the table is full. Ids already written
  // stay valid across the change of lock, since names are only appended.
  uint32_t Id(std::string_view key) {
    if (auto it = t_.ids.find(key); it != t_.ids.end()) return it->second;
    if (!exclusive_.owns_lock()) {
      // A shared_mutex has no upgrade: asking for the exclusive lock while holding the shared one
      // would deadlock. Another thread may add the key between the two locks, so it is looked up
      // again.
      shared_.unlock();
      exclusive_ = std::unique_lock(t_.mu);
      if (auto it = t_.ids.find(key); it != t_.ids.end()) return it->second;
    }
    if (t_.names.size() >= KeyTable::kMaxNames) return 0;
    const std::string& name = t_.names.emplace_back(key);
    // Taken after the append, so the first name gets 1 and 0 stays free for keys kept in the
    // bytes.
    auto id = static_cast<uint32_t>(t_.names.size());
    // The map must view the stored name, not key, whose text belongs to the caller's object.
    t_.ids.emplace(name, id);
    return id;
  }

  KeyTable& t_;
  std::string& out_;
  std::shared_lock<std::shared_mutex> shared_;
  std::unique_lock<std::shared_mutex> exclusive_;
};

// Reads what Packer wrote; the bytes are only ever this process's own.
class Unpacker {
 public:
  explicit Unpacker(std::string_view in) : t_(KeyTable::Get()), in_(in), lock_(t_.mu) {}

  JSONObject Object() {
    JSONObject::Rep entries(Varint());
    for (auto& [key, value] : entries) {
      auto id = static_cast<uint32_t>(Varint());
      if (id == 0)
        key = std::string(Text());
      else
        key = t_.names[id - 1];
      value = Value();
    }
    return JSONObject::FromEntries(std::move(entries));
  }

  JSONValue Value() {
    switch (static_cast<Tag>(in_[at_++])) {
      case kNull:
        return JSONValue(nullptr);
      case kFalse:
        return JSONValue(false);
      case kTrue:
        return JSONValue(true);
      case kInt64: {
        uint64_t z = Varint();
        // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones, so z = 1 gives 0
        // ^ ~0 = -1.
        return JSONValue(static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)));
      }
      case kFloat64: {
        double d = 0;
        std::memcpy(&d, in_.data() + at_, sizeof d);
        at_ += sizeof d;
        return JSONValue(d);
      }
      case kNumber:
        return JSONValue(NumberText{std::string(Text())});
      case kString:
        return JSONValue(std::string(Text()));
      case kArray: {
        JSONArray::Rep values(Varint());
        for (auto& e : values) e = Value();
        return JSONValue(JSONArray(std::move(values)));
      }
      case kAbsentArray:
        return JSONValue(JSONArray());
      case kObject:
        return JSONValue(Object());
      case kAbsentObject:
        return JSONValue(JSONObject());
    }
    return JSONValue(nullptr);  // not reached: only Packer's tags are stored
  }

 private:
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<uint8_t>(in_[at_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::string_view Text() {
    size_t n = Varint();
    auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }

  KeyTable& t_;
  std::string_view in_;
  size_t at_ = 0;
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace

PackedObject PackedObject::Pack(const JSONObject& o) {
  PackedObject p;
  if (o.IsAbsent()) return p;
  p.present_ = true;
  {
    // The inner scope releases the table's lock before the bytes are reallocated.
    Packer packer(p.bytes_);
    packer.Object(o);
  }
  // ByteSize reports the capacity, so room left over from growing would count as held.
  p.bytes_.shrink_to_fit();
  return p;
}

JSONObject PackedObject::Unpack() const {
  if (!present_) return JSONObject();
  // The temporary keeps the shared lock until the object is built, so no packer appends to names
  // meanwhile.
  return Unpacker(bytes_).Object();
}

}  // namespace tavrin::vxjson
