/*
 * Builds, sends and decodes the GET requests of the QVS content service, and streams one version's
 * file into a caller's sink. An operation passes through the same steps: OperationURL fills a path
 * template, Client::Send sets the context, runs the editors and hands the request to the HTTP
 * client, and ParseAnswer turns the answer into a typed response. ClientWithResponses joins the
 * sending and the parsing. ContentClient sits on top, takes the raw answer for downloads and turns
 * failed requests into APIError. Errors travel as util::Result, and the first one ends the chain.
 */
#include "connectors/integrations/vantrel/content.h"

#include <array>

#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::vantrel {

namespace {

// The count must equal the number of %s in the format, because OperationURL checks the arguments
// against it and then replaces one placeholder per argument.
struct OperationPath {
  std::string_view format;
  size_t params;
};

// Indexed by the numeric value of Operation, so the rows must stay in the order of that enum. A
// swapped row would send a request to the wrong path without an error if the parameter counts
// match.
constexpr std::array<OperationPath, 6> kPaths = {{
    {"v1/content/entitlements", 0},
    {"v1/content/entitlements/%s", 1},
    {"v1/content/entitlements/%s/feeds", 1},
    {"v1/content/entitlements/%s/feeds/%s", 2},
    {"v1/content/entitlements/%s/feeds/%s/versions/latest", 2},
    {"v1/content/entitlements/%s/feeds/%s/versions/%s", 3},
}};

// The request leaves here without a context; Client::Send sets it.
util::Result<ui::models::Request> OperationRequest(std::string_view server_url, Operation op,
                                                   std::span<const std::string> params) {
  auto url = OperationURL(server_url, op, params);
  if (!url) return util::Fail(url.error());
  ui::models::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  return req;
}

// The member of a documented status, decoded from the body.
template <class T>
util::Status DecodeInto(std::optional<T>& member, std::string_view body) {
  // Decoding goes into a local first, so the member stays empty when the body is malformed.
  T value{};
  if (auto st = vxjson::Decode(body, value); !st) return st;
  member = std::move(value);
  return util::Ok();
}
// A status the operation does not document has a placeholder member. This overload accepts it
// without looking at the body, which lets the one switch in ParseAnswer compile for the different
// answer types.
util::Status DecodeInto(std::optional<Undocumented>&, std::string_view) { return util::Ok(); }
// For members without a fixed shape: the body is kept as a parsed JSON tree.
util::Status DecodeInto(std::optional<vxjson::JSONValue>& member, std::string_view body) {
  auto value = vxjson::Parse(body);
  if (!value) return util::Fail(value.error());
  member = std::move(*value);
  return util::Ok();
}

// Shared by the Parse functions below. Its branches are chosen at run time, so an answer type
// needs the members JSON200, JSON401, JSON403, JSON404 and JSON500, even where one is a
// placeholder. An error status is not a failure here: the caller reads it from HTTPResponse.
template <class A>
util::Result<A> ParseAnswer(ui::models::Response response, bool documents_404 = true) {
  // Checked first, since a body cut at the limit would otherwise show up as a confusing JSON error
  // or pass as complete.
  if (response.body_truncated)
    return util::Fail(util::Errorf("reading the answer of %s: body longer than the request's limit", response.url));
  A a;
  // The body is copied before the response is moved in the next statement; the other way round it
  // would be read from a moved-from object.
  a.Body = response.body;
  a.HTTPResponse = std::move(response);
  const std::string type(a.HTTPResponse.header.Get("Content-Type").value_or(""));
  // A substring match, so "application/json; charset=utf-8" and "application/problem+json" both
  // count. Other types, or a missing header, return with the status and raw body but no decoded
  // member, even for a 200.
  if (type.find("json") == std::string::npos) return a;
  util::Status st = util::Ok();
  switch (a.HTTPResponse.status_code) {
    case 200: st = DecodeInto(a.JSON200, a.Body); break;
    case 401: st = DecodeInto(a.JSON401, a.Body); break;
    case 403: st = DecodeInto(a.JSON403, a.Body); break;
    case 404:
      if (documents_404) st = DecodeInto(a.JSON404, a.Body);
      break;
    case 500: st = DecodeInto(a.JSON500, a.Body); break;
    // Statuses outside the list are passed on undecoded, with the body still available in Body.
    default: break;
  }
  if (!st) return util::Fail(st.error());
  return a;
}

// When nothing was received the transport's error is passed on and the parser is not called.
template <class A>
util::Result<A> ParseSent(util::Result<ui::models::Response> sent, util::Result<A> (*parse)(ui::models::Response)) {
  if (!sent) return util::Fail(sent.error());
  return parse(std::move(*sent));
}

// The content client's operation layer: its one editor, then its doer.
// Neither option can fail.
ClientWithResponses ContentOperations(std::string server_url, ui::models::HttpClient doer, RequestEditorFn editor) {
  std::vector<Client::Option> options;
  // An empty editor is left out, because Send calls each registered editor without testing it.
  if (editor) options.push_back(WithRequestEditorFn(std::move(editor)));
  options.push_back(WithHTTPClient(std::move(doer)));
  auto client = Client::New(std::move(server_url), options);
  return ClientWithResponses(std::move(*client));
}

}  // namespace

