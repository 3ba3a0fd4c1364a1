/*
 * Builds one tokenizer from the terminals of a grammar. Each terminal becomes a factored
 * expression, the terminals are assigned to lexer partitions, and the partitioned build turns them
 * into a single DFA, whose start state is then freed of incoming transitions before the tokenizer
 * takes it over. Expressions, labels and partition ids are all indexed by terminal number, so
 * their order must not change between steps. The entry points differ mainly in whether
 * partitioning and the adaptive choice come from settings or from the caller.
 */
#include "compiler/pipeline/tokenizer_build.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <tbb/blocked_range.h>

#include "automata/lexer/partitioned_build.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/terminal_expr_factoring.hpp"
#include "compiler/pipeline/tokenizer_partitions.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/possible_matches/terminal_display_name.hpp"
#include "grammar/lexer_expr_conversion.hpp"
#include "platform/diagnostics.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using automata::lexer::DFA;
using automata::lexer::Expr;
using automata::lexer::Tokenizer;
using Clock = CompileClock;

// Ids count from 0, so the largest one decides: {0, 2, 2} gives 3 although id 1 has no member. The
// empty case is split off because there is no maximum to read.
std::uint32_t partition_count(const std::vector<std::uint32_t>& ids) {
  return ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end()) + 1;
}

// The parser stacks of a state are keyed by lexer state, and key 0 must
// mean "no lexeme pending": completion and the token boundaries rest on it.
// A minimal DFA can come back to its start inside a match (`/[ab]*abb/`
// after "abbb"), so such a start gets a copy that only the stepping reaches;
// the language and the finalizer sets stay the same.
void keep_start_unreached(DFA& dfa) {
  // An empty DFA has no start to copy. One with epsilon targets is left alone, since the
  // renumbering below shifts only the targets in `transitions`.
  if (dfa.states.empty() || dfa.has_epsilon_targets()) return;
  bool reached = false;
  for (const automata::lexer::DfaState& s : dfa.states)
    for (const automata::lexer::DfaTransition& t : s.transitions) reached = reached || t.target == 0;
  if (!reached) return;
  // The copy becomes the new state 0, the old start moves to 1, and every other state moves up by
  // one. Inserting an element of the same vector is allowed by the standard library.
  dfa.states.insert(dfa.states.begin(), dfa.states[0]);
  // Adding one matches the shifted numbering and also sends former transitions to 0 to the old
  // start at 1. With two states and a transition 1 to 0, the result has three states and the
  // transition 2 to 1, and nothing enters 0.
  for (automata::lexer::DfaState& s : dfa.states)
    for (automata::lexer::DfaTransition& t : s.transitions) t.target += 1;
}

}  // namespace

// Each terminal is converted and factored on its own, so on the compile pool
// the terminals are spread over its threads (a schema's key patterns make
// hundreds of large ones). A failure is kept per terminal and the first
// terminal's is thrown, as a loop in terminal order would.
std::vector<Expr> factored_terminal_exprs(const grammar::GrammarDef& grammar) {
  const std::size_t n = grammar.terminals.size();
  // Both vectors get their full size up front, so each index is written by one task alone and no
  // lock is needed.
  std::vector<Expr> exprs(n);
  std::vector<std::exception_ptr> failures(n);
  const auto factor = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      try {
        const grammar::Terminal& terminal = grammar.terminals[i];
        // An expression held by the grammar is read in place, since the grammar is const. Other
        // kinds are first converted to a temporary, whose leaves can be moved.
        if (const auto* t = std::get_if<grammar::Terminal::Expr>(&terminal.kind)) {
          exprs[i] = factored_lexer_expr(t->expr);
        } else {
          exprs[i] = factor_lexer_expr(grammar::terminal_to_lexer_expr(terminal));
        }
      } catch (...) {
        // Caught per terminal so that the rest of the range still runs and the error reported does
        // not depend on thread timing.
        failures[i] = std::current_exception();
      }
    }
  };
  tbb::task_arena* pool = compile_arena_of_caller();
  // Without a compile pool, or with fewer than two terminals, the work stays on the calling
  // thread.
  if (pool == nullptr || n < 2) {
    factor(0, n);
  } else {
    pool->execute([&] {
      // The grain size of 1 lets the range split down to single terminals, so one large expression
      // need not hold back its neighbours.
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                             [&](const tbb::blocked_range<std::size_t>& r) { factor(r.begin(), r.end()); });
    });
  }
  // Runs after all terminals are done. If terminals 3 and 7 both failed, the exception of 3 is
  // thrown.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return exprs;
}

// Asks for the full range of terminals, so that a label can be looked up by terminal number.
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar) {
  return possible_matches::terminal_display_names(grammar, 0, grammar.terminals.size());
}

