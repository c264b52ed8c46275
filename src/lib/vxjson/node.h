// The shared contents of a JSONArray or a JSONObject (internal to the
// package): a reference count and the elements, in one of two forms.
//
// - Inline: the elements follow the header in the same allocation, which is
//   either a block of its own or carved from a Chunk. The reader builds every
//   container this way: one allocation instead of a control block and a
//   vector buffer, and for small containers not even that, as a parse carves
//   them from shared chunks.
// - Vector: a std::vector beside the header, for contents built from a Rep
//   and for any container once changed (JSONArray::Mutable hands the vector
//   out).
//
// A handle holds one reference. A change unshares first: contents are never
// changed while another handle sees them, which is what lets values cross
// threads freely. The last reference destroys the elements, then frees the
// node's own block or gives its place back to its chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/vxjson/value.h"

namespace tavrin::vxjson::detail {

// A block that one parse carves small nodes from. It lives while any node
// carved from it does (and while the parse still carves from it), so a value
// kept from a document holds only the chunks its own nodes lie in. A
// container's nodes are carved between its opening and its closing, so they
// lie in one run of chunks: a small value kept alone holds at most two
// chunks (2 x kBytes) beyond its own size. A parse's chunks are sized by
// what its first pass counted, so a small document takes one block of about
// its nodes' size, not a whole chunk.
class Chunk {
 public:
  static constexpr size_t kBytes = 32 * 1024;
  // Larger nodes get a block of their own, so no chunk is held for one big
  // container, nor a big container's block held for one small neighbour.
  static constexpr size_t kLargestCarved = 2 * 1024;

  // Room for `bytes` of nodes.
  static Chunk* New(size_t bytes);
  // `bytes` (a multiple of 8) from the chunk, counted as a live node; nullptr
  // when it no longer fits.
  void* Carve(size_t bytes);
  // One node carved from it is gone (or the parse stopped carving).
  void Release();
  size_t capacity() const { return capacity_; }

  // Chunks not yet freed, in this process (for tests of what a value holds).
  static size_t Live();

 private:
  explicit Chunk(size_t capacity) : capacity_(capacity) {}
  std::atomic<uint64_t> live_{1};  // the carving parse's reference
  size_t used_ = 0;
  size_t capacity_;
};

// Carves a parse's nodes: small ones from its current chunk, large ones as
// blocks of their own.
class Carver {
 public:
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver();

  // The bytes a node of `children` elements of `element` bytes takes, and
  // whether it is carved.
  static size_t NodeBytes(size_t header, size_t element, size_t children) {
    return (header + element * children + 7) / 8 * 8;
  }
  static bool Carved(size_t bytes) { return bytes <= Chunk::kLargestCarved; }

  // The bytes of small nodes the parse will carve, as its first pass counted
  // them: chunks are sized to hold them and no more (a hint: past it, a
  // chunk fits the node at hand).
  void Expect(size_t bytes) { expected_ = bytes; }

  // Memory for a node of `bytes`; `chunk` is where it came from (nullptr: a
  // block of its own, freed with ::operator delete).
  void* Allocate(size_t bytes, Chunk*& chunk);

 private:
  Chunk* current_ = nullptr;
  size_t expected_ = 0;  // of the hint, not yet in a chunk
};

template <class T>
class Node {
 public:
  enum class Form : uint8_t { kInline, kVector };

