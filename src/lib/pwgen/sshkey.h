// New SSH key pairs for the SSH-keys endpoint of the sensor API.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::pwgen {

struct SSHKeyPair {
  // RSA and ECDSA: PKCS#8 "PRIVATE KEY" PEM; Ed25519: "OPENSSH PRIVATE KEY"
  // (openssh-key-v1, unencrypted). Secret: never log it.
  std::string private_key;
  // The authorized-keys line: "<type> <base64 wire form>\n".
  std::string public_key;
  // "SHA256:" and the unpadded base64 of the SHA-256 of the wire form.
  std::string fingerprint;
};

// key_type "rsa" (3072 bits), "ecdsa" (NIST P-256), "ed25519" or "" (Ed25519);
// anything else fails with `cannot regenerate key: type "x" is invalid`.
util::Result<SSHKeyPair> GenerateSSHKeyPair(std::string_view key_type);

}  // namespace tavrin::pwgen
