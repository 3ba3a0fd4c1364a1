/*
 * Edits the parser DWA's moves and final weights in place with set operations on weights.
 * guaranteed_read_table yields one weight per parser state, which apply_guaranteed_reads compares
 * with the moves of the start state. possible_outgoing_labels yields the label sets that
 * optimize_default_labels consults by state index, so both must number the states alike.
 * run_out_rewrite may renumber the states, after which indices taken earlier no longer fit.
 */
#include "compiler/stages/parser_dwa/rewrites.hpp"

#include <map>

#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

using automata::DEFAULT_LABEL;
using automata::Label;

// The signed test rejects labels with the top bit set, whatever label_count is. With label_count
// 5, labels 0 to 4 pass, while 5 and 0xFFFFFFFF (read as -1) fail.
bool parser_label(Label label, std::uint32_t label_count) {
  return static_cast<std::int32_t>(label) >= 0 && label < label_count;
}

void check_index(StateId s, const Dwa& dwa, const char* what) {
  if (s >= dwa.states.size()) internal_stop(std::string(what) + ": state index out of range");
}

// Replaces the weight of every move of `state` by `f(weight)`, dropping moves
// left EMPTY; true when some weight changed.
template <class F>
bool rewrite_moves(automata::DwaState& state, F&& f) {
  bool changed = false;
  std::vector<Label> drop;
  for (auto& [label, move] : state.transitions) {
    std::optional<Weight> next = f(label, move);
    // No value from f means hands off: the move keeps its weight and is not even tested for being
    // empty.
    if (!next) continue;
    if (!ds::weight_eq(*next, move.weight)) {
      move.weight = std::move(*next);
      changed = true;
    }
    if (ds::weight_is_empty(move.weight)) drop.push_back(label);
  }
  // Erasing waits until the loop is over, because it could invalidate the iterator in use.
  for (Label l : drop) state.transitions.erase(l);
  return changed;
}

// Gives a state a default move when it has an explicit move for every label and all of them share
// one target. The default's weight is what all those moves have in common: weights {1,2,3} and
// {2,3,4} to target 7 give a default {2,3} to 7. The explicit moves stay; default_dominance_pass
// then takes the shared part out of them.
bool common_default_pass(Dwa& dwa, const std::vector<FallbackExpansion>& expansions, std::uint32_t label_count) {
  bool changed = false;
  for (std::size_t s = 0; s < expansions.size() && s < dwa.states.size(); ++s) {
    const FallbackExpansion& x = expansions[s];
    std::vector<std::uint32_t> labels;
    if (x.kind == FallbackExpansion::Kind::All) {
      for (std::uint32_t l = 0; l < label_count; ++l) labels.push_back(l);
    } else {
      // Only a state that reads every value may gain a DEFAULT_LABEL move:
      // that move stands for every value, here, in the default-to-final
      // pass and after the fallback alike, so one made from a few labels
      // would let any other top value through.
      continue;
    }
    // With label_count 0 the loop below would leave common unset, and it is dereferenced after the
    // loop.
    if (labels.empty()) continue;
    automata::DwaState& st = dwa.states[s];
    std::size_t explicit_count = 0;
    for (const auto& [label, move] : st.transitions)
      if (parser_label(label, label_count)) ++explicit_count;
    // Labels are unique keys, so equal counts mean that every parser label has a move. A mismatch
    // skips the lookups and intersections.
    if (explicit_count != labels.size()) continue;
    std::optional<StateId> target;
    std::optional<Weight> common;
    bool ok = true;
    for (std::uint32_t l : labels) {
      auto it = st.transitions.find(l);
      if (it == st.transitions.end() || (target && *target != it->second.target)) {
        ok = false;
        break;
      }
      target = it->second.target;
      common = common ? ds::intersect_weights(*common, it->second.weight) : it->second.weight;
    }
    // The test of ok comes first, since common may still be unset when the loop broke off.
    if (!ok || ds::weight_is_empty(*common)) continue;
    auto def = st.transitions.find(DEFAULT_LABEL);
    if (def == st.transitions.end()) {
      st.transitions.insert({DEFAULT_LABEL, {*target, *common}});
      // A default move to a different target is left alone, because a state holds one move per
      // label.
      changed = true;
    } else if (def->second.target == *target) {
      Weight merged = ds::union_two_weights(def->second.weight, *common);
      // Reporting a change only when the union really grew lets the sweeps in
      // optimize_default_labels come to an end.
      if (!ds::weight_eq(merged, def->second.weight)) {
        def->second.weight = std::move(merged);
        changed = true;
      }
    }
  }
  return changed;
}

