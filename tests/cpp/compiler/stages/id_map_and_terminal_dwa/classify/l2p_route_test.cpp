/*
 * Routes vocabulary tokens into boundary, single and irrelevant ones and compares the result with
 * a slow model that tries each split of a token. A token is a boundary token if an active terminal
 * can end inside it and an allowed active follower can begin with the rest. The router first picks
 * candidates by adjacent byte pairs, then may run an exact filter over them, so the tests want
 * equality with the filter on and a superset without it. `RouteFixture` owns the grammar, follow
 * map, dense table and byte sets that the calls share. Other tests cover the setup cache, the
 * profile output and the parsing of the filter settings.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <tuple>

#include "../stage_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/exact_boundary_filter.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::DFA;
using automata::lexer::StateSet;
using testing::GrammarFixture;

// ---- the naive model: one accepted terminal and one follower at a time ----

// Whether a non-empty prefix of `rest` completes u from the start state, or
// the whole of it can still become u.
bool naive_begins(const DFA& dfa, std::string_view rest, std::uint32_t u) {
  // The suffix always runs from start state 0, because a new terminal begins at the split.
  const std::uint32_t zero = 0;
  StateSet states = automata::lexer::epsilon_closure(dfa, {&zero, 1});
  for (unsigned char b : rest) {
    states = automata::lexer::step_states(dfa, states, b);
    for (std::uint32_t q : states) {
      // Acceptance after any byte is enough; what follows the completed terminal is not examined.
      if (dfa.states[q].finalizers.contains(u)) return true;
    }
  }
  // Here `states` is what is left after the whole suffix. If the lexer died on the way the set is
  // empty and the answer is false.
  for (std::uint32_t q : states) {
    if (dfa.states[q].possible_future.contains(u)) return true;
  }
  return false;
}

bool naive_boundary(const DFA& dfa, std::string_view t, const ds::BitSet& active, const DisallowedFollows& disallowed) {
  // Both sides of a split need at least one byte, so empty and one-byte tokens can never be
  // boundary tokens.
  for (std::size_t k = 1; k < t.size(); ++k) {
    std::set<std::uint32_t> ending;
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      // A token may start in the middle of a terminal, so the prefix is run from every state that
      // can still reach an active terminal, not just from the start.
      if (!dfa.states[s].possible_future.intersects(active)) continue;
      StateSet states = automata::lexer::epsilon_closure(dfa, {&s, 1});
      for (std::size_t i = 0; i < k; ++i) states = automata::lexer::step_states(dfa, states, static_cast<std::uint8_t>(t[i]));
      // Gathers the terminals that end exactly at byte k over all starting states; a set, as many
      // states can end the same one.
      for (std::uint32_t q : states) dfa.states[q].finalizers.for_each([&](std::uint64_t y) {
        if (active.contains(y)) ending.insert(static_cast<std::uint32_t>(y));
      });
    }
    for (std::uint32_t y : ending) {
      bool found = false;
      active.for_each([&](std::uint64_t u) {
        // The follower must be active, allowed after y and able to begin the suffix. `for_each`
        // has no early exit here, so `found` short-circuits the costly run once one follower fits.
        found = found || (follow_allowed(disallowed, y, u) && naive_begins(dfa, t.substr(k), static_cast<std::uint32_t>(u)));
      });
      if (found) return true;
    }
  }
  return false;
}

// Expected result of the slow model: token ids for two routes and a bare count for the third,
// matching what `L2pVocabSplit` is compared on.
struct Routes {
  std::set<std::uint32_t> boundary, single;
  std::uint64_t irrelevant = 0;
};

Routes naive_routes(const DFA& dfa, const ds::Vocab& vocab, const ds::BitSet& active,
                    const DisallowedFollows& disallowed, const ClassificationByteSets& sets) {
  Routes out;
  for (const ds::VocabEntry& e : vocab.entries()) {
    bool touched = false;
    for (unsigned char b : e.bytes) {
      // One byte in the reach of one active terminal is enough to make the token relevant.
      active.for_each([&](std::uint64_t t) { touched |= l1::byte_set_contains(sets.reach_bytes[t], b); });
    }
    // The boundary route takes precedence and the branches exclude each other, so each token is
    // counted once.
    if (naive_boundary(dfa, e.bytes, active, disallowed)) {
      out.boundary.insert(e.token_id);
    } else if (touched) {
      out.single.insert(e.token_id);
    } else {
      ++out.irrelevant;
    }
  }
  return out;
}

std::shared_ptr<const ds::Vocab> random_vocab(unsigned seed, std::size_t n, std::string_view alphabet, std::size_t max_len) {
  // The output of `std::mt19937` is fixed by the standard, and plain remainders keep it so; a
  // standard distribution could differ between library implementations.
  std::mt19937 rng(seed);
  // Token 0 is the empty string, which has neither bytes nor splits. The others get ids 3, 6, 9
  // and so on, so mixing up a token's position with its id shows.
  ds::VocabPairs pairs{{0, ""}};
  for (std::uint32_t id = 1; id < n; ++id) {
    std::string t;
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    pairs.emplace_back(id * 3, t);
  }
  return ds::vocab_from_pairs(std::move(pairs));
}

// Keeps everything a routing refers to alive together. `route` hands the same cell to each call,
// so the byte sets are computed once per fixture and belong to this lexer only.
struct RouteFixture {
  GrammarFixture grammar;
  SharedDisallowedFollows disallowed;
  std::vector<std::uint32_t> dense;
  ClassificationByteSetsCell cell;

  explicit RouteFixture(const std::string& qvel, bool singletons = false)
      : grammar(testing::grammar_fixture(qvel, singletons)) {
    const std::uint32_t n = grammar.num_terminals();
    // Held by shared pointer because the route setup cache keeps a reference to the map it was
    // built with.
    disallowed = std::make_shared<const DisallowedFollows>(follow_sets_without_terminal(
        disallowed_follows_from_follow_sets(compute_terminal_follow_sets(*grammar.analysis), n),
        grammar.def.ignore_terminal));
    dense = l1::build_dense_transition_table(grammar.tokenizer->dfa());
  }
  const DFA& dfa() const { return grammar.tokenizer->dfa(); }
  // Takes the filter choice as an argument, so these tests do not depend on the process-wide
  // setting.
  L2pVocabSplit route(const ds::Vocab& vocab, const std::vector<std::uint8_t>& flags, ExactFilterChoice choice) {
    return route_l2p_vocab_with(dfa(), dense, vocab, disallowed, grammar.num_terminals(), flags, &cell, choice);
  }
};

std::set<std::uint32_t> as_set(const std::vector<std::uint32_t>& ids) { return {ids.begin(), ids.end()}; }

void expect_partition(const L2pVocabSplit& split, const ds::Vocab& vocab) {
  EXPECT_TRUE(std::is_sorted(split.boundary.begin(), split.boundary.end()));
  EXPECT_TRUE(std::is_sorted(split.single.begin(), split.single.end()));
  // The three counts must add up to the vocabulary, so no token is lost or routed twice.
  EXPECT_EQ(split.boundary_tokens + split.single_tokens + split.irrelevant_tokens, vocab.size());
  EXPECT_EQ(split.boundary_tokens, split.boundary.size());
  EXPECT_EQ(split.single_tokens, split.single.size());
  // The filter can only remove candidates found by byte pairs, never add a token.
  EXPECT_LE(split.boundary_tokens, split.adjacent_tokens);
}

TEST(L2pRouting, ExactFilterGivesTheNaiveRoutesAndTheOtherModesSupersets) {
  setenv("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE", "", 1);
  // Count the runs that had boundary tokens and those where the filter rejected something; both
  // are tested at the end.
  int straddling = 0, cleared = 0;
  // Each grammar with its adaptive lexer and with one lexer partition per
  // terminal, whose lexer has epsilon edges.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {testing::LIST_QVEL, "[],abxyzpqr01 ", false}, {testing::LIST_QVEL, "[],abxyzpqr01 ", true},
      {testing::demo_json_qvel(), "{}[]\",: 0-1.e+truenlfas\\", false},
      {testing::demo_json_qvel(), "{}[]\",: 0-1.e+truenlfas\\", true}};
  for (const auto& [qvel, alphabet, singletons] : cases) {
    RouteFixture fx(qvel, singletons);
    // Confirms that the singleton option really produced the kind of lexer the case is meant to
    // cover.
    ASSERT_EQ(fx.dfa().has_epsilon_targets(), singletons);
    const std::uint32_t n = fx.grammar.num_terminals();
    const ClassificationByteSets& sets = fx.cell.get_or_init(fx.dfa(), n);
    for (unsigned seed = 1; seed <= 4; ++seed) {
      auto vocab = random_vocab(seed, 120, alphabet, 5);
      std::mt19937 rng(seed);
      std::vector<std::vector<std::uint8_t>> flag_sets;
      flag_sets.push_back(classify_terminal_paths("p0", *fx.grammar.tokenizer, *vocab, *fx.disallowed, n, &fx.cell));
      // Turns path classes into flags: class 2 becomes 1, anything else 0.
      for (std::uint8_t& c : flag_sets.back()) c = c == 2;
      // Besides the classified flags, one set has all terminals active and one a random choice,
      // which also reaches combinations the classifier would not give.
      flag_sets.emplace_back(n, 1);
      flag_sets.emplace_back(n, 0);
      for (std::uint8_t& c : flag_sets.back()) c = rng() % 2;
      for (const std::vector<std::uint8_t>& flags : flag_sets) {
        SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " seed=" << seed);
        // The model takes a bit set where the router takes flags; both must describe the same
        // terminals.
        ds::BitSet active = ds::bitset_new_zeroed(n);
        for (std::uint32_t t = 0; t < n; ++t) {
          if (flags[t]) active.insert(t);
        }
        const Routes want = naive_routes(fx.dfa(), *vocab, active, *fx.disallowed, sets);
        // `On` runs the filter whatever the work limit, so a limit of 0 does not matter here.
        const L2pVocabSplit exact = fx.route(*vocab, flags, {ExactFilterMode::On, 0});
        expect_partition(exact, *vocab);
        EXPECT_EQ(as_set(exact.boundary), want.boundary);
        EXPECT_EQ(as_set(exact.single), want.single);
        EXPECT_EQ(exact.irrelevant_tokens, want.irrelevant);
        // Neither choice filters a non-empty batch: `Off` never does, and `Auto` finds the work
        // above its limit of 0.
        for (const auto& choice : {ExactFilterChoice{ExactFilterMode::Off, 0}, ExactFilterChoice{ExactFilterMode::Auto, 0}}) {
          const L2pVocabSplit loose = fx.route(*vocab, flags, choice);
          expect_partition(loose, *vocab);
          EXPECT_EQ(loose.adjacent_tokens, exact.adjacent_tokens);
          const std::set<std::uint32_t> boundary = as_set(loose.boundary);
          // An unfiltered routing may keep too many boundary tokens but must not miss one.
          // `std::includes` needs sorted ranges, which the sets provide.
          EXPECT_TRUE(std::includes(boundary.begin(), boundary.end(), want.boundary.begin(), want.boundary.end()));
          // Without the filter each adjacent candidate stays on the boundary route.
          if (loose.adjacent_tokens > 0) EXPECT_EQ(loose.boundary_tokens, loose.adjacent_tokens);
        }
        // Auto within the limit is the filter itself.
        EXPECT_EQ(fx.route(*vocab, flags, {ExactFilterMode::Auto, 20000000}), exact);
        straddling += !want.boundary.empty();
        cleared += exact.adjacent_tokens > exact.boundary_tokens;
      }
    }
  }
  unsetenv("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE");
  // Four cases, four seeds and three flag sets make 48 runs. At least nine must have boundary
  // tokens, or the comparisons above would prove little.
  EXPECT_GT(straddling, 8);
  EXPECT_GT(cleared, 8);  // the filter really rejects byte-pair hints
}

// On a lexer with epsilon edges the suffix of a split is run from the lexer
// start. Here no candidate begins with its bytes: "1" ends a NUM and "," can
// follow, though no token starts with ",". A view of the candidates alone
// holds no step on "," from the start, yet the token is a boundary token.
TEST(L2pRouting, EpsilonLexerRunsSuffixesThatBeginNoCandidate) {
  RouteFixture fx(testing::LIST_QVEL, /*singletons=*/true);
  ASSERT_TRUE(fx.dfa().has_epsilon_targets());
  const std::uint32_t n = fx.grammar.num_terminals();
  const std::vector<std::uint8_t> flags(n, 1);
  // No token begins with "," or "]"; "1" begins one.
  auto vocab = ds::vocab_from_pairs({{0, "1,"}, {2, "[1"}, {3, "1]"}});
  setenv("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE", "", 1);
  setenv("QUARVEL_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  // Only this call runs while stderr is captured, so the profile text examined below belongs to it
  // alone.
  const L2pVocabSplit split = fx.route(*vocab, flags, {ExactFilterMode::On, 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QUARVEL_PROFILE_COMPILE");
  unsetenv("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE");
  ds::BitSet active = ds::bitset_new_zeroed(n);
  for (std::uint32_t t = 0; t < n; ++t) active.insert(t);
  const Routes want = naive_routes(fx.dfa(), *vocab, active, *fx.disallowed, fx.cell.get_or_init(fx.dfa(), n));
  EXPECT_EQ(as_set(split.boundary), want.boundary);
  // Spelled out besides the model, so that an error shared by router and model would still show.
  EXPECT_EQ(as_set(split.boundary), (std::set<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(as_set(split.single), want.single);
  // Every candidate is viable; the view line follows the batch line.
  const std::size_t batch = err.find("[quarvel/profile][exact_boundary_batch] tokens=3 scanner_states=");
  const std::size_t view = err.find("[quarvel/profile][exact_boundary_nfa_batch] raw_states=" +
                                    std::to_string(fx.dfa().state_count()) + " raw_start_states=");
  ASSERT_NE(batch, std::string::npos);
  ASSERT_NE(view, std::string::npos);
  EXPECT_LT(batch, view);
  // Searching from `view` on keeps an earlier line from matching these fields.
  EXPECT_NE(err.find(" view_start_states=1 view_build_ms=", view), std::string::npos);
  EXPECT_NE(err.find(" transition_index_ms=0.000 batch_ms=", view), std::string::npos);
  EXPECT_NE(err.find(" adjacent=3 exact_viable=3 "), std::string::npos);
  // Without route starts no prefix accepts anything: every verdict is false.
  const ClassificationByteSets& sets = fx.cell.get_or_init(fx.dfa(), n);
  const ds::BitSet none = ds::bitset_new_zeroed(n);
  const L2pRouteSetup empty = build_route_setup(fx.dfa(), sets, none, *fx.disallowed);
  // The verdict call below is given all terminals as active but this setup without starts, so the
  // missing starts alone must bring the verdicts to false.
  ASSERT_TRUE(empty.starts->empty());
  const std::vector<std::string_view> candidates = {"1,", "[1"};
  // There is one verdict per candidate, in candidate order.
  EXPECT_EQ(exact_boundary_verdicts({fx.dfa(), fx.dense, active, *fx.disallowed, empty, sets}, candidates, nullptr),
            (std::vector<std::uint8_t>{0, 0}));
}

TEST(L2pRouting, ShortTokensAndTheScalarReferenceCheck) {
  RouteFixture fx(testing::LIST_QVEL);
  const std::uint32_t n = fx.grammar.num_terminals();
  const std::vector<std::uint8_t> flags(n, 1);
  auto vocab = ds::vocab_from_pairs({{0, ""}, {1, "a"}, {2, "\t"}, {3, "ab"}, {4, "\t\t"}});
  const L2pVocabSplit split = fx.route(*vocab, flags, {ExactFilterMode::On, 0});
  // Of the five tokens one is single and three are irrelevant, which leaves "ab" for the boundary
  // route.
  EXPECT_EQ(split.single, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(split.irrelevant_tokens, 3u);  // "", "\t", "\t\t"
  ds::BitSet active = ds::bitset_new_zeroed(n);
  for (std::uint32_t t = 0; t < n; ++t) active.insert(t);
  const auto setup = get_or_build_route_setup(fx.dfa(), fx.cell.get_or_init(fx.dfa(), n), active, fx.disallowed);
  // A single byte has no inner split, whatever the start states are.
  EXPECT_FALSE(scalar_boundary_reference("a", fx.dfa(), active, *fx.disallowed, *setup->starts));
  // "1," is a NUM then ","; a wrong batch verdict stops with the token shown.
  const std::vector<std::string_view> candidates = {"xy", "1,"};
  ASSERT_TRUE(scalar_boundary_reference("1,", fx.dfa(), active, *fx.disallowed, *setup->starts));
  // Matching verdicts return quietly; only a difference throws.
  check_exact_boundary_batch(candidates, std::vector<std::uint8_t>{0, 1}, fx.dfa(), active, *fx.disallowed, *setup->starts);
  try {
    check_exact_boundary_batch(candidates, std::vector<std::uint8_t>{0, 0}, fx.dfa(), active, *fx.disallowed, *setup->starts);
    ADD_FAILURE() << "a wrong verdict went unnoticed";
  } catch (const InternalStop& stop) {
    // Index 1 is the position in `candidates`, not a token id, and 49 and 44 are the byte values
    // of "1" and ",".
    EXPECT_STREQ(stop.what(),
                 "exact L2P boundary batch differed from scalar reference at token index 1: bytes=[49, 44] fast=false "
                 "reference=true");
  }
  // No start states: nothing can straddle.
  EXPECT_FALSE(scalar_boundary_reference("1,", fx.dfa(), active, *fx.disallowed, {}));
}

TEST(L2pRouteSetup, CacheKeyHoldsTheDisallowedMap) {
  RouteFixture fx(testing::LIST_QVEL);
  const std::uint32_t n = fx.grammar.num_terminals();
  const ClassificationByteSets& sets = fx.cell.get_or_init(fx.dfa(), n);
  ds::BitSet active = ds::bitset_new_zeroed(n);
  active.insert(0);
  // A copy of the fixture's map, so that this pointer and the cache are its only owners and the
  // expiry test below means something.
  auto map = std::make_shared<const DisallowedFollows>(*fx.disallowed);
  const auto first = get_or_build_route_setup(fx.dfa(), sets, active, map);
  EXPECT_EQ(get_or_build_route_setup(fx.dfa(), sets, active, map), first);
  auto copy = std::make_shared<const DisallowedFollows>(*map);
  // Equal contents in another object give a separate entry: the key is the identity of the map,
  // not its value.
  EXPECT_NE(get_or_build_route_setup(fx.dfa(), sets, active, copy), first);
  // The cache keeps the map alive, so its address cannot come back for a
  // different map while the entry exists.
  std::weak_ptr<const DisallowedFollows> watch = map;
  map.reset();
  // The test's own pointer is gone, so only the cache can still hold the map.
  EXPECT_FALSE(watch.expired());
  // With fewer than half of the terminals active every state takes the full
  // check; the setup still starts where an active terminal is possible.
  for (std::uint32_t s : *first->starts) EXPECT_TRUE(fx.dfa().states[s].possible_future.contains(0));
}

TEST(L2pRouteSetup, BoundaryPairsFollowTheDisallowedSets) {
  // "a" may be followed only by "b"; "b" by anything.
  RouteFixture fx("start s;\nnt s ::= (\"a\" \"b\" | \"b\" | \"c\")+;\n");
  // In this grammar "a" is complete only together with the "b" after it, while the repetition lets
  // any alternative follow a finished "b" or "c".
  const std::uint32_t n = fx.grammar.num_terminals();
  const ClassificationByteSets& sets = fx.cell.get_or_init(fx.dfa(), n);
  ds::BitSet active = ds::bitset_new_zeroed(n);
  for (std::uint32_t t = 0; t < n; ++t) active.insert(t);
  const L2pRouteSetup setup = build_route_setup(fx.dfa(), sets, active, *fx.disallowed);
  // The row is the byte that ends one terminal and the column the byte that begins the next, so
  // the order of the arguments matters.
  auto pair = [&](char a, char b) { return l1::byte_set_contains(setup.boundary_pairs[static_cast<std::uint8_t>(a)], b); };
  EXPECT_TRUE(pair('a', 'b'));
  EXPECT_FALSE(pair('a', 'c'));
  // The repetition does not help here: a new round can start only after the "b" that "a" requires.
  EXPECT_FALSE(pair('a', 'a'));
  EXPECT_TRUE(pair('b', 'a') && pair('b', 'c') && pair('c', 'b'));
  // The byte 'z' occurs in no terminal of this grammar, so it cannot be active even with all
  // terminals active.
  EXPECT_TRUE(setup.active_bytes['a'] && !setup.active_bytes['z']);
  // Nothing active: no pairs, no bytes, no starts.
  const L2pRouteSetup none = build_route_setup(fx.dfa(), sets, ds::bitset_new_zeroed(n), *fx.disallowed);
  EXPECT_TRUE(none.starts->empty());
  EXPECT_FALSE(none.start_bytes['a'] || none.active_bytes['a'] || pair('x', 'y'));
}

TEST(L2pRouting, ProfileLinesOfAnEmptyBatch) {
  RouteFixture fx(testing::LIST_QVEL);
  const std::uint32_t n = fx.grammar.num_terminals();
  const std::vector<std::uint8_t> flags(n, 1);
  auto vocab = ds::vocab_from_pairs({{0, "a"}, {1, "\t"}});  // no adjacent token
  setenv("QUARVEL_PROFILE_COMPILE", "", 1);
  setenv("QUARVEL_PROFILE_EXACT_L2P_BOUNDARY_FILTER", "", 1);
  ::testing::internal::CaptureStderr();
  // Neither token has two neighbouring bytes that could straddle, so the estimated work is 0.
  const L2pVocabSplit split = fx.route(*vocab, flags, {ExactFilterMode::Auto, 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Cleared right after the call, as the environment is shared by the whole process and later
  // tests would print profile lines too.
  unsetenv("QUARVEL_PROFILE_COMPILE");
  unsetenv("QUARVEL_PROFILE_EXACT_L2P_BOUNDARY_FILTER");
  EXPECT_TRUE(split.boundary.empty());
  // Work 0 is within a limit of 0: the filter runs on an empty batch.
  EXPECT_NE(err.find("[quarvel/profile][exact_l2p_boundary_filter] vocab_tokens=2 active_terminals="), std::string::npos);
  // The newline is part of the match, so `enabled` must be the last field of the line.
  EXPECT_NE(err.find(" adjacent_candidates=0 estimated_work=0 enabled=true\n"), std::string::npos);
  EXPECT_NE(err.find("[quarvel/profile][exact_boundary_batch] tokens=0 scanner_states="), std::string::npos);
  EXPECT_NE(err.find(" nodes=1 follow_classes="), std::string::npos);
  EXPECT_NE(err.find("[quarvel/profile][l2p_vocab_route] tokens=2 active="), std::string::npos);
  EXPECT_NE(err.find(" adjacent=0 exact_viable=0 setup_ms="), std::string::npos);
  EXPECT_NE(err.find(" pairs_ms=0.000 scan_ms="), std::string::npos);
}

TEST(L2pRouting, FilterSettingForms) {
  // Surrounding whitespace and letter case are ignored, and unset and empty both mean `Auto`. So
  // does the byte 0xff, which is not valid UTF-8 and does not raise the error for unknown words.
  const std::vector<std::pair<std::optional<std::string>, ExactFilterMode>> modes = {
      {std::nullopt, ExactFilterMode::Auto}, {"", ExactFilterMode::Auto},   {"  Auto \n", ExactFilterMode::Auto},
      {"ON", ExactFilterMode::On},          {"yes", ExactFilterMode::On},  {"1", ExactFilterMode::On},
      {"off", ExactFilterMode::Off},        {" No", ExactFilterMode::Off}, {"0", ExactFilterMode::Off},
      {"\xff", ExactFilterMode::Auto}};
  for (const auto& [text, mode] : modes) EXPECT_EQ(parse_exact_filter_mode(text), mode) << text.value_or("<unset>");
  try {
    parse_exact_filter_mode(" Enable ");
    ADD_FAILURE();
  } catch (const InternalStop& stop) {
    // The message shows the value after trimming and lowercasing: " Enable " is reported as
    // `enable`.
    EXPECT_STREQ(stop.what(),
                 "invalid QUARVEL_EXACT_L2P_BOUNDARY_FILTER value `enable`; expected auto, 1/true/on, or 0/false/off");
  }
  // Unlike the mode, the limit is not trimmed: " 7" falls back to the default of 20000000, as do a
  // lone sign, a negative number and a value too large for 64 bits. A leading plus is accepted,
  // and so is the largest 64-bit value.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> limits = {
      {std::nullopt, 20000000}, {"0", 0}, {"+7", 7}, {" 7", 20000000}, {"+", 20000000}, {"-1", 20000000},
      {"", 20000000}, {"99999999999999999999", 20000000}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, limit] : limits) EXPECT_EQ(parse_exact_filter_work_limit(text), limit);
}

// The only test that reads the process-wide setting: an invalid value stops
// each routing that reaches the decision and is read again afterwards.
TEST(L2pRouting, InvalidFilterSettingStopsEveryRoutingUntilFixed) {
  RouteFixture fx(testing::LIST_QVEL);
  const std::uint32_t n = fx.grammar.num_terminals();
  const std::vector<std::uint8_t> flags(n, 1);
  auto vocab = ds::vocab_from_pairs({{0, "1,"}});
  setenv("QUARVEL_EXACT_L2P_BOUNDARY_FILTER", "enable", 1);
  // The second attempt shows that the failure is not remembered as a result and that the setting
  // is read anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(route_l2p_vocab(fx.dfa(), fx.dense, *vocab, fx.disallowed, n, flags, &fx.cell), InternalStop);
  }
  // The same process then accepts a valid value, so the earlier stops left nothing behind that
  // blocks routing.
  setenv("QUARVEL_EXACT_L2P_BOUNDARY_FILTER", "on", 1);
  EXPECT_EQ(route_l2p_vocab(fx.dfa(), fx.dense, *vocab, fx.disallowed, n, flags, &fx.cell).boundary,
            (std::vector<std::uint32_t>{0}));
  unsetenv("QUARVEL_EXACT_L2P_BOUNDARY_FILTER");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
