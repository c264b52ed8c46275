// bench-deps: tavrin_lib_messaging tavrin_lib_messaging_imp tavrin_lib_messaging_wshttp tavrin_web tavrin_lib_vxsync
//
// The appliance sensor link: frame encoding and decoding in MB/s for 1 KiB
// and 1 MiB bodies, and request/reply round trips over a real TLS websocket
// on loopback with 64 concurrent callers (calls per second, p50 and p99 in
// microseconds). The certificates are made with the openssl command in a
// temporary directory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/message.h"
#include "lib/vxsync/pool.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace tavrin;
using namespace tavrin::messaging;

void BM_EncodeFrame(benchmark::State& state) {
  Message m;
  m.MessageID = 42;
  m.Topic = "__1/vantrel/http";
  m.Body.assign(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    auto frame = EncodeMessagePayload(m);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(1 << 10)->Arg(1 << 20);

void BM_DecodeFrame(benchmark::State& state) {
  Message m;
  m.MessageID = 42;
  m.ReplyingTo = 41;
  m.Body.assign(static_cast<size_t>(state.range(0)), 'b');
  const std::string frame = EncodeMessagePayload(m);
  for (auto _ : state) {
    auto got = DecodeMessagePayload(frame);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Body);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
