/*
 * Makes contexts for work the server starts itself, and turns any context into plain values and
 * JSON and back. NewUserContext draws the request id once and stores it, so one context keeps
 * giving the same id while the next context gets a new one.
 */
#include "lib/apidclient/usercontext.h"

#include <openssl/rand.h>

#include <array>
#include <random>

#include "lib/util/gofmt.h"
#include "lib/vxjson/record.h"

namespace tavrin::apidclient {

namespace {

constexpr std::string_view kIdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 characters, each drawn evenly from kIdChars.
std::string NewRequestID() {
  std::string id;
  id.reserve(32);
  // 256 % 62 is 8, so the limit is 248, four full rounds of 62. Bytes 248 to 255 are dropped;
  // kept, they would make A to H likelier than the other characters.
  constexpr unsigned kLimit = 256 - 256 % kIdChars.size();  // no bias from the modulo
  while (id.size() < 32) {
    std::array<unsigned char, 64> buf;
    if (RAND_bytes(buf.data(), buf.size()) != 1) {
      // There is no way to report an error from here, so a failing RAND_bytes falls back to the
      // standard library's source.
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      id.push_back(kIdChars[b % kIdChars.size()]);
      if (id.size() == 32) break;
    }
  }
  return id;
}

class userContext : public RemoteUserContext {
 public:
  userContext(std::string request_id, std::string username)
      : requestID_(std::move(request_id)), username_(std::move(username)) {}
  std::string AddressForwardingChain() const override { return ""; }
  std::string Authenticator() const override { return ""; }
  std::string RemoteAddress() const override { return ""; }
  std::string RequestID() const override { return requestID_; }
  std::string Username() const override { return username_; }

 private:
  std::string requestID_;
  std::string username_;
};

}  // namespace

std::shared_ptr<const RemoteUserContext> NewUserContext(std::string username) {
  return std::make_shared<userContext>(NewRequestID(), std::move(username));
}

SimpleRemoteUserContext SimpleRemoteUserContext::From(const RemoteUserContext& ctx) {
  // All five arguments are strings, so the compiler would not notice two of them swapped; keep the
  // constructor's order.
  return SimpleRemoteUserContext(ctx.AddressForwardingChain(), ctx.Authenticator(), ctx.RemoteAddress(),
                                 ctx.RequestID(), ctx.Username());
}

VXJSON_DEFINE_OUT_OF_LINE_CODEC(SimpleRemoteUserContext);

std::string SimpleRemoteUserContext::ToJSON() const { return vxjson::MustEncode(*this); }

util::Result<SimpleRemoteUserContext> SimpleRemoteUserContext::FromJSON(std::string_view json) {
  SimpleRemoteUserContext u;
  // On failure the partly filled u is dropped and the caller gets only the wrapped error.
  if (auto st = vxjson::Decode(json, u); !st) return util::Fail(util::Error::Wrap(st.error(), "user context"));
  return u;
}

}  // namespace tavrin::apidclient
