// A stream whose closing another task can wait for: the sensor link hands each
// inbound message's stream to its consumer through one and waits for the
// consumer to close it before reading the next message.
#pragma once

#include <functional>
#include <memory>

#include "lib/fileapi/io.h"

namespace tavrin::fileapi {

class CloseMonitor : public ReadCloser {
 public:
  // Calls the closer (every time) and, the first time only, releases Wait.
  util::Status Close() override = 0;
  util::Result<size_t> Read(std::span<char> buf) override = 0;
  // Blocks until Close has been called once; returns at once after that.
  virtual void Wait() = 0;
};

// Reads from `reader`; Close runs `closer` (which may be empty). Close and
// Wait may be called from any thread.
std::unique_ptr<CloseMonitor> NewCloseMonitor(std::shared_ptr<Reader> reader, std::function<util::Status()> closer);

}  // namespace tavrin::fileapi
