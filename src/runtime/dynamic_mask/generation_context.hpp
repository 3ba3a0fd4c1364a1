// The shared types of one mask generation: work items, the per-call
// memos and the context that a thread keeps from call to call, and the
// stages that meet in it: seeding (seed.cpp), the trie walk
// (trie_walk.cpp), the parse caches (generation_caches.cpp) and the
// token-program evaluation (token_programs.cpp). generate.cpp builds the
// key, runs the stages and assembles the mask.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/lexer/scans.hpp"
#include "ds/bit_set.hpp"
#include "ds/gss/leveled_gss.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/continuation_partition.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/dynamic_mask/chain_regions.hpp"
#include "runtime/dynamic_mask/dynamic_form.hpp"
#include "runtime/dynamic_mask/future_classes.hpp"
#include "runtime/dynamic_mask/generate.hpp"
#include "runtime/dynamic_mask/generation_budget.hpp"
#include "runtime/dynamic_mask/lexer_sets.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask_generation {

using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;

template <typename A>
std::uintptr_t identity(const ds::gss::LeveledGssOf<A>& g) {
  return reinterpret_cast<std::uintptr_t>(g.get());
}

// What a seed's side map says about lexemes that begin in its tokenizer
// state: terminals such a lexeme must not end as. The walk follows that
// lexeme through the labels (resume states) until it is decided.
struct Exclusion {
  absl::InlinedVector<std::uint32_t, 1> resume;
  bool no_token_end = false;
  TerminalsDisallowed side_map;  // keeps `excluded` alive
  const ds::gss::TerminalSet* excluded = nullptr;
  std::shared_ptr<const std::vector<std::uint32_t>> tops;
};

// Graphs are named by address: each lives in the call's stable storage (a
// seed's shard or an advanced graph) until the call ends, so items and label
// entries copy no reference counts.
struct WorkItem {
  std::uint32_t node;
  std::uint32_t lexer_state;
  const DynamicGss* graph;
  bool skip_fully_set;
  std::shared_ptr<const Exclusion> exclusion;
  // With a partition: only the continuation groups of the mask are walked.
  const ContinuationPartition* group_partition = nullptr;
  std::array<std::uint64_t, 2> group_mask{};
};

// A lexeme open at some offset of a label: its lexer row and the graph
// from before it.
struct LabelConfig {
  std::uint32_t row;
  const DynamicGss* graph;
  bool operator==(const LabelConfig&) const = default;
};

struct Counters {
  std::uint64_t work_items = 0, leaf_items = 0, trie_edges = 0, lexer_execs = 0, subtree_marks = 0, subtree_tokens = 0;
  std::uint64_t programs_evaluated = 0, programs_admitted = 0, program_result_hits = 0;
  std::uint64_t continuation_admitted = 0, continuation_traversed = 0;
  std::uint64_t stride_marks = 0;
  std::uint64_t item_replays = 0;
  std::uint64_t subtrees_set_before = 0;
};

using GraphKey = std::pair<std::uintptr_t, std::uint32_t>;

// A work item's question: which tokens below its node a lexeme open in its
// lexer state over its graph allows.
struct ItemKey {
  std::uintptr_t graph = 0;
  std::uint32_t node = 0, lexer_state = 0;
  bool operator==(const ItemKey&) const = default;
};

inline std::uint64_t memo_key_hash(const GraphKey& key) {
  return (key.first ^ (std::uint64_t{key.second} * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
}
inline std::uint64_t memo_key_hash(const ItemKey& key) {
  return (key.graph ^ (std::uint64_t{key.node} * 0xC2B2AE3D27D4EB4Full) ^
          (std::uint64_t{key.lexer_state} * 0x165667B19E3779F9ull)) *
         0x9E3779B97F4A7C15ull;
}

// Values whose addresses hold until `clear`, in chunks that outlive the
// call: a deque frees its blocks past the first on every clear, so a call
// that advanced more graphs than one block holds allocated again each time.
template <typename T>
class StableValues {
 public:
  T& push_back(T value) {
    if (size_ == chunks_.size() * CHUNK) chunks_.push_back(std::make_unique<T[]>(CHUNK));
    T& slot = chunks_[size_ / CHUNK][size_ % CHUNK];
    slot = std::move(value);
    ++size_;
    return slot;
  }
  std::size_t size() const { return size_; }
  // Releases the values, keeps the chunks.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) chunks_[i / CHUNK][i % CHUNK] = T{};
    size_ = 0;
  }

 private:
  static constexpr std::size_t CHUNK = 256;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// An identity-keyed memo whose table outlives the call: `clear` releases
// the values (and the graphs they hold) but keeps the slots, so a steady
// decoding loop neither frees nor regrows it from call to call. Linear
// probing over a power-of-two table at most half full; a slot is in use
// when its stamp is the current one. A memo kept over several calls counts
// the keys each call asks of it (`touched`), which is the size the call's
// own memo would have had; only calls begun counting count (the profile's),
// as the count writes the slot of every answer read.
template <typename V, typename K = GraphKey>
class CallMemo {
 public:
  V* find(const K& key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) return nullptr;
      if (s.key == key) {
        if (counting_) touch(s);
        return &s.value;
      }
    }
  }
  void begin_call(bool counting) {
    counting_ = counting;
    touched_ = 0;
    if (++call_ == 0) {
      for (Slot& s : slots_) s.call = 0;
      call_ = 1;
    }
  }
  std::size_t touched() const { return touched_; }
  // Keeps the entry already present for the key.
  void emplace(const K& key, V value) {
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    place(key, std::move(value));
  }
  std::size_t size() const { return used_.size(); }
  void clear() {
    for (std::size_t i : used_) slots_[i].value = V{};
    used_.clear();
    touched_ = 0;
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    K key{};
    std::uint32_t stamp = 0;
    std::uint32_t call = 0;
    V value{};
  };
  void touch(Slot& s) {
    if (s.call == call_) return;
    s.call = call_;
    ++touched_;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const K& key) const {
    const std::uint64_t h = memo_key_hash(key);
    return static_cast<std::size_t>(h ^ (h >> 29)) & mask();
  }
  void place(const K& key, V value) {
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) {
        s.key = key;
        s.stamp = stamp_;
        s.call = 0;
        s.value = std::move(value);
        used_.push_back(i);
        if (counting_) touch(s);
        return;
      }
      if (s.key == key) return;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    std::vector<std::size_t> live;
    live.swap(used_);
    used_.reserve(slots_.size() / 2);
    stamp_ = 1;  // every fresh slot reads as free
    const std::size_t touched = touched_;
    for (std::size_t i : live) {
      place(old[i].key, std::move(old[i].value));
      find_slot(old[i].key).call = old[i].call;
    }
    touched_ = touched;
  }
  Slot& find_slot(const K& key) {
    for (std::size_t i = home(key);; i = (i + 1) & mask())
      if (slots_[i].key == key && slots_[i].stamp == stamp_) return slots_[i];
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> used_;
  std::uint32_t stamp_ = 1;
  std::uint32_t call_ = 1;
  std::size_t touched_ = 0;
  bool counting_ = false;
};

