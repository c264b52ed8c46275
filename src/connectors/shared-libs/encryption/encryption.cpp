#include "connectors/shared-libs/encryption/encryption.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::shared_libs::encryption {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

util::Result<const EVP_CIPHER*> CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return util::Fail(util::Sprintf("invalid key size %d", key_size));
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

util::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0) return util::Fail(util::Sprintf("invalid byte %q at offset %d", std::string(1, hex[i]), i));
    if (lo < 0) return util::Fail(util::Sprintf("invalid byte %q at offset %d", std::string(1, hex[i + 1]), i + 1));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) {
    if (nibble(hex.back()) < 0)
      return util::Fail(util::Sprintf("invalid byte %q at offset %d", std::string(1, hex.back()), hex.size() - 1));
    return util::Fail("odd length hex string");
  }
  return out;
}

util::Result<std::string> Encrypt(std::string_view key_b64, std::string_view clear) {
  auto key = util::Base64Decode(key_b64);
  if (!key) return util::Fail(util::Errorf("decoding key: %w", key.error()));
  auto cipher = CipherFor(key->size());
  if (!cipher) return util::Fail(util::Errorf("creating new cipher: %w", cipher.error()));

  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  auto nonce = std::span(reinterpret_cast<uint8_t*>(out.data()), kNonceSize);
  if (auto st = util::SecureRandomBytes(nonce); !st)
    return util::Fail(util::Errorf("generating random: %w", st.error()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(*key), nonce.data()) != 1)
    return util::Fail(util::Errorf("generating cipher: %w", util::Error("cipher set-up failed")));

  auto* sealed = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), sealed, &len, U(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + clear.size()) != 1)
    return util::Fail(util::Errorf("generating cipher: %w", util::Error("sealing failed")));
  return out;
}

util::Result<std::string> EncryptToHex(std::string_view key_b64, std::string_view clear) {
  auto sealed = Encrypt(key_b64, clear);
  if (!sealed) return util::Fail(sealed.error());
  return HexEncode(*sealed);
}

util::Result<std::string> Decrypt(std::string_view key_b64, std::string_view stored_hex) {
  if (stored_hex.empty()) return util::Fail("unable to decrypt secure value");
  auto key = util::Base64Decode(key_b64);
  if (!key) return util::Fail(util::Errorf("decoding key: %w", key.error()));
  auto bytes = HexDecode(stored_hex);
  if (!bytes) return util::Fail(util::Errorf("decoding secure: %w", bytes.error()));
  auto cipher = CipherFor(key->size());
  if (!cipher) return util::Fail(util::Errorf("creating new cipher: %w", cipher.error()));
  // A text shorter than nonce and tag cannot be a sealed value; it never
  // reaches the cipher (which would read past it or accept a short tag).
  if (bytes->size() < kNonceSize + kTagSize)
    return util::Fail(util::Error::WithCauses(
        util::Sprintf("unable to decrypt secure value: %d bytes is shorter than nonce and tag (%d bytes)",
                      bytes->size(), kNonceSize + kTagSize),
        {ErrSecureValueTooShort}));

  std::string_view all(*bytes);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(*key), U(nonce)) != 1)
    return util::Fail(util::Errorf("generating cipher: %w", util::Error("cipher set-up failed")));

  std::string clear(body.size(), '\0');
  int len = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  bool ok = EVP_DecryptUpdate(ctx.get(), out, &len, U(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) return util::Fail(util::Errorf("opening cipher: %w", util::Error("message authentication failed")));
  return clear;
}

util::Result<std::string> EncryptJSONValue(std::string_view key_b64, const vxjson::JSONValue& value) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(value, opts);
  if (!text) return util::Fail(text.error());
  return EncryptToHex(key_b64, *text);
}

util::Result<vxjson::JSONValue> DecryptJSONValue(std::string_view key_b64, std::string_view stored_hex) {
  auto clear = Decrypt(key_b64, stored_hex);
  if (!clear) return util::Fail(clear.error());
  return vxjson::Parse(*clear);
}

}  // namespace tavrin::connectors::shared_libs::encryption
