/*
 * Builds terminal NWAs from a lexer and a token trie and checks that, after determinization, each
 * lexer state and token pair has exactly the terminal words a naive model finds. The main test
 * follows one NWA through collapse, split, pruning and canonicalization in that order, comparing
 * languages after each step. Others cover token routing, the self-loop skip, small stacks, start
 * states and the scanners. The last group runs the post-processing steps on small hand-built NWAs,
 * where the resulting states and words can be counted.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "../stage_test_support.hpp"
#include "l2p_naive_model.hpp"
#include "automata/lexer/scans.hpp"
#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using possible_matches::DfaTrieScanner;
using possible_matches::new_dfa_trie_scanner;
using possible_matches::walk_vocab_trie_possible_matches;
using testing::GrammarFixture;
using namespace naive;
struct Built {
  Nwa nwa;
  NwaBuildStats stats;
};

// Lays out the NWA as the tests expect it: state 0 accepts, state 1 is the start, and the start
// states of the TSIDs follow. An empty `dense` means that the build gets no transition table.
Built build(const DFA& dfa, const std::vector<std::string>& tokens, std::optional<std::uint32_t> ignore,
            bool group_by_colour, std::span<const std::uint32_t> dense) {
  Built out;
  out.nwa.states.resize(2);
  out.nwa.states[0].final_weight = ds::full_weight();
  out.nwa.starts = {1};
  // With the identity map each lexer state is its own TSID and each token index its own internal
  // token, so results can be read back without translation.
  const TrieFrontier start = add_tsid_start_states(dfa, out.nwa, 1, identity_id_map(dfa.state_count(), tokens.size()));
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) entries.emplace_back(i, tokens[i]);
  const ds::VocabPrefixTree tree = ds::build_vocab_prefix_tree_from_tokens(std::move(entries));
  std::vector<std::uint32_t> colours(dfa.group_count());
  // Two alternating colours make terminals 0, 2, 4 share one, so grouping by colour has something
  // to group.
  for (std::uint32_t t = 0; t < colours.size(); ++t) colours[t] = t % 2;
  const std::vector<std::uint8_t> mask(dfa.group_count(), 1);
  const TerminalNwaInputs in{dfa, colours, group_by_colour, ignore, 0, dfa.state_count(), dense, mask};
  out.stats = build_terminal_nwa(in, out.nwa, tree, start);
  return out;
}

// Draws strings of 1 to max_len characters and keeps only new ones, in the order drawn. It ends
// only if the alphabet can form n distinct strings, so both the alphabet and max_len must be
// non-empty and large enough.
std::vector<std::string> distinct_tokens(unsigned seed, std::size_t n, std::string_view alphabet, std::size_t max_len) {
  std::mt19937 rng(seed);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string t;
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}


// Equal sizes together with every wanted key being found rule out extra keys in `got`. A missing
// key is reported and skipped, so one failure does not hide the others.
void expect_same(const Semantics& got, const Semantics& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [key, words] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "state " << key.first << " token " << key.second << " has no word";
      continue;
    }
    EXPECT_EQ(it->second, words) << "state " << key.first << " token " << key.second;
  }
}

TEST(TerminalNwa, DeterminizedWordsAreTheNaiveWordsBeforeAndAfterEveryStep) {
  setenv("QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE", "", 1);
  setenv("QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE", "", 1);
  int checked = 0;
  // With singletons the lexer has epsilon targets and without them it has none, so both kinds of
  // lexer go through the same checks.
  for (bool singletons : {false, true}) {
    const GrammarFixture f = testing::grammar_fixture(PREFIX_FREE_QVEL, singletons);
    const DFA& dfa = f.tokenizer->dfa();
    ASSERT_EQ(dfa.has_epsilon_targets(), singletons);
    const std::uint32_t n = f.num_terminals();
    const TerminalFollowSets follows = compute_terminal_follow_sets(*f.analysis);
    const DisallowedFollows disallowed =
        follow_sets_without_terminal(disallowed_follows_from_follow_sets(follows, n), f.def.ignore_terminal);
    const std::vector<std::uint32_t> dense = l1::build_dense_transition_table(dfa);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      const std::vector<std::string> tokens = distinct_tokens(seed, 40, "abcdexp[] ", 5);
      // The same model runs twice: once with no follow rules, for the NWA as built, and once with
      // the disallowed pairs, for the NWA after the split.
      const Semantics raw = naive_semantics(dfa, tokens, f.def.ignore_terminal, nullptr);
      const Semantics split = naive_semantics(dfa, tokens, f.def.ignore_terminal, &disallowed);
      std::size_t long_words = 0, removed = 0;
      for (const auto& [key, words] : raw) {
        for (const Word& w : words) long_words += w.size() >= 3;
        // A key absent from `split` lost all its words. The subtraction stays non-negative because
        // the follow rules can only take words away.
        removed += words.size() - (split.count(key) ? split.at(key).size() : 0);
      }
      EXPECT_GT(long_words, 3u);  // straddling tokens of three terminals
      EXPECT_GT(removed, 3u);      // forbidden pairs
      for (bool colour : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " seed=" << seed << " colour=" << colour);
        // Odd seeds pass the dense transition table and even seeds an empty one, so both ways of
        // stepping the lexer are compared with the model.
        Built b = build(dfa, tokens, f.def.ignore_terminal, colour, seed % 2 ? std::span<const std::uint32_t>(dense) : std::span<const std::uint32_t>());
        const std::uint32_t states = dfa.state_count(), count = static_cast<std::uint32_t>(tokens.size());
        // The reference for the collapse check below; the steps change b.nwa in place, so the
        // language has to be captured first.
        const Dwa before = automata::weighted_u32::determinize_grouped_weight(b.nwa);
        expect_same(dwa_semantics(before, states, count), raw);
        // Every terminal may follow every other: the collapse has nothing to do.
        TerminalFollowSets everything(n);
        for (auto& row : everything) {
          for (std::uint32_t t = 0; t < n; ++t) row.push_back(t);
        }
        collapse_single_follow_transitions(b.nwa, everything, n);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(before, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        // This step is meant to change the language, so its result is compared with the filtered
        // model and then becomes the reference for pruning and canonicalization.
        split_disallowed_follows(b.nwa, disallowed, n, f.def.ignore_terminal);
        const Dwa after_split = automata::weighted_u32::determinize_grouped_weight(b.nwa);
        expect_same(dwa_semantics(after_split, states, count), split);
        prune_dead_nwa_states(b.nwa);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(after_split, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        const std::size_t pruned_states = b.nwa.states.size();
        canonicalize_terminal_nwa(b.nwa);
        EXPECT_LE(b.nwa.states.size(), pruned_states);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(after_split, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        // A depth exists only when the labelled graph has no cycle, as the cyclic case in the
        // pruning test shows.
        EXPECT_TRUE(max_labelled_depth(b.nwa).has_value());
        EXPECT_GT(b.stats.nwa_match_transition_additions, 0u);
        // Without the timing switch the sub-phase times stay 0.
        EXPECT_EQ(b.stats.nwa_trie_execute_ms, 0.0);
        const std::string fields = nwa_build_stats_fields(b.stats);
        EXPECT_EQ(fields.rfind("nwa_trie_walk_ms=", 0), 0u);
        // The self-loop skip is not enabled here, so its miss counter has to print as 0 in this
        // place among the fields.
        EXPECT_NE(fields.find(" nwa_trie_self_loop_cache_misses=0 nwa_future_terminal_additions="), std::string::npos);
        ++checked;
      }
    }
  }
  // Environment variables belong to the whole process, so they are cleared before other tests in
  // it build their NWAs.
  unsetenv("QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE");
  unsetenv("QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE");
  // Two lexers, three seeds and two colour settings give 2 * 3 * 2 = 12 runs.
  EXPECT_EQ(checked, 12);
}

// The routing and the NWA agree: a token that the exact filter clears has no
// word of two terminals once forbidden pairs are gone (here: no word at all),
// and a boundary token keeps its words whichever tokens are routed with it.
TEST(TerminalNwa, RoutesAndNwaWordsAgree) {
  const GrammarFixture f = testing::grammar_fixture(PREFIX_FREE_QVEL);
  const DFA& dfa = f.tokenizer->dfa();
  const std::uint32_t n = f.num_terminals();
  auto disallowed = std::make_shared<const DisallowedFollows>(follow_sets_without_terminal(
      disallowed_follows_from_follow_sets(compute_terminal_follow_sets(*f.analysis), n), f.def.ignore_terminal));
  const std::vector<std::uint32_t> dense = l1::build_dense_transition_table(dfa);
  const std::vector<std::string> tokens = distinct_tokens(9, 80, "abcdexp[] ", 4);
  ds::VocabPairs pairs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(i, tokens[i]);
  auto vocab = ds::vocab_from_pairs(pairs);
  const std::vector<std::uint8_t> flags(n, 1);
  ClassificationByteSetsCell cell;
  // The two routes differ only in the exact filter. The assertion after them makes sure that the
  // filter cleared at least one token, or the second half of the final loop would check nothing.
  const L2pVocabSplit exact = route_l2p_vocab_with(dfa, dense, *vocab, disallowed, n, flags, &cell, ExactFilterChoice{ExactFilterMode::On, 0});
  const L2pVocabSplit loose = route_l2p_vocab_with(dfa, dense, *vocab, disallowed, n, flags, &cell, ExactFilterChoice{ExactFilterMode::Off, 0});
  ASSERT_GT(loose.boundary_tokens, exact.boundary_tokens);
  // Builds an NWA over the routed tokens alone. Inside it the tokens are numbered by position, so
  // the keys are mapped back through ids: with ids {5, 9}, local token 1 becomes token 9.
  auto words_after_split = [&](const std::vector<std::uint32_t>& ids) {
    std::vector<std::string> bytes;
    for (std::uint32_t id : ids) bytes.push_back(tokens[id]);
    Built b = build(dfa, bytes, f.def.ignore_terminal, false, dense);
    split_disallowed_follows(b.nwa, *disallowed, n, f.def.ignore_terminal);
    const Semantics local = dwa_semantics(automata::weighted_u32::determinize_grouped_weight(b.nwa), dfa.state_count(),
                                          static_cast<std::uint32_t>(ids.size()));
    Semantics by_id;
    for (const auto& [key, words] : local) by_id[{key.first, ids[key.second]}] = words;
    return by_id;
  };
  const Semantics narrow = words_after_split(exact.boundary), wide = words_after_split(loose.boundary);
  const std::set<std::uint32_t> boundary(exact.boundary.begin(), exact.boundary.end());
  EXPECT_FALSE(narrow.empty());
  for (const auto& [key, words] : wide) {
    if (boundary.count(key.second)) {
      // A token kept by the exact filter must have the same words in both builds; at() also fails
      // the test if the narrow build has lost the key.
      EXPECT_EQ(words, narrow.at(key)) << tokens[key.second];
      continue;
    }
    for (const Word& w : words) {
      // Ignore terminals do not count, so a word made of an ignore terminal and one other still
      // passes. If the grammar has no ignore terminal, every label counts.
      const auto kept = std::count_if(w.begin(), w.end(), [&](std::uint32_t t) { return t != f.def.ignore_terminal; });
      EXPECT_LE(kept, 1) << "state " << key.first << " token " << tokens[key.second];
    }
  }
}

// The terminal a literal completes from the lexer start.
std::uint32_t terminal_of(const DFA& dfa, std::string_view literal) {
  // The scan also reports shorter matches, such as "a" inside "ab", so only a match as wide as the
  // literal is taken. When several terminals match the whole literal, the first one listed wins.
  const automata::lexer::MatchScan scan = automata::lexer::scan_match_groups(dfa, literal, 0);
  for (const auto& m : scan.matches) {
    if (m.width == literal.size()) return m.id;
  }
  // The failure is recorded and 0 returned, so the caller runs on and the test still fails.
  ADD_FAILURE() << "no terminal for " << literal;
  return 0;
}

TEST(TerminalNwa, WorkedCases) {
  struct Case {
    const char* qvel;
    std::vector<std::string> tokens;
    std::vector<std::vector<std::string>> words;  // of token 0 from lexer state 0, as literals
    // Counts the states made where a terminal ends inside the token. For "abc" these are offsets 1
    // and 2; the match ending at offset 3 goes to the shared accepting state.
    std::size_t boundary_states;
  };
  const std::vector<Case> cases = {
      // A then B inside one token: one boundary state after "a".
      {"start s;\nnt s ::= (\"a\" | \"b\")+;\n", {"ab"}, {{"a", "b"}}, 1},
      // A token ending inside a match: the terminal is still possible.
      {"start s;\nnt s ::= \"aa\"+;\n", {"a"}, {{"aa"}}, 0},
      // Two terminals ending at the same offset meet in one boundary state.
      {"start s;\nnt s ::= (\"ab\" | \"b\" | \"a\" | \"c\")+;\n", {"abc"}, {{"ab", "c"}, {"a", "b", "c"}}, 2},
      // An edge on which the lexer dies still keeps the matches before it.
      {"start s;\nnt s ::= (\"a\" | \"b\")+;\n", {"az"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qvel);
    const GrammarFixture f = testing::grammar_fixture(c.qvel);
    const DFA& dfa = f.tokenizer->dfa();
    Built b = build(dfa, c.tokens, std::nullopt, false, {});
    // Two fixed states, one start state for each lexer state, and the boundary states. Nothing is
    // pruned at this point, so the boundary after "a" in "az" counts although the lexer dies on
    // the next byte.
    EXPECT_EQ(b.nwa.states.size(), 2 + dfa.state_count() + c.boundary_states);
    std::set<Word> want;
    for (const auto& w : c.words) {
      Word ids;
      // Terminal ids depend on how the grammar is compiled, so the cases spell words as literals
      // and look the ids up.
      for (const std::string& lit : w) ids.push_back(terminal_of(dfa, lit));
      want.insert(ids);
    }
    const Semantics got =
        dwa_semantics(automata::weighted_u32::determinize_grouped_weight(b.nwa), dfa.state_count(), 1);
    // Keys without words may be absent, and a missing key is read as the empty set; "az" expects
    // that.
    const auto it = got.find({0, 0});
    EXPECT_EQ(it == got.end() ? std::set<Word>{} : it->second, want);
  }
}

TEST(TerminalNwa, SelfLoopSkipSettlesLoopingStatesWithTheSameWords) {
  // Inside a string the lexer loops on letters and accepts nothing, so the
  // skip may settle every longer token at once.
  const GrammarFixture f = testing::grammar_fixture("start s;\nnt s ::= (STR | \",\")+;\nt STR ::= /\"[a-z]*\"/;\n");
  const DFA& dfa = f.tokenizer->dfa();
  // The tokens mix both kinds: "b", "ba" and "bab" stay in the letter loop when the lexer is
  // already inside a string, while the closing quote in one token leaves it.
  const std::vector<std::string> tokens = {"\"", "\"a", "\"ab", "\"abc", "\"ab\",", "b", "ba", "bab", ",\"", ",\"ba"};
  const std::vector<std::uint32_t> dense = l1::build_dense_transition_table(dfa);
  for (bool with_table : {false, true}) {
    const std::span<const std::uint32_t> table = with_table ? std::span<const std::uint32_t>(dense) : std::span<const std::uint32_t>();
    // Built before the variable is set, so this is the reference without the skip; its check
    // counter must therefore be 0.
    Built plain = build(dfa, tokens, std::nullopt, false, table);
    setenv("QUARVEL_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP", "", 1);
    Built skipped = build(dfa, tokens, std::nullopt, false, table);
    unsetenv("QUARVEL_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP");
    // If the skip never fired, the equality of the two languages would prove nothing about it.
    EXPECT_GT(skipped.stats.nwa_trie_self_loop_skips, 0u);
    EXPECT_EQ(plain.stats.nwa_trie_self_loop_checks, 0u);
    // Misses are counted only when no dense table is passed; with the table the counter stays at
    // 0.
    EXPECT_EQ(skipped.stats.nwa_trie_self_loop_cache_misses > 0, !with_table);
    // Settling a subtree at once has to save work: fewer match and future additions in total, for
    // the same language checked next.
    EXPECT_LT(skipped.stats.nwa_match_transition_additions + skipped.stats.nwa_future_terminal_additions,
              plain.stats.nwa_match_transition_additions + plain.stats.nwa_future_terminal_additions);
    EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(automata::weighted_u32::determinize_grouped_weight(plain.nwa),
                                                               automata::weighted_u32::determinize_grouped_weight(skipped.nwa))
                     .has_value());
  }
}

// Runs `body` on a thread with a 256 KB stack.
template <typename F>
void on_small_stack(F body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no way to choose a stack size, so the thread is made through pthreads.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  // The body travels as the void pointer, which stays valid because the join comes before this
  // function returns.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // ASSERT_EQ returns only from this helper, not from the test, so callers need a result of their
  // own to see that the body ran.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TerminalNwa, DeepTriesAndLongTokensOnASmallStack) {
  const GrammarFixture f = testing::grammar_fixture("start s;\nnt s ::= (WORD | \",\")+;\nt WORD ::= /[a-z]+/;\n");
  const DFA& dfa = f.tokenizer->dfa();
  std::vector<std::string> tokens;
  // Each token extends the run of letters, so the trie nests about 400 levels deep. Odd lengths
  // end in a comma and so cross a terminal boundary.
  for (std::size_t k = 1; k <= 400; ++k) tokens.push_back(std::string(k, 'a') + (k % 2 ? "," : ""));
  // Recursing once per byte over 50000 letters would leave about 5 bytes of a 256 KB stack for
  // each call.
  tokens.push_back(std::string(50000, 'b') + ",b");
  // Set only at the end of the thread's work and read after the join; it stays false if the thread
  // never ran.
  bool done = false;
  on_small_stack([&] {
    Built b = build(dfa, tokens, std::nullopt, false, {});
    split_disallowed_follows(b.nwa, {}, f.num_terminals(), std::nullopt);
    prune_dead_nwa_states(b.nwa);
    canonicalize_terminal_nwa(b.nwa);
    done = max_labelled_depth(b.nwa).has_value();
  });
  EXPECT_TRUE(done);
}

TEST(TerminalNwa, StartStatesSeedingAndTheFanOutLexer) {
  const GrammarFixture f = testing::grammar_fixture(PREFIX_FREE_QVEL, /*singletons=*/true);
  const DFA& dfa = f.tokenizer->dfa();
  ASSERT_TRUE(lexer_has_start_fan_out(dfa));
  Nwa nwa;
  nwa.states.resize(2);
  // TSID 0 holds lexer state 0 and state 1; TSID 1 every other state.
  std::vector<std::uint32_t> classes(dfa.state_count(), 1);
  // State 0 and state 1 share TSID 0, so the two TSIDs add NWA states 2 and 3 after the existing 0
  // and 1.
  classes[0] = classes[1] = 0;
  IdMap id_map{class_map_from_classes(classes, 2), class_map_from_classes({0, 0, 0}, 1)};
  const TrieFrontier start = add_tsid_start_states(dfa, nwa, 1, id_map);
  ASSERT_EQ(nwa.states.size(), 4u);
  ASSERT_EQ(nwa.states[1].epsilon.size(), 2u);
  // All three tokens are in one class, so the only internal token is 0 and the epsilon of TSID 0
  // carries exactly that token.
  EXPECT_TRUE(ds::weight_eq(nwa.states[1].epsilon[0].weight, ds::weight_from_tsid_token_map(0, 0, ds::RangeSet::range(0, 0))));
  // The class of state 0 starts at every epsilon target of state 0.
  for (std::uint32_t t : dfa.states[0].epsilon_targets) {
    ASSERT_TRUE(start.count(t));
    // The frontier is keyed by lexer state. An epsilon target can also belong to TSID 1 and then
    // hold a second start state, but state 2, made for TSID 0, comes first.
    EXPECT_EQ(start.at(t).front(), 2u);
  }
  // No internal tokens: every start epsilon is EMPTY.
  Nwa empty;
  empty.states.resize(2);
  add_tsid_start_states(dfa, empty, 1, IdMap{class_map_from_classes(classes, 2), {}});
  for (const auto& e : empty.states[1].epsilon) EXPECT_TRUE(ds::weight_has_no_entries(e.weight));
}

