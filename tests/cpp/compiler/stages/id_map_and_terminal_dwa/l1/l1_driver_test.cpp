#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "l1_naive_model.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

using testing::expect_artifact_matches_naive_model;
using testing::naive_signature;

// Literal and pattern terminals that overlap ("ab" is also a WORD, "a" a
// prefix of both), and a vocabulary with an empty token, duplicate byte
// strings under different ids, tokens that cross terminals and tokens that
// die everywhere.
const char* const OVERLAP_QVEL = R"(start s;
nt s ::= "[" item ("," item)* "]" | "x" opt | "ab" "abc";
nt item ::= NUM | WORD | "ab" | "a" "b" | STR;
nt opt ::= "p"?;
t NUM ::= /[0-9]+/;
t WORD ::= /[a-z]+/;
t STR ::= /"[^"\\]*"/;
)";

std::shared_ptr<const ds::Vocab> small_vocab() {
  return ds::Vocab::from_pairs({{0, ""},     {1, "a"},   {2, "ab"},  {3, "abc"}, {4, "ab"},  {5, "1"},
                                {6, "12"},   {7, "1a"},  {8, "["},   {9, ","},   {10, "]"},  {11, "x"},
                                {12, "xp"},  {13, "\""}, {14, "\"a"}, {15, "a\""}, {16, "\"\""}, {17, "zz9"},
                                {18, "p"},   {19, ""},   {20, "#"},  {21, "abcabc"}, {23, "[1"},
                                {24, "ba"},  {25, "bab"}, {26, "23"}, {27, "9,"}});
}

struct Lexer {
  automata::lexer::DFA dfa;
  std::uint32_t terminal_count = 0;
  std::vector<std::uint8_t> relevant;
  std::shared_ptr<const std::vector<std::uint32_t>> dense;
};

Lexer lexer_of(automata::lexer::DFA dfa, std::uint32_t terminal_count) {
  Lexer lexer;
  lexer.dense = std::make_shared<const std::vector<std::uint32_t>>(build_dense_transition_table(dfa));
  lexer.dfa = std::move(dfa);
  lexer.terminal_count = terminal_count;
  lexer.relevant.assign(terminal_count, 1);
  return lexer;
}

Lexer grammar_lexer(bool singletons) {
  const auto fixture = testing::grammar_fixture(OVERLAP_QVEL, singletons);
  return lexer_of(fixture.tokenizer->dfa(), fixture.num_terminals());
}

// A generic epsilon lexer: the structured dispatch of the singleton lexer
// with a byte move added to its start state.
Lexer generic_lexer() {
  Lexer lexer = grammar_lexer(true);
  automata::lexer::DFA dfa = lexer.dfa;
  EXPECT_TRUE(is_structured_dispatch(dfa));
  dfa.states[0].transitions.push_back({static_cast<std::uint8_t>('x'), dfa.states[0].epsilon_targets.front()});
  EXPECT_FALSE(is_structured_dispatch(dfa));
  return lexer_of(std::move(dfa), lexer.terminal_count);
}

// The coarsest partition the naive model allows: states with equal
// signatures for every token.
StatePartition naive_global_partition(const Lexer& lexer, const ds::Vocab& vocab) {
  std::map<std::vector<std::vector<std::uint32_t>>, std::uint32_t> class_of_row;
  std::vector<std::uint32_t> classes;
  for (std::uint32_t s = 0; s < lexer.dfa.state_count(); ++s) {
    std::vector<std::vector<std::uint32_t>> row;
    for (const auto& e : vocab.entries()) row.push_back(naive_signature(lexer.dfa, s, e.bytes, lexer.relevant));
    classes.push_back(class_of_row.try_emplace(row, static_cast<std::uint32_t>(class_of_row.size())).first->second);
  }
  return state_partition_from_classes(std::move(classes), static_cast<std::uint32_t>(class_of_row.size()));
}

