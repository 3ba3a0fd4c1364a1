/*
 * Walks a vocabulary trie in step with a lexer automaton to find, for a set of start states, which
 * terminals are completed by which token ranks. A scanner carries the lexer and the caches; the
 * walk scans one edge label at a time, credits a whole subtree as soon as a terminal completes on
 * the way to it, and descends only with states that can still matter. Finished results are
 * memoized by node and state set, then turned into sorted class tables so that lexer states with
 * equal matches can share a class id.
 */
#include "compiler/possible_matches/vocab_trie_walk.hpp"

#include <algorithm>
#include <map>

#include "platform/errors.hpp"

namespace quarvel::compiler::possible_matches {

namespace {

using automata::lexer::DfaState;
using automata::lexer::StateSet;

constexpr std::uint32_t NO_TARGET = 0xFFFFFFFFu;

const DfaState& lexer_state(const DFA& lexer, std::uint32_t s) {
  if (s >= lexer.states.size()) internal_stop("index out of bounds: lexer state beyond the lexer");
  return lexer.states[s];
}

// The length goes in before the words, so that neighbouring lists cannot trade elements unnoticed:
// {1},{2,3} and {1,2},{3} feed different sequences.
void add_word_list(platform::MultiplicativeHasher& h, std::span<const std::uint32_t> words) {
  h.add_word(words.size());
  for (std::uint32_t w : words) h.add_word(w);
}

// Rows are filled on first use; an empty row means not built yet, since a built one has 256 cells.
// Cells of the dense table are copied as they stand, so it must mark a missing transition with
// NO_TARGET too.
const std::vector<std::uint32_t>& state_row(DfaTrieScanner& scanner, std::uint32_t s) {
  const DFA& lexer = *scanner.lexer;
  if (s >= scanner.rows.size()) internal_stop("index out of bounds: lexer state beyond the scanner rows");
  std::vector<std::uint32_t>& row = scanner.rows[s];
  if (row.empty()) {
    if (!scanner.dense_table.empty()) {
      const auto cells = scanner.dense_table.subspan(std::size_t{s} * 256, 256);
      row.assign(cells.begin(), cells.end());
    } else {
      row.assign(256, NO_TARGET);
      for (const auto& t : lexer_state(lexer, s).transitions) row[t.byte] = t.target;
    }
  }
  return row;
}

// Bytes on which the state steps to itself, computed once per state; the scan uses them to prune
// subtrees.
const ds::ByteSet256& self_loop_bytes(DfaTrieScanner& scanner, std::uint32_t s) {
  auto it = scanner.self_loops.find(s);
  if (it == scanner.self_loops.end()) {
    ds::ByteSet256 loops{};
    for (const auto& t : lexer_state(*scanner.lexer, s).transitions) {
      if (t.target == s) ds::byte_set_insert(loops, t.byte);
    }
    it = scanner.self_loops.emplace(s, loops).first;
  }
  return it->second;
}

bool byte_set_within(const ds::ByteSet256& inner, const ds::ByteSet256& outer) {
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if ((inner[i] & ~outer[i]) != 0) return false;
  }
  return true;
}

// Cached by node address, so the trie must stay in place while the scanner is in use. Trie values
// are 64-bit and ranks 32-bit, hence the check before narrowing.
const ds::RangeSet& subtree_ranks(DfaTrieScanner& scanner, const PrefixNode& node) {
  auto it = scanner.subtree_cache.find(&node);
  if (it == scanner.subtree_cache.end()) {
    ds::RangeSet ranks;
    for (const auto& r : node.values.ranges()) {
      if (r.end > 0xFFFFFFFFull) internal_stop("index out of bounds: trie value beyond the ranks");
      ranks.append_joining(static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end));
    }
    it = scanner.subtree_cache.emplace(&node, std::make_shared<const ds::RangeSet>(std::move(ranks))).first;
  }
  return *it->second;
}