// Per dense key (a program, a terminal), one slot stamped with the call
// that holds the value for the first graph it is asked of. A call asks
// most keys of one graph only, so most questions are one load where a
// hashed probe was.
template <typename V>
class FirstGraphSlots {
 public:
  const V* find(std::uintptr_t graph, std::uint32_t key) const {
    if (!held(key) || slots_[key].graph != graph) return nullptr;
    return &slots_[key].value;
  }
  // Whether the slot holds a value of this call (of whichever graph).
  bool held(std::uint32_t key) const { return key < count_ && slots_[key].stamp == stamp_; }
  std::uintptr_t graph_of(std::uint32_t key) const { return slots_[key].graph; }
  std::size_t size() const { return count_; }
  // Fills a slot not held; the table grows to `room` slots (past `key`).
  void place(std::uint32_t key, std::uintptr_t graph, V value, std::size_t room) {
    if (key >= count_) {
      slots_.resize(room);
      count_ = slots_.size();
    }
    slots_[key] = Slot{graph, stamp_, std::move(value)};
  }
  void clear() {
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {  // the graph first, the stamp beside the value: 16 bytes for a flag
    std::uintptr_t graph = 0;
    std::uint32_t stamp = 0;  // never the current stamp when fresh
    V value{};
  };
  std::vector<Slot> slots_;
  // slots_.size(), kept: the vector's own divides by a slot of 24 bytes at
  // every question.
  std::size_t count_ = 0;
  std::uint32_t stamp_ = 1;
};

// The per-call memo of top-level program results by (graph, program):
// programs are numbered densely, and only a second graph for the same
// program goes to the hashed table.
class ProgramMemo {
 public:
  const bool* find(std::uintptr_t graph, std::uint32_t program) {
    if (const bool* own = slots_.find(graph, program)) return own;
    if (!slots_.held(program)) return nullptr;
    return overflow_.find(GraphKey{graph, program});
  }
  // Keeps the entry already present for the key.
  void emplace(std::uintptr_t graph, std::uint32_t program, bool value) {
    if (!slots_.held(program)) {
      slots_.place(program, graph, value, std::max<std::size_t>(program + 1, 2 * slots_.size()));
      ++own_slots_;
    } else if (slots_.graph_of(program) != graph) {
      overflow_.emplace(GraphKey{graph, program}, value);
    }
  }
  std::size_t size() const { return own_slots_ + overflow_.size(); }
  void clear() {
    overflow_.clear();
    own_slots_ = 0;
    slots_.clear();
  }

 private:
  FirstGraphSlots<bool> slots_;
  CallMemo<bool> overflow_;
  std::size_t own_slots_ = 0;
};

// The per-call front of the advance memo by terminal: the advance of the
// first graph asked of each terminal; other graphs go to the hashed memo
// behind it. A call's token programs advance one graph (the seed's) over
// the same few terminals from program after program, and a hashed probe
// each time was most of their evaluation.
class AdvanceFront {
 public:
  // The advanced graph (null: the parse dies) when the slot holds `graph`.
  const DynamicGss* const* find(std::uintptr_t graph, std::uint32_t terminal) const {
    return slots_.find(graph, terminal);
  }
  // Keeps the graph already in the slot; terminals at or beyond `dense` are
  // left to the hashed memo.
  void note(std::uintptr_t graph, std::uint32_t terminal, const DynamicGss* advanced, std::size_t dense) {
    if (terminal < dense && !slots_.held(terminal)) slots_.place(terminal, graph, advanced, dense);
  }
  void clear() { slots_.clear(); }

 private:
  FirstGraphSlots<const DynamicGss*> slots_;
};

// The answers about the one graph that a whole partition's root programs
// are evaluated over: each program asks whether its end states may end a
// lexeme there, and a record's thousands of root programs ask the same few
// hundred states again and again, which a slot answers where a hashed memo
// was probed.
// Direct-mapped slots of a fixed count, so that no table grows with the
// lexer: a question whose slot holds another answers as before and takes
// the slot. A slot is stamped with the evaluation it answers, so a new
// evaluation clears nothing. Only the graph begun is answered, and only
// until `end`: the graph is held for the call alone, so its address may
// name another graph later.
class RootGraphAnswers {
 public:
  static constexpr std::size_t BOUNDARY_SLOTS = 4096;  // a power of two
  struct Boundary {
    std::uint32_t lexer_state = 0, stamp = 0;  // never the current stamp when fresh
    bool allowed = false;
  };

