// A fixed request identity, standing in for the session middleware in the
// tests of middleware that reads who is asking.
#pragma once

#include <memory>
#include <string>

#include "lib/webctx/identity.h"

namespace tavrin::webctx::testsupport {

struct FixedIdentity : webctx::Identity {
  std::string chain, authenticator, remote, user;
  FixedIdentity(std::string user, std::string authenticator, std::string remote = "192.0.2.1:5000",
                std::string chain = "")
      : chain(std::move(chain)),
        authenticator(std::move(authenticator)),
        remote(std::move(remote)),
        user(std::move(user)) {}
  std::string AddressForwardingChain() const override { return chain; }
  std::string Authenticator() const override { return authenticator; }
  std::string RemoteAddress() const override { return remote; }
  std::string Username() const override { return user; }
};

// Middleware that stores the identity on every request, as the session
// middleware will.
inline webctx::Middleware WithIdentity(std::shared_ptr<const webctx::Identity> id) {
  return [id](webctx::Handler next) {
    return [id, next = std::move(next)](webctx::Context& c) {
      webctx::SetIdentity(c, id);
      return next(c);
    };
  };
}

}  // namespace tavrin::webctx::testsupport
