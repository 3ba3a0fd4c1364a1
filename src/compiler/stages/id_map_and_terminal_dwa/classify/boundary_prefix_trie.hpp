// The prefix trie that the boundary searches share between tokens: every
// token's bytes but its last, one node per distinct prefix, so the states a
// prefix reaches are computed once whatever the number of tokens holding it.
// Beside the trie: per token the node reached after each of its first
// length - 1 bytes (a split k reads node path[k - 1]).
//
// Follow classes give one allowed set per distinct disallowed set: class 0
// is the active set A itself (terminals without a restriction), every other
// class is A minus one disallowed set; inactive terminals have no class.
//
// The population over an analysis view walks the trie depth first from a
// set of view states and records at each node what the view states reached
// by the node's string accept: the union of the allowed sets of their
// accepted active terminals' classes and, when asked, those terminals in
// order of discovery (each once). A view state without a transition on a
// byte ends that branch.
//
// Callers: the exact L2P boundary filter (both lexer forms) and the exact
// terminal-path reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

inline constexpr std::uint32_t NO_TRIE_NODE = 0xFFFFFFFFu;

// Marks with a generation, so a set is emptied by raising the generation;
// when it would pass 0xFFFFFFFF the marks are cleared and it restarts at 1.
struct Stamps {
  std::vector<std::uint32_t> marks;
  std::uint32_t generation = 0;
  explicit Stamps(std::size_t n) : marks(n, 0) {}
  void bump();
  // True when i was not marked in this generation (and marks it).
  bool mark(std::size_t i);
  bool marked(std::size_t i) const { return i < marks.size() && marks[i] == generation; }
};

struct PrefixTrieNode {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // order of first insertion
  std::optional<ds::BitSet> allowed;
  std::vector<std::uint32_t> accepted;  // filled only when the population is asked for terminals
};

struct PrefixTrie {
  std::vector<PrefixTrieNode> nodes{1};
  std::vector<std::uint32_t> paths;
  std::vector<std::uint32_t> offsets{0};  // token count + 1 entries

  std::span<const std::uint32_t> path(std::size_t token) const;
};

PrefixTrie build_prefix_trie(std::span<const std::string_view> tokens);

struct FollowClasses {
  std::vector<ds::BitSet> allowed;
  std::vector<std::uint32_t> class_of;  // per terminal below A's length; NO_TRIE_NODE when inactive
};

FollowClasses follow_classes(const ds::BitSet& active, const DisallowedFollows& disallowed);

// Records at one node at a time what the states reached by its string
// accept: each active terminal once, each follow class once.
class AcceptRecorder {
 public:
  AcceptRecorder(const ds::BitSet& active, const FollowClasses& classes, bool record_terminals);
  void begin_node();
  void accept(std::uint64_t terminal, PrefixTrieNode& node);

 private:
  const ds::BitSet& active_;
  const FollowClasses& classes_;
  bool record_terminals_;
  Stamps seen_terminal_;
  Stamps seen_class_;
};

struct PopulationCounters {
  std::uint64_t states_scanned = 0, reached_states = 0, finalizer_terminals_scanned = 0;
};

// Records, at each child of the trie, the accepted active terminals' allowed
// union (and the terminals themselves with `record_terminals`).
void populate_prefix_trie_over_view(PrefixTrie& trie, const l2p::equivalence_analysis::AnalysisView& view,
                                    std::span<const std::uint32_t> view_starts, const ds::BitSet& active,
                                    const FollowClasses& classes, bool record_terminals,
                                    PopulationCounters& counters);

// The view states that `raw_starts` start in, ascending and without repeats.
std::vector<std::uint32_t> view_start_states(const l2p::equivalence_analysis::AnalysisView& view,
                                             std::span<const std::uint32_t> raw_starts);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