TEST(TerminalNwa, NfaScannerKeepsLongestMatchesAndSharesConfigurations) {
  const GrammarFixture f = testing::grammar_fixture("start s;\nnt s ::= (A | B)+;\nt A ::= /a+/;\nt B ::= /ab?/;\n",
                                                    /*singletons=*/true);
  const DFA& dfa = f.tokenizer->dfa();
  ASSERT_TRUE(dfa.has_epsilon_targets());
  const std::vector<std::uint8_t> mask(dfa.group_count(), 1);
  NfaTrieScanCache cache = new_nfa_trie_scan_cache(dfa, mask, false);
  // "aa" is matched whole only by /a+/ and "ab" only by /ab?/, whereas "a" would match both and
  // could not tell the ids apart.
  const std::uint32_t a = terminal_of(dfa, "aa"), bt = terminal_of(dfa, "ab");
  // "aab": A at 1 and 2 gives one match of length 2; then the lexer dies.
  const EdgeScan first = nfa_trie_scan(cache, dfa, 0, "aaz");
  ASSERT_FALSE(first.matches.empty());
  for (const TrieScanMatch& m : first.matches) {
    if (m.terminal == a) EXPECT_EQ(m.length, 2u);
    if (m.terminal == bt) EXPECT_EQ(m.length, 1u);
  }
  EXPECT_TRUE(first.end_states.empty());
  const std::size_t configurations = cache.configurations.size();
  // The same sets of states again: no new configuration.
  const EdgeScan again = nfa_trie_scan(cache, dfa, 0, "aa");
  // Scanning "aaz" already passed through the state sets that "aa" reaches, so they are found
  // again and not added.
  EXPECT_EQ(cache.configurations.size(), configurations);
  EXPECT_FALSE(again.end_states.empty());
  // The generation wraps: stamps are cleared and nothing is seen twice.
  cache.generation = 0xFFFFFFFFu;
  const EdgeScan wrapped = nfa_trie_scan(cache, dfa, 0, "aa");
  EXPECT_EQ(cache.generation, 1u);
  EXPECT_EQ(wrapped.matches, again.matches);
  // A configuration is a set: order and repeats in the list do not matter, so both lists get the
  // same id.
  EXPECT_EQ(intern_nfa_configuration(cache, {3, 1, 3}), intern_nfa_configuration(cache, {1, 3}));
}

