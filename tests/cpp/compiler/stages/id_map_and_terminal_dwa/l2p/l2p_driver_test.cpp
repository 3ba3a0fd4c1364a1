/*
 * Checks what build_l2p produces against words that a naive model computes from the same lexer,
 * tokens and disallowed follows. fixture prepares the grammar data, inputs combines it with a
 * token list, and artifact_semantics reads a built artifact back by raw lexer state and token
 * index, so that it compares directly with naive_semantics. Further tests cover comparison
 * witnesses, the parsing of switches, profile and dump text, the boundary and single sides of a
 * branch, and the restriction of transitions. Settings arrive through environment variables held
 * by ScopedEnv and output is read from captured stderr, so the guard and the capture must both be
 * in place before the build runs.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_branch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "../stage_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/baseline_check.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/state_restriction.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/global_token_position_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/reuse.hpp"
#include "platform/errors.hpp"
#include "l2p_naive_model.hpp"
#include "terminal_interchangeability/witness_walk.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using namespace naive;

using quarvel::test_support::ScopedEnv;

// Grammar data shared by many builds. inputs stores raw pointers to the lexer and to follows, so a
// Fixture must outlive every L2pBuildInputs made from it.
struct Fixture {
  testing::GrammarFixture grammar;
  std::vector<std::uint32_t> dense;
  TerminalFollowSets follows;
  // Shared and const: each build gets this same table, and naive_semantics reads it too, so both
  // sides of a comparison ban the same follows.
  std::shared_ptr<const DisallowedFollows> disallowed;
};

// Tests that loop over singletons run on both lexer forms that grammar_fixture offers; the rest
// use false.
Fixture fixture(bool singletons) {
  Fixture f{testing::grammar_fixture(PREFIX_FREE_QVEL, singletons), {}, {}, {}};
  const std::uint32_t n = f.grammar.num_terminals();
  f.dense = l1::build_dense_transition_table(f.grammar.tokenizer->dfa());
  f.follows = compute_terminal_follow_sets(*f.grammar.analysis);
  // Depends on follows being filled on the line before: the disallowed table is derived from those
  // sets, and then the ignore terminal is taken out of it.
  f.disallowed = std::make_shared<const DisallowedFollows>(follow_sets_without_terminal(
      disallowed_follows_from_follow_sets(f.follows, n), f.grammar.def.ignore_terminal));
  return f;
}

// Token ids are spread out (3i + 1) so that id maps cannot pass for ranks.
L2pBuildInputs inputs(const Fixture& f, const std::vector<std::string>& tokens, std::string label = "p3") {
  ds::VocabPairs pairs;
  // Indices 0, 1, 2 get ids 1, 4, 7. artifact_semantics and the split test compute ids with the
  // same formula, so a change here must be made there too.
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(3 * i + 1, tokens[i]);
  const automata::lexer::DFA& dfa = f.grammar.tokenizer->dfa();
  L2pBuildInputs in;
  in.label = std::move(label);
  // Borrowed from the fixture, as is collapse_inputs below; only the dense table is copied into
  // the inputs.
  in.lexer = &dfa;
  in.tokens = ds::vocab_from_pairs(std::move(pairs));
  in.colouring.resize(dfa.group_count());
  in.ignore_terminal = f.grammar.def.ignore_terminal;
  in.grammar.terminal_count = f.grammar.num_terminals();
  in.collapse_inputs = &f.follows;
  // Every terminal is active, so the expected words need no filtering by active terminal.
  in.active_terminals.assign(f.grammar.num_terminals(), 1);
  in.raw_follows = f.disallowed;
  in.dense_table = std::make_shared<const std::vector<std::uint32_t>>(f.dense);
  return in;
}

// The words of the artifact per (lexer state, token index), read through
// its id map.
Semantics artifact_semantics(const MappedArtifact& a, std::uint32_t states, std::uint32_t tokens) {
  // Keyed by internal class pairs. Evaluating the automaton once per class pair and spreading the
  // result below avoids a walk for each raw state and token.
  const Semantics inner = dwa_semantics(a.automaton.dwa, a.id_map.states.class_count(), a.id_map.tokens.class_count());
  Semantics out;
  for (std::uint32_t l = 0; l < states; ++l) {
    for (std::uint32_t i = 0; i < tokens; ++i) {
      // The raw state and the token id each go through the id map before the lookup; members of
      // one class therefore receive the same word set, and a wrong merge shows up as a difference
      // from the naive words.
      const auto it = inner.find({a.id_map.states.class_of(l), a.id_map.tokens.class_of(3 * i + 1)});
      // A class pair without an entry leaves no key in the result. Map equality tells a missing
      // key from an empty word set, so no empty entry may be added here.
      if (it != inner.end()) out[{l, i}] = it->second;
    }
  }
  return out;
}

// Repeatable token lists: the standard fixes the sequence of mt19937 for a given seed, and plain
// remainders are used because the results of the library distributions differ between
// implementations. max_len must be at least 1, since it is a divisor.
std::vector<std::string> random_tokens(unsigned seed, std::size_t n, std::size_t max_len) {
  std::mt19937 rng(seed);
  const std::string alphabet = "abcdexp[] ";
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string t;
    // Lengths run from 1 to max_len, so no token is empty. With max_len 5, a draw of 13 gives 1 +
    // 13 % 5 = 4 bytes.
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back(t);  // duplicates kept: equal bytes under two ids
  }
  return out;
}

// The oracle: every (state, token) carries exactly the naive words, under
// every setting that changes the work but must not change the words.
TEST(L2pDriver, ArtifactWordsAreTheNaiveWordsUnderEverySetting) {
  // A null value means the variable is unset, which is a different case from being set to the
  // empty string.
  struct Setting {
    const char* name;
    const char* value;
  };
  // The first row must stay the plain build, because its artifact becomes the reference for the
  // other rows. The padded, capitalised True counts as on, as SettingForms checks.
  const std::vector<Setting> settings = {
      {"QUARVEL_SKIP_L2P_MINIMIZE", nullptr},
      {"QUARVEL_SKIP_L2P_MINIMIZE", " True "},
      {"QUARVEL_ASSERT_L2P_DEPTH2_DETERMINIZE", ""},
  };
  // Count the token lists that fall on each side of the two-terminal limit. Without the checks at
  // the end, a change to the alphabet or seeds could leave one determinization path untested while
  // the test still passed.
  int general = 0, depth2 = 0;
  for (bool singletons : {false, true}) {
    const Fixture f = fixture(singletons);
    const automata::lexer::DFA& dfa = f.grammar.tokenizer->dfa();
    for (unsigned seed = 1; seed <= 2; ++seed) {
      // Long tokens give words of three terminals and more (the general
      // determinization); short ones at most two (the depth-2 path).
      for (std::size_t max_len : {std::size_t{2}, std::size_t{5}}) {
        const std::vector<std::string> tokens = random_tokens(seed, 30, max_len);
        const Semantics want = naive_semantics(dfa, tokens, f.grammar.def.ignore_terminal, f.disallowed.get());
        // Length here is the number of terminals in a word, not the number of bytes in a token.
        std::size_t longest = 0;
        for (const auto& [key, words] : want) {
          for (const Word& w : words) longest = std::max(longest, w.size());
        }
        (longest > 2 ? general : depth2) += 1;
        // Declared per token list, since artifacts are comparable only when built from the same
        // tokens.
        std::optional<MappedArtifact> reference;
        for (const Setting& s : settings) {
          SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " seed=" << seed << " max_len="
                                            << max_len << " " << s.name << "=" << (s.value ? s.value : "(unset)"));
          // Lives for one pass of the loop, so a setting has ended before the next one starts.
          const ScopedEnv env(s.name, s.value ? std::optional<std::string>(s.value) : std::nullopt);
          std::optional<MappedArtifact> a = build_l2p(inputs(f, tokens));
          ASSERT_TRUE(a.has_value());
          // Must come before the move into reference below, which leaves the artifact unusable.
          EXPECT_EQ(artifact_semantics(*a, dfa.state_count(), tokens.size()), want);
          if (!reference) {
            reference = std::move(a);
          } else {
            // Compares the two automata directly, in addition to the comparison with the naive
            // words above.
            EXPECT_FALSE(compare_terminal_dwas(*reference, *a).has_value());
          }
        }
      }
    }
  }
  EXPECT_GT(general, 0);
  EXPECT_GT(depth2, 0);
  const L2pSuppressionCounters c = l2p_suppression_counters();
  // Counts cannot be negative, so one zero sum shows that all three are zero.
  EXPECT_EQ(c.global_token_position + c.terminal_interchangeability + c.ti_strict_reference, 0u);
}

// "p7" and "p8" build on the global token-position quotient; its strict
// reference rebuilds them without it and stops on any difference. Both must
// carry the naive words, on a DFA lexer and on one with epsilon edges, and
// under a longer tail start.
TEST(L2pDriver, GlobalTokenPositionPartitionsMatchTheirStrictReference) {
  // Held for the whole test, so every build below also runs the strict reference.
  const ScopedEnv strict("QUARVEL_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE", "1");
  // Counts the builds whose log reports the reference. Without it the test could pass with the
  // quotient never used, as the words would be right either way.
  int quotients = 0;
  for (bool singletons : {false, true}) {
    const Fixture f = fixture(singletons);
    const automata::lexer::DFA& dfa = f.grammar.tokenizer->dfa();
    for (unsigned seed = 1; seed <= 3; ++seed) {
      for (const char* tail_start : {"3", "8"}) {
        const ScopedEnv tail("QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START", tail_start);
        // Both the number and the length of tokens grow with the seed: 16 tokens of up to 3 bytes
        // for seed 1, and 48 of up to 5 bytes for seed 3.
        const std::vector<std::string> tokens = random_tokens(seed, 16 * seed, 2 + seed);
        // Computed outside the label loop and without reference to tail_start: neither the label
        // nor the tail start may change the words.
        const Semantics want = naive_semantics(dfa, tokens, f.grammar.def.ignore_terminal, f.disallowed.get());
        for (const char* label : {"p7", "p8"}) {
          SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " seed=" << seed << " tail_start="
                                            << tail_start << " " << label);
          // The marker searched for below is part of the profile output, so profiling has to be
          // on; an empty value is enough to turn it on.
          const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
          ::testing::internal::CaptureStderr();
          const std::optional<MappedArtifact> a = build_l2p(inputs(f, tokens, label));
          // Ends the capture before the first ASSERT. A failing ASSERT returns from the test at
          // once and would otherwise leave stderr captured for later tests.
          const std::string err = ::testing::internal::GetCapturedStderr();
          ASSERT_TRUE(a.has_value());
          EXPECT_EQ(artifact_semantics(*a, dfa.state_count(), tokens.size()), want);
          // Adds 1 when the marker is present. The spaces around it make the search match the
          // whole field.
          quotients += err.find(" global_token_position_reference=true ") != std::string::npos;
        }
      }
    }
  }
  // Two lexer forms, three seeds, two tail starts and two labels give 2 * 3 * 2 * 2 = 24 builds,
  // and each must report its reference.
  EXPECT_EQ(quotients, 24);
  const L2pSuppressionCounters c = l2p_suppression_counters();
  EXPECT_EQ(c.global_token_position + c.terminal_interchangeability + c.ti_strict_reference, 0u);
}

// On "p7" terminal interchangeability works on the classes of the global
// token-position quotient. Its context must accept the real quotient, and
// while discovery only runs the identity round the artifact must be the
// one built with interchangeability off.
TEST(L2pDriver, TiContextOverTheGlobalQuotientLeavesTheArtifactAsTiOff) {
  for (bool singletons : {false, true}) {
    const Fixture f = fixture(singletons);
    const automata::lexer::DFA& dfa = f.grammar.tokenizer->dfa();
    // No token goes on past "c" or "x", so those states join one class.
    for (const std::vector<std::string>& tokens :
         {std::vector<std::string>{"a", "b", "ab", "[", "]", " ", "a]", " [", "ba"},
          std::vector<std::string>{"[a", "b]", "p", " ", "cd", "ab "}}) {
      SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " tokens=" << tokens.size());
      // Kept for its vocabulary and its active terminals, which the direct calls below share; the
      // builds make fresh inputs from the same tokens.
      const L2pBuildInputs in = inputs(f, tokens, "p7");
      const std::optional<equivalence_analysis::GlobalTokenPositionQuotient> q =
          equivalence_analysis::global_token_position_quotient(dfa, *in.tokens, f.dense);
      ASSERT_TRUE(q.has_value());
      const StatePartition& classes = q->scanner_state_quotient;
      // With as many classes as states the context would be tested on the identity only, and the
      // checks below would show nothing about merged states.
      ASSERT_LT(classes.class_count(), dfa.state_count());  // a real quotient, not the identity
      // Marks the byte values that occur in the tokens. The loop reads them as unsigned char so
      // that a byte above 127 cannot become a negative index.
      BytePresence bytes{};
      for (const std::string& t : tokens)
        for (const unsigned char b : t) bytes[b] = true;

      TiContextResult built = ti_context_build_c(dfa, bytes, *q, nullptr);
      // Points into built, which must therefore stay alive and unchanged while context is used.
      // The pointer is null if the build returned its other alternative.
      TiContext* context = std::get_if<TiContext>(&built);
      ASSERT_NE(context, nullptr);
      const TiTopology& t = *context->topology;
      EXPECT_FALSE(t.raw_powerset);
      // Both optional tables are dereferenced below, so their presence is asserted, not merely
      // expected.
      ASSERT_TRUE(t.raw_to_config && t.config_representatives);
      // Without epsilon targets, the configurations must be exactly the quotient's classes, with
      // the same numbering and representatives. No such match is demanded for a lexer with epsilon
      // targets.
      if (!dfa.has_epsilon_targets()) {
        EXPECT_EQ(*t.raw_to_config, classes.class_by_state);
        EXPECT_EQ(*t.config_representatives, classes.representatives);
        EXPECT_EQ(t.discovery_states, classes.class_count());
        EXPECT_EQ(t.start_config, classes.class_by_state[0]);
      }
      const TiMergeRound round = discover_terminal_interchangeability(in.active_terminals, in.ignore_terminal, *context);
      // Discovery works on the quotient's classes; its witnesses map raw
      // states, and the walk over the classes accepts each of them.
      const TiCharacterization ch = characterize_terminals_ti(in.active_terminals, *context);
      // Each witness belongs to a pair of terminals. The characterization is computed separately
      // from the round, so the walk checks the claimed map against it and does not rely on
      // discovery's own result.
      for (const auto& [pair, witness] : round.transport_witnesses) {
        EXPECT_TRUE(ti_test::witness_passes(ch, pair.first, pair.second, *witness.map)) << pair.first << " " << pair.second;
      }
      // Classes, not raw states: nothing to hand back per raw state.
      EXPECT_EQ(reuse_ti_state_classes(*context, dfa.state_count()), std::nullopt);
      // As with the state classes above, a context over quotient classes must offer no seed for
      // the restricted observation.
      EXPECT_EQ(seed_restricted_observation(*context, dfa, nullptr), std::nullopt);

      // Declared outside the two scopes so that both artifacts outlive the environment guards and
      // can be compared afterwards.
      std::optional<MappedArtifact> on, off;
      {
        // Covers only the build with interchangeability on, whose log shows whether the driver
        // built the context or skipped it.
        const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
        ::testing::internal::CaptureStderr();
        on = build_l2p(inputs(f, tokens, "p7"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Where no two terminals can share a root signature the driver
        // skips the context, still over the quotient.
        const bool built_by_driver = ti_root_candidates_possible(
            dfa, bytes, &classes, ti_active_list(in.active_terminals, in.ignore_terminal));
        // The expected log line follows from the same candidate test, run here on the same
        // classes. The space after the number stops an expected count of 6 from matching a logged
        // 60.
        EXPECT_NE(err.find(built_by_driver
                               ? "ti_context_build_c discovery_states=" + std::to_string(t.discovery_states) + " "
                               : std::string("ti_context_build_c_skipped ")),
                  std::string::npos)
            << err;
      }
      {
        const ScopedEnv disabled("QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY", "1");
        off = build_l2p(inputs(f, tokens, "p7"));
      }
      ASSERT_TRUE(on.has_value() && off.has_value());
      EXPECT_FALSE(compare_terminal_dwas(*on, *off).has_value());
      EXPECT_EQ(artifact_semantics(*on, dfa.state_count(), tokens.size()),
                artifact_semantics(*off, dfa.state_count(), tokens.size()));
      // Agreement between on and off would not reveal an error common to both, so the result is
      // also held against the naive words.
      EXPECT_EQ(artifact_semantics(*on, dfa.state_count(), tokens.size()),
                naive_semantics(dfa, tokens, f.grammar.def.ignore_terminal, f.disallowed.get()));
    }
  }
}

// Damages one accepting state of a built artifact, works out by brute force which witness the
// comparison should return, and then checks the witness, its text report and the place where its
// word ends.
TEST(L2pDriver, ComparisonReturnsTheShortestWitnessOfAMutation) {
  const Fixture f = fixture(false);
  const std::vector<std::string> tokens = random_tokens(7, 30, 4);
  std::optional<MappedArtifact> a = build_l2p(inputs(f, tokens));
  ASSERT_TRUE(a.has_value());
  // The accepting state nearest the start, by breadth-first search; dropping
  // its final weight changes only words that reach it, and none shorter
  // than its distance.
  const automata::Dwa& dwa = a->automaton.dwa;
  // Holds the labels of a shortest path to each state, and doubles as the visited mark: a state
  // without a word has not been reached yet.
  std::vector<std::optional<Word>> path(dwa.states.size());
  // Entries are never removed; the index i moves along the vector, which keeps the states in order
  // of distance.
  std::vector<std::uint32_t> queue{dwa.start_state};
  path[dwa.start_state] = Word{};
  std::optional<std::uint32_t> target;
  for (std::size_t i = 0; i < queue.size() && !target; ++i) {
    // Taken by value, because the push_back below may reallocate the queue while s is still
    // needed.
    const std::uint32_t s = queue[i];
    // A final weight that is present but empty accepts nothing, so it does not count. The start
    // state is passed over because its word is empty.
    if (dwa.states[s].final_weight && !ds::weight_is_empty(*dwa.states[s].final_weight) && !path[s]->empty()) {
      target = s;
      break;
    }
    for (const auto& [label, move] : dwa.states[s].transitions) {
      // Breadth-first order makes the first word found for a state a shortest one, so later
      // arrivals are ignored.
      if (path[move.target]) continue;
      Word w = *path[s];
      w.push_back(label);
      path[move.target] = std::move(w);
      queue.push_back(move.target);
    }
  }
  ASSERT_TRUE(target.has_value());
  // A full copy, so the original stays intact both as the baseline and as the automaton walked at
  // the end.
  MappedArtifact mutated = *a;
  mutated.automaton.dwa.states[*target].final_weight.reset();
  // The expected witness, by brute force: the smallest differing lexer
  // state, then token, and the least of its shortest differing words.
  const std::uint32_t states = f.grammar.tokenizer->dfa().state_count();
  const Semantics before = artifact_semantics(*a, states, tokens.size());
  const Semantics after = artifact_semantics(mutated, states, tokens.size());
  // Stays empty until the first difference; after that it holds the best word found for that one
  // state and token.
  std::optional<TerminalDwaWitness> want;
  // The scan relies on keys coming in ascending order, lexer state first and then token index. Ids
  // grow with the index, so the first differing key also has the smallest token id.
  for (const auto& [key, words] : before) {
    const auto it = after.find(key);
    for (const Word& w : words) {
      if (it != after.end() && it->second.contains(w)) continue;
      if (!want || want->state != key.first || want->token != 3 * key.second + 1) {
        if (want) break;
        // The witness carries the token id, not the index: index 4 becomes 13. The flags are fixed
        // at true and false because removing a final weight can only lose words.
        want = TerminalDwaWitness{{}, key.first, 3 * key.second + 1, true, false};
        want->word.assign(w.begin(), w.end());
      } else if (w.size() < want->word.size()) {
        // Only a strictly shorter word replaces the current one, so among words of equal length
        // the first in set order is kept.
        want->word.assign(w.begin(), w.end());
      }
    }
    // Keys after the first differing one cannot hold the expected witness.
    if (want) break;
  }
  ASSERT_TRUE(want.has_value());
  const auto witness = compare_terminal_dwas(*a, mutated);
  ASSERT_TRUE(witness.has_value());
  EXPECT_EQ(*witness, *want);
  // Replays the witness on the unchanged automaton. It is deterministic and only the target lost
  // its weight, so a word that differs must end there; at() throws if the word leaves the
  // automaton.
  std::uint32_t state = dwa.start_state;
  for (automata::Label label : witness->word) state = dwa.states[state].transitions.at(label).target;
  EXPECT_EQ(state, *target);
  const std::optional<std::string> report = compare_terminal_artifacts(*a, mutated);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, witness_text(*want));
  EXPECT_FALSE(compare_terminal_dwas(*a, *a).has_value());
}

TEST(L2pDriver, SettingForms) {
  // One raw value and the outcome of two parsers that deliberately get the same input, since they
  // disagree on blank values and on unknown words.
  struct Case {
    std::optional<std::string> value;
    bool l2p_switch;
    bool skip_minimize;
  };
  // In these cases parse_l2p_switch is off for unset, blank, 0 and false, and on for anything
  // else, so even no and off turn it on. skip_l2p_minimize_value is on only for blank, 1 and true.
  // Both ignore outer spaces and letter case.
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"", false, true},     {"  ", false, true},    {" 0 ", false, false},
      {"FALSE", false, false},      {"false", false, false}, {"no", true, false},  {"off", true, false},
      {"1", true, true},            {" True ", true, true},  {"yes", true, false}, {"tru", true, false},
  };
  for (const Case& c : cases) {
    // The quotes make blank and padded values visible in a failure message.
    SCOPED_TRACE(c.value ? "'" + *c.value + "'" : std::string("(unset)"));
    EXPECT_EQ(parse_l2p_switch(c.value), c.l2p_switch);
    EXPECT_EQ(skip_l2p_minimize_value(c.value), c.skip_minimize);
  }
}

// Returns the field names of a profile line in order. The first closing bracket followed by a
// space ends the tags, as the one between two tags is followed by another bracket. The line must
// contain such a tag end, and values must hold no spaces, since fields are split at whitespace.
std::vector<std::string> line_keys(const std::string& line) {
  std::vector<std::string> keys;
  std::istringstream in(line.substr(line.find("] ") + 2));
  std::string pair;
  while (in >> pair) keys.push_back(pair.substr(0, pair.find('=')));
  return keys;
}

TEST(L2pDriver, ProfileLinesAndTheEmptyInput) {
  const Fixture f = fixture(false);
  {
    const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "1");
    ::testing::internal::CaptureStderr();
    // With no tokens there is no artifact, and nothing is printed even though profiling is on.
    EXPECT_FALSE(build_l2p(inputs(f, {})).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  // TI merges terminals 1, 6, 7 and 8 (the second round finds nothing
  // more): seven classes, each dumped, and the core is expanded.
  const ScopedEnv dump("QUARVEL_DUMP_TI_CLASSES", "1");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(build_l2p(inputs(f, {"ab", "a]", "x"}, "p8")).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t dumped = 0;
  // Resuming one character after each hit finds the next tag without counting the same one twice.
  for (std::size_t at = err.find("[ti_class]"); at != std::string::npos; at = err.find("[ti_class]", at + 1)) ++dumped;
  EXPECT_EQ(dumped, 7u);
  EXPECT_NE(err.find("[ti_class] partition=p8 representative=1 members=[1:None, 6:None, 7:None, 8:None]\n"),
            std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(err);
  // The closing bracket is part of each tag, so the plain l2p tag does not also match longer tags
  // that begin with the same letters.
  const std::vector<std::string> tags = {"[global_token_position_partition]", "[ti_representative_core]",
                                         "[ti_post_dwa_expansion]", "[terminal_interchangeability_plan]", "[l2p]"};
  for (std::string line; std::getline(in, line);) {
    for (const std::string& tag : tags) {
      if (line.find(tag) != std::string::npos) lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 5u) << err;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test that
  // does not search the rest.
  EXPECT_EQ(lines[0].rfind("[quarvel/profile][global_token_position_partition] partition=p8 raw_states=", 0), 0u);
  // "p8" builds on the global token-position quotient: 6 classes of the 12 states.
  EXPECT_NE(lines[0].find(" raw_states=12 representatives=6 enabled=true build_ms="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[quarvel/profile][ti_representative_core] partition=p8 ti_active=true ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[quarvel/profile][ti_post_dwa_expansion] partition=p8 ti_active=true ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[quarvel/profile][terminal_interchangeability_plan] partition=p8 ti_active=true "
                           "strict_reference=false rounds=2 classes=7 additional_merged_members=0 discovery_ms=",
                           0),
            0u);
  // Names and order of the fields are pinned, but not their values, because timings change from
  // run to run. A field that is added, renamed or moved must be changed here as well.
  const std::vector<std::string> want = {
      "partition", "vocab_tokens", "active_terminals", "original_states", "tsids", "internal_vocab_entries",
      "initial_states_considered", "max_length_skipped", "max_token_len", "token_len_gt_4", "token_len_gt_8",
      "token_len_gt_16", "token_len_gt_32", "token_len_gt_64", "raw_analysis_base_init_ms", "analysis_view_build_ms",
      "active_mask_filter_ms", "effective_follows_normalize_ms", "prepare_inputs_ms", "byte_class_setup_ms",
      "vocab_analysis_dfa_build_ms", "token_dedup_ms", "max_length_state_equiv_ms", "vocab_equiv_ms",
      "exact_state_equiv_ms", "id_map_finalize_ms", "id_map_unattributed_ms", "max_length_reps", "exact_reps",
      "exact_rep_confirmation_used", "fast_sound_id_map_used", "max_length_reduction_pct", "exact_reduction_pct",
      "restricted_observation_state_equiv_ms", "restricted_observation_reps", "id_map_ms", "tsid_fallback_ms",
      "vocab_tree_ms", "possible_matches_ms", "seed_ms", "terminal_nwa_build_ms", "nwa_trie_walk_ms", "nwa_flush_ms",
      "nwa_flush_leaf_ms", "nwa_flush_future_ms", "nwa_flush_weight_ms", "nwa_trie_self_loop_ms",
      "nwa_trie_execute_ms", "nwa_trie_match_filter_ms", "nwa_trie_end_state_ms", "nwa_trie_match_process_ms",
      "nwa_trie_continuation_weight_ms", "nwa_trie_execute_calls", "nwa_trie_execute_input_bytes", "nwa_trie_matches",
      "nwa_trie_end_states", "nwa_trie_self_loop_checks", "nwa_trie_self_loop_skips",
      "nwa_trie_self_loop_source_nodes", "nwa_trie_self_loop_skipped_source_nodes", "nwa_trie_self_loop_cache_misses",
      "nwa_future_terminal_additions", "nwa_match_transition_additions", "nwa_states", "always_allowed_ms",
      "collapse_ms", "disallowed_ms", "prune_ms", "canonicalize_ms", "postprocess_ms", "determinize_ms",
      "minimize_ms", "compact_ms", "minimize_states", "dwa_states", "dwa_transitions", "dwa_transition_pairs",
      "dwa_interned_ranges_before_compact", "dwa_interned_ranges_after_compact", "total_ms"};
  EXPECT_EQ(lines[4].rfind("[quarvel/profile][l2p] partition=p8 vocab_tokens=3 ", 0), 0u);
  EXPECT_EQ(line_keys(lines[4]), want);
  // The factorization analyses the 6 quotient classes and keeps 2 of them.
  EXPECT_NE(lines[4].find(" initial_states_considered=6 max_length_skipped=true "), std::string::npos) << lines[4];
  // Keeping 2 of 6 classes removes 4 / 6 = 66.67 percent. The other reduction is 0.00 because the
  // max-length step was skipped.
  EXPECT_NE(lines[4].find(" max_length_reduction_pct=0.00 exact_reduction_pct=66.67 "), std::string::npos) << lines[4];
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using namespace naive;

TEST(L2pBranch, SubVocabularyKeepsListedIdsOnce) {
  const auto vocab = ds::vocab_from_pairs({{2, "b"}, {5, ""}, {9, "hi"}, {11, "x"}});
  // Ids 1, 10 and 12 are not in the vocabulary and are dropped, and the repeated 2 counts once,
  // which leaves 2 and 9.
  const std::vector<std::uint32_t> ids = {1, 2, 2, 9, 10, 12};
  const auto sub = sub_vocab_from_token_ids(*vocab, ids);
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ(sub->entries()[0].token_id, 2u);
  EXPECT_EQ(sub->entries()[1].bytes, "hi");
  // Bytes are dumped as decimal numbers, so hi appears as 104, 105, and an empty token still gets
  // a line, with an empty list.
  const auto dump = boundary_vocab_dump_lines("p7", *sub_vocab_from_token_ids(*vocab, std::vector<std::uint32_t>{5, 9}));
  const std::vector<std::string> want = {"[quarvel/dump][l2p_boundary_vocab] partition=p7 count=2",
                                         "[quarvel/dump][l2p_boundary_vocab] partition=p7 token_id=5 bytes=[]",
                                         "[quarvel/dump][l2p_boundary_vocab] partition=p7 token_id=9 bytes=[104, 105]"};
  EXPECT_EQ(dump, want);
}

TEST(L2pBranch, SidesRoutesAndDump) {
  const Fixture f = fixture(false);
  const automata::lexer::DFA& dfa = f.grammar.tokenizer->dfa();
  const std::vector<std::string> tokens = random_tokens(3, 24, 4);
  L2pBranchInputs in;
  in.single.terminal_count = f.grammar.num_terminals();
  {
    // Set while the branch is still disabled, so the first run shows that valid build inputs alone
    // start nothing. The later runs reuse these inputs.
    in.build = inputs(f, tokens, "p8");
    const L2pBranchResult off = run_l2p_branch(in);
    EXPECT_FALSE(off.boundary || off.single);
    EXPECT_EQ(off.boundary_ms + off.single_ms + off.wall_ms, 0.0);
  }
  in.enabled = true;
  // Without a split the whole partition is one L2P build.
  const L2pBranchResult whole = run_l2p_branch(in);
  ASSERT_TRUE(whole.boundary.has_value());
  EXPECT_FALSE(whole.single.has_value());
  // The artifact of an unsplit build is returned as the boundary side, but its time is reported
  // only in wall_ms.
  EXPECT_EQ(whole.boundary_ms, 0.0);
  EXPECT_GT(whole.wall_ms, 0.0);
  // Token index i has id 3i + 1: the even indices go to the boundary side.
  L2pVocabSplit split;
  // Collected in the order of the boundary ids, so that position j here stands for the original
  // index 2j.
  std::vector<std::string> boundary_tokens;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) {
    (i % 2 ? split.single : split.boundary).push_back(3 * i + 1);
    if (i % 2 == 0) boundary_tokens.push_back(tokens[i]);
  }
  split.boundary.push_back(1000);  // not in the vocabulary
  // Taken after the unknown id was added, so the count is 12 + 1 = 13, while the single side has
  // 12.
  split.boundary_tokens = split.boundary.size();
  split.single_tokens = split.single.size();
  // The branch keeps only a pointer, so split must outlive the runs below.
  in.split = &split;
  for (const char* label : {"p8", "p70"}) {
    SCOPED_TRACE(label);
    in.build.label = label;
    const ScopedEnv dump("QUARVEL_DUMP_L2P_BOUNDARY_VOCAB", "");
    const ScopedEnv profile("QUARVEL_PROFILE_COMPILE_SUMMARY", "1");
    ::testing::internal::CaptureStderr();
    const L2pBranchResult both = run_l2p_branch(in);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(both.boundary && both.single);
    EXPECT_GT(both.boundary_ms, 0.0);
    EXPECT_GT(both.single_ms, 0.0);
    // The dump counts 12 tokens although the split lists 13 ids, because the unknown id has no
    // vocabulary entry. The profile line below prints the 13 from the split itself.
    const bool dumped = err.find("[quarvel/dump][l2p_boundary_vocab] partition=p8 count=12\n") != std::string::npos;
    EXPECT_EQ(dumped, std::string(label) == "p8");
    EXPECT_NE(err.find("[quarvel/profile][l2p_vocab_split] partition=" + std::string(label) +
                       " total_tokens=24 adjacent_tokens=0 boundary_tokens=13 single_tokens=12 irrelevant_tokens=0 "
                       "boundary_ms="),
              std::string::npos);
    // The boundary side admits the naive words of its own tokens, under
    // their own ids.
    const Semantics want = naive_semantics(dfa, boundary_tokens, f.grammar.def.ignore_terminal, f.disallowed.get());
    const Semantics inner = dwa_semantics(both.boundary->automaton.dwa, both.boundary->id_map.states.class_count(),
                                          both.boundary->id_map.tokens.class_count());
    // Keyed by position in boundary_tokens, as want is; original indices would not line up with
    // it.
    Semantics got;
    for (std::uint32_t l = 0; l < dfa.state_count(); ++l) {
      for (std::uint32_t j = 0; j < boundary_tokens.size(); ++j) {
        // Position j was index 2j, whose id is 3 * 2j + 1 = 6j + 1. For j = 2 that is index 4 and
        // id 13.
        const std::uint32_t id = 6 * j + 1;
        const auto it = inner.find({both.boundary->id_map.states.class_of(l), both.boundary->id_map.tokens.class_of(id)});
        if (it != inner.end()) got[{l, j}] = it->second;
      }
      for (std::uint32_t j = 0; j < tokens.size(); ++j) {
        // Tokens at odd indices belong to the single side, so the boundary id map must not know
        // them.
        if (j % 2) EXPECT_EQ(both.boundary->id_map.tokens.class_of(3 * j + 1), UNMAPPED);
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Compares the whole witness dump as text, using an automaton small enough to write out by hand:
// one lexer state, one token and a single edge with label 3. Any change to the dump format has to
// be repeated here.
TEST(L2pBaselineCheck, WitnessDumpByteForByte) {
  MappedArtifact baseline;
  baseline.id_map = naive::identity_id_map(1, 1);
  automata::Dwa dwa;
  dwa.states.resize(2);
  std::vector<ds::TsidTokenSet> pairs{{0, ds::intern_token_set(ds::RangeSet::single(0))}};
  dwa.states[0].transitions[3] = {1, ds::weight_from_tsid_token_pairs_union(std::move(pairs))};
  // The full weight puts no limit on acceptance and is printed as ALL, so the edge weight alone
  // decides that token 0 at state 0 is accepted.
  dwa.states[1].final_weight = ds::full_weight();
  baseline.automaton = terminal_automaton_from_dwa(dwa);
  MappedArtifact candidate = baseline;
  // With its only final weight gone the candidate accepts nothing, which makes the one-label word
  // 3 the sole difference.
  candidate.automaton.dwa.states[1].final_weight.reset();
  // None of these values turns the dump on: this variable is compared with exactly 1, without the
  // trimming and the word forms that SettingForms shows for other switches. The mismatch itself
  // must still be returned.
  for (const char* value : {"true", " 1", ""}) {
    const ScopedEnv env("QUARVEL_TI_DUMP_WITNESS", std::string(value));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(check_against_exact_baseline(baseline, candidate).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  const ScopedEnv env("QUARVEL_TI_DUMP_WITNESS", std::string("1"));
  ::testing::internal::CaptureStderr();
  // Runs inside the capture on purpose: equal artifacts must print nothing, so the text compared
  // below holds one dump only.
  EXPECT_FALSE(check_against_exact_baseline(baseline, baseline).has_value());
  const std::optional<std::string> text = check_against_exact_baseline(baseline, candidate);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "state=0 token=0 word=[3] baseline_accepts=true candidate_accepts=false");
  // Used for both sides, since the candidate was copied from the baseline and has the same id map.
  const std::string id_map =
      "  tokenizer_states: 1 original -> 1 internal classes\n"
      "    internal 0 <- originals [0]\n"
      "  vocab_tokens: 1 original -> 1 internal classes\n"
      "    internal 0 <- originals [0]\n\n";
  // Covers the part that both automata share; only the final weight of state 1 differs and is
  // added separately for each side.
  const std::string dwa_head =
      "  start_state=0 num_states=2\n"
      "  state 0: final=none\n"
      "    --3--> 1  weight=tsid[0..=0](states {0}) -> tokens {0}\n";
  // Starts in the middle of a tag, because the side's name is put in front of it when the full
  // text is joined.
  const std::string step =
      "] step 0: label=3 from Some(0) -> raw_target=Some(1) enabled_target=Some(1) (restricted to state=0 token=0)\n";
  const std::string want =
      "===== QUARVEL_TI_DUMP_WITNESS =====\n"
      "witness: state=0 token=0 word=[3] baseline_accepts=true candidate_accepts=false\n"
      "restriction: original_state=0 original_token=0\n"
      "word (terminal labels): [3]\n\n"
      "----- baseline id map (TI-off reference) -----\n" + id_map +
      "----- candidate id map (TI-on) -----\n" + id_map +
      "----- baseline DWA (TI-off reference) -----\n" + dwa_head + "  state 1: final=ALL\n\n"
      "----- candidate DWA (TI-on) -----\n" + dwa_head + "  state 1: final=none\n\n"
      "----- witness trace -----\n"
      "  [baseline] start state = Some(0)\n  [baseline" + step +
      "  [baseline] final state=Some(1) final_weight=ALL accepts=true\n\n"
      "  [candidate] start state = Some(0)\n  [candidate" + step +
      "  [candidate] final state=Some(1) final_weight=none accepts=false\n\n"
      "===== END QUARVEL_TI_DUMP_WITNESS =====\n\n";
  EXPECT_EQ(err, want);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Builds a weight that holds the given tokens at tsid 0 and nothing elsewhere. The parameter is
// taken by value, so the span over it stays valid during the call.
ds::Weight tokens_at_tsid0(std::vector<std::uint32_t> tokens) {
  std::vector<ds::TsidTokenSet> pairs{{0, ds::intern_token_set(ds::RangeSet::from_ids(std::span<const std::uint32_t>(tokens)))}};
  return ds::weight_from_tsid_token_pairs_union(std::move(pairs));
}

// Restricts a state with three outgoing edges to the full weight, to the empty weight and to token
// 2, and checks which edges are kept, removed or collected.
TEST(L2pStateRestriction, RestrictsRemovesAndCollects) {
  automata::DwaState state;
  state.transitions[1] = {0, tokens_at_tsid0({1, 2})};
  state.transitions[2] = {5, tokens_at_tsid0({3})};
  state.transitions[4] = {1, tokens_at_tsid0({2, 3})};
  state.final_weight = tokens_at_tsid0({9});
  WeightIntersectionCache cache;
  {
    // Works on copies, because the restriction changes its argument and the collecting call below
    // needs the untouched state.
    automata::DwaState full = state;
    EXPECT_TRUE(restrict_state_transitions(full, cache, ds::full_weight()).empty());
    EXPECT_EQ(full.transitions.size(), 3u);
    automata::DwaState none = state;
    EXPECT_EQ(restrict_state_transitions(none, cache, ds::empty_weight()).size(), 3u);
    EXPECT_TRUE(none.transitions.empty());
  }
  // One list for each target below the bound of 2 that is passed on the next line.
  std::vector<std::vector<ds::Weight>> incoming(2);
  // Restricting to token 2 turns {1, 2} and {2, 3} into {2}, and {3} into nothing. The edges with
  // labels 1 and 4 therefore stay and that with label 2 is removed; the kept weights are collected
  // under targets 0 and 1.
  const auto removed = restrict_state_transitions_collecting(state, cache, tokens_at_tsid0({2}), 2, incoming);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].first, 2u);
  ASSERT_EQ(state.transitions.size(), 2u);
  EXPECT_EQ(state.transitions.at(1).weight, tokens_at_tsid0({2}));
  EXPECT_EQ(state.transitions.at(4).target, 1u);
  EXPECT_EQ(incoming[0].size(), 1u);
  EXPECT_EQ(incoming[1].size(), 1u);
  // Only transitions are restricted; the final weight keeps token 9 although the restriction does
  // not contain it.
  EXPECT_EQ(state.final_weight, tokens_at_tsid0({9}));
  // A target below the bound without an incoming list is a broken invariant.
  std::vector<std::vector<ds::Weight>> short_lists(1);
  // Copies the state as already restricted. Its edge to target 1 survives the full weight and lies
  // below the bound of 2, but short_lists has an entry for target 0 only, so the call must throw.
  automata::DwaState again = state;
  EXPECT_THROW(restrict_state_transitions_collecting(again, cache, ds::full_weight(), 2, short_lists), InternalStop);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
