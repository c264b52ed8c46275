#include "lib/vxjson/reader.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TAVRIN_WIDE_SCAN 1
#endif

#include "lib/util/utf8.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/node.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::vxjson::detail {

namespace {

// What "\x" stands for, 0 where the escape is not JSON.
struct EscapeMap {
  char of[256];
  constexpr EscapeMap() : of() {
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
    of[static_cast<unsigned char>('/')] = '/';
    of[static_cast<unsigned char>('b')] = '\b';
    of[static_cast<unsigned char>('f')] = '\f';
    of[static_cast<unsigned char>('n')] = '\n';
    of[static_cast<unsigned char>('r')] = '\r';
    of[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr EscapeMap kEscapes;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void AppendUTF8(std::string& out, unsigned cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A lone surrogate comes out as its three bytes, as RapidJSON writes
    // it; ParseUTF8 refuses the result.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return;
  }
  util::AppendRune(out, static_cast<char32_t>(cp));
}

class Reader {
 public:
  Reader(std::string_view text, ReadOptions opts)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        opts_(opts),
        wide_(!opts.portable_scan && WideScanAvailable()) {}

  std::expected<JSONValue, ReadFault> Run();

 private:
  // Where a value is expected; a missing one is reported by the state
  // RapidJSON's reader would be in.
  enum class Expect { Root, Member, Element };

  // An open array or object, its node filled in place (made at its first
  // child, so that a container's nodes lie after its children's).
  struct Frame {
    Frame() = default;
    // Frames move when the stack grows: a key held in key_copy is viewed
    // in the new frame's copy, not in the old one's (short keys lie inside
    // the string object itself).
    Frame(Frame&& o) noexcept
        : object(o.object),
          ascending(o.ascending),
          expected(o.expected),
          key(o.key),
          members(std::exchange(o.members, nullptr)),
          items(std::exchange(o.items, nullptr)) {
      const bool copied = o.key.data() == o.key_copy.data();
      key_copy = std::move(o.key_copy);
      if (copied) key = key_copy;
    }
    Frame& operator=(Frame&&) = delete;
    ~Frame() {
      // A fault left the container open: what it holds goes.
      if (members != nullptr) members->Unref();
      if (items != nullptr) items->Unref();
    }

    bool object = false;
    // The keys so far came in strictly ascending order (told as each one
    // arrives, while the previous key is still in the cache).
    bool ascending = true;
    uint32_t expected = 0;  // children the first pass counted (a hint)
    std::string_view key;   // when a member: its key, in the text or in key_copy
    std::string key_copy;
    ObjectNode* members = nullptr;
    ArrayNode* items = nullptr;
  };

  // Room for one more child in the frame's node.
  template <class T>
  void Room(Node<T>*& n, uint32_t expected) {
    if (n != nullptr && !n->Full()) [[likely]]
      return;
    MakeRoom(n, expected);
  }
  template <class T>
  [[gnu::noinline]] void MakeRoom(Node<T>*& n, uint32_t expected) {
    if (n == nullptr) {
      n = Node<T>::NewInline(expected > 0 ? expected : 1, &carver_);
      return;
    }
    // The count was a hint and fell short: the text is not JSON further on,
    // or not as the first pass saw it.
    const uint32_t cap = n->capacity();
    if (cap == UINT32_MAX) throw std::bad_alloc();
    Node<T>* bigger = Node<T>::NewInline(cap > UINT32_MAX / 2 ? UINT32_MAX : 2 * cap, &carver_);
    for (size_t i = 0; i < n->size(); ++i) bigger->Emplace(std::move(n->data()[i]));
    n->Unref();
    n = bigger;
  }

  // The byte at the cursor, 0 at the end (a NUL byte ends the text too).
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  size_t Pos() const { return static_cast<size_t>(p_ - begin_); }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  std::unexpected<ReadFault> Fault(ReadError code, size_t offset) {
    ReadFault f;
    f.code = code;
    f.offset = offset;
    return std::unexpected(f);
  }

  // Moves the cursor to the first quote, backslash or control byte (below
  // 0x20, NUL included) at or after it, or to the end.
  void ScanPlain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) {
        p_ += __builtin_ctz(mask);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++p_;
    }
  }

