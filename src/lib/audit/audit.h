// Delivery of audit records to the local audit service (single-sensor mode):
// each record's JSON is POSTed to "/audit"; every failure goes back to the
// caller, nothing is retried or queued.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/headers.h"

namespace tavrin::httpclient {
class Client;
}

namespace tavrin::audit {

// An audit record as the client sees it: its JSON text.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual util::Result<std::string> ToJSON() const = 0;
};

// The payload of a delivery the service refused (any status but 200). The
// error text is "POSTing audit record failed with status %d".
struct POSTError {
  int StatusCode = 0;
  std::string Body;
};

// On the chain of the error of a delivery that got no answer in time.
inline const util::Error ErrTimeout = util::Error::Sentinel("audit service did not answer in time");

struct Response {
  int StatusCode = 0;
  util::Headers Headers;
  std::string Body;
};

class Client {
 public:
  // addr is the service's "host:port"; each request must be answered within
  // the time-out.
  explicit Client(std::string addr, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& addr() const { return addr_; }

  // Prepares the HTTP client (at most 10 idle connections kept, each for at
  // most 60 s). Safe from several threads; only the first call does anything.
  // PostAuditLog calls it when nobody has.
  void Init();

  // POSTs the record's JSON to http://<addr>/audit. ToJSON's error is returned
  // unchanged and nothing is sent; a transport error (refused, time-out) is
  // returned; a status other than 200 is logged with the body and returned as
  // an error with a POSTError payload. Safe to call concurrently.
  util::Result<Response> PostAuditLog(const Recorder& record);

 private:
  std::string addr_;
  std::chrono::milliseconds timeout_;
  std::mutex m_;
  bool initialized_ = false;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace tavrin::audit
