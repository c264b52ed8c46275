/*
 * Hashes bytes with OpenSSL digest contexts while they pass on to another writer. A HashWriter
 * owns one context from construction to destruction: Write feeds it, Sum finishes a copy of it,
 * and Reset starts the same algorithm again. HexSHA256 copies a reader into a HashWriter whose
 * output is discarded.
 */
#include "lib/fileapi/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "lib/util/gofmt.h"
#include "lib/util/hex.h"

namespace tavrin::fileapi {

namespace {

const EVP_MD* Algorithm(HashKind kind) {
  switch (kind) {
    case HashKind::SHA256: return EVP_sha256();
    case HashKind::SHA512: return EVP_sha512();
    case HashKind::SHA1: return EVP_sha1();
    case HashKind::MD5: return EVP_md5();
  }
  return EVP_sha256();
}

}  // namespace

HashWriter::HashWriter(Writer& out, HashKind kind) : out_(out), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, Algorithm(kind), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("hash state cannot be created");
  }
}

HashWriter::~HashWriter() { EVP_MD_CTX_free(ctx_); }

util::Result<size_t> HashWriter::Write(std::string_view data) {
  // The state takes all of data, even when out_ then takes fewer bytes or fails.
  EVP_DigestUpdate(ctx_, data.data(), data.size());
  return out_.Write(data);
}

std::string HashWriter::Sum(std::string prefix) const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, md, &len) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::runtime_error("hash digest cannot be computed");
  }
  EVP_MD_CTX_free(copy);
  prefix.append(reinterpret_cast<const char*>(md), len);
  return prefix;
}

// The algorithm is read back from the context, since kind is not stored.
void HashWriter::Reset() { EVP_DigestInit_ex(ctx_, EVP_MD_CTX_get0_md(ctx_), nullptr); }

size_t HashWriter::Size() const { return static_cast<size_t>(EVP_MD_CTX_get_size(ctx_)); }

size_t HashWriter::BlockSize() const { return static_cast<size_t>(EVP_MD_CTX_get_block_size(ctx_)); }

util::Result<std::string> HexSHA256(Reader* r) {
  DiscardWriter sink;
  HashWriter h(sink, HashKind::SHA256);
  if (r) {
    if (auto n = Copy(h, *r); !n) return util::Fail(util::Errorf("failed to read content: %w", n.error()));
  }
  return util::HexEncode(h.Sum());
}

}  // namespace tavrin::fileapi
