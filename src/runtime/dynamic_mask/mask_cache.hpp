// The whole-mask cache of a dynamic record: the masks of recent parses,
// keyed by the parse itself (per live tokenizer state its explicit stacks,
// sorted), so that a state that returns to a parse seen before (by any
// state of the record on the same thread) gets its mask without a walk.
//
// At most 4,096 entries in insertion order; the oldest goes first and a hit
// does not reorder. A store of a key already present keeps the old entry.
// A lookup hits only with an equal key and the same word count, and gives
// the stored mask word for word. The states of one record walk the same
// parses document after document, and the fills of a few documents of a
// large schema store between 1,000 and 2,000 entries before a parse comes
// back (64 entries held none of them). An entry keeps its mask as runs (see
// the mask runs below), so that the entries of parses inside a string (all
// ones but for a few words) or between values (all zeros but for a few)
// hold a few words each rather than a whole mask.
//
// The program-result cache beside it keeps, per (source lexer states, stack
// graph), the admitted flags of a partition's root programs, one byte per
// program. Only graphs with one side map over one node (Interface roots)
// are kept: their identity is the root's address, held alive by the entry,
// so it cannot be reused while the entry exists. Same bound and rules.
// In front of it the same flags are kept by the graph's stacks themselves
// (`ContentProgramResults`), which serve every later graph of those stacks;
// the identity cache keeps only the graphs too large for such a key.
//
// Each thread keeps its own pair of caches per record (32 records at a
// time), so that a lookup on the per-token path takes no lock and states
// of one record on many threads never wait for each other. An entry holds
// the mask or flags its key computes to, whoever computed it, so which
// thread's cache answers never changes a result. A record is named by the
// owner object its caches hold: a thread's caches of a record that is gone
// are dropped at the thread's next miss, and a later record at the same
// address never meets them.
//
// Callers: dynamic mask generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ds/gss/leveled_gss.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/gss/terminals_disallowed.hpp"

namespace quarvel::runtime {

// Flat, so that a key can be rebuilt in reused buffers on every fill: per
// live tokenizer state in order, the state and its number of stacks, then per
// stack (ascending by values) its length and its values bottom first.
// `side_maps` holds the stacks' side maps in the same order.
struct DynamicMaskKey {
  std::vector<std::uint32_t> words;
  std::vector<ds::gss::TerminalsDisallowed> side_maps;
  void clear() {
    words.clear();
    side_maps.clear();
  }
};

bool dynamic_mask_key_eq(const DynamicMaskKey& a, const DynamicMaskKey& b);

// A mask as runs, each a head word (length << 2 | kind) and, for literal
// words, the words themselves: a run of at least MASK_FILL_RUN_FEWEST words
// all 0 or all 1 is its head alone; shorter ones go inside the literal runs
// around them, so that a mask of scattered bits takes no more than a few
// words beyond its own. `runs` is cleared first; the decoding writes every
// word of `out`, whose size must be the encoded mask's.
inline constexpr std::size_t MASK_FILL_RUN_FEWEST = 4;
void encode_mask_runs(std::span<const std::uint32_t> words, std::vector<std::uint32_t>& runs);
void decode_mask_runs(std::span<const std::uint32_t> runs, std::span<std::uint32_t> out);
// Sets every word of `out` to `w`, eight words a store round: a hit's mask
// is mostly runs of hundreds of words all 0 or all 1, and a computed mask
// starts from a whole mask of zeros; a word at a time was most of a hit.
void fill_mask_words(std::span<std::uint32_t> out, std::uint32_t w);

// A ring: once full, a store overwrites the oldest entry in place, reusing
// its buffers, so that a steady stream of new parses neither allocates nor
// faults in a fresh block per call.
struct DynamicMaskCache {
  static constexpr std::size_t CAPACITY = 4096;
  // The room, in 32-bit words (32 MB), that one record's entries may hold
  // on one thread, keys and runs together: dense masks and deep keys would
  // otherwise take 4,096 of each. The largest public schemas hold 3-6M
  // words at their most. A store that passes it lets go of the oldest
  // entries' room until the entries fit, and the ring keeps no more slots
  // than it had then.
  static constexpr std::size_t WORD_BUDGET = std::size_t{1} << 23;
  // The most buckets, and the first count (both powers of two): the
  // buckets double as the slots pass their count.
  static constexpr std::uint32_t BUCKETS = 4096, FIRST_BUCKETS = 64;
  static constexpr std::uint32_t NO_SLOT = UINT32_MAX;
  struct Entry {
    DynamicMaskKey key;
    std::vector<std::uint32_t> runs;  // the mask, encoded
    std::size_t word_count = 0;
    bool linked = false;  // in its hash's bucket (a slot whose room was let go is not)
  };
  std::vector<Entry> entries;
  // Of each entry's key words, by slot: a lookup compares the words of the
  // entries whose hash is the key's, not those of every entry of the same
  // length (the parses of one document differ only deep inside long
  // stacks).
  std::vector<std::uint64_t> hashes;
  // The slots by their hash's low bits, each bucket a list through
  // `next_in_bucket`: a lookup reads the few slots of its bucket rather than
  // the hashes of every entry, which at this capacity cost a cheap fill
  // more than its walk. The links are held for the slots made so far, and
  // the buckets grow with them: every record's first mask on a thread makes
  // two of these caches, most of which hold a few entries.
  std::vector<std::uint32_t> bucket_first, next_in_bucket;
  std::size_t oldest = 0;  // the slot the next store replaces once full
  std::size_t ring_capacity = CAPACITY;  // lowered once the entries pass the word budget
  std::size_t held_words = 0;           // the room the entries' buffers hold
  std::vector<std::uint32_t> encoded;  // a store's runs, before they go to their slot
};

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<std::uint32_t> out);
void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<const std::uint32_t> words);
// The same with the key's hash given: a miss's store takes the hash its
// lookup computed, rather than reading a key of hundreds of words again.
std::uint64_t dynamic_mask_key_hash(const DynamicMaskKey& key);
bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash,
                               std::span<std::uint32_t> out);
