/*
 * Turns notifications into a JSON document and sends it to the configured URL, reporting any reply
 * outside 2xx as an error. New builds the final URL once, with the token filled in if the method
 * asks for it, and the client keeps that URL beside its configuration. Send, SendBatch and
 * Validate all end in sendPayload, which checks the request parts, sets the headers in a fixed
 * order and makes the call. Nothing is retried here, and configuration and URL are const after
 * construction.
 */
#include "notifier/webhook.h"

#include "domain/updates.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::notifier {

namespace {

// Applies only to the transport the constructor makes itself; a transport passed in keeps its own
// settings. The deadline of each send is set on the request separately.
constexpr auto kWebhookTimeout = std::chrono::seconds(30);

// Header text that would end the field or the head early.
bool BadHeaderText(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return true;
  return false;
}

// Accepts visible ASCII without the colon, which would end the name early; spaces, control
// characters and bytes from 0x7f up are refused. sendPayload uses the same test for the HTTP
// method.
bool BadHeaderName(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || c == ':') return true;
  return false;
}

}  // namespace

WebhookClient::WebhookClient(WebhookConfig config, std::string url, httpclient::TransportPtr transport)
    : config_(std::move(config)), url_(std::move(url)), http_(std::move(transport)) {
  if (!http_) {
    httpclient::Options opts;
    opts.timeout = kWebhookTimeout;
    http_ = std::make_shared<httpclient::Client>(opts);
  }
}

util::Result<std::shared_ptr<WebhookClient>> WebhookClient::New(WebhookConfig config,
                                                                httpclient::TransportPtr transport) {
  // The URL is built before config is moved into the client, and a token or placeholder that is
  // missing stops construction here instead of failing on every send.
  auto url = buildWebhookURL(config);
  if (!url) return util::Fail(util::Errorf("failed to build webhook URL: %w", url.error()));
  return std::make_shared<WebhookClient>(std::move(config), std::move(*url), std::move(transport));
}

util::Result<std::string> buildWebhookURL(const WebhookConfig& config) {
  // Other methods get the URL unchanged, even if it happens to contain "{token}".
  if (config.AuthMethod != "url") return config.URL;
  if (config.AuthToken.empty()) return util::Fail("auth_token is required for URL authentication");
  constexpr std::string_view kPlaceholder = "{token}";
  if (config.URL.find(kPlaceholder) == std::string::npos)
    return util::Fail("URL must contain {token} placeholder for URL authentication");
  std::string out;
  std::string_view rest = config.URL;
  // Each round searches only what follows the last placeholder, so a token that itself contains
  // "{token}" is not expanded again and the loop ends. With token "abc", "/h/{token}?t={token}" is
  // found at 3, giving "/h/abc", and again at 3 in the rest "?t={token}", giving "/h/abc?t=abc".
  for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
    out.append(rest.substr(0, at)).append(config.AuthToken);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  out.append(rest);
  return out;
}

util::Status applyAuthentication(util::Headers& headers, const WebhookConfig& config) {
  const auto& m = config.AuthMethod;
  if (m == "none" || m == "url") return util::Ok();
  if (m == "basic") {
    if (config.AuthUsername.empty() || config.AuthToken.empty())
      return util::Fail("auth_username and auth_token are required for basic authentication");
    // The user name ends at the first colon of the decoded text, so a token with colons, as in
    // "alice:p4ss:word", still arrives whole.
    headers.Set("Authorization", "Basic " + util::Base64Encode(config.AuthUsername + ":" + config.AuthToken));
    return util::Ok();
  }
  if (m == "bearer") {
    if (config.AuthToken.empty()) return util::Fail("auth_token is required for bearer authentication");
    headers.Set("Authorization", "Bearer " + config.AuthToken);
    return util::Ok();
  }
  if (m == "header") {
    if (config.AuthHeader.empty() || config.AuthToken.empty())
      return util::Fail("auth_header and auth_token are required for header authentication");
    if (BadHeaderName(config.AuthHeader) || BadHeaderText(config.AuthToken))
      return util::Fail("invalid auth_header name or auth_token value");
    headers.Set(config.AuthHeader, config.AuthToken);
    return util::Ok();
  }
  // An unknown method is an error, so the notification is not sent without the authentication that
  // was asked for.
  return util::Fail(util::Errorf("unsupported auth method: %s", m));
}

