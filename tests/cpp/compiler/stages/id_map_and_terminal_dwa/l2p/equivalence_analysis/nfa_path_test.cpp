/*
 * Tests how the NFA path picks one of three analysis views, and that the pick never shows in the
 * equivalence classes of these cases. Settings and thresholds are first checked as plain
 * functions. `run_view` then forces each view through environment variables around
 * `run_combined_equivalence`, and the resulting partitions are compared with each other and with
 * `LexingModel`, which lexes a token from a state directly. Two small hand-built lexers cover
 * steps that a view could lose: those taken on the rest of a token after a terminal, and those on
 * bytes joined by a class hint.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/nfa_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/epsilon_lexers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset_view.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using test_support::ScopedEnv;
using Policy = RelevantPowersetViewPolicy;
using Mask = std::vector<std::uint8_t>;
using testing::LexingModel;

// A null pointer becomes nullopt, which the tables below use for an unset variable.
std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

TEST(NfaPath, SettingForms) {
  // Values match after trimming and without regard to case, and an unset variable means Adaptive.
  const struct {
    const char* value;
    Policy policy;
  } policies[] = {{nullptr, Policy::Adaptive}, {" Powerset ", Policy::Powerset}, {"   ", Policy::Powerset},
                  {"", Policy::Powerset},      {"yes", Policy::Powerset},       {"NO", Policy::Bounded},
                  {"auto", Policy::Adaptive},  {"Adaptive", Policy::Adaptive},  {"off", Policy::Bounded},
                  {"1", Policy::Powerset},     {"bounded", Policy::Bounded}};
  for (const auto& c : policies)
    EXPECT_EQ(relevant_powerset_view_policy(text(c.value)), c.policy) << (c.value ? c.value : "unset");
  try {
    relevant_powerset_view_policy(std::string(" Maybe "));
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& e) {
    // The message quotes the value as normalised, so " Maybe " shows up as "maybe".
    EXPECT_STREQ(e.what(),
                 "invalid QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=maybe; expected auto/adaptive, powerset/1/true/on, "
                 "or bounded/0/false/off");
  }
  // Each text goes through both parsers, which differ in their defaults and in their view of zero:
  // "0" is a valid minimum of pairs, but as a maximum of states it gives way to 32768. The last
  // entry is 2^64, one more than 64 bits hold, and yields the defaults rather than wrapping to 0.
  const struct {
    const char* value;
    std::uint64_t max_states, min_pairs;
  } numbers[] = {{nullptr, 32768, 500000}, {"0", 32768, 0},  {"-5", 32768, 500000}, {"x", 32768, 500000},
                 {"+100", 100, 100},       {" 64 ", 64, 64}, {"+", 32768, 500000},  {"18446744073709551616", 32768, 500000}};
  for (const auto& c : numbers) {
    EXPECT_EQ(relevant_powerset_max_states(text(c.value)), c.max_states) << (c.value ? c.value : "unset");
    EXPECT_EQ(relevant_powerset_min_bounded_pairs(text(c.value)), c.min_pairs) << (c.value ? c.value : "unset");
  }
}

TEST(NfaPath, DecisionBoundaries) {
  // The limit of 50000 is inclusive, and reaching it does not help when the flag is false.
  EXPECT_FALSE(nfa_byte_dedup_applies(49999, true));
  EXPECT_TRUE(nfa_byte_dedup_applies(50000, true));
  EXPECT_FALSE(nfa_byte_dedup_applies(50000, false));
  // Adaptive builds the powerset once the pair count reaches the minimum, so 0 against a minimum
  // of 0 already builds it. The two fixed policies ignore both numbers.
  EXPECT_FALSE(nfa_builds_powerset(Policy::Adaptive, 499999, 500000));
  EXPECT_TRUE(nfa_builds_powerset(Policy::Adaptive, 500000, 500000));
  EXPECT_TRUE(nfa_builds_powerset(Policy::Adaptive, 0, 0));
  EXPECT_FALSE(nfa_builds_powerset(Policy::Bounded, ~std::uint64_t{0}, 0));
  EXPECT_TRUE(nfa_builds_powerset(Policy::Powerset, 0, 500000));
  // The optional is the powerset's state count, with nullopt when none was built. Adaptive keeps a
  // powerset of exactly 32768 states and goes back to a bounded view at 32769.
  EXPECT_EQ(nfa_analysis_view_choice(Policy::Adaptive, 32769, 32768), NfaAnalysisView::BoundedFromPowerset);
  EXPECT_EQ(nfa_analysis_view_choice(Policy::Adaptive, 32768, 32768), NfaAnalysisView::Powerset);
  EXPECT_EQ(nfa_analysis_view_choice(Policy::Adaptive, std::nullopt, 32768), NfaAnalysisView::Bounded);
  EXPECT_EQ(nfa_analysis_view_choice(Policy::Bounded, std::nullopt, 32768), NfaAnalysisView::Bounded);
  // A forced powerset ignores the size limit, but it cannot do without a powerset, so a missing
  // count is a stop and not a fallback.
  EXPECT_EQ(nfa_analysis_view_choice(Policy::Powerset, 40000, 32768), NfaAnalysisView::Powerset);
  EXPECT_THROW(nfa_analysis_view_choice(Policy::Powerset, std::nullopt, 32768), InternalStop);
  // Lowering either argument by one from 512 and 256 is enough to turn the answer to false.
  EXPECT_FALSE(nfa_vocab_first(511, 100000));
  EXPECT_TRUE(nfa_vocab_first(512, 256));
  EXPECT_FALSE(nfa_vocab_first(512, 255));
}

// Settings that lead to one view. `name` must equal the word printed after "selected=" in the
// profile line, and a null setting is passed on as nullopt.
struct ViewRun {
  const char* name;
  const char* policy;
  const char* min_pairs;
  const char* max_states;
};
// The middle run stays adaptive: a minimum of 0 pairs makes it build the powerset each time, and a
// limit of 1 state then rejects any powerset with two or more states.
constexpr ViewRun VIEW_RUNS[] = {{"powerset", "powerset", nullptr, nullptr},
                                 {"bounded_from_powerset", "auto", "0", "1"},
                                 {"bounded", "bounded", nullptr, nullptr}};

// The scoped settings are locals, so they hold until the function returns and cover the whole
// analysis. Profiling is requested and stderr captured only when the caller passes `err`; the
// capture has to start before the run and be collected after it.
CombinedEquivalenceResult run_view(const ViewRun& run, const CombinedEquivalenceRequest& request, std::string* err) {
  ScopedEnv policy("QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW", text(run.policy));
  ScopedEnv pairs("QUARVEL_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", text(run.min_pairs));
  ScopedEnv states("QUARVEL_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", text(run.max_states));
  ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", err ? std::optional<std::string>("") : std::nullopt);
  if (err) ::testing::internal::CaptureStderr();
  CombinedEquivalenceResult r = run_combined_equivalence(request);
  if (err) *err = ::testing::internal::GetCapturedStderr();
  return r;
}

// A random epsilon lexer where 'b' often steps like 'a', so the lexer's own
// byte classes join bytes that a bounded view may keep apart.
DFA lexer_with_twin_bytes(std::mt19937& rng) {
  DFA dfa = testing::random_epsilon_lexer(rng, 8);
  for (automata::lexer::DfaState& s : dfa.states) {
    // About a third of the states keep their own 'b', so the two bytes are not twins everywhere.
    if (rng() % 3 == 0) continue;
    const std::uint32_t on_a = s.target_on('a');
    std::vector<automata::lexer::DfaTransition> kept;
    for (const automata::lexer::DfaTransition& t : s.transitions)
      if (t.byte != 'b') kept.push_back(t);
    // If 'a' is dead, 'b' stays removed, which makes the two alike in that case too.
    if (on_a != automata::lexer::DEAD_TARGET) kept.push_back({'b', on_a});
    // 'b' was appended at the end, so sorting brings the list back into byte order.
    std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.byte < y.byte; });
    s.transitions = kept;
  }
  return dfa;
}

// The three views of the NFA path give one partition of states and tokens,
// and it is sound: states of a class lex every token alike, tokens of a
// class lex alike from every class. With and without active terminals,
// follow restrictions and the lexer's byte classes as a hint.
TEST(NfaPath, ViewsGiveTheClassesOfTheLexingModel) {
  std::mt19937 rng(2960);
  std::uint64_t merged_states = 0, merged_tokens = 0, rounds = 0;
  std::set<std::string> selected;
  for (int round = 0; round < 80; ++round) {
    const DFA dfa = round % 2 ? lexer_with_twin_bytes(rng) : testing::random_epsilon_lexer(rng, 8);
    // Only lexers with epsilon edges count as rounds; the total is checked at the end so that
    // skipping cannot hollow out the test.
    if (!dfa.has_epsilon_targets()) continue;
    ++rounds;
    // Short tokens and longer ones whose rests are often no token's prefix.
    std::vector<std::string> words;
    for (int i = 0; i < 14; ++i) {
      // The first four tokens have one or two bytes, the others one to five. Words may repeat
      // under different ids.
      std::string w(1 + rng() % (i < 4 ? 2 : 5), ' ');
      for (char& ch : w) ch = testing::EPSILON_ALPHABET[rng() % 3];
      words.push_back(w);
    }
    ds::VocabPairs pairs;
    for (std::uint32_t id = 0; id < words.size(); ++id) pairs.emplace_back(id, words[id]);
    const auto vocab = ds::Vocab::from_pairs(pairs);
    DisallowedFollows follows;
    // The options cycle with periods 3, 4 and 5, so their combinations repeat after 60 rounds and
    // 80 rounds pass through all of them, apart from rounds skipped above.
    if (round % 3 == 0) {
      follows[0] = ds::bitset_new_zeroed(testing::EPSILON_TERMINALS);
      follows[0].insert(rng() % testing::EPSILON_TERMINALS);
    }
    Mask active(testing::EPSILON_TERMINALS, 1);
    // Terminal 1 or 2 is dropped, never 0, so the terminal that carries the follow restriction
    // stays active.
    if (round % 4 < 2) active[1 + rng() % 2] = 0;
    const bool masked = round % 4 < 2;
    LazySlot hint;
    CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = follows};
    if (masked) request.active_terminals = active;
    // The hint comes together with the dense table. The same slot serves all three views of a
    // round, so classes left there by one view can meet the next.
    if (round % 5 < 2) {
      request.byte_class_hint = &hint;
      request.raw_table = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
    }
    const LexingModel lex{dfa, follows, masked ? &active : nullptr};
    std::optional<CombinedEquivalenceResult> first;
    for (const ViewRun& run : VIEW_RUNS) {
      SCOPED_TRACE(std::string("round ") + std::to_string(round) + " view " + run.name);
      std::string err;
      const CombinedEquivalenceResult r = run_view(run, request, &err);
      // The trailing space matters: without it, "selected=bounded" would also match
      // "selected=bounded_from_powerset".
      const std::string tag = std::string("selected=") + run.name + " ";
      if (err.find(tag) != std::string::npos) selected.insert(run.name);
      EXPECT_NE(err.find("[quarvel/profile][l2p_nfa_analysis_view] partition=p0"), std::string::npos) << err;
      // Comparing each state with the front of its class is enough, because equality carries over
      // to every other pair.
      for (const std::vector<std::uint32_t>& members : r.state_partition.members)
        for (std::uint32_t s : members)
          for (const auto& [id, bytes] : pairs)
            ASSERT_EQ(lex(bytes, s), lex(bytes, members.front()))
                << "states " << s << " " << members.front() << " token '" << bytes << "'";
      // One state per class will do here, as the loop above has shown that the others lex every
      // token the same way. Token ids are positions in `words`, so `words[t]` is the text of token
      // t.
      for (const std::vector<std::uint32_t>& members : r.token_partition.members)
        for (std::uint32_t t : members)
          for (const std::vector<std::uint32_t>& c : r.state_partition.members)
            ASSERT_EQ(lex(words[t], c.front()), lex(words[members.front()], c.front()))
                << "tokens '" << words[t] << "' '" << words[members.front()] << "' state " << c.front();
      if (!first) {
        first = r;
        // A class of m members counts m - 1 merges, so singletons add nothing. Only the first view
        // is counted, since the others must equal it.
        for (const auto& m : r.state_partition.members) merged_states += m.size() - 1;
        for (const auto& m : r.token_partition.members) merged_tokens += m.size() - 1;
        continue;
      }
      EXPECT_EQ(r.state_partition, first->state_partition);
      EXPECT_EQ(r.token_partition, first->token_partition);
    }
  }
  // Names are gathered over all rounds, so each view has to be selected at least once, not in
  // every round.
  EXPECT_EQ(selected, (std::set<std::string>{"powerset", "bounded_from_powerset", "bounded"}));
  EXPECT_GT(rounds, 40u);
  EXPECT_GT(merged_states, 60u);  // not vacuous
  EXPECT_GT(merged_tokens, 150u);
}

// 0 opens two terminals over epsilon edges: A = "x" through 1, B = "yz"
// through 3. "xyz" and "xyw" both complete A at their first byte and lex
// the rest from the start, where only "yz" completes B; no token begins
// with 'y', so only a walk of the rests keeps that step.
DFA rest_lexer() {
  DFA dfa;
  dfa.group_id_to_u8set.resize(2);
  dfa.states.resize(6);
  const auto set = [](std::vector<std::uint32_t> ids) { return automata::lexer::GroupSet::from_sorted_ids(2, ids); };
  // Every state gets empty sets of width 2 first, so states that set only one of the two below
  // still have a valid other one.
  for (auto& s : dfa.states) s.finalizers = s.possible_future = set({});
  dfa.states[0].epsilon_targets = {1, 3};
  dfa.states[0].possible_future = set({0, 1});
  dfa.states[1].transitions = {{'x', 2}};
  dfa.states[1].possible_future = set({0});
  dfa.states[2].finalizers = set({0});
  dfa.states[3].transitions = {{'y', 4}};
  dfa.states[3].possible_future = set({1});
  dfa.states[4].transitions = {{'z', 5}};
  dfa.states[4].possible_future = set({1});
  dfa.states[5].finalizers = set({1});
  return dfa;
}

TEST(NfaPath, RestsOfTokensAfterATerminalKeepTheirSteps) {
  const DFA dfa = rest_lexer();
  const auto vocab = ds::Vocab::from_pairs({{0, "xyz"}, {1, "xyw"}});
  const DisallowedFollows none;
  const LexingModel lex{dfa, none, nullptr};
  // The premise of the test: if the model lexed both tokens alike, separate classes would be wrong
  // and the loop below would prove nothing.
  ASSERT_NE(lex("xyz", 0), lex("xyw", 0));
  const CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none};
  for (const ViewRun& run : VIEW_RUNS) {
    const CombinedEquivalenceResult r = run_view(run, request, nullptr);
    EXPECT_NE(r.token_partition.class_by_state[0], r.token_partition.class_by_state[1]) << run.name;
  }
  // The view itself: from the start the rest "yz" is stepped, though no
  // token begins with 'y'.
  std::array<bool, 256> bytes{};
  // 'w' is listed because a token contains it, although no state of the lexer moves on it.
  for (char c : {'x', 'y', 'z', 'w'}) bytes[static_cast<std::uint8_t>(c)] = true;
  const MappedPowerset powerset = build_relevant_powerset(dfa, bytes, nullptr, nullptr);
  const std::vector<std::string_view> tokens{"xyz", "xyw"};
  const std::uint64_t seeds[] = {0};
  const AnalysisView view = build_relevant_powerset_view(powerset, seeds, tokens);
  const std::uint32_t start = view.initial_state;
  // `start` numbers a state of the view, not of the lexer. Rows are 256 cells wide, and the cast
  // makes the product a `size_t` before the byte is added.
  const std::uint32_t after_y = (*view.transitions)[std::size_t{start} * 256 + 'y'];
  // This must end the test on failure, since `after_y` is used as a row index next and NO_TARGET
  // is not a row.
  ASSERT_NE(after_y, NO_TARGET);
  EXPECT_NE((*view.transitions)[std::size_t{after_y} * 256 + 'z'], NO_TARGET);
  EXPECT_EQ((*view.transitions)[std::size_t{start} * 256 + 'z'], NO_TARGET);  // no rest starts with 'z' there
}

// 'a' and 'b' step alike in the lexer, so its byte classes join them, but
// only "xb" is a token: a bounded view keeps the step on 'b' alone, and a
// class read through its lowest byte would make "xb" die where it
// completes A, like "xc".
TEST(NfaPath, HintedByteClassesFollowTheView) {
  DFA dfa;
  dfa.group_id_to_u8set.resize(1);
  dfa.states.resize(4);
  const auto set = [](std::vector<std::uint32_t> ids) { return automata::lexer::GroupSet::from_sorted_ids(1, ids); };
  for (auto& s : dfa.states) s.finalizers = s.possible_future = set({});
  // State 3 has no moves and no finalizers, so this edge gives the lexer an epsilon target without
  // changing what it accepts.
  dfa.states[0].epsilon_targets = {3};
  dfa.states[0].transitions = {{'x', 1}};
  dfa.states[0].possible_future = set({0});
  // "xb" runs 0, 1, 2 and completes terminal 0, while "xc" finds no move on 'c' in state 1. The
  // two tokens therefore belong in different classes.
  dfa.states[1].transitions = {{'a', 2}, {'b', 2}};
  dfa.states[1].possible_future = set({0});
  dfa.states[2].finalizers = set({0});
  const auto vocab = ds::Vocab::from_pairs({{0, "xb"}, {1, "xc"}});
  const DisallowedFollows none;
  LazySlot hint;
  CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none};
  request.byte_class_hint = &hint;
  request.raw_table = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  for (const ViewRun& run : VIEW_RUNS) {
    const CombinedEquivalenceResult r = run_view(run, request, nullptr);
    EXPECT_NE(r.token_partition.class_by_state[0], r.token_partition.class_by_state[1]) << run.name;
  }
  // The pointer is dereferenced just below, so an empty slot has to end the test here. The cast
  // names the type by hand, and it must stay the type that the analysis stores in the slot.
  ASSERT_TRUE(hint.value);  // the classes did come from the slot
  const LexerTableByteClasses& classes = *static_cast<const LexerTableByteClasses*>(hint.value.get());
  // Shows that the hint really joined 'a' and 'b'. If it kept them apart, the token checks above
  // would pass without touching the case they are meant for.
  EXPECT_EQ(classes.byte_class.class_of_byte['a'], classes.byte_class.class_of_byte['b']);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
