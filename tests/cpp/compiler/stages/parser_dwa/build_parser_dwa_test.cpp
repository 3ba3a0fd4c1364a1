#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/lark/source_formats.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::parser_dwa {
namespace {

using automata::testing::ScopedEnv;
using namespace testing;

// A compiled grammar with its templates, probe stacks, token words and the
// tokens the reference advance commits on each probe stack.
struct Case {
  std::string name;
  glr::GLRTable table;
  CommitTemplateSet templates;
  std::vector<Stack> stacks;
  std::vector<TokenWord> words;
  std::vector<Mask> expected;
  // The L1 family's terminal automaton over the small byte vocabulary.
  std::optional<TerminalAutomaton> l1;
};

std::optional<std::uint32_t> terminal_named(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  for (std::uint32_t t = 0; t < names.size(); ++t)
    for (const std::string& w : wanted)
      if (names[t] == w) return t;
  return std::nullopt;
}

Case make_case(const CorpusGrammar& g, unsigned seed, glr::TableConstruction construction) {
  auto artifacts = pipeline::compile_dynamic_from_source(g.text, stages::testing::small_byte_vocab(), construction,
                                                         g.format.parse, g.format.transform, {});
  Case c{std::string(g.name) + " (" + std::string(glr::construction_name(construction)) + ")",
         std::move(artifacts.table), {}, {}, {}, {}, {}};
  c.templates = templates_task(c.table, c.table.num_terminals).dfas;
  c.stacks = stages::testing::reachable_stacks(c.table, 90, 7);
  std::vector<std::vector<std::uint32_t>> extra;
  const auto& names = artifacts.terminal_display_names;
  auto open = terminal_named(names, {"\"[\"", "[", "LSQB", "\"(\"", "("});
  auto close = terminal_named(names, {"\"]\"", "]", "RSQB", "\")\"", ")"});
  if (open && close)  // pushes and pops within one token
    extra = {{*open, *open}, {*open, *close}, {*open, *open, *close}, {*open, *open, *close, *close}};
  c.words = token_words(c.table, c.stacks, seed, extra);
  const auto vocab = stages::testing::small_byte_vocab();
  const std::vector<std::uint8_t> relevant(c.table.num_terminals, 1);
  id_map_and_terminal_dwa::l1::get_or_build_ordered_vocab(*vocab);
  auto l1 = id_map_and_terminal_dwa::l1::build_l1(
      "l1", artifacts.tokenizer.dfa(), *vocab, c.table.num_terminals, relevant,
      std::make_shared<const std::vector<std::uint32_t>>(
          id_map_and_terminal_dwa::l1::build_dense_transition_table(artifacts.tokenizer.dfa())),
      nullptr, nullptr);
  if (l1) c.l1 = std::move(l1->automaton);
  for (const Stack& s : c.stacks) c.expected.push_back(committable(c.table, c.words, s));
  return c;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    unsigned seed = 7;
    // Merged lookaheads only matter where a row cell can stand for a
    // terminal that no stack with that top shifts.
    for (const CorpusGrammar& g : corpus_grammars()) {
      out.push_back(make_case(g, seed++, glr::TableConstruction::LegacyRowBisim));
      if (g.name == std::string("demo json") || g.name == std::string("merged lookaheads"))
        out.push_back(make_case(g, seed++, glr::TableConstruction::Lalr));
    }
    return out;
  }();
  return all;
}

std::string stack_text(const Stack& s) {
  std::string out = "[";
  for (std::uint32_t v : s) out += std::to_string(v) + " ";
  return out + "]";
}

// Every probe stack gets exactly the committable tokens among `within`.
void expect_oracle(const Case& c, const Dwa& dwa, const std::string& what, const Mask& within = Mask::all()) {
  for (std::size_t i = 0; i < c.stacks.size(); ++i) {
    const Mask got = dwa_allowed(dwa, c.stacks[i]);
    if (got == (c.expected[i] & within)) continue;
    ADD_FAILURE() << c.name << " / " << what << ": stack " << stack_text(c.stacks[i]) << "\n  dwa allows  "
                  << mask_text(got) << "\n  committable " << mask_text(c.expected[i] & within);
    return;
  }
}

using id_map_and_terminal_dwa::terminal_automaton_from_dwa;
using id_map_and_terminal_dwa::terminal_automaton_from_nwa;

// The words of a case as a terminal automaton in each of the three forms.
std::vector<std::pair<const char*, TerminalAutomaton>> forms_of(const std::vector<TokenWord>& words) {
  return {{"dwa", terminal_automaton_from_dwa(trie_dwa(words))},
          {"token-deterministic nwa",
           terminal_automaton_from_nwa(trie_nwa(words), TerminalAutomatonKind::TokenDeterministicNwa)},
          {"general nwa", terminal_automaton_from_nwa(chain_nwa(words), TerminalAutomatonKind::Nwa)}};
}

