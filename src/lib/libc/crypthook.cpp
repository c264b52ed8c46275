/*
 * Keeps the answers of Crypt in one process-wide map, so that a repeated comparison of a stored
 * hash with the same clear text need not hash again. InstallCryptComparison hands CachedCrypt to
 * the vxjson comparison. The digest key and the map are made on first use and then shared by all
 * threads.
 */
#include "lib/libc/crypthook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <mutex>

#include "lib/libc/crypt.h"
#include "lib/util/random.h"
#include "lib/vxjson/algebra.h"

namespace tavrin::libc {
namespace {

const std::array<uint8_t, 32>& ProcessKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    util::MustSecureRandomBytes(k);
    return k;
  }();
  return key;
}

struct CryptCache {
  std::mutex mu;
  // (stored hash, digest of the clear text) -> what Crypt answered.
  std::map<std::pair<std::string, ClearTextDigest>, std::string, std::less<>> results;
  std::atomic<uint64_t> calls{0};
};

CryptCache& Cache() {
  static CryptCache* c = new CryptCache();  // never destroyed: used until the process ends
  return *c;
}

}  // namespace

ClearTextDigest DigestClearText(std::string_view clear) {
  ClearTextDigest out{};
  unsigned int len = 0;
  const auto& key = ProcessKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(clear.data()),
       clear.size(), out.data(), &len);
  return out;
}

util::Result<std::string> CachedCrypt(std::string_view password, std::string_view stored) {
  auto key = std::make_pair(std::string(stored), DigestClearText(password));
  CryptCache& c = Cache();
  {
    std::lock_guard g(c.mu);
    if (auto it = c.results.find(key); it != c.results.end()) return it->second;
  }
  // The hash runs without the lock, so a slow run does not hold up other lookups. Two threads that
  // miss the same key both hash and both count; emplace then keeps the answer stored first.
  ++c.calls;
  auto r = Crypt(password, stored);
  if (!r) return r;  // failures are not kept: a transient one must not stick
  std::lock_guard g(c.mu);
  if (c.results.size() >= kCryptCacheSize) c.results.clear();
  c.results.emplace(std::move(key), *r);
  return r;
}

uint64_t CryptCalls() { return Cache().calls.load(); }

void ResetCryptCache() {
  std::lock_guard g(Cache().mu);
  Cache().results.clear();
}

void InstallCryptComparison() { vxjson::SetCryptFunction(&CachedCrypt); }

}  // namespace tavrin::libc
