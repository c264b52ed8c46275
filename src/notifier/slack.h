// Posts notifications to one Slack incoming webhook: one message per
// notification or per batch, each notification a coloured attachment. Slack
// answers a good post with 200 and "ok"; any other reply is a failure whose
// body is shortened and cleaned first (a wrong URL typically yields a page).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/httpclient/httpclient.h"
#include "notifier/client.h"

namespace tavrin::notifier {

inline constexpr std::string_view kSlackTestText = "Tavrin notification test - configuration successful";

// One attachment as Slack shows it.
struct SlackField {
  std::string title;
  std::string value;
  bool is_short = false;
};
struct SlackAttachment {
  std::string color;
  std::string title;
  std::string text;
  int64_t ts = 0;
  std::vector<SlackField> fields;
};

// The transport of Slack posts: a 10-second time-out, certificate checks on,
// and the certificates of `ca_file` (PEM) trusted beside the system's when
// it is not empty.
httpclient::TransportPtr NewSlackTransport(const std::string& ca_file = "");

class SlackClient final : public Client {
 public:
  // Without a transport, a client of its own with a 10-second time-out and
  // certificate checks on.
  explicit SlackClient(std::string webhook_url, httpclient::TransportPtr transport = nullptr);

  util::Status Send(const SendContext& ctx, const domain::Notification& n) override;
  util::Status SendBatch(const SendContext& ctx, const Batch& batch) override;
  util::Status Validate(const SendContext& ctx) override;
  std::string Type() const override { return "slack"; }

  // The post itself (also the Slack test route's, with the test text).
  util::Status sendPayload(const SendContext& ctx, const std::string& text,
                           const std::vector<SlackAttachment>& attachments);

 private:
  std::string webhook_url_;
  httpclient::TransportPtr http_;
};

SlackAttachment FormatSlackAttachment(const domain::Notification& n);
// The JSON document of a message (keys in Slack's order, empty ones left out).
std::string EncodeSlackPayload(const std::string& text, const std::vector<SlackAttachment>& attachments);
// The text shown for a reply body.
std::string sanitizeSlackResponse(std::string_view body);

}  // namespace tavrin::notifier