  void CountChildren();
  bool ReadHex4(unsigned& cp, size_t escape_offset, ReadFault& fault);
  // Reads the string whose opening quote is at the cursor. The text is a
  // view of the input, or of `buf` when it held escapes.
  bool ReadString(std::string& buf, std::string_view& out, ReadFault& fault);
  bool ReadNumber(ReadFault& fault);
  bool ReadLiteral(std::string_view word, ReadFault& fault);

  // Stores a finished scalar where the open container (or the root) wants
  // it, built in place from `args`.
  template <class... A>
  void Emit(A&&... args) {
    if (depth_ == 0) {
      root_ = JSONValue(std::forward<A>(args)...);
      return;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.object) {
      Room(f.members, f.expected);
      if (f.ascending && f.members->size() > 0 &&
          !KeyBefore(f.members->data()[f.members->size() - 1].first, key_))
        f.ascending = false;
      f.members->Emplace(std::piecewise_construct, std::forward_as_tuple(key_),
                         std::forward_as_tuple(std::forward<A>(args)...));
      return;
    }
    Room(f.items, f.expected);
    f.items->Emplace(std::forward<A>(args)...);
  }
  void EmitNumber(const char* from, const char* to) { Emit(NumberText{std::string(from, to)}); }
  // Opens a container. Its key, when it is a member, is kept in its frame:
  // the member is added when the container closes, built in place.
  void Open(bool object) {
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& f = frames_[depth_];
    if (depth_ > 0 && frames_[depth_ - 1].object) {
      const std::less<const char*> before;
      if (!before(key_.data(), begin_) && before(key_.data(), end_)) {  // in the text
        f.key = key_;
      } else {
        f.key_copy.assign(key_);
        f.key = f.key_copy;
      }
    }
    ++depth_;
    f.object = object;
    f.ascending = true;
    f.expected = next_count_ < counts_.size() ? counts_[next_count_] : 0;
    ++next_count_;
  }
  // Adds a closed container to its parent (or makes it the root).
  template <class C>
  void Deliver(std::string_view key, C&& c) {
    if (depth_ == 0) {
      root_ = JSONValue(std::forward<C>(c));
      return;
    }
    key_ = key;
    Emit(std::forward<C>(c));
  }
  void CloseObject() {
    Frame& f = frames_[--depth_];
    ObjectNode* n = std::exchange(f.members, nullptr);
    if (n == nullptr) {
      Deliver(f.key, JSONObject::New());
      return;
    }
    // Key order and "the last duplicate wins", as FromEntries gives.
    if (!f.ascending) n->Truncate(SortKeepingLast(n->data(), n->size()));
    Deliver(f.key, Access::Adopt(n));
  }
  void CloseArray() {
    Frame& f = frames_[--depth_];
    ArrayNode* n = std::exchange(f.items, nullptr);
    if (n == nullptr) {
      n = ArrayNode::Empty();
      n->Ref();
    }
    Deliver(f.key, Access::Adopt(n));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadOptions opts_;
  bool wide_;      // the first pass in 32-byte steps
  Carver carver_;  // the nodes of this parse
  JSONValue root_;
  std::vector<Frame> frames_;    // frames_[0, depth_) are open, innermost last
  size_t depth_ = 0;
  std::vector<uint32_t> counts_;  // children of each container, in the order they open
  size_t next_count_ = 0;
  std::string_view key_;                    // of the member whose value comes next
  std::string key_buf_, str_buf_;           // unescaped keys and strings
};

// The bytes of a 64-byte block the counting pass looks for, one bit a byte.
struct BlockMasks {
  uint64_t quote = 0, backslash = 0, comma = 0, open = 0, close = 0;
};

// The counting pass's block classification and bit count on any x86-64
// processor (16-byte SSE2 steps) or, without SSE2, byte by byte.
struct PortableScan {
  static BlockMasks Classify(const char* p) {
    BlockMasks m;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // "[" and "]" are "{" and "}" with bit 5 clear.
      const __m128i folded = _mm_or_si128(s, _mm_set1_epi8(0x20));
      auto bits = [](__m128i hit) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))); };
      const int shift = 16 * k;
      m.quote |= bits(_mm_cmpeq_epi8(s, _mm_set1_epi8('"'))) << shift;
      m.backslash |= bits(_mm_cmpeq_epi8(s, _mm_set1_epi8('\\'))) << shift;
      m.comma |= bits(_mm_cmpeq_epi8(s, _mm_set1_epi8(','))) << shift;
      m.open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))) << shift;
      m.close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))) << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      switch (p[i]) {
        case '"': m.quote |= bit; break;
        case '\\': m.backslash |= bit; break;
        case ',': m.comma |= bit; break;
        case '{':
        case '[': m.open |= bit; break;
        case '}':
        case ']': m.close |= bit; break;
        default: break;
      }
    }
