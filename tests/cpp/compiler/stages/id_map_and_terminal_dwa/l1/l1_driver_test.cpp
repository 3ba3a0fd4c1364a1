/*
 * Runs the L1 build over small lexers of several shapes and holds the artifacts against a naive
 * model. One overlapping grammar gives a plain lexer, one with epsilon dispatch and a generic one
 * with an added byte move; vocabularies, global partitions and switches are then combined to reach
 * the different build paths and view choices. The test of the view choices first measures the work
 * of complete constructions and uses those figures as budgets, so that limits are hit exactly.
 * Profile lines on stderr tell which choice was made, so such tests set the environment and
 * capture the output around a build.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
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
  // Ids have a gap at 22, so the 27 entries run up to id 27 and an id is not a position. The
  // string ab stands under ids 2 and 4, and the empty token under 0 and 19.
  return ds::Vocab::from_pairs({{0, ""},     {1, "a"},   {2, "ab"},  {3, "abc"}, {4, "ab"},  {5, "1"},
                                {6, "12"},   {7, "1a"},  {8, "["},   {9, ","},   {10, "]"},  {11, "x"},
                                {12, "xp"},  {13, "\""}, {14, "\"a"}, {15, "a\""}, {16, "\"\""}, {17, "zz9"},
                                {18, "p"},   {19, ""},   {20, "#"},  {21, "abcabc"}, {23, "[1"},
                                {24, "ba"},  {25, "bab"}, {26, "23"}, {27, "9,"}});
}

// A lexer with what the build takes beside it. dense is the transition table of exactly this dfa,
// and relevant holds a nonzero byte for a terminal that counts. A changed dfa needs a fresh bundle
// from lexer_of, as the old table would still describe the old moves.
struct Lexer {
  automata::lexer::DFA dfa;
  std::uint32_t terminal_count = 0;
  std::vector<std::uint8_t> relevant;
  std::shared_ptr<const std::vector<std::uint32_t>> dense;
};

Lexer lexer_of(automata::lexer::DFA dfa, std::uint32_t terminal_count) {
  Lexer lexer;
  // The table is read out of dfa, so it must be built before dfa is moved from.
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
  // The move on x leads from the start to its first epsilon target, which is enough to break the
  // dispatch form. The checks around it use EXPECT because the ASSERT macros need a function that
  // returns void.
  dfa.states[0].transitions.push_back({static_cast<std::uint8_t>('x'), dfa.states[0].epsilon_targets.front()});
  EXPECT_FALSE(is_structured_dispatch(dfa));
  return lexer_of(std::move(dfa), lexer.terminal_count);
}

// The coarsest partition the naive model allows: states with equal
// signatures for every token.
StatePartition naive_global_partition(const Lexer& lexer, const ds::Vocab& vocab) {
  // Classes are numbered in order of first appearance: size() is read before the insert, so a new
  // row takes the next free number and a known row keeps its own. Rows A, B, A give classes 0, 1,
  // 0.
  std::map<std::vector<std::vector<std::uint32_t>>, std::uint32_t> class_of_row;
  std::vector<std::uint32_t> classes;
  for (std::uint32_t s = 0; s < lexer.dfa.state_count(); ++s) {
    std::vector<std::vector<std::uint32_t>> row;
    for (const auto& e : vocab.entries()) row.push_back(naive_signature(lexer.dfa, s, e.bytes, lexer.relevant));
    classes.push_back(class_of_row.try_emplace(row, static_cast<std::uint32_t>(class_of_row.size())).first->second);
  }
  return state_partition_from_classes(std::move(classes), static_cast<std::uint32_t>(class_of_row.size()));
}

// Sets the variable, or removes it for a null value. The destructor removes it and does not bring
// back an earlier value, so after nesting two of these on one name the variable is unset as soon
// as the inner one ends.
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
  // Path G reads no global partition.
  const StatePartition generic_global = naive_global_partition(generic, *narrow);
  // A partition with as many classes as states would reduce nothing and leave the cases over it
  // without substance.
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
  // The limit lies one below the partition's class count, so the projection is over it by the
  // smallest step.
  projection_limit.fast_projected_id_map_max_tsids = plain_global.class_count() - 1;
  // Path G's view choices, reached on the small vocabulary by lowered
  // budgets: every view is exact, so each must give the naive model's
  // artifact.
  L1Switches budgeted_view = defaults;
  // This limit is exclusive, so zero puts every non-empty vocabulary on the budgeted side; the
  // probe's lower bound at the maximum then keeps the probe out.
  budgeted_view.view_budgets.budgeted_above_tokens = 0;
  budgeted_view.view_budgets.probe_from_tokens = UINT64_MAX;
  L1Switches probe_view = budgeted_view;
  probe_view.view_budgets.probe_from_tokens = 0;
  L1Switches fallback_view = probe_view;
  // One configuration is too few for the probe and for the token analysis, so both give up and the
  // plain powerset view is left.
  fallback_view.view_budgets.probe_max_configurations = 1;
  fallback_view.view_budgets.token_max_configurations = 1;
  L1Switches fallback_no_reuse = fallback_view;
  fallback_no_reuse.exact_profile_reuse = false;
  L1Switches budgeted_no_reuse = budgeted_view;
  budgeted_no_reuse.exact_profile_reuse = false;

  // global is null where no partition is passed, and generic_exact is null to leave its variable
  // unset. view is set where the profile line should name it; the other cases run without the
  // profile variable.
  struct Case {
    const char* name;
    const Lexer* lexer;
    L1Switches switches;
    const StatePartition* global;
    const char* generic_exact;  // QUARVEL_L1_GENERIC_NFA_EXACT_PROFILES
    int threads;
    const ds::Vocab* vocab;
    const char* view = nullptr;  // path G's analysis_view, checked on its profile line
  };
  const ds::Vocab* wide = vocab.get();
  // Neighbouring cases often differ in one thing alone, such as the thread count or the reuse
  // switch. Cases over a global partition use the narrow vocabulary, since the partition was made
  // to tell states apart by just those tokens and may merge states that the wide one separates.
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
      {"N", &generic, defaults, nullptr, "0", 4, wide},
      {"G token bounded", &generic, defaults, nullptr, nullptr, 1, wide, "token_bounded"},
      {"G token bounded many threads", &generic, defaults, nullptr, nullptr, 4, wide, "token_bounded"},
      {"G token bounded reuse switch off", &generic, no_reuse, nullptr, nullptr, 1, wide, "token_bounded"},
      {"G token bounded over a global partition", &generic, defaults, &generic_global, nullptr, 1, narrow.get(),
       "token_bounded"},
      {"G budgeted", &generic, budgeted_view, nullptr, nullptr, 1, wide, "token_bounded_budgeted"},
      {"G budgeted reuse switch off", &generic, budgeted_no_reuse, nullptr, nullptr, 4, wide,
       "token_bounded_budgeted"},
      {"G probe", &generic, probe_view, nullptr, nullptr, 1, wide, "relevant_powerset_probe"},
      {"G probe many threads", &generic, probe_view, nullptr, nullptr, 4, wide, "relevant_powerset_probe"},
      {"G fallback", &generic, fallback_view, nullptr, nullptr, 1, wide, "relevant_powerset"},
      {"G fallback reuse switch off", &generic, fallback_no_reuse, nullptr, nullptr, 4, wide, "relevant_powerset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUARVEL_L1_GENERIC_NFA_EXACT_PROFILES", c.generic_exact);
    ScopedEnv profile("QUARVEL_PROFILE_COMPILE", c.view ? "" : nullptr);
    tbb::task_arena arena(c.threads);
    if (c.view) ::testing::internal::CaptureStderr();
    const std::optional<MappedArtifact> artifact = arena.execute([&] {
      return build_l1_with_switches(c.switches, "p1", c.lexer->dfa, *c.vocab, c.lexer->terminal_count,
                                    c.lexer->relevant, c.lexer->dense, nullptr, c.global);
    });
    if (c.view) {
      const std::string err = ::testing::internal::GetCapturedStderr();
      // The space after the name matters: without it token_bounded would also match
      // token_bounded_budgeted.
      EXPECT_NE(err.find("[quarvel/profile][l1_generic_nfa_exact] analysis_view=" + std::string(c.view) + " "),
                std::string::npos)
          << err;
    }
    ASSERT_TRUE(artifact.has_value());
    EXPECT_GT(expect_artifact_matches_naive_model(*artifact, c.lexer->dfa, *c.vocab, c.lexer->terminal_count,
                                                  c.lexer->relevant),
              0u);
    if (c.global == &holed_global) EXPECT_EQ(artifact->id_map.states.class_of(holed_state), UNMAPPED);
    // Compaction merges the tokens that no weight tells apart.
    EXPECT_LE(artifact->id_map.tokens.class_count(), c.vocab->size());
    // For these lexers the start state must form a class of its own, which the single-member list
    // shows.
    if ((c.lexer == &dispatch && c.global == nullptr) || c.lexer == &generic) {
      const auto& members = artifact->id_map.states.internal_to_originals[artifact->id_map.states.class_of(0)];
      EXPECT_EQ(members, std::vector<std::uint32_t>{0});
    }
  }
}

TEST(L1AnalysisView, BudgetRuleEdges) {
  // The defaults are under test, so the figures below change with them. A vocabulary is budgeted
  // when its tokens exceed 20,000 or their product with the states reaches 350,000,001; one
  // condition is enough, as the last case shows with no states at all.
  const L1ViewBudgets d;
  struct Case {
    std::uint64_t tokens, states;
    bool budgeted;
  };
  const Case cases[] = {
      {20000, 2, false},             // the token count must exceed the limit
      {20001, 1, true},
      {20000, 17501, true},          // 350,020,000 states times tokens
      {10000, 35000, false},         // 350,000,000
      {1, 350'000'001, true},        // the product limit is inclusive
      {0, UINT64_MAX, false},
      {2, (1ull << 63) + 1, true},   // the product wraps to 2: overflow counts as above
      {UINT64_MAX, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(l1_view_budgeted(c.tokens, c.states, d), c.budgeted) << c.tokens << " " << c.states;
}

// The figure `key=` of the first line tagged `tag` in `err`.
std::uint64_t profile_figure(const std::string& err, const std::string& tag, const std::string& key) {
  // The tag with its closing bracket, and the key with its leading space and equals sign, match
  // whole names, so states is not found inside view_states. A missing line or key gives
  // UINT64_MAX, which callers test for.
  const std::size_t line = err.find("[quarvel/profile][" + tag + "] ");
  if (line == std::string::npos) return UINT64_MAX;
  const std::size_t at = err.find(" " + key + "=", line);
  // A hit past the end of the line belongs to another line and counts as missing.
  if (at == std::string::npos || at > err.find('\n', line)) return UINT64_MAX;
  return std::stoull(err.substr(at + key.size() + 2));
}

// Lists the profile lines in order of appearance. A line such as [quarvel/profile][t] states=3
// outcome=aborted x=1 gives t:aborted, and one without an outcome gives its tag alone. The 18 is
// the length of the opening text, and the 9 that of the outcome key with its space and equals
// sign.
std::vector<std::string> profile_tags_and_outcomes(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = err.find("[quarvel/profile]["); at != std::string::npos;
       at = err.find("[quarvel/profile][", at + 1)) {
    const std::size_t end = err.find(']', at + 18);
    std::string tag = err.substr(at + 18, end - at - 18);
    const std::size_t outcome = err.find(" outcome=", end);
    // The search may run on into a later line, so an outcome counts only before this line's end.
    if (outcome != std::string::npos && outcome < err.find('\n', at))
      tag += ":" + err.substr(outcome + 9, err.find(' ', outcome + 9) - outcome - 9);
    out.push_back(tag);
  }
  return out;
}

// Walks every token from every lexer state through the view and through the
// lexer read as an NFA: the terminals met at the end must be the same.
void expect_view_follows_the_lexer(const AnalysisView& view, const automata::lexer::DFA& dfa, const ds::Vocab& vocab,
                                   std::span<const std::uint8_t> relevant) {
  ASSERT_EQ(view.view_state_of_lexer_state.size(), dfa.state_count());
  // The table is flat with 256 entries per view state, so the move of state v on byte c is at v *
  // 256 + c. The cast below to an unsigned byte keeps bytes from 0x80 up from being added as
  // negative numbers.
  const std::vector<std::uint32_t>& table = *view.table.table;
  ASSERT_EQ(table.size(), std::size_t{view.table.state_count()} * 256);
  int failures = 0;
  for (std::uint32_t s = 0; s < dfa.state_count() && failures < 10; ++s) {
    for (const ds::VocabEntry& e : vocab.entries()) {
      std::uint32_t v = view.view_state_of_lexer_state[s];
      for (char c : e.bytes) {
        if (v == NO_STATE) break;
        v = table[std::size_t{v} * 256 + static_cast<std::uint8_t>(c)];
      }
      // Terminals that end here and those still possible are joined, since the signature they are
      // compared with is one list; sorting and removing duplicates makes the vectors comparable. A
      // walk that died leaves the list empty and must meet an empty signature.
      std::vector<std::uint32_t> seen;
      if (v != NO_STATE) {
        const StateOutputs& out = view.table.outputs[v];
        seen.insert(seen.end(), out.finals.begin(), out.finals.end());
        seen.insert(seen.end(), out.futures.begin(), out.futures.end());
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      }
      if (seen != naive_signature(dfa, s, e.bytes, relevant) && failures++ < 10)
        ADD_FAILURE() << "state " << s << " token '" << e.bytes << "'";
    }
  }
}

TEST(L1AnalysisView, EveryChoiceFollowsTheLexerAndReportsItsWork) {
  const Lexer generic = generic_lexer();
  const auto vocab = small_vocab();
  const auto ordered = get_or_build_ordered_vocab(*vocab);
  const std::uint64_t tokens = ordered->entries->size();
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  const auto build = [&](const L1ViewBudgets& budgets, std::string& err) {
    ::testing::internal::CaptureStderr();
    AnalysisView view = build_l1_analysis_view(generic.dfa, *ordered, generic.relevant, *generic.dense, budgets, true);
    err = ::testing::internal::GetCapturedStderr();
    return view;
  };
  // The figures of the complete constructions set the inclusive limits.
  L1ViewBudgets budgeted;
  // Zero forces the budgeted side, and a probe bound one above the token count keeps the probe
  // out, so this build completes the token analysis and reports what it cost.
  budgeted.budgeted_above_tokens = 0;
  budgeted.probe_from_tokens = tokens + 1;
  std::string err;
  build(budgeted, err);
  const std::uint64_t configurations = profile_figure(err, "l1_token_bounded_budget", "configurations");
  const std::uint64_t visits = profile_figure(err, "l1_token_bounded_budget", "trie_visits");
  L1ViewBudgets probing = budgeted;
  // The bound is inclusive: with exactly this many tokens the probe runs.
  probing.probe_from_tokens = tokens;
  build(probing, err);
  const std::uint64_t powerset_states = profile_figure(err, "l1_relevant_powerset_probe", "view_states");
  ASSERT_NE(configurations, UINT64_MAX);
  ASSERT_NE(visits, UINT64_MAX);
  ASSERT_NE(powerset_states, UINT64_MAX);

  struct Case {
    const char* name;
    L1ViewBudgets budgets;
    L1ViewKind kind;
    std::vector<std::string> lines;
  };
  const auto with = [](L1ViewBudgets b, auto change) {
    change(b);
    return b;
  };
  const L1ViewBudgets defaults;
  const std::string probe = "l1_relevant_powerset_probe", token = "l1_token_bounded_budget";
  // Limits are hit from both sides. With the product limit at tokens times states the budgeted
  // analysis runs, and one higher it does not. The probe completes with its limit at
  // powerset_states and aborts one below. The token analysis completes at its measured figures and
  // aborts when either is one short, which leaves the powerset view.
  const Case cases[] = {
      {"defaults", defaults, L1ViewKind::TokenBounded, {}},
      {"product below its limit",
       with(defaults, [&](L1ViewBudgets& b) { b.budgeted_from_product = tokens * generic.dfa.state_count() + 1; }),
       L1ViewKind::TokenBounded, {}},
      {"product at its limit, below the probe's tokens",
       with(defaults, [&](L1ViewBudgets& b) { b.budgeted_from_product = tokens * generic.dfa.state_count(); }),
       L1ViewKind::TokenBoundedBudgeted, {token + ":complete"}},
      {"token count above its limit, at the probe's",
       with(probing, [&](L1ViewBudgets& b) { b.budgeted_above_tokens = tokens - 1; }),
       L1ViewKind::RelevantPowersetProbe, {probe + ":selected"}},
      {"token count at its limit", with(probing, [&](L1ViewBudgets& b) { b.budgeted_above_tokens = tokens; }),
       L1ViewKind::TokenBounded, {}},
      {"probe at its limit", with(probing, [&](L1ViewBudgets& b) { b.probe_max_configurations = powerset_states; }),
       L1ViewKind::RelevantPowersetProbe, {probe + ":selected"}},
      {"probe over, token analysis at its limits", with(probing, [&](L1ViewBudgets& b) {
         b.probe_max_configurations = powerset_states - 1;
         b.token_max_configurations = configurations;
         b.token_max_trie_visits = visits;
       }),
       L1ViewKind::TokenBoundedBudgeted, {probe + ":aborted", token + ":complete"}},
      {"probe and configurations over",
       with(probing, [&](L1ViewBudgets& b) {
         b.probe_max_configurations = powerset_states - 1;
         b.token_max_configurations = configurations - 1;
       }),
       L1ViewKind::RelevantPowerset, {probe + ":aborted", token + ":aborted"}},
      {"trie visits over", with(budgeted, [&](L1ViewBudgets& b) { b.token_max_trie_visits = visits - 1; }),
       L1ViewKind::RelevantPowerset, {token + ":aborted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalysisView view = build(c.budgets, err);
    EXPECT_EQ(view.kind, c.kind);
    EXPECT_EQ(profile_tags_and_outcomes(err), c.lines) << err;
    expect_view_follows_the_lexer(view, generic.dfa, *vocab, generic.relevant);
  }
  // An aborted line reports the work reached at the stop.
  build(with(budgeted, [&](L1ViewBudgets& b) { b.token_max_trie_visits = visits - 1; }), err);
  // The limit was visits - 1 and the report says visits, so the stop comes at the first visit past
  // the limit.
  EXPECT_EQ(profile_figure(err, token, "trie_visits"), visits);
  EXPECT_EQ(profile_figure(err, token, "raw_states"), generic.dfa.state_count());
  EXPECT_EQ(profile_figure(err, token, "vocab_tokens"), tokens);
  build(with(probing, [&](L1ViewBudgets& b) { b.probe_max_configurations = powerset_states - 1; }), err);
  EXPECT_EQ(profile_figure(err, probe, "max_states"), powerset_states - 1);
  EXPECT_GT(profile_figure(err, probe, "states"), powerset_states - 1);
}

// The generic lexer with a twin of a dispatch root: the two reach each
// other by epsilon moves, so every view gives them one view state.
Lexer twin_root_lexer() {
  const Lexer base = generic_lexer();
  automata::lexer::DFA dfa = base.dfa;
  // The last epsilon target of the start serves as the root, and the twin's index is the state
  // count before it is added.
  const std::uint32_t root = dfa.states[0].epsilon_targets.back();
  const std::uint32_t twin = dfa.state_count();
  // The copy is taken before root gains its move to the twin, and its own epsilon list is replaced
  // so that it leads back to root.
  automata::lexer::DfaState copy = dfa.states[root];
  copy.epsilon_targets = {root};
  dfa.states.push_back(std::move(copy));
  // Root is reached by index again, as push_back may have moved the states.
  dfa.states[root].epsilon_targets.push_back(twin);
  return lexer_of(std::move(dfa), base.terminal_count);
}

TEST(L1AnalysisView, StatesOfOneViewStateShareATsidAndStateZeroStandsAlone) {
  const Lexer generic = twin_root_lexer();
  const auto vocab = small_vocab();
  const auto ordered = get_or_build_ordered_vocab(*vocab);
  L1Switches fallback;
  fallback.view_budgets.budgeted_above_tokens = 0;
  fallback.view_budgets.probe_from_tokens = 0;
  fallback.view_budgets.probe_max_configurations = 1;
  fallback.view_budgets.token_max_configurations = 1;
  // The defaults and the budgets that end in the fallback view both run. The view is built apart
  // from the artifact, with the same budgets, to learn which lexer states share a view state.
  for (const L1Switches& switches : {L1Switches{}, fallback}) {
    const AnalysisView view =
        build_l1_analysis_view(generic.dfa, *ordered, generic.relevant, *generic.dense, switches.view_budgets, false);
    const auto artifact = build_l1_with_switches(switches, "p1", generic.dfa, *vocab, generic.terminal_count,
                                                 generic.relevant, generic.dense, nullptr, nullptr);
    ASSERT_TRUE(artifact);
    expect_artifact_matches_naive_model(*artifact, generic.dfa, *vocab, generic.terminal_count, generic.relevant);
    const ClassMap& states = artifact->id_map.states;
    bool shared_view_state = false;
    // State 0 is left out of the pairs: it must have a class of its own even where its view state
    // is shared.
    for (std::uint32_t a = 1; a < generic.dfa.state_count(); ++a) {
      EXPECT_NE(states.class_of(a), states.class_of(0));
      for (std::uint32_t b = a + 1; b < generic.dfa.state_count(); ++b) {
        if (view.view_state_of_lexer_state[a] != view.view_state_of_lexer_state[b]) continue;
        shared_view_state = true;
        EXPECT_EQ(states.class_of(a), states.class_of(b)) << a << " " << b;
      }
    }
    // Without one sharing pair the comparison above would pass without having run.
    EXPECT_TRUE(shared_view_state);
  }
}

TEST(BuildL1, EmptyVocabularyAndDeadVocabularyGiveNoArtifact) {
  const Lexer plain = grammar_lexer(false);
  // No terminal of the grammar reads a backslash, as strings exclude it, so the tokens of the
  // second vocabulary die from each lexer state.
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
    // substr throws when the line is missing, as find then gives npos, and the exception fails the
    // test.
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
  // In the rows for p1 with ten tokens and no reduction, 127 is skipped, 128 is not, and 16384 is
  // again; with a reduction the edge lies between 8192 and 8193. The labels p4, p5 and p6 are
  // skipped at 1000, a size between the first two edges of p1.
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