template <typename States, typename F>
void for_each_finalizer(const DFA& lexer, const States& states, F&& f) {
  for (std::uint32_t s : states) {
    lexer_state(lexer, s).finalizers.for_each([&](std::uint64_t g) { f(static_cast<std::uint32_t>(g)); });
  }
}

void merge_matches(PmMatchMap& into, const PmMatchMap& from) {
  for (const auto& [g, set] : from) into[g].unite(set);
}

// Scans the label of `child` from `states`, adding the child's subtree to
// every terminal completed on the way; returns the live states left at the
// child (sorted, distinct), empty when the walk stops there.
std::vector<std::uint32_t> scan_child_label(DfaTrieScanner& scanner, const PrefixNode& parent,
                                            const PrefixNode& child, std::span<const std::uint32_t> states,
                                            PmMatchMap& result) {
  const DFA& lexer = *scanner.lexer;
  const ds::RangeSet& sub = subtree_ranks(scanner, child);
  StateSet cur(states.begin(), states.end());
  for (char c : parent.edge_to(child)) {
    const auto b = static_cast<std::uint8_t>(c);
    // Without epsilon edges to follow, one row lookup gives the complete next state. Several
    // states, or a lexer unfit for this mode, go through the general step.
    if (cur.size() == 1 && scanner.dfa_mode) {
      const std::uint32_t next = state_row(scanner, cur.front())[b];
      if (next == NO_TARGET) return {};
      cur.front() = next;
    } else {
      cur = automata::lexer::step_states(lexer, cur, b);
      if (cur.empty()) return {};
    }
    // Each token below the child has the bytes read so far as a prefix, so the whole subtree is
    // credited at once. These matches stay in the result even if a later byte ends the scan.
    for_each_finalizer(lexer, cur, [&](std::uint32_t g) { result[g].unite(sub); });
  }
  std::vector<std::uint32_t> live;
  // States without a possible future are dropped only here, after their finalizers have been
  // recorded.
  for (std::uint32_t s : cur) {
    if (!lexer_state(lexer, s).possible_future.is_empty()) live.push_back(s);
  }
  // Sorted and distinct states give one spelling per set, which the memo's plain vector comparison
  // relies on.
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  // If each byte below the child loops on the only live state, descending would meet just the
  // finalizers already credited to this whole subtree, so the walk can stop.
  if (live.size() == 1 && scanner.dfa_mode && byte_set_within(child.subtree_bytes, self_loop_bytes(scanner, live[0]))) {
    return {};
  }
  return live;
}

struct WalkFrame {
  PmWalkKey key;
  PmMatchMap result;
  std::size_t next_child = 0;
};

// The node's own rank is credited to the terminals its entry states complete. For the starting
// node no label scan has done this, so a token that ends there would otherwise be missed.
WalkFrame open_frame(const DFA& lexer, const PrefixNode& node, std::vector<std::uint32_t> states) {
  WalkFrame frame{{&node, std::move(states)}, {}, 0};
  if (node.has_value) {
    if (node.value > 0xFFFFFFFFull) internal_stop("index out of bounds: trie value beyond the ranks");
    const auto rank = static_cast<std::uint32_t>(node.value);
    for_each_finalizer(lexer, frame.key.states, [&](std::uint32_t g) { frame.result[g].insert(rank); });
  }
  return frame;
}

// The returned pointer leads into the memo, so it has to be used before the memo is next changed.
const std::shared_ptr<const PmMatchMap>* find_walk(const DfaTrieScanner& scanner, const PrefixNode* node,
                                                   const std::vector<std::uint32_t>& states) {
  auto it = scanner.walk_memo.find(node);
  if (it == scanner.walk_memo.end()) return nullptr;
  for (const auto& [walked, result] : it->second) {
    if (walked == states) return &result;
  }
  return nullptr;
}

