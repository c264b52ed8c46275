// Common-criteria mode for the configuration manager's tests: switching it,
// and one change request of a named user through the change lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/commoncriteria/commoncriteria.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::configuration::testsupport {

inline void CommonCriteriaMode(bool on) {
  serversettings::PropertySet change = serversettings::NewPropertySet();
  change.CommonCriteriaEnable.SetValue(on);
  serversettings::Merge(nullptr, change, false);
}

// The status of a change by `user` passed through the change lock, `body`
// (if any) run inside it: 409 while another user's change holds the lock.
inline int ChangeAs(const std::string& user, const std::function<void()>& body = {}) {
  webctx::testsupport::MemoryContext c("PUT", "/tavrin/v1/sensors/1");
  webctx::SetIdentity(c, std::make_shared<webctx::testsupport::FixedIdentity>(user, "local"));
  (void)security::commoncriteria::Serialized([&](webctx::Context& ctx) {
    if (body) body();
    return ctx.NoContent(200);
  })(c);
  return c.ResponseStatus();
}

}  // namespace tavrin::sensorapi::configuration::testsupport