#endif
    return m;
  }

  // Set bits, inline: without the popcnt instruction in the target the
  // builtin is a call into the runtime library per count.
  static uint32_t PopCount(uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<uint32_t>(__builtin_popcountll(x));
#else
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
#endif
  }
};

#if defined(TAVRIN_WIDE_SCAN)
// The same with 32-byte AVX2 steps and the popcnt instruction, for the
// processors that have both (told at run time).
struct WideScan {
  [[gnu::target("avx2")]] static BlockMasks Classify(const char* p) {
    BlockMasks m;
    for (int k = 0; k < 2; ++k) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i folded = _mm256_or_si256(s, _mm256_set1_epi8(0x20));
      const int shift = 32 * k;
      m.quote |= Bits(_mm256_cmpeq_epi8(s, _mm256_set1_epi8('"'))) << shift;
      m.backslash |= Bits(_mm256_cmpeq_epi8(s, _mm256_set1_epi8('\\'))) << shift;
      m.comma |= Bits(_mm256_cmpeq_epi8(s, _mm256_set1_epi8(','))) << shift;
      m.open |= Bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{'))) << shift;
      m.close |= Bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}'))) << shift;
    }
    return m;
  }
  [[gnu::target("avx2")]] static uint64_t Bits(__m256i hit) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
  }
  [[gnu::target("popcnt")]] static uint32_t PopCount(uint64_t x) {
    return static_cast<uint32_t>(__builtin_popcountll(x));
  }
};
#endif

// A first pass over the first value that counts the children of each array
// and object (one more than the commas directly inside), so that each
// vector is allocated once at its size. The counts are hints only: on text
// that is not JSON they may be wrong, and the second pass, which judges the
// text, then grows a vector as usual. Their sum is bounded by the text's
// length.
//
// The text goes by 64-byte blocks as bit masks, one bit a byte: which bytes
// lie inside strings follows from the quotes by a running XOR, commas are
// counted by popcount between the brackets and braces, which are the only
// bytes looked at one by one. A block with a backslash (or right after one)
// is read byte by byte. `Scan` classifies a block and counts bits
// (PortableScan or WideScan).
class ChildCounter {
 public:
  explicit ChildCounter(std::vector<uint32_t>& counts) : counts_(counts) {}

  // The bytes the closed containers' nodes will carve from the parse's
  // chunks (an empty one is counted as one child, and takes no node).
  size_t carved_bytes() const { return carved_; }

  // Meant to be flattened into a caller built for the instructions `Scan`
  // uses.
  template <class Scan>
  void Run(const char* p, const char* end) {
    while (end - p >= 64) {
      // The text is usually cold here (this pass reads it first), and a
      // block takes less time than a line takes to arrive.
      if (end - p >= kPrefetch + 64) __builtin_prefetch(p + kPrefetch);
      if (!Block<Scan>(p)) return;
      p += 64;
    }
    if (p < end) {
      // The tail, padded with spaces.
      char last[64];
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, p, static_cast<size_t>(end - p));
      Block<Scan>(last);
    }
  }

 private:
  static constexpr ptrdiff_t kPrefetch = 1024;

  // Bit i set when an odd number of bits at or below i are set.
  static uint64_t PrefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }

  // False once the first value is complete.
  template <class Scan>
  bool Block(const char* p) {
    const BlockMasks m = Scan::Classify(p);
    if (m.backslash != 0 || escaped_) return Bytewise(p);
    // Inside a string: from an opening quote up to its closing one.
    const uint64_t inside = PrefixXor(m.quote) ^ (in_string_ ? ~uint64_t{0} : 0);
    in_string_ = (inside >> 63) != 0;
    uint64_t commas = m.comma & ~inside;
    uint64_t events = (m.open | m.close) & ~inside;
    while (events != 0) {
      const int i = __builtin_ctzll(events);
      const uint64_t bit = uint64_t{1} << i;
      AddCommas(Scan::PopCount(commas & (bit - 1)));
      commas &= ~(bit - 1);
      if ((m.open & bit) != 0) {
        Open(p[i] == '{');
      } else if (!Close()) {
        return false;
      }
      events &= events - 1;
    }
    AddCommas(Scan::PopCount(commas));
    return true;
  }

  [[gnu::noinline]] bool Bytewise(const char* p) {
    for (int i = 0; i < 64; ++i) {
      const char c = p[i];
      if (escaped_) {
        escaped_ = false;
      } else if (in_string_) {
        if (c == '\\') escaped_ = true;
        if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        Open(c == '{');
      } else if (c == '}' || c == ']') {
        if (!Close()) return false;
      } else if (c == ',') {
        AddCommas(1);
      }
    }
    return true;
  }

  void AddCommas(uint32_t n) {
    if (n != 0 && !open_.empty()) counts_[open_.back()] += n;
  }
  void Open(bool object) {
    open_.push_back(static_cast<uint32_t>(counts_.size()));
    object_.push_back(object);
    counts_.push_back(1);
  }
  bool Close() {
    const size_t children = counts_[open_.back()];
    const size_t bytes =
        object_.back() ? ObjectNode::InlineBytes(children) : ArrayNode::InlineBytes(children);
    if (Carver::Carved(bytes)) carved_ += bytes;
    if (open_.size() <= 1) return false;  // the first value is complete
    open_.pop_back();
    object_.pop_back();
    return true;
  }

  std::vector<uint32_t>& counts_;
  std::vector<uint32_t> open_;  // indices into counts_
  std::vector<bool> object_;    // of each open one: an object, not a list
  size_t carved_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;  // the last block ended in a backslash inside a string
};