// ---- the operation layer ----

util::Result<std::string> OperationURL(std::string_view server_url, Operation op, std::span<const std::string> params) {
  // An Operation value outside the table throws std::out_of_range here.
  const auto& path = kPaths.at(static_cast<size_t>(op));
  // Too few arguments would leave a literal %s in the URL, and too many would make the search
  // below find no placeholder.
  if (params.size() != path.params)
    return util::Fail(util::Errorf("operation takes %d path parameters, got %d", path.params, params.size()));
  auto parsed = ui::models::ParseURL(server_url);
  if (!parsed) return util::Fail(util::Errorf("parsing server URL: %w", parsed.error()));
  // A bare host name or a relative address is refused here, before a request exists.
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->hostname.empty())
    return util::Fail(util::Errorf("server URL %q is not an http(s) address with a host", std::string(server_url)));
  if (!parsed->raw_query.empty() || !parsed->fragment.empty())
    return util::Fail(util::Errorf("server URL %q carries a query or fragment", std::string(server_url)));
  std::string base(server_url);
  if (base.empty() || base.back() != '/') base += '/';
  std::string rendered(path.format);
  // The placeholders are filled from left to right: "vantrel-intel", "standard" and "7" give
  // v1/content/entitlements/vantrel-intel/feeds/standard/versions/7. The search restarts at the
  // front each time, so it relies on an escaped value not containing %s itself.
  for (const auto& p : params) {
    auto at = rendered.find("%s");
    rendered.replace(at, 2, util::PathEscape(p));
  }
  return base + rendered;
}

// This and the builders below fix an operation and its arguments. The arguments must be in the
// order of the placeholders: entitlement, feed, version.
util::Result<ui::models::Request> NewListEntitlementsRequest(std::string_view server_url) {
  return OperationRequest(server_url, Operation::ListEntitlements, {});
}
util::Result<ui::models::Request> NewGetEntitlementRequest(std::string_view server_url, std::string entitlement) {
  // The array owns the strings while OperationRequest reads them through a span.
  const std::array<std::string, 1> p = {std::move(entitlement)};
  return OperationRequest(server_url, Operation::GetEntitlement, p);
}
util::Result<ui::models::Request> NewListFeedsRequest(std::string_view server_url, std::string entitlement) {
  const std::array<std::string, 1> p = {std::move(entitlement)};
  return OperationRequest(server_url, Operation::ListFeeds, p);
}
util::Result<ui::models::Request> NewGetFeedRequest(std::string_view server_url, std::string entitlement,
                                                    std::string feed) {
  const std::array<std::string, 2> p = {std::move(entitlement), std::move(feed)};
  return OperationRequest(server_url, Operation::GetFeed, p);
}
// The word "latest" is part of this operation's template, so two arguments are enough and no
// lookup is needed first.
util::Result<ui::models::Request> NewDownloadLatestContentRequest(std::string_view server_url, std::string entitlement,
                                                                  std::string feed) {
  const std::array<std::string, 2> p = {std::move(entitlement), std::move(feed)};
  return OperationRequest(server_url, Operation::DownloadLatestContent, p);
}
// The version is text that goes into the path after escaping; whether it is a number is not
// checked.
util::Result<ui::models::Request> NewDownloadContentRequest(std::string_view server_url, std::string entitlement,
                                                            std::string feed, std::string version) {
  const std::array<std::string, 3> p = {std::move(entitlement), std::move(feed), std::move(version)};
  return OperationRequest(server_url, Operation::DownloadContent, p);
}

