#include "compiler/pipeline/dynamic_compile.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "platform/flat_hash.hpp"
#include <tbb/task_group.h>

#include "compiler/glr/table/glr_table.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/grammar/terminal_passes.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "compiler/pipeline/preconditions.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using Clock = CompileClock;

// True when the start nonterminal derives no text but the empty one: no
// rule reachable from it holds a terminal. Worklist over the users of each
// nonterminal, linear in the grammar.
bool derives_only_empty_text(const grammar::GrammarDef& grammar) {
  platform::FlatHashMap<std::uint32_t, std::vector<std::uint32_t>> users;
  std::vector<std::uint32_t> growing;
  platform::FlatHashSet<std::uint32_t> grows;
  for (const grammar::Rule& rule : grammar.rules) {
    for (const grammar::Symbol& symbol : rule.rhs) {
      if (symbol.is_terminal()) {
        if (grows.insert(rule.lhs).second) growing.push_back(rule.lhs);
      } else if (symbol.is_nonterminal()) {
        users[symbol.id].push_back(rule.lhs);
      }
    }
  }
  while (!growing.empty()) {
    const std::uint32_t id = growing.back();
    growing.pop_back();
    auto found = users.find(id);
    if (found == users.end()) continue;
    for (std::uint32_t user : found->second) {
      if (grows.insert(user).second) growing.push_back(user);
    }
  }
  return !grows.contains(grammar.start);
}

// The tables need a text of at least one terminal; a grammar of the empty
// text alone (an empty rule body, with no end token to close it) is refused
// here rather than reaching them as a degenerate rule set.
void require_some_terminal(const grammar::GrammarDef& grammar) {
  if (!derives_only_empty_text(grammar)) return;
  auto named = grammar.nonterminal_names.find(grammar.start);
  const std::string name =
      named != grammar.nonterminal_names.end() ? named->second : "N" + std::to_string(grammar.start);
  throw ConstraintError::compilation("the grammar accepts only the empty text: start rule " + name +
                                     " has only the empty production");
}

// Whether the start derives the empty text, terminals whose language holds
// it counting as empty: a worklist over rules with a count of symbols not yet
// known to be empty, so the cost is linear in the grammar.
bool start_derives_empty(const grammar::GrammarDef& grammar) {
  const grammar_transforms::TerminalIdSet empty_terminals =
      grammar_transforms::nullable_terminals_for_grammar(grammar.terminals);
  std::vector<std::uint32_t> open(grammar.rules.size(), 0);
  platform::FlatHashMap<std::uint32_t, std::vector<std::uint32_t>> uses;
  platform::FlatHashSet<std::uint32_t> empty;
  std::vector<std::uint32_t> work;
  auto found = [&](std::uint32_t nonterminal) {
    if (empty.insert(nonterminal).second) work.push_back(nonterminal);
  };
  for (std::size_t r = 0; r < grammar.rules.size(); ++r) {
    const grammar::Rule& rule = grammar.rules[r];
    const bool blocked = std::any_of(rule.rhs.begin(), rule.rhs.end(), [&](const grammar::Symbol& s) {
      return s.is_terminal() && !empty_terminals.contains(s.id);
    });
    if (blocked) continue;
    for (const grammar::Symbol& s : rule.rhs) {
      if (!s.is_nonterminal()) continue;
      ++open[r];
      uses[s.id].push_back(static_cast<std::uint32_t>(r));
    }
    if (open[r] == 0) found(rule.lhs);
  }
  while (!work.empty()) {
    const std::uint32_t n = work.back();
    work.pop_back();
    auto it = uses.find(n);
    if (it == uses.end()) continue;
    for (std::uint32_t r : it->second)
      if (--open[r] == 0) found(grammar.rules[r].lhs);
  }
  return empty.contains(grammar.start);
}

// The initial row accepts at the end of input, beside whatever it already
// does there, so that the empty text reads as complete.
void accept_empty_text(glr::GLRTable& table) {
  using glr::Action;
  if (table.action_rows.empty()) return;
  glr::ActionRow& row = table.action_rows[0];
  if (!row.is_sparse()) {
    glr::ActionMap map;
    glr::for_each_row_action(row, [&](std::uint32_t t, const Action& a) { map.insert(t, a); });
    row.kind = glr::ActionRow::Sparse{std::move(map)};
  }
  glr::ActionMap& map = std::get<glr::ActionRow::Sparse>(row.kind).map;
  Action cell{Action::Accept{}};
  if (const Action* old = map.find(glr::END_OF_INPUT)) {
    if (const auto* reduce = std::get_if<Action::Reduce>(&old->kind)) {
      cell = Action{Action::Split{std::nullopt, {glr::ReducePair{reduce->nonterminal, reduce->pop}}, true}};
    } else if (const auto* split = std::get_if<Action::Split>(&old->kind)) {
      Action::Split accepting = *split;
      accepting.accept = true;
      cell = Action{std::move(accepting)};
    } else if (!std::holds_alternative<Action::Accept>(old->kind)) {
      internal_stop("dynamic compile: the initial row shifts at the end of input");
    }
  }
  map.insert(glr::END_OF_INPUT, std::move(cell));
  if (!table.advance_rows.empty()) glr::rebuild_advance_rows(table);
}

}  // namespace

