// What connector run tests share: the output processor that records every
// hand-over, the path and query of a request target, the certificate of a
// loopback stand-in, and JSON objects from literal text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::runs::testsupport {

// Records every hand-over; the file is read when it arrives, as the server
// takes it over.
class Recorder : public ui::models::AppConnectorOutputProcessor {
 public:
  util::Status Process(const ui::models::AppConnectorOutput& out) override {
    std::lock_guard g(mu_);
    outputs.push_back(out);
    contents.push_back(testing::ReadFile(out.Filepath));
    cv_.notify_all();
    return util::Ok();
  }
  util::Status ProcessError(const ui::models::AppConnectorOutputError& out) override {
    std::lock_guard g(mu_);
    errors.push_back(out);
    cv_.notify_all();
    return util::Ok();
  }
  // Waits (a bound only a hang reaches) for `n` hand-overs in all.
  bool WaitFor(size_t n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return outputs.size() + errors.size() >= n; });
  }
  // The message of the i-th error hand-over ("" when there is none).
  std::string Error(size_t i = 0) {
    std::lock_guard g(mu_);
    return i < errors.size() && errors[i].Error ? errors[i].Error->Message() : "";
  }
  std::vector<ui::models::AppConnectorOutput> outputs;
  std::vector<std::string> contents;
  std::vector<ui::models::AppConnectorOutputError> errors;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

inline std::string Path(const std::string& target) { return target.substr(0, target.find('?')); }
inline std::string Query(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// The certificate a connector's loopback stand-in serves: a self-signed one
// of its own, made in the directory given, or one given (a test CA's leaf).
// Either converts, so a stand-in takes both.
struct PeerCert {
  PeerCert(const std::filesystem::path& dir) : key(testing::MakeSelfSignedCert(dir)) {}  // NOLINT: converts
  PeerCert(testing::CertKey given) : key(std::move(given)) {}                             // NOLINT: converts
  testing::CertKey key;
};

// A JSON object from text a test wrote (a failed decode fails the test).
inline vxjson::JSONObject Obj(const std::string& json) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(json, o)) << json;
  return o;
}

}  // namespace tavrin::connectors::runs::testsupport