  void begin(std::uintptr_t graph) {
    if (boundaries_.empty()) boundaries_.resize(BOUNDARY_SLOTS);
    if (++stamp_ == 0) {
      for (Boundary& b : boundaries_) b.stamp = 0;
      stamp_ = 1;
      advancing_stamp_ = 0;
    }
    graph_ = graph;
  }
  void end() { graph_ = 0; }
  std::uint32_t stamp() const { return stamp_; }
  // The slot of a question about the graph begun; null for another graph.
  // It answers when its key and stamp are the question's.
  Boundary* boundary(std::uintptr_t graph, std::uint32_t lexer_state) {
    return graph == graph_ && graph != 0 ? &begun_slot(lexer_state) : nullptr;
  }
  // The same for a caller that knows its graph is the one begun.
  Boundary& begun_slot(std::uint32_t lexer_state) { return boundaries_[lexer_state & (BOUNDARY_SLOTS - 1)]; }

  // The columns on which the parse of the graph begun advances, once noted
  // for this evaluation; null before, and for any other graph. A slot the
  // evaluation has not answered yet is answered from them by one look at
  // the state's possible futures: a record's first mask otherwise numbered
  // the future class of every end state its root programs name and asked
  // the parse once per class. They also settle, without an advance, that
  // the parse dies on a branch terminal outside them.
  bool begun(std::uintptr_t graph) const { return graph == graph_ && graph != 0; }
  const ds::BitSet* advancing(std::uintptr_t graph) const {
    return graph == graph_ && graph != 0 && advancing_stamp_ == stamp_ ? &advancing_ : nullptr;
  }
  // The set to fill for the graph begun (its room is kept from call to
  // call).
  ds::BitSet& advancing_room() { return advancing_; }
  void note_advancing() {
    advancing_stamp_ = stamp_;
    live_word_count_ = 0;
    for (std::size_t w = 0; w < advancing_.words.size() && live_word_count_ <= LIVE_WORDS; ++w)
      if (advancing_.words[w] != 0) {
        if (live_word_count_ < LIVE_WORDS) live_words_[live_word_count_] = static_cast<std::uint32_t>(w);
        ++live_word_count_;
      }
  }
  // Whether a member of the set is among the noted columns: the set's
  // `intersects`, read only at the few words that hold a column when it is
  // held as words. A parse takes a few terminals, and the root programs'
  // end states have sets over every terminal of the lexer: their words
  // were most of a first mask on a large lexer.
  bool meets_advancing(const automata::lexer::GroupSet& set) const {
    const ds::BitSet* bits = set.dense();
    if (bits == nullptr || live_word_count_ > LIVE_WORDS) return set.intersects(advancing_);
    for (std::uint32_t k = 0; k < live_word_count_; ++k) {
      const std::uint32_t w = live_words_[k];
      if (w < bits->words.size() && (bits->words[w] & advancing_.words[w]) != 0) return true;
    }
    return false;
  }

 private:
  std::uintptr_t graph_ = 0;
  std::uint32_t stamp_ = 0;
  std::vector<Boundary> boundaries_;
  std::uint32_t advancing_stamp_ = 0;  // never the current stamp until noted
  ds::BitSet advancing_;
  // The words of `advancing_` that hold a column, while there are at most
  // LIVE_WORDS of them (a count above it: more).
  static constexpr std::uint32_t LIVE_WORDS = 8;
  std::array<std::uint32_t, LIVE_WORDS> live_words_{};
  std::uint32_t live_word_count_ = 0;
};

// The words that recent sets of admitted programs gave, kept by a thread
// for the next calls on the same record (known by its cache owner): the
// same few sets recur in every context of a long decode, and copying their
// words is cheaper than gathering them from the programs. A set is only
// noted when first seen, its words kept from its second time on, so that
// sets that never recur cost nothing more than before.
class AdmittedWordsCache {
 public:
  static constexpr std::size_t CAPACITY = 8;
  struct Entry {
    const ProgramTokenWords* grouped = nullptr;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint32_t> words;
    bool kept = false;  // `words` hold the set's words
  };

  void reset(const Constraint& record) {
    if (owner_.names(record.caches.mask_cache_owner)) return;
    owner_.note(record.caches.mask_cache_owner);
    for (Entry& e : entries_) e.grouped = nullptr;
  }
  // The entry of the programs' grouping and flags; null when they are new,
  // which are then noted in place of the oldest entry.
  Entry* find_or_note(const ProgramTokenWords& grouped, std::span<const std::uint8_t> flags) {
    for (Entry& e : entries_)
      if (e.grouped == &grouped && std::equal(e.flags.begin(), e.flags.end(), flags.begin(), flags.end())) return &e;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % CAPACITY;
    e.grouped = &grouped;
    // Grown by doubling: the sets of several records take the entries in
    // turn, so each entry meets the flags of the widest partition soon.
    if (e.flags.capacity() < flags.size()) e.flags.reserve(std::max(flags.size(), 2 * e.flags.capacity()));
    e.flags.assign(flags.begin(), flags.end());
    e.kept = false;
    return nullptr;
  }

 private:
  RecordNote owner_;
  std::array<Entry, CAPACITY> entries_;
  std::size_t next_ = 0;
};

// Per trie node, the fewest bytes below it before a byte outside one byte
// set (a bounded string's chain bytes): how deep a lexeme open in a chain
// over that set surely stays on it below the node. Capped at NO_EXIT, which
// also stands for "never". The index of a smaller set serves a larger one
// (its depths are never deeper), so a few sets serve many chains. Kept by a
// thread for the trie it met last; a set is only indexed when it is met a
// second time and then at most one per call, so that sets that do not
// recur cost nothing and a steady loop builds none. What every set's build
// needs of the trie (its checks, and its edges with their parents, listed
// children's first) is taken once per trie: a build is then one pass over
// that list, where it read each node's record (which holds the node's byte
// set too) and looped over its edges.
class ChainExitIndex {
 public:
  static constexpr std::uint16_t NO_EXIT = UINT16_MAX;
  static constexpr std::size_t KEPT_SETS = 16;
  // Null when no index serves the set yet.
  const std::vector<std::uint16_t>* of(const std::shared_ptr<const DynamicMaskVocab>& trie, const ds::ByteSet256& bytes);
  void begin_call() { built_in_call_ = false; }

