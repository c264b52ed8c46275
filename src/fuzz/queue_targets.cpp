// The queue's event bodies as its consumers read them back from the broker.
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "pkg/queue/events.h"

namespace tavrin::fuzz {

namespace {

// A body that reads writes a body that reads back as the same event.
template <class E>
void RoundTrip(std::string_view body, std::string_view namespace_, std::string_view subject) {
  auto base = std::make_shared<pkg::queue::NatsBaseEvent>(
      pkg::queue::NatsBaseEvent{std::string(namespace_), std::string(subject), false});
  E event(base);
  if (!event.Deserialize(body)) return;
  (void)event.MessageID();
  auto written = event.Serialize();
  Check(written.has_value(), "a read event cannot be written");
  E again(base);
  Check(static_cast<bool>(again.Deserialize(*written)), "a written event does not read back");
  auto rewritten = again.Serialize();
  Check(rewritten.has_value() && *rewritten == *written, "an event changes when read back");
  Check(again.MessageID() == event.MessageID(), "an event's identifier changes when read back");
}

}  // namespace

int FuzzQueueEvent(const uint8_t* data, size_t size) {
  QuietLogs();
  const std::string_view body = AsText(data, size);
  RoundTrip<pkg::queue::PolicyUpdatesEvent>(body, pkg::queue::kPolicyNamespace, pkg::queue::kPolicySubject);
  RoundTrip<pkg::queue::SensorApplyEvent>(body, pkg::queue::kSensorNamespace, pkg::queue::kSensorSubject);
  return 0;
}

}  // namespace tavrin::fuzz
