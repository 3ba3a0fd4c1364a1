/*
 * Builds one parser DWA for each terminal family that is present and merges them into a single
 * result. `check_terminal_families` gives reconciled automata their slots back;
 * `build_family_parser_dwas` then handles each slot, trying the two-state construction and falling
 * back to the general stage build when the family or the table rules it out. An absent slot stays
 * none and is left out of the merge. The parallel branches share their inputs by const reference,
 * and each writes its own result.
 */
#include "compiler/pipeline/family_parser_dwas.hpp"

#include <string>

#include "platform/flat_hash.hpp"

#include "compiler/pipeline/env_flag.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using stages::id_map_and_terminal_dwa::MappedDwa;
using stages::id_map_and_terminal_dwa::UNMAPPED;

// Indexed by slot, like `kFamilyNames`, so both must keep the slot order of `FamilySlots`.
constexpr std::array<const char*, 3> kMissingFamily = {"L1 terminal family missing after reconciliation",
                                                       "L2P terminal family missing after reconciliation",
                                                       "special-token terminal family missing after reconciliation"};
constexpr std::array<const char*, 3> kFamilyNames = {"l1", "l2p", "special"};

bool has_automaton(const TerminalAutomaton& a) { return a.state_count() != 0; }

std::uint64_t terminal_transition_count(const TerminalAutomaton& a) {
  if (!a.is_dwa()) return automata::nwa_transition_count(a.nwa);
  std::uint64_t n = 0;
  for (const automata::DwaState& s : a.dwa.states) n += s.transitions.size();
  return n;
}

std::uint64_t dwa_transition_count(const automata::Dwa& dwa) {
  std::uint64_t n = 0;
  for (const automata::DwaState& s : dwa.states) n += s.transitions.size();
  return n;
}

// The immediate shape of the Dwa form, tested in the documented order.
bool has_immediate_shape(const automata::Dwa& dwa, std::uint32_t terminal_count) {
  const std::size_t states = dwa.states.size();
  if (dwa.start_state >= states) return false;
  const automata::DwaState& start = dwa.states[dwa.start_state];
  // A live final weight on the start would accept before any terminal is read, which the
  // single-step form cannot express.
  if (start.final_weight && !ds::weight_is_empty(*start.final_weight)) return false;
  bool any = false;
  for (const auto& [label, move] : start.transitions) {
    // Dead moves are skipped before the label and target checks, so an edge with an empty weight
    // cannot rule out the fast path.
    if (ds::weight_is_empty(move.weight)) continue;
    // A label with the top bit set reads as negative and is not taken as a terminal.
    if (static_cast<std::int32_t>(label) < 0 || label >= terminal_count) return false;
    if (move.target >= states) return false;
    const automata::DwaState& target = dwa.states[move.target];
    for (const auto& [next_label, next] : target.transitions) {
      if (!ds::weight_is_empty(next.weight)) return false;
    }
    // The target has to accept the whole move weight. The cut with the final weight in
    // `per_terminal_weights` then removes nothing; a move holding something its target's final
    // weight lacks is refused, because the cut would lose it.
    if (!target.final_weight || !ds::weight_is_subset(move.weight, *target.final_weight)) return false;
    any = true;
  }
  // With no live move the answer is false, so such a family goes to the general build.
  return any;
}

// Per terminal below the count: the union over start transitions on it of
// the transition weight cut down to its target's final weight.
std::vector<std::optional<ds::Weight>> per_terminal_weights(const TerminalAutomaton& automaton,
                                                            std::uint32_t terminal_count) {
  // A slot left at none means no usable transition on that terminal. A stored weight may still be
  // empty, when the cut leaves nothing.
  std::vector<std::optional<ds::Weight>> out(terminal_count);
  auto add = [&](automata::Label label, const ds::Weight& weight, const std::optional<ds::Weight>& final_weight) {
    if (label >= terminal_count || static_cast<std::int32_t>(label) < 0) return;
    if (ds::weight_is_empty(weight) || !final_weight) return;
    ds::Weight cut = ds::intersect_weights(weight, *final_weight);
    std::optional<ds::Weight>& slot = out[label];
    if (!slot) {
      slot = std::move(cut);
    } else {
      const ds::Weight pair[] = {*slot, cut};
      slot = ds::union_weights_nary(std::span<const ds::Weight>(pair));
    }
  };
  if (automaton.is_dwa()) {
    const automata::Dwa& dwa = automaton.dwa;
    if (dwa.start_state < dwa.states.size()) {
      for (const auto& [label, move] : dwa.states[dwa.start_state].transitions) {
        if (move.target < dwa.states.size()) add(label, move.weight, dwa.states[move.target].final_weight);
      }
    }
    return out;
  }
  const automata::Nwa& nwa = automaton.nwa;
  // Several starts, and several moves on one label, can reach the same terminal here; `add` unions
  // their cuts into one slot.
  for (automata::StateId start : nwa.starts) {
    if (start >= nwa.states.size()) continue;
    for (const auto& [label, moves] : nwa.states[start].transitions) {
      for (const automata::WeightedTarget& move : moves) {
        if (move.target < nwa.states.size()) add(label, move.weight, nwa.states[move.target].final_weight);
      }
    }
  }
  return out;
}

