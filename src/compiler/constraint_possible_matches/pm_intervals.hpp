// The interval collector of possible matches: one walk of the vocabulary
// prefix tree for a whole list of tokenizer states at once. At every node
// the active states (where the tokenizer can stand after the node's prefix)
// are divided into classes by an outcome signature, and each class gets one
// table of (terminal set, rank intervals) over the node's subtree; the root's
// classes are the possible-match tables of the root states.
//
// Building blocks: per-state scan tables (dense byte rows, finalizer lists,
// 128-bit finalizer masks when there are at most 128 terminals, self-loop
// bytes, dead flags, an optional representative map), an interner of
// terminal sets, the segment vector (one edge label scanned from every active
// state) with a memo per distinct label, an interner of active lists with a
// cache of whole segment vectors, stamp arrays for duplicate removal, and a
// statistics record printed by the profile line.
//
// Recursion over the tree is an explicit stack (the depth follows the longest
// token, which is input). Children of the top levels may run in parallel, each
// job on a private worker context (its own copy of the terminal-set table,
// its own segment table, caches and stamps); jobs return id-free tables, so
// results never depend on how children are spread over threads.
//
// Callers: the possible-match vocabulary build (interval and powerset
// strategies) and tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "compiler/possible_matches/vocab_trie_walk.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::constraint_possible_matches {

using possible_matches::PmCollection;

inline constexpr std::uint32_t PM_NONE = 0xFFFFFFFFu;

struct PmScanTables {
  std::uint32_t state_count = 0;
  std::uint32_t terminal_count = 0;
  std::vector<std::vector<std::uint32_t>> finalizer_lists;
  std::vector<std::array<std::uint64_t, 2>> finalizer_masks;  // empty above 128 terminals
  std::vector<std::uint32_t> finalizer_set_ids;
  std::vector<std::uint8_t> no_future;
  std::vector<std::uint32_t> byte_rows;  // row b entry s at b * state_count + s
  std::vector<ds::ByteSet256> self_loop_bytes;
  std::optional<std::vector<std::uint32_t>> representative;
  std::uint32_t target(std::uint8_t b, std::uint32_t s) const {
    return byte_rows[std::size_t{b} * state_count + s];
  }
};

struct U32ListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& list) const;
};

struct PmTerminalSetTable {
  std::vector<std::vector<std::uint32_t>> sets;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, U32ListHash> index;
  platform::FlatHashMap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, platform::MultiplicativeHash> mask_cache;
};
// The table with the empty set as id 0.
PmTerminalSetTable new_pm_terminal_set_table();
std::uint32_t intern_terminal_set(PmTerminalSetTable& table, std::vector<std::uint32_t> terminals);
std::uint32_t terminal_set_of_mask(PmTerminalSetTable& table, std::uint64_t low, std::uint64_t high);

struct PmSegmentEntry {
  std::uint32_t alive = 0;
  std::uint32_t end_state = 0;
  std::uint32_t finals = 0;
  friend bool operator==(const PmSegmentEntry&, const PmSegmentEntry&) = default;
};
using PmSegmentVector = std::vector<PmSegmentEntry>;

struct PmSegmentMemo {
  platform::FlatHashMap<std::uint32_t, PmSegmentEntry, platform::MultiplicativeHash> hashed;
  std::vector<std::uint32_t> present;  // dense form, once promoted
  std::vector<PmSegmentEntry> entries;
  bool dense = false;
};

struct PmSegmentTable {
  platform::FlatHashMap<std::string, std::uint32_t, platform::MultiplicativeHash, std::equal_to<>> segments;
  std::vector<PmSegmentMemo> memos;
};

struct PmStateSetInterner {
  std::vector<std::vector<std::uint32_t>> lists;
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>, platform::MultiplicativeHash> index;
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const PmSegmentVector>,
                      platform::MultiplicativeHash>
      vector_cache;
};

// One counter per array; a pass that wraps the counter clears its array.
struct PmStamps {
  std::vector<std::uint32_t> terminal_stamps;
  std::uint32_t terminal_counter = 0;
  std::vector<std::uint32_t> state_stamps;
  std::uint32_t state_counter = 0;
  std::vector<std::uint32_t> state_positions;
};
PmStamps new_pm_stamps(std::uint32_t terminal_count, std::uint32_t state_count);
// Returns the counter of the new pass.
std::uint32_t next_stamp_pass(std::vector<std::uint32_t>& stamps, std::uint32_t& counter);

