// Decoded configuration schemas by the content hash of their stored text.
// A fleet runs few distinct schemas, and each poll asks for its sensor's
// schema several times (desired state, delta, file properties); decoding
// one of about a thousand parameters costs milliseconds of a cycle thread,
// so each stored text is decoded once while it stays among the `capacity`
// most recently used. A content hash names one text for ever, so an entry
// never goes stale. The schemas handed out are shared between callers and
// must only be read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "domain/repo.h"

namespace tavrin::sensordb {

class SchemaCache {
 public:
  explicit SchemaCache(size_t capacity = 16) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The schema kept for `hash`, or nullptr.
  domain::ConfigMetadataPtr Find(const std::string& hash);
  // Keeps `md` for `hash`; when full, the least recently used entry goes.
  // A null schema is not kept.
  void Keep(const std::string& hash, domain::ConfigMetadataPtr md);

 private:
  struct Entry {
    domain::ConfigMetadataPtr md;
    uint64_t used = 0;
  };
  std::mutex mu_;
  const size_t capacity_;
  uint64_t clock_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavrin::sensordb