TEST(TerminalNwa, PossibleMatchesBelowANode) {
  const GrammarFixture f = testing::grammar_fixture("start s;\nnt s ::= (A | \"b\")+;\nt A ::= /ab?/;\n");
  const DFA& dfa = f.tokenizer->dfa();
  const std::uint32_t a = terminal_of(dfa, "a"), b = terminal_of(dfa, "b");
  // Values: "a" 0, "ab" 1, "abz" 2, "b" 3, "zb" 4.
  const ds::VocabPrefixTree tree =
      ds::build_vocab_prefix_tree_from_tokens({{0, "a"}, {1, "ab"}, {2, "abz"}, {3, "b"}, {4, "zb"}});
  DfaTrieScanner scanner = new_dfa_trie_scanner(dfa);
  // The start state is given twice on purpose; the repeat must not change the result.
  const auto root = walk_vocab_trie_possible_matches(scanner, tree.root, {0, 0});
  ASSERT_TRUE(root->count(a) && root->count(b));
  EXPECT_EQ(root->at(a), ds::RangeSet::range(0, 2));  // even "abz", whose last byte dies
  // "zb" contains a "b" but the lexer dies on its first byte, so only token 3 is listed.
  EXPECT_EQ(root->at(b), ds::RangeSet::single(3));
  // From the state after "a", below the node "a": "ab" and "abz" complete A
  // again, and the node's own token counts through the states' own finals.
  const PrefixNode& node_a = tree.root.children.front();
  const std::uint32_t after_a = dfa.states[0].target_on('a');
  const auto below = walk_vocab_trie_possible_matches(scanner, node_a, {after_a});
  ASSERT_TRUE(below->count(a));
  EXPECT_EQ(below->at(a), ds::RangeSet::range(0, 2));
}

