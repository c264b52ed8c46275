// A request context whose request is built in memory and whose reply is kept
// in memory, for the tests of handlers and middleware.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::webctx::testsupport {

// A request built in memory and a reply kept in memory, for tests.
class MemoryContext : public webctx::Context {
 public:
  struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::string host = "localhost";
    std::string remote_addr = "127.0.0.1:40000";
    bool tls = false;
    webctx::Headers headers;
    std::string body;
  };
  explicit MemoryContext(Request r) : req_(std::move(r)) {}
  MemoryContext(std::string method, std::string target)
      : req_{.method = std::move(method), .target = std::move(target)} {}

  std::string_view Method() const override { return req_.method; }
  std::string_view RequestURI() const override { return req_.target; }
  std::string_view Host() const override { return req_.host; }
  std::string_view RemoteAddr() const override { return req_.remote_addr; }
  bool IsTLS() const override { return req_.tls; }
  const webctx::Headers& RequestHeaders() const override { return req_.headers; }
  std::optional<uint64_t> BufferedBodySize() const override { return req_.body.size(); }

  // What was sent: the headers as they were at the commit, and the body.
  const webctx::Headers& SentHeaders() const { return sent_headers_; }
  const std::string& Body() const { return body_; }
  // Makes every later write fail with `err` (a broken connection).
  void FailWrites(util::Error err) { write_error_ = std::move(err); }

 protected:
  util::Result<size_t> DoReadBody(std::span<char> buf) override;
  bool DoRewindBody() override {
    body_pos_ = 0;
    return true;
  }
  util::Status DoWriteHeader(int status, const webctx::Headers& headers) override;
  util::Status DoWrite(std::string_view data) override;

 private:
  Request req_;
  size_t body_pos_ = 0;
  webctx::Headers sent_headers_;
  std::string body_;
  std::optional<util::Error> write_error_;
};

}  // namespace tavrin::webctx::testsupport
