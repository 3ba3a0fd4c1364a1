/*
 * Explores sets of lexer states on demand, giving equal sets one shared number. Building a view
 * interns the epsilon closure of each raw state; later steps look up a set by number, move it on a
 * byte and intern the result, so the tables grow while they are used. The cached step consults
 * stored answers first and falls back to the plain step, which fills that cache. Outputs are
 * gathered afresh from the member states at each call.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_subset_view.hpp"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

std::vector<std::uint32_t> as_members(const automata::lexer::StateSet& set) {
  return std::vector<std::uint32_t>(set.begin(), set.end());
}

const std::vector<std::uint32_t>& subset_members(const NfaSubsetView& view, std::uint32_t subset) {
  if (subset >= view.subsets.size()) index_out_of_range(subset, view.subsets.size());
  return view.subsets[subset];
}

}  // namespace

std::size_t SubsetMembersHash::operator()(const std::vector<std::uint32_t>& members) const {
  platform::MultiplicativeHasher h;
  h.add_word(members.size());
  for (std::uint32_t m : members) h.add_word(m);
  return platform::fold_for_table(h.finish());
}

NfaSubsetView build_nfa_subset_view(const automata::lexer::DFA& dfa) {
  NfaSubsetView view;
  view.dfa = &dfa;
  const std::uint32_t n = dfa.state_count();
  // Sized before the loop because intern_subset checks a one-member set against this table's
  // length.
  view.singleton_subset.assign(n, NO_SUBSET);
  view.closure_subset.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t one[] = {s};
    view.closure_subset.push_back(intern_subset(view, as_members(automata::lexer::epsilon_closure(dfa, one))));
  }
  return view;
}

std::uint32_t intern_subset(NfaSubsetView& view, std::vector<std::uint32_t> members) {
  const auto next = static_cast<std::uint32_t>(view.subsets.size());
  if (members.size() == 1) {
    const std::uint32_t s = members.front();
    if (s >= view.singleton_subset.size()) index_out_of_range(s, view.singleton_subset.size());
    if (view.singleton_subset[s] != NO_SUBSET) return view.singleton_subset[s];
    view.subsets.push_back(std::move(members));
    view.singleton_subset[s] = next;
    return next;
  }
  if (auto it = view.subset_ids.find(members); it != view.subset_ids.end()) return it->second;
  members.shrink_to_fit();
  // The map copies the list as its key before the next line moves it into subsets.
  view.subset_ids.try_emplace(members, next);
  view.subsets.push_back(std::move(members));
  return next;
}

std::uint32_t subset_step(NfaSubsetView& view, std::uint32_t subset, std::uint8_t byte) {
  // The member list is a reference into view.subsets, which intern_subset may reallocate, so the
  // step is done with it before the result is interned.
  const automata::lexer::StateSet next = automata::lexer::step_states(*view.dfa, subset_members(view, subset), byte);
  // An empty result is not cached, so cached_subset_step computes such a step again at each
  // request.
  if (next.empty()) return NO_SUBSET;
  const std::uint32_t id = intern_subset(view, as_members(next));
  // A byte is below 256, so keys cannot collide: subset 2 on byte 65 gives 577. The product is
  // formed in 64 bits because from subset 16777216 on it would overflow 32.
  view.step_cache.insert_or_assign(std::uint64_t{subset} * 256 + byte, id);
  return id;
}

std::uint32_t cached_subset_step(NfaSubsetView& view, std::uint32_t subset, std::uint8_t byte) {
  if (auto it = view.step_cache.find(std::uint64_t{subset} * 256 + byte); it != view.step_cache.end())
    return it->second;
  return subset_step(view, subset, byte);
}

SubsetOutputs subset_outputs(const NfaSubsetView& view, std::uint32_t subset) {
  const std::vector<automata::lexer::DfaState>& states = view.dfa->states;
  if (states.empty()) index_out_of_range(0, 0);
  const std::uint64_t width = states[0].finalizers.len();
  SubsetOutputs out{automata::lexer::GroupSet(width), automata::lexer::GroupSet(width)};
  for (std::uint32_t m : subset_members(view, subset)) {
    if (m >= states.size()) index_out_of_range(m, states.size());
    // Groups beyond the width fall away in the union.
    out.finals.union_with(states[m].finalizers);
    out.futures.union_with(states[m].possible_future);
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