// The client is copied out of the closure and not moved, so one option can be applied to several
// Clients. If it is given twice, the later one wins.
Client::Option WithHTTPClient(ui::models::HttpClient doer) {
  return [doer = std::move(doer)](Client& c) -> util::Status {
    c.doer_ = doer;
    return util::Ok();
  };
}

// Editors add up, unlike the HTTP client: they are appended and run in the order of the options.
Client::Option WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](Client& c) -> util::Status {
    c.editors_.push_back(editor);
    return util::Ok();
  };
}

// The server URL is not validated here. A bad one shows as an error of the first request, when
// OperationURL parses it.
util::Result<Client> Client::New(std::string server_url, std::span<const Option> options) {
  Client c;
  c.server_ = std::move(server_url);
  for (const auto& option : options)
    if (auto st = option(c); !st) return util::Fail(st.error());
  // Done after the options, so that it also covers a server address an option has set.
  if (c.server_.empty() || c.server_.back() != '/') c.server_ += '/';
  // The default transport is made only when no option brought a client. Send dereferences doer_
  // unchecked and depends on this.
  if (!c.doer_) c.doer_.emplace(ui::models::Transport({}));
  return c;
}

// Takes the builder's result as it is, so the operation methods need no error check of their own;
// a failed build returns before anything is sent.
util::Result<ui::models::Response> Client::Send(const ui::models::Context& ctx,
                                                util::Result<ui::models::Request> request,
                                                RequestEditors editors) const {
  if (!request) return util::Fail(request.error());
  // Set before the editors run, so they see the request with its final context.
  request->ctx = ctx;
  // The client's editors run first and the call's own after them, so a single call can overrule
  // what the client sets. The first failing editor stops the request.
  for (const auto& edit : editors_)
    if (auto st = edit(ctx, *request); !st) return util::Fail(st.error());
  for (const auto& edit : editors)
    if (auto st = edit(ctx, *request); !st) return util::Fail(st.error());
  return doer_->Do(std::move(*request));
}

// The operation methods build against server_ and send. They do not judge the HTTP status: a 403
// comes back as a response, not as an error.
util::Result<ui::models::Response> Client::ListEntitlements(const ui::models::Context& ctx,
                                                            RequestEditors editors) const {
  return Send(ctx, NewListEntitlementsRequest(server_), editors);
}
util::Result<ui::models::Response> Client::GetEntitlement(const ui::models::Context& ctx, std::string entitlement,
                                                          RequestEditors editors) const {
  return Send(ctx, NewGetEntitlementRequest(server_, std::move(entitlement)), editors);
}
util::Result<ui::models::Response> Client::ListFeeds(const ui::models::Context& ctx, std::string entitlement,
                                                     RequestEditors editors) const {
  return Send(ctx, NewListFeedsRequest(server_, std::move(entitlement)), editors);
}
util::Result<ui::models::Response> Client::GetFeed(const ui::models::Context& ctx, std::string entitlement,
                                                   std::string feed, RequestEditors editors) const {
  return Send(ctx, NewGetFeedRequest(server_, std::move(entitlement), std::move(feed)), editors);
}
util::Result<ui::models::Response> Client::DownloadLatestContent(const ui::models::Context& ctx,
                                                                 std::string entitlement, std::string feed,
                                                                 RequestEditors editors) const {
  return Send(ctx, NewDownloadLatestContentRequest(server_, std::move(entitlement), std::move(feed)), editors);
}
util::Result<ui::models::Response> Client::DownloadContent(const ui::models::Context& ctx, std::string entitlement,
                                                           std::string feed, std::string version,
                                                           RequestEditors editors) const {
  return Send(ctx, NewDownloadContentRequest(server_, std::move(entitlement), std::move(feed), std::move(version)),
              editors);
}

