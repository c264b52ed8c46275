// Hashing while streaming: a writer that hashes what passes through it, and
// the hex SHA-256 digest of a whole stream.
#pragma once

#include <string>

#include "lib/fileapi/io.h"

struct evp_md_ctx_st;

namespace tavrin::fileapi {

enum class HashKind { SHA256, SHA512, SHA1, MD5 };

// Feeds every written byte to a hash state, then passes it on to the
// underlying writer; the writer's count and error are returned. Belongs to
// one task at a time.
class HashWriter : public Writer {
 public:
  HashWriter(Writer& out, HashKind kind = HashKind::SHA256);
  ~HashWriter() override;
  HashWriter(const HashWriter&) = delete;
  HashWriter& operator=(const HashWriter&) = delete;

  util::Result<size_t> Write(std::string_view data) override;
  // The digest of everything written so far appended to `prefix`; the state
  // goes on unchanged.
  std::string Sum(std::string prefix = "") const;
  // Starts the hash again (the underlying writer is untouched).
  void Reset();
  // Digest and block size of the hash, in bytes.
  size_t Size() const;
  size_t BlockSize() const;

 private:
  Writer& out_;
  evp_md_ctx_st* ctx_;
};

// The SHA-256 digest of the whole stream as 64 lower-case hex characters; a
// null reader gives the digest of empty input. A read failure gives "failed to
// read content: %w".
util::Result<std::string> HexSHA256(Reader* r);

}  // namespace tavrin::fileapi
