// The forwarding of REST calls to a sensor's own API: the forwarding-header
// rules and the forwarding server that turns one inbound request of the
// sensor proxy into an HTTPRequest, sends it through the Transport that
// reaches the sensor and writes the sensor's answer back to the caller with
// its headers filtered and its links, restricted fields and secrets
// rewritten.
//
// One Server serves all requests at once; its configuration, its URL
// rewriter and the package tables are read-only after start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/apidclient/usercontext.h"
#include "lib/httpforwarder/records.h"
#include "lib/httpforwarder/urlrewrite.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"

namespace tavrin::httpforwarder {

using apidclient::RemoteUserContext;

inline const util::Error ErrRequestTooLarge = util::Error::Sentinel("The request entity is too large");

// The body limit when the configuration gives 0.
inline constexpr uint64_t DefaultMaxHTTPBody = 0xAAAAAAABull;  // 2863311531 bytes

// Header sets (lower-cased names).
const vxjson::CaseInsensitiveStringSet& ForwardingHeaders();
const vxjson::CaseInsensitiveStringSet& DoNotForwardFromWebHeaders();
const vxjson::CaseInsensitiveStringSet& DoNotReturnToWebHeaders();

struct ForwardingHeaderConfig {
  // "honor-forwarding-header": keep the client's "X-Forwarded-For",
  // "Forwarded" and "X-Real-IP" headers. These headers are chosen by the
  // client: with this on, whatever a client writes there reaches the
  // sensors and the audit records as the caller's address chain. Turn it on
  // only behind a proxy that sets (and overwrites) them itself.
  vxjson::TriBool UseForwardingHeaders = vxjson::TriBoolNull;
  // "update-forwarding-header": append the caller's own address to the
  // chain sent to the sensor (unset counts as on).
  vxjson::TriBool UpdateForwardingHeaders = vxjson::TriBoolNull;

  // The pre-routing step: removes the forwarding headers that the client
  // sent from an inbound request's headers, before the request context is
  // built from them, unless they are honoured. Logs its setting once.
  std::function<void(webctx::Headers&)> ForwardingHeaderCleanup() const;
  void CleanForwardingHeaders(webctx::Headers& headers) const;

  // The "X-Forwarded-For" value to send to a sensor, possibly empty.
  std::string NextForwardingHeader(const RemoteUserContext& ctx) const;
};

// The "forwarding" block inside the "sensors" block of the configuration
// file.
struct ServerConfig : ForwardingHeaderConfig {
  // "max-http-body": largest inbound request body forwarded (bytes); 0
  // means DefaultMaxHTTPBody.
  uint64_t MaxHTTPBody = 0;
  // The public URL of the sensor proxy for one sensor, with ":uid" for the
  // sensor (never serialised).
  httpforwarder::BaseLocationURL BaseLocationURL;

  static util::Result<ServerConfig> FromJSON(std::string_view json);
  std::string ToJSON() const;
};

// The result of one call: a reply, an error, or (software sensors) both.
struct ForwardResult {
  std::optional<HTTPResponse> response;
  std::optional<util::Error> error;
};

// What reaches one sensor; the sensor drivers implement it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual ForwardResult Forward(const RemoteUserContext& ctx, HTTPRequest& req) = 0;
  // The sensor's identity (its uid).
  virtual std::string RemoteIdentity() const = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // Forwards one inbound request of the sensor proxy on behalf of `caller`
  // (on the server, the request's session context, which is not the web
  // framework's context itself). `access_level` is the caller's sensor
  // access ("rw", "read" or ""); `command` the sensor API command of the
  // call, if known; `params` the sensor's parameter metadata, if known,
  // whose secret parameters are redacted in the reply. Returns an error
  // only when the transport fails; every other outcome is written to the
  // reply. The caller's own credentials ("Authorization",
  // "Proxy-Authorization", "Cookie", "X-CSRFToken") never reach the sensor,
  // and the sensor's cookies never reach the caller.
  virtual util::Status HandleForward(Transport& transport, std::string_view path, webctx::Context& c,
                                     const RemoteUserContext& caller, std::string_view access_level,
                                     const metadata::MorskApidCommand* command,
                                     const metadata::ConfigMetadata* params = nullptr) = 0;
  // The same with `c` itself as the caller, when it is a RemoteUserContext;
  // otherwise 500 with the standard text and nothing forwarded.
  util::Status HandleForward(Transport& transport, std::string_view path, webctx::Context& c,
                             std::string_view access_level, const metadata::MorskApidCommand* command,
                             const metadata::ConfigMetadata* params = nullptr);
  // Writes "X-Forwarded-For", "X-Request-Id", "X-Api-User" and
  // "X-Api-Authenticator" (each when known) into the header map.
  virtual void PopulateUserAccessHeaders(const RemoteUserContext* ctx, HeaderMap& headers) const = 0;
};

// The rewriter argument is replaced by one built on the configuration's
// base location URL with the forwarder's tests (port rewrite off) when the
// configuration has a base and the argument has none.
std::unique_ptr<Server> NewServer(ServerConfig config, httpforwarder::URLRewrite rewrite = {});

}  // namespace tavrin::httpforwarder