 private:
  struct Entry {
    ds::ByteSet256 bytes{};
    std::vector<std::uint16_t> exits;
    bool noted = false;
    bool built = false;
  };
  // False when the trie's nodes are not ordered parents first.
  bool build(const DynamicMaskVocab& trie, Entry& e);
  // Checks the trie and takes its edges; false when its nodes are not
  // ordered parents first.
  bool take_trie(const DynamicMaskVocab& trie);
  struct ExitEdge {
    std::uint32_t label_offset, label_len, child, parent;
  };
  enum class TrieTaken : std::uint8_t { NOT_YET, TAKEN, UNORDERED };
  std::weak_ptr<const DynamicMaskVocab> trie_;
  TrieTaken taken_ = TrieTaken::NOT_YET;
  // The edges of `trie_`, once taken, by their parents from the last node
  // to the first: every edge comes after the edges of its child.
  std::vector<ExitEdge> edges_;
  std::array<Entry, KEPT_SETS> entries_;
  std::size_t next_ = 0;
  bool built_in_call_ = false;
};

// The chain region indexes a thread asked for that the record's stores do
// not hold yet: a set is indexed when a later call on the thread asks for
// it and the walks it was asked for have covered the vocabulary twice
// (counted by the tokens below their nodes), at most one per call,
// so that a set of a few masks, or of small subtrees, costs no build; the
// store then serves it to every thread. Sets are noted with
// their store, so that calls on the states of several records in turn
// (a batch of requests) do not forget each other's; a store is only
// compared by address, and one freed and another made in its place can at
// worst be indexed at its first ask.
class ChainRegionAsks {
 public:
  static constexpr std::size_t KEPT_SETS = 8;
  static constexpr std::uint64_t BUILD_AFTER_VOCABULARY_READS = 2;
  // Null when no index serves the set yet; `tokens` below the asking node.
  const ChainRegionIndex* of(const RuntimeCaches& caches, const ds::ByteSet256& bytes, std::uint64_t tokens);
  void begin_call() {
    built_in_call_ = false;
    ++call_;
  }