void store_walk(DfaTrieScanner& scanner, PmWalkKey&& key, std::shared_ptr<const PmMatchMap> result) {
  auto [it, fresh] = scanner.walk_memo.try_emplace(key.node);
  // Each node is listed once, when its first walk is stored; forget_walks_since depends on that
  // order.
  if (fresh) scanner.memo_nodes.push_back(key.node);
  for (auto& [walked, held] : it->second) {
    if (walked == key.states) {
      held = std::move(result);
      return;
    }
  }
  it->second.emplace_back(std::move(key.states), std::move(result));
}

}  // namespace

// The mark is an earlier size of memo_nodes: with 5 nodes and mark 2, the walks of nodes 2 to 4
// go. Walks added later for a node listed before the mark are kept, and a mark at or past the end
// changes nothing.
void forget_walks_since(DfaTrieScanner& scanner, std::size_t mark) {
  for (std::size_t i = mark; i < scanner.memo_nodes.size(); ++i) scanner.walk_memo.erase(scanner.memo_nodes[i]);
  if (mark < scanner.memo_nodes.size()) scanner.memo_nodes.resize(mark);
}

std::size_t PmClassTableHash::operator()(const PmClassTable& table) const {
  platform::MultiplicativeHasher h;
  h.add_word(table.size());
  for (const PmClassEntry& e : table) {
    add_word_list(h, e.terminals);
    h.add_word(e.intervals.size());
    for (const auto& [lo, hi] : e.intervals) h.add_word((std::uint64_t{lo} << 32) | hi);
  }
  return platform::fold_for_table(h.finish());
}

// True when state 0 does nothing but branch by epsilon to two or more states that have no epsilon
// edges themselves, so its closure is complete after one step.
bool lexer_has_start_fan_out(const DFA& lexer) {
  if (lexer.states.empty()) return false;
  const DfaState& zero = lexer.states[0];
  if (!zero.transitions.empty() || zero.epsilon_targets.size() < 2) return false;
  for (std::uint32_t t : zero.epsilon_targets) {
    if (t >= lexer.states.size() || !lexer.states[t].epsilon_targets.empty()) return false;
  }
  return true;
}

// Epsilon edges are tolerated only on a state 0 that no transition re-enters. After the first byte
// no reached state then needs a closure, which is what makes single-row steps exact.
bool lexer_allows_dfa_scan(const DFA& lexer) {
  if (!lexer.has_epsilon_targets()) return true;
  if (!lexer_has_start_fan_out(lexer)) return false;
  for (std::size_t s = 1; s < lexer.states.size(); ++s) {
    if (!lexer.states[s].epsilon_targets.empty()) return false;
  }
  for (const DfaState& state : lexer.states) {
    for (const auto& t : state.transitions) {
      if (t.target == 0) return false;
    }
  }
  return true;
}

// The scanner keeps a pointer to the lexer and a view of the table, so both must outlive it.
DfaTrieScanner new_dfa_trie_scanner(const DFA& lexer, std::span<const std::uint32_t> dense_table) {
  DfaTrieScanner scanner;
  scanner.lexer = &lexer;
  // A table of any other shape is not this lexer's; rows are then built from the transitions.
  if (dense_table.size() == std::size_t{lexer.state_count()} * 256) scanner.dense_table = dense_table;
  scanner.rows.resize(lexer.state_count());
  scanner.dfa_mode = lexer_allows_dfa_scan(lexer);
  return scanner;
}