enum PmStatMs : std::uint8_t {
  SegmentTableMs, SignatureHashMs, MapMaterializeMs, ChildActiveMs, RecursiveMs, ReachableIntervalMs,
  ChildPrecomputeMs, NondefaultBuildMs, ParallelTerminalSetsCloneMs, ParallelSegmentCacheInitMs,
  ParallelStampAllocMs, ParallelChildClassProjectMs, SerialChildClassProjectMs, PM_STAT_MS_COUNT
};
enum PmStatCount : std::uint8_t {
  ParallelChildrenBuilt, SerialChildrenBuilt, ParallelEmptyChildren, SerialEmptyChildren, ClassesBuilt, NodesBuilt,
  ActiveStateRows, MaxActiveStates, ChildEdges, MaxChildrenPerNode, ChildActiveStateRows, SegmentCalls,
  SegmentSingleByteCalls, SegmentMultiByteCalls, SegmentStatesRequested, SegmentCacheHits, SegmentCacheMisses,
  SegmentDensePromotions, SegmentVectorCacheHits, SegmentVectorCacheMisses, SegmentVectorCachedStates,
  SegmentDenseHits, SegmentDenseMisses, SegmentSparseHits, SegmentSparseMisses, SegmentBytesScanned,
  SegmentTerminalIters, SegmentTerminalPushes, SegmentMaskAccumulations, SignatureNodes, SignatureRows,
  SignatureChildPairs, SignatureBucketProbes, NondefaultRowsBuilt, SparseSignatureNodes, SparseSignaturePairs,
  EmptySubtreeEdges, EmptySubtreeRowsSkipped, PM_STAT_COUNT_COUNT
};
struct PmCollectStats {
  std::array<double, PM_STAT_MS_COUNT> ms{};
  std::array<std::uint64_t, PM_STAT_COUNT_COUNT> n{};
  // The two maxima by maximum, everything else by addition.
  void merge(const PmCollectStats& other);
  // "segment_table_ms=... empty_subtree_rows_skipped=...".
  std::string text() const;
};

// Keys (lists of u32) numbered in the order they first appear. With a
// linear limit L the first L distinct keys live in a list searched in order
// and the (L+1)-th moves every key into a hash index; L = 0 hashes from the
// start. `probes`, when given, counts the candidates compared in the index.
class PmFirstSeenKeys {
 public:
  static constexpr std::size_t LINEAR_LIMIT = 16;
  explicit PmFirstSeenKeys(std::size_t linear_limit) : linear_limit_(linear_limit), hashed_(linear_limit == 0) {}
  std::uint32_t id_of(std::span<const std::uint32_t> key, std::uint64_t* probes = nullptr);
  std::size_t size() const { return offsets_.size() - 1; }
  bool hashed() const { return hashed_; }

 private:
  std::span<const std::uint32_t> key(std::uint32_t id) const;
  std::uint32_t append(std::span<const std::uint32_t> key, std::uint64_t h);

  std::size_t linear_limit_;
  bool hashed_;
  std::vector<std::uint32_t> keys_;               // the distinct keys, concatenated
  std::vector<std::size_t> offsets_{0};           // key k at [offsets_[k], offsets_[k + 1])
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>, platform::MultiplicativeHash> index_;
};

// What one node's positions are classified by: f per position and, per child
// c, the edge finals x and the child class y (PM_NONE when the state is not
// carried into c), both child-major (entry c * positions + i). The empty
// terminal set is id 0. Positions with equal f and equal (x, y) for every
// child share a class; classes are numbered by their first position.
struct PmSignatureInputs {
  std::span<const std::uint32_t> f;
  std::span<const std::uint32_t> x;
  std::span<const std::uint32_t> y;
  std::size_t children = 0;
};
struct PmSignatureClasses {
  std::vector<std::uint32_t> class_of_position;
  std::vector<std::uint32_t> representatives;  // first position of each class
};
// Up to 4 children the keys are whole signatures in a first-seen list; from
// 5 children on they are hashed, and a wide node whose (x, y) pairs are
// mostly (empty, none) is keyed by its other pairs only.
PmSignatureClasses assign_pm_signature_classes(const PmSignatureInputs& in, PmCollectStats& stats);

PmSegmentVector pm_segment_vector(std::span<const std::uint32_t> active, std::string_view label,
                                  const PmScanTables& scan, PmTerminalSetTable& terms, PmSegmentMemo* memo,
                                  std::uint64_t dense_threshold, PmStamps& stamps, PmCollectStats& stats);

// Fills `finalizer_masks` (at most 128 terminals) and `finalizer_set_ids`.
void index_pm_scan_finalizers(PmScanTables& scan, PmTerminalSetTable& terms);
PmScanTables pm_scan_tables_of_dfa(const automata::lexer::DFA& lexer);

// Root states in the given order, distinct and below the state count. The
// collection's classes are those of the root node, numbered by first root
// position; `scan` gets its finalizer indexes here.
PmCollection collect_pm_intervals(const ds::PrefixNode& root, std::span<const std::uint32_t> roots,
                                  PmScanTables scan, PmCollectStats* stats_out = nullptr);
PmCollection collect_pm_intervals_dfa(const automata::lexer::DFA& lexer, const ds::PrefixNode& root,
                                      std::span<const std::uint32_t> roots);

// QUARVEL_PROFILE_COMPILE_SUMMARY read now: unset is off; trimmed and ASCII
// lower-cased, "", "0", "no", "off" and "false" are off.
bool profile_compile_summary_on();

}  // namespace quarvel::compiler::constraint_possible_matches