// Moves the part of a default weight that its target accepts into the state's own final weight,
// then removes it from all moves, the default included. With a default {1,2,3} into a state whose
// final weight is {2,3}, this state gains the final weight {2,3}, the default keeps {1}, and an
// explicit move {3,4} keeps {4}.
bool default_to_final_pass(Dwa& dwa) {
  bool changed = false;
  for (automata::DwaState& st : dwa.states) {
    auto def = st.transitions.find(DEFAULT_LABEL);
    if (def == st.transitions.end()) continue;
    check_index(def->second.target, dwa, "default-label optimisation");
    const std::optional<Weight>& f = dwa.states[def->second.target].final_weight;
    if (!f) continue;
    // x is a separate value, not a reference: if the default leads back to this same state, f
    // refers to the final weight that is replaced below.
    const Weight x = ds::intersect_weights(def->second.weight, *f);
    if (ds::weight_is_empty(x)) continue;
    Weight final = st.final_weight ? ds::union_two_weights(*st.final_weight, x) : x;
    if (!st.final_weight || !ds::weight_eq(final, *st.final_weight)) changed = true;
    st.final_weight = std::move(final);
    changed |= rewrite_moves(st, [&](Label, const automata::WeightedTarget& m) {
      return std::optional<Weight>(ds::subtract_weights(m.weight, x));
    });
  }
  return changed;
}

// Takes the default's weight out of explicit moves that have the same target. With a default {1,2}
// to 7, an explicit {2,3} to 7 shrinks to {3}, and an explicit {1} to 7 is dropped.
bool default_dominance_pass(Dwa& dwa) {
  bool changed = false;
  for (automata::DwaState& st : dwa.states) {
    auto def = st.transitions.find(DEFAULT_LABEL);
    if (def == st.transitions.end()) continue;
    const automata::WeightedTarget d = def->second;
    changed |= rewrite_moves(st, [&](Label label, const automata::WeightedTarget& m) -> std::optional<Weight> {
      // The default has to be skipped, or it would be subtracted from itself and vanish. A move to
      // another target says something the default does not, so it stays whole.
      if (label == DEFAULT_LABEL || m.target != d.target) return std::nullopt;
      return ds::subtract_weights(m.weight, d.weight);
    });
  }
  return changed;
}

}  // namespace

StateId dwa_push_empty_state(Dwa& dwa) {
  dwa.states.emplace_back();
  return static_cast<StateId>(dwa.states.size() - 1);
}

// Works in two steps. First it gathers, per terminal, the weight of tokens that one transition out
// of a start state can finish. Then each parser state gets the union of those weights over the
// terminals that have an action in its row. States beyond the action rows keep EMPTY.
std::vector<Weight> guaranteed_read_table(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                          const glr::GLRTable& table) {
  std::vector<Weight> out(table.num_states, ds::empty_weight());
  // A row cell proves that a stack with that top advances only in an exact
  // table; elsewhere nothing is guaranteed.
  if (glr::advance_needs_exact_check(table)) return out;
  std::map<std::uint32_t, Weight> single;
  for (StateId start : terminal_start_states(automaton))
    for (const auto& [target, group] : terminal_transitions_by_target(automaton, terminal_count, start)) {
      if (target >= automaton.state_count()) continue;
      const std::optional<Weight>& f = terminal_final_weight(automaton, target);
      if (!f) continue;
      for (const auto& [terminal, w] : group) {
        // Only what both the transition and its target's final weight allow is complete after this
        // one terminal.
        Weight x = ds::intersect_weights(w, *f);
        if (ds::weight_is_empty(x)) continue;
        auto [it, inserted] = single.try_emplace(terminal, x);
        // A terminal can be met again through another start state or target, and the contributions
        // add up.
        if (!inserted) it->second = ds::union_two_weights(it->second, x);
      }
    }
  // Rows with the same list of terminals share one union, so it is computed once per distinct
  // list.
  std::map<std::vector<std::uint32_t>, Weight> by_terminals;
  for (std::uint32_t s = 0; s < table.num_states && s < table.action_rows.size(); ++s) {
    std::vector<std::uint32_t> terminals;
    glr::for_each_row_action(table.action_rows[s], [&](std::uint32_t t, const glr::Action&) {
      // Terminals without a one-terminal token add nothing, and leaving them out lets more rows
      // share a key.
      if (single.contains(t)) terminals.push_back(t);
    });
    auto [it, inserted] = by_terminals.try_emplace(terminals, ds::empty_weight());
    if (inserted) {
      std::vector<Weight> parts;
      for (std::uint32_t t : terminals) parts.push_back(single.at(t));
      it->second = ds::union_weights(std::span<const Weight>(parts.data(), parts.size()));
    }
    out[s] = it->second;
  }
  return out;
}

