/*
 * Turns clear text into an encrypted hexadecimal form for storage and back, with a key that is
 * decoded from base64 on every call. The JSON functions are layers over the text ones: a value is
 * encoded, sealed by Encrypt and written as hexadecimal by EncryptToHex, and Decrypt undoes this
 * before the text is parsed. No state is kept between calls. Failures are passed up as errors,
 * mostly wrapped with the step that failed.
 */
#include "connectors/shared-libs/encryption/encryption.h"

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::shared_libs::encryption {

util::Result<std::string> Encrypt(std::string_view key_b64, std::string_view clear) {
  auto key = util::Base64Decode(key_b64);
  if (!key) return util::Fail(util::Errorf("decoding key: %w", key.error()));
  auto sealed = aead::Seal(*key, clear);
  // Only a key of the wrong length gets this prefix; any other sealing error is returned as it
  // came.
  if (!sealed && sealed.error().Is(aead::ErrKeySize))
    return util::Fail(util::Error::Wrap(sealed.error(), "creating new cipher"));
  return sealed;
}

util::Result<std::string> EncryptToHex(std::string_view key_b64, std::string_view clear) {
  auto sealed = Encrypt(key_b64, clear);
  if (!sealed) return util::Fail(sealed.error());
  return util::HexEncode(*sealed);
}

util::Result<std::string> Decrypt(std::string_view key_b64, std::string_view stored_hex) {
  // Tested before the key is decoded, so an empty value gives this error even when the key is bad
  // too.
  if (stored_hex.empty()) return util::Fail("unable to decrypt secure value");
  auto key = util::Base64Decode(key_b64);
  if (!key) return util::Fail(util::Errorf("decoding key: %w", key.error()));
  // Answers have always been read in either case.
  auto bytes = util::HexDecode(stored_hex);
  if (!bytes) return util::Fail(util::Errorf("decoding secure: %w", bytes.error()));
  auto clear = aead::Open(*key, *bytes);
  if (clear) return clear;
  const util::Error& err = clear.error();
  if (err.Is(aead::ErrKeySize)) return util::Fail(util::Error::Wrap(err, "creating new cipher"));
  if (err.Is(aead::ErrTooShort)) return util::Fail(util::Error::Wrap(err, "unable to decrypt secure value"));
  // What remains, such as a wrong key or altered bytes, fails here as an error of opening.
  return util::Fail(util::Error::Wrap(err, "opening cipher"));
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
  // Opening is not enough: a plain text such as abc stored through EncryptToHex decrypts well but
  // fails here, as it is not JSON.
  return vxjson::Parse(*clear);
}

}  // namespace tavrin::connectors::shared_libs::encryption