[[gnu::flatten]] void CountPortable(ChildCounter& counter, const char* p, const char* end) {
  counter.Run<PortableScan>(p, end);
}

#if defined(TAVRIN_WIDE_SCAN)
[[gnu::target("avx2,popcnt"), gnu::flatten]] void CountWide(ChildCounter& counter, const char* p, const char* end) {
  counter.Run<WideScan>(p, end);
}
#endif

void Reader::CountChildren() {
  if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return;
  ChildCounter counter(counts_);
#if defined(TAVRIN_WIDE_SCAN)
  if (wide_) {
    CountWide(counter, p_, end_);
  } else {
    CountPortable(counter, p_, end_);
  }
#else
  CountPortable(counter, p_, end_);
#endif
  carver_.Expect(counter.carved_bytes());
}

bool Reader::ReadHex4(unsigned& cp, size_t escape_offset, ReadFault& fault) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = Peek();
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      fault = Fault(ReadError::kUnicodeEscapeInvalidHex, escape_offset).error();
      return false;
    }
    cp = cp << 4 | d;
    ++p_;
  }
  return true;
}

bool Reader::ReadString(std::string& buf, std::string_view& out, ReadFault& fault) {
  ++p_;  // the opening quote
  const char* start = p_;
  ScanPlain();
  if (p_ < end_ && *p_ == '"') {
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
  } else {
    buf.assign(start, p_);
    for (;;) {
      const char c = Peek();
      if (c == '"') {
        ++p_;
        break;
      }
      if (c == '\\') {
        const size_t escape_offset = Pos();
        ++p_;
        const char e = Peek();
        if (const char plain = kEscapes.of[static_cast<unsigned char>(e)]; plain != 0) {
          buf.push_back(plain);
          ++p_;
          continue;
        }
        if (e != 'u') {
          fault = Fault(ReadError::kEscapeInvalid, escape_offset).error();
          return false;
        }
        ++p_;
        unsigned cp;
        if (!ReadHex4(cp, escape_offset, fault)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (Peek() != '\\') {
            fault = Fault(ReadError::kUnicodeSurrogateInvalid, escape_offset).error();
            return false;
          }
          ++p_;
          if (Peek() != 'u') {
            fault = Fault(ReadError::kUnicodeSurrogateInvalid, escape_offset).error();
            return false;
          }
          ++p_;
          unsigned low;
          if (!ReadHex4(low, escape_offset, fault)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            fault = Fault(ReadError::kUnicodeSurrogateInvalid, escape_offset).error();
            return false;
          }
          cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
        }
        AppendUTF8(buf, cp);
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fault = Fault(c == '\0' ? ReadError::kMissQuotationMark : ReadError::kEscapeInvalid,
                      Pos())
                    .error();
        return false;
      }
      const char* run = p_;
      ScanPlain();
      buf.append(run, p_);
    }
    out = buf;
  }
  if (opts_.require_utf8 && !IsValidUTF8(out)) {
    fault = Fault(ReadError::kTermination, Pos()).error();
    fault.bad_utf8 = true;
    return false;
  }
  return true;
}

