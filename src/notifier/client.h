// What a notification worker sends through: one client per channel, Slack's
// or a generic webhook's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "notifier/imp/batcher.h"

namespace tavrin::notifier {

using imp::Batch;
using imp::NotificationPtr;

// The end of a send; the request is cut short when it comes.
struct SendContext {
  std::chrono::steady_clock::time_point deadline;
};

// Whether the URL can carry a request: an http or https URL with a host.
// The error never repeats the URL, which may hold a secret.
util::Status CheckRequestURL(std::string_view url);

class Client {
 public:
  virtual ~Client() = default;
  virtual util::Status Send(const SendContext& ctx, const domain::Notification& n) = 0;
  // An empty batch sends nothing.
  virtual util::Status SendBatch(const SendContext& ctx, const Batch& batch) = 0;
  // Sends the channel's fixed test message.
  virtual util::Status Validate(const SendContext& ctx) = 0;
  virtual std::string Type() const = 0;
};

}  // namespace tavrin::notifier
