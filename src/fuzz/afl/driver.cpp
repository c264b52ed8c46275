// The AFL++ program of one fuzz target (named by TAVRIN_FUZZ_TARGET at
// compile time), in persistent mode: the fork server starts once, and each
// child runs up to 10000 inputs handed over in shared memory.
//
// Run without AFL++, it runs the target over the files named on its command
// line (or standard input), which is how a crash is reproduced:
//   build/fuzz/src/fuzz/tavrin-fuzz-json_parse crash-file
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

#ifndef TAVRIN_FUZZ_TARGET
#error "TAVRIN_FUZZ_TARGET names the target this program runs"
#endif

// The AFL++ runtime (afl-compiler-rt.o) provides these.
extern "C" {
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init(void);
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
// Asks the runtime to hand inputs over in shared memory.
int __afl_sharedmem_fuzzing = 1;
}

namespace {

// afl-fuzz looks for these texts in the program file to choose persistent
// mode and a fork server started from main instead of before it; the stores
// in main keep the optimiser from dropping them.
__attribute__((used)) volatile const char* persistent_signature;
__attribute__((used)) volatile const char* deferred_signature;

int RunFiles(const tavrin::fuzz::Target& target, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "running %s (%zu bytes)\n", argv[i], bytes.size());
    target.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  persistent_signature = "##SIG_AFL_PERSISTENT##";
  deferred_signature = "##SIG_AFL_DEFER_FORKSRV##";
  const tavrin::fuzz::Target* target = tavrin::fuzz::FindTarget(TAVRIN_FUZZ_TARGET);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target %s\n", TAVRIN_FUZZ_TARGET);
    return 2;
  }
  if (argc > 1) return RunFiles(*target, argc, argv);

  __afl_manual_init();
  static std::vector<unsigned char> fallback(1 << 20);
  while (__afl_persistent_loop(10000)) {
    const unsigned char* data;
    size_t size;
    if (__afl_fuzz_ptr != nullptr) {
      data = __afl_fuzz_ptr;
      size = *__afl_fuzz_len;
    } else {
      // Not started by afl-fuzz, or without shared memory: one input on stdin.
      ssize_t n = read(0, fallback.data(), fallback.size());
      data = fallback.data();
      size = n > 0 ? static_cast<size_t>(n) : 0;
    }
    target->fn(data, size);
  }
  return 0;
}