// The grammar and the limits of RapidJSON's number reader, step for step:
// with numbers kept as text it still refuses a number whose integer part or
// exponent would overflow a double ("Number too big ..."), by the same
// running significand and digit counts.
bool Reader::ReadNumber(ReadFault& fault) {
  // Without an exponent only an integer part of more than 300 digits can be
  // too big, and the rest of the grammar needs no running value: such
  // numbers (nearly all) are only stepped over. Anything else, faults
  // included, takes the full reader below.
  {
    const char* digits = nullptr;
    const char* q = ScanIntegerPart(p_, end_, digits);
    bool plain = q != digits && q - digits <= 300;
    if (plain && q < end_ && *q == '.') {
      ++q;
      const char* fraction = q;
      while (q < end_ && IsDigit(*q)) ++q;
      plain = q != fraction;
    }
    if (plain && !(q < end_ && (*q == 'e' || *q == 'E'))) {
      EmitNumber(p_, q);
      p_ = q;
      return true;
    }
  }

  const char* start = p_;
  const size_t start_offset = Pos();
  const bool minus = Peek() == '-';
  if (minus) ++p_;

  unsigned i = 0;
  uint64_t i64 = 0;
  bool use64 = false;
  int significant = 0;
  if (Peek() == '0') {
    ++p_;
  } else if (Peek() >= '1' && Peek() <= '9') {
    i = static_cast<unsigned>(*p_++ - '0');
    const unsigned limit = minus ? 214748364u : 429496729u;
    const char last = minus ? '8' : '5';
    while (IsDigit(Peek())) {
      if (i >= limit && (i != limit || Peek() > last)) {
        i64 = i;
        use64 = true;
        break;
      }
      i = i * 10 + static_cast<unsigned>(*p_++ - '0');
      ++significant;
    }
  } else {
    fault = Fault(ReadError::kValueInvalid, Pos()).error();
    return false;
  }

  bool use_double = false;
  double d = 0.0;
  if (use64) {
    const uint64_t limit = minus ? 0x0CCCCCCCCCCCCCCCULL : 0x1999999999999999ULL;
    const char last = minus ? '8' : '5';
    while (IsDigit(Peek())) {
      if (i64 >= limit && (i64 != limit || Peek() > last)) {
        d = static_cast<double>(i64);
        use_double = true;
        break;
      }
      i64 = i64 * 10 + static_cast<unsigned>(*p_++ - '0');
      ++significant;
    }
  }
  if (use_double) {
    while (IsDigit(Peek())) {
      if (d >= 1.7976931348623157e307) {
        fault = Fault(ReadError::kNumberTooBig, start_offset).error();
        return false;
      }
      d = d * 10 + (*p_++ - '0');
    }
  }

  int64_t exp_frac = 0;
  if (Peek() == '.') {
    ++p_;
    if (!IsDigit(Peek())) {
      fault = Fault(ReadError::kNumberMissFraction, Pos()).error();
      return false;
    }
    if (!use_double) {
      if (!use64) i64 = i;
      while (IsDigit(Peek())) {
        if (i64 > 0x1FFFFFFFFFFFFFULL) break;  // 2^53 - 1
        i64 = i64 * 10 + static_cast<unsigned>(*p_++ - '0');
        --exp_frac;
        if (i64 != 0) ++significant;
      }
      d = static_cast<double>(i64);
      use_double = true;
    }
    while (IsDigit(Peek())) {
      if (significant < 17) {
        d = d * 10.0 + (*p_++ - '0');
        --exp_frac;
        if (d > 0.0) ++significant;
      } else {
        ++p_;
      }
    }
  }

  if (Peek() == 'e' || Peek() == 'E') {
    ++p_;
    bool exp_minus = false;
    if (Peek() == '+') {
      ++p_;
    } else if (Peek() == '-') {
      ++p_;
      exp_minus = true;
    }
    if (!IsDigit(Peek())) {
      fault = Fault(ReadError::kNumberMissExponent, Pos()).error();
      return false;
    }
    int64_t exp = *p_++ - '0';
    if (exp_minus) {
      // Any negative exponent is fine; only the digits are stepped over.
      while (IsDigit(Peek())) ++p_;
    } else {
      const int64_t max_exp = 308 - exp_frac;
      while (IsDigit(Peek())) {
        exp = exp * 10 + (*p_++ - '0');
        if (exp > max_exp) {
          fault = Fault(ReadError::kNumberTooBig, start_offset).error();
          return false;
        }
      }
    }
  }
  EmitNumber(start, p_);
  return true;
}