TEST(ParserDwa, OracleOnCompiledGrammarsInAllThreeForms) {
  for (const Case& c : cases()) {
    for (const auto& [form, view] : forms_of(c.words))
      for (bool run_out : {false, true}) {
        const Dwa dwa = build_parser_dwa(c.table, c.table.num_terminals, view, c.templates, run_out);
        expect_oracle(c, dwa, std::string(form) + (run_out ? " run-out" : ""));
      }
  }
}

// The L1 builder's automaton, read word by word with its own weights.
TEST(ParserDwa, OracleOnTheL1FamilyOfTheSmallVocabulary) {
  std::size_t built = 0;
  for (const Case& c : cases()) {
    if (!c.l1) continue;
    ++built;
    const auto words = automaton_words(*c.l1, 4);
    std::vector<Weight> expected;
    for (const Stack& s : c.stacks) expected.push_back(committable_weight(c.table, words, s));
    for (bool run_out : {false, true}) {
      const Dwa dwa = build_parser_dwa(c.table, c.table.num_terminals, *c.l1, c.templates, run_out);
      for (std::size_t i = 0; i < c.stacks.size(); ++i)
        if (!ds::weight_eq(dwa_allowed_weight(dwa, c.stacks[i]), expected[i])) {
          ADD_FAILURE() << c.name << (run_out ? " run-out" : "") << ": stack " << stack_text(c.stacks[i]);
          break;
        }
    }
  }
  EXPECT_GT(built, 0u);
}

// Tokens of one terminal each are what guaranteed reads certify.
TEST(ParserDwa, OracleWithOneTerminalTokensOnly) {
  for (const Case& c : cases()) {
    const std::vector<TokenWord> singles(c.words.begin(), c.words.begin() + c.table.num_terminals);
    Mask within;
    for (const TokenWord& w : singles) within = within | Mask::token(w.tsid, w.token);
    for (const auto& [form, view] : forms_of(singles))
      expect_oracle(c, build_parser_dwa(c.table, c.table.num_terminals, view, c.templates, true), form, within);
  }
}

// Each terminal alone as a family: a state whose few labels all lead to
// the same guaranteed read must not come to allow other top values.
TEST(ParserDwa, OracleWithEachTerminalAlone) {
  for (const Case& c : cases())
    for (std::uint32_t t = 0; t < c.table.num_terminals; ++t) {
      const std::vector<TokenWord> alone{{0, 0, {t}}};
      Case one = c;
      one.expected.clear();
      for (const Stack& s : one.stacks) one.expected.push_back(committable(one.table, alone, s));
      for (bool run_out : {false, true})
        expect_oracle(one,
                      build_parser_dwa(c.table, c.table.num_terminals, terminal_automaton_from_dwa(trie_dwa(alone)),
                                       c.templates, run_out),
                      "terminal " + std::to_string(t) + (run_out ? " run-out" : ""), Mask::token(0, 0));
    }
}

// Not only the stacks the parser reaches: every stack of one or two values
// over the states of the small tables, standing on the start state as every
// parser stack does. No commit takes the start state away, and the automaton
// counts on it: a stack shift's pop of an entry that nothing reads is taken
// without reading it, so on a bare [s] whose stack shift pops two entries
// the automaton allows what the commit cannot do.
TEST(ParserDwa, OracleOnEveryShallowStackOfTheSmallTables) {
  for (const Case& reachable : cases()) {
    if (reachable.table.num_states > 40) continue;
    Case c = reachable;
    c.stacks = {{0}};
    for (Stack s : stages::testing::all_stacks(c.table.num_states, 2)) {
      s.insert(s.begin(), 0);
      c.stacks.push_back(std::move(s));
    }
    c.expected.clear();
    for (const Stack& s : c.stacks) c.expected.push_back(committable(c.table, c.words, s));
    for (const auto& [form, view] : forms_of(c.words))
      for (bool run_out : {false, true})
        expect_oracle(c, build_parser_dwa(c.table, c.table.num_terminals, view, c.templates, run_out),
                      std::string(form) + (run_out ? " run-out" : ""));
  }
}

// What the automaton counts on for the stacks above: on every stack the
// parser reaches, every commit leaves the start state at the bottom, so no
// stack shift pops an entry that is not there.
TEST(ParserDwa, CommitsKeepTheStartStateAtTheBottom) {
  for (const Case& c : cases())
    for (const Stack& s : c.stacks)
      for (std::uint32_t t = 0; t < c.table.num_terminals; ++t)
        for (const Stack& after : stages::testing::table_effects(c.table, s, t))
          ASSERT_TRUE(!after.empty() && after.front() == 0) << c.name << ": " << stack_text(s) << " on " << t;
}