void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash,
                              std::span<const std::uint32_t> words);

// The mask of a record's states at their start, kept once for every
// thread: a thread new to the record (a server's requests of one schema
// land on whichever thread is free) would compute it again, and the thread
// that computed it keeps it here alone rather than in its whole-mask cache
// too. Set by the first state masked before any commit, whichever thread
// it is on; later sets keep it. A read takes no lock and copies the mask
// only for an equal key and the same word count, as the caches above.
struct InitialMask {
  DynamicMaskKey key;
  std::vector<std::uint32_t> runs;  // the mask, encoded
  std::size_t word_count = 0;
};
class SharedInitialMask {
 public:
  SharedInitialMask() = default;
  SharedInitialMask(const SharedInitialMask&) = delete;
  SharedInitialMask& operator=(const SharedInitialMask&) = delete;
  ~SharedInitialMask() { delete ready_.load(std::memory_order_acquire); }
  bool held() const { return ready_.load(std::memory_order_acquire) != nullptr; }
  bool lookup(const DynamicMaskKey& key, std::span<std::uint32_t> out) const;
  // Keeps the first mask set; allocates only while none is.
  void set(const DynamicMaskKey& key, std::span<const std::uint32_t> words);

 private:
  std::atomic<const InitialMask*> ready_{nullptr};
};

struct ProgramResultEntry {
  std::vector<std::uint32_t> source_states;
  ds::gss::LeveledGss graph;
  std::vector<std::uint8_t> admitted;
};
// A ring like the whole-mask cache: a parse that changes at every commit
// stores at every fill, and a store into the oldest slot reuses its
// buffers where a fresh entry allocated three.
struct ProgramResultCache {
  static constexpr std::size_t CAPACITY = 64;
  std::vector<ProgramResultEntry> entries;
  // The entries' graphs by address, side by side, by slot (as the hashes
  // of the whole-mask cache).
  std::vector<const void*> graphs;
  std::size_t oldest = 0;  // the slot the next store replaces once full
  std::size_t ring_capacity = CAPACITY;  // lowered once the entries pass the word budget
  std::size_t held_words = 0;           // the room the entries' buffers hold
  std::size_t widest_source_states = 0, widest_admitted = 0;  // of the entries stored so far
};

// A graph that is not a single Interface root always misses and is never
// stored.
bool lookup_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                           const ds::gss::LeveledGss& graph, std::span<std::uint8_t> out);
void store_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                          const ds::gss::LeveledGss& graph, std::span<const std::uint8_t> admitted);

