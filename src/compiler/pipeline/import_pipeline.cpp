/*
 * Carries one grammar from source text to a compiled record. The qvel entry unpacks its format
 * into compile_from_source, which lowers the text to a GrammarDef and hands it to the driver.
 * Lowering passes a single NamedGrammar from step to step; the end-token rule is added last, so
 * neither factoring nor the transform sees it. The profile switch also selects the driver call:
 * the prepared route returns the timings that the summary needs, the other returns just the
 * record.
 */
#include "compiler/pipeline/import_pipeline.hpp"

#include <chrono>
#include <set>

#include "grammar/ast_lower.hpp"
#include "grammar/factoring.hpp"
#include "grammar/language_check.hpp"
#include "grammar/qvel_parser.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {

using namespace grammar;

namespace {

constexpr std::string_view kProfileSwitch = "QUARVEL_PROFILE_COMPILE_SUMMARY";
constexpr std::string_view kStartRuleBase = "__quarvel_start_with_end_token";

using Clock = std::chrono::steady_clock;

using platform::ms_since;

// One profile phase: the start line when the switch is on, the end line only
// when `close` is reached (a failing phase prints none).
class Phase {
 public:
  // The name is kept as a view, so the text passed in must outlive the phase; the callers here
  // pass literals. The switch is read once per phase and remembered in timed_, so a change in
  // between cannot produce an end line without its start line.
  explicit Phase(std::string_view name) : name_(name) {
    if (env_flag(kProfileSwitch)) {
      platform::profile_line("import-phase-start", "name=" + std::string(name_));
      start_ = Clock::now();
      timed_ = true;
    }
  }
  void close() {
    if (!timed_) return;
    // Cleared before printing, which makes a second close a no-op. Lowering relies on this when
    // its catch block closes phases that may already be closed.
    timed_ = false;
    platform::profile_line("import-phase-end",
                           "name=" + std::string(name_) + " elapsed_ms=" + platform::format_ms(ms_since(start_)));
  }

 private:
  std::string_view name_;
  Clock::time_point start_{};
  bool timed_ = false;
};

bool has_rule_named(const NamedGrammar& grammar, const std::string& name) {
  for (const auto& rule : grammar.rules) {
    if (rule.name == name) return true;
  }
  return false;
}

}  // namespace

std::vector<GrammarExpr> end_token_exprs(const std::vector<std::uint32_t>& ascending_ids) {
  std::vector<GrammarExpr> out;
  out.reserve(ascending_ids.size());
  for (auto id : ascending_ids) out.push_back(special_token_expr(id));
  return out;
}

// The set sorts the ids and drops duplicates, so {5, 3, 5} becomes a choice of 3 and 5. With no
// ids the grammar stays untouched. The old start rule remains in place and is referenced by the
// new one.
void add_end_token_start_rule(NamedGrammar& grammar, std::span<const std::uint32_t> end_token_ids) {
  std::set<std::uint32_t> unique(end_token_ids.begin(), end_token_ids.end());
  if (unique.empty()) return;
  std::string name(kStartRuleBase);
  // Tries the base name, then the base with _2, _3 and so on until no rule has it, so a grammar
  // that already uses the name keeps its own rule.
  for (std::uint64_t counter = 2; has_rule_named(grammar, name); ++counter) {
    name = std::string(kStartRuleBase) + "_" + std::to_string(counter);
  }
  auto ends = end_token_exprs(std::vector<std::uint32_t>(unique.begin(), unique.end()));
  GrammarExpr end = ends.size() == 1 ? std::move(ends.front()) : choice_expr(std::move(ends));
  // The reference must be built while grammar.start still names the old start; setting the new
  // name first would make the rule refer to itself.
  NamedRule rule{name, seq_expr({ref_expr(grammar.start), std::move(end)}), false, false};
  grammar.rules.push_back(std::move(rule));
  grammar.start = std::move(name);
}

GrammarDef lower_factored_named_grammar(std::string_view source, const NamedParseFn& parse,
                                        const NamedTransformFn& transform,
                                        std::span<const std::uint32_t> end_token_ids) {
  Phase whole("lower_factored_named_grammar");
  grammar::RegexExprCacheScope regexes;
  Phase parse_phase("parse_named");
  NamedGrammar grammar = parse(source);
  parse_phase.close();

  Phase factor_phase("factor_named_grammar");
  grammar = factor_named_grammar(std::move(grammar));
  factor_phase.close();

  if (transform) {
    // Lives inside the branch, so a format without a transform prints no lines for this phase.
    Phase transform_phase("transform_named_grammar");
    transform(grammar);
    transform_phase.close();
  }

  add_end_token_start_rule(grammar, end_token_ids);

  // ast_lower and the enclosing phase close whatever the outcome.
  Phase lower_phase("ast_lower");
  // The empty-language error thrown inside this block takes the same path as a failure of
  // ast_lower: both phases are closed and the exception goes on unchanged.
  try {
    GrammarDef def = ast_lower(grammar);
    // A grammar that derives nothing would compile into a state whose first
    // mask is empty and whose end is never allowed: refused here, on both
    // roads, like an unsatisfiable number range.
    if (!start_derives_text(def)) throw ConstraintError::compilation(EMPTY_LANGUAGE_ERROR);
    lower_phase.close();
    whole.close();
    return def;
  } catch (...) {
    lower_phase.close();
    whole.close();
    throw;
  }
}

CompileDriver::Record compile_from_source(std::string_view source, std::shared_ptr<const ds::Vocab> vocab,
                                          std::string_view format_name, TableConstruction table_construction,
                                          const NamedParseFn& parse, const NamedTransformFn& transform,
                                          std::span<const std::uint32_t> end_token_ids,
                                          const CompileDriver& driver) {
  Phase whole("compile_from_source");
  CompileDriver::Record record;
  if (env_flag(kProfileSwitch)) {
    // Taken just before lowering, so import_ms covers parsing up to the empty-language check and
    // excludes the driver's compile.
    auto start = Clock::now();
    GrammarDef def = lower_factored_named_grammar(source, parse, transform, end_token_ids);
    double import_ms = ms_since(start);
    auto prepared = driver.prepare_and_compile(std::move(def), std::move(vocab), table_construction);
    driver.print_compile_summary(format_name, true, import_ms, prepared.timings);
    record = std::move(prepared.record);
  } else {
    GrammarDef def = lower_factored_named_grammar(source, parse, transform, end_token_ids);
    record = driver.compile_grammar_def(std::move(def), std::move(vocab), table_construction);
  }
  whole.close();
  return record;
}

SourceFormat qvel_source_format() {
  // The empty braces give an empty std::function, which lowering tests before it calls the
  // transform.
  return {"qvel", [](std::string_view text) { return parse_qvel(text); }, {},
          TableConstruction::ExperimentalCoreMerged};
}

CompileDriver::Record constraint_from_qvel_grammar(std::string_view qvel_source,
                                                   std::shared_ptr<const ds::Vocab> vocab,
                                                   std::span<const std::uint32_t> end_token_ids,
                                                   const CompileDriver& driver) {
  // Kept in a local because compile_from_source receives the name as a view and the callbacks by
  // reference; all of them must live until it returns.
  SourceFormat format = qvel_source_format();
  return compile_from_source(qvel_source, std::move(vocab), format.name, format.table_construction, format.parse,
                             format.transform, end_token_ids, driver);
}

}  // namespace quarvel::compiler::pipeline