// The false means that a 404 has no documented body for this operation, so a JSON body sent with
// one is left undecoded and cannot fail the parse.
util::Result<ListEntitlementsResponse> ParseListEntitlementsResponse(ui::models::Response response) {
  return ParseAnswer<ListEntitlementsResponse>(std::move(response), false);
}
util::Result<GetEntitlementResponse> ParseGetEntitlementResponse(ui::models::Response response) {
  return ParseAnswer<GetEntitlementResponse>(std::move(response));
}
util::Result<ListFeedsResponse> ParseListFeedsResponse(ui::models::Response response) {
  return ParseAnswer<ListFeedsResponse>(std::move(response));
}
util::Result<GetFeedResponse> ParseGetFeedResponse(ui::models::Response response) {
  return ParseAnswer<GetFeedResponse>(std::move(response));
}
util::Result<DownloadLatestContentResponse> ParseDownloadLatestContentResponse(ui::models::Response response) {
  return ParseAnswer<DownloadLatestContentResponse>(std::move(response));
}
// File content whose type does not mention json stays as raw bytes in Body; the JSON members serve
// the error answers.
util::Result<DownloadContentResponse> ParseDownloadContentResponse(ui::models::Response response) {
  return ParseAnswer<DownloadContentResponse>(std::move(response));
}

// Fails only when one of the options fails.
util::Result<ClientWithResponses> ClientWithResponses::New(std::string server_url,
                                                           std::span<const Client::Option> options) {
  auto client = Client::New(std::move(server_url), options);
  if (!client) return util::Fail(client.error());
  return ClientWithResponses(std::move(*client));
}

// This and the methods below pair the raw call with its parser. An error means that sending or
// decoding failed, so callers still have to look at the status.
util::Result<ListEntitlementsResponse> ClientWithResponses::ListEntitlementsWithResponse(
    const ui::models::Context& ctx, RequestEditors editors) const {
  return ParseSent(client_.ListEntitlements(ctx, editors), ParseListEntitlementsResponse);
}
util::Result<GetEntitlementResponse> ClientWithResponses::GetEntitlementWithResponse(const ui::models::Context& ctx,
                                                                                     std::string entitlement,
                                                                                     RequestEditors editors) const {
  return ParseSent(client_.GetEntitlement(ctx, std::move(entitlement), editors), ParseGetEntitlementResponse);
}
util::Result<ListFeedsResponse> ClientWithResponses::ListFeedsWithResponse(const ui::models::Context& ctx,
                                                                           std::string entitlement,
                                                                           RequestEditors editors) const {
  return ParseSent(client_.ListFeeds(ctx, std::move(entitlement), editors), ParseListFeedsResponse);
}
util::Result<GetFeedResponse> ClientWithResponses::GetFeedWithResponse(const ui::models::Context& ctx,
                                                                       std::string entitlement, std::string feed,
                                                                       RequestEditors editors) const {
  return ParseSent(client_.GetFeed(ctx, std::move(entitlement), std::move(feed), editors), ParseGetFeedResponse);
}
util::Result<DownloadLatestContentResponse> ClientWithResponses::DownloadLatestContentWithResponse(
    const ui::models::Context& ctx, std::string entitlement, std::string feed, RequestEditors editors) const {
  return ParseSent(client_.DownloadLatestContent(ctx, std::move(entitlement), std::move(feed), editors),
                   ParseDownloadLatestContentResponse);
}
// The answer is parsed from a body held in memory. ContentClient::DownloadContent takes the raw
// call instead, to stream the file.
util::Result<DownloadContentResponse> ClientWithResponses::DownloadContentWithResponse(
    const ui::models::Context& ctx, std::string entitlement, std::string feed, std::string version,
    RequestEditors editors) const {
  return ParseSent(client_.DownloadContent(ctx, std::move(entitlement), std::move(feed), std::move(version), editors),
                   ParseDownloadContentResponse);
}

// ---- the content client ----