  // An empty inline node with room for `capacity` elements, from `carver`
  // (nullptr: a block of its own).
  static Node* NewInline(uint32_t capacity, Carver* carver) {
    const size_t bytes = InlineBytes(capacity);
    Chunk* chunk = nullptr;
    void* mem = carver ? carver->Allocate(bytes, chunk) : ::operator new(bytes);
    return new (mem) Node(Form::kInline, capacity, chunk);
  }
  // The bytes of an inline node for `capacity` elements.
  static constexpr size_t InlineBytes(size_t capacity) {
    return Carver::NodeBytes(ElementsOffset(), sizeof(T), capacity);
  }
  static Node* NewVector(std::vector<T> v);
  // The one shared empty node; it is never freed.
  static Node* Empty();

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    // Seen alone, the reference is the last: no other handle is left to
    // take another, so the atomic decrement (most of a free) is skipped.
    if (refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  // No other handle sees the contents (so they may change in place).
  bool Unique() const { return refs_.load(std::memory_order_acquire) == 1; }

  Form form() const { return form_; }
  T* data() { return form_ == Form::kInline ? Elements() : vec().data(); }
  const T* data() const { return const_cast<Node*>(this)->data(); }
  size_t size() const { return form_ == Form::kInline ? size_ : const_cast<Node*>(this)->vec().size(); }
  // The vector form's contents.
  std::vector<T>& vec() {
    return *std::launder(reinterpret_cast<std::vector<T>*>(reinterpret_cast<char*>(this) + VectorOffset()));
  }
  // The chunk the node was carved from, nullptr for a block of its own.
  const Chunk* chunk() const { return chunk_; }

  // ---- the inline form, while it is built (one owner)
  bool Full() const { return size_ == capacity_; }
  uint32_t capacity() const { return capacity_; }
  template <class... A>
  T& Emplace(A&&... args) {  // !Full()
    T* slot = new (Elements() + size_) T(std::forward<A>(args)...);
    ++size_;
    return *slot;
  }
  // Drops the elements from `n` on.
  void Truncate(size_t n) {
    while (size_ > n) Elements()[--size_].~T();
  }

 private:
  Node(Form form, uint32_t capacity, Chunk* chunk) : form_(form), capacity_(capacity), chunk_(chunk) {}
  ~Node() = default;

  static constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
  static constexpr size_t ElementsOffset() { return RoundUp(sizeof(Node), alignof(T)); }
  static constexpr size_t VectorOffset() { return RoundUp(sizeof(Node), alignof(std::vector<T>)); }
  static_assert(alignof(T) <= 8 && sizeof(T) % 8 == 0, "chunks carve in steps of 8 bytes");

  T* Elements() { return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(this) + ElementsOffset())); }
  void Destroy();

  std::atomic<uint64_t> refs_{1};
  Form form_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  Chunk* chunk_ = nullptr;
};

template <class T>
Node<T>* Node<T>::NewVector(std::vector<T> v) {
  void* mem = ::operator new(VectorOffset() + sizeof(std::vector<T>));
  Node* n = new (mem) Node(Form::kVector, 0, nullptr);
  new (reinterpret_cast<char*>(mem) + VectorOffset()) std::vector<T>(std::move(v));
  return n;
}

template <class T>
Node<T>* Node<T>::Empty() {
  // Held by this pointer for the life of the process, so never unique: a
  // change always copies it first.
  static Node* const empty = NewInline(0, nullptr);
  return empty;
}

template <class T>
void Node<T>::Destroy() {
  if (form_ == Form::kVector) {
    using V = std::vector<T>;
    vec().~V();
  } else {
    Truncate(0);
  }
  Chunk* chunk = chunk_;
  this->~Node();
  if (chunk != nullptr) {
    chunk->Release();
  } else {
    ::operator delete(this);
  }
}

using ArrayNode = Node<JSONValue>;
using ObjectNode = Node<JSONObject::Entry>;

// What the reader and the tests see of the handles' insides.
struct Access {
  // The handle takes over the node's reference.
  static JSONArray Adopt(ArrayNode* n) {
    JSONArray a;
    a.rep_ = n;
    return a;
  }
  static JSONObject Adopt(ObjectNode* n) {
    JSONObject o;
    o.rep_ = n;
    return o;
  }
  static const ArrayNode* NodeOf(const JSONArray& a) { return a.rep_; }
  static const ObjectNode* NodeOf(const JSONObject& o) { return o.rep_; }
};

// a < b byte-wise, as std::string_view compares, eight bytes at a step:
// configuration keys share long dotted prefixes, and a call to memcmp for
// each neighbouring pair cost more than the comparing.
[[gnu::always_inline]] inline bool KeyBefore(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}


// Sorts entries by key, keeping the last of each run of equal keys (the
// elements past the returned count are left moved from).
size_t SortKeepingLast(JSONObject::Entry* entries, size_t n);

// The distinct chunks the value's containers lie in, and the bytes those
// chunks take (for tests of what a kept value holds).
struct HeldChunks {
  size_t chunks = 0;
  size_t bytes = 0;  // their capacities
};
HeldChunks ChunksHeldBy(const JSONValue& v);

}  // namespace tavrin::vxjson::detail
