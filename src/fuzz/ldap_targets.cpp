// The reply to the LDAP client's own StartTLS request: the BER length read
// from its first bytes and the result code taken from the whole message.
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "security/providers/ldapprovider/tls12.h"

namespace tavrin::fuzz {

int FuzzLDAPStartTLSReply(const uint8_t* data, size_t size) {
  namespace ldap = security::providers::ldapprovider;
  std::string_view text = AsText(data, size);
  // Lengths grow only as the prefix does: once known, more bytes keep it.
  for (size_t n = 0; n <= text.size() && n <= 8; ++n) {
    auto len = ldap::BERElementLength(text.substr(0, n));
    if (!len || *len == 0) continue;
    Check(*len >= 2, "an element shorter than its own header");
    auto whole = ldap::BERElementLength(text);
    Check(whole.has_value() && *whole == *len, "the length changed with more bytes");
    break;
  }
  if (auto code = ldap::StartTLSResultCode(text)) {
    Check(!text.empty() && static_cast<unsigned char>(text[0]) == 0x30, "a reply that is no LDAP message was read");
  }
  return 0;
}

}  // namespace tavrin::fuzz