std::string APIError::Text() const {
  // The most detailed form comes first. A 403 with the service's message reads "HTTP 403: not
  // entitled"; a request without an answer reads "HTTP -1: failed to download content: " followed
  // by the cause.
  if (Info && Err) return util::Sprintf("HTTP %d: %s: %v", StatusCode, Info->Error, *Err);
  if (Info) return util::Sprintf("HTTP %d: %s", StatusCode, Info->Error);
  if (Err) return util::Sprintf("HTTP %d: %v", StatusCode, *Err);
  return util::Sprintf("HTTP %d", StatusCode);
}

util::Error APIError::ToError() const {
  std::string text = Text();
  // The whole APIError travels as the payload, so a caller can get back the status and code and
  // need not parse the text. The text is copied here because it is used once more below.
  auto typed = util::Error::WithPayload(text, *this);
  if (!Err) return typed;
  // The cause beside the payload: Is(ErrDeadlineExceeded) still finds it.
  return util::Error::WithCauses(std::move(text), {typed, *Err});
}

// Prefers the service's own words. Status 403 with {"error":{"code":3,"message":"not entitled"}}
// gives StatusCode 403, Code 3 and that message; a missing code becomes 0 and a missing message an
// empty text.
APIError ParseErrorResponse(int status, std::string_view body) {
  ErrorResponse parsed;
  if (vxjson::Decode(body, parsed) && parsed.Error) {
    return APIError{.StatusCode = status,
                    .Info = ErrorInfo{.Code = parsed.Error->Code.value_or(0),
                                      .Error = parsed.Error->Message.value_or("")}};
  }
  // Reached when the body is not the expected JSON or has no error member. The status then doubles
  // as the code: 404 with the body "no" reads "HTTP 404: unexpected status code: 404".
  return APIError{.StatusCode = status,
                  .Info = ErrorInfo{.Code = status, .Error = util::Sprintf("unexpected status code: %d", status)}};
}

// server_ copies the string that client_ then moves from, so server_ has to be declared before
// client_ in the class; members are initialised in declaration order, whatever the order written
// here.
ContentClient::ContentClient(std::string server_url, ui::models::HttpClient client, RequestEditorFn editor)
    : server_(server_url), client_(ContentOperations(std::move(server_url), std::move(client), std::move(editor))) {}

// On success the content is in the sink and the result carries the headers. The sink is used by
// reference, so it must outlive the call.
util::Result<Download> ContentClient::DownloadContent(const ui::models::Context& ctx, const std::string& entitlement,
                                                      const std::string& feed, const std::string& version,
                                                      ui::models::BodySink& sink, size_t limit) const {
  // The body streams to the sink: a download never sits whole in memory.
  const std::array<RequestEditorFn, 1> streamed = {
      [&sink, limit](const ui::models::Context&, ui::models::Request& req) -> util::Status {
        req.body_sink = &sink;
        // Reaching the limit is not reported as an error here; it comes back as OverLimit at the
        // end.
        req.max_response_body = limit;
        return util::Ok();
      }};
  // The raw call skips ParseAnswer, which would turn a body cut at the limit into an error and
  // would try to decode a file served as JSON.
  auto resp = client_.Raw().DownloadContent(ctx, entitlement, feed, version, streamed);
  // No HTTP answer arrived, which the status -1 marks. The cause is kept, so a caller can still
  // recognise a passed deadline.
  if (!resp)
    return util::Fail(APIError{.StatusCode = -1,
                               .Info = ErrorInfo{.Code = -1, .Error = "failed to download content"},
                               .Err = resp.error()}
                          .ToError());
  // Other success codes such as 204 or 206 are errors too, because the sink must receive the
  // complete file.
  if (resp->status_code != 200) return util::Fail(ParseErrorResponse(resp->status_code, resp->body).ToError());
  if (!resp->body_streamed) {
    // A transport that cannot stream gave the body whole.
    if (auto st = sink.Begin(); !st) return util::Fail(st.error());
    if (auto st = sink.Write(resp->body); !st) return util::Fail(st.error());
  }
  // A download over the limit still returns a value, so the caller must test OverLimit before it
  // keeps what the sink received.
  return Download{.Header = std::move(resp->header), .OverLimit = resp->body_truncated};
}

}  // namespace tavrin::connectors::integrations::vantrel
