// The job queue on the embedded message broker: a NATS server with its
// JetStream persistence, run by the server as a supervised child process
// (lib/supervise) that listens on loopback only and requires a token made
// at each start, never logged. The client is the NATS C library; it speaks
// only the documented protocol, so the same client code could serve a NATS
// server outside the process as well.
//
// Each event kind has its stream ("POLICY_EVENTS" with subject
// "policy_update", "SENSOR_EVENTS" with "sensor_apply"), made once when the
// client connects, with work-queue retention: an event acknowledged (or
// dropped) leaves the broker's store, which so holds only what is still to
// be handled. A stream from before, which kept handled events, is made anew
// at the start with the events past its consumer's acknowledgement floor.
// Each stream has a durable pull consumer "consumer" and one fetch loop,
// which holds at most max-number-workers + 200 fetched and unsettled
// messages: a fetch is a round trip whatever its size, so the next batch
// comes while the workers handle this one; a stream whose workers and
// lookahead are all taken receives nothing further (back-pressure) and
// nothing is dropped. At most max-number-workers messages of a stream are
// processed at once, on the client's bounded pool; each is acknowledged
// on success, negatively acknowledged (delivered again at once) on failure,
// and acknowledged without processing ("drop") once its delivery count
// passes the stream's max-retry-per-msg. Fetched messages, waiting behind
// slow work or being processed, tell the broker every 5 seconds (a quarter
// of a shorter ack wait of the consumer) that they are in hand, so their
// ack wait does not run out and no event is processed a second time while
// its first processing runs. Acknowledgements are sent without
// waiting for the broker's reply: one lost (the process killed before it
// left) makes the broker deliver the event again after its ack wait, so
// delivery stays at least once. Counts go to the counter vector
// "tavrin_async_queue_msg_count" (labels namespace, subject, type: "pub",
// "ack", "nak", "drop"), which every signal on the reset channel empties.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "domain/queue.h"
#include "lib/counters/counters.h"
#include "lib/vxsync/channel.h"
#include "pkg/queue/config.h"

namespace tavrin::pkg::queue {

// What an event's processing may use.
struct NatsServiceDeps {
  domain::Queue* Queue = nullptr;  // the client itself
  std::shared_ptr<domain::QueueEventRepo> DBRepo;
  std::shared_ptr<domain::ConfigurationManagerApplier> ConfigurationManagerApplier;
};

class NatsClient final : public domain::Queue {
 public:
  // Starts the broker from the validated block (its store in DataPath) and
  // waits up to 5 seconds until it accepts clients ("nats: timeout" with
  // the broker's output otherwise); registers the counter vector in the
  // registry (may be null; a failed registration is ignored). `reset` may
  // be null (no metrics store: counts only grow).
  static util::Result<std::unique_ptr<NatsClient>> NewNatsClientWithEmbededServer(
      const NatsServiceConfig& cfg, counters::Registry* registry, std::shared_ptr<domain::QueueEventRepo> db,
      std::shared_ptr<domain::ConfigurationManagerApplier> applier, std::shared_ptr<vxsync::Channel<bool>> reset);

  ~NatsClient() override;  // Close()

  // Connects once; later calls do nothing.
  util::Status InitConnection();
  // Connects, starts the counter reset and the consumers of both streams.
  // A stream that cannot be created or consumed is logged and left without
  // a consumer; only a failed connection is an error.
  util::Status Subscribe() override;
  util::Status Publish(domain::Event& event, bool async) override;
  // Stops the consumers (letting running processing finish), waits for
  // asynchronous publishes still unconfirmed, disconnects and stops the
  // broker. Idempotent.
  void Close() override;

  std::shared_ptr<counters::CounterVec> MessageCounter() const;
  // The broker's loopback port and its current process (-1 while it is
  // being started again).
  int BrokerPort() const;
  pid_t BrokerPid() const;

  struct Impl;

 private:
  explicit NatsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The broker program: "nats-server" on PATH or in the sbin directories; ""
// when there is none.
std::string FindBrokerProgram();

}  // namespace tavrin::pkg::queue
