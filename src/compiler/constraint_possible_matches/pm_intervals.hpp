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

#include <absl/container/flat_hash_map.h>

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
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t, U32ListHash> index;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, platform::MultiplicativeHash> mask_cache;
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
  absl::flat_hash_map<std::uint32_t, PmSegmentEntry, platform::MultiplicativeHash> hashed;
  std::vector<std::uint32_t> present;  // dense form, once promoted
  std::vector<PmSegmentEntry> entries;
  bool dense = false;
};

struct PmSegmentTable {
  absl::flat_hash_map<std::string, std::uint32_t, platform::MultiplicativeHash, std::equal_to<>> segments;
  std::vector<PmSegmentMemo> memos;
};

struct PmStateSetInterner {
  std::vector<std::vector<std::uint32_t>> lists;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>, platform::MultiplicativeHash> index;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const PmSegmentVector>,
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
