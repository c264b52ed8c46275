#include "lib/apidclient/usercontext.h"

#include <openssl/rand.h>

#include <array>
#include <boost/json.hpp>
#include <random>

#include "lib/util/gofmt.h"

namespace tavrin::apidclient {

namespace {

constexpr std::string_view kIdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 characters, each drawn evenly from kIdChars.
std::string NewRequestID() {
  std::string id;
  id.reserve(32);
  constexpr unsigned kLimit = 256 - 256 % kIdChars.size();  // no bias from the modulo
  while (id.size() < 32) {
    std::array<unsigned char, 64> buf;
    if (RAND_bytes(buf.data(), buf.size()) != 1) {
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

constexpr std::array<std::pair<const char*, std::string SimpleRemoteUserContext::*>, 5> kFields = {{
    {"AddressForwardingChainField", &SimpleRemoteUserContext::AddressForwardingChainField},
    {"AuthenticatorField", &SimpleRemoteUserContext::AuthenticatorField},
    {"RemoteAddressField", &SimpleRemoteUserContext::RemoteAddressField},
    {"RequestIDField", &SimpleRemoteUserContext::RequestIDField},
    {"UsernameField", &SimpleRemoteUserContext::UsernameField},
}};

}  // namespace

std::shared_ptr<const RemoteUserContext> NewUserContext(std::string username) {
  return std::make_shared<userContext>(NewRequestID(), std::move(username));
}

SimpleRemoteUserContext SimpleRemoteUserContext::From(const RemoteUserContext& ctx) {
  return SimpleRemoteUserContext(ctx.AddressForwardingChain(), ctx.Authenticator(), ctx.RemoteAddress(),
                                 ctx.RequestID(), ctx.Username());
}

std::string SimpleRemoteUserContext::ToJSON() const {
  std::string out = "{";
  for (const auto& [key, member] : kFields) {
    if (out.size() > 1) out += ',';
    out += boost::json::serialize(boost::json::string(key));
    out += ':';
    out += boost::json::serialize(boost::json::string(this->*member));
  }
  out += '}';
  return out;
}

util::Result<SimpleRemoteUserContext> SimpleRemoteUserContext::FromJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return util::Fail(util::Sprintf("user context: %s", ec.message()));
  if (!v.is_object()) return util::Fail("user context: not a JSON object");
  SimpleRemoteUserContext ctx;
  const auto& obj = v.get_object();
  for (const auto& [key, member] : kFields) {
    auto it = obj.find(key);
    if (it == obj.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return util::Fail(util::Sprintf("user context: %s is not text", key));
    ctx.*member = std::string(it->value().get_string());
  }
  return ctx;
}

}  // namespace tavrin::apidclient
