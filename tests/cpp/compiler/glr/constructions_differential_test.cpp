// Every construction mode must recognise exactly the grammar's language (an
// Earley oracle over all short strings) and give the same table whatever the
// size of the compile pool.
#include <gtest/gtest.h>

#include <set>

#include <tbb/task_arena.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "glr_test_support.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::glr {
namespace {

using testing::make_grammar;
using quarvel::test_support::ScopedEnv;

struct CorpusGrammar {
  const char* name;
  std::uint32_t num_terminals;
  std::vector<std::string> rules;
  char start = 'S';
};

const std::vector<CorpusGrammar>& corpus() {
  static const std::vector<CorpusGrammar> grammars = {
      {"sequence", 3, {"S -> a b c"}},
      {"ambiguous sum", 2, {"E -> E a E", "E -> b"}, 'E'},
      {"accept beside empty", 2, {"S -> S A", "A ->", "S -> b"}},
      {"nullable tail", 3, {"S -> A B", "A -> a", "B ->", "B -> c"}},
      {"even palindromes", 2, {"S -> a S a", "S -> b S b", "S ->"}},
      {"dangling else", 3, {"S -> a S", "S -> a S b S", "S -> c"}},
      {"lalr not slr", 3, {"S -> L a R", "S -> R", "L -> b R", "L -> c", "R -> L"}},
      {"lr1 not lalr", 5, {"S -> a A d", "S -> b B d", "S -> a B e", "S -> b A e", "A -> c", "B -> c"}},
      {"hidden left recursion", 2, {"S -> A S b", "S -> a", "A ->"}},
      {"unit cycle", 2, {"S -> A", "A -> B", "A -> a", "B -> A", "B -> b"}},
      {"expressions", 4, {"E -> E a T", "E -> T", "T -> T b F", "T -> F", "F -> c E d", "F -> c"}, 'E'},
      {"infinitely ambiguous", 1, {"S -> S S", "S -> a", "S ->"}},
      {"identical rules", 1, {"S -> a", "S -> a"}},
      {"nullable start", 1, {"S ->", "S -> a S"}},
      {"no rules", 1, {}, 'A'},
      {"unreachable rules", 2, {"S -> a", "U -> b U", "U -> b"}},
      {"right recursion with empty", 2, {"S -> a S", "S -> B", "B -> b", "B ->"}},
      {"unit chains", 4, {"E -> T", "T -> F", "F -> P", "P -> a", "P -> b E c", "E -> E d T", "T -> T d F"}, 'E'},
      {"precedence levels", 4,
       {"E -> E a F", "E -> F", "F -> F b G", "F -> G", "G -> c G", "G -> H", "H -> d", "H -> c E"}, 'E'},
  };
  return grammars;
}

constexpr std::uint8_t MODE_BYTES[] = {0, 1, 2};

TEST(GlrConstructionsTest, EveryModeAcceptsExactlyTheGrammarsLanguage) {
  // These tables must hold inlined cells: the pass runs by default.
  ScopedEnv inlining_default("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", std::nullopt);
  for (const CorpusGrammar& c : corpus()) {
    const grammar::GrammarDef def = make_grammar(c.num_terminals, c.rules, c.start);
    const AnalyzedGrammar g = analyze_grammar(def);
    const std::size_t max_length = c.num_terminals <= 2 ? 6 : 4;
    const auto strings = testing::all_strings(c.num_terminals, max_length);
    for (std::uint8_t mode : MODE_BYTES) {
      const GLRTable table = glr_table(g, mode);
      table_validate(table, "differential");
      EXPECT_EQ(table.guarded_shift_index.size(), table.num_states);
      for (const auto& input : strings) {
        EXPECT_EQ(testing::table_accepts(table, input), testing::earley_accepts(def, input))
            << c.name << " mode " << int(mode) << " input " << testing::describe(input);
      }
    }
    // The canonical table straight from the item sets recognises the language too.
    const GLRTable canonical = lr1_table(g, lr1_item_sets(g));
    for (const auto& input : strings) {
      EXPECT_EQ(testing::table_accepts(canonical, input), testing::earley_accepts(def, input))
          << c.name << " canonical input " << testing::describe(input);
    }
  }
}

TEST(GlrConstructionsTest, MergingModesShrinkToTheDistinctCores) {
  std::size_t oracle_accepts = 0, oracle_rejects = 0;
  for (const CorpusGrammar& c : corpus()) {
    const grammar::GrammarDef def = make_grammar(c.num_terminals, c.rules, c.start);
    const AnalyzedGrammar g = analyze_grammar(def);
    const LR1Automaton a = lr1_item_sets(g);
    std::set<std::vector<LR1ItemCore>> cores;
    for (const LR1ItemSet& set : a.item_sets) cores.insert(core_key(set));
    // Fresh from the canonical table, the refinement stops at the cores.
    EXPECT_EQ(glr_table(g, 2).num_states, cores.size()) << c.name;
    {
      // With the row merges off, Lalr keeps one state per core.
      ScopedEnv passes_off("QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES", "1");
      EXPECT_EQ(glr_table(g, 1).num_states, cores.size()) << c.name;
      const std::uint32_t legacy = glr_table(g, 0).num_states;
      EXPECT_GE(legacy, cores.size()) << c.name;
      EXPECT_LE(legacy, a.item_sets.size()) << c.name;
    }
    // The row merges only shrink that further.
    EXPECT_LE(glr_table(g, 1).num_states, cores.size()) << c.name;
    EXPECT_LE(glr_table(g, 0).num_states, a.item_sets.size()) << c.name;
    for (const auto& input : testing::all_strings(c.num_terminals, 4)) {
      (testing::earley_accepts(def, input) ? oracle_accepts : oracle_rejects) += 1;
    }
  }
  // The oracle is not vacuous over the corpus.
  EXPECT_GT(oracle_accepts, 40u);
  EXPECT_GT(oracle_rejects, 40u);
}

TEST(GlrConstructionsTest, ConstructionAndPresenceByMode) {
  const AnalyzedGrammar g = analyze_grammar(make_grammar(2, {"E -> E a E", "E -> b"}, 'E'));
  struct Case {
    std::uint8_t byte;
    TableConstruction construction;
    RowPresence presence;
  };
  for (const Case& c : {Case{0, TableConstruction::LegacyRowBisim, RowPresence::Exact},
                        Case{1, TableConstruction::Lalr, RowPresence::Inexact},
                        Case{2, TableConstruction::ExperimentalCoreMerged, RowPresence::Inexact},
                        Case{7, TableConstruction::ExperimentalCoreMerged, RowPresence::Inexact}}) {
    const GLRTable t = glr_table(g, c.byte);
    EXPECT_EQ(t.construction, c.construction) << int(c.byte);
    EXPECT_EQ(t.row_presence, c.presence) << int(c.byte);
    EXPECT_EQ(advance_needs_exact_check(t), c.presence == RowPresence::Inexact);
  }
}

TEST(GlrConstructionsTest, PoolSizeDoesNotChangeStatesOrTables) {
  // These tables must hold inlined cells: the pass runs by default.
  ScopedEnv inlining_default("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", std::nullopt);
  // The inlining time limit depends on the machine's load, not the table.
  ScopedEnv no_time_limit("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", "1000000000");
  tbb::task_arena one(1);
  tbb::task_arena eight(8);
  // A grammar with enough states per generation to spread over workers.
  CorpusGrammar wide{"wide", 6,
                     {"S -> S a T", "S -> T", "T -> T b F", "T -> F", "F -> c S d", "F -> e", "F -> f F",
                      "F -> A e", "A ->", "A -> f"}};
  std::vector<CorpusGrammar> grammars = corpus();
  grammars.push_back(wide);
  for (const CorpusGrammar& c : grammars) {
    const AnalyzedGrammar g = analyze_grammar(make_grammar(c.num_terminals, c.rules, c.start));
    const LR1Automaton a1 = lr1_item_sets(g, &one);
    const LR1Automaton a8 = lr1_item_sets(g, &eight);
    const LR1Automaton sequential = lr1_item_sets(g, nullptr);
    EXPECT_EQ(a1.item_sets, a8.item_sets) << c.name;
    EXPECT_EQ(a1.transitions, a8.transitions) << c.name;
    EXPECT_EQ(sequential.item_sets, a8.item_sets) << c.name;
    for (std::uint8_t mode : MODE_BYTES) {
      const GLRTable pooled = glr_table(g, mode, &eight);
      EXPECT_TRUE(same_table(glr_table(g, mode, &one), pooled)) << c.name << " mode " << int(mode);
      // The Earley oracle above reads tables built without a pool: the pooled
      // ones must be those tables.
      EXPECT_TRUE(same_table(glr_table(g, mode), pooled)) << c.name << " mode " << int(mode);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
