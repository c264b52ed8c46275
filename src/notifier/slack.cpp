/*
 * Turns notifications into Slack attachments and posts them as JSON to an incoming webhook. Send,
 * SendBatch and Validate differ only in the text and attachments they pass to sendPayload, which
 * encodes the body, checks the URL, sends the request and judges the reply. An unexpected reply
 * goes through sanitizeSlackResponse before it enters an error or the log. Failures are returned
 * as a status and not retried here.
 */
#include "notifier/slack.h"

#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::notifier {

namespace {

// Applies only to transports made by NewSlackTransport; one passed in keeps its own options. Each
// request also carries the deadline of its SendContext.
constexpr auto kSlackTimeout = std::chrono::seconds(10);

// Slack knows danger, warning and good as color names. The match is exact, so "Failed" with a
// capital gets the grey like any unknown severity.
std::string SlackColor(const std::string& severity) {
  if (severity == "failed") return "danger";
  if (severity == "warning") return "warning";
  if (severity == "info") return "good";
  return "#808080";
}

// Empty strings, a zero ts and an empty field list are left out. The comma joins key and value
// into one statement under each if; split without braces, the value would be written without its
// key.
void WriteAttachment(vxjson::Writer& w, const SlackAttachment& a) {
  w.BeginObject();
  if (!a.color.empty()) w.Key("color"), w.String(a.color);
  if (!a.title.empty()) w.Key("title"), w.String(a.title);
  if (!a.text.empty()) w.Key("text"), w.String(a.text);
  if (a.ts != 0) w.Key("ts"), w.Int(a.ts);
  if (!a.fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const auto& f : a.fields) {
      w.BeginObject();
      w.Key("title"), w.String(f.title);
      w.Key("value"), w.String(f.value);
      w.Key("short"), w.Bool(f.is_short);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

httpclient::TransportPtr NewSlackTransport(const std::string& ca_file) {
  httpclient::Options opts;
  opts.timeout = kSlackTimeout;
  opts.ca_file = ca_file;
  return std::make_shared<httpclient::Client>(opts);
}

SlackClient::SlackClient(std::string webhook_url, httpclient::TransportPtr transport)
    : webhook_url_(std::move(webhook_url)), http_(std::move(transport)) {
  // From here on http_ is set, so sendPayload uses it without a null check.
  if (!http_) http_ = NewSlackTransport();
}

SlackAttachment FormatSlackAttachment(const domain::Notification& n) {
  SlackAttachment a;
  a.color = SlackColor(n.Severity);
  a.title = n.Type;
  a.text = n.Message;
  // Slack expects Unix time in whole seconds, so fractions are dropped. A time exactly at the
  // epoch gives 0, which WriteAttachment leaves out.
  a.ts = std::chrono::duration_cast<std::chrono::seconds>(n.TimeStamp.time_since_epoch()).count();
  a.fields = {{"Severity", n.Severity, true}, {"UUID", n.UUID, true}};
  return a;
}

std::string EncodeSlackPayload(const std::string& text, const std::vector<SlackAttachment>& attachments) {
  std::string out;
  vxjson::Writer w(out, {.escape_html = true, .trailing_newline = false});
  w.BeginObject();
  if (!text.empty()) w.Key("text"), w.String(text);
  if (!attachments.empty()) {
    w.Key("attachments");
    w.BeginArray();
    for (const auto& a : attachments) WriteAttachment(w, a);
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  return out;
}

// The order of the checks decides: a page with "error" in it is returned as raw text, cut at 500
// bytes, before the HTML step is reached. A 400-byte plain text without these words is cut to 300.
std::string sanitizeSlackResponse(std::string_view body) {
  if (body.size() < 200 && body.find('<') == std::string_view::npos) return std::string(body);
  if (body.find("invalid_") != std::string_view::npos || body.find("error") != std::string_view::npos) {
    if (body.size() <= 500) return std::string(body);
    return std::string(body.substr(0, 500)) + "...";
  }
  if (body.find("<!doctype") != std::string_view::npos || body.find("<html") != std::string_view::npos) {
    auto open = body.find("<title>");
    auto close = body.find("</title>");
    // Both tags must be present in this order, or there is no title to quote and the general HTML
    // message is returned.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      auto start = open + std::string_view("<title>").size();
      auto title = start <= close ? body.substr(start, close - start) : std::string_view();
      return util::Sprintf("HTML response (invalid webhook URL?): %s", title);
    }
    return "HTML response received (webhook URL is likely invalid - expected 'ok' but got HTML redirect page)";
  }
  if (body.size() > 300) return std::string(body.substr(0, 300)) + "... (truncated)";
  return std::string(body);
}

util::Status SlackClient::Send(const SendContext& ctx, const domain::Notification& n) {
  return sendPayload(ctx, "", {FormatSlackAttachment(n)});
}

// The batch becomes one message with an attachment per notification, in batch order. An empty
// batch succeeds without a request.
util::Status SlackClient::SendBatch(const SendContext& ctx, const Batch& batch) {
  if (batch.empty()) return util::Ok();
  std::vector<SlackAttachment> attachments;
  attachments.reserve(batch.size());
  for (const auto& n : batch) attachments.push_back(FormatSlackAttachment(*n));
  return sendPayload(ctx, util::Sprintf("📋 %d Tavrin notifications", batch.size()), attachments);
}

// Posts the test text as an ordinary message, so a successful check shows up in the channel.
util::Status SlackClient::Validate(const SendContext& ctx) { return sendPayload(ctx, std::string(kSlackTestText), {}); }

util::Status SlackClient::sendPayload(const SendContext& ctx, const std::string& text,
                                      const std::vector<SlackAttachment>& attachments) {
  httpclient::Request req;
  req.method = "POST";
  req.url = webhook_url_;
  req.body = EncodeSlackPayload(text, attachments);
  req.deadline = ctx.deadline;
  // The incoming-webhook URL is itself a secret: errors name the channel only.
  req.label = "Slack webhook";
  if (auto st = CheckRequestURL(webhook_url_); !st)
    return util::Fail(util::Errorf("failed to create request: %w", st.error()));
  req.headers.Set("Content-Type", "application/json");
  auto reply = http_->Do(req);
  if (!reply) return util::Fail(util::Errorf("failed to send request: %w", reply.error()));
  // The status alone proves little, since a wrong URL can lead to an HTML page with status 200.
  // The comparison is exact: "ok" followed by a newline already fails.
  if (reply->status == 200 && reply->body == "ok") return util::Ok();
  auto shown = sanitizeSlackResponse(reply->body);
  if (reply->status == 200) {
    logctl::Errorf("Slack API returned unexpected response (invalid webhook URL?): %s", shown);
    return util::Fail(util::Errorf("invalid Slack webhook response: %s", shown));
  }
  return util::Fail(util::Errorf("slack API returned status %d: %s", reply->status, shown));
}

}  // namespace tavrin::notifier