// Hashes the terminals in list order, so two rows with the same terminals in a different order get
// separate entries.
struct TerminalListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& list) const {
    platform::MultiplicativeHasher h;
    for (std::uint32_t t : list) h.add_word(t);
    return static_cast<std::size_t>(h.state);
  }
};

std::optional<MappedDwa> build_one_family_parser_dwa(std::size_t slot, const std::optional<MappedArtifact>& family,
                                                     const FamilyParserInputs& in, bool run_out_rewrites) {
  if (!family) return std::nullopt;
  // The result keeps the family's id map on both paths, since the merge needs to know which ids
  // each DWA is written in.
  MappedDwa out{{}, family->id_map};
  std::optional<automata::Dwa> immediate = immediate_parser_dwa(family->automaton, in.terminal_count, in.table);
  const bool fast_path = immediate.has_value();
  out.dwa = fast_path ? std::move(*immediate)
                      : stages::parser_dwa::build_parser_dwa(in.table, in.terminal_count, family->automaton,
                                                             in.templates, run_out_rewrites);
  if (env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY")) {
    platform::profile_line(
        "parser_dwa_family",
        std::string("family=") + kFamilyNames[slot] +
            " terminal_states=" + std::to_string(family->automaton.state_count()) +
            " terminal_transitions=" + std::to_string(terminal_transition_count(family->automaton)) +
            " parser_states=" + std::to_string(out.dwa.states.size()) +
            " parser_transitions=" + std::to_string(dwa_transition_count(out.dwa)) +
            " immediate_fast_path=" + platform::format_bool(fast_path));
  }
  return out;
}

std::uint32_t largest_token_id(const FamilySlots& families, const ds::Vocab& vocab) {
  std::optional<std::uint32_t> largest = vocab.max_token_id();
  for (const std::optional<MappedArtifact>& family : families) {
    if (!family) continue;
    const std::vector<std::uint32_t>& tokens = family->id_map.tokens.original_to_internal;
    // Walks back from the end to the last mapped token, whose index is the original id. With
    // entries {0, 2, UNMAPPED} the walk skips index 2 and offers id 1, which counts only if the
    // vocabulary and earlier families offer nothing larger.
    for (std::size_t i = tokens.size(); i-- > 0;) {
      if (tokens[i] == UNMAPPED) continue;
      const auto id = static_cast<std::uint32_t>(i);
      if (!largest || id > *largest) largest = id;
      break;
    }
  }
  return largest.value_or(0);
}

}  // namespace

FamilyPresence family_presence(const FamilySlots& slots) {
  return {slots[0].has_value(), slots[1].has_value(), slots[2].has_value()};
}

FamilySlots check_terminal_families(ReconciledFamilies families, const FamilyPresence& presence) {
  FamilySlots slots;
  // `next` walks the compact list of automata while `slot` walks the three places. With presence
  // {true, false, true} and two automata, slot 0 takes automaton 0 and slot 2 takes automaton 1.
  std::size_t next = 0;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!presence[slot]) continue;
    if (next >= families.automata.size() || !has_automaton(families.automata[next])) {
      internal_stop(kMissingFamily[slot]);
    }
    // Reconciliation left one id map for the whole set, so each slot gets its own copy of it,
    // while the automaton is moved.
    slots[slot] = MappedArtifact{families.id_map, std::move(families.automata[next++]), {}};
  }
  // An automaton with states still waiting here belongs to no present slot and would otherwise be
  // dropped silently.
  if (next < families.automata.size() && has_automaton(families.automata[next])) {
    internal_stop("unexpected extra terminal family after reconciliation");
  }
  return slots;
}

