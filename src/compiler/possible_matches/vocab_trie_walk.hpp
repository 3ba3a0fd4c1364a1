// Possible matches below a vocabulary prefix-tree node: for a node N and a
// set S of lexer states, which tokens at or below N complete which terminal
// (lexer group) when some prefix of their bytes after N's depth is scanned
// from S. Only the token ending at N itself may complete a terminal with no
// byte scanned; every other match follows at least one byte.
//
// Results are sets of tree values (ranks of the ordered vocabulary), shared
// and immutable once returned. A `DfaTrieScanner` belongs to one thread and
// memoises every (node, state set) it walks, so roots that meet at one node
// with one state set share that walk. A caller that walks the tree in depth
// first order and asks only about the nodes it stands on may drop the walks
// of a subtree it has left (`walk_memo_mark`, `forget_walks_since`): kept for
// a whole vocabulary, they cost more than the automaton being built. The walk keeps its frames on an
// explicit stack: the tree depth follows the longest token, which is input.
//
// Single-state scanning reads dense per-state rows and prunes subtrees whose
// bytes all loop on the state; it is used only in DFA mode, which needs every
// epsilon edge to leave state 0 of a structured dispatch and no byte edge to
// re-enter state 0 (otherwise a row step would lose the epsilon moves).
//
// The sparse-root collection walks the tree root once per root state and
// groups terminals with equal rank sets into a canonical class table; equal
// tables share one class id, numbered in order of first appearance.
//
// Callers: the L2P terminal-NWA builder (token-end weights) and the
// possible-match vocabulary build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "ds/range_set.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::possible_matches {

using automata::lexer::DFA;
using ds::PrefixNode;

// Terminal id -> the non-empty rank set of its possible matches.
using PmMatchMap = absl::btree_map<std::uint32_t, ds::RangeSet>;

struct PmWalkKey {
  const PrefixNode* node = nullptr;
  std::vector<std::uint32_t> states;  // ascending, distinct
  friend bool operator==(const PmWalkKey&, const PmWalkKey&) = default;
};
// The walks memoised at one node, by state set.
using PmNodeWalks = absl::InlinedVector<std::pair<std::vector<std::uint32_t>, std::shared_ptr<const PmMatchMap>>, 1>;
struct PmNodeHash {
  std::size_t operator()(const PrefixNode* node) const {
    return platform::fold_for_table(platform::hash_word(reinterpret_cast<std::uintptr_t>(node)));
  }
};

struct DfaTrieScanner {
  const DFA* lexer = nullptr;
  std::span<const std::uint32_t> dense_table;   // state * 256 + byte, when given at 256 x state count
  std::vector<std::vector<std::uint32_t>> rows;  // per state: empty until first use, then 256 targets
  platform::FlatHashMap<const PrefixNode*, PmNodeWalks, PmNodeHash> walk_memo;
  std::vector<const PrefixNode*> memo_nodes;  // in order of their first memoised walk
  platform::FlatHashMap<const PrefixNode*, std::shared_ptr<const ds::RangeSet>, PmNodeHash> subtree_cache;
  platform::FlatHashMap<std::uint32_t, ds::ByteSet256, platform::MultiplicativeHash> self_loops;
  bool dfa_mode = false;
};

DfaTrieScanner new_dfa_trie_scanner(const DFA& lexer, std::span<const std::uint32_t> dense_table = {});

// Whether state 0 has no byte moves and two or more epsilon targets, each an
// existing state without epsilon targets of its own.
bool lexer_has_start_fan_out(const DFA& lexer);
// Whether single-state row scanning keeps the lexer's meaning (see above).
bool lexer_allows_dfa_scan(const DFA& lexer);

// `states` may be unsorted and hold repeats.
std::shared_ptr<const PmMatchMap> walk_vocab_trie_possible_matches(DfaTrieScanner& scanner, const PrefixNode& node,
                                                                   std::vector<std::uint32_t> states);

// A mark of the memo, and the removal of every node's walks memoised after
// it (results already handed out stay valid).
inline std::size_t walk_memo_mark(const DfaTrieScanner& scanner) { return scanner.memo_nodes.size(); }
void forget_walks_since(DfaTrieScanner& scanner, std::size_t mark);

struct PmClassEntry {
  std::vector<std::uint32_t> terminals;                         // ascending, distinct, non-empty
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;  // ascending, disjoint, inclusive
  friend bool operator==(const PmClassEntry&, const PmClassEntry&) = default;
  friend auto operator<=>(const PmClassEntry&, const PmClassEntry&) = default;
};
// Entries sorted by terminal set, ties by intervals.
using PmClassTable = std::vector<PmClassEntry>;
struct PmClassTableHash {
  std::size_t operator()(const PmClassTable& table) const;
};
using PmClassTableMap = platform::FlatHashMap<PmClassTable, std::uint32_t, PmClassTableHash>;

inline constexpr std::uint32_t PM_NO_CLASS = 0xFFFFFFFFu;

struct PmCollection {
  std::vector<std::uint32_t> state_to_class;  // PM_NO_CLASS for states not collected
  std::vector<std::shared_ptr<const PmClassTable>> classes;
  std::uint32_t class_count = 0;
};

// Inserts or replaces; returns the id the table had before, if any.
std::optional<std::uint32_t> intern_pm_class_table(PmClassTableMap& map, const PmClassTable& table, std::uint32_t id);

// The canonical class table of one walk result.
PmClassTable pm_class_table_of(const PmMatchMap& matches);

PmCollection collect_sparse_root_possible_matches(const DFA& lexer, const PrefixNode& root,
                                                  std::span<const std::uint32_t> roots);

}  // namespace quarvel::compiler::possible_matches