// A hand-built analysis view: the powerset of epsilon closures that the
// lexer reaches from each of its states, with the outputs of its members.
std::optional<AnalysisView> powerset_view(const automata::lexer::DFA& dfa, std::span<const std::uint8_t> relevant) {
  AnalysisView view;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index;
  std::vector<automata::lexer::StateSet> configs;
  auto intern = [&](const automata::lexer::StateSet& set) -> std::uint32_t {
    if (set.empty()) return NO_STATE;
    auto [it, fresh] = index.try_emplace(std::vector<std::uint32_t>(set.begin(), set.end()),
                                         static_cast<std::uint32_t>(configs.size()));
    if (fresh) configs.push_back(set);
    return it->second;
  };
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
    const std::uint32_t one[] = {s};
    view.view_state_of_lexer_state.push_back(intern(automata::lexer::epsilon_closure(dfa, one)));
  }
  std::vector<std::uint32_t> dense;
  for (std::size_t i = 0; i < configs.size(); ++i)
    for (int b = 0; b < 256; ++b)
      dense.push_back(intern(automata::lexer::step_states(dfa, configs[i], static_cast<std::uint8_t>(b))));
  view.table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(dense));
  for (const auto& config : configs) {
    StateOutputs& out = view.table.outputs.emplace_back();
    for (std::uint32_t q : config)
      for (std::uint32_t t = 0; t < relevant.size(); ++t) {
        if (relevant[t] == 0) continue;
        if (dfa.states[q].finalizers.contains(t)) out.finals.push_back(t);
        if (dfa.states[q].possible_future.contains(t)) out.futures.push_back(t);
      }
    for (auto* list : {&out.finals, &out.futures}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }
  return view;
}

struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST(BuildL1, EveryPathAndSwitchAgreesWithTheNaiveModel) {
  const auto vocab = small_vocab();
  const Lexer plain = grammar_lexer(false);
  const Lexer dispatch = grammar_lexer(true);
  const Lexer generic = generic_lexer();
  ASSERT_FALSE(plain.dfa.has_epsilon_targets());
  ASSERT_TRUE(is_structured_dispatch(dispatch.dfa));
  // A vocabulary that leaves lexer states alike, so that a global partition
  // over it reduces the lexer.
  const auto narrow = ds::Vocab::from_pairs({{1, "1"}, {2, "12"}, {3, "["}, {5, "1"}, {6, "a,"}});
  const StatePartition plain_global = naive_global_partition(plain, *narrow);
  const StatePartition dispatch_global = naive_global_partition(dispatch, *narrow);
  ASSERT_LT(plain_global.class_count(), plain.dfa.state_count());
  // The same partition with the last state left out of every class.
  std::vector<std::uint32_t> holed_classes = plain_global.class_by_state;
  const std::uint32_t holed_state = plain.dfa.state_count() - 1;
  holed_classes[holed_state] = NO_CLASS;
  const StatePartition holed_global = state_partition_from_classes(holed_classes, plain_global.class_count());

  L1Switches defaults;
  L1Switches no_reuse = defaults;
  no_reuse.exact_profile_reuse = false;
  L1Switches parallel_groups = defaults;
  parallel_groups.sequential_group_assembly = false;
  L1Switches no_projection = defaults;
  no_projection.fast_projected_id_map = false;
  L1Switches no_compaction = defaults;
  no_compaction.compact_terminal_dwa = false;
  L1Switches projection_limit = defaults;
  projection_limit.fast_projected_id_map_max_tsids = plain_global.class_count() - 1;
  L1Switches hand_view = defaults;
  hand_view.analysis_view_builder = powerset_view;
  L1Switches hand_view_no_reuse = hand_view;
  hand_view_no_reuse.exact_profile_reuse = false;

  struct Case {
    const char* name;
    const Lexer* lexer;
    L1Switches switches;
    const StatePartition* global;
    const char* generic_exact;  // QUARVEL_L1_GENERIC_NFA_EXACT_PROFILES
    int threads;
    const ds::Vocab* vocab;
  };
  const ds::Vocab* wide = vocab.get();
  const Case cases[] = {
      {"M", &plain, defaults, nullptr, nullptr, 1, wide},
      {"M no reuse", &plain, no_reuse, nullptr, nullptr, 1, wide},
      {"M parallel groups", &plain, parallel_groups, nullptr, nullptr, 1, wide},
      {"M many threads", &plain, defaults, nullptr, nullptr, 4, wide},
      {"M no reuse many threads", &plain, no_reuse, nullptr, nullptr, 4, wide},
      {"M no compaction", &plain, no_compaction, nullptr, nullptr, 1, wide},
      {"M over a global partition", &plain, no_projection, &plain_global, nullptr, 1, narrow.get()},
      {"P", &plain, defaults, &plain_global, nullptr, 1, narrow.get()},
      {"M above the projection limit", &plain, projection_limit, &plain_global, nullptr, 1, narrow.get()},
      {"M over a partition with an unmapped state", &plain, no_projection, &holed_global, nullptr, 1, narrow.get()},
      {"M dispatch", &dispatch, defaults, nullptr, nullptr, 1, wide},
      {"M dispatch no reuse", &dispatch, no_reuse, nullptr, nullptr, 4, wide},
      {"P dispatch", &dispatch, defaults, &dispatch_global, nullptr, 1, narrow.get()},
      {"G (runs N)", &generic, defaults, nullptr, nullptr, 1, wide},
      {"N", &generic, defaults, nullptr, "0", 4, wide},
      {"N with a view at hand", &generic, hand_view, nullptr, "0", 1, wide},
      {"G with a hand-built view", &generic, hand_view, nullptr, nullptr, 1, wide},
      {"G many threads", &generic, hand_view, nullptr, nullptr, 4, wide},
      {"G reuse switch off", &generic, hand_view_no_reuse, nullptr, nullptr, 1, wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUARVEL_L1_GENERIC_NFA_EXACT_PROFILES", c.generic_exact);
    tbb::task_arena arena(c.threads);
    const std::optional<MappedArtifact> artifact = arena.execute([&] {
      return build_l1_with_switches(c.switches, "p1", c.lexer->dfa, *c.vocab, c.lexer->terminal_count,
                                    c.lexer->relevant, c.lexer->dense, nullptr, c.global);
    });
    ASSERT_TRUE(artifact.has_value());
    EXPECT_GT(expect_artifact_matches_naive_model(*artifact, c.lexer->dfa, *c.vocab, c.lexer->terminal_count,
                                                  c.lexer->relevant),
              0u);
    if (c.global == &holed_global) EXPECT_EQ(artifact->id_map.states.class_of(holed_state), UNMAPPED);
    // Compaction merges the tokens that no weight tells apart.
    EXPECT_LE(artifact->id_map.tokens.class_count(), c.vocab->size());
    if ((c.lexer == &dispatch && c.global == nullptr) || c.lexer == &generic) {
      const auto& members = artifact->id_map.states.internal_to_originals[artifact->id_map.states.class_of(0)];
      EXPECT_EQ(members, std::vector<std::uint32_t>{0});
    }
  }
}

TEST(BuildL1, EmptyVocabularyAndDeadVocabularyGiveNoArtifact) {
  const Lexer plain = grammar_lexer(false);
  for (const auto& pairs : {ds::VocabPairs{}, ds::VocabPairs{{0, "\\"}, {3, "\\\\"}}}) {
    const auto vocab = ds::Vocab::from_pairs(pairs);
    EXPECT_FALSE(build_l1("p0", plain.dfa, *vocab, plain.terminal_count, plain.relevant, plain.dense, nullptr, nullptr));
  }
  EXPECT_EQ(run_l1_branch(false, "p0", plain.dfa, *small_vocab(), plain.terminal_count, plain.relevant, plain.dense,
                          nullptr, nullptr)
                .second,
            0.0);
}

TEST(BuildL1, ProfileLineSuffixFollowsTheCompaction) {
  const Lexer plain = grammar_lexer(false);
  const auto vocab = small_vocab();
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  for (bool compact : {true, false}) {
    L1Switches switches;
    switches.compact_terminal_dwa = compact;
    ::testing::internal::CaptureStderr();
    const auto artifact = build_l1_with_switches(switches, "p3", plain.dfa, *vocab, plain.terminal_count,
                                                 plain.relevant, plain.dense, nullptr, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(artifact);
    const auto line = err.substr(err.find("[quarvel/profile][l1] partition=p3 "));
    EXPECT_NE(line.find(" determinize=none minimize=none prune=none total_ms="), std::string::npos);
    EXPECT_EQ(line.find("compact_token_ranges_after=") != std::string::npos, compact) << line;
    if (!compact) {
      EXPECT_NE(line.find(" compact_ms=0.000 "), std::string::npos);
      EXPECT_EQ(artifact->timings.compact_ms, 0.0);
    }
    EXPECT_EQ(artifact->timings.profile_ms, 0.0);
    EXPECT_EQ(artifact->timings.total_ms, 0.0);
  }
}

TEST(BuildL1, MaxLengthSkipRuleInItsOrder) {
  struct Case {
    const char* label;
    std::uint64_t n, vocab;
    bool reduces, skipped;
  };
  const Case cases[] = {
      {"p1", 5000, 50000, false, true},   // the remaining-horizon size rule
      {"p1", 5001, 50000, false, false},  // then the later tests decide
      {"p5", 1000, 10, false, true},      {"p4", 1000, 10, false, true}, {"p6", 1000, 10, false, true},
      {"p1", 127, 10, false, true},       {"p1", 128, 10, false, false}, {"p1", 16384, 10, false, true},
      {"p1", 8192, 10, true, true},       {"p1", 8193, 10, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(l1_max_length_pass_skipped(c.label, c.n, c.vocab, c.reduces), c.skipped) << c.label << " " << c.n;
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
