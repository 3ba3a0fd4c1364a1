/*
 * Turns the regular expressions of the active terminals into two optional reductions of the token
 * side. Both begin with the same collection step, which pairs each flagged terminal id with its
 * expression and gives up when one is missing. One then builds a lexer from those expressions
 * alone and reads byte classes off its table; the other extracts a common atom, compiles an
 * automaton from it and sorts the tokens by their runs. No state is kept here between calls.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/partition_preparation.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "automata/lexer/partitioned_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atoms.hpp"
#include "platform/elapsed.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

// None means the expressions are not known, while an empty vector means that no terminal is
// active; the byte dedup below answers the two differently. Pairs come out in ascending terminal
// id.
std::optional<std::vector<std::pair<std::uint32_t, automata::lexer::Expr>>> active_expressions(
    const automata::lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active) {
  const automata::lexer::SharedExprList& exprs = tokenizer.terminal_exprs();
  if (!exprs) return std::nullopt;
  std::vector<std::pair<std::uint32_t, automata::lexer::Expr>> out;
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (active[t] == 0) continue;
    if (t >= exprs->size()) return std::nullopt;
    out.emplace_back(t, (*exprs)[t]);
  }
  return out;
}

}  // namespace

std::optional<ByteClassMap> active_language_byte_dedup(const automata::lexer::Tokenizer& tokenizer,
                                                       std::span<const std::uint8_t> active_terminals) {
  std::optional<std::vector<std::pair<std::uint32_t, automata::lexer::Expr>>> collected =
      active_expressions(tokenizer, active_terminals);
  if (!collected) return std::nullopt;
  if (collected->empty()) return ByteClassMap{};
  std::vector<automata::lexer::Expr> exprs;
  std::vector<std::uint32_t> partitions;
  // Partition numbers are dense and unrelated to terminal ids: active ids 3 and 7 become
  // partitions 0 and 1. The size is read before the push, so each expression gets its own index.
  for (auto& [id, expr] : *collected) {
    partitions.push_back(static_cast<std::uint32_t>(exprs.size()));
    exprs.push_back(std::move(expr));
  }
  const automata::lexer::DFA dfa = automata::lexer::partitioned_build(exprs, std::nullopt, partitions, false);
  return compute_table_byte_classes(build_raw_lexer_table(dfa)).class_of_byte;
}

std::optional<CommonAtomPreclasses> build_common_atom_preclasses(
    const automata::lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint8_t>> active_terminals,
    std::span<const std::string_view> tokens) {
  if (platform::setting_present_fresh("QUARVEL_DISABLE_L2P_COMMON_ATOM_PRECLASS")) return std::nullopt;
  // The cheap refusals come before any automaton is built. 4,095 tokens are refused, 4,096 go on.
  if (tokens.size() <= 4095) return std::nullopt;
  for (std::string_view t : tokens)
    if (t.size() > 0xFFFFFFFFull) return std::nullopt;
  if (!active_terminals || active_terminals->empty()) return std::nullopt;
  std::uint64_t k = 0;
  for (std::uint8_t flag : *active_terminals) k += flag != 0;
  if (k < 2 || k > 64) return std::nullopt;
  std::optional<std::vector<std::pair<std::uint32_t, automata::lexer::Expr>>> collected =
      active_expressions(tokenizer, *active_terminals);
  if (!collected) return std::nullopt;
  Clock::time_point start = Clock::now();
  std::optional<CommonAtom> atoms = collect_common_atoms(*collected);
  if (!atoms) return std::nullopt;
  // Both parts are moved out, so atoms must not be read after this call.
  std::optional<automata::lexer::AtomRunAutomaton> automaton =
      automata::lexer::compile_terminal_subset(std::move(atoms->atom), std::move(atoms->shapes));
  if (!automaton) return std::nullopt;
  CommonAtomPreclasses out;
  out.build_ms = ms_since(start);
  start = Clock::now();
  out.preclasses = classify_tokens_by_atom_runs(*automaton, tokens);
  out.classify_ms = ms_since(start);
  // Worth it only when it shrinks the vocabulary below a quarter.
  if (out.preclasses.size() * 4 >= tokens.size()) return std::nullopt;
  // With 4,096 tokens, 1,023 preclasses get here (4,092 is below 4,096) and 1,024 do not.
  out.active_terminals = k;
  out.atom_states = automaton->state_count();
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