// Leaves out "text" or "notifications" when it is empty. The pointers are only read during the
// call and must not be null, since each one is followed without a check.
std::string EncodeWebhookPayload(const std::string& text, const std::vector<const domain::Notification*>& ns) {
  std::string out;
  vxjson::Writer w(out, {.escape_html = true, .trailing_newline = false});
  w.BeginObject();
  if (!text.empty()) {
    w.Key("text");
    w.String(text);
  }
  if (!ns.empty()) {
    w.Key("notifications");
    w.BeginArray();
    for (const auto* n : ns) {
      w.BeginObject();
      w.Key("uuid");
      w.String(n->UUID);
      w.Key("type");
      w.String(n->Type);
      w.Key("severity");
      w.String(n->Severity);
      w.Key("message");
      w.String(n->Message);
      w.Key("timestamp");
      w.String(util::FormatRFC3339(n->TimeStamp));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  return out;
}

util::Status WebhookClient::Send(const SendContext& ctx, const domain::Notification& n) {
  return sendPayload(ctx, util::Sprintf("[%s] %s: %s", n.Severity, n.Type, n.Message), {&n});
}

util::Status WebhookClient::SendBatch(const SendContext& ctx, const Batch& batch) {
  if (batch.empty()) return util::Ok();
  std::vector<const domain::Notification*> ns;
  ns.reserve(batch.size());
  for (const auto& n : batch) ns.push_back(n.get());
  // The notifications are passed as plain pointers; the caller's batch keeps them alive until this
  // blocking call returns.
  return sendPayload(ctx, util::Sprintf("Tavrin: %d notifications", batch.size()), ns);
}

// Makes a real delivery through Send, so URL, method, headers and authentication are all tried and
// the receiver gets a visible test message.
util::Status WebhookClient::Validate(const SendContext& ctx) {
  domain::Notification n;
  n.UUID = "test-validation";
  n.Type = "test";
  n.Severity = "info";
  n.Message = std::string(kWebhookTestMessage);
  n.TimeStamp = util::Clock::now();
  return Send(ctx, n);
}

std::string WebhookClient::Type() const { return util::Sprintf("webhook:%s", config_.Name); }

util::Status WebhookClient::sendPayload(const SendContext& ctx, const std::string& text,
                                        const std::vector<const domain::Notification*>& notifications) {
  httpclient::Request req;
  req.method = config_.HTTPMethod;
  req.url = url_;
  req.body = EncodeWebhookPayload(text, notifications);
  req.deadline = ctx.deadline;
  // The URL may carry the token: errors name the webhook only.
  req.label = util::Sprintf("webhook '%s'", config_.Name);
  if (auto st = CheckRequestURL(url_); !st) return util::Fail(util::Errorf("failed to create request: %w", st.error()));
  if (BadHeaderName(req.method)) return util::Fail("failed to create request: invalid HTTP method");
  // The order decides who wins: this default comes first so that a custom Content-Type replaces
  // it, and authentication comes after the custom headers so that they cannot replace its header.
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : config_.CustomHeaders) {
    if (BadHeaderName(name) || BadHeaderText(value))
      return util::Fail(util::Errorf("failed to create request: invalid custom header %q", name));
    req.headers.Set(name, value);
  }
  if (auto st = applyAuthentication(req.headers, config_); !st)
    return util::Fail(util::Errorf("failed to apply authentication: %w", st.error()));
  auto reply = http_->Do(req);
  if (!reply) return util::Fail(util::Errorf("failed to send request: %w", reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return util::Ok();
  std::string body = reply->body;
  // The limit counts bytes: a body of 500 stays whole, one of 800 becomes its first 500 and "...".
  if (body.size() > 500) body = body.substr(0, 500) + "...";
  return util::Fail(util::Errorf("webhook returned status %d: %s", reply->status, body));
}

}  // namespace tavrin::notifier
