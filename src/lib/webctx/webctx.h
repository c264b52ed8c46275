// The web request context that handlers and middleware see: the request
// (method, path, route parameters, query, headers, cookies, body), per-request
// values and the reply writer. The HTTP server implements it over its
// connection; MemoryContext implements it in memory for tests.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/headers.h"
#include "lib/util/text.h"

namespace tavrin::webctx {

// The request's and the reply's header fields.
using Headers = util::Headers;

// The error a handler returns (inside a util::Error, see ToError) or throws to
// choose the reply's status. The message is text, an error, absent, or an
// already encoded JSON value that is sent as it is.
struct RawJSON {
  std::string text;
};
class HTTPError : public std::exception {
 public:
  using Message = std::variant<std::monostate, std::string, util::Error, RawJSON>;

  HTTPError(int code, Message message, std::optional<util::Error> internal = std::nullopt);
  // With the standard reason phrase of the code as message.
  explicit HTTPError(int code);

  int Code() const { return code_; }
  const Message& GetMessage() const { return message_; }
  const std::optional<util::Error>& Internal() const { return internal_; }
  // The message in the default text form ("<nil>" when absent).
  std::string MessageText() const;
  // "code=404, message=Not Found" with ", internal=..." when there is one.
  std::string Error() const;
  const char* what() const noexcept override { return text_.c_str(); }
  // A util::Error carrying this value (found with As<HTTPError>()).
  util::Error ToError() const;

 private:
  int code_;
  Message message_;
  std::optional<util::Error> internal_;
  std::string text_;
};

// A reply sent whole in place of the one a handler was about to write
// (Context::FilterReply).
struct ReplacementReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A request body over the limit set by SetBodyLimit.
inline const util::Error ErrBodyTooLarge = util::Error::Sentinel("request body too large");
// A second WriteHeader, or a reply after the headers went out.
inline const util::Error ErrCommitted = util::Error::Sentinel("response already committed");

class Context {
 public:
  virtual ~Context() = default;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  virtual std::string_view Method() const = 0;
  // The request target as sent: path and query ("/a/b?x=1").
  virtual std::string_view RequestURI() const = 0;
  // The path part of the request target, without the query.
  std::string_view Path() const;
  virtual std::string_view Host() const = 0;
  // "address:port" of the peer.
  virtual std::string_view RemoteAddr() const = 0;
  virtual bool IsTLS() const = 0;
  virtual const Headers& RequestHeaders() const = 0;
  // The first value of a request header, "" when absent.
  std::string RequestHeader(std::string_view name) const;

  // Route parameters (":id" in "/sensors/:id"), "" when absent.
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }
  const std::map<std::string, std::string, std::less<>>& Params() const { return params_; }

  // Query values of the request target; malformed pairs are left out.
  const util::QueryValues& QueryParams() const;
  // The first value of a query parameter, "" when absent.
  std::string QueryParam(std::string_view name) const;

  // A cookie of the "Cookie" request header.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The body: Read fills `buf` and returns the count, 0 at the end. Once
  // more than the limit has been read it fails with ErrBodyTooLarge.
  util::Result<size_t> ReadBody(std::span<char> buf);
  // The whole (rest of the) body, within the limit.
  util::Result<std::string> ReadAllBody();
  void SetBodyLimit(uint64_t max_bytes) { body_limit_ = max_bytes; }
  // Serves these bytes as the body from now on, in place of what is left of
  // the request's own (middleware that has read the body hands it on).
  void ReplaceBody(std::string bytes) {
    replaced_body_ = std::move(bytes);
    replaced_pos_ = 0;
  }
  uint64_t BodyLimit() const { return body_limit_; }
  // Starts the body again at its first byte, so that middleware that looked
  // at it leaves it whole for the handler. False for a body that arrives as
  // a stream and can be read once only.
  bool RewindBody();
  // The body's whole size when it was read before the handler ran; absent
  // for a streamed body and for one that cannot be read (over the limit).
  virtual std::optional<uint64_t> BufferedBodySize() const { return std::nullopt; }
  // The status the server sends in place of the reply the handler made, if
  // it does: a streamed body that stopped coming is answered 408 while none
  // of the reply has gone out. Asked once the handler is done (no body read
  // is pending then, so the answer holds), by middleware that records the
  // status sent.
  virtual std::optional<int> StatusSentInstead() const { return std::nullopt; }

