// The analysis view of a generic epsilon lexer for the L1 build: a
// deterministic table whose states stand for sets of lexer states, on which
// the exact L1 profile equivalence runs instead of the lexer itself, and the
// view state every lexer state starts in.
//
// Which view: small inputs get the token-bounded view without limits (only
// the steps that the vocabulary's tokens take from some lexer state). Large
// inputs (more tokens than `budgeted_above_tokens`, or tokens times lexer
// states of at least `budgeted_from_product`, an overflow counting as above)
// try capped constructions first, the first success winning: from
// `probe_from_tokens` tokens the relevant powerset capped at
// `probe_max_configurations`, then the token-bounded view capped in
// configurations and trie visits, and last the relevant powerset without a
// cap. A cap reached is no failure, it selects the next construction; the
// uncapped constructions cannot stop, and a stop there is a broken
// invariant.
//
// Guarantees: every view is exact for the tokens: walking a token from the
// view state of a lexer state accepts, and completes, exactly what stepping
// the lexer (read as an NFA) along it does, with the same terminals. Every
// lexer state has a view state. The choice depends only on the inputs and
// the budgets, never on timing. With profiling on, each capped attempt
// prints its line (`l1_relevant_powerset_probe`, `l1_token_bounded_budget`).
//
// Callers: the L1 driver (path G); tests lower the budgets to reach every
// choice on small lexers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct L1ViewBudgets {
  std::uint64_t budgeted_above_tokens = 20000;
  std::uint64_t budgeted_from_product = 350'000'001;
  std::uint64_t probe_from_tokens = 20000;
  std::uint64_t probe_max_configurations = 4096;
  std::uint64_t token_max_configurations = 64000;
  std::uint64_t token_max_trie_visits = 1'000'000;
};

enum class L1ViewKind { RelevantPowersetProbe, TokenBoundedBudgeted, TokenBounded, RelevantPowerset };
// The names of the profile lines' analysis_view key.
std::string_view l1_view_name(L1ViewKind kind);

struct AnalysisView {
  RawLexerTable table;
  // Per lexer state, in state order, its view state.
  std::vector<std::uint32_t> view_state_of_lexer_state;
  L1ViewKind kind = L1ViewKind::TokenBounded;
};

bool l1_view_budgeted(std::uint64_t tokens, std::uint64_t raw_states, const L1ViewBudgets& budgets);

// `dense`: the lexer's own table (state * 256 + byte).
AnalysisView build_l1_analysis_view(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                    std::span<const std::uint8_t> relevant, std::span<const std::uint32_t> dense,
                                    const L1ViewBudgets& budgets, bool profiling);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