std::vector<SpecialTokenTerminal> special_token_terminals(const grammar::GrammarDef& grammar) {
  std::vector<SpecialTokenTerminal> pairs;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* special = std::get_if<grammar::Terminal::SpecialToken>(&terminal.kind)) {
      pairs.push_back({special->id, special->token_id});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const SpecialTokenTerminal& a, const SpecialTokenTerminal& b) {
    return a.token_id != b.token_id ? a.token_id < b.token_id : a.terminal_id < b.terminal_id;
  });
  return pairs;
}

void require_grammar_preconditions(const glr::AnalyzedGrammar& grammar) {
  if (std::optional<std::string> violations = check_grammar_preconditions(grammar)) {
    internal_stop(GRAMMAR_PRECONDITION_STOP_PREFIX + *violations);
  }
}

DynamicCompileArtifacts run_dynamic_compile(const grammar::GrammarDef& grammar,
                                            std::shared_ptr<const ds::Vocab> vocab,
                                            glr::TableConstruction table_variant,
                                            const DynamicCompileContext& context) {
  const Clock::time_point analysis_start = Clock::now();
  glr::AnalyzedGrammar analyzed = glr::analyze_grammar(grammar);
  require_grammar_preconditions(analyzed);
  const double analysis_ms = milliseconds_since(analysis_start);

  // Tokenizer here, table on whichever worker takes it; both only read.
  std::optional<glr::GLRTable> table;
  double table_ms = 0;
  tbb::task_arena* arena = compile_arena_of_caller();
  tbb::task_group sides;
  sides.run([&] {
    const Clock::time_point start = Clock::now();
    table = glr::glr_table(analyzed, static_cast<std::uint8_t>(table_variant), arena);
    table_ms = milliseconds_since(start);
  });
  std::optional<automata::lexer::Tokenizer> tokenizer;
  double tokenizer_ms = 0;
  std::exception_ptr tokenizer_stop;
  try {
    const Clock::time_point start = Clock::now();
    tokenizer = build_dynamic_tokenizer(grammar);
    automata::lexer::init_tokenizer(*tokenizer);
    tokenizer_ms = milliseconds_since(start);
  } catch (...) {
    tokenizer_stop = std::current_exception();
  }
  if (tokenizer_stop) {
    try {
      sides.wait();
    } catch (...) {
    }
    std::rethrow_exception(tokenizer_stop);
  }
  platform::wait_all(sides);
  if (!table) internal_stop("dynamic compile: the table side produced no table");
  if (context.start_derives_empty) accept_empty_text(*table);

  const Clock::time_point finalize_start = Clock::now();
  DynamicCompileArtifacts artifacts{std::move(*table),
                                    analyzed.terminal_names,
                                    std::move(*tokenizer),
                                    grammar.ignore_terminal,
                                    special_token_terminals(grammar),
                                    std::move(vocab)};
  if (context.summary && context.run_start) {
    const double finalize_ms = milliseconds_since(finalize_start);
    const double total_ms = milliseconds_since(*context.run_start);
    using platform::format_ms;
    platform::profile_line(
        "dynamic_compile",
        "prepare_ms=" + format_ms(context.prepare_ms) + " analysis_ms=" + format_ms(analysis_ms) +
            " tokenizer_ms=" + format_ms(tokenizer_ms) + " table_ms=" + format_ms(table_ms) +
            " finalize_ms=" + format_ms(finalize_ms) +
            " parallel_core_wall_ms=" + format_ms(std::max(tokenizer_ms, table_ms)) + " total_ms=" + format_ms(total_ms));
  }
  return artifacts;
}

DynamicCompileArtifacts compile_dynamic_grammar_def(grammar::GrammarDef grammar,
                                                    std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant) {
  DynamicCompileContext context;
  context.summary = env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY");
  Clock::time_point prepare_start{};
  if (context.summary) {
    context.run_start = Clock::now();
    prepare_start = Clock::now();
  }
  require_some_terminal(grammar);
  context.start_derives_empty = start_derives_empty(grammar);
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  if (context.summary) context.prepare_ms = milliseconds_since(prepare_start);
  return run_on_compile_pool(
      [&] { return run_dynamic_compile(transformed, std::move(vocab), table_variant, context); });
}

DynamicCompileArtifacts compile_dynamic_from_source(std::string_view source, std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant,
                                                    const grammar::pipeline::NamedParseFn& parse,
                                                    const grammar::pipeline::NamedTransformFn& transform,
                                                    std::span<const std::uint32_t> end_token_ids) {
  grammar::GrammarDef lowered = grammar::pipeline::lower_factored_named_grammar(source, parse, transform, end_token_ids);
  return compile_dynamic_grammar_def(std::move(lowered), std::move(vocab), table_variant);
}

}  // namespace quarvel::compiler::pipeline
