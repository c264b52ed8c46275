/* Edge coverage for AFL++ from GCC's own instrumentation.
 *
 * Debian's afl++ ships a GCC plugin that refuses this GCC build and a
 * classic afl-g++ mode without persistent mode, so the fuzz build compiles
 * with g++ -fsanitize-coverage=trace-pc (one call per basic block) and links
 * AFL++'s runtime, afl-compiler-rt.o (fork server, shared memory, persistent
 * loop), into the fuzz programs. This hook turns block addresses into
 * AFL-style edge hits: the hash of the block XOR half the previous one.
 *
 * scripts/fuzz links it into every program of the fuzz build (CMake's own
 * test programs too), so the runtime's map is a weak reference: programs
 * without the runtime record nothing. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr __attribute__((weak));

static __thread uintptr_t prev_location;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  if (&__afl_area_ptr == 0) return;
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t location = ((pc >> 4) ^ (pc << 8)) & 0xffff;
  __afl_area_ptr[location ^ prev_location]++;
  prev_location = location >> 1;
}
