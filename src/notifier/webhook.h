// Delivers notifications to one generic webhook as a JSON document, with the
// configured method, extra headers and one of five authentication methods
// (none, Basic, bearer, a header of the user's choosing, a token in the URL).
// Any 2xx reply counts as delivered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/httpclient/httpclient.h"
#include "notifier/client.h"
#include "notifier/config.h"

namespace tavrin::notifier {

inline constexpr std::string_view kWebhookTestMessage = "Tavrin webhook configuration test - validation successful";

class WebhookClient final : public Client {
 public:
  // Its own copy of a validated configuration. Without a transport, a
  // client of its own with a 30-second time-out and certificate checks on.
  static util::Result<std::shared_ptr<WebhookClient>> New(WebhookConfig config,
                                                          httpclient::TransportPtr transport = nullptr);

  util::Status Send(const SendContext& ctx, const domain::Notification& n) override;
  util::Status SendBatch(const SendContext& ctx, const Batch& batch) override;
  util::Status Validate(const SendContext& ctx) override;
  std::string Type() const override;

  WebhookClient(WebhookConfig config, std::string url, httpclient::TransportPtr transport);

 private:
  util::Status sendPayload(const SendContext& ctx, const std::string& text,
                           const std::vector<const domain::Notification*>& notifications);

  const WebhookConfig config_;
  const std::string url_;
  httpclient::TransportPtr http_;
};

// NewWebhookClient of the worker: "failed to build webhook URL: %w" when the
// URL cannot be built.
inline util::Result<std::shared_ptr<WebhookClient>> NewWebhookClient(WebhookConfig config,
                                                                     httpclient::TransportPtr transport = nullptr) {
  return WebhookClient::New(std::move(config), std::move(transport));
}

// The target URL: for the "url" method every "{token}" replaced by the token.
util::Result<std::string> buildWebhookURL(const WebhookConfig& config);
// Sets the authentication header of the method (last, over any custom one).
util::Status applyAuthentication(util::Headers& headers, const WebhookConfig& config);
// The JSON document: a one-line summary and the notifications.
std::string EncodeWebhookPayload(const std::string& text, const std::vector<const domain::Notification*>& ns);

}  // namespace tavrin::notifier
