// Block coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc:
// libFuzzer no longer reads that callback itself, so each instrumented block's
// address is hashed into 8-bit counters registered with libFuzzer. Linked
// ahead of the runtime (whose own __sanitizer_cov_trace_pc only complains).
// Compiled without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);

namespace {
constexpr size_t kCounters = 1 << 16;
uint8_t counters[kCounters];
uintptr_t pcs[kCounters * 2];
struct Init {
  Init() {
    for (size_t i = 0; i < kCounters; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
  }
} init;
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint64_t h = (static_cast<uint64_t>(pc) ^ (pc >> 16)) * 0x9E3779B97F4A7C15ull;
  ++counters[(h >> 48) & (kCounters - 1)];
}
