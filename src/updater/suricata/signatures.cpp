#include "updater/suricata/signatures.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <emmintrin.h>

#include "updater/suricata/storage.h"

namespace tavrin::updater::suricata::detail {

namespace {

inline uint32_t LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32u : c; }

inline unsigned Hash16(uint32_t seq) { return (seq * 0x9E3779B1u) >> 16; }

// ASCII letters of eight bytes lower-cased at once; other bytes unchanged.
inline uint64_t LowerWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t low = x & ~kHigh;
  const uint64_t ge_a = low + (0x80 - 'A') * kOnes, gt_z = low + (0x7F - 'Z') * kOnes;
  const uint64_t upper = ge_a & ~gt_z & ~x & kHigh;
  return x | (upper >> 2);
}

inline uint32_t LoadLower(const char* p) {
  return LowerAscii(static_cast<unsigned char>(p[0])) | LowerAscii(static_cast<unsigned char>(p[1])) << 8 |
         LowerAscii(static_cast<unsigned char>(p[2])) << 16;
}

// Calls f with each three-byte sequence of the text (ASCII letters
// lower-cased), the first byte lowest; eight positions a step.
template <class F>
void ForEachSequence(std::string_view t, F&& f) {
  const char* p = t.data();
  const size_t n = t.size();
  if (n < 3) return;
  size_t i = 0;
  for (; i + 16 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    a = LowerWord(a);
    b = LowerWord(b);
    for (unsigned j = 0; j < 6; ++j) f(static_cast<uint32_t>(a >> (8 * j)) & 0xFFFFFF);
    f(static_cast<uint32_t>((a >> 48) | (b << 16)) & 0xFFFFFF);
    f(static_cast<uint32_t>((a >> 56) | (b << 8)) & 0xFFFFFF);
  }
  for (; i + 3 <= n; ++i) f(LoadLower(p + i));
}

// Transposes a 64 x 64 bit matrix in place: afterwards bit r of a[c] is what
// bit c of a[r] was.
void Transpose64(uint64_t a[64]) {
  uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k | j] ^= t;
      a[k] ^= t << j;
    }
  }
}

// Eight bytes a step: texts are checked whole as they are described.
bool HasHighBytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ull) != 0;
}

}  // namespace

void ForChunks(const Helpers* helpers, size_t chunks, const std::function<void(size_t)>& body) {
  const size_t tasks = helpers && helpers->post ? std::min(helpers->count, chunks > 0 ? chunks - 1 : 0) : 0;
  if (tasks == 0) {
    for (size_t c = 0; c < chunks; ++c) body(c);
    return;
  }
  // Shared with the tasks, which may outlive this call; `body` is reached
  // only through chunks claimed before the last one ended.
  struct Run {
    std::atomic<size_t> next{0}, done{0};
    size_t chunks = 0;
    const std::function<void(size_t)>* body = nullptr;
  };
  auto run = std::make_shared<Run>();
  run->chunks = chunks;
  run->body = &body;
  auto work = [](Run& r) {
    for (size_t c; (c = r.next.fetch_add(1)) < r.chunks;) {
      (*r.body)(c);
      if (r.done.fetch_add(1) + 1 == r.chunks) r.done.notify_all();
    }
  };
  for (size_t t = 0; t < tasks; ++t)
    if (!helpers->post([run, work] { work(*run); })) break;
  work(*run);
  for (size_t d = run->done.load(); d < chunks; d = run->done.load()) run->done.wait(d);
}