// Redirects each start move whose weight lies within the guaranteed weight of its label to one new
// state without moves, and returns how many were redirected. The move weights do not change. For
// moves {1,2} and {3} the new final weight is {1,2,3}, and intersecting it with either move gives
// back that move's own weight.
std::uint64_t apply_guaranteed_reads(Dwa& dwa, const std::vector<Weight>& guaranteed, std::uint32_t label_count) {
  check_index(dwa.start_state, dwa, "guaranteed reads");
  std::vector<std::pair<Label, Weight>> noted;
  for (const auto& [label, move] : dwa.states[dwa.start_state].transitions)
    if (parser_label(label, label_count) && label < guaranteed.size() &&
        ds::weight_is_subset(move.weight, guaranteed[label]))
      noted.emplace_back(label, move.weight);
  // Returning before the push keeps the automaton free of an unused state.
  if (noted.empty()) return 0;
  std::vector<Weight> weights;
  for (const auto& [label, w] : noted) weights.push_back(w);
  const StateId n = dwa_push_empty_state(dwa);
  dwa.states[n].final_weight = ds::union_weights(std::span<const Weight>(weights.data(), weights.size()));
  // The map is fetched again after the push, since growing the state list may have moved the start
  // state.
  auto& moves = dwa.states[dwa.start_state].transitions;
  for (const auto& [label, w] : noted) {
    auto it = moves.find(label);
    if (it == moves.end()) internal_stop("certified start transition disappeared");
    it->second.target = n;
  }
  return noted.size();
}