Dwa build_dwa_form(const Case& c, bool run_out) {
  return build_parser_dwa(c.table, c.table.num_terminals, terminal_automaton_from_dwa(trie_dwa(c.words)), c.templates,
                          run_out);
}

// Checks, minimization, lazy bundles, bundle minimization and the pool size
// change nothing of the weighted language.
TEST(ParserDwa, SwitchesAndThreadCountsGiveEquivalentAutomata) {
  for (const Case& c : cases()) {
    if (c.name != "demo json (LegacyRowBisim)" && c.name != "ambiguous sums (LegacyRowBisim)") continue;
    const Dwa plain = build_dwa_form(c, true);
    ASSERT_TRUE(automata::dwa_is_acyclic(plain));
    auto expect_same = [&](const Dwa& got, const std::string& what) {
      std::vector<automata::Label> labels = listed_labels(plain);
      for (automata::Label l : listed_labels(got)) labels.push_back(l);
      EXPECT_EQ(automata::weighted_u32::exact_dwa_equivalence(with_default_labels_listed(got, labels),
                                                              with_default_labels_listed(plain, labels)),
                std::nullopt)
          << c.name << " " << what;
      expect_oracle(c, got, what);
    };
    const std::pair<const char*, const char*> variants[] = {
        {"QUARVEL_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "0"},
        {"QUARVEL_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "0"},
        {"QUARVEL_VALIDATE_INTERNED_FINAL_GROUPS", "0"},
        {"QUARVEL_SKIP_PARSER_DWA_MINIMIZE", " 0 "},
        {"QUARVEL_MINIMIZE_TEMPLATE_BUNDLES", "1"},
        {"QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "1"},
    };
    for (const auto& [name, value] : variants) {
      ScopedEnv env(name, value);
      ::testing::internal::CaptureStderr();
      const Dwa got = build_dwa_form(c, true);
      ::testing::internal::GetCapturedStderr();
      expect_same(got, name);
      if (std::string(name) == "QUARVEL_SKIP_PARSER_DWA_MINIMIZE") EXPECT_LT(got.states.size(), plain.states.size());
    }
    std::vector<Dwa> by_pool;
    for (unsigned threads : {1u, 8u}) {
      pipeline::WorkerPool pool("", threads);
      ScopedEnv check("QUARVEL_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "");
      by_pool.push_back(pool.run([&] { return build_dwa_form(c, true); }));
      expect_same(by_pool.back(), std::to_string(threads) + " threads");
    }
    // Not only equivalent: the same states, numbers and moves.
    ASSERT_EQ(by_pool[0].states.size(), by_pool[1].states.size());
    for (std::size_t s = 0; s < by_pool[0].states.size(); ++s) {
      const auto& a = by_pool[0].states[s];
      const auto& b = by_pool[1].states[s];
      ASSERT_EQ(a.transitions.size(), b.transitions.size()) << s;
      for (auto x = a.transitions.begin(), y = b.transitions.begin(); x != a.transitions.end(); ++x, ++y) {
        EXPECT_EQ(x->first, y->first);
        EXPECT_EQ(x->second.target, y->second.target);
        EXPECT_TRUE(ds::weight_eq(x->second.weight, y->second.weight));
      }
      EXPECT_EQ(a.final_weight.has_value(), b.final_weight.has_value());
    }
  }
}

// The collapse of a run of n commits of one terminal: the chain's parser DWA
// allows every token exactly where n commits of the terminal succeed.
TEST(ParserDwa, TerminalRunChainAllowsExactlyWhereTheRunCommits) {
  const Case& c = cases()[0];
  for (std::uint32_t t = 0; t < c.table.num_terminals; ++t)
    for (std::uint32_t n : {1u, 2u}) {
      const Dwa dwa = build_parser_dwa(c.table, c.table.num_terminals, terminal_automaton_from_dwa(terminal_run_chain(t, n)),
                                       c.templates, false);
      const std::vector<TokenWord> run{{0, 0, std::vector<std::uint32_t>(n, t)}};
      for (const Stack& s : c.stacks) {
        const bool commits = committable(c.table, run, s).any();
        EXPECT_EQ(dwa_allowed(dwa, s), commits ? Mask::all() : Mask{}) << t << " x" << n << " " << stack_text(s);
      }
    }
}

}  // namespace
}  // namespace quarvel::compiler::stages::parser_dwa
