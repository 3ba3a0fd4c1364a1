/*
 * Shares the work of scanning token prefixes by folding them into a trie and pushing sets of view
 * states down it. Building the trie fixes its nodes and the per-token paths; the follow classes
 * are computed separately from the active set and the disallowed sets. The population then needs
 * both, together with sorted start states, and writes its results into the existing nodes without
 * adding any. Generation stamps stand in for clearing a set at every edge, in the state scan as
 * well as in the recorder.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/boundary_prefix_trie.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using l2p::equivalence_analysis::AnalysisView;
using l2p::equivalence_analysis::NO_TARGET;

// A new `Stamps` has generation 0 and all marks 0, so every index counts as marked until the first
// bump. Clearing at the wrap keeps stamps left from earlier generations from matching again.
void Stamps::bump() {
  if (generation == 0xFFFFFFFFu) {
    std::fill(marks.begin(), marks.end(), 0);
    generation = 0;
  }
  ++generation;
}

bool Stamps::mark(std::size_t i) {
  if (i >= marks.size()) internal_stop("index out of bounds: stamp index beyond its array");
  if (marks[i] == generation) return false;
  marks[i] = generation;
  return true;
}

// A token of at most one byte has equal offsets and yields an empty span.
std::span<const std::uint32_t> PrefixTrie::path(std::size_t token) const {
  if (token + 1 >= offsets.size() || offsets[token + 1] > paths.size() || offsets[token] > offsets[token + 1]) {
    internal_stop("index out of bounds: token beyond the prefix trie paths");
  }
  return {paths.data() + offsets[token], paths.data() + offsets[token + 1]};
}

PrefixTrie build_prefix_trie(std::span<const std::string_view> tokens) {
  PrefixTrie trie;
  for (const std::string_view c : tokens) {
    std::uint32_t node = 0;
    // Writing the bound as `j + 1 < size` also covers an empty token, where `size - 1` would wrap.
    // Tokens "abc" and "abd" share nodes 1 and 2, giving paths {1, 2, 1, 2} and offsets {0, 2, 4}.
    for (std::size_t j = 0; j + 1 < c.size(); ++j) {
      const auto b = static_cast<std::uint8_t>(c[j]);
      std::uint32_t next = NO_TRIE_NODE;
      for (const auto& [byte, child] : trie.nodes[node].children) {
        if (byte == b) {
          next = child;
          break;
        }
      }
      if (next == NO_TRIE_NODE) {
        next = static_cast<std::uint32_t>(trie.nodes.size());
        // The child is linked before the node vector grows, and nodes are named by index because
        // growth may move them.
        trie.nodes[node].children.emplace_back(b, next);
        trie.nodes.emplace_back();
      }
      node = next;
      trie.paths.push_back(node);
    }
    trie.offsets.push_back(static_cast<std::uint32_t>(trie.paths.size()));
  }
  return trie;
}

FollowClasses follow_classes(const ds::BitSet& active, const DisallowedFollows& disallowed) {
  FollowClasses out;
  out.allowed.push_back(active);
  out.class_of.assign(active.len, NO_TRIE_NODE);
  platform::FlatHashMap<ds::BitSet, std::uint32_t, ds::BitSetHash> by_set;
  for (std::uint64_t t = 0; t < active.len; ++t) {
    if (!active.contains(t)) continue;
    const auto entry = disallowed.find(static_cast<std::uint32_t>(t));
    if (entry == disallowed.end() || entry->second.is_empty()) {
      out.class_of[t] = 0;
      continue;
    }
    // The id offered is the length of `allowed` before the push, so a fresh set's id is the index
    // it lands on. If terminals 0, 1 and 2 are active and both 1 and 2 disallow {0}, the classes
    // are {0, 1, 1} and the allowed sets {0, 1, 2} and {1, 2}.
    auto [slot, fresh] = by_set.try_emplace(entry->second, static_cast<std::uint32_t>(out.allowed.size()));
    if (fresh) out.allowed.push_back(ds::bitset_difference(active, entry->second));
    out.class_of[t] = slot->second;
  }
  return out;
}

// The active set and the classes are held by reference and must outlive the recorder.
AcceptRecorder::AcceptRecorder(const ds::BitSet& active, const FollowClasses& classes, bool record_terminals)
    : active_(active),
      classes_(classes),
      record_terminals_(record_terminals),
      seen_terminal_(active.len),
      seen_class_(classes.allowed.size()) {}

// Needed before the first `accept` of every node, the first one included; otherwise terminals and
// classes seen at the previous node would be skipped.
void AcceptRecorder::begin_node() {
  seen_terminal_.bump();
  seen_class_.bump();
}

void AcceptRecorder::accept(std::uint64_t y, PrefixTrieNode& node) {
  if (y >= active_.len || !active_.contains(y) || !seen_terminal_.mark(y)) return;
  if (record_terminals_) node.accepted.push_back(static_cast<std::uint32_t>(y));
  const std::uint32_t k = y < classes_.class_of.size() ? classes_.class_of[y] : NO_TRIE_NODE;
  if (k >= classes_.allowed.size()) internal_stop("index out of bounds: active terminal without a follow class");
  // Terminals of one class contribute the same allowed set, so one union per class and node is
  // enough.
  if (!seen_class_.mark(k)) return;
  if (!node.allowed) {
    node.allowed = classes_.allowed[k];
  } else {
    node.allowed->union_with(classes_.allowed[k]);
  }
}

namespace {

struct Frame {
  std::uint32_t node;
  std::vector<std::uint32_t> states;
};

}  // namespace

// Results are added to what the nodes already hold: a second run over the same trie widens
// `allowed` and appends to `accepted` again. Acceptance is recorded on entering a child, so root
// node 0 receives nothing.
void populate_prefix_trie_over_view(PrefixTrie& trie, const AnalysisView& view,
                                    std::span<const std::uint32_t> view_starts, const ds::BitSet& active,
                                    const FollowClasses& classes, bool record_terminals,
                                    PopulationCounters& counters) {
  const std::vector<std::uint32_t>& table = *view.transitions;
  const std::uint32_t view_states = view.state_count();
  Stamps reached(view_states);
  AcceptRecorder recorder(active, classes, record_terminals);
  std::vector<Frame> stack;
  stack.push_back({0, std::vector<std::uint32_t>(view_starts.begin(), view_starts.end())});
  std::vector<Frame> descend;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    descend.clear();
    for (std::size_t i = 0; i < trie.nodes[frame.node].children.size(); ++i) {
      const auto [b, child] = trie.nodes[frame.node].children[i];
      std::vector<std::uint32_t> next;
      // Bumped per edge, so each target state enters `next` once however many source states lead
      // to it.
      reached.bump();
      counters.states_scanned += frame.states.size();
      for (const std::uint32_t v : frame.states) {
        // Rows are 256 wide: state 2 on byte 97 reads cell 609.
        const std::size_t cell = static_cast<std::size_t>(v) * 256 + b;
        if (cell >= table.size()) internal_stop("index out of bounds: view state beyond the view's table");
        const std::uint32_t t = table[cell];
        if (t == NO_TARGET) continue;
        if (t >= view_states) internal_stop("index out of bounds: view transition beyond the view's states");
        if (reached.mark(t)) next.push_back(t);
      }
      counters.reached_states += next.size();
      recorder.begin_node();
      for (const std::uint32_t q : next) {
        for (const std::uint32_t y : view.state_outputs[q].finals) {
          ++counters.finalizer_terminals_scanned;
          recorder.accept(y, trie.nodes[child]);
        }
      }
      // With no state reached the subtree is not walked, and this run records nothing at the nodes
      // below.
      if (!next.empty()) descend.push_back({child, std::move(next)});
    }
    // Reversed, so children are walked in their insertion order.
    for (auto it = descend.rbegin(); it != descend.rend(); ++it) stack.push_back(std::move(*it));
  }
}

std::vector<std::uint32_t> view_start_states(const AnalysisView& view, std::span<const std::uint32_t> raw_starts) {
  const std::vector<std::uint64_t> raws(raw_starts.begin(), raw_starts.end());
  std::vector<std::uint32_t> out = l2p::equivalence_analysis::map_raw_starts_bounded_u32(view, raws);
  // `unique` drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
