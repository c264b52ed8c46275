/*
 * Hands out memory for a parse's nodes and frees it by count. A Carver takes small nodes from its
 * current Chunk and starts another when one no longer fits. Each carved node adds to its chunk's
 * count, which begins at one for the carver itself, so the block goes once the carver and its
 * nodes have all let go. ChunksHeldBy walks a value to total the distinct chunks behind it.
 */
#include "lib/vxjson/node.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin::vxjson::detail {

namespace {

std::atomic<size_t> live_chunks{0};

// The chunk's header, rounded up so that what is carved after it keeps the
// 16-byte alignment of ::operator new.
constexpr size_t kChunkHeader = (sizeof(Chunk) + 15) / 16 * 16;

}  // namespace

Chunk* Chunk::New(size_t bytes) {
  void* mem = ::operator new(kChunkHeader + bytes);
  live_chunks.fetch_add(1, std::memory_order_relaxed);
  return new (mem) Chunk(bytes);
}

void* Chunk::Carve(size_t bytes) {
  // used_ never exceeds capacity_, so this subtraction cannot wrap, where used_ + bytes could.
  if (bytes > capacity_ - used_) return nullptr;
  void* p = reinterpret_cast<char*>(this) + kChunkHeader + used_;
  used_ += bytes;
  live_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Chunk::Release() {
  // As Node::Unref: the last reference, seen alone, needs no decrement.
  if (live_.load(std::memory_order_acquire) != 1 && live_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~Chunk();
  ::operator delete(this);
  live_chunks.fetch_sub(1, std::memory_order_relaxed);
}

size_t Chunk::Live() { return live_chunks.load(std::memory_order_relaxed); }

Carver::~Carver() {
  if (current_ != nullptr) current_->Release();
}

void* Carver::Allocate(size_t bytes, Chunk*& chunk) {
  if (!Carved(bytes)) {
    chunk = nullptr;
    return ::operator new(bytes);
  }
  void* p = current_ != nullptr ? current_->Carve(bytes) : nullptr;
  if (p == nullptr) {
    // With 40000 bytes expected, the first chunk takes 32768 and leaves 7232 for the next; once
    // the hint is used up, a chunk is just the size of the node at hand.
    const size_t size = std::max(bytes, std::min(expected_, Chunk::kBytes));
    expected_ -= std::min(expected_, size);
    Chunk* next = Chunk::New(size);
    // Drops only the carver's own reference: nodes already carved keep the old chunk alive.
    if (current_ != nullptr) current_->Release();
    current_ = next;
    p = current_->Carve(bytes);
  }
  chunk = current_;
  return p;
}

namespace {

void CollectChunks(const JSONValue& v, std::unordered_set<const Chunk*>& seen) {
  if (const JSONArray* a = v.array_if()) {
    if (const ArrayNode* n = Access::NodeOf(*a); n != nullptr && n->chunk() != nullptr) seen.insert(n->chunk());
    for (const JSONValue& e : *a) CollectChunks(e, seen);
  } else if (const JSONObject* o = v.object_if()) {
    if (const ObjectNode* n = Access::NodeOf(*o); n != nullptr && n->chunk() != nullptr) seen.insert(n->chunk());
    for (const auto& [k, e] : *o) CollectChunks(e, seen);
  }
}

}  // namespace

HeldChunks ChunksHeldBy(const JSONValue& v) {
  std::unordered_set<const Chunk*> seen;
  CollectChunks(v, seen);
  HeldChunks held;
  for (const Chunk* c : seen) {
    ++held.chunks;
    held.bytes += c->capacity();
  }
  return held;
}

}  // namespace tavrin::vxjson::detail
