// A FreeRADIUS server for tests, on a free loopback UDP port, with a users
// file written by the test and one client (127.0.0.1) that must send the
// Message-Authenticator.
//
//   testing::FreeRadiusPeer radius("s3cret", "alice Cleartext-Password := \"pw\"\n");
//   TAVRIN_START_PEER(radius);
//   ... Access-Request to radius.address() ...
//
// A user named "challenge" in the users file is answered with an
// Access-Challenge carrying its reply items (Reply-Message, State, ...).
#pragma once

#include <string>
#include <vector>

#include "testing/peer.h"

namespace tavrin::testing {

class FreeRadiusPeer : public PeerServer {
 public:
  FreeRadiusPeer(std::string secret, std::string users);

 protected:
  util::Status Prepare() override;
  std::vector<std::string> Arguments() override;
  std::optional<std::string> ReadyText() override { return "Ready to process requests"; }

 private:
  std::string secret_, users_;
};

}  // namespace tavrin::testing
