/*
 * Generates passwords by drawing characters one at a time through secureRand, which turns random
 * bytes into an unbiased index. In strict mode one random position is first set aside for each
 * required class, and the remaining positions are filled from the full alphabet. Only a redacted
 * line is logged.
 */
#include "lib/pwgen/pwgen.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "lib/logctl/logger.h"
#include "lib/priv/priv.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"

namespace tavrin::pwgen {

namespace {

constexpr size_t kDefaultLength = 15;

static_assert(allValid.size() == 72);

char Pick(std::string_view chars) { return chars[secureRand(chars.size())]; }

void LogGenerated() { logctl::Debugf("generated password. pass:%v", priv::kRedacted); }

}  // namespace

uint64_t secureRand(uint64_t max) {
  if (max == 0) throw std::invalid_argument("secureRand: max must be positive");
  // Draws above the largest multiple of max are thrown back, so every result
  // is equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % max;
  while (true) {
    uint8_t b[8];
    util::MustSecureRandomBytes(b);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    // For max 10, 2^64 - 1 leaves remainder 5, so limit ends in ...610 and the six draws ...610 to
    // ...615 are repeated.
    if (v < limit) return v % max;
  }
}

std::string generate(size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = Pick(allValid);
  LogGenerated();
  return out;
}

std::string Generate() { return generate(kDefaultLength); }

util::Result<std::string> GenerateFromOptions(const PasswordOptions& o) {
  if (!o.StrictMode) return generate(kDefaultLength);

  int64_t length = static_cast<int64_t>(kDefaultLength);
  if (o.MaxLengthEnable)
    length = o.MaxLength;
  else if (o.MinLengthEnable)
    length = std::max(o.MinLength, length);

  // Required classes in the order their positions are reserved.
  std::vector<std::string_view> required;
  if (o.RequireSpecial) required.push_back(validSpecial);
  if (o.RequireDigit) required.push_back(numeric);
  if (o.RequireUpper) required.push_back(alphaUC);
  if (o.RequireLower) required.push_back(alphaLC);
  // The comparison is signed so that a negative length fails here instead of becoming a huge
  // size_t below.
  if (length < static_cast<int64_t>(required.size()))
    return util::Fail(
        util::Errorf("password length %d is below the %d required character classes", length, required.size()));

  const auto n = static_cast<size_t>(length);
  std::vector<size_t> free(n);
  for (size_t i = 0; i < n; ++i) free[i] = i;
  std::vector<char> reserved(n, '\0');
  for (std::string_view cls : required) {
    size_t idx = static_cast<size_t>(secureRand(free.size()));
    size_t pos = free[idx];
    // Overwriting the used slot with the last one keeps positions distinct: from {0,1,2,3}, idx 1
    // reserves position 1 and leaves {0,3,2}.
    free[idx] = free.back();
    free.pop_back();
    reserved[pos] = Pick(cls);
  }
  std::string out(n, '\0');
  // No character class contains NUL, so it can mark the positions still unreserved.
  for (size_t i = 0; i < n; ++i) out[i] = reserved[i] != '\0' ? reserved[i] : Pick(allValid);
  LogGenerated();
  return out;
}

}  // namespace tavrin::pwgen
