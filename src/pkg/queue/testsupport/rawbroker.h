// A plain connection of a test's (or benchmark's) own to the queue's
// broker, with the token of the broker's current start read from its
// configuration file: to look at streams and consumers, or to make them as
// another client (or an earlier server) would.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::pkg::queue::testsupport {

class RawBroker {
 public:
  // `data`: the server's data path (the broker's files are in "queue").
  RawBroker(const std::filesystem::path& data, int port) {
    std::ifstream in(data / "queue" / "nats-server.conf");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    auto at = text.find("token: \"");
    if (at == std::string::npos) {
      error_ = "no token in the broker's configuration";
      return;
    }
    const std::string token = text.substr(at + 8, text.find('"', at + 8) - at - 8);
    const std::string url = "nats://" + token + "@127.0.0.1:" + std::to_string(port);
    if (natsStatus s = natsConnection_ConnectTo(&nc_, url.c_str()); s != NATS_OK) {
      error_ = std::string("connecting: ") + natsStatus_GetText(s);
      nc_ = nullptr;
      return;
    }
    if (natsStatus s = natsConnection_JetStream(&js_, nc_, nullptr); s != NATS_OK) {
      error_ = std::string("no JetStream: ") + natsStatus_GetText(s);
      js_ = nullptr;
    }
  }
  ~RawBroker() {
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }
  RawBroker(const RawBroker&) = delete;
  RawBroker& operator=(const RawBroker&) = delete;

  // Empty when connected.
  const std::string& Error() const { return error_; }
  jsCtx* js() { return js_; }

  // A stream of one subject.
  natsStatus AddStream(const char* name, const char* subject, jsRetentionPolicy retention) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name;
    const char* subjects[] = {subject};
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = retention;
    return js_AddStream(nullptr, js_, &sc, nullptr, nullptr);
  }
  // A durable pull consumer with explicit acknowledgements; `ack_wait_ns`
  // 0 keeps the broker's default.
  natsStatus AddDurable(const char* stream, const char* durable, const char* subject, int64_t ack_wait_ns = 0) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable;
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = subject;
    if (ack_wait_ns > 0) cc.AckWait = ack_wait_ns;
    return js_AddConsumer(nullptr, js_, stream, &cc, nullptr, nullptr);
  }
  // A pull subscription on the durable consumer.
  natsStatus PullSubscribe(natsSubscription** sub, const char* stream, const char* durable, const char* subject) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream;
    so.Consumer = durable;
    so.ManualAck = true;
    return js_PullSubscribe(sub, js_, subject, durable, nullptr, &so, nullptr);
  }

  // The stream's stored messages and bytes and its retention (found false
  // when the broker does not answer or has no such stream).
  struct State {
    bool found = false;
    uint64_t msgs = 0, bytes = 0;
    jsRetentionPolicy retention = js_LimitsPolicy;
  };
  State Stream(const char* name) {
    State out;
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, name, nullptr, nullptr) != NATS_OK || !si) {
      if (si) jsStreamInfo_Destroy(si);
      return out;
    }
    out = {true, si->State.Msgs, si->State.Bytes, si->Config->Retention};
    jsStreamInfo_Destroy(si);
    return out;
  }
  // The durable consumer's deliveries not yet acknowledged, or -1.
  int64_t AckPending(const char* stream, const char* durable) {
    jsConsumerInfo* ci = nullptr;
    int64_t n = -1;
    if (js_GetConsumerInfo(&ci, js_, stream, durable, nullptr, nullptr) == NATS_OK && ci) n = ci->NumAckPending;
    if (ci) jsConsumerInfo_Destroy(ci);
    return n;
  }

 private:
  std::string error_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace tavrin::pkg::queue::testsupport