 private:
  struct Entry {
    const ChainRegionIndexes* store = nullptr;
    ds::ByteSet256 bytes{};
    std::uint64_t hash = 0;  // bytes_hash(bytes)
    std::uint64_t call = 0;  // that noted the set
    bool noted = false;
    std::uint64_t tokens = 0;  // below the nodes of its asks
  };
  std::array<Entry, KEPT_SETS> entries_;
  std::size_t next_ = 0;
  std::uint64_t call_ = 1;
  bool built_in_call_ = false;
};

// Answers by (graph, number) in direct-mapped slots of a fixed count, so
// that no table grows with the walk: a question whose slot holds another is
// answered as before and takes the slot. A slot names its graph by address
// as the parse memos do, and is let go with them (`clear`).
class GraphAnswerSlots {
 public:
  static constexpr std::size_t SLOTS = 4096;  // a power of two
  struct Slot {
    std::uintptr_t graph = 0;
    std::uint32_t key = 0, stamp = 0;  // never the current stamp when fresh
    std::int8_t first = -1, second = -1;  // -1: not answered
  };
  // The slot that answers for the key; null when it holds another.
  Slot* find(std::uintptr_t graph, std::uint32_t key) {
    if (slots_.empty()) return nullptr;
    Slot& s = slots_[index(graph, key)];
    return s.stamp == stamp_ && s.graph == graph && s.key == key ? &s : nullptr;
  }
  // Takes the key's slot, unanswered (the slots are made at the first).
  Slot& take(std::uintptr_t graph, std::uint32_t key) {
    if (slots_.empty()) slots_.resize(SLOTS);
    Slot& s = slots_[index(graph, key)];
    s = Slot{graph, key, stamp_, -1, -1};
    return s;
  }
  void clear() {
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  // Graphs lie at least 16 bytes apart; the high bits of the product mix
  // both halves.
  static std::size_t index(std::uintptr_t graph, std::uint32_t key) {
    const std::uint64_t h =
        ((std::uint64_t{graph} >> 4) * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key} * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(h >> 52) & (SLOTS - 1);
  }
  std::vector<Slot> slots_;
  std::uint32_t stamp_ = 1;
};

// Everything one call needs; reused by the calls of a thread so that a
// steady decoding loop allocates little. Released (graphs dropped) at the
// end of every call.
struct Context {
  const Constraint* record = nullptr;
  const DynamicMaskVocab* trie = nullptr;
  const LexerChains* chains = nullptr;
  // The record's lexer states, which the chains and classes read.
  const std::vector<automata::lexer::DfaState>* lexer_states = nullptr;
  // The record's lexer future classes, looked up once per call: asked per
  // trie edge, the once-guard alone was a visible share of a walk.
  const FutureClasses* classes = nullptr;
  const TokenAliases* aliases = nullptr;
  const DfsTokenIds* dfs_ids = nullptr;
  std::size_t dfs_positions = 0;  // the trie's depth-first token count, read once per call
  std::span<std::uint32_t> words;
  std::uint64_t word_count = 0;
  // Whether the mask holds the largest id of the depth-first list: a
  // subtree's ids are then set without a test each.
  bool ids_fit = false;
  const DfsTokenIds::Bit* dfs_bits = nullptr;  // the list's, when it has them
  // One bit per block of SET_BLOCK_IDS ids of the depth-first list: the
  // block's bits were all found set in this call (a call only ever sets
  // bits, so that stays true to its end). The items below a subtree that
  // the routes had nearly filled each scanned the same set ids again on the
  // way to the few left clear: the subtree's size at every level of its
  // depth, 6% of a mid-size schema's masks.
  // Beside them the last range a scan found set, [set_from, set_to), whole
  // or not: the seeds of a parse open in several states ask about small
  // subtrees, most of them inside the one asked before.
  static constexpr std::uint32_t SET_BLOCK_IDS = 16;
  std::vector<std::uint64_t> set_blocks;
  std::uint32_t set_from = 0, set_to = 0;
  Budget budget;
  LexerSets lexer;
  Counters counters;
  // The parse memos below (advances, boundary and relevant answers, and the
  // graphs they name) are kept by a thread from one call to the next on the
  // same record (known by its cache owner): inside a lexeme the
  // parse does not change between tokens, so the next call asks the same
  // questions of the same graphs. They are dropped when the record changes
  // or once they exceed a bound, so that a long decode keeps no more than a
  // few calls' worth of graphs alive.
  RecordNote memo_owner;
  // (graph, terminal) -> the advanced graph in `advanced`, or null when the
  // parse dies; the key graph is held so that its identity stays its own.
  CallMemo<std::pair<DynamicGss, const DynamicGss*>> child_cache;
  AdvanceFront child_front;  // cleared with each call
  StableValues<DynamicGss> advanced;
  // The advanced and the seeds' graphs by the shape of their root, a few
  // of each shape: an advance or a seed that gives the content of a graph
  // already known gives that graph, so that the memos, keyed by address,
  // meet it again. A lexeme that ends at every byte of a long label
  // otherwise left a new graph of the same stacks at every offset, and the
  // lexemes open over them never merged; a commit that changes the parse
  // left a seed that no memo of the last call knew.
  CallMemo<const DynamicGss*> advanced_by_shape;
  // The seeds' graphs: every graph a program memo names is one of these or
  // an advanced one, so the memo itself needs to hold none.
  // (graph, future class) -> whether the parse may take a terminal of the
  // class's possible futures. That is both whether a lexeme left open in a
  // state of the class may end there and the part of `relevant` that every
  // state of a class shares (a bounded string's positions, a literal's
  // offsets): one memo serves both, as a label's end asks `relevant` of the
  // states that its child's visit then asks to end. It is kept to the bound
  // of the two memos it replaced.
  // Their graphs are held by `held` and `advanced`, which are dropped with
  // them: a copy in every answer was a count taken and released per answer.
  CallMemo<bool> boundary_cache;
  CallMemo<bool> relevant_cache;
  // (graph, 0) -> the parser's columns the graph may advance on, as the
  // words from the offset `words` of `advancing_words` (NO_ADVANCING_WORDS
  // when the single-stack walks leave a terminal to the general walk), or
  // how many set questions it was `asked` while not walked yet. A label's
  // end asks the relevance of many lexer states over each graph it advanced
  // to, every set its own walk of the stacks; one walk of every column
  // answers them all by a word test. That walk costs a few questions' walks,
  // so a graph is walked only once it was asked that many (most graphs of a
  // small lexer are asked two or three). Tables whose rows prove an advance
  // answer from their rows and never ask for it.
  struct AdvancingColumns {
    static constexpr std::uint32_t NOT_WALKED = UINT32_MAX - 1, NO_ADVANCING_WORDS = UINT32_MAX;
    DynamicGss graph;  // held, so that its identity stays its own
    std::uint32_t words = NOT_WALKED, asked = 0;
  };
  static constexpr std::uint32_t ADVANCING_WALK_AFTER_QUESTIONS = 8;
  CallMemo<AdvancingColumns> advancing_sets;
  std::vector<std::uint64_t> advancing_words;
  ds::BitSet every_column, advancing_scratch;
  // (graph, 0) -> the exact columns the graph advances on, as the words
  // from the offset in `root_advancing_words` (as many as `every_column`
  // has): each evaluation of a partition's root programs asked the set
  // advance of every column of its graph, and the seed's parse is the same
  // for the sources of one call and from token to token inside a lexeme.
  CallMemo<std::pair<DynamicGss, std::uint32_t>> root_advancing;
  std::vector<std::uint64_t> root_advancing_words;
  bool advancing_route = true;  // the route switch, read once per call
  bool settled_leaves_route = true;  // the route switch, read once per call
  bool single_lexeme_route = true;   // the route switch, read once per call
  // (graph, top-level program) -> admitted; holding the graph keeps its
  // identity valid for the call.
  StableValues<DynamicGss> held;
  // The seeds' graphs in the walk's form by their parser graph (held, so
  // that its identity stays its own): a parse that did not change since
  // the last call meets the same graphs again.
  CallMemo<std::pair<LeveledGss, const DynamicGss*>> seed_forms;
  // The walk graphs in the parser's form, by the graph (held, so that its
  // identity stays its own): every parse test and advance of a graph asks
  // for it, and each conversion built new roots; a lexer row of many states
  // asked it of one graph once per state.
  CallMemo<std::pair<DynamicGss, LeveledGss>> parser_forms;
  GssConversionContext conversion;
  ProgramMemo program_cache;
  RootGraphAnswers root_answers;
  struct ProgramFrame {
    std::uint32_t program;
    const DynamicGss* graph;
    std::size_t next_branch;
  };
  std::vector<ProgramFrame> program_stack;
  std::vector<std::uint8_t> root_flags, source_flags, source_requests, program_flags;
  std::vector<std::uint8_t> group_flags;  // continuation groups admitted, by group
  std::vector<std::uint32_t> scratch_words;  // set_admitted_program_tokens's, all 0 between its calls
  AdmittedWordsCache admitted_words;
  // (tokenizer state, shard) pairs answered by a partition over several
  // lexer states together with another tokenizer state.
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> handled;
  std::vector<WorkItem> work;
  // Whether the walk begins from the items of several seeds, none of them
  // routed (see visit_item).
  bool several_seeds = false;
  // The distinct side maps of one tokenizer state's graph while it is
  // seeded, and the walk that finds them.
  struct SeedScratch {
    std::vector<std::uintptr_t> visited;
    std::vector<TerminalsDisallowed> side_maps;
    std::vector<const LeveledGss*> stack;
    void clear() {
      visited.clear();
      side_maps.clear();
      stack.clear();
    }
  };
  SeedScratch seed_scratch;
  std::vector<LabelConfig> label_now, label_next;
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> pushed_children;
  ChainExitIndex chain_exits;
  bool bounded_chains = true;  // the route switch, read once per call
  ChainRegionAsks chain_regions;
  bool long_chains = true;      // the route switch, read once per call
  bool bounded_regions = true;  // the route switch, read once per call
  bool strides_route = true;    // the route switch, read once per call
  // The lexer states along a long chain, one per byte below the item.
  std::vector<std::uint32_t> chain_states;
  // (graph, lexer state) -> how many of the chain's bytes a token may lead
  // with and still be allowed (see bounded_tail_reach); the graphs are held
  // by the memos above.
  CallMemo<std::uint32_t> closed_tails;
  // (graph, byte set) -> whether a lexeme begun after the graph is closed
  // on the set (see fresh_lexeme_closed). A bounded string's every position
  // asks it of the few graphs after the terminals its chain finishes, each
  // ask a step and a parse question per byte of the set; kept with the
  // parse memos, which hold the graphs, a few at a time.
  struct FreshClosed {
    std::uintptr_t graph = 0;
    ds::ByteSet256 bytes{};
    bool closed = false;
  };
  static constexpr std::size_t KEPT_FRESH_CLOSED = 16;
  std::array<FreshClosed, KEPT_FRESH_CLOSED> fresh_closed{};
  std::size_t fresh_closed_count = 0, fresh_closed_next = 0;
  // (graph, lexer state) -> how far a lexeme open in the state is followed
  // along its stride with an allowed lexeme at every position: `steps`
  // positions are, the last in `state` over `graph` (another graph after a
  // terminal ended on the way), over `bytes`, fewer than the state's own
  // stride bytes from the step `narrowed_at` on; `ended` when the next
  // position is not (see stride_extended). The graphs are held by
  // the memos above.
  struct Stride {
    static constexpr std::uint32_t NEVER = UINT32_MAX;
    std::uint32_t state = 0, steps = 0;
    const DynamicGss* graph = nullptr;
    ds::ByteSet256 bytes{};
    std::uint32_t narrowed_at = NEVER;
    bool ended = false;
  };
  CallMemo<Stride> strides;
  // (graph, lexer state) -> the lexing of the strings over `bytes` that a
  // lexeme open in the state reads, past the changes of its future class (a
  // bounded string's positions where shorter terminals could end, which cut
  // its chain short): each state met steps on every byte of the set to one
  // state, so strings of one length over the set have the same lexing. Its
  // state after k bytes is `crossing_states[depth + k]` (DEAD_ROW once no
  // lexing is allowed) for k up to `depths - 1` (`stopped`: no further,
  // whatever is asked); strings of at most `allowed_through` bytes are
  // allowed (see crossing_of). The graphs are held by the memos above; it
  // lives for one call, as the route's answers read the call's memos.
  struct Crossing {
    ds::ByteSet256 bytes{};
    std::uint32_t depth = 0, depths = 0, allowed_through = 0;
    bool stopped = false;
    bool at_terminal = false;  // stopped where a terminal the parse takes ends
  };
  CallMemo<Crossing> crossings;
  std::vector<std::uint32_t> crossing_states;
  bool crossing_regions = true;  // the route switch, read once per call
  // A crossing that stops short of the subtree at a region's anchor still
  // settles its reach (the route switch, read once per call); the nodes
  // on the way to the tokens past the reach, with their depths below the
  // item, are kept here (the scans between them walk on their own).
  bool crossing_reaches = true;
  struct ReachFrame {
    std::uint32_t node;
    std::uint32_t below;
    std::uint32_t from_edge;  // the walk's edge that led here (NO_REACH_FRAME at its node)
  };
  std::vector<ReachFrame> reach_stack;
  // The walks past a reach, kept from call to call: a bounded string's
  // chunk ends at every depth in turn, and each mask near one walked the
  // whole trie over the string's bytes from the root again, only to find
  // the same edges that run past the reach (what the walk then does with
  // them depends on the lexing and is not kept). A walk is its nodes in
  // the order visited (a frame each, its subtree's frames after it) and,
  // per node, the edges over the set that run past the reach.
  static constexpr std::uint32_t NO_REACH_FRAME = UINT32_MAX;
  struct ReachEdge {
    std::uint32_t edge;  // in the trie's edge list
    // The child's deepest string below the walk's node when every byte
    // below the child is in the set (a stride may settle it whole); else 0.
    std::uint32_t deepest;
    std::uint32_t child_frame;  // the child's frame when the walk goes on there; else its label is scanned
  };
  // A frame's edges end where the next frame's begin (the walk's last at
  // the walk's `edge_end`).
  struct ReachWalkFrame {
    std::uint32_t node, below, first_edge, subtree_end;
  };
  struct ReachWalk {
    const void* trie;
    std::uint32_t node, reach;
    ds::ByteSet256 bytes;
    std::uint32_t first_frame, frame_end, edge_end;
  };
  std::vector<ReachWalk> reach_walks;
  std::vector<ReachWalkFrame> reach_frames;
  std::vector<ReachEdge> reach_edges;
  std::vector<std::uint8_t> reach_pruned;
  // They read the trie alone, so they outlive the parse memos, as long as
  // the calls are of one record.
  RecordNote reach_owner;
  static constexpr std::size_t KEPT_REACH_WALKS = 64;
  // About 6 MB of edges (and at most as many frames): a long bounded
  // string's walks at each of its chunk's depths.
  static constexpr std::size_t KEPT_REACH_EDGES = std::size_t{1} << 19;
  void drop_reach_walks() {
    reach_walks.clear();
    reach_frames.clear();
    reach_edges.clear();
  }
  // (graph, lexer row) -> the graphs after the terminals the row finishes
  // that the parse takes, in terminal order, as [offset, offset + count) of
  // `row_advanced`. Inside a bounded string split into counted terminals a
  // row finishes several of them at every byte, and the label scans ask
  // the same few advances of the same few graphs at every offset. Kept
  // with the parse memos, whose graphs (held there) they name, while the
  // lexer's rows keep their numbers (`rows_generation`): the next call's
  // label scans ask them again of the same graphs.
  CallMemo<std::pair<std::uint32_t, std::uint32_t>> row_advances;
  std::vector<const DynamicGss*> row_advanced;
  // (graph, lexer row) -> the row's states whose lexeme can still reach a
  // terminal the parse takes, in the row's order, as [offset, offset +
  // count) of `row_going_on`. A row of a lexer with epsilon states holds
  // many states, and each label scan that ends in it asked each of them;
  // kept as the row memo above.
  // Beside the span, whether a leaf of one string that a label scan ends
  // in with a lexeme open in the row is allowed (some state of the span may
  // end there, or is the start): the scans of a long string's exits end in
  // leaves by the hundred thousand, mostly in the same few rows over the
  // same graph, and each such leaf asked each state of the span again.
  struct RowGoingOn {
    std::uint32_t first = 0, count = 0;
    std::int8_t leaf = -1;  // -1: not asked yet
  };
  CallMemo<RowGoingOn> row_going_on_spans;
  // A row of one lexer state (most rows a key's labels end in: a declared
  // name's offsets) is answered here instead, by (graph, row): whether its
  // state goes on (`first`) and whether a leaf ending in it is allowed
  // (`second`). Such rows come new by the thousand in a call, and each
  // took a hashed miss, an entry and a probe again, where a slot is one
  // load; rows asked again hit the slot as often as they hit the memo.
  // Kept as the row memos above; off while the profile counts the memos'
  // keys (the route switch, read once per call).
  GraphAnswerSlots single_rows;
  bool single_rows_route = true;
  std::vector<std::uint32_t> row_going_on;
  std::uint64_t rows_generation = 0;  // the lexer's, when the row memos were begun
  // Item answers kept from call to call with the parse memos, whose graphs
  // they name. Inside a lexeme whose lexer state changes at every byte (a
  // key that must not be one of the declared names, a literal's prefix
  // beside a general string) the seeds differ from call to call, but the
  // items their first bytes lead to (the general string state over the
  // same graph) ask what the last call answered, each answer a walk of
  // every token that leaves the string. An answer is every mark the item
  // and the items it led to made, as a span of `item_marks`: depth-first
  // positions [first, last), or `last` mask words at `words` (a region
  // index's, which lives as long as the record). Only items whose walk
  // never reads the bits already set are kept.
  struct ItemMark {
    const std::uint32_t* words;
    std::uint32_t first, last;
  };
  std::vector<ItemMark> item_marks;
  CallMemo<std::pair<std::uint32_t, std::uint32_t>, ItemKey> item_results;
  // The items whose walk is under way, innermost last; an item's walk is
  // over when the work list is back to the size it had at its visit.
  struct OpenItem {
    ItemKey key;
    std::uint32_t first_mark;
    std::size_t work_below;
  };
  std::vector<OpenItem> open_items;
  // Marks before this one are in a closed answer and never grow.
  std::size_t mark_floor = 0;
  bool item_results_route = true;  // the route switch, read once per call
  struct MarkFrame {
    std::uint32_t node;
    std::uint32_t room;
  };
  std::vector<MarkFrame> mark_stack;
  automata::lexer::MatchScan exclusion_scan;
  automata::lexer::ScanScratch exclusion_scratch;
  bool in_use = false;

