// Reachability and recursion questions about rule lists, answered over small
// graphs of nonterminals.
//
// A left corner of a rule is a nonterminal that can begin its right-hand
// side (the first symbol, or a later one when everything before it is a
// nullable nonterminal); a right corner is the mirror image. A cycle through
// left corners of two or more nonterminals is indirect left recursion; a
// cycle through right corners is right recursion.
//
// Graphs are ordered maps of ordered sets, so every search result (which
// cycle is reported, which pair a rewrite takes next) is the same on every
// run. Used by the transform passes and by the precondition check.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

// Successors of each nonterminal; a successor need not be a key.
using NonterminalGraph = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;

// By nonterminal id, 1 for the nonterminals reachable from the augmented
// start (which is one), 0 for the others; ids past the end are unreachable.
std::vector<char> reachable_nonterminals(const glr::AnalyzedGrammar& grammar);

// Every left-hand side becomes a key; self edges are kept.
NonterminalGraph left_corner_graph(const RuleList& rules, const NullableSet& nullable);
NonterminalGraph right_corner_graph(const RuleList& rules, const NullableSet& nullable);

enum class CornerSide { Left, Right };

// Depth-first search from the keys in ascending order; returns the first
// cycle of at least `minimum_length` nonterminals met on the search path,
// starting with the nonterminal that closes it. Iterative, so long corner
// chains cannot exhaust the stack.
std::optional<std::vector<std::uint32_t>> find_nonterminal_cycle(const NonterminalGraph& graph,
                                                                 std::uint64_t minimum_length,
                                                                 bool skip_self_loops);

// The cycle `find_nonterminal_cycle(graph, minimum_length, false)` finds when
// `graph` is the corner graph of `rules` on `side` with every nonterminal that
// `kept` (by id) does not mark taken out, keys and successors alike. Flat
// successor lists by id rather than ordered maps: the table-build boundary
// asks this of every grammar it builds.
std::optional<std::vector<std::uint32_t>> find_kept_corner_cycle(const RuleList& rules, const NullableSet& nullable,
                                                                 CornerSide side, const std::vector<char>& kept,
                                                                 std::uint64_t minimum_length);

// The search of `find_nonterminal_cycle(right_corner_graph(rules, nullable),
// 2, true)` kept between rewrites, each of which replaces the rules of the
// nonterminal that closed the last cycle found (and keeps `nullable` true).
// Nothing the search read before it entered that nonterminal has changed, so
// it resumes from that moment rather than from the first key and finds the
// cycle a fresh search of the rewritten rules would find. Flat successor
// lists by nonterminal id, ascending without repeats.
class RightCornerCycleSearch {
 public:
  RightCornerCycleSearch(const RuleList& rules, const NullableSet& nullable);
  std::optional<std::vector<std::uint32_t>> next_cycle();
  // `changed` is the first member of the last cycle returned.
  void rules_changed(const RuleList& rules, std::uint32_t changed);
  // The same, given the rewritten bodies of `changed`.
  void rules_changed(std::uint32_t changed, const std::vector<const SymbolList*>& bodies);

 private:
  enum class Colour : std::uint8_t { Unseen, OnPath, Finished };
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;
  };
  void enter(std::uint32_t node);
  void add_successors(std::uint32_t lhs, const SymbolList& rhs);
  void make_room(std::uint32_t node);

  const NullableSet& nullable_;
  std::vector<std::vector<std::uint32_t>> successors_;
  std::vector<std::uint32_t> keys_;
  std::size_t next_root_ = 0;
  std::vector<Colour> colour_;
  std::vector<std::uint32_t> entered_;  // in the order entered
  std::vector<std::uint32_t> entry_;    // by node, its place in entered_
  std::vector<std::uint32_t> depth_;    // by node on the path, its frame
  std::vector<Frame> frames_;           // the search path
};

// Whether the right-corner (left-corner) graph without self edges has a
// cycle. Ids at or above `node_count` widen the count rather than being
// dropped, so a short count never hides a cycle.
bool has_right_recursive_cycle(const RuleList& rules, const NullableSet& nullable, std::uint32_t node_count);
bool has_indirect_left_recursion(const RuleList& rules, const NullableSet& nullable);

}  // namespace quarvel::compiler::grammar_transforms
