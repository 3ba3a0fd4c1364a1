// The interval collector and the powerset view: the same classes as the
// sparse-root walk under every strategy, switch and pool size, checked
// against the brute-force definition; the segment vector's paths and memos.
#include "compiler/constraint_possible_matches/pm_intervals.hpp"
#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <tbb/task_arena.h>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "ds/token_set.hpp"
#include "pm_test_support.hpp"

namespace quarvel::compiler::constraint_possible_matches {
namespace {

using namespace possible_matches::testing;
using automata::lexer::Tokenizer;

// Classes renumbered by first appearance: partitions compared, not numbers.
std::vector<std::uint32_t> shape(const std::vector<std::uint32_t>& classes) {
  // The map size is taken before the insertion, so a new class gets the next free number and a
  // known one keeps its own: {7, 2, 7} becomes {0, 1, 0}. NO_CLASS passes through unnumbered, so a
  // missing member cannot be matched with a real class.
  std::map<std::uint32_t, std::uint32_t> seen;
  std::vector<std::uint32_t> out;
  for (std::uint32_t c : classes) {
    if (c == stages::NO_CLASS) {
      out.push_back(c);
      continue;
    }
    out.push_back(seen.try_emplace(c, static_cast<std::uint32_t>(seen.size())).first->second);
  }
  return out;
}

// Duplicate byte strings under several ids, gaps in the ids, the empty token.
std::vector<ds::VocabEntry> gapped_entries(const std::vector<std::string>& tokens) {
  std::vector<ds::VocabEntry> out;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) {
    // Token i gets id 5i + 2, and every third token also 5i + 4, so the ids start 2, 4, 7, 12, 17,
    // 19: unique, ascending and never adjacent.
    out.push_back({5 * i + 2, tokens[i]});
    if (i % 3 == 0) out.push_back({5 * i + 4, tokens[i]});
  }
  return out;
}

TEST(PmIntervals, EveryStrategySwitchAndPoolSizeGivesTheSamePartitions) {
  struct Fixture {
    std::string qvel;
    bool singletons;  // an epsilon lexer
    std::string alphabet;
  };
  const std::string list = stages::id_map_and_terminal_dwa::testing::LIST_QVEL;
  const std::vector<Fixture> fixtures = {
      {list, false, "[],xyzpqrab09 "},
      {list, true, "[],xyzpqrab09 "},
      {keyword_grammar(140), false, "k0123456789"},  // more than 128 terminals: list path
      {keyword_grammar(20), false, "k0123456789"},
  };
  using Env = std::vector<std::pair<const char*, const char*>>;
  // Raising both limits far above these fixtures and turning the powerset off pins the reference
  // to the sparse-root walk, whichever strategy the defaults would choose.
  const Env sparse = {{"QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "100000"},
                      {"QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS", "100000"},
                      {"QUARVEL_PM_NFA_POWERSET_COLLECT", "0"}};
  struct Variant {
    const char* name;
    Env env;
    int threads;
  };
  // A variant names only the switches it changes and the number of threads it runs on; the same
  // switches at one and at eight threads must not differ in result.
  const std::vector<Variant> variants = {
      {"default", {}, 1},
      {"default", {}, 8},
      {"interval", {{"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}}, 1},
      {"interval parallel", {{"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}, {"QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", "1"}},
       8},
      {"interval depth 0",
       {{"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}, {"QUARVEL_PM_ROOT_PARALLEL_DEPTH", "0"}}, 8},
      {"interval memos",
       {{"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}, {"QUARVEL_DISABLE_PM_SEGMENT_VECTOR_CACHE", ""},
        {"QUARVEL_PM_DENSE_SEGMENT_CACHE_MIN_ENTRIES", "1"}},
       1},
      {"interval hashed memos",
       {{"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}, {"QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", "1000000"}}, 8},
      {"powerset", {{"QUARVEL_PM_NFA_POWERSET_COLLECT", "1"}}, 8},
      {"powerset one thread", {{"QUARVEL_PM_NFA_POWERSET_COLLECT", "1"}, {"QUARVEL_PM_ROOT_PARALLEL_DEPTH", "0"}}, 1},
      {"no powerset", {{"QUARVEL_PM_NFA_POWERSET_COLLECT", "off"}}, 8},
      {"legacy", {{"QUARVEL_PM_USE_LEGACY_PMV", "1"}, {"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}}, 8},
      {"validated", {{"QUARVEL_VALIDATE_GROUP_PMV", "1"}, {"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}}, 8},
      {"equivalence default", {{"QUARVEL_PM_VOCAB_EQUIV", "1"}}, 1},
      {"equivalence fast", {{"QUARVEL_PM_VOCAB_EQUIV", "1"}, {"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}}, 8},
      {"equivalence naive",
       {{"QUARVEL_PM_VOCAB_EQUIV", "1"}, {"QUARVEL_PM_VOCAB_EQUIV_NAIVE", "1"},
        {"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"}},
       8},
  };
  for (const Fixture& fx : fixtures) {
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(fx.qvel, fx.singletons);
    std::vector<std::string> tokens = random_tokens(fx.alphabet, 160, 11);
    tokens.push_back("k1k2k3");  // spans terminals
    const std::vector<ds::VocabEntry> entries = gapped_entries(tokens);
    PmVocabResult base;
    {
      // The inner block ends the reference switches before the first variant sets its own; left in
      // force, they would steer the variants to the sparse-root walk too.
      std::vector<std::unique_ptr<ScopedEnv>> scoped;
      for (const auto& [k, v] : sparse) scoped.push_back(std::make_unique<ScopedEnv>(k, v));
      base = pm_vocab_equiv(*f.tokenizer, entries, std::nullopt);
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE(fx.qvel.substr(0, 30) + (fx.singletons ? " (epsilon) " : " ") + v.name + " threads " +
                   std::to_string(v.threads));
      std::vector<std::unique_ptr<ScopedEnv>> scoped;
      for (const auto& [k, val] : v.env) scoped.push_back(std::make_unique<ScopedEnv>(k, val));
      PmVocabResult r;
      // The arena caps the parallelism of the work run inside it, so the thread count of the
      // variant holds whatever the machine offers.
      tbb::task_arena arena(v.threads);
      arena.execute([&] { r = pm_vocab_equiv(*f.tokenizer, entries, std::nullopt); });
      // Strategies may number their classes in different orders, so only the grouping is compared
      // here. The check against the definition follows because agreement alone would not reveal a
      // mistake that all strategies share.
      EXPECT_EQ(shape(r.state_partition.class_by_state), shape(base.state_partition.class_by_state));
      EXPECT_EQ(shape(r.token_partition.class_by_state), shape(base.token_partition.class_by_state));
      check_pm_result(*f.tokenizer, entries, r);
    }
  }
}

// A random lexer with epsilon edges anywhere (no structured dispatch); the
// possible futures over-approximate what is reachable, which only prunes less.
Tokenizer random_epsilon_tokenizer(std::uint32_t seed) {
  // The generator is seeded by the caller, so a failing seed rebuilds the same lexer.
  std::mt19937 rng(seed);
  const std::uint32_t n = 9, groups = 4;
  DFA d = automata::lexer::testing::blank_dfa(n, groups);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (char b : std::string("abc")) {
      // Each byte gets a move with a chance of about two in three, and since the bytes are tried
      // in the order a, b, c, the transitions come out ascending.
      if (rng() % 3 != 0) d.states[s].transitions.push_back({static_cast<std::uint8_t>(b), static_cast<std::uint32_t>(rng() % n)});
    }
    // The offset runs from 1 to n - 1, so an epsilon edge never leads back to its own state: with
    // n = 9, state 4 can reach 5 to 8 and 0 to 3.
    if (rng() % 3 == 0) d.states[s].epsilon_targets.push_back((s + 1 + rng() % (n - 1)) % n);
    if (rng() % 2 == 0) d.states[s].finalizers.insert(rng() % groups);
  }
  auto& zero = d.states[0].transitions;  // transitions stay ascending, one per byte
  // State 0 always has a move on 'a'; as the lowest byte used, it belongs at the front of the
  // list.
  if (zero.empty() || zero.front().byte != 'a') zero.insert(zero.begin(), {'a', 1});
  d.states[1].epsilon_targets.push_back(2);  // never a structured dispatch
  for (std::uint32_t s = 0; s < n; ++s) {
    // The start state is not marked as seen, so its own finalizers count as a future only when
    // some path leads back to it. Marking a state when it is pushed lets the search end on cycles.
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> todo{s};
    while (!todo.empty()) {
      const std::uint32_t q = todo.back();
      todo.pop_back();
      for (std::uint32_t r : d.states[q].epsilon_targets) {
        if (!seen[r]) seen[r] = true, todo.push_back(r);
      }
      for (const auto& t : d.states[q].transitions) {
        if (!seen[t.target]) seen[t.target] = true, todo.push_back(t.target);
      }
    }
    for (std::uint32_t q = 0; q < n; ++q) {
      // Every terminal finalized in a reached state becomes a possible future of s, whether byte
      // moves or epsilon edges led there.
      if (seen[q]) d.states[q].finalizers.for_each([&](std::uint64_t g) { d.states[s].possible_future.insert(g); });
    }
  }
  return Tokenizer(std::move(d), groups);
}

TEST(PmIntervals, PowersetViewOfRandomEpsilonLexers) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const Tokenizer t = random_epsilon_tokenizer(seed);
    // A precondition of the test: a lexer that could be scanned as a plain DFA would not exercise
    // the strategies compared below.
    ASSERT_FALSE(possible_matches::lexer_allows_dfa_scan(t.dfa()));
    const std::vector<ds::VocabEntry> entries = gapped_entries(random_tokens("abc", 120, seed));
    PmVocabResult view, walk;
    {
      ScopedEnv on("QUARVEL_PM_NFA_POWERSET_COLLECT", "1");
      // With a threshold of one active state, even these nine-state lexers can take the parallel
      // descent.
      ScopedEnv min_active("QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", "1");
      tbb::task_arena(8).execute([&] { view = pm_vocab_equiv(t, entries, std::nullopt); });
    }
    {
      ScopedEnv off("QUARVEL_PM_NFA_POWERSET_COLLECT", "0");
      walk = pm_vocab_equiv(t, entries, std::nullopt);
    }
    // The strategies are checked first, since two runs that had picked the same collector would
    // agree without proving anything.
    EXPECT_EQ(view.strategy, PmStrategy::NfaPowerset);
    EXPECT_EQ(walk.strategy, PmStrategy::SparseRoot);
    // Here the class numbers themselves must match, not only the grouping, so both collectors have
    // to number classes in the same order.
    EXPECT_EQ(view.state_partition.class_by_state, walk.state_partition.class_by_state);
    EXPECT_EQ(view.token_partition.class_by_state, walk.token_partition.class_by_state);
    check_pm_result(t, entries, view);
    {
      ScopedEnv on("QUARVEL_PM_VOCAB_EQUIV", "1");
      check_pm_result(t, entries, pm_vocab_equiv(t, entries, std::nullopt));  // nfa_exact
    }
  }
}

// The empty token completes its start states' own terminals; a token that
// dies on its first byte from every state completes nothing. Their walked
// signatures are alike (nothing completed anywhere), so each mode must keep
// the empty token apart, or one's matches are spread to the other.
TEST(PmIntervals, TheEmptyTokenKeepsAClassOfItsOwnInEveryEquivalenceMode) {
  for (bool epsilon : {false, true}) {
    DFA d = automata::lexer::testing::blank_dfa(3, 2);
    // Only state 0 moves, on 'a' to state 1, while states 1 and 2 finalize terminals 0 and 1. So
    // "" completes something from states 1 and 2, "z" and "za" die everywhere, and "a" gets
    // through from state 0 alone.
    d.states[0].transitions = {{'a', 1}};
    d.states[1].finalizers.insert(0);
    d.states[2].finalizers.insert(1);
    // The epsilon edge makes the lexer nondeterministic, so the same tokens are also tried without
    // a plain DFA.
    if (epsilon) d.states[2].epsilon_targets = {1};
    const Tokenizer t(d, 2);
    const std::vector<ds::VocabEntry> entries = {{0, ""}, {1, "z"}, {2, "a"}, {3, "za"}};
    for (const char* naive : {"0", "1"}) {
      SCOPED_TRACE(std::string(epsilon ? "epsilon " : "") + "naive=" + naive);
      ScopedEnv on("QUARVEL_PM_VOCAB_EQUIV", "1");
      ScopedEnv mode("QUARVEL_PM_VOCAB_EQUIV_NAIVE", naive);
      const PmVocabResult r = pm_vocab_equiv(t, entries, std::nullopt);
      // Token classes are indexed by token id, so positions 0 and 1 are the empty token and "z".
      EXPECT_NE(r.token_partition.class_by_state[0], r.token_partition.class_by_state[1]);
      check_pm_result(t, entries, r);
    }
  }
}

TEST(PmIntervals, TheDefaultModeComputesNothingWhateverTheEquivalenceSays) {
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(keyword_grammar(5), false);
  const auto vocab = ds::vocab_from_pairs({{7, "k1"}, {3, "k1"}, {1, ""}});
  // The equivalence switch is tried both ways because it must not make the default mode compute
  // anything.
  for (const char* equiv : {"0", "1"}) {
    SCOPED_TRACE(equiv);
    ScopedEnv on("QUARVEL_PM_VOCAB_EQUIV", equiv);
    const PmVocabResult r = pm_vocab_default_mode(*f.tokenizer, *vocab);
    EXPECT_TRUE(r.possible_matches.empty());
    EXPECT_EQ(r.state_partition.class_count(), 0u);
    EXPECT_EQ(r.token_partition.class_count(), 0u);
    EXPECT_EQ(r.state_partition.class_by_state,
              std::vector<std::uint32_t>(f.tokenizer->dfa().state_count(), stages::NO_CLASS));
    // The token partition covers every id up to the largest, 7, which makes 8 slots, including ids
    // that no token has.
    EXPECT_EQ(r.token_partition.class_by_state, std::vector<std::uint32_t>(8, stages::NO_CLASS));
  }
}

TEST(PmIntervals, SequentialAndParallelCollectionsAreIdentical) {
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(keyword_grammar(30), false);
  const RankedVocab v = ranked_vocab(random_tokens("k0123456789", 400, 3));
  const DFA& dfa = f.tokenizer->dfa();
  std::vector<std::uint32_t> roots;
  // Every state is a root, so the top of the tree starts with as many active states as the lexer
  // can give.
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) roots.push_back(s);
  // A threshold of one would allow parallel children in both runs; in the serial one it is the
  // arena of one thread that must keep them from being built.
  ScopedEnv min_active("QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", "1");
  PmCollectStats serial_stats, parallel_stats;
  PmCollection serial, parallel;
  tbb::task_arena(1).execute(
      [&] { serial = collect_pm_intervals(v.tree.root, roots, pm_scan_tables_of_dfa(dfa), &serial_stats); });
  tbb::task_arena(8).execute(
      [&] { parallel = collect_pm_intervals(v.tree.root, roots, pm_scan_tables_of_dfa(dfa), &parallel_stats); });
  // Class numbers are compared directly: they must not depend on the order in which threads
  // finish.
  EXPECT_EQ(serial.state_to_class, parallel.state_to_class);
  ASSERT_EQ(serial.classes.size(), parallel.classes.size());
  // The classes are held through pointers, so the contents are compared; the two collections own
  // separate objects.
  for (std::size_t i = 0; i < serial.classes.size(); ++i) EXPECT_EQ(*serial.classes[i], *parallel.classes[i]);
  EXPECT_EQ(serial_stats.n[ParallelChildrenBuilt], 0u);
  EXPECT_GT(parallel_stats.n[ParallelChildrenBuilt], 0u);
  EXPECT_GT(serial_stats.n[SegmentVectorCacheMisses], 0u);  // one thread: the vector cache serves
  // Equal node counts show that the parallel run neither builds a node twice nor leaves one out.
  EXPECT_EQ(serial_stats.n[NodesBuilt], parallel_stats.n[NodesBuilt]);
  // No roots: nothing collected.
  const PmCollection none = collect_pm_intervals(v.tree.root, {}, pm_scan_tables_of_dfa(dfa));
  EXPECT_EQ(none.class_count, 0u);
  // States that are no roots still have their slot in the map, marked PM_NO_CLASS, so a reader can
  // index it by any state.
  EXPECT_EQ(std::count(none.state_to_class.begin(), none.state_to_class.end(), possible_matches::PM_NO_CLASS),
            static_cast<std::ptrdiff_t>(dfa.state_count()));
}

// The JSON grammar with cl100k_base: the interval collection on one and on
// eight threads (parallel children forced) restates exactly the sparse-root
// collection, which is checked against the definition on this fixture; one
// eager build prints one trie-build line and one possible_match_vocab line.
TEST(PmIntervals, JsonWithCl100kEqualsTheSparseRootCollection) {
  const auto pairs = stages::id_map_and_terminal_dwa::testing::load_cl100k_pairs();
  if (pairs.empty()) GTEST_SKIP() << "cl100k_base not found";
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(
      stages::id_map_and_terminal_dwa::testing::demo_json_qvel());
  ds::VocabPairs with_empty = pairs;
  // The empty token gets an id 7 beyond that of the last pair, which adds it to the vocabulary and
  // leaves a gap in the ids.
  with_empty.emplace_back(pairs.back().first + 7, "");
  const auto vocab = ds::vocab_from_pairs(std::move(with_empty));
  const Tokenizer& t = *f.tokenizer;
  const PmRootStates roots = pm_root_states(t);
  // One lookup serves all the builds below, and it leaves the record in the vocabulary; that is
  // why the eager build at the end has to report a hit.
  const OrderedVocabArtifacts artifacts = ordered_vocab_artifacts(*vocab).artifacts;
  PmVocabResult base;
  {
    // Without the raised limits this lexer could fall to another strategy, and the comparison
    // would lose its reference; the strategy is asserted for the same reason.
    ScopedEnv states("QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "100000");
    ScopedEnv terminals("QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS", "100000");
    base = build_possible_match_vocab(t, vocab->size(), {artifacts, {}}, nullptr, std::nullopt);
    EXPECT_EQ(base.strategy, PmStrategy::SparseRoot);
  }
  {
    ScopedEnv min_active("QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", "1");
    ScopedEnv interval("QUARVEL_PM_SPARSE_ROOT_COLLECT", "0");
    // The limits set for the reference are gone here, and the sparse-root walk is switched off, so
    // both thread counts must report the interval strategy.
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      PmVocabResult r;
      tbb::task_arena(threads).execute([&] {
        r = build_possible_match_vocab(t, vocab->size(), {artifacts, {}}, nullptr, std::nullopt);
      });
      EXPECT_EQ(r.strategy, PmStrategy::Interval);
      EXPECT_EQ(r.state_partition.class_by_state, base.state_partition.class_by_state);
      EXPECT_EQ(r.token_partition.class_by_state, base.token_partition.class_by_state);
    }
  }
  // The wide nodes of this vocabulary take the listed, hashed and sparse
  // signature forms, and the stats count each.
  PmCollectStats stats;
  // The collector is called directly because the counters are wanted; its classes were already
  // compared above.
  collect_pm_intervals(artifacts.prefix_tree->root, roots.states, pm_scan_tables_of_dfa(t.dfa()), &stats);
  EXPECT_GT(stats.n[SparseSignatureNodes], 0u);
  EXPECT_GT(stats.n[SignatureBucketProbes], 0u);
  // The summary is switched on only now, so the captured text comes from the single build that
  // follows.
  ScopedEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  pm_vocab_equiv(t, *vocab, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so every place where the text occurs is
    // counted once.
    for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  // Which collector the defaults pick is left open: the two names together must appear once, so a
  // build that ran both, or one of them twice, fails.
  EXPECT_EQ(count("[trie_build_interval] ") + count("[trie_build_sparse_root] "), 1u) << err;
  EXPECT_EQ(count("[possible_match_vocab] "), 1u) << err;
  EXPECT_EQ(count("[ordered_vocab_cache] status=hit "), 1u) << err;
}

// 0 -a-> 1 -b-> 2 -c-> 3, finalizing terminals 1, 2 and (when wide) 200.
PmScanTables chain_tables(std::uint32_t terminals) {
  DFA d = automata::lexer::testing::blank_dfa(4, terminals);
  d.states[0].transitions = {{'a', 1}};
  d.states[1].transitions = {{'b', 2}};
  // The loop on 'd' lets a segment complete terminal 2 more than once, and 'c' leads on to the
  // last state.
  d.states[2].transitions = {{'c', 3}, {'d', 2}};
  d.states[0].finalizers.insert(0);
  d.states[1].finalizers.insert(1);
  d.states[2].finalizers.insert(2);
  // The last state finalizes the highest terminal, 127 or 128 in the test below, so the last bit
  // of the mask form and the first terminal beyond it are both reached.
  d.states[3].finalizers.insert(terminals - 1);
  for (std::uint32_t s = 0; s < 3; ++s) d.states[s].possible_future.insert(2);
  return pm_scan_tables_of_dfa(d);
}

TEST(PmIntervals, SegmentVectorsOnBothPathsAndTheirMemos) {
  // 128 terminals still fit the mask form and 129 do not, so the loop runs the same expectations
  // on each side of that limit.
  for (std::uint32_t terminals : {128u, 129u}) {
    SCOPED_TRACE(terminals);
    PmScanTables scan = chain_tables(terminals);
    PmTerminalSetTable terms = new_pm_terminal_set_table();
    // Indexing the finalizers comes before the first segment vector, and the same set table is
    // used throughout, because the set numbers in the entries mean something only in that table.
    index_pm_scan_finalizers(scan, terms);
    EXPECT_EQ(scan.finalizer_masks.empty(), terminals > 128);
    PmStamps stamps = new_pm_stamps(terminals, scan.state_count);
    PmCollectStats stats;
    PmSegmentMemo memo;
    const std::vector<std::uint32_t> active = {0, 1, 3};
    const PmSegmentVector v = pm_segment_vector(active, "abx", scan, terms, &memo, 1, stamps, stats);
    ASSERT_EQ(v.size(), 3u);
    // From 0: dies on x after a, b (1 and 2 completed; 0's own finalizer not counted).
    EXPECT_EQ(v[0].alive, 0u);
    EXPECT_EQ(terms.sets[v[0].finals], (std::vector<std::uint32_t>{1, 2}));
    // From 1 and 3: the first byte has no move.
    EXPECT_EQ(v[1], (PmSegmentEntry{0, 1, 0}));
    // An entry that dies on its first byte keeps its own start state and set 0, the empty set.
    EXPECT_EQ(v[2], (PmSegmentEntry{0, 3, 0}));
    EXPECT_TRUE(memo.dense);  // D = 1: dense after the first miss
    EXPECT_EQ(stats.n[SegmentDensePromotions], 1u);
    // The same states and bytes again: all three answers must now come from the dense memo, one
    // hit per active state.
    const PmSegmentVector again = pm_segment_vector(active, "abx", scan, terms, &memo, 1, stamps, stats);
    EXPECT_EQ(again, v);
    EXPECT_EQ(stats.n[SegmentDenseHits], 3u);
    // No memo is passed, so the walk is computed outright: 0, 1, 2, 2 again on 'd', then 3.
    // Terminal 2 is completed twice but listed once.
    const PmSegmentVector alive = pm_segment_vector(std::vector<std::uint32_t>{0}, "abdc", scan, terms, nullptr, 0, stamps, stats);
    EXPECT_EQ(alive[0].alive, 1u);
    EXPECT_EQ(alive[0].end_state, 3u);
    EXPECT_EQ(terms.sets[alive[0].finals], (std::vector<std::uint32_t>{1, 2, terminals - 1}));
    PmSegmentMemo hashed;
    pm_segment_vector(active, "ab", scan, terms, &hashed, 0, stamps, stats);
    EXPECT_FALSE(hashed.dense);  // D = 0 never promotes
  }
  PmTerminalSetTable terms = new_pm_terminal_set_table();
  // Terminal sets are numbered in sorted form without repeats, so {5, 3, 5} and {3, 5} share a
  // number.
  EXPECT_EQ(intern_terminal_set(terms, {5, 3, 5}), intern_terminal_set(terms, {3, 5}));
  EXPECT_EQ(terminal_set_of_mask(terms, 0, 0), 0u);
  // The mask has bits 3 and 5 set, so it must lead to the number that the listed set already has.
  EXPECT_EQ(terminal_set_of_mask(terms, 0b101000, 0), intern_terminal_set(terms, {3, 5}));
  std::vector<std::uint32_t> stamp(3, 7);
  // The counter stands at its maximum, and one more step would wrap. The pass then clears all
  // stamps and restarts at 1, since an old 7 left in place would later look current when the
  // counter reached 7 again.
  std::uint32_t counter = 0xFFFFFFFFu;
  EXPECT_EQ(next_stamp_pass(stamp, counter), 1u);
  EXPECT_EQ(stamp, (std::vector<std::uint32_t>{0, 0, 0}));
}

// Every form of the first-seen numbering (the list up to 16 keys, the hash
// index after the 17th, the index from the start) numbers keys as a plain
// map does.
TEST(PmIntervals, FirstSeenKeysNumberAsAPlainMapInEveryForm) {
  std::mt19937 rng(5);
  for (std::size_t width : {1u, 3u, 5u, 7u, 9u}) {
    for (std::size_t distinct : {0u, 1u, 15u, 16u, 17u, 40u}) {
      for (std::size_t limit : {PmFirstSeenKeys::LINEAR_LIMIT, std::size_t{0}}) {
        SCOPED_TRACE(std::to_string(width) + " wide, " + std::to_string(distinct) + " keys, limit " +
                     std::to_string(limit));
        std::vector<std::vector<std::uint32_t>> pool;
        for (std::size_t k = 0; k < distinct; ++k) {
          std::vector<std::uint32_t> key(width, PM_NONE);
          // Key k carries its number in slot k % width and PM_NONE elsewhere: at width 3, key 4 is
          // {none, 4, none}. Keys this alike would be confused by a comparison that skipped a
          // slot.
          key[k % width] = static_cast<std::uint32_t>(k);  // distinct, and alike outside one slot
          pool.push_back(key);
        }
        // Each key is listed once and then 3 * distinct random repeats are added, so every key is
        // looked up at least once and the final size must equal the pool. Up to three leading keys
        // keep their place in the shuffle.
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < distinct; ++k) order.push_back(k);
        for (std::size_t r = 0; r < 3 * distinct; ++r) order.push_back(rng() % distinct);
        std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(distinct, 3)), order.end(), rng);
        PmFirstSeenKeys keys(limit);
        std::map<std::vector<std::uint32_t>, std::uint32_t> plain;
        std::uint64_t probes = 0;
        for (std::size_t k : order) {
          // The map size is read before the insertion, so this is the number of the first
          // appearance for new keys and for repeated ones.
          const std::uint32_t expected = plain.try_emplace(pool[k], static_cast<std::uint32_t>(plain.size())).first->second;
          ASSERT_EQ(keys.id_of(pool[k], &probes), expected);
        }
        EXPECT_EQ(keys.size(), distinct);
        // Sixteen keys still fit the list and the seventeenth brings the index, while a limit of
        // zero starts with the index even when no key is ever added.
        EXPECT_EQ(keys.hashed(), limit == 0 || distinct > 16);
      }
    }
  }
}

// Node classes against a plain map of whole signatures, through the listed,
// the hashed and the sparse forms; the stats say which form ran.
TEST(PmIntervals, SignatureClassesOfEveryFormEqualAPlainMap) {
  struct Case {
    std::size_t children, positions;
    std::uint32_t distinct;  // values drawn per f, x and y
    double nondefault;       // share of (x, y) pairs not (empty, none)
    bool sparse;
  };
  // The share of non-default pairs and the size together decide the form: 5 children by 1000
  // positions go sparse at a share of 0.1 but not at 0.6, and 5 by 100 stay hashed even at 0.2.
  const std::vector<Case> cases = {
      {0, 0, 3, 1.0, false},     {0, 50, 1, 1.0, false},   {0, 50, 5, 1.0, false},
      {1, 200, 5, 1.0, false},   // more than 16 distinct triples: the list turns into the index
      {2, 300, 3, 0.5, false},   {3, 300, 2, 0.5, false},  {4, 300, 2, 0.3, false},
      {5, 100, 2, 0.2, false},   // hashed, too small for the sparse form
      {5, 1000, 2, 0.1, true},   // 5 children, 1000 states, few non-default pairs
      {5, 1000, 2, 0.6, false},  // as many, but dense
      {9, 600, 3, 0.05, true},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.children) + " children, " + std::to_string(c.positions) + " positions, share " +
                 std::to_string(c.nondefault));
    const std::size_t n = c.positions, m = c.children;
    // x and y are laid out child by child, n positions in a row, so position i of child k is at k
    // * n + i. The defaults, 0 and PM_NONE, mean that the child contributes nothing.
    std::vector<std::uint32_t> f(n), x(n * m, 0), y(n * m, PM_NONE);
    for (auto& v : f) v = rng() % c.distinct;
    for (std::size_t j = 0; j < n * m; ++j) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) >= c.nondefault) continue;
      if (rng() % 2) x[j] = 1 + rng() % c.distinct;
      // When x stayed at 0, y has to be set, or the pair drawn as non-default would still be the
      // default one and the share would come out too low.
      if (rng() % 2 || x[j] == 0) y[j] = rng() % c.distinct;
    }
    PmCollectStats stats;
    const PmSignatureClasses got = assign_pm_signature_classes({f, x, y, m}, stats);
    std::map<std::vector<std::uint32_t>, std::uint32_t> plain;
    std::vector<std::uint32_t> expected, representatives;
    std::uint64_t nondefault = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The reference signature is f followed by the x and y of each child in order, written out
      // in full with the defaults, which is the equality that every form has to reproduce.
      std::vector<std::uint32_t> sig{f[i]};
      for (std::size_t k = 0; k < m; ++k) {
        sig.push_back(x[k * n + i]);
        sig.push_back(y[k * n + i]);
        nondefault += (x[k * n + i] != 0 || y[k * n + i] != PM_NONE) ? 1 : 0;
      }
      const auto [it, fresh] = plain.try_emplace(sig, static_cast<std::uint32_t>(plain.size()));
      // A class is represented by the first position that shows its signature, so the
      // representatives come out in class order.
      if (fresh) representatives.push_back(static_cast<std::uint32_t>(i));
      expected.push_back(it->second);
    }
    EXPECT_EQ(got.class_of_position, expected);
    EXPECT_EQ(got.representatives, representatives);
    EXPECT_EQ(stats.n[ClassesBuilt], plain.size());
    EXPECT_EQ(stats.n[SparseSignatureNodes], c.sparse ? 1u : 0u);
    // The sparse form has to look at exactly the non-default pairs counted above; the other forms
    // must leave these counters at zero.
    EXPECT_EQ(stats.n[SparseSignaturePairs], c.sparse ? nondefault : 0u);
    EXPECT_EQ(stats.n[NondefaultRowsBuilt], c.sparse ? nondefault : 0u);
    // Bucket probes are counted only from five children up; the one-child case with many distinct
    // triples must still report none.
    EXPECT_EQ(stats.n[SignatureBucketProbes] > 0, m >= 5 && n > 0);
    EXPECT_EQ(stats.n[SignatureChildPairs], n * m);
  }
}

TEST(PmIntervals, ProfileLinesFollowTheSummarySwitch) {
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(keyword_grammar(5), false);
  // The tokens start with two different bytes, k and 7, besides the empty one, which gives the two
  // root children expected in the line below.
  const RankedVocab v = ranked_vocab({"", "k1", "k12", "7"});
  const std::vector<std::uint32_t> roots = {0};
  for (const char* value : std::vector<const char*>{"1", "OFF ", nullptr}) {
    std::optional<ScopedEnv> env;
    // For the null case nothing is set, so the variable is simply absent; "OFF " with its trailing
    // blank must count as off just the same.
    if (value) env.emplace("QUARVEL_PROFILE_COMPILE_SUMMARY", value);
    // The general profile switch is on in all three rounds, so the rounds without the summary show
    // that it does not bring out these lines by itself.
    ScopedEnv compile("QUARVEL_PROFILE_COMPILE", "1");
    ::testing::internal::CaptureStderr();
    collect_pm_intervals_dfa(f.tokenizer->dfa(), v.tree.root, roots);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (value && std::string(value) == "1") {
      EXPECT_NE(err.find("[quarvel/profile][trie_build_interval] root_parallel_children=2 parallel_depth=2 "
                         "parallel_min_active_states=512 dense_segment_cache_min_entries=0\n"),
                std::string::npos)
          << err;
      const std::size_t at = err.find("[quarvel/profile][trie_build_interval_timings] segment_table_ms=");
      ASSERT_NE(at, std::string::npos) << err;
      // The timings line is cut out at its newline, so the fields of other lines do not enter the
      // count.
      const std::string line = err.substr(at, err.find('\n', at) - at);
      // Each field contributes one equals sign, so adding or dropping a field of the line means
      // changing this number.
      EXPECT_EQ(std::count(line.begin(), line.end(), '='), 51);
      EXPECT_NE(line.find(" child_precompute_ms=0.000 "), std::string::npos);
      EXPECT_NE(line.find(" empty_subtree_rows_skipped="), std::string::npos);
    } else {
      EXPECT_EQ(err.find("trie_build_interval"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