  static constexpr std::size_t KEPT_GRAPHS = 256, KEPT_ANSWERS = 4096, KEPT_ROW_LISTS = 4 * KEPT_ANSWERS;
  // About 4 MB of marks: a few calls' answers of a vocabulary's every token.
  static constexpr std::size_t KEPT_ITEM_MARKS = std::size_t{1} << 18;

  void drop_item_results() {
    item_results.clear();
    item_marks.clear();
    open_items.clear();
    mark_floor = 0;
  }

  void drop_row_memos() {
    row_advances.clear();
    row_advanced.clear();
    row_going_on_spans.clear();
    row_going_on.clear();
    single_rows.clear();
  }

  void drop_parse_memos() {
    drop_row_memos();
    child_cache.clear();
    advanced.clear();
    advanced_by_shape.clear();
    held.clear();
    seed_forms.clear();
    parser_forms.clear();
    conversion.side_maps.clear();
    boundary_cache.clear();
    relevant_cache.clear();
    advancing_sets.clear();
    advancing_words.clear();
    root_advancing.clear();
    root_advancing_words.clear();
    closed_tails.clear();
    fresh_closed_count = fresh_closed_next = 0;
    strides.clear();
    drop_item_results();
    memo_owner.clear();
  }
  // Keeps the memos of earlier calls when they are of this record and
  // within their bounds.
  void begin_call(const Constraint& r) {
    const bool same = memo_owner.names(r.caches.mask_cache_owner);
    if (!reach_owner.names(r.caches.mask_cache_owner) || !dynamic_mask_route_switches().reach_walks_across_calls) {
      drop_reach_walks();
      reach_owner.note(r.caches.mask_cache_owner);
    }
    const bool counting = dynamic_mask_route_switches().profile;
    if (!same || !dynamic_mask_route_switches().parse_memos_across_calls || held.size() > KEPT_GRAPHS || advanced.size() > KEPT_GRAPHS || child_cache.size() > KEPT_ANSWERS ||
        conversion.side_maps.size() > KEPT_GRAPHS ||
        boundary_cache.size() > 2 * KEPT_ANSWERS || relevant_cache.size() > KEPT_ANSWERS ||
        advancing_sets.size() > KEPT_ANSWERS || root_advancing.size() > KEPT_GRAPHS ||
        closed_tails.size() > KEPT_ANSWERS || strides.size() > KEPT_ANSWERS || parser_forms.size() > KEPT_ANSWERS) {
      drop_parse_memos();
      memo_owner.note(r.caches.mask_cache_owner);
    }
    child_cache.begin_call(counting);
    seed_forms.begin_call(counting);
    parser_forms.begin_call(counting);
    advanced_by_shape.begin_call(counting);
    boundary_cache.begin_call(counting);
    relevant_cache.begin_call(counting);
    advancing_sets.begin_call(counting);
    root_advancing.begin_call(counting);
    closed_tails.begin_call(counting);
    strides.begin_call(counting);
    if (item_results.size() > KEPT_ANSWERS || item_marks.size() > KEPT_ITEM_MARKS) drop_item_results();
    open_items.clear();
    mark_floor = item_marks.size();
    if (rows_generation != lexer.rows_generation() || row_advances.size() > KEPT_ANSWERS ||
        row_going_on_spans.size() > KEPT_ANSWERS || row_advanced.size() > KEPT_ROW_LISTS ||
        row_going_on.size() > KEPT_ROW_LISTS)
      drop_row_memos();
    rows_generation = lexer.rows_generation();
    row_advances.begin_call(counting);
    row_going_on_spans.begin_call(counting);
    crossings.clear();
    crossing_states.clear();
    chain_exits.begin_call();
    chain_regions.begin_call();
  }

