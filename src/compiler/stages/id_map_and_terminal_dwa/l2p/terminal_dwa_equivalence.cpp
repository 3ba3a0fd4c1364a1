/*
 * Decides whether two mapped terminal automata accept the same words, and finds a concrete
 * counterexample when they do not. The id maps are first paired into joint ids, and a translator
 * per side rewrites local weights into that joint space so they can be intersected and subtracted
 * directly. SymbolicSearch then pushes sets of joint combinations through pairs of states until
 * acceptance differs or nothing new turns up. On a difference, find_witness walks the combinations
 * one at a time with a plain breadth-first search on the untranslated weights. The two searches
 * must agree, and a mismatch without a witness stops the run.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "platform/flat_hash.hpp"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/baseline_check.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Marks an original id that has no class on one side, either because the map stores this value or
// because the map is too short.
constexpr std::uint32_t NO_SIDE = 0xFFFFFFFFu;
using automata::Dwa;
using automata::Label;
using OptionalState = std::optional<std::uint32_t>;

void add_member(std::vector<std::vector<std::uint32_t>>& members, std::uint32_t c, std::uint32_t pair) {
  if (c == NO_SIDE) return;
  // Grows the table to reach class c, leaving empty lists for classes skipped on the way. The size
  // is computed as size_t so that c + 1 cannot wrap in 32 bits.
  if (members.size() <= c) members.resize(std::size_t{c} + 1);
  members[c].push_back(pair);
}

const automata::DwaState* state_of(const Dwa& dwa, OptionalState s) {
  // A missing state and an index past the end both give null, so later code treats the two alike,
  // as a side that accepts nothing.
  return s && *s < dwa.states.size() ? &dwa.states[*s] : nullptr;
}

const automata::WeightedTarget* move_of(const Dwa& dwa, OptionalState s, Label label) {
  const automata::DwaState* state = state_of(dwa, s);
  if (!state) return nullptr;
  const auto it = state->transitions.find(label);
  return it == state->transitions.end() ? nullptr : &it->second;
}

// The ascending union of the labels that leave either state.
std::vector<Label> joint_labels(const Dwa& a, OptionalState sa, const Dwa& b, OptionalState sb) {
  std::vector<Label> labels;
  for (const auto& [dwa, s] : {std::pair<const Dwa*, OptionalState>{&a, sa}, std::pair<const Dwa*, OptionalState>{&b, sb}}) {
    if (const automata::DwaState* state = state_of(*dwa, s)) {
      for (const auto& [label, move] : state->transitions) labels.push_back(label);
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. The ascending order
  // also fixes which of several shortest witness words is found.
  std::sort(labels.begin(), labels.end(), automata::LabelLess{});
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

using PairKey = std::pair<std::uint64_t, std::uint64_t>;
PairKey pair_key(OptionalState a, OptionalState b) {
  // Shifting by one keeps 0 free for a missing side: (none, state 0) becomes (0, 1) and (state 0,
  // none) becomes (1, 0). Widening to 64 bits first stops the largest index from wrapping to 0.
  return {a ? std::uint64_t{*a} + 1 : 0, b ? std::uint64_t{*b} + 1 : 0};
}

// The weight holds just the joint combinations that are new for this state pair, not all those
// seen there.
struct SymbolicItem {
  OptionalState baseline, candidate;
  ds::Weight weight;
};

// Keeps references to both automata, so the artifacts must outlive the search.
class SymbolicSearch {
 public:
  SymbolicSearch(const MappedArtifact& baseline, const MappedArtifact& candidate, const ClassPairing& states,
                 const ClassPairing& tokens)
      : a_(baseline.automaton.dwa),
        b_(candidate.automaton.dwa),
        ta_(new_joint_weight_translator(states, tokens, 0)),
        tb_(new_joint_weight_translator(states, tokens, 1)) {
    const auto s = static_cast<std::uint32_t>(states.pairs.size());
    const auto t = static_cast<std::uint32_t>(tokens.pairs.size());
    // Covers all joint ids, with TSIDs 0 to s - 1 inclusive. At least one state pair is required,
    // since s - 1 would wrap at 0; compare_terminal_dwas checks this before constructing the
    // search.
    universe_ = ds::weight_from_tsid_token_map(0, s - 1, token_set_of_range(0, t));
  }

  bool differs() {
    enqueue(a_.start_state, b_.start_state, universe_);
    while (!queue_.empty()) {
      const SymbolicItem item = std::move(queue_.front());
      queue_.pop_front();
      const ds::Weight x = ds::intersect_weights(item.weight, final_of(a_, ta_, item.baseline));
      const ds::Weight y = ds::intersect_weights(item.weight, final_of(b_, tb_, item.candidate));
      // Subtracting in both directions catches a combination accepted by one side alone, whichever
      // side that is.
      if (!ds::weight_is_empty(ds::subtract_weights(x, y)) || !ds::weight_is_empty(ds::subtract_weights(y, x))) {
        return true;
      }
      for (Label label : joint_labels(a_, item.baseline, b_, item.candidate)) step(item, label);
    }
    return false;
  }

 private:
  static ds::Weight final_of(const Dwa& dwa, JointWeightTranslator& translator, OptionalState s) {
    const automata::DwaState* state = state_of(dwa, s);
    // A missing state or final weight becomes the empty weight, so the comparison in differs()
    // needs no special case.
    if (!state || !state->final_weight) return ds::empty_weight();
    return translate_to_joint(translator, *state->final_weight);
  }

  void step(const SymbolicItem& item, Label label) {
    const automata::WeightedTarget* ma = move_of(a_, item.baseline, label);
    const automata::WeightedTarget* mb = move_of(b_, item.candidate, label);
    const ds::Weight wa = ma ? translate_to_joint(ta_, ma->weight) : ds::empty_weight();
    const ds::Weight wb = mb ? translate_to_joint(tb_, mb->weight) : ds::empty_weight();
    const ds::Weight l = ds::intersect_weights(item.weight, wa);
    const ds::Weight m = ds::intersect_weights(item.weight, wb);
    const OptionalState target_a = ma ? OptionalState(ma->target) : std::nullopt;
    const OptionalState target_b = mb ? OptionalState(mb->target) : std::nullopt;
    // Splits the item into three disjoint parts: both sides move, only the baseline moves, only
    // the candidate moves. For an item {1,2,3,4} with wa {1,2} and wb {2,3}, these are {2}, {1}
    // and {3}. Combination 4 is dropped, because with both sides stuck no longer word can tell
    // them apart.
    enqueue(target_a, target_b, ds::intersect_weights(l, m));
    enqueue(target_a, std::nullopt, ds::subtract_weights(l, m));
    enqueue(std::nullopt, target_b, ds::subtract_weights(m, l));
  }

  void enqueue(OptionalState a, OptionalState b, const ds::Weight& w) {
    if (ds::weight_is_empty(w)) return;
    const auto [it, inserted] = explored_.try_emplace(pair_key(a, b), ds::empty_weight());
    // Queues just the part not yet explored at this pair: with {1,2} explored, a weight {2,3}
    // queues {3}. Each queued item therefore enlarges a finite explored set, which is what ends
    // the search on cycles.
    ds::Weight fresh = ds::subtract_weights(w, it->second);
    if (ds::weight_is_empty(fresh)) return;
    it->second = ds::union_two_weights(it->second, fresh);
    queue_.push_back({a, b, std::move(fresh)});
  }

  const Dwa& a_;
  const Dwa& b_;
  JointWeightTranslator ta_, tb_;
  ds::Weight universe_;
  platform::FlatHashMap<PairKey, ds::Weight> explored_;
  std::deque<SymbolicItem> queue_;
};

bool admits(const ds::Weight& w, std::uint32_t tsid, std::uint32_t token) {
  if (ds::weight_is_full(w)) return true;
  // No token set for the TSID means that the weight excludes it altogether.
  const std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(w, tsid);
  return set && (*set)->contains(token);
}

// The side read at one (TSID, internal token); NO_SIDE on either makes it
// accept nothing.
struct ReadSide {
  const Dwa& dwa;
  std::uint32_t tsid, token;
  bool defined() const { return tsid != NO_SIDE && token != NO_SIDE; }
  bool accepts(OptionalState s) const {
    const automata::DwaState* state = state_of(dwa, s);
    return defined() && state && state->final_weight && admits(*state->final_weight, tsid, token);
  }
  OptionalState successor(OptionalState s, Label label) const {
    const automata::WeightedTarget* move = move_of(dwa, s, label);
    // Once a side is undefined or blocked it becomes nullopt and stays so, since move_of finds no
    // transition from a missing state.
    if (!defined() || !move || !admits(move->weight, tsid, token)) return std::nullopt;
    return move->target;
  }
};

// `parent` is an index into the search's node list; the root has neither parent nor label.
struct SearchNode {
  std::optional<std::uint32_t> parent;
  OptionalState baseline, candidate;
  std::optional<Label> label;
};

std::optional<TerminalDwaWitness> shortest_witness(const ReadSide& a, const ReadSide& b, std::uint32_t state,
                                                   std::uint32_t token) {
  std::vector<SearchNode> nodes{{std::nullopt, a.dwa.start_state, b.dwa.start_state, std::nullopt}};
  platform::FlatHashSet<PairKey> visited{pair_key(nodes[0].baseline, nodes[0].candidate)};
  // The node list doubles as the queue: nodes are appended in order of word length, so the first
  // mismatch reached has a shortest word.
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    // Copied rather than referenced, because push_back below may reallocate the list.
    const SearchNode node = nodes[i];
    const bool accept_a = a.accepts(node.baseline), accept_b = b.accepts(node.candidate);
    if (accept_a != accept_b) {
      TerminalDwaWitness witness{{}, state, token, accept_a, accept_b};
      // Following parents yields the labels last to first, hence the reverse afterwards.
      for (std::uint32_t at = i; nodes[at].parent; at = *nodes[at].parent) {
        if (!nodes[at].label) internal_stop("non-root search node must have an incoming label");
        witness.word.push_back(*nodes[at].label);
      }
      std::reverse(witness.word.begin(), witness.word.end());
      return witness;
    }
    for (Label label : joint_labels(a.dwa, node.baseline, b.dwa, node.candidate)) {
      const OptionalState next_a = a.successor(node.baseline, label), next_b = b.successor(node.candidate, label);
      // With both sides gone neither can accept again, so no difference can lie beyond this step.
      if (!next_a && !next_b) continue;
      // Marking a pair when it is queued keeps its first, shortest route and queues it once.
      if (!visited.insert(pair_key(next_a, next_b)).second) continue;
      nodes.push_back({i, next_a, next_b, label});
    }
  }
  return std::nullopt;
}

TerminalDwaWitness find_witness(const MappedArtifact& baseline, const MappedArtifact& candidate) {
  // Repeats the pairing used by the symbolic search, so the same combinations are tried here. They
  // come in ascending original id with states in the outer loop, which makes the returned witness
  // deterministic.
  const std::vector<ClassPair> states =
      collect_class_pairs(baseline.id_map.states.original_to_internal, candidate.id_map.states.original_to_internal);
  const std::vector<ClassPair> tokens =
      collect_class_pairs(baseline.id_map.tokens.original_to_internal, candidate.id_map.tokens.original_to_internal);
  for (const ClassPair& s : states) {
    for (const ClassPair& t : tokens) {
      const ReadSide a{baseline.automaton.dwa, s.baseline_class, t.baseline_class};
      const ReadSide b{candidate.automaton.dwa, s.candidate_class, t.candidate_class};
      if (std::optional<TerminalDwaWitness> w = shortest_witness(a, b, s.original, t.original)) return *w;
    }
  }
  internal_stop("symbolic terminal-DWA comparison found a mismatch without a witness");
}

}  // namespace

std::vector<ClassPair> collect_class_pairs(const std::vector<std::uint32_t>& baseline,
                                           const std::vector<std::uint32_t>& candidate) {
  std::vector<ClassPair> pairs;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  // Runs to the longer map, reading the shorter one as NO_SIDE past its end. Baseline {0,0,1} with
  // candidate {0,1} gives the class pairs (0,0), (0,1) and (1,NO_SIDE), with originals 0, 1 and 2.
  const std::size_t n = std::max(baseline.size(), candidate.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = i < baseline.size() ? baseline[i] : NO_SIDE;
    const std::uint32_t c = i < candidate.size() ? candidate[i] : NO_SIDE;
    // An id unmapped on both sides is rejected by both, so it cannot reveal a difference.
    if (b == NO_SIDE && c == NO_SIDE) continue;
    if (seen.insert({b, c}).second) pairs.push_back({static_cast<std::uint32_t>(i), b, c});
  }
  return pairs;
}

// Inverts the pair list by side. For the class pairs (0,0), (0,1), (1,NO_SIDE), the baseline
// members are [[0,1],[2]] and the candidate members [[0],[1]]; pair 2 has no entry on the
// candidate side.
ClassPairing pair_class_maps(const std::vector<std::uint32_t>& baseline, const std::vector<std::uint32_t>& candidate) {
  ClassPairing pairing;
  pairing.pairs = collect_class_pairs(baseline, candidate);
  for (std::uint32_t k = 0; k < pairing.pairs.size(); ++k) {
    add_member(pairing.baseline_members, pairing.pairs[k].baseline_class, k);
    add_member(pairing.candidate_members, pairing.pairs[k].candidate_class, k);
  }
  return pairing;
}

ds::RangeSet token_set_of_range(std::uint32_t lo, std::uint32_t hi) {
  // The range constructor takes an inclusive end, and the lo < hi test also keeps hi - 1 from
  // wrapping when hi is 0.
  return lo < hi ? ds::RangeSet::range(lo, hi - 1) : ds::RangeSet();
}

// Collects positions, not the values stored there: {4, NO_SIDE, 7} gives {0, 2}.
ds::RangeSet token_set_of_defined_positions(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint32_t> defined;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    if (values[i] != NO_SIDE) defined.push_back(i);
  }
  return token_set_from_sorted_tokens(defined);
}

ds::RangeSet token_set_from_sorted_tokens(const std::vector<std::uint32_t>& tokens) {
  return ds::RangeSet::from_ids(std::span<const std::uint32_t>(tokens));
}

ds::Weight joint_domain_weight(const std::vector<std::uint32_t>& joint_to_local_tsid, const ds::TokenSet& tokens) {
  ds::WeightBuilder builder;
  if (!tokens->empty()) {
    for (std::uint32_t j = 0; j < joint_to_local_tsid.size(); ++j) {
      // Joint TSIDs without a class on this side are left out, so the weight admits nothing for
      // them.
      if (joint_to_local_tsid[j] != NO_SIDE) builder.push(j, j, tokens);
    }
  }
  return builder.finish();
}

ds::Weight weight_from_joint_slots(const std::vector<std::optional<ds::TokenSet>>& slots) {
  ds::WeightBuilder builder;
  for (std::uint32_t j = 0; j < slots.size(); ++j) {
    // Unset slots and empty sets are both skipped, so the builder receives non-empty sets in
    // ascending TSID order.
    if (slots[j] && !(*slots[j])->empty()) builder.push(j, j, *slots[j]);
  }
  return builder.finish();
}

JointWeightTranslator new_joint_weight_translator(const ClassPairing& states, const ClassPairing& tokens, int side) {
  const auto class_on_side = [side](const ClassPair& p) { return side == 0 ? p.baseline_class : p.candidate_class; };
  JointWeightTranslator t;
  for (const ClassPair& p : states.pairs) t.joint_to_local_tsid.push_back(class_on_side(p));
  std::vector<std::uint32_t> token_classes;
  for (const ClassPair& p : tokens.pairs) token_classes.push_back(class_on_side(p));
  t.local_tsid_members = side == 0 ? states.baseline_members : states.candidate_members;
  t.local_token_members = side == 0 ? tokens.baseline_members : tokens.candidate_members;
  // The domain is the product of joint TSIDs and joint tokens that have a class on this side. It
  // stands in for a full local weight, which must not accept combinations this side does not know.
  t.domain = joint_domain_weight(t.joint_to_local_tsid, ds::intern_token_set(token_set_of_defined_positions(token_classes)));
  return t;
}

ds::Weight translate_to_joint(JointWeightTranslator& t, const ds::Weight& local) {
  if (ds::weight_is_empty(local)) return ds::empty_weight();
  if (ds::weight_is_full(local)) return t.domain;
  if (const auto it = t.weight_cache.find(local.identity()); it != t.weight_cache.end()) return it->second;
  std::vector<std::optional<ds::TokenSet>> slots(t.joint_to_local_tsid.size());
  for (const ds::WeightEntry& entry : ds::weight_entry_array(local)) {
    auto cached = t.token_set_cache.find(entry.tokens.identity());
    // Token sets are cached apart from weights, so entries of different weights that share a set
    // translate it once.
    if (cached == t.token_set_cache.end()) {
      std::vector<std::uint32_t> joint;
      for (const ds::TokenRange& r : entry.tokens->ranges()) {
        // Local tokens past the last member list have no joint token, so a range 1..9 over three
        // lists visits 1 and 2. With no lists at all, size() - 1 wraps, and the emptiness test in
        // the loop prevents any indexing.
        const std::uint64_t last = std::min<std::uint64_t>(r.end, t.local_token_members.size() - 1);
        for (std::uint64_t tok = r.start; tok <= last && !t.local_token_members.empty(); ++tok) {
          joint.insert(joint.end(), t.local_token_members[tok].begin(), t.local_token_members[tok].end());
        }
      }
      // Lists of neighbouring local tokens can interleave: [[0,2],[1]] appends 0, 2, 1, which must
      // be ordered before the set is built.
      std::sort(joint.begin(), joint.end());
      joint.erase(std::unique(joint.begin(), joint.end()), joint.end());
      cached = t.token_set_cache.emplace(entry.tokens.identity(), ds::intern_token_set(token_set_from_sorted_tokens(joint)))
                   .first;
    }
    const ds::TokenSet& set = cached->second;
    if (set->empty()) continue;
    const std::uint64_t last = std::min<std::uint64_t>(entry.end, t.local_tsid_members.size() - 1);
    for (std::uint64_t s = entry.start; s <= last && !t.local_tsid_members.empty(); ++s) {
      // One local TSID can fan out to several joint ones. Plain assignment relies on a weight's
      // entries not overlapping in TSID, since a later entry would replace an earlier set instead
      // of joining it.
      for (std::uint32_t j : t.local_tsid_members[s]) slots[j] = set;
    }
  }
  ds::Weight joint = weight_from_joint_slots(slots);
  t.weight_cache.emplace(local.identity(), joint);
  return joint;
}

std::optional<TerminalDwaWitness> compare_terminal_dwas(const MappedArtifact& baseline,
                                                        const MappedArtifact& candidate) {
  const auto start = std::chrono::steady_clock::now();
  bool differs = false;
  {
    const ClassPairing states =
        pair_class_maps(baseline.id_map.states.original_to_internal, candidate.id_map.states.original_to_internal);
    const ClassPairing tokens =
        pair_class_maps(baseline.id_map.tokens.original_to_internal, candidate.id_map.tokens.original_to_internal);
    // Without a mapped state or a mapped token on either side there is nothing to accept, so the
    // artifacts count as equivalent.
    if (!states.pairs.empty() && !tokens.pairs.empty()) {
      differs = SymbolicSearch(baseline, candidate, states, tokens).differs();
    }
  }
  // The reported time runs from the start of the function, so it includes building the pairings
  // but not the witness search.
  const std::optional<std::string> timing = platform::read_setting_fresh("QUARVEL_PROFILE_L2P_TIMING");
  if (timing && *timing == "1") {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    platform::profile_line("terminal_dwa_equivalence",
                           "symbolic_ms=" + platform::format_ms(ms) + " differs=" + platform::format_bool(differs));
  }
  if (!differs) return std::nullopt;
  // Reached only after a difference was found, so equivalent artifacts never pay for the search
  // over single combinations.
  return find_witness(baseline, candidate);
}

std::optional<std::string> compare_terminal_artifacts(const MappedArtifact& baseline, const MappedArtifact& optimized) {
  return check_against_exact_baseline(baseline, optimized);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