void SignatureIndex::Build(size_t n, const std::function<std::string_view(size_t)>& text,
                           const std::function<size_t(size_t)>& split, const Helpers* helpers) {
  n_ = n;
  groups_ = (n + 63) / 64;
  // Rows and second parts are kept only for texts that have second parts,
  // the ones described anew (see Update). Every word is written below, so
  // the memory need not be zeroed first.
  const size_t kept_words = split ? 2 * n * kWords : 0;
  mem_ = AllocateBlock((kept_words + kWords * 64 * groups_) * sizeof(uint64_t));
  rows_ = split ? reinterpret_cast<uint64_t*>(mem_.get()) : nullptr;
  tails_ = split ? rows_ + n * kWords : nullptr;
  cols_ = reinterpret_cast<uint64_t*>(mem_.get()) + kept_words;
  wide_.assign(groups_, 0);
  wide_tail_.assign(split ? groups_ : 0, 0);
  is_dirty_.assign(groups_, 0);
  dirty_.clear();
  // The sequences held by more than a quarter of a sample of the texts are
  // left out (in a few texts, every sequence may say something).
  const size_t step = std::max<size_t>(1, n / 4096);
  std::vector<uint32_t> count(kBuckets, 0), seen(kBuckets, 0);
  uint32_t samples = 0;
  for (size_t i = 0; i < n; i += step) {
    ++samples;
    ForEachSequence(text(i), [&](uint32_t seq) {
      const unsigned h = Hash16(seq);
      if (seen[h] != samples) {
        seen[h] = samples;
        ++count[h];
      }
    });
  }
  bit_.resize(kBuckets);
  for (unsigned h = 0; h < kBuckets; ++h)
    bit_[h] = samples >= 256 && count[h] * 4 > samples ? kNone : static_cast<uint16_t>(h >> 7);
  // The rows of one group at a time, straight into the columns. Groups
  // share no words (a group's wide bits are one word of their own), so
  // runs of them are described on several threads at once.
  constexpr size_t kGroupsPerChunk = 32;
  ForChunks(helpers, (groups_ + kGroupsPerChunk - 1) / kGroupsPerChunk, [&](size_t chunk) {
    alignas(64) uint64_t group[64 * kWords];  // the rows of an index that keeps none
    for (size_t g = chunk * kGroupsPerChunk, end = std::min(groups_, g + kGroupsPerChunk); g < end; ++g) {
      const size_t first = g * 64, in_group = std::min<size_t>(64, n - first);
      uint64_t* rows = rows_ ? rows_ + first * kWords : group;
      for (size_t r = 0; r < in_group; ++r) {
        const std::string_view t = text(first + r);
        Describe(first + r, t, split ? split(first + r) : t.size(), false, rows + r * kWords);
      }
      StoreGroup(g, rows);
    }
  });
}

void SignatureIndex::Describe(size_t i, std::string_view text, size_t split, bool same_tail, uint64_t* row) {
  // A byte per bit, packed at the end: plain stores, where setting bits in
  // place would chain each sequence's read-modify-write to the last one's.
  // The byte after the row takes the sequences left out.
  alignas(16) uint8_t seen[kWords * 64 + 16];
  const uint16_t* bits = bit_.data();
  auto describe = [&](std::string_view part, uint64_t* out) {
    std::memset(seen, 0, sizeof seen);
    ForEachSequence(part, [&](uint32_t seq) { seen[bits[Hash16(seq)]] = 1; });
    const __m128i zero = _mm_setzero_si128();
    for (size_t w = 0; w < kWords; ++w) {
      uint64_t word = 0;
      for (unsigned q = 0; q < 4; ++q) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(seen + w * 64 + q * 16));
        word |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, zero)))) << (16 * q);
      }
      out[w] = word;
    }
  };
  const uint64_t mask = uint64_t{1} << (i & 63);
  if (!tails_) {
    describe(text, row);
    if (HasHighBytes(text))
      wide_[i >> 6] |= mask;
    else
      wide_[i >> 6] &= ~mask;
    return;
  }
  split = std::min(split, text.size());
  uint64_t* tail = tails_ + i * kWords;
  if (!same_tail) {
    describe(text.substr(split), tail);
    if (HasHighBytes(text.substr(split)))
      wide_tail_[i >> 6] |= mask;
    else
      wide_tail_[i >> 6] &= ~mask;
  }
  // The first part reaches two bytes into the second, for the sequences
  // that start before the split.
  const std::string_view head = text.substr(0, split + 2);
  describe(head, row);
  for (size_t w = 0; w < kWords; ++w) row[w] |= tail[w];
  if ((wide_tail_[i >> 6] & mask) || HasHighBytes(head))
    wide_[i >> 6] |= mask;
  else
    wide_[i >> 6] &= ~mask;
}

void SignatureIndex::Update(size_t i, std::string_view text, size_t split, bool same_tail) {
  if (!rows_) return;  // built to be described once
  UpdateOne(i, text, split, same_tail, dirty_);
}

