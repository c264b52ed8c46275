// What the outside login services send back: RADIUS datagrams, TACACS+
// reply bodies, and the RADIUS client's TOML file.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "security/authentication/radius/radius.h"
#include "security/authentication/tacacsplus/tacacsplus.h"

namespace tavrin::fuzz {

namespace radius = security::authentication::radius;
namespace tacacs = security::authentication::tacacsplus;

int FuzzRADIUSReply(const uint8_t* data, size_t size) {
  // The request the datagram answers: an Access-Request whose identifier is
  // the reply's, so that the checks past the identifier are reached.
  std::vector<uint8_t> request(20, 0);
  request[0] = 1;
  request[1] = size > 1 ? data[1] : 0;
  request[3] = 20;
  for (size_t i = 4; i < 20; ++i) request[i] = static_cast<uint8_t>(i * 37);
  const std::span<const uint8_t> datagram(data, size);
  for (bool skip : {true, false}) {
    auto reply = radius::detail::VerifyReply(datagram, request, "secret", skip);
    if (!reply) continue;
    Check(reply->size() >= 20 && reply->size() <= size, "a verified reply outside the datagram");
    Check(std::memcmp(reply->data(), data, reply->size()) == 0, "a verified reply differs from the datagram");
    auto answer = radius::detail::ReadReply(*reply);
    if (answer && *answer) Check((*reply)[0] == 2, "a reply other than Access-Accept lets the user in");
  }
  return 0;
}

int FuzzTACACSReply(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);
  if (auto r = tacacs::detail::ParseAuthenReply(body))
    Check(6 + r->server_msg.size() + r->data.size() == size, "an authentication reply's parts exceed its body");
  if (auto r = tacacs::detail::ParseAuthorResponse(body)) {
    size_t total = 6 + r->server_msg.size() + r->data.size() + r->args.size();
    for (const auto& a : r->args) total += a.size();
    Check(total == size, "an authorization response's parts exceed its body");
  }
  return 0;
}

int FuzzRADIUSConfig(const uint8_t* data, size_t size) {
  QuietLogs();
  if (auto c = radius::ParseConfig(AsText(data, size))) (void)c->Options();
  return 0;
}

}  // namespace tavrin::fuzz