// The same flags kept by the parse's content: the source lexer states, the
// flag count and the graph's stacks (sorted, bottom first, without side
// maps, which no program reads), so that a parse met again after a commit
// rebuilt its graph finds them. A parse keeps coming back to the same few
// stacks (the nesting of a document), but each commit gives it a fresh
// graph, which the identity-keyed cache above never meets again. Entries
// live in a whole-mask cache whose "mask" is the flags, one bit each.
// Graphs deeper than 256 entries or of more than 4,096 stack values in all
// get no key: those go to the cache above.
struct ContentProgramResults {
  DynamicMaskCache entries;
  // The key of the latest lookup or store and the buffers it is built in.
  DynamicMaskKey key;
  // The graph `key` was built for (null when the latest build gave none): a
  // store right after the lookup's miss takes the key as it stands.
  const void* keyed_graph = nullptr;
  std::uint64_t key_hash = 0;  // of `key`, while `keyed_graph` is set
  ds::gss::PathBuffer path;
  std::vector<std::uint32_t> values;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stacks;  // (offset, length) in `values`
  std::vector<std::uint32_t> bits;
};

// False, with `results.key` left unusable, when the graph gets no key.
bool program_result_content_key(ContentProgramResults& results, std::span<const std::uint32_t> source_states,
                                const ds::gss::LeveledGss& graph, std::size_t flag_count);
// The content cache when the graph has a key, else the identity cache.
bool lookup_program_result(ContentProgramResults& by_content, ProgramResultCache& by_identity,
                           std::span<const std::uint32_t> source_states, const ds::gss::LeveledGss& graph,
                           std::span<std::uint8_t> out);
void store_program_result(ContentProgramResults& by_content, ProgramResultCache& by_identity,
                          std::span<const std::uint32_t> source_states, const ds::gss::LeveledGss& graph,
                          std::span<const std::uint8_t> admitted);

// What a record's caches hold so that a thread can tell its records apart:
// equal while the record lives, never equal to a later record's. Its end
// lets go of what the ending thread keeps for the record (its caches
// below, and the mask generation's memos, see generate.cpp): a decoder ends
// a request's record between steps, and those caches, freed at the
// thread's next miss, were most of the next record's first mask. Other
// threads still let go of theirs at their next miss.
struct MaskCacheOwner {
  MaskCacheOwner() = default;
  MaskCacheOwner(const MaskCacheOwner&) = delete;
  MaskCacheOwner& operator=(const MaskCacheOwner&) = delete;
  ~MaskCacheOwner();
};
using MaskCacheOwnerHandle = std::shared_ptr<const MaskCacheOwner>;

// A thread's note of the record it kept something for. Reads no reference
// count: the owner is alive while the caller holds its record, and a note
// whose owner died does not match even when a new owner has its address.
class RecordNote {
 public:
  bool names(const MaskCacheOwnerHandle& owner) const { return raw_ == owner.get() && !weak_.expired(); }
  void note(const MaskCacheOwnerHandle& owner) {
    raw_ = owner.get();
    weak_ = owner;
  }
  bool gone() const { return raw_ != nullptr && weak_.expired(); }
  // Whether the note was taken of this owner, alive or not: what the
  // owner's own end asks, when its handles are expired already.
  bool taken_of(const MaskCacheOwner* owner) const { return raw_ == owner; }
  void clear() {
    raw_ = nullptr;
    weak_.reset();
  }

 private:
  const MaskCacheOwner* raw_ = nullptr;
  std::weak_ptr<const MaskCacheOwner> weak_;
};

struct RecordMaskCaches {
  DynamicMaskCache whole_masks;
  ProgramResultCache program_results;
  ContentProgramResults content_program_results;
};

// The calling thread's caches of the record named by `owner`, empty the
// first time. A reference stays the record's only until this thread's next
// call of this function: callers ask again for each lookup and each store.
RecordMaskCaches& thread_mask_caches(const MaskCacheOwnerHandle& owner);

// Drops the calling thread's caches of the record named by `owner` (at the
// owner's end). A thread that never asked for caches makes none here.
void release_thread_mask_caches(const MaskCacheOwner* owner);
// How many records the calling thread keeps caches for (for tests).
std::size_t thread_mask_cache_records();

}  // namespace quarvel::runtime
