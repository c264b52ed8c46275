// Notifications and send deadlines for the notifier's tests.
#pragma once

#include <memory>
#include <string>

#include "domain/updates.h"
#include "lib/util/timefmt.h"
#include "notifier/client.h"

namespace tavrin::notifier::testsupport {

// The defaults let a test name just the fields it checks. The time is fixed so that whole JSON
// bodies can be compared as text.
inline domain::Notification MakeNotification(std::string uuid, std::string severity = "warning",
                                             std::string type = "certificate", std::string message = "expires soon") {
  domain::Notification n;
  n.UUID = std::move(uuid);
  n.Severity = std::move(severity);
  n.Type = std::move(type);
  n.Message = std::move(message);
  n.TimeStamp = util::TimePoint(std::chrono::seconds(1797290411));  // 2026-12-14T23:20:11Z
  return n;
}

// Wraps a notification in the shared, read-only form that a Batch holds; the argument is taken by
// value and moved, so a temporary can be passed straight in.
inline std::shared_ptr<const domain::Notification> Ptr(domain::Notification n) {
  return std::make_shared<const domain::Notification>(std::move(n));
}

// A send that may take ten seconds.
inline SendContext Soon() { return {std::chrono::steady_clock::now() + std::chrono::seconds(10)}; }

}  // namespace tavrin::notifier::testsupport
