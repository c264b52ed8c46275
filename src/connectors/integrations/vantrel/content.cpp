#include "connectors/integrations/vantrel/content.h"

#include <array>

#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::vantrel {

namespace {

struct ErrorBodyInner {
  std::optional<int64_t> Code;
  std::optional<std::string> Message;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("code", &ErrorBodyInner::Code), Field("message", &ErrorBodyInner::Message));
  }
};

struct ErrorBody {
  std::optional<ErrorBodyInner> Error;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("error", &ErrorBody::Error)); }
};

struct OperationPath {
  std::string_view format;
  size_t params;
};

constexpr std::array<OperationPath, 6> kPaths = {{
    {"v1/content/entitlements", 0},
    {"v1/content/entitlements/%s", 1},
    {"v1/content/entitlements/%s/feeds", 1},
    {"v1/content/entitlements/%s/feeds/%s", 2},
    {"v1/content/entitlements/%s/feeds/%s/versions/latest", 2},
    {"v1/content/entitlements/%s/feeds/%s/versions/%s", 3},
}};

}  // namespace

std::string APIError::Text() const {
  if (Info && Err) return util::Sprintf("HTTP %d: %s: %v", StatusCode, Info->Error, *Err);
  if (Info) return util::Sprintf("HTTP %d: %s", StatusCode, Info->Error);
  if (Err) return util::Sprintf("HTTP %d: %v", StatusCode, *Err);
  return util::Sprintf("HTTP %d", StatusCode);
}

util::Error APIError::ToError() const {
  std::string text = Text();
  auto typed = util::Error::WithPayload(text, *this);
  if (!Err) return typed;
  // The cause beside the payload: Is(ErrDeadlineExceeded) still finds it.
  return util::Error::WithCauses(std::move(text), {typed, *Err});
}

APIError ParseErrorResponse(int status, std::string_view body) {
  ErrorBody parsed;
  if (vxjson::Decode(body, parsed) && parsed.Error) {
    return APIError{.StatusCode = status,
                    .Info = ErrorInfo{.Code = parsed.Error->Code.value_or(0),
                                      .Error = parsed.Error->Message.value_or("")}};
  }
  return APIError{.StatusCode = status,
                  .Info = ErrorInfo{.Code = status, .Error = util::Sprintf("unexpected status code: %d", status)}};
}

util::Result<std::string> OperationURL(std::string_view server_url, Operation op, std::span<const std::string> params) {
  const auto& path = kPaths.at(static_cast<size_t>(op));
  if (params.size() != path.params)
    return util::Fail(util::Errorf("operation takes %d path parameters, got %d", path.params, params.size()));
  auto parsed = ui::models::ParseURL(server_url);
  if (!parsed) return util::Fail(util::Errorf("parsing server URL: %w", parsed.error()));
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->hostname.empty())
    return util::Fail(util::Errorf("server URL %q is not an http(s) address with a host", std::string(server_url)));
  if (!parsed->raw_query.empty() || !parsed->fragment.empty())
    return util::Fail(util::Errorf("server URL %q carries a query or fragment", std::string(server_url)));
  std::string base(server_url);
  if (base.empty() || base.back() != '/') base += '/';
  std::string rendered(path.format);
  for (const auto& p : params) {
    auto at = rendered.find("%s");
    rendered.replace(at, 2, util::PathEscape(p));
  }
  return base + rendered;
}

util::Result<Download> ContentClient::DownloadContent(const ui::models::Context& ctx, const std::string& entitlement,
                                                      const std::string& feed, const std::string& version,
                                                      ui::models::BodySink& sink, size_t limit) const {
  const std::array<std::string, 3> params = {entitlement, feed, version};
  auto url = OperationURL(server_, Operation::DownloadContent, params);
  if (!url) return util::Fail(url.error());
  ui::models::Request req;
  req.url = *url;
  req.ctx = ctx;
  req.body_sink = &sink;
  req.max_response_body = limit;
  auto resp = client_.Do(std::move(req));
  if (!resp)
    return util::Fail(APIError{.StatusCode = -1,
                               .Info = ErrorInfo{.Code = -1, .Error = "failed to download content"},
                               .Err = resp.error()}
                          .ToError());
  if (resp->status_code != 200) return util::Fail(ParseErrorResponse(resp->status_code, resp->body).ToError());
  if (!resp->body_streamed) {
    // A transport that cannot stream gave the body whole.
    if (auto st = sink.Begin(); !st) return util::Fail(st.error());
    if (auto st = sink.Write(resp->body); !st) return util::Fail(st.error());
  }
  return Download{.Header = std::move(resp->header), .OverLimit = resp->body_truncated};
}

}  // namespace tavrin::connectors::integrations::vantrel
