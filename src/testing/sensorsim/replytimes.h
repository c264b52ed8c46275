// How long the simulated sensors of this process keep the requests they
// are sent, for benchmarks that must tell the simulators' own delay from
// the server's: from a request's arrival (the frame read off the socket, or
// the appliance's message handler starting) to its answer handed to the
// link ("service": decoding, the fake API, encoding, a scripted delay), and
// from then until the link reports the answer written ("write": the
// socket's queue, compression, TLS). Process-wide and lock-free.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::testing::sensorsim {

struct ReplyTimes {
  uint64_t replies = 0;  // answers written
  uint64_t service_ns = 0, write_ns = 0;
  uint64_t service_max_ns = 0, write_max_ns = 0;
  // Answers whose arrival-to-written time passed 10 ms and 100 ms.
  uint64_t over_10ms = 0, over_100ms = 0;

  // What was added between `earlier` and this one; the maxima are this
  // one's (they are since the last ResetReplyTimeMaxima).
  ReplyTimes Since(const ReplyTimes& earlier) const;
};

// One answer's times, added when the link reports it written.
void AddReplyTime(std::chrono::steady_clock::duration service, std::chrono::steady_clock::duration write);
ReplyTimes TakeReplyTimes();
void ResetReplyTimeMaxima();

}  // namespace tavrin::testing::sensorsim