// Epsilon moves are not followed here, so each support must already be closed over them, as the
// supports from determinize_parser_support are.
std::vector<FallbackExpansion> possible_outgoing_labels(const Nwa& nwa,
                                                        const std::vector<std::vector<StateId>>& state_supports,
                                                        std::uint32_t label_count) {
  // Rounds up to whole 64-bit words: 70 labels need (70 + 63) / 64 = 2 words.
  const std::size_t words = (static_cast<std::size_t>(label_count) + 63) / 64;
  std::vector<FallbackExpansion> out;
  out.reserve(state_supports.size());
  for (const std::vector<StateId>& support : state_supports) {
    FallbackExpansion x;
    for (StateId q : support) {
      if (q >= nwa.states.size()) internal_stop("possible outgoing labels: NWA state index out of range");
      for (const auto& [label, moves] : nwa.states[q].transitions) {
        if (label == DEFAULT_LABEL) {
          // One default move settles the matter for the whole support, so both loops stop and the
          // bits gathered so far are cleared below.
          x.kind = FallbackExpansion::Kind::All;
          break;
        }
        if (!parser_label(label, label_count)) continue;
        if (x.bits.empty()) x.bits.assign(words, 0);
        // Label 70, for example, sets bit 6 of word 1.
        x.bits[label / 64] |= std::uint64_t{1} << (label % 64);
        x.kind = FallbackExpansion::Kind::Labels;
      }
      if (x.kind == FallbackExpansion::Kind::All) break;
    }
    if (x.kind == FallbackExpansion::Kind::All) {
      x.bits.clear();
    } else if (x.kind == FallbackExpansion::Kind::Labels && label_count > 0) {
      // A set that holds every label becomes All, the only kind common_default_pass acts on.
      bool all = true;
      for (std::uint32_t l = 0; l < label_count && all; ++l) all = x.has(l);
      if (all) {
        x.kind = FallbackExpansion::Kind::All;
        x.bits.clear();
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

void optimize_default_labels(Dwa& dwa, const std::vector<FallbackExpansion>& expansions, std::uint32_t label_count) {
  for (;;) {
    bool changed = common_default_pass(dwa, expansions, label_count);
    // The compound assignment still calls the pass when changed is already true, so each round
    // runs all three. They feed each other: a default made by the first can be moved into a final
    // weight by the second.
    changed |= default_to_final_pass(dwa);
    changed |= default_dominance_pass(dwa);
    if (!changed) return;
  }
}

// A leaf here is a state without moves and with a non-empty final weight. A move into a leaf takes
// over the leaf's final weight and goes to one shared state instead: {1,2,3} into a leaf with
// {2,3,5} becomes {2,3} into the shared state.
void run_out_rewrite(Dwa& dwa) {
  const std::size_t old = dwa.states.size();
  std::vector<std::optional<Weight>> run_out(old);
  bool any = false;
  for (std::size_t s = 0; s < old; ++s) {
    const automata::DwaState& st = dwa.states[s];
    if (st.transitions.empty() && st.final_weight && !ds::weight_is_empty(*st.final_weight)) {
      run_out[s] = st.final_weight;
      any = true;
    }
  }
  if (!any) return;
  const StateId n = dwa_push_empty_state(dwa);
  dwa.states[n].final_weight = ds::full_weight();
  bool changed = false;
  for (std::size_t s = 0; s < old; ++s) {
    automata::DwaState& st = dwa.states[s];
    std::vector<Label> drop;
    for (auto& [label, move] : st.transitions) {
      if (move.target >= old || !run_out[move.target]) continue;
      Weight w = ds::intersect_weights(move.weight, *run_out[move.target]);
      changed = true;
      if (ds::weight_is_empty(w)) {
        drop.push_back(label);
      } else {
        move = {n, std::move(w)};
      }
    }
    for (Label l : drop) st.transitions.erase(l);
  }
  if (!changed) {
    // No move points to the shared state, and it is the last one, so removing it restores the
    // automaton.
    dwa.states.pop_back();
    return;
  }
  // Keep what the start reaches over non-empty moves, in old index order.
  std::vector<std::uint8_t> keep(dwa.states.size(), 0);
  std::vector<StateId> stack{dwa.start_state};
  keep[dwa.start_state] = 1;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (const auto& [label, move] : dwa.states[s].transitions)
      if (!ds::weight_is_empty(move.weight) && move.target < keep.size() && !keep[move.target]) {
        keep[move.target] = 1;
        stack.push_back(move.target);
      }
  }
  // 0xFFFFFFFF marks a state that is not kept. If states 0, 2 and 5 are kept, they become 0, 1 and
  // 2.
  std::vector<StateId> renumber(dwa.states.size(), 0xFFFFFFFFu);
  Dwa pruned;
  for (std::size_t s = 0; s < dwa.states.size(); ++s)
    if (keep[s]) {
      renumber[s] = static_cast<StateId>(pruned.states.size());
      pruned.states.push_back(std::move(dwa.states[s]));
    }
  for (automata::DwaState& st : pruned.states) {
    std::vector<Label> drop;
    for (auto& [label, move] : st.transitions) {
      // The walk above did not follow empty moves, so their targets may have no new number; such
      // moves must go before targets are renumbered.
      if (ds::weight_is_empty(move.weight) || move.target >= renumber.size() || renumber[move.target] == 0xFFFFFFFFu)
        drop.push_back(label);
      else
        move.target = renumber[move.target];
    }
    for (Label l : drop) st.transitions.erase(l);
  }
  // The start was marked as kept before the walk, so it has a valid new number.
  pruned.start_state = renumber[dwa.start_state];
  dwa = std::move(pruned);
}

}  // namespace quarvel::compiler::stages::parser_dwa