  void release() {
    record = nullptr;
    root_answers.end();
    program_cache.clear();
    child_front.clear();
    program_stack.clear();
    work.clear();
    seed_scratch.clear();
    label_now.clear();
    label_next.clear();
    pushed_children.clear();
    handled.clear();
    counters = Counters{};
  }
};

// ---- the parse caches (generation_caches.cpp) ----
inline const automata::lexer::DfaState& lexer_state_of(const Constraint& record, std::uint32_t q) {
  const auto& states = record.tokenizer->dfa().states;
  if (q >= states.size()) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
  return states[q];
}
inline bool ignore_in(const Constraint& record, const automata::lexer::GroupSet& set) {
  return record.ignore_terminal && set.contains(*record.ignore_terminal);
}
const DynamicGss& seed_form_of(Context& c, const LeveledGss& shard);
// The graph after the terminal (null when the parse dies there); it stays
// at its address until the call ends. Asked again and again of one graph by
// the token programs: an answer of the call's front is read inline.
const DynamicGss* child_advance_unknown(Context& c, const DynamicGss& g, std::uint32_t terminal);
[[gnu::always_inline]] inline const DynamicGss* cached_child_advance(Context& c, const DynamicGss& g,
                                                                     std::uint32_t terminal) {
  if (const DynamicGss* const* front = c.child_front.find(identity(g), terminal)) return *front;
  return child_advance_unknown(c, g, terminal);
}
const FutureClasses& lexer_future_classes(const Constraint& record);
const LexerChains& lexer_chains(const Constraint& record);
// Asks the parse whether a lexeme left open in q may end there and keeps
// the answer (not yet in the memo).
bool boundary_unknown(Context& c, std::uint32_t q, std::uint32_t future_class, const DynamicGss& g);
const ds::ByteSet256& loop_bytes_of(Context& c, std::uint32_t q);
// The columns on which the parse of the graph whose root answers are begun
// advances (exactly: the columns of the set questions that
// `boundary_allowed` asks), found at the first ask of an evaluation; null
// for any other graph, and with the route switched off.
const ds::BitSet* root_advancing_columns_of(Context& c, const DynamicGss& g);
// `boundary_allowed`, read from the graph's advancing columns when it has
// them.
bool root_boundary_allowed(Context& c, std::uint32_t q, const DynamicGss& g);
// The same for a caller that holds the begun graph's advancing columns.
bool root_future_meets(Context& c, std::uint32_t q);
// The columns the graph may advance on, as words of the length of
// `c.every_column` (the columns of the set questions `relevant` and
// `boundary_allowed` ask), walked now when not yet; null where the graph's
// questions are left to their own walks (see advancing_sets).
const std::uint64_t* advancing_words_now(Context& c, const DynamicGss& g);
// Asks the parse and keeps the answer (not yet in the memo).
bool relevant_unknown(Context& c, std::uint32_t r, const DynamicGss& g);

// Whether walking on below a lexeme open in r can still reach a terminal
// the parse takes. Every label scan asks it of the states it ends in, and
// nearly every question is answered by the memo, so that part is inline.
// The memo is read first: it holds no state whose sets name the ignored
// terminal, so a known answer is the one the sets' test would have given.
[[gnu::always_inline]] inline bool relevant(Context& c, std::uint32_t r, const DynamicGss& g) {
  if (r == 0) return true;
  const auto& st = lexer_state_of(*c.record, r);
  if (const bool* known = c.relevant_cache.find(GraphKey{identity(g), r})) return *known;
  if (ignore_in(*c.record, st.possible_future) || ignore_in(*c.record, st.finalizers)) return true;
  return relevant_unknown(c, r, g);
}

// The same viability test as a commit's for a lexeme left open in q. It
// reads only q's possible futures, so the answer is kept per class of equal
// future sets: inside a bounded string every position shares one. The walk
// asks it of nearly every item and leaf, and the memo answers: inline.
// As in `relevant`, a class whose set names the ignored terminal is never in
// the memo.
inline bool boundary_allowed(Context& c, std::uint32_t q, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, q);
  const std::uint32_t future_class = c.classes->of(q, *c.lexer_states);
  if (const bool* known = c.boundary_cache.find(GraphKey{identity(g), future_class})) return *known;
  if (ignore_in(*c.record, st.possible_future)) return true;
  return boundary_unknown(c, q, future_class, g);
}

// ---- the trie walk (trie_walk.cpp) ----
// What a call reads of its depth-first id list: whether the mask holds
// every id, the bits beside the ids, and no block found set yet.
void note_dfs_ids(Context& c, const std::shared_ptr<const DfsTokenIds>& ids);
// The first index of the depth-first id list in [from, to) whose bit is
// clear in the call's words (`to` when none is).
std::uint32_t first_clear_id(Context& c, std::uint32_t from, std::uint32_t to);
void walk(Context& c);

// ---- token programs (token_programs.cpp) ----
void root_program_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                        const LeveledGss& shard, const DynamicGss& form, const Exclusion* exclusion);
bool source_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                  std::size_t source, const LeveledGss& shard, const DynamicGss& form);

// ---- seeding (seed.cpp) ----
void seed(Context& c, const RuntimeState& state, bool profiling);

}  // namespace quarvel::runtime::mask_generation