std::vector<ds::Weight> immediate_label_weights(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                const glr::GLRTable& table) {
  std::vector<ds::Weight> out;
  out.reserve(table.action_rows.size());
  // Even when rows prove nothing, the result keeps one entry per row, so callers can go on
  // indexing it by parser state.
  if (glr::advance_needs_exact_check(table)) {
    out.assign(table.action_rows.size(), ds::empty_weight());
    return out;
  }
  const std::vector<std::optional<ds::Weight>> per_terminal = per_terminal_weights(automaton, terminal_count);
  platform::FlatHashMap<std::vector<std::uint32_t>, ds::Weight, TerminalListHash> by_list;
  std::vector<std::uint32_t> terminals;
  for (const glr::ActionRow& row : table.action_rows) {
    terminals.clear();
    glr::for_each_row_action(row, [&](std::uint32_t t, const glr::Action&) { terminals.push_back(t); });
    if (terminals.empty()) {
      out.push_back(ds::empty_weight());
      continue;
    }
    // The union is computed once for each distinct terminal list. If rows 4 and 9 both list
    // terminals 1 and 3, row 4 computes the union of those two weights and row 9 finds it ready.
    auto [it, inserted] = by_list.try_emplace(terminals, ds::empty_weight());
    if (inserted) {
      std::vector<ds::Weight> parts;
      for (std::uint32_t t : terminals) {
        // A terminal without a slot, or whose slot is none, adds nothing; if that holds for the
        // whole list, the entry keeps the empty weight it was inserted with.
        if (t < per_terminal.size() && per_terminal[t]) parts.push_back(*per_terminal[t]);
      }
      if (!parts.empty()) it->second = ds::union_weights_nary(std::span<const ds::Weight>(parts));
    }
    out.push_back(it->second);
  }
  return out;
}

std::optional<automata::Dwa> immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table) {
  // The form test comes before the shape test, because `has_immediate_shape` reads the `dwa`
  // member directly.
  if (glr::advance_needs_exact_check(table) || !automaton.is_dwa()) return std::nullopt;
  if (!has_immediate_shape(automaton.dwa, terminal_count)) return std::nullopt;
  const std::vector<ds::Weight> weights = immediate_label_weights(automaton, terminal_count, table);
  automata::Dwa dwa;
  dwa.states.resize(2);
  dwa.start_state = 0;
  // State 1 accepts with the full weight, so the weight of a path is decided by its one transition
  // alone.
  dwa.states[1].final_weight = ds::full_weight();
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (ds::weight_is_empty(weights[i])) continue;
    // The label is the row index, that is, the parser state on top of the stack. Weights {empty,
    // w, empty} give a single transition on label 1 with weight w.
    dwa.states[0].transitions.insert_or_assign(static_cast<automata::Label>(i),
                                               automata::WeightedTarget{1, weights[i]});
  }
  return dwa;
}

MergedParserDwa build_family_parser_dwas(const FamilySlots& families, const FamilyParserInputs& in) {
  const automata::lexer::DFA& dfa = in.tokenizer.dfa();
  const std::uint32_t lexer_states = dfa.state_count();
  const bool run_out_rewrites = !dfa.has_epsilon_targets();
  std::optional<MappedDwa> l1, l2p;
  // Each branch assigns a different optional, so no lock is needed; both are read only after the
  // join.
  platform::parallel_invoke([&] { l1 = build_one_family_parser_dwa(0, families[0], in, run_out_rewrites); },
                       [&] { l2p = build_one_family_parser_dwa(1, families[1], in, run_out_rewrites); });
  std::optional<MappedDwa> special = build_one_family_parser_dwa(2, families[2], in, run_out_rewrites);
  std::vector<MappedDwa> built;
  // Collects in slot order whichever branch finished first, so the order handed to the merge does
  // not depend on timing.
  for (std::optional<MappedDwa>* family : {&l1, &l2p, &special}) {
    if (*family) built.push_back(std::move(**family));
  }
  return stages::id_map_and_terminal_dwa::merge_mapped_parser_dwas_with_top_accept(
      std::move(built), lexer_states, largest_token_id(families, in.vocab));
}

}  // namespace quarvel::compiler::pipeline
