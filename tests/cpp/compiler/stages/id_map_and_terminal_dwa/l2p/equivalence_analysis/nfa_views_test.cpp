/*
 * Compares the tables that the token analysis and the powerset build from a lexer with epsilon
 * edges against the same lexer stepped directly. The random tests draw lexers, tokens, seeds and
 * masks from fixed generator seeds, build a table of 256 cells per state with its outputs and
 * start states, and hand both sides to expect_walk_agrees, which follows one string through them
 * together. The walk mode is read from the environment, so a ScopedEnv has to stand before a trie
 * build begins. The remaining tests use two_state_lexer or literal lists to pin budgets,
 * numbering, stop messages and the merging of states and blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/epsilon_lexers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_from_representatives.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/internal_stop_text.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using automata::lexer::EpsilonClosureTable;
using automata::lexer::StateSet;

constexpr std::uint32_t TERMINALS = testing::EPSILON_TERMINALS;
constexpr const char (&ALPHABET)[3] = testing::EPSILON_ALPHABET;
using testing::random_epsilon_lexer;

using test_support::ScopedEnv;

// The presence flag that switches the trie walks to depth first.
std::optional<std::string> depth_first_walks(bool on) {
  return on ? std::optional<std::string>("") : std::nullopt;
}

// Every string over the alphabet of up to `longest` bytes.
std::vector<std::string> all_strings(int longest) {
  std::vector<std::string> strings{""};
  // The vector grows while it is read, so the loop goes by index and asks for the size again on
  // each turn; an iterator or a held reference would dangle after push_back. Strings come out by
  // rising length, and three letters with a limit of 4 give 1 + 3 + 9 + 27 + 81 = 121 of them.
  for (std::size_t i = 0; i < strings.size(); ++i)
    if (strings[i].size() < static_cast<std::size_t>(longest))
      for (char c : ALPHABET) strings.push_back(strings[i] + c);
  return strings;
}

std::vector<std::string> random_tokens(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 12), length(0, 5), letter(0, 2);
  // The list may be empty, and with lengths from 0 to 5 over three letters it may hold empty and
  // repeated tokens, in no order. The builders have to cope with each of these.
  std::vector<std::string> tokens(count(rng));
  for (std::string& t : tokens) {
    const int l = length(rng);
    for (int i = 0; i < l; ++i) t.push_back(ALPHABET[letter(rng)]);
  }
  return tokens;
}

// The views borrow the characters of `tokens`, so that vector has to outlive them and stay
// unchanged while they are in use.
std::vector<std::string_view> views_of(const std::vector<std::string>& tokens) {
  return {tokens.begin(), tokens.end()};
}

// A null mask makes every terminal active. With a mask, a terminal numbered past its end counts as
// inactive, so a short mask needs no padding.
bool is_active(const std::vector<std::uint8_t>* mask, std::uint64_t t) {
  return !mask || (t < mask->size() && (*mask)[t] != 0);
}

// What the lexer itself says of a set of raw states.
StateOutputs raw_outputs(const DFA& dfa, const StateSet& states, const std::vector<std::uint8_t>* mask) {
  // Sets drop the terminals that several states share and keep the rest ascending. The lists built
  // from them are compared element by element with the table's outputs, so order and duplicates
  // matter.
  std::set<std::uint32_t> finals, futures;
  for (std::uint32_t s : states) {
    dfa.states[s].finalizers.for_each([&](std::uint64_t t) {
      if (is_active(mask, t)) finals.insert(static_cast<std::uint32_t>(t));
    });
    dfa.states[s].possible_future.for_each([&](std::uint64_t t) {
      if (is_active(mask, t)) futures.insert(static_cast<std::uint32_t>(t));
    });
  }
  return {{finals.begin(), finals.end()}, {futures.begin(), futures.end()}};
}

// Walks `token` from `raw` through the lexer and from `v` through the
// table: where the lexer can still produce an active terminal the table
// has a state with the same outputs; where it cannot, the table has none
// or a state without outputs.
void expect_walk_agrees(const DFA& dfa, StateSet raw, std::uint32_t v, std::span<const std::uint32_t> table,
                        std::span<const StateOutputs> outputs, std::string_view token,
                        const std::vector<std::uint8_t>* mask) {
  // The bound includes token.size(), so the outputs after the last byte are checked as well: "ab"
  // is compared at three positions, before 'a', before 'b' and at the end.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    const StateOutputs expected = raw_outputs(dfa, raw, mask);
    // Once the lexer's set has no active output the walk ends here, since the table is free to
    // drop everything beyond that point. Testing for NO_TARGET first keeps the marker from being
    // used as an index into the outputs.
    if (!expected.live()) {
      EXPECT_TRUE(v == NO_TARGET || !outputs[v].live()) << "token " << token << " at " << i;
      return;
    }
    // A failed ASSERT leaves only this function, and the calling test goes on with its next token.
    // It has to come before the read of outputs[v], which would otherwise run past the end.
    ASSERT_NE(v, NO_TARGET) << "token " << token << " at " << i;
    ASSERT_LT(v, outputs.size());
    EXPECT_EQ(outputs[v], expected) << "token " << token << " at " << i;
    if (i == token.size()) return;
    const auto b = static_cast<std::uint8_t>(token[i]);
    raw = automata::lexer::step_states(dfa, raw, b);
    // Rows lie one after another with 256 cells each, so state 2 on 'a' (97) reads cell 2 * 256 +
    // 97 = 609. Widening v first keeps the product from wrapping at 32 bits. The result may be
    // NO_TARGET, which the next turn tests before using it.
    v = table[std::size_t{v} * 256 + b];
  }
}

// Seeds are 64 bits wide in the analysis interface while the lexer numbers its states in 32, so
// they are narrowed before the closure is taken. Several seeds give one closure over all of them,
// which is what merged seeds stand for.
StateSet closure_of(const DFA& dfa, std::span<const std::uint64_t> seeds) {
  std::vector<std::uint32_t> states(seeds.begin(), seeds.end());
  return automata::lexer::epsilon_closure(dfa, states);
}

std::vector<std::uint64_t> random_seeds(std::mt19937& rng, std::uint32_t n) {
  std::vector<std::uint64_t> seeds;
  std::uniform_int_distribution<int> coin(0, 1);
  // One coin is tossed per state, so the seeds are ascending and distinct, and at times there are
  // none at all.
  for (std::uint32_t s = 0; s < n; ++s)
    if (coin(rng)) seeds.push_back(s);
  return seeds;
}

std::vector<std::uint8_t> random_mask(std::mt19937& rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  std::vector<std::uint8_t> mask(TERMINALS);
  for (auto& m : mask) m = static_cast<std::uint8_t>(coin(rng));
  // Terminal 0 is forced on so that no mask switches off every terminal, which would leave a walk
  // with nothing to compare.
  mask[0] = 1;
  return mask;
}

// The token analysis views accept what stepping the lexer accepts along
// every token from every seed, with the same outputs, in both walk modes,
// seeds merged or not, with and without a mask.
TEST(NfaAnalysisViews, TokenViewsFollowTheLexer) {
  std::mt19937 rng(58);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const DFA dfa = random_epsilon_lexer(rng);
    const EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(dfa);
    const std::vector<std::string> tokens = random_tokens(rng);
    const std::vector<std::string_view> token_views = views_of(tokens);
    const std::vector<std::uint64_t> seeds = random_seeds(rng, dfa.state_count());
    const std::vector<std::uint8_t> mask_bytes = random_mask(rng);
    const ActiveTerminals mask = mask_bytes;
    // Rounds 0 to 3 already meet all four pairings: unmasked depth first, masked frontier, masked
    // depth first, unmasked frontier. The pattern then repeats every six rounds.
    const bool masked = round % 3 != 0, depth_first = round % 2 == 0;
    const std::vector<std::uint8_t>* mask_ptr = masked ? &mask_bytes : nullptr;
    // Declared in the body of the round so that it covers all the builds below, the exact and the
    // L1 ones included.
    ScopedEnv walks("QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION", depth_first_walks(depth_first));

    for (bool merge : {false, true}) {
      const AnalysisView view = build_unbounded_token_analysis_view(dfa, closures, seeds, token_views,
                                                                    masked ? &mask : nullptr, merge);
      // The walks index the table and the start map without checks of their own, so both sizes are
      // settled first: a full row per view state and one map entry per raw state, seeded or not.
      ASSERT_EQ(view.transitions->size(), std::size_t{view.state_count()} * 256);
      ASSERT_EQ(view.raw_start_map.size(), dfa.state_count());
      const std::vector<std::uint64_t> starts = map_raw_starts_bounded(view, seeds);
      // With merging on, every seed starts in the one closure of all seeds, so the lexer side has
      // to start from that larger set too. Without merging, seed i is compared with its own
      // closure alone.
      const StateSet merged = closure_of(dfa, seeds);
      for (std::size_t i = 0; i < seeds.size(); ++i)
        for (std::string_view t : token_views) {
          const StateSet raw = merge ? merged : closure_of(dfa, {&seeds[i], 1});
          expect_walk_agrees(dfa, raw, static_cast<std::uint32_t>(starts[i]), *view.transitions, view.state_outputs,
                             t, mask_ptr);
        }
      // The root pass walks every token from the lexer start.
      const std::uint64_t zero = 0;
      // This walk needs no seed: it begins at the view's initial state and is compared with the
      // closure of state 0, so it still tests something in rounds where the seed list is empty.
      for (std::string_view t : token_views)
        expect_walk_agrees(dfa, closure_of(dfa, {&zero, 1}), view.initial_state, *view.transitions,
                           view.state_outputs, t, mask_ptr);
    }
    // The exact view takes the mask in every round, also in those called unmasked above, and so
    // its walks are checked against mask_bytes rather than mask_ptr.
    const AnalysisView exact = build_exact_token_analysis_view(dfa, closures, seeds, token_views, &mask);
    // Without seeds there is no starts[0] to read. With seeds, all of them have to map to a single
    // view state, and that state is compared with the closure of the whole seed list.
    if (!seeds.empty()) {
      const std::vector<std::uint64_t> starts = map_raw_starts_bounded(exact, seeds);
      for (std::uint64_t s : starts) EXPECT_EQ(s, starts[0]);
      for (std::string_view t : token_views)
        expect_walk_agrees(dfa, closure_of(dfa, seeds), static_cast<std::uint32_t>(starts[0]), *exact.transitions,
                           exact.state_outputs, t, &mask_bytes);
    }

    // The L1 form: configurations restricted in the topology, dense raw
    // table, sorted tokens, every state a seed.
    std::vector<std::string> sorted = tokens;
    // The tokens_sorted option below is a promise by the caller, so the order has to be in place
    // before the views are made; sorting the strings afterwards would change what the views show.
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string_view> sorted_views = views_of(sorted);
    std::vector<std::uint64_t> all(dfa.state_count());
    for (std::uint64_t s = 0; s < all.size(); ++s) all[s] = s;
    const std::vector<std::uint32_t> dense = dense_transition_table(dfa);
    // No budget is passed, so the variant is expected to hold a topology. If it held anything
    // else, std::get on the next line would throw and fail the test.
    const TokenAnalysisResult built = build_token_analysis_topology(
        dfa, closures, dense, all, sorted_views, {.tokens_sorted = true}, &mask, nullptr);
    const TokenAnalysisTopology& topology = std::get<TokenAnalysisTopology>(built);
    const AnalysisView l1 = assemble_analysis_view(dfa, &mask, *topology.configurations, 0, topology.transitions,
                                                   *topology.start_config_by_state);
    // `all` lists the states in order, all[s] == s, so starts[s] is the view state of raw state s.
    // With a sparse seed list the position in the list and the state number would differ.
    const std::vector<std::uint64_t> starts = map_raw_starts_bounded(l1, all);
    for (std::uint64_t s : all)
      for (std::string_view t : sorted_views)
        expect_walk_agrees(dfa, closure_of(dfa, {&s, 1}), static_cast<std::uint32_t>(starts[s]), *l1.transitions,
                           l1.state_outputs, t, &mask_bytes);
  }
}

// Both walk modes reach the same configurations and count the same visits.
TEST(NfaAnalysisViews, FrontierAndDepthFirstWalksReachTheSamePairs) {
  std::mt19937 rng(5858);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const DFA dfa = random_epsilon_lexer(rng);
    const EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(dfa);
    const std::vector<std::string> tokens = random_tokens(rng);
    const std::vector<std::string_view> token_views = views_of(tokens);
    const std::vector<std::uint64_t> seeds = random_seeds(rng, dfa.state_count());
    // The two options change with periods 2 and 3, so six rounds in a row cover every pairing of
    // merged or separate seeds with and without the root pass.
    const TokenAnalysisOptions options{.merge_seeds = round % 2 == 0, .root_pass = round % 3 == 0};
    // The flag is set inside the lambda and lasts for one build only, so the two calls below run
    // in different modes on the same input.
    auto build = [&](bool depth_first) {
      ScopedEnv walks("QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION", depth_first_walks(depth_first));
      return std::get<TokenAnalysisTopology>(
          build_token_analysis_topology(dfa, closures, {}, seeds, token_views, options, nullptr, nullptr));
    };
    const TokenAnalysisTopology frontier = build(false), depth = build(true);
    // Budgets are counted in visits, so the modes have to agree on the number; otherwise the same
    // limit could stop one mode and let the other finish.
    EXPECT_EQ(frontier.trie_visits, depth.trie_visits);
    // The two walks may meet configurations in a different order and number them differently. Sets
    // compare only which configurations exist.
    std::set<Configuration> a(frontier.configurations->begin(), frontier.configurations->end());
    std::set<Configuration> b(depth.configurations->begin(), depth.configurations->end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(frontier.configuration_count, frontier.configurations->size());
  }
}

// The powerset follows the lexer on every string over the active bytes,
// without and with a state map (the identity one: each class its state's
// closure). Over a state map a class counts as active by its members alone,
// so the random lexers, whose closures may accept what their states do
// not, are read there without a mask.
TEST(NfaAnalysisViews, MappedPowersetFollowsTheLexer) {
  std::mt19937 rng(558);
  std::array<bool, 256> bytes{};
  for (char c : ALPHABET) bytes[static_cast<std::uint8_t>(c)] = true;
  const std::vector<std::string> strings = all_strings(4);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const DFA dfa = random_epsilon_lexer(rng);
    const std::vector<std::uint8_t> mask_bytes = random_mask(rng);
    const ActiveTerminals mask = mask_bytes;
    const bool masked = round % 2 == 0;
    std::vector<std::uint32_t> identity(dfa.state_count());
    for (std::uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
    const StatePartition classes = state_partition_from_classes(identity, dfa.state_count());
    // The cast gives both list entries the same pointer type, which the braced list in a range-for
    // needs to deduce its element type.
    for (const StatePartition* map : {static_cast<const StatePartition*>(nullptr), &classes}) {
      SCOPED_TRACE(map ? "state map" : "raw states");
      const bool use_mask = masked && !map;
      MappedPowerset powerset = build_relevant_powerset(dfa, bytes, use_mask ? &mask : nullptr, map);
      // The edges of configuration c occupy the range from edge_offsets[c] up to edge_offsets[c +
      // 1], so n configurations need n + 1 offsets, the last closing the final range.
      ASSERT_EQ(powerset.edge_offsets.size(), powerset.configuration_count() + 1);
      // The start map is copied out here because the powerset is moved into the next call and is
      // not to be read after that.
      const std::vector<std::uint32_t> start = *powerset.start_config_by_state;
      const RawLexerTable table = densify_analysis_topology(std::move(powerset));
      for (std::uint32_t s = 0; s < dfa.state_count(); ++s)
        for (const std::string& t : strings)
          expect_walk_agrees(dfa, automata::lexer::epsilon_closure(dfa, {&s, 1}), start[s], table.cells(),
                             table.outputs, t, use_mask ? &mask_bytes : nullptr);
    }
  }
}

// Over a state map a class whose closure is one state steps as its
// representative's transitions do, but only on the selected bytes: with one
// letter left out, no row holds it, rows ascend, and walks over the other
// letters still follow the lexer.
TEST(NfaAnalysisViews, ClassPowersetKeepsOnlySelectedBytes) {
  std::mt19937 rng(559);
  const std::vector<std::string> strings = all_strings(4);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const DFA dfa = random_epsilon_lexer(rng);
    std::vector<std::uint32_t> identity(dfa.state_count());
    for (std::uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
    const StatePartition classes = state_partition_from_classes(identity, dfa.state_count());
    for (const char left_out : ALPHABET) {
      SCOPED_TRACE(left_out);
      std::array<bool, 256> bytes{};
      // The flags start false, and only the two remaining letters are set. The outer loop leaves
      // out each letter in turn, so the selection is tested at the low end, the middle and the
      // high end of the alphabet.
      for (char c : ALPHABET) bytes[static_cast<std::uint8_t>(c)] = c != left_out;
      MappedPowerset powerset = build_relevant_powerset(dfa, bytes, nullptr, &classes);
      ASSERT_EQ(powerset.edge_offsets.size(), powerset.configuration_count() + 1);
      for (std::size_t c = 0; c < powerset.configuration_count(); ++c) {
        for (std::uint32_t e = powerset.edge_offsets[c]; e < powerset.edge_offsets[c + 1]; ++e) {
          EXPECT_TRUE(bytes[powerset.edges[e].byte]) << "configuration " << c;
          // The comparison is strict, so besides the order it rules out two edges on one byte
          // within a row. The first edge of a row is skipped, since the edge before it belongs to
          // another configuration.
          if (e > powerset.edge_offsets[c]) EXPECT_LT(powerset.edges[e - 1].byte, powerset.edges[e].byte);
        }
      }
      const std::vector<std::uint32_t> start = *powerset.start_config_by_state;
      const RawLexerTable table = densify_analysis_topology(std::move(powerset));
      // Strings with the omitted letter are passed over: the lexer may move on that byte while the
      // table has no edge for it, so the two sides would part there for good reason. Of the 121
      // strings, the 31 over two letters remain.
      for (std::uint32_t s = 0; s < dfa.state_count(); ++s)
        for (const std::string& t : strings)
          if (t.find(left_out) == std::string::npos)
            expect_walk_agrees(dfa, automata::lexer::epsilon_closure(dfa, {&s, 1}), start[s], table.cells(),
                               table.outputs, t, nullptr);
    }
  }
}

// A lexer of two states without epsilon edges: a -> 1 on 'a', 1 -> 1 on 'b'.
DFA two_state_lexer() {
  DFA dfa;
  dfa.group_id_to_u8set.resize(1);
  dfa.states.resize(3);
  for (auto& s : dfa.states) {
    // The sets are sized for one terminal, number 0, before anything is inserted below.
    s.finalizers = automata::lexer::GroupSet(1);
    s.possible_future = automata::lexer::GroupSet(1);
  }
  dfa.states[0].transitions = {{'a', 1}};
  // State 1 also moves on 'c' to state 2, which has no finalizers, futures or moves. That third
  // state is the dead end that the mask, powerset and quotient tests rely on.
  dfa.states[1].transitions = {{'b', 1}, {'c', 2}};
  dfa.states[1].finalizers.insert(0);
  dfa.states[0].possible_future.insert(0);
  dfa.states[1].possible_future.insert(0);
  return dfa;
}

TEST(NfaAnalysisViews, TopologyEdgeCases) {
  const DFA dfa = two_state_lexer();
  const EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(dfa);
  const std::vector<std::uint64_t> seeds{0, 1};
  auto build = [&](std::vector<std::string_view> tokens, TokenAnalysisOptions options,
                   const TokenBoundedAnalysisBudget* budget) {
    return build_token_analysis_topology(dfa, closures, {}, seeds, tokens, options, nullptr, budget);
  };
  for (bool depth_first : {false, true}) {
    ScopedEnv walks("QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION", depth_first_walks(depth_first));
    // No tokens: one visit per start configuration, plus the root pass.
    EXPECT_EQ(std::get<TokenAnalysisTopology>(build({}, {}, nullptr)).trie_visits, 2u);
    EXPECT_EQ(std::get<TokenAnalysisTopology>(build({}, {.root_pass = true}, nullptr)).trie_visits, 3u);
    // No seeds: only the root pass counts.
    const TokenAnalysisTopology none = std::get<TokenAnalysisTopology>(build_token_analysis_topology(
        dfa, closures, {}, {}, std::vector<std::string_view>{"ab"}, {.root_pass = true}, nullptr, nullptr));
    // The trie of "ab" has the nodes root, a and ab. The root pass reaches them in states 0, 1 and
    // 1, one visit each, which makes 3.
    EXPECT_EQ(none.trie_visits, 3u);
    // Only seeds enter the start map. State 0 is where the root pass began, yet it was not asked
    // for as a seed and so keeps NO_TARGET.
    EXPECT_EQ((*none.start_config_by_state)[0], NO_TARGET);
    // Merged seeds share one configuration.
    const TokenAnalysisTopology merged =
        std::get<TokenAnalysisTopology>(build({"ab"}, {.merge_seeds = true}, nullptr));
    EXPECT_EQ((*merged.start_config_by_state)[0], (*merged.start_config_by_state)[1]);
    // A visit budget of 10 against more pairs stops at 11 visits.
    const std::vector<std::string_view> long_tokens{"abbbbbbbbbbbbb", "abbbbbbbbbbbbc"};
    const TokenBoundedAnalysisBudget visits{1000, 10};
    EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(build(long_tokens, {}, &visits)).trie_visits, 11u);
    // Fewer configurations allowed than seeding interns: stop before walking.
    const TokenBoundedAnalysisBudget configurations{1, 1000};
    EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(build(long_tokens, {}, &configurations)),
              (TokenBoundedAnalysisWork{2, 0}));
    // Exactly at the limits the build completes.
    const TokenAnalysisTopology full = std::get<TokenAnalysisTopology>(build(long_tokens, {}, nullptr));
    // The limits are taken from an unbudgeted run in the same mode, which shows that both are
    // inclusive: only going past them stops the build.
    const TokenBoundedAnalysisBudget exact{full.configuration_count, full.trie_visits};
    EXPECT_TRUE(std::holds_alternative<TokenAnalysisTopology>(build(long_tokens, {}, &exact)));
  }
  // The lexer has states 0 to 2, so seed 3 names no state and has to stop the build instead of
  // being skipped.
  EXPECT_THROW(build_token_analysis_topology(dfa, closures, {}, std::vector<std::uint64_t>{3}, {}, {}, nullptr,
                                             nullptr),
               InternalStop);
}

TEST(NfaAnalysisViews, TokenTries) {
  const std::vector<std::string_view> sorted{"a", "ab", "ac", "ac", "b"};
  const TokenTrie a = build_sorted_token_trie(sorted), b = build_token_trie(sorted);
  EXPECT_EQ(a.edges, b.edges);
  // Nodes are numbered as they are first met: root 0, "a" 1, "ab" 2, "ac" 3, "b" 4. The repeated
  // "ac" finds its path in place and adds nothing.
  EXPECT_EQ(a.node_count(), 5u);
  EXPECT_EQ(a.edges[0], (std::vector<TrieEdge>{{'a', 1}, {'b', 4}}));
  EXPECT_EQ(a.edges[1], (std::vector<TrieEdge>{{'b', 2}, {'c', 3}}));
  const std::vector<std::string_view> unsorted{"ab", "a", "ac"};
  // Here "a" comes after "ab" and only ends on node 1, which already exists. The edges of that
  // node still ascend by byte.
  EXPECT_EQ(build_token_trie(unsorted).edges[1], (std::vector<TrieEdge>{{'b', 2}, {'c', 3}}));
  EXPECT_EQ(build_token_trie({}).node_count(), 1u);
}

TEST(NfaAnalysisViews, PowersetBudgetsAndSeeds) {
  const DFA dfa = two_state_lexer();
  std::array<bool, 256> bytes{};
  bytes['a'] = bytes['b'] = true;
  // Without epsilon edges or masks: one configuration per state, its own edges
  // on active bytes ('c' is not followed).
  const MappedPowerset plain = build_relevant_powerset(dfa, bytes, nullptr, nullptr);
  EXPECT_EQ(*plain.configurations, (std::vector<Configuration>{{0}, {1}, {2}}));
  // Configuration 0 owns edge 0, configuration 1 owns edge 1, and the equal last offsets give {2}
  // an empty range. {2} is present although no followed edge leads to it, because each state gets
  // a start configuration.
  EXPECT_EQ(plain.edge_offsets, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(plain.edges, (std::vector<ByteEdge>{{'a', 1}, {'b', 1}}));
  // State 2 has no active output: it starts in the empty configuration.
  const std::vector<std::uint8_t> mask_bytes{1};
  const ActiveTerminals mask = mask_bytes;
  const MappedPowerset masked = build_relevant_powerset(dfa, bytes, &mask, nullptr);
  EXPECT_TRUE((*masked.configurations)[(*masked.start_config_by_state)[2]].empty());
  // The third start configuration exceeds the limit of 2, so the build stops while no edge has
  // been counted yet: 3 configurations, 0 edges.
  const RelevantPowersetBudget small{2, 100};
  EXPECT_EQ(std::get<RelevantPowersetWork>(build_mapped_powerset(dfa, bytes, nullptr, nullptr, &small)),
            (RelevantPowersetWork{3, 0}));
  const RelevantPowersetBudget at_limits{3, 2};
  EXPECT_TRUE(std::holds_alternative<MappedPowerset>(build_mapped_powerset(dfa, bytes, nullptr, nullptr, &at_limits)));
  // All three configurations fit, but the lexer has two edges on active bytes. The second one
  // crosses the limit and is included in the reported count.
  const RelevantPowersetBudget one_edge{3, 1};
  EXPECT_EQ(std::get<RelevantPowersetWork>(build_mapped_powerset(dfa, bytes, nullptr, nullptr, &one_edge)),
            (RelevantPowersetWork{3, 2}));
}

TEST(NfaAnalysisViews, RawStartMapStops) {
  AnalysisView view;
  view.state_outputs.resize(2);
  // The view has two states, so raw state 0 maps to 0 and 3 to 1, both valid. Raw state 1 was not
  // seeded, and 2 maps to view state 2, one past the end.
  view.raw_start_map = {0, NO_TARGET, 2, 1};
  auto stop_text = [&](std::vector<std::uint64_t> raws) -> std::string {
    try {
      map_raw_starts_bounded(view, raws);
    } catch (const InternalStop& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_TRUE(map_raw_starts_bounded(view, {}).empty());
  EXPECT_EQ(map_raw_starts_bounded_u32(view, std::vector<std::uint64_t>{3, 0}), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(stop_text({4}), "raw state is outside bounded NFA analysis domain");
  // The bad entries are met in list order: 1 is unseeded and comes before 4, which is out of
  // range, so the unseeded message wins. Only a part of the text is compared.
  EXPECT_NE(stop_text({0, 1, 4}).find("raw state was not seeded into bounded NFA analysis"), std::string::npos);
  EXPECT_EQ(stop_text({2}), "bounded raw-start map produced an invalid view state");
  const std::vector<std::uint32_t> raw_to_view{0, NO_TARGET};
  EXPECT_THROW(map_raw_starts_relevant_powerset(raw_to_view, 1, std::vector<std::uint64_t>{1}), InternalStop);
  EXPECT_THROW(map_raw_starts_relevant_powerset(raw_to_view, 1, std::vector<std::uint64_t>{2}), InternalStop);
}

using test_support::internal_stop_text;

// Outputs packed for the states read give every member list what the table
// over all states gives, and a member past the states stops as it did.
TEST(NfaAnalysisViews, PackedOutputsReadAsTheFullTable) {
  const std::vector<StateOutputs> full{{{0}, {1}}, {}, {{2}, {0, 2}}, {{0, 3}, {3}}, {}};
  const std::vector<std::vector<std::uint32_t>> lists{{}, {2}, {0, 3}, {3, 2, 0}, {2, 2}};
  const std::vector<std::uint32_t> states{3, 0, 2};  // the order first read
  std::vector<std::uint32_t> slot_of(full.size(), NO_TARGET);
  std::vector<StateOutputs> packed;
  for (const std::uint32_t s : states) {
    // slot_of turns a state number into its place in `packed`: 3 goes to 0, 0 to 1 and 2 to 2.
    // States 1 and 4 appear in none of the lists and keep NO_TARGET.
    slot_of[s] = static_cast<std::uint32_t>(packed.size());
    packed.push_back(full[s]);
  }
  EXPECT_EQ(configuration_outputs(lists, packed, slot_of), configuration_outputs(lists, full));
  const std::vector<std::vector<std::uint32_t>> past{{0, 5}};
  // The length named is 5 for both readers. `packed` holds just three entries, so its message has
  // to speak of the number of states, which is the size of slot_of.
  const std::string expected = "index out of bounds: the len is 5 but the index is 5";
  EXPECT_EQ(internal_stop_text([&] { configuration_outputs(past, full); }), expected);
  EXPECT_EQ(internal_stop_text([&] { configuration_outputs(past, packed, slot_of); }), expected);
}

// Taking the outputs gives what reading them gives: a list read by a
// one-member list before, after or between other readers, or by two
// one-member lists, is moved only at its last read. Members past the states
// stop with the same message.
TEST(NfaAnalysisViews, TakenOutputsReadAsCopiedOnes) {
  const std::vector<StateOutputs> full{{{0}, {1}}, {}, {{2}, {0, 2}}, {{0, 3}, {3}}, {}};
  // In the second case state 0 is read by {0} and last by {3, 0}, so the one-member list may not
  // take it. In the third, state 3 can be moved only for the second {3}, after two readers that
  // still need it.
  const std::vector<std::vector<std::vector<std::uint32_t>>> cases{
      {{0}, {2}, {3}},                     // every list read once
      {{2}, {0, 2}, {2}, {0}, {3, 0}, {}},  // single readers before, between and after others
      {{0, 3}, {3}, {3}, {1}},             // a list read last by a one-member list, twice
      {{2, 2}, {2}},                       // a repeated member
  };
  const std::vector<std::uint32_t> states{3, 0, 2, 1};
  std::vector<std::uint32_t> slot_of(full.size(), NO_TARGET);
  std::vector<StateOutputs> packed;
  for (const std::uint32_t s : states) {
    slot_of[s] = static_cast<std::uint32_t>(packed.size());
    packed.push_back(full[s]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<ViewStateOutputs> expected = configuration_outputs(cases[i], full);
    // Each call gets a fresh copy because it may empty the outputs it is given, while `full` and
    // `packed` are needed again for the next case.
    EXPECT_EQ(take_configuration_outputs(cases[i], std::vector<StateOutputs>(full)), expected);
    EXPECT_EQ(take_configuration_outputs(cases[i], std::vector<StateOutputs>(packed), slot_of), expected);
  }
  const std::vector<std::vector<std::uint32_t>> past{{0}, {0, 5}};
  const std::string expected = "index out of bounds: the len is 5 but the index is 5";
  const auto take_full = [&] { take_configuration_outputs(past, std::vector<StateOutputs>(full)); };
  const auto take_packed = [&] { take_configuration_outputs(past, std::vector<StateOutputs>(packed), slot_of); };
  EXPECT_EQ(internal_stop_text(take_full), expected);
  EXPECT_EQ(internal_stop_text(take_packed), expected);
}

TEST(NfaAnalysisViews, QuotientMergesConfigurationsWithEqualLiveStates) {
  const DFA dfa = two_state_lexer();
  TokenAnalysisTopology topology;
  // {1} and {1, 2} differ only in the dead state 2; {2} is dead.
  topology.configurations = std::make_shared<const std::vector<Configuration>>(
      std::vector<Configuration>{{0}, {1}, {1, 2}, {2}});
  // The rows are 0 -a-> {1, 2}, 1 -b-> itself and 2 -c-> {2}. Each is reached through the unmerged
  // numbering, so the quotient has to renumber targets as well as rows.
  std::vector<std::uint32_t> table(4 * 256, NO_TARGET);
  table[0 * 256 + 'a'] = 2;
  table[1 * 256 + 'b'] = 1;
  table[2 * 256 + 'c'] = 3;
  topology.transitions = std::make_shared<const std::vector<std::uint32_t>>(table);
  topology.start_config_by_state = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{0, 1, 3});
  const AnalysisView unmasked = quotient_analysis_topology(topology, dfa, nullptr);
  // These are shared pointers, so equality means the same table object: without a mask the
  // topology's transitions are passed on and not rebuilt.
  EXPECT_EQ(unmasked.transitions, topology.transitions);
  const std::vector<std::uint8_t> mask_bytes{1};
  const ActiveTerminals mask = mask_bytes;
  const AnalysisView view = quotient_analysis_topology(topology, dfa, &mask);
  ASSERT_EQ(view.state_count(), 3u);  // {0}, {1}, {} (dead)
  // The move led to configuration 2, which now shares view state 1 with configuration 1.
  EXPECT_EQ((*view.transitions)[0 * 256 + 'a'], 1u);
  EXPECT_EQ((*view.transitions)[1 * 256 + 'b'], 1u);
  EXPECT_EQ((*view.transitions)[1 * 256 + 'c'], NO_TARGET);
  // Raw state 2 started in configuration 3 and now starts in the dead view state 2. It keeps a
  // real view state instead of NO_TARGET, so mapping it as a start still works.
  EXPECT_EQ(view.raw_start_map, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(view.state_outputs[2].live());
}

TEST(NfaAnalysisViews, PartitionFromRepresentatives) {
  const std::vector<std::uint64_t> queries{3, 5, 4}, reps{3, 3, 4, 1};
  const StatePartition p = partition_from_representatives(queries, reps, 6, nullptr);
  // Classes follow the first appearance of each representative: 3, then 4, then 1. Queries 3 and 5
  // share the first class. The fourth representative has no query beside it, so its class is empty
  // and gets NO_CLASS as representative.
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{3, 5}, {4}, {}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{3, 4, NO_CLASS}));
  EXPECT_EQ(p.class_by_state[0], NO_CLASS);
  // Through a state map: {0, 3} stand with representative 3, {1, 4} with 4,
  // state 2 is in no class.
  const StatePartition map = build_state_partition({0, 1, NO_CLASS, 0, 1, 1}, 2, {3, 4});
  const StatePartition q = partition_from_representatives(std::vector<std::uint64_t>{3, 4},
                                                          std::vector<std::uint64_t>{3, 3}, 6, &map);
  // Both queries answer with representative 3, which joins the two classes of the map, and each
  // query brings in all members of its class: 0 and 3 for one, 1, 4 and 5 for the other.
  EXPECT_EQ(q.members, (std::vector<std::vector<std::uint32_t>>{{0, 1, 3, 4, 5}}));
  EXPECT_EQ(q.class_by_state[2], NO_CLASS);
  EXPECT_TRUE(partition_from_representatives({}, {}, 3, nullptr).members.empty());
}

TEST(NfaAnalysisViews, BlockHelpers) {
  // Only the grouping counts, not the labels: 0 pairs with 5 and 1 with 7. The pairing has to hold
  // both ways, so a split and a merge both fail below, as do lists of unequal length.
  EXPECT_TRUE(same_label_partition(std::vector<std::uint32_t>{0, 0, 1}, std::vector<std::uint32_t>{5, 5, 7}));
  EXPECT_FALSE(same_label_partition(std::vector<std::uint32_t>{0, 0, 1}, std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_FALSE(same_label_partition(std::vector<std::uint32_t>{0, 1}, std::vector<std::uint32_t>{5, 5}));
  EXPECT_FALSE(same_label_partition(std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{0, 0}));
  const std::vector<std::vector<std::uint32_t>> blocks{{0, 2}, {1}, {3}};
  // Blocks {0, 2} and {3} carry the same label 3 and become class 0, while {1} becomes class 1.
  // Labels only group: the new class is represented by state 0, from its first block, and not by
  // state 3.
  const StatePartition p =
      partition_from_block_classes(blocks, std::vector<std::uint64_t>{0, 1, 3}, std::vector<std::uint32_t>{3, 1, 3}, 4);
  EXPECT_EQ(p.class_by_state, (std::vector<std::uint32_t>{0, 1, 0, 0}));
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{0, 2, 3}, {1}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{0, 1}));
  const StatePartition seed = build_state_partition({0, 0, 1, 0}, 2, {1, 2});
  StatePartition twice = seed;
  // State 9 lies beyond the five states and is dropped, and 3 stays in the first block that names
  // it. States 0 and 4 stand in no member list, so each gets a block of its own at the end,
  // although class_by_state still puts 0 in class 0.
  twice.members = {{1, 3, 9}, {3, 2}};
  const CandidateBlocks c = seed_candidate_blocks(5, &twice);
  EXPECT_EQ(c.blocks, (std::vector<std::vector<std::uint32_t>>{{1, 3}, {2}, {0}, {4}}));
  EXPECT_EQ(c.representatives, (std::vector<std::uint64_t>{1, 2, 0, 4}));
  EXPECT_TRUE(seed_candidate_blocks(0, nullptr).blocks.empty());
  // Numbers are given from 0 in the order of first sight. The empty configuration is an ordinary
  // entry, and a repeated one returns its old number without growing the table.
  ConfigurationInterner interner;
  EXPECT_EQ(interner.intern({1, 2}), 0u);
  EXPECT_EQ(interner.intern({}), 1u);
  EXPECT_EQ(interner.intern({1, 2}), 0u);
  EXPECT_EQ(interner.size(), 2u);
  const std::vector<std::vector<std::uint32_t>> lists{{}, {0}};
  const std::vector<std::uint8_t> flags{0};
  // Without flags the answer is 0 for every list, even the empty one. With flags an empty list
  // counts as having no marked member, and {0} does too because its flag is 0.
  EXPECT_EQ(no_member_marked(lists, nullptr), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(no_member_marked(lists, &flags), (std::vector<std::uint8_t>{1, 1}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