void SignatureIndex::UpdateMany(const std::vector<uint64_t>& which, const UpdateSource& get, const Helpers* helpers,
                                const std::function<void(size_t)>& ahead) {
  if (!rows_) return;
  const bool all = which.empty();
  auto describe = [&](size_t g_begin, size_t g_end, std::vector<uint32_t>& behind) {
    std::string_view text;
    size_t split = 0;
    bool same_tail = false;
    // The texts of a run in order, `ahead` told of each a few places early.
    constexpr size_t kAhead = 6;
    size_t queue[kAhead];
    size_t head = 0, queued = 0;
    auto take = [&](size_t i) {
      if (get(i, text, split, same_tail)) UpdateOne(i, text, split, same_tail, behind);
    };
    for (size_t g = g_begin; g < g_end; ++g) {
      const uint64_t bits = all ? ~uint64_t{0} : which[g];
      const size_t first = g * 64, in_group = std::min<size_t>(64, n_ - first);
      for (uint64_t b = in_group == 64 ? bits : bits & ((uint64_t{1} << in_group) - 1); b; b &= b - 1) {
        const size_t i = first + static_cast<size_t>(std::countr_zero(b));
        if (ahead) ahead(i);
        if (queued == kAhead) {
          take(queue[head]);
          queue[head] = i;
          head = (head + 1) % kAhead;
        } else {
          queue[(head + queued++) % kAhead] = i;
        }
      }
    }
    for (; queued > 0; --queued, head = (head + 1) % kAhead) take(queue[head]);
  };
  // A few texts are not worth the threads' start. A group's texts touch
  // only that group's words (rows, columns, wide bits), so runs of groups
  // are described apart.
  constexpr size_t kFewTexts = 2048, kGroupsPerChunk = 32;
  size_t count = 0;
  for (size_t g = 0; !all && g < which.size() && count < kFewTexts; ++g) count += std::popcount(which[g]);
  if (!helpers || !helpers->post || (!all && count < kFewTexts) || (all && n_ < kFewTexts)) {
    describe(0, groups_, dirty_);
    return;
  }
  const size_t chunks = (groups_ + kGroupsPerChunk - 1) / kGroupsPerChunk;
  std::vector<std::vector<uint32_t>> behind(chunks);
  ForChunks(helpers, chunks,
            [&](size_t c) { describe(c * kGroupsPerChunk, std::min(groups_, (c + 1) * kGroupsPerChunk), behind[c]); });
  for (const auto& b : behind) dirty_.insert(dirty_.end(), b.begin(), b.end());
}

void SignatureIndex::UpdateOne(size_t i, std::string_view text, size_t split, bool same_tail,
                               std::vector<uint32_t>& behind) {
  const size_t g = i >> 6;
  uint64_t* row = rows_ + i * kWords;
  uint64_t old[kWords];
  std::copy(row, row + kWords, old);
  Describe(i, text, split, same_tail, row);
  if (is_dirty_[g]) return;  // the group's columns are rewritten anyway
  // A change of a few sequences (a header field) flips those bits in the
  // columns; a larger one has the whole group's columns rewritten.
  constexpr int kFewBits = 32;
  int changed = 0;
  for (size_t w = 0; w < kWords; ++w) changed += std::popcount(old[w] ^ row[w]);
  if (changed <= kFewBits) {
    const uint64_t mask = uint64_t{1} << (i & 63);
    for (size_t w = 0; w < kWords; ++w)
      for (uint64_t d = old[w] ^ row[w]; d; d &= d - 1)
        cols_[(w * 64 + static_cast<size_t>(std::countr_zero(d))) * groups_ + g] ^= mask;
    return;
  }
  is_dirty_[g] = 1;
  behind.push_back(static_cast<uint32_t>(g));
}

void SignatureIndex::StoreGroup(size_t g, const uint64_t* rows) {
  uint64_t block[64];
  const size_t count = std::min<size_t>(64, n_ - g * 64);
  for (size_t w = 0; w < kWords; ++w) {
    for (size_t r = 0; r < 64; ++r) block[r] = r < count ? rows[r * kWords + w] : 0;
    Transpose64(block);
    for (size_t c = 0; c < 64; ++c) cols_[(w * 64 + c) * groups_ + g] = block[c];
  }
}

void SignatureIndex::Flush() {
  for (uint32_t g : dirty_) {
    StoreGroup(g, rows_ + size_t{g} * 64 * kWords);
    is_dirty_[g] = 0;
  }
  dirty_.clear();
}

void SignatureIndex::Candidates(std::string_view literal, std::vector<uint64_t>& out) {
  Flush();
  out.assign(groups_, 0);
  if (HasHighBytes(literal)) {
    // Only a text with such bytes can hold it.
    out = wide_;
    return;
  }
  std::vector<unsigned> bits;
  ForEachSequence(literal, [&](uint32_t seq) {
    if (const uint16_t bit = bit_[Hash16(seq)]; bit != kNone) bits.push_back(bit);
  });
  std::sort(bits.begin(), bits.end());
  bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
  if (bits.empty()) {
    std::fill(out.begin(), out.end(), ~uint64_t{0});
  } else {
    const uint64_t* first = cols_ + size_t{bits[0]} * groups_;
    std::copy(first, first + groups_, out.begin());
    for (size_t k = 1; k < bits.size(); ++k) {
      const uint64_t* col = cols_ + size_t{bits[k]} * groups_;
      for (size_t g = 0; g < groups_; ++g) out[g] &= col[g];
    }
  }
  for (size_t g = 0; g < groups_; ++g) out[g] |= wide_[g];
  if (n_ & 63) out[groups_ - 1] &= (uint64_t{1} << (n_ & 63)) - 1;
}

}  // namespace tavrin::updater::suricata::detail