// ---- post-processing on hand-built NWAs (one TSID, labels are terminals) ----

constexpr std::uint32_t A = 0, B = 1, X = 2, P = 3, Y = 4, Z = 5, T_COUNT = 6;

// Weights here live on TSID 0 alone, to match the single lexer state that words_of() reads.
ds::Weight tokens_weight(std::vector<std::uint32_t> ids) {
  return ds::weight_from_tsid_token_map(0, 0, ds::RangeSet::from_ids(ids));
}

// A chain of labels from state 0 (the start) to an accepting end.
Nwa chain(const std::vector<std::uint32_t>& labels) {
  // For {A, B} this gives 0 --A--> 1 --B--> 2 with 2 accepting; an empty list gives one accepting
  // start state.
  Nwa nwa;
  nwa.states.resize(labels.size() + 1);
  nwa.starts = {0};
  for (std::uint32_t i = 0; i < labels.size(); ++i) nwa.states[i].transitions[labels[i]].push_back({i + 1, tokens_weight({0})});
  nwa.states.back().final_weight = ds::full_weight();
  return nwa;
}

// Reads only TSID 0 and token 0. A change that affects token 1 alone does not show here and has to
// be checked on the weights.
std::set<Word> words_of(const Nwa& nwa) {
  const Semantics s = dwa_semantics(automata::weighted_u32::determinize_grouped_weight(nwa), 1, 1);
  return s.count({0, 0}) ? s.at({0, 0}) : std::set<Word>{};
}

