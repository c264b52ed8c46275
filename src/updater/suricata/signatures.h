// Which of many texts may hold a literal. Each text is described by the set
// of its three-byte sequences (ASCII letters lower-cased), hashed to 512
// bits and kept as one bit column per hash over all texts, so that the texts
// that may hold a literal are the AND of a few columns. Sequences that most
// texts hold (the keywords every rule has) tell nothing and are left out.
// A yes may be wrong, a no never: callers still check each text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrin::updater::suricata::detail {

// Other threads that bulk work may be shared with: `post` queues one task
// and says whether it was taken (as a bounded pool's TryPost does), for at
// most `count` tasks a run.
struct Helpers {
  std::function<bool(std::function<void()>)> post;
  size_t count = 0;
};

// Runs body(0) .. body(chunks - 1), each once, on the calling thread and on
// the helpers' tasks, and returns when all have run. The calling thread
// takes chunks too and waits only for chunks already begun elsewhere, so the
// run ends even when no task is taken or none starts in time (a pool whose
// threads are all busy, maybe with callers of this very function); a task
// that starts after the end finds nothing left and touches nothing of it.
void ForChunks(const Helpers* helpers, size_t chunks, const std::function<void(size_t)>& body);

class SignatureIndex {
 public:
  // Describes the texts 0..n-1 afresh. A text is described in two parts,
  // before and from `split(i)` (a position in text i, at most its length),
  // so that a text whose second part stays as it was is described anew by
  // reading only its first (see Update). Without `split`, each text is one
  // first part. With helpers, the texts are described on several threads
  // at once: `text` and `split` must then be safe to call concurrently.
  void Build(size_t n, const std::function<std::string_view(size_t)>& text,
             const std::function<size_t(size_t)>& split = nullptr, const Helpers* helpers = nullptr);
  // Describes text i anew; with `same_tail`, its part from `split` holds the
  // same bytes as when it was last described, and is not read again. Only
  // an index built with `split` keeps what this needs; others ignore it.
  void Update(size_t i, std::string_view text, size_t split, bool same_tail = false);
  // Describes anew, as Update would each, the texts whose bits are set in
  // `which` (a bitmap over the texts; every text when empty). `get(i, text,
  // split, same_tail)` gives what Update takes for text i, or false when the
  // text is as it was described. With helpers, runs of groups of 64 texts
  // are described on several threads at once: `get` must then be safe to
  // call concurrently for different texts. `ahead(i)`, when given, is
  // called a few texts before `get(i)`, so that what it reads can be
  // fetched meanwhile.
  using UpdateSource = std::function<bool(size_t i, std::string_view& text, size_t& split, bool& same_tail)>;
  void UpdateMany(const std::vector<uint64_t>& which, const UpdateSource& get, const Helpers* helpers = nullptr,
                  const std::function<void(size_t)>& ahead = nullptr);
  size_t size() const { return n_; }
  // Whether text i holds bytes other than ASCII (and so may hold anything).
  bool Wide(size_t i) const { return (wide_[i >> 6] >> (i & 63)) & 1; }

  // A bitmap over the texts: bit i is set when text i may hold the literal,
  // which must be lower case. Texts with other bytes than ASCII may hold any.
  void Candidates(std::string_view literal, std::vector<uint64_t>& out);

 private:
  static constexpr size_t kWords = 8;  // 512 bits a text
  static constexpr unsigned kBuckets = 1u << 16;

  // The bit of the sequences left out: the one after a text's row.
  static constexpr uint16_t kNone = kWords * 64;
  // Writes the row of text i (kWords words) at `row`.
  void Describe(size_t i, std::string_view text, size_t split, bool same_tail, uint64_t* row);
  // Update, with the groups whose columns it leaves behind their rows
  // added to `behind` instead of the index's own list.
  void UpdateOne(size_t i, std::string_view text, size_t split, bool same_tail, std::vector<uint32_t>& behind);
  // Writes the rows of texts 64g..64g+63 (kWords words each, 64 rows) into
  // their columns.
  void StoreGroup(size_t g, const uint64_t* rows);
  // Brings the columns of the groups described anew in line with their rows.
  void Flush();

  size_t n_ = 0, groups_ = 0;
  std::shared_ptr<char> mem_;        // the rows, the second parts and the columns, in one block
  uint64_t* rows_ = nullptr;         // per text kWords words, kept where texts are described anew
  uint64_t* tails_ = nullptr;        // per text kWords words: the sequences of its second part
  uint64_t* cols_ = nullptr;         // per bit, groups_ words
  std::vector<uint64_t> wide_;       // bitmap
  std::vector<uint64_t> wide_tail_;  // bitmap: the second part holds bytes other than ASCII
  std::vector<uint16_t> bit_;        // per bucket its bit, or kNone for one left out
  std::vector<uint32_t> dirty_;      // groups whose columns are behind their rows
  std::vector<uint8_t> is_dirty_;
};

}  // namespace tavrin::updater::suricata::detail
