// The certified terminal-run collapse on small bracket and counting
// grammars: which terminals are candidates and get caps, what the rewrite
// makes of a path, and, as the oracle, that the parser effect of the L2P
// automaton (its parser DWA) is the same before and after the rewrite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "compiler/terminal_run_collapse/terminal_run_collapse.hpp"
#include "ds/weight.hpp"
#include "glr/glr_test_support.hpp"

namespace quarvel::compiler::terminal_run_collapse {
namespace {

using automata::Dwa;
using automata::Nwa;
using stages::id_map_and_terminal_dwa::TerminalAutomaton;
using stages::id_map_and_terminal_dwa::TerminalAutomatonKind;

// Terminal numbers in the brackets() rules, where a is '[', b is ']' and c is a plain value.
constexpr std::uint32_t OPEN = 0, CLOSE = 1, X = 2;

// Keeps the grammar, table and templates of one parser together, since the collapse and the oracle
// must both work from the same three.
struct Parser {
  glr::AnalyzedGrammar grammar;
  glr::GLRTable table;
  stages::parser_dwa::CommitTemplateSet templates;
  // The tests hand over terminal paths directly, so no token text is needed and the vocabulary
  // stays empty.
  std::shared_ptr<const ds::Vocab> vocab = ds::Vocab::from_pairs({});
  ParserSide side() const { return ParserSide{table, grammar, templates}; }
};

// '[' values ']' with values a possibly empty list: after '[' another '['
// is always allowed.
std::unique_ptr<Parser> brackets() {
  // The order matters: the table is built from the analyzed grammar, and the templates from the
  // table.
  auto p = std::make_unique<Parser>();
  p->grammar = glr::analyze_grammar(glr::testing::make_grammar(3, {"S -> V", "V -> a b", "V -> a L b", "V -> c", "L -> V", "L -> L V"}));
  p->table = glr::glr_table(p->grammar, 2);
  p->templates = stages::templates_task(p->table, p->table.num_terminals).dfas;
  return p;
}

// Up to six 'a' before one 'b': more copies of 'a' keep changing which
// stacks can take them until none can, from seven on.
std::unique_ptr<Parser> counting() {
  auto p = std::make_unique<Parser>();
  std::vector<std::string> rules;
  // k = 0 gives "S -> b" and k = 2 gives "S -> a a b", seven rules in all. Six copies of 'a' still
  // fit from the start, while seven and eight fit nowhere, so neighbouring run lengths first have
  // equal effects at 7 and 8.
  for (int k = 0; k <= 6; ++k) {
    std::string rule = "S ->";
    for (int i = 0; i < k; ++i) rule += " a";
    rules.push_back(rule + " b");
  }
  p->grammar = glr::analyze_grammar(glr::testing::make_grammar(2, rules));
  p->table = glr::glr_table(p->grammar, 2);
  p->templates = stages::templates_task(p->table, p->table.num_terminals).dfas;
  return p;
}

// An NWA of labelled paths from one start, FULL weights, final at each end;
// label `EPS` in a path is an epsilon edge.
constexpr std::uint32_t EPS = 0xFFFFFFFFu;
// State 0 is the shared start, and the paths share nothing else: two paths with the same first
// label become two targets under that label. The size is thus one state plus one per path entry,
// epsilon entries included.
Nwa paths_nwa(const std::vector<std::vector<std::uint32_t>>& paths) {
  Nwa nwa;
  nwa.states.emplace_back();
  nwa.starts = {0};
  for (const auto& path : paths) {
    automata::StateId at = 0;
    for (std::uint32_t l : path) {
      // The id is taken before the state is added, and states are reached by index because growing
      // the vector may move them.
      const auto next = static_cast<automata::StateId>(nwa.states.size());
      nwa.states.emplace_back();
      if (l == EPS) nwa.states[at].epsilon.push_back({next, ds::full_weight()});
      else nwa.states[at].transitions[l].push_back({next, ds::full_weight()});
      at = next;
    }
    nwa.states[at].final_weight = ds::full_weight();
  }
  return nwa;
}

// Wraps the paths as an artifact of kind Nwa. A rewrite turns the kind into a DWA, so the tests
// can tell from it whether the collapse touched the automaton.
std::optional<MappedArtifact> l2p_of(const std::vector<std::vector<std::uint32_t>>& paths) {
  MappedArtifact a;
  a.automaton = stages::id_map_and_terminal_dwa::terminal_automaton_from_nwa(paths_nwa(paths), TerminalAutomatonKind::Nwa);
  return a;
}

// The oracle: two terminal automata count as equal when the parser DWAs built from them with the
// same table and templates are equivalent.
Dwa parser_effect(const Parser& p, const TerminalAutomaton& a) {
  return stages::parser_dwa::build_parser_dwa(p.table, p.grammar.num_terminals, a, p.templates, false);
}

Dwa path_effect(const Parser& p, const std::vector<std::uint32_t>& path) {
  return parser_effect(p, stages::id_map_and_terminal_dwa::terminal_automaton_from_nwa(paths_nwa({path}),
                                                                                        TerminalAutomatonKind::Nwa));
}

// The equivalence check returns a value when the two differ, so an empty optional means equal.
bool same_effect(const Dwa& a, const Dwa& b) { return !automata::weighted_u32::exact_dwa_equivalence(a, b).has_value(); }

// The words a DWA gives a non-empty final weight, up to `max_len` labels.
std::set<std::vector<std::uint32_t>> words_of(const Dwa& dwa, std::size_t max_len) {
  std::set<std::vector<std::uint32_t>> out;
  std::vector<std::pair<automata::StateId, std::vector<std::uint32_t>>> frontier{{dwa.start_state, {}}};
  while (!frontier.empty()) {
    // Copies the entry, because pop_back destroys it while the loop below still needs the word.
    auto [s, word] = frontier.back();
    frontier.pop_back();
    if (s >= dwa.states.size()) continue;
    const auto& st = dwa.states[s];
    if (st.final_weight && !ds::weight_is_empty(*st.final_weight)) out.insert(word);
    // Comes after the final-weight check, so a word of exactly max_len labels is still recorded
    // but not extended.
    if (word.size() == max_len) continue;
    for (const auto& [l, move] : st.transitions) {
      auto next = word;
      next.push_back(l);
      frontier.emplace_back(move.target, std::move(next));
    }
  }
  return out;
}

std::vector<std::uint32_t> run(std::uint32_t t, std::size_t n) { return std::vector<std::uint32_t>(n, t); }
std::vector<std::uint32_t> cat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Offers only the L2P family, leaving the other two empty, and rewrites l2p in place; callers must
// compute the effect they want to compare with beforehand.
TerminalRunCollapseSummary collapse(const Parser& p, std::optional<MappedArtifact>& l2p) {
  std::optional<MappedArtifact> l1, special;
  return collapse_certified_terminal_runs(l1, l2p, special, p.table, p.grammar, p.templates, *p.vocab);
}

// The fault the cap must not cause: with '[' capped at 1 (one '[' is always
// allowed after another), a token of eight '[' and two ']' fits any value
// position, but the rewrite "[ ] ]" needs an enclosing array.
TEST(TerminalRunCollapseTest, ARunFollowedByAnotherTerminalKeepsItsCopies) {
  auto p = brackets();
  // Shows that the trap is real: for '[' alone, one and two copies have the same effect, which is
  // what would justify a cap of 1.
  ASSERT_TRUE(same_effect(terminal_run_parser_effect(OPEN, 1, p->side()), terminal_run_parser_effect(OPEN, 2, p->side())));
  // Eight '[' and two ']' leave six arrays open, whereas "[ ] ]" closes one more than it opens.
  // The expectation below confirms that the two effects differ.
  const auto token = cat(run(OPEN, 8), run(CLOSE, 2));
  EXPECT_FALSE(same_effect(path_effect(*p, token), path_effect(*p, {OPEN, CLOSE, CLOSE})));

  std::optional<MappedArtifact> l2p = l2p_of({token});
  const Dwa before = parser_effect(*p, l2p->automaton);
  const TerminalRunCollapseSummary s = collapse(*p, l2p);
  // Eight copies are enough to make '[' a candidate, but the ']' after the run denies it a cap, so
  // the automaton must stay an NWA.
  EXPECT_EQ(s.candidates, 1u);
  EXPECT_EQ(s.caps, 0u);
  EXPECT_EQ(l2p->automaton.kind, TerminalAutomatonKind::Nwa);
  EXPECT_TRUE(same_effect(before, parser_effect(*p, l2p->automaton)));
}

// One case of the table below: the input paths, the expected counts and the expected rewrite.
struct Row {
  const char* name;
  bool counting_grammar;
  std::vector<std::vector<std::uint32_t>> paths;
  std::uint64_t candidates;
  std::uint64_t caps;
  // The words of the rewritten automaton; empty when it must stay as it was.
  std::set<std::vector<std::uint32_t>> words;
  const char* setting = nullptr;  // set (to "0") for the row only
};

TEST(TerminalRunCollapseTest, CandidatesCapsAndRewrites) {
  // Seven copies against eight pins the candidate threshold. A cap belongs to the terminal, not to
  // one path: in the row with {run(OPEN, 9), X} and a bare run of nine, the first path denies it
  // to both. In the row {OPEN, X, nine OPEN} the run before X has a single copy, already within
  // the cap, so only the last run shrinks.
  const std::vector<Row> rows = {
      {"seven copies are no candidate", false, {run(OPEN, 7)}, 0, 0, {}},
      {"eight copies ending the path: cap 1", false, {run(OPEN, 8)}, 1, 1, {{OPEN}}},
      {"eleven copies become one", false, {run(OPEN, 11), run(OPEN, 1)}, 1, 1, {{OPEN}}},
      {"epsilon edges inside a run", false, {cat(cat(run(OPEN, 4), {EPS, EPS}), run(OPEN, 4))}, 1, 1, {{OPEN}}},
      {"a short run before another terminal stays", false, {cat({OPEN, X}, run(OPEN, 9))}, 1, 1, {{OPEN, X, OPEN}}},
      {"a long run before another terminal is not capped", false, {cat(run(OPEN, 9), {X}), run(OPEN, 9)}, 1, 0, {}},
      {"the run followed through an epsilon edge", false, {cat(cat(run(OPEN, 8), {EPS}), {CLOSE})}, 1, 0, {}},
      {"first equal effects at 7 and 8 copies: no cap", true, {run(0, 8)}, 1, 0, {}},
      {"the disable switch counts by presence", false, {run(OPEN, 8)}, 0, 0, {},
       "QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE"},
      {"verify mode confirms the cap once more", false, {run(OPEN, 8)}, 1, 1, {{OPEN}},
       "QUARVEL_VERIFY_TERMINAL_RUN_CERTIFICATES"},
  };
  for (const Row& r : rows) {
    auto p = r.counting_grammar ? counting() : brackets();
    // The value is "0" on purpose: the disable switch must work by being present, whatever it
    // holds.
    if (r.setting) setenv(r.setting, "0", 1);
    std::optional<MappedArtifact> l2p = l2p_of(r.paths);
    // A copy, because the collapse may replace the automaton in place.
    const Nwa original = l2p->automaton.nwa;
    const Dwa before = parser_effect(*p, l2p->automaton);
    const TerminalRunCollapseSummary s = collapse(*p, l2p);
    // Cleared at once so that the setting cannot leak into later rows.
    if (r.setting) unsetenv(r.setting);
    EXPECT_EQ(s.candidates, r.candidates) << r.name;
    EXPECT_EQ(s.caps, r.caps) << r.name;
    if (r.setting && std::string(r.setting) == "QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE") {
      // When disabled, the whole summary keeps its defaults, state counts included, which is why
      // those are checked only in the other branch.
      EXPECT_EQ(s, TerminalRunCollapseSummary{}) << r.name;
    } else {
      EXPECT_EQ(s.states_before, original.states.size()) << r.name;
      if (r.words.empty()) EXPECT_EQ(s.states_after, s.states_before) << r.name;
    }
    if (r.words.empty()) {
      EXPECT_EQ(l2p->automaton.kind, TerminalAutomatonKind::Nwa) << r.name;
      EXPECT_EQ(l2p->automaton.nwa.states.size(), original.states.size()) << r.name;
      // Exact zero is expected because no rewrite ran, so no time was added; the same goes for
      // certificates when there are no candidates.
      EXPECT_EQ(s.rewrite_ms, 0.0) << r.name;
      if (r.candidates == 0) EXPECT_EQ(s.certificate_ms, 0.0) << r.name;
    } else {
      ASSERT_TRUE(l2p->automaton.is_dwa()) << r.name;
      // The longest input path has 11 entries, so a bound of 12 would still show a run that was
      // left uncollapsed.
      EXPECT_EQ(words_of(l2p->automaton.dwa, 12), r.words) << r.name;
      EXPECT_EQ(s.states_after, l2p->automaton.dwa.states.size()) << r.name;
    }
    // Holds for unchanged rows too: whatever the collapse decides, the parser effect must not
    // move.
    EXPECT_TRUE(same_effect(before, parser_effect(*p, l2p->automaton))) << r.name;
  }
}

TEST(TerminalRunCollapseTest, NoL2PFamilyGivesZeros) {
  auto p = brackets();
  std::optional<MappedArtifact> none;
  // With all three families absent there is nothing to examine, and the result is a default
  // summary.
  EXPECT_EQ(collapse(*p, none), TerminalRunCollapseSummary{});
}

TEST(TerminalRunCollapseTest, DwaFormIsReadAsItsNwa) {
  Dwa dwa;
  dwa.states.resize(3);
  // Starting at state 1 with state 0 unused catches a conversion that assumes start 0 or renumbers
  // states.
  dwa.start_state = 1;
  dwa.states[1].transitions[OPEN] = {2, ds::full_weight()};
  dwa.states[2].final_weight = ds::full_weight();
  const Nwa nwa = terminal_automaton_as_nwa(stages::id_map_and_terminal_dwa::terminal_automaton_from_dwa(dwa));
  ASSERT_EQ(nwa.states.size(), 3u);
  EXPECT_EQ(nwa.starts, std::vector<automata::StateId>{1});
  ASSERT_EQ(nwa.states[1].transitions.at(OPEN).size(), 1u);
  EXPECT_EQ(nwa.states[1].transitions.at(OPEN)[0].target, 2u);
  EXPECT_TRUE(nwa.states[2].final_weight.has_value());
}

}  // namespace
}  // namespace quarvel::compiler::terminal_run_collapse