TEST(TerminalNwaPostprocess, SingleFollowCollapseTable) {
  // Start 0 reaches state 1 after a and after b; 1 --x--> accepting 2.
  auto fixture = [] {
    Nwa nwa;
    nwa.states.resize(3);
    nwa.starts = {0};
    nwa.states[0].transitions[A].push_back({1, tokens_weight({0, 1})});
    nwa.states[0].transitions[B].push_back({1, tokens_weight({0})});
    nwa.states[1].transitions[X].push_back({2, tokens_weight({0, 1})});
    nwa.states[2].final_weight = ds::full_weight();
    return nwa;
  };
  struct Case {
    const char* name;
    // The row number is the terminal that came before: row 0 is for A and row 1 for B. In the
    // first case the rows {X, Y} and {X, Z} share only X, so after either one X is forced.
    TerminalFollowSets follows;
    bool collapsed;
  };
  const std::vector<Case> cases = {
      {"one common follower", {{X, Y}, {X, Z}}, true},
      {"two common followers", {{X, Y}, {Y, X}}, false},
      // b has no row: its followers are unknown, so x is not proven alone.
      {"short table", {{X}}, false},
      {"rows all empty", {{}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nwa nwa = fixture();
    const bool changed = collapse_single_follow_transitions(nwa, c.follows, T_COUNT);
    EXPECT_EQ(changed, c.collapsed);
    if (c.collapsed) {
      ASSERT_EQ(nwa.states.size(), 2u);  // the sink became unreachable
      EXPECT_FALSE(nwa.states[1].transitions.count(X));
      ASSERT_TRUE(nwa.states[1].final_weight);
      // State 1 accepts with the weight of the edge that was removed, so no token is gained or
      // lost.
      EXPECT_TRUE(ds::weight_eq(*nwa.states[1].final_weight, tokens_weight({0, 1})));
      // The words lose their forced last terminal, nothing else.
      EXPECT_EQ(words_of(nwa), (std::set<Word>{{A}, {B}}));
    } else {
      EXPECT_EQ(nwa.states.size(), 3u);
      EXPECT_EQ(words_of(nwa), (std::set<Word>{{A, X}, {B, X}}));
    }
  }
  // Collapses chain backwards: 1 --x--> 2 --x--> sink, x followed only by x.
  Nwa nwa = chain({A, X, X});
  // The collapse at state 2 makes it accepting and drops the sink. State 1 then has a forced X
  // into an accepting state and collapses in turn, leaving 0 --A--> 1.
  EXPECT_TRUE(collapse_single_follow_transitions(nwa, {{X}, {}, {X}}, T_COUNT));
  EXPECT_EQ(words_of(nwa), (std::set<Word>{{A}}));
  EXPECT_EQ(nwa.states.size(), 2u);
}

TEST(TerminalNwaPostprocess, DisallowedFollowSplitTable) {
  // The only forbidden pair is A directly followed by B; the reverse order stays allowed.
  DisallowedFollows disallowed;
  disallowed[A] = ds::bitset_new_zeroed(T_COUNT);
  disallowed[A].insert(B);
  struct Case {
    std::vector<std::uint32_t> labels;
    bool kept;
  };
  const std::vector<Case> cases = {
      {{A, B}, false}, {{B, A}, true}, {{B}, true}, {{A, X}, true},
      {{A, P, B}, false},   // p passes the context a on
      {{A, 7, B}, true},    // a label at or beyond T resets it
  };
  for (const Case& c : cases) {
    Nwa nwa = chain(c.labels);
    split_disallowed_follows(nwa, disallowed, T_COUNT, P);
    // A chain accepts a single word, so the set has one entry if the word survives and none if it
    // is cut.
    EXPECT_EQ(words_of(nwa).size(), c.kept ? 1u : 0u) << c.labels.size();
  }
  // One state reached after a and after x becomes two, with different moves.
  Nwa join;
  join.states.resize(3);
  join.starts = {0};
  join.states[0].transitions[A].push_back({1, tokens_weight({0})});
  join.states[0].transitions[X].push_back({1, tokens_weight({0})});
  join.states[1].transitions[B].push_back({2, tokens_weight({0})});
  join.states[2].final_weight = ds::full_weight();
  // The copy of state 1 entered by A loses its B move and the copy entered by X keeps it. Removing
  // the move from a shared state would lose the word X B as well.
  split_disallowed_follows(join, disallowed, T_COUNT, std::nullopt);
  EXPECT_EQ(words_of(join), (std::set<Word>{{X, B}}));
  // Rows only beyond T, or empty sets: nothing changes, unreachable states stay.
  DisallowedFollows beyond;
  // Row 9 lies beyond the six terminals and the row of B is empty, so no pair among real terminals
  // is forbidden.
  beyond[9] = ds::bitset_new_zeroed(T_COUNT);
  beyond[9].insert(A);
  beyond[B] = ds::bitset_new_zeroed(T_COUNT);
  Nwa untouched = chain({A, B});
  // An extra state that nothing reaches, which would vanish if the NWA were rebuilt; the chain's
  // three states plus this one give the 4 expected below.
  untouched.states.emplace_back();
  split_disallowed_follows(untouched, beyond, T_COUNT, std::nullopt);
  EXPECT_EQ(untouched.states.size(), 4u);
}

TEST(TerminalNwaPostprocess, PruningDepthAndCanonicalization) {
  // 0 --a--> 1 (accepting), 0 --b--> 2 (dead), 0 --x/EMPTY--> 1.
  Nwa nwa;
  nwa.states.resize(3);
  nwa.starts = {0};
  nwa.states[0].transitions[A].push_back({1, tokens_weight({0})});
  nwa.states[0].transitions[B].push_back({2, tokens_weight({0})});
  nwa.states[0].transitions[X].push_back({1, ds::empty_weight()});
  nwa.states[1].final_weight = ds::full_weight();
  Nwa all_alive = nwa;
  // Making state 2 accepting leaves no dead state, so the call reports no change and keeps even
  // the empty X edge.
  all_alive.states[2].final_weight = ds::full_weight();
  EXPECT_FALSE(prune_dead_nwa_states(all_alive));
  EXPECT_TRUE(all_alive.states[0].transitions.count(X));  // empty edges stay when nothing died
  EXPECT_TRUE(prune_dead_nwa_states(nwa));
  EXPECT_EQ(nwa.states.size(), 2u);
  EXPECT_FALSE(nwa.states[0].transitions.count(B));
  EXPECT_FALSE(nwa.states[0].transitions.count(X));  // and with a dead state, every empty edge goes
  EXPECT_EQ(max_labelled_depth(nwa), std::optional<std::uint64_t>(1));

  Nwa two = chain({A, B});
  // Inserting in front moves each old state up by one, so the loop below raises all targets to
  // match. The new state 0 has no transitions and is left out of the loop.
  two.states.insert(two.states.begin(), NwaState{});
  for (std::size_t s = 1; s < two.states.size(); ++s) {
    for (auto& [label, list] : two.states[s].transitions) {
      for (auto& e : list) ++e.target;
    }
  }
  two.states[0].epsilon.push_back({1, tokens_weight({0})});
  two.starts = {0};
  // The epsilon edge into the chain does not count towards the depth; only A and B do.
  EXPECT_EQ(max_labelled_depth(two), std::optional<std::uint64_t>(2));
  Nwa cyclic = chain({A});
  cyclic.states[1].transitions[A].push_back({1, tokens_weight({0})});
  EXPECT_FALSE(max_labelled_depth(cyclic).has_value());
  cyclic.states.emplace_back();  // unreachable
  canonicalize_terminal_nwa(cyclic);
  EXPECT_EQ(cyclic.states.size(), 2u);  // a cyclic NWA only loses what no start reaches

  // Two sinks with equal finals merge, and with them the states above them;
  // parallel entries to one target unite.
  Nwa fork;
  fork.states.resize(5);
  fork.starts = {0, 1};
  fork.states[0].transitions[A].push_back({2, tokens_weight({0})});
  fork.states[1].transitions[A].push_back({3, tokens_weight({0})});
  fork.states[2].final_weight = ds::full_weight();
  fork.states[3].final_weight = ds::full_weight();
  // This final weight is not FULL, so state 4 stays apart from the merged sinks.
  fork.states[4].final_weight = tokens_weight({0});
  fork.states[0].transitions[B].push_back({4, tokens_weight({0})});
  fork.states[1].transitions[B].push_back({4, tokens_weight({0})});
  const std::set<Word> before = words_of(fork);
  canonicalize_terminal_nwa(fork);
  // What remains is {0, 1}, {2, 3} and {4}. The two starts become equal only after the sinks below
  // them have merged, so merging has to work from the ends upwards.
  EXPECT_EQ(fork.states.size(), 3u);
  EXPECT_EQ(fork.starts.size(), 1u);
  EXPECT_EQ(words_of(fork), before);
  Nwa parallel = chain({A});
  // State 0 now has two equal A entries to state 1 and the state added next has one. The two
  // starts can merge only if parallel entries are united first.
  parallel.states[0].transitions[A].push_back({1, tokens_weight({0})});
  parallel.states.push_back(chain({A}).states[0]);
  parallel.starts = {0, 2};
  canonicalize_terminal_nwa(parallel);
  EXPECT_EQ(parallel.starts.size(), 1u);
  EXPECT_EQ(parallel.states[parallel.starts[0]].transitions.at(A).size(), 1u);
}

TEST(TerminalNwaPostprocess, CoalescedFollowsOverClasses) {
  DisallowedFollows disallowed;
  auto set = [](std::initializer_list<std::uint32_t> ids) {
    ds::BitSet s = ds::bitset_new_zeroed(8);
    for (std::uint32_t i : ids) s.insert(i);
    return s;
  };
  disallowed[0] = set({2, 3, 4});
  disallowed[1] = set({2, 3});
  disallowed[2] = set({0});
  // The classes probe the edges of the rule: 3, 4 and 5 have no row, class 5 also lists 2, and 9
  // lies outside the limit of 8.
  absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>> classes = {
      {0, {0, 1}}, {2, {2, 3}}, {4, {4}}, {5, {5, 2}}, {9, {9}}};
  const auto out = coalesce_disallowed_follows(classes, disallowed, 8);
  // {0,1} share {2,3}: class 2 = {2,3} is wholly disallowed, class 4 is not.
  EXPECT_EQ(out.at(0), set({2}));
  // Member 3 has no entry: nothing is disallowed for the class.
  EXPECT_EQ(out.at(2), set({}));
  // 9 is not below n and never enters a set.
  EXPECT_EQ(out.at(4), set({}));
  EXPECT_TRUE(coalesce_disallowed_follows({}, disallowed, 8).empty());
  // A member whose set is shorter allows what lies beyond it: those bits do
  // not survive into the class's common set.
  DisallowedFollows uneven;
  // Bit 100 exists only in the longer set. Intersecting {3, 100} with the 64-bit set {3} must
  // leave {3}, so class 3 is disallowed and class 100 is not.
  uneven[0] = ds::bitset_new_zeroed(130);
  uneven[0].insert(100);
  uneven[0].insert(3);
  uneven[1] = ds::bitset_new_zeroed(64);
  uneven[1].insert(3);
  const auto wide = coalesce_disallowed_follows({{0, {0, 1}}, {3, {3}}, {100, {100}}}, uneven, 130);
  EXPECT_TRUE(wide.at(0).contains(3));
  EXPECT_FALSE(wide.at(0).contains(100));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