// Depth-first walk on an explicit stack, so trie depth does not consume call stack. A frame's
// result covers its node's whole subtree for its states, independent of the path that led there,
// and can therefore be reused from the memo.
std::shared_ptr<const PmMatchMap> walk_vocab_trie_possible_matches(DfaTrieScanner& scanner, const PrefixNode& node,
                                                                   std::vector<std::uint32_t> states) {
  const DFA& lexer = *scanner.lexer;
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (const auto* memo = find_walk(scanner, &node, states)) return *memo;
  std::vector<WalkFrame> stack;
  stack.push_back(open_frame(lexer, node, std::move(states)));
  for (;;) {
    WalkFrame& top = stack.back();
    const PrefixNode& at = *top.key.node;
    if (top.next_child == at.children.size()) {
      // Result and key are moved out before the pop destroys the frame; the finished map is then
      // shared by the memo and the caller, and merged into the parent frame if there is one.
      auto shared = std::make_shared<const PmMatchMap>(std::move(top.result));
      store_walk(scanner, std::move(top.key), shared);
      stack.pop_back();
      if (stack.empty()) return shared;
      merge_matches(stack.back().result, *shared);
      continue;
    }
    // The index advances before descending, so the parent resumes at the next sibling.
    const PrefixNode& child = at.children[top.next_child++];
    std::vector<std::uint32_t> live = scan_child_label(scanner, at, child, top.key.states, top.result);
    if (live.empty()) continue;
    if (const auto* memo = find_walk(scanner, &child, live)) {
      merge_matches(top.result, **memo);
      continue;
    }
    // The push may reallocate the stack and invalidate `top`, so it must stay the last step of the
    // round.
    stack.push_back(open_frame(lexer, child, std::move(live)));
  }
}

// An equal table already present takes the new id and its former one is returned: storing id 3
// over 1 returns 1 and leaves 3 in the map.
std::optional<std::uint32_t> intern_pm_class_table(PmClassTableMap& map, const PmClassTable& table, std::uint32_t id) {
  auto [it, inserted] = map.try_emplace(table, id);
  if (inserted) return std::nullopt;
  const std::uint32_t previous = it->second;
  it->second = id;
  return previous;
}

// Terminals with identical rank intervals are folded into one entry: if 2 and 5 both match exactly
// the same ranks, they share it. Terminals without ranks are left out, and the final sort makes
// equal match maps yield equal tables.
PmClassTable pm_class_table_of(const PmMatchMap& matches) {
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::vector<std::uint32_t>> by_ranks;
  for (const auto& [g, set] : matches) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    intervals.reserve(set.range_count());
    for (const auto& r : set.ranges()) intervals.emplace_back(r.start, r.end);
    by_ranks[std::move(intervals)].push_back(g);
  }
  PmClassTable table;
  for (auto& [intervals, terminals] : by_ranks) {
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    if (terminals.empty() || intervals.empty()) continue;
    table.push_back({std::move(terminals), intervals});
  }
  std::sort(table.begin(), table.end());
  return table;
}

// Class ids are dense in order of first occurrence: roots whose tables are A, B, A get 0, 1, 0.
// States not among the roots keep PM_NO_CLASS. One scanner serves all roots, so later walks reuse
// earlier results.
PmCollection collect_sparse_root_possible_matches(const DFA& lexer, const PrefixNode& root,
                                                  std::span<const std::uint32_t> roots) {
  DfaTrieScanner scanner = new_dfa_trie_scanner(lexer);
  PmCollection out;
  out.state_to_class.assign(lexer.state_count(), PM_NO_CLASS);
  PmClassTableMap map;
  for (std::uint32_t s : roots) {
    const StateSet closure = automata::lexer::epsilon_closure(lexer, {&s, 1});
    const auto matches = walk_vocab_trie_possible_matches(scanner, root, {closure.begin(), closure.end()});
    PmClassTable table = pm_class_table_of(*matches);
    std::uint32_t id = out.class_count;
    // Looked up first because interning an equal table would replace the id it already holds.
    if (auto it = map.find(table); it != map.end()) {
      id = it->second;
    } else {
      // The map copies the table here, so this has to precede the move into the class list.
      intern_pm_class_table(map, table, id);
      out.classes.push_back(std::make_shared<const PmClassTable>(std::move(table)));
      ++out.class_count;
    }
    if (s < lexer.state_count()) out.state_to_class[s] = id;
  }
  return out;
}

}  // namespace quarvel::compiler::possible_matches
