/*
 * Encrypts and authenticates text with AES-GCM through OpenSSL. A sealed text is laid out as
 * nonce, ciphertext, tag; Seal fills one buffer in that shape and Open cuts it apart again, both
 * through a context from Start. The associated data is authenticated but not stored, so Open needs
 * the same bytes that Seal was given.
 */
#include "lib/aead/aead.h"

#include <openssl/evp.h>

#include <memory>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"

namespace tavrin::aead {

namespace {

// Lets the unique_ptr free the context on each return path, the failed ones included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

util::Result<const EVP_CIPHER*> CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    // ErrKeySize travels as a cause beside the message that names the size.
    default: return util::Fail(util::Error::WithCauses(util::Sprintf("invalid key size %d", key_size), {ErrKeySize}));
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(char* s) { return reinterpret_cast<unsigned char*>(s); }

// One context set up for `cipher` with `key` and `nonce`; the associated
// data goes in before the text.
CipherCtx Start(bool encrypt, const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce,
                std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the length must be known before the nonce is read. The null output
  // pointer marks the update as associated data.
  if (!ctx || init(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && update(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1))
    return nullptr;
  return ctx;
}

}  // namespace

util::Result<std::string> Seal(std::string_view key, std::string_view plain, std::string_view aad) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return util::Fail(cipher.error());
  // GCM ciphertext is as long as the plain text, so only the nonce and the tag add to the size.
  std::string out(kOverhead + plain.size(), '\0');
  // A fresh nonce for each call is essential: repeating one under the same key breaks GCM's
  // secrecy and its authentication.
  if (auto st = util::SecureRandomBytes(std::span(reinterpret_cast<uint8_t*>(out.data()), kNonceSize)); !st)
    return util::Fail(util::Errorf("generating random: %w", st.error()));
  CipherCtx ctx = Start(true, *cipher, key, std::string_view(out).substr(0, kNonceSize), aad);
  if (!ctx) return util::Fail("cipher set-up failed");
  unsigned char* sealed = U(out.data()) + kNonceSize;
  int len = 0, tail = 0;
  // The tag exists only after the final step, so it is fetched last and placed right behind the
  // ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), sealed, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + plain.size()) != 1)
    return util::Fail("sealing failed");
  return out;
}

util::Result<std::string> Open(std::string_view key, std::string_view sealed, std::string_view aad) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return util::Fail(cipher.error());
  // Bytes shorter than nonce and tag never reach the cipher (which would
  // read past them or accept a short tag).
  if (sealed.size() < kOverhead)
    return util::Fail(util::Error::WithCauses(
        util::Sprintf("%d bytes is shorter than nonce and tag (%d bytes)", sealed.size(), kOverhead), {ErrTooShort}));
  std::string_view nonce = sealed.substr(0, kNonceSize);
  // Input of exactly kOverhead bytes gives an empty body, whose tag is still checked.
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kOverhead);
  // Copied because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx = Start(false, *cipher, key, nonce, aad);
  if (!ctx) return util::Fail("cipher set-up failed");
  std::string clear(body.size(), '\0');
  int len = 0, tail = 0;
  // The final step compares the tag, so the tag has to be set before it. Until it succeeds the
  // bytes in clear are unverified and must not be returned.
  bool ok = EVP_DecryptUpdate(ctx.get(), U(clear.data()), &len, U(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(clear.data()) + len, &tail) == 1;
  if (!ok) return util::Fail(ErrNotAuthentic);
  return clear;
}

}  // namespace tavrin::aead