std::vector<std::string> lexer_partition_detail_lines(const grammar::GrammarDef& grammar,
                                                      const std::vector<std::string>& labels,
                                                      const std::vector<std::uint32_t>& partition_ids) {
  const std::uint32_t partitions = partition_count(partition_ids);
  // A set lists each name once and in sorted order, however many terminals of the partition carry
  // it.
  std::vector<std::set<std::string>> names(partitions);
  std::vector<std::vector<std::uint32_t>> members(partitions);
  for (std::uint32_t terminal = 0; terminal < partition_ids.size(); ++terminal) {
    const std::uint32_t id = partition_ids[terminal];
    auto it = grammar.lexer_partitions.find(terminal);
    names[id].insert(it != grammar.lexer_partitions.end() ? it->second : std::string("<default>"));
    members[id].push_back(terminal);
  }
  std::vector<std::string> lines;
  lines.reserve(partitions);
  // An id below the maximum without members still gets a line, with no names and terminals=0.
  for (std::uint32_t id = 0; id < partitions; ++id) {
    std::string line = "lexer_partition id=" + std::to_string(id) + " names={";
    bool first = true;
    for (const std::string& name : names[id]) {
      if (!first) line += ", ";
      first = false;
      line += "\"" + name + "\"";
    }
    line += "} terminals=" + std::to_string(members[id].size()) + " labels=[";
    for (std::size_t i = 0; i < members[id].size(); ++i) {
      if (i != 0) line += ", ";
      line += labels[members[id][i]];
    }
    line += "]";
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// Labels only name terminals in profile lines; a label is an expression's
// display, which for a large key exclusion costs as much as a lexer
// partition, so builds outside profiling pass none.
Tokenizer build_from_partitions(std::vector<Expr> exprs, std::optional<std::vector<std::string>> labels,
                                std::vector<std::uint32_t> partition_ids, LexerAdaptive adaptive) {
  const bool detail = platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_DETAIL");
  const Clock::time_point start = Clock::now();
  // Taken now because `exprs` is moved into the tokenizer at the end.
  const auto count = static_cast<std::uint32_t>(exprs.size());
  // An explicit choice of the caller wins; without one the lexer's own setting decides.
  const bool adaptive_on = adaptive.has_value() ? *adaptive : automata::lexer::lexer_adaptive_enabled();
  DFA dfa = automata::lexer::partitioned_build(exprs, labels, partition_ids, adaptive_on, compile_arena_of_caller());
  // Must come before the tokenizer takes the DFA. The counts in the profile line below therefore
  // include the copied start state.
  keep_start_unreached(dfa);
  if (detail) {
    platform::profile_line("tokenizer", "partitioned_build_done terminals=" + std::to_string(count) +
                                            " partitions=" + std::to_string(partition_count(partition_ids)) +
                                            " elapsed_ms=" + platform::format_ms(milliseconds_since(start)) +
                                            " final_states=" + std::to_string(dfa.state_count()) +
                                            " final_transitions=" + std::to_string(dfa.transition_count()));
  }
  // The expressions were only lent to the build above; here they move into a shared read-only
  // vector that the tokenizer receives.
  return Tokenizer(std::move(dfa), std::make_shared<const std::vector<Expr>>(std::move(exprs)), count);
}

}  // namespace

Tokenizer build_tokenizer_from_partitions(std::vector<Expr> exprs, std::vector<std::string> labels,
                                          std::vector<std::uint32_t> partition_ids, LexerAdaptive adaptive) {
  return build_from_partitions(std::move(exprs), std::move(labels), std::move(partition_ids), adaptive);
}

Tokenizer build_tokenizer(const grammar::GrammarDef& grammar) {
  const bool timing = platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_TIMING");
  const bool detail = platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_DETAIL") ||
                      platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_TRACE");
  const Clock::time_point start = Clock::now();
  std::vector<Expr> exprs = factored_terminal_exprs(grammar);
  if (timing) {
    platform::profile_line("tokenizer", "factor_terminals terminals=" + std::to_string(exprs.size()) +
                                            " elapsed_ms=" + platform::format_ms(milliseconds_since(start)));
  }
  // Filled only under `detail`, the same flag that guards the dereference further down.
  std::optional<std::vector<std::string>> labels;
  if (detail) {
    labels = terminal_labels(grammar);
    platform::profile_line("tokenizer", "terminals=" + std::to_string(labels->size()));
  }
  const bool singletons = platform::strict_bool_setting(kLexerSingletonsVariable, false);
  std::vector<std::uint32_t> ids = assign_lexer_partition_ids(static_cast<std::uint32_t>(exprs.size()),
                                                              grammar.lexer_partitions, singletons);
  if (detail) {
    for (const std::string& line : lexer_partition_detail_lines(grammar, *labels, ids)) {
      platform::profile_line("tokenizer", line);
    }
  }
  // The empty adaptive value leaves that choice to the lexer setting.
  return build_from_partitions(std::move(exprs), std::move(labels), std::move(ids), std::nullopt);
}

// Takes partitioning and the adaptive choice from the caller instead of from settings, and passes
// no labels.
Tokenizer build_tokenizer_explicit(const grammar::GrammarDef& grammar, bool singletons, LexerAdaptive adaptive) {
  std::vector<Expr> exprs = factored_terminal_exprs(grammar);
  std::vector<std::uint32_t> ids = assign_lexer_partition_ids(static_cast<std::uint32_t>(exprs.size()),
                                                              grammar.lexer_partitions, singletons);
  return build_from_partitions(std::move(exprs), std::nullopt, std::move(ids), adaptive);
}

// When the singleton rule applies, both choices are fixed here: singleton partitions on, adaptive
// off. Otherwise the ordinary build reads its settings itself. The rule sees the terminal count
// and whether the two variables are present, not their values.
Tokenizer build_dynamic_tokenizer(const grammar::GrammarDef& grammar) {
  if (dynamic_tokenizer_uses_singletons(static_cast<std::uint32_t>(grammar.terminals.size()),
                                        platform::presence_flag_setting(kLexerSingletonsVariable),
                                        platform::presence_flag_setting(kLexerAdaptiveVariable))) {
    return build_tokenizer_explicit(grammar, true, false);
  }
  return build_tokenizer(grammar);
}

}  // namespace quarvel::compiler::pipeline