bool Reader::ReadLiteral(std::string_view word, ReadFault& fault) {
  ++p_;  // the first letter, already seen
  for (size_t k = 1; k < word.size(); ++k) {
    if (Peek() != word[k]) {
      fault = Fault(ReadError::kValueInvalid, Pos()).error();
      return false;
    }
    ++p_;
  }
  return true;
}

std::expected<JSONValue, ReadFault> Reader::Run() {
  ReadFault fault;
  Expect expect = Expect::Root;
  SkipSpace();
  CountChildren();

  for (;;) {
    // ---- a value is expected at the cursor
    switch (Peek()) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (depth_ >= kMaxReadDepth) {
          fault = Fault(ReadError::kTermination, Pos()).error();
          fault.too_deep = true;
          return std::unexpected(fault);
        }
        Open(object);
        ++p_;
        SkipSpace();
        if (object) {
          if (Peek() == '}') {
            ++p_;
            CloseObject();
            break;
          }
          if (Peek() != '"') return Fault(ReadError::kObjectMissName, Pos());
          goto member;
        }
        if (Peek() == ']') {
          ++p_;
          CloseArray();
          break;
        }
        expect = Expect::Element;
        continue;
      }
      case '"': {
        std::string_view s;
        if (!ReadString(str_buf_, s, fault)) return std::unexpected(fault);
        Emit(s);  // the text made where it is kept
        break;
      }
      case 't':
        if (!ReadLiteral("true", fault)) return std::unexpected(fault);
        Emit(true);
        break;
      case 'f':
        if (!ReadLiteral("false", fault)) return std::unexpected(fault);
        Emit(false);
        break;
      case 'n':
        if (!ReadLiteral("null", fault)) return std::unexpected(fault);
        Emit();
        break;
      case '\0':
      case '}':
      case ']':
      case ',':
      case ':':
        // Where a value should start; before the first value RapidJSON
        // calls the document empty. (An empty array or object was taken
        // above.)
        return Fault(expect == Expect::Root ? ReadError::kDocumentEmpty : ReadError::kValueInvalid,
                     Pos());
      default:
        if (!ReadNumber(fault)) return std::unexpected(fault);
        break;
    }

    // ---- a value is complete
    for (;;) {
      if (depth_ == 0) {
        if (opts_.whole) {
          SkipSpace();
          if (Peek() != '\0') return Fault(ReadError::kRootNotSingular, Pos());
        }
        return std::move(root_);
      }
      SkipSpace();
      const char c = Peek();
      if (frames_[depth_ - 1].object) {
        if (c == '}') {
          ++p_;
          CloseObject();
          continue;
        }
        if (c != ',') return Fault(ReadError::kObjectMissCommaOrCurlyBracket, Pos());
        ++p_;
        SkipSpace();
        if (Peek() != '"') return Fault(ReadError::kObjectMissName, Pos());
        goto member;
      }
      if (c == ']') {
        ++p_;
        CloseArray();
        continue;
      }
      if (c != ',') return Fault(ReadError::kArrayMissCommaOrSquareBracket, Pos());
      ++p_;
      SkipSpace();
      // A comma before the closing bracket.
      if (Peek() == ']') return Fault(ReadError::kValueInvalid, Pos());
      expect = Expect::Element;
      break;
    }
    continue;

  member:
    // ---- a key at the cursor, then its colon
    if (!ReadString(key_buf_, key_, fault)) return std::unexpected(fault);
    SkipSpace();
    if (Peek() != ':') return Fault(ReadError::kObjectMissColon, Pos());
    ++p_;
    SkipSpace();
    expect = Expect::Member;
  }
}

}  // namespace

bool WideScanAvailable() {
#if defined(TAVRIN_WIDE_SCAN)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return available;
#else
  return false;
#endif
}

std::expected<JSONValue, ReadFault> ReadText(std::string_view text, ReadOptions opts) {
  Reader reader(text, opts);
  return reader.Run();
}

}  // namespace tavrin::vxjson::detail