  // ---- per-request values ----
  // A value set again replaces the one before in place; a pointer Get gave
  // stays valid for the request's life (it then sees the new value), unless
  // the value set again is of another type.
  template <class T>
  void Set(std::string key, T value) {
    if (auto* v = Find(key)) {
      // Assigned to the object held, not to the std::any: that would make a
      // new object (in the heap, for most types) and leave Get's pointers
      // to the old one dangling.
      if (auto* held = std::any_cast<T>(v))
        *held = std::move(value);
      else
        *v = std::move(value);
    } else {
      auto& [k, v2] = NewValue();
      k = std::move(key);
      v2 = std::move(value);
    }
  }
  // The value under key if it holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  T* Get(std::string_view key) {
    std::any* v = Find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- reply ----
  // Headers of the reply; changes after the commit are not sent.
  Headers& ResponseHeaders() {
    if (committed_) BeforeLateHeaderChange();
    return response_headers_;
  }
  const Headers& ResponseHeaders() const { return response_headers_; }
  // The status sent (or 200 before anything was sent).
  int ResponseStatus() const { return status_; }
  bool Committed() const { return committed_; }
  uint64_t ResponseSize() const { return response_size_; }

  // Sends the status and headers, after running the hooks registered with
  // BeforeWriteHeader.
  util::Status WriteHeader(int status);
  // Runs `hook` once, on the request's thread, just before the status line
  // is written (whichever call writes it); the hooks run in the order
  // registered and may still change the reply's headers. A hook registered
  // after the commit never runs.
  void BeforeWriteHeader(std::function<void()> hook) {
    if (!committed_) before_header_.push_back(std::move(hook));
  }
  // Runs `filter` once, on the request's thread, when the reply's status
  // line is about to be written (after the BeforeWriteHeader hooks), with
  // this context and that status: a reply it answers is sent instead, whole (the handler's
  // length and encoding headers dropped), and what the handler writes after
  // is dropped while its writes succeed. For middleware that knows better
  // than the handler what a failure means. A later call replaces the
  // filter; one made after the commit never runs.
  void FilterReply(std::function<std::optional<ReplacementReply>(Context& c, int status)> filter) {
    if (!committed_) reply_filter_ = std::move(filter);
  }
  // Whether the reply sent was a filter's.
  bool ReplyReplaced() const { return replaced_; }
  // Sends body bytes (with status 200 first when nothing was sent yet).
  util::Status Write(std::string_view data);

  // Status, "Content-Type" and body in one step.
  util::Status Blob(int status, std::string_view content_type, std::string_view data);
  // A JSON text, sent as it is with "application/json".
  util::Status JSON(int status, std::string_view json);
  util::Status String(int status, std::string_view text);
  util::Status NoContent(int status);

 protected:
  // The body bytes as they come; 0 at the end.
  virtual util::Result<size_t> DoReadBody(std::span<char> buf) = 0;
  // Moves the body's read position back to its start; false when it cannot.
  virtual bool DoRewindBody() { return false; }
  // Puts the status line and headers on the wire. `headers` are this
  // context's own reply headers.
  virtual util::Status DoWriteHeader(int status, const Headers& headers) = 0;
  // Runs before the reply's headers are handed out for a change after the
  // commit: an implementation that reads the headers DoWriteHeader was given
  // where they are, later, takes its copy of them here.
  virtual void BeforeLateHeaderChange() {}
  virtual util::Status DoWrite(std::string_view data) = 0;

 private:
  std::map<std::string, std::string, std::less<>> params_;
  // A request holds a handful of values: a search along them beats a tree.
  // The first few live in the context itself, so that most requests
  // allocate nothing for them; the rest go to a deque made when first
  // needed. Neither moves an entry once made, which keeps Get's pointers
  // valid.
  using Value = std::pair<std::string, std::any>;
  static constexpr size_t kInlineValues = 8;
  std::any* Find(std::string_view key) {
    for (size_t i = 0; i < inline_count_; ++i)
      if (inline_values_[i].first == key) return &inline_values_[i].second;
    if (more_values_)
      for (auto& [k, v] : *more_values_)
        if (k == key) return &v;
    return nullptr;
  }
  const std::any* Find(std::string_view key) const { return const_cast<Context*>(this)->Find(key); }
  Value& NewValue() {
    if (inline_count_ < kInlineValues) return inline_values_[inline_count_++];
    if (!more_values_) more_values_ = std::make_unique<std::deque<Value>>();
    return more_values_->emplace_back();
  }
  std::array<Value, kInlineValues> inline_values_;
  size_t inline_count_ = 0;
  std::unique_ptr<std::deque<Value>> more_values_;
  mutable std::optional<util::QueryValues> query_;
  uint64_t body_limit_ = UINT64_MAX;
  uint64_t body_read_ = 0;
  std::optional<std::string> replaced_body_;
  size_t replaced_pos_ = 0;
  Headers response_headers_;
  std::vector<std::function<void()>> before_header_;
  std::function<std::optional<ReplacementReply>(Context&, int)> reply_filter_;
  int status_ = 200;
  bool committed_ = false;
  bool replaced_ = false;
  uint64_t response_size_ = 0;
};

using Handler = std::function<util::Status(Context&)>;
using Middleware = std::function<Handler(Handler)>;
// Answers true when a middleware should let the request pass unguarded.
using Skipper = std::function<bool(Context&)>;
// The default skipper: never skips.
bool DefaultSkipper(Context&);

}  // namespace tavrin::webctx
