// The job queue as the rest of the server sees it: events published on a
// persistent stream and processed later by the stream's consumer, which
// acknowledges an event on success and lets it be delivered again on
// failure, up to the stream's limit. Implemented by the broker client of
// pkg/queue; the events themselves live there too.
#pragma once

#include <string>
#include <string_view>

#include "domain/fwd.h"
#include "lib/util/error.h"

namespace tavrin::domain {

class ConfigurationManagerApplier;
class QueueEventRepo;
class Queue;

// One delivered message.
struct QueueMessage {
  std::string Subject;
  std::string Data;  // the event's body
};

// The part of an event that works on an event value: the consumer of a
// stream holds one template of it and hands it every delivered message.
class EventType {
 public:
  virtual ~EventType() = default;
  virtual std::string Namespace() const = 0;  // the stream
  // Handles one delivered message on a copy of this event (the template is
  // shared by all the stream's tasks and is not changed).
  virtual util::Status Process(const QueueMessage& msg, Queue& queue, QueueEventRepo& db,
                               ConfigurationManagerApplier& applier) const = 0;
  virtual void SetStreamAddedTrue() = 0;
  virtual bool StreamAdded() const = 0;
  virtual std::string Subject() const = 0;  // the stream's only subject
};

// A queued job.
class Event : public EventType {
 public:
  // Fills the event from a message body.
  virtual util::Status Deserialize(std::string_view body) = 0;
  // A short identifier for logs.
  virtual std::string MessageID() const = 0;
  virtual util::Result<std::string> Serialize() const = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void Close() = 0;
  // Stores the event on its stream; asynchronous: without waiting for the
  // broker's storage acknowledgement.
  virtual util::Status Publish(Event& event, bool async) = 0;
  // Starts the consumers.
  virtual util::Status Subscribe() = 0;
};

}  // namespace tavrin::domain
