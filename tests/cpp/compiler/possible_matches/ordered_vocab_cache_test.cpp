// The ordered-vocabulary cache: least recently used eviction, exact
// verification behind the fingerprint, the disabled form, its profile line,
// and its two settings read once per process (checked in child processes).
#include "compiler/constraint_possible_matches/ordered_vocab_cache.hpp"
#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"

#include <gtest/gtest.h>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "runtime/dynamic_constraint/build.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace quarvel::compiler::constraint_possible_matches {
namespace {

using Status = OrderedVocabCacheStatus;
using Map = std::vector<ds::VocabEntry>;

// A and B give A two strings for three ids, since ids 0 and 3 share the bytes "a"; C differs from
// A in one byte of id 2 and has the same ids, so only a comparison of the bytes can tell them
// apart.
const Map A = {{0, "a"}, {2, "ab"}, {3, "a"}};
const Map B = {{1, "b"}};
const Map C = {{0, "a"}, {2, "ac"}, {3, "a"}};

// Takes the cache from the caller and pairs the map with its own fingerprint, so a miss here means
// absent or evicted and does not come from a mismatched key.
Status lookup(OrderedVocabCache& cache, std::uint64_t capacity, const Map& m) {
  return ordered_vocab_cache_lookup_in(cache, {true, capacity}, m, vocab_fingerprint(m)).profile.status;
}

TEST(OrderedVocabCache, EvictsTheLeastRecentlyUsedAndVerifiesEveryHit) {
  {
    // With a single slot, storing B pushes A out, so A has to miss a second time.
    OrderedVocabCache cache;
    EXPECT_EQ(lookup(cache, 1, A), Status::Miss);
    EXPECT_EQ(lookup(cache, 1, B), Status::Miss);
    EXPECT_EQ(lookup(cache, 1, A), Status::Miss);
  }
  OrderedVocabCache cache;
  EXPECT_EQ(lookup(cache, 2, A), Status::Miss);
  EXPECT_EQ(lookup(cache, 2, B), Status::Miss);
  // Besides returning A, this hit moves it to the recently used end, which leaves B as the next
  // entry to be evicted.
  const OrderedVocabLookup hit = ordered_vocab_cache_lookup_in(cache, {true, 2}, A, vocab_fingerprint(A));
  EXPECT_EQ(hit.profile.status, Status::Hit);
  EXPECT_EQ(hit.profile.cache_entries, 2u);
  // The back of the entries is the most recently used one; equal pointers show that the hit hands
  // out the stored artifact and does not build a copy.
  EXPECT_EQ(hit.artifacts.ordered_vocab, cache.entries.back().artifacts.ordered_vocab);
  EXPECT_EQ(*hit.artifacts.ordered_vocab->token_ids, (std::vector<std::vector<std::uint32_t>>{{0, 3}, {2}}));
  // C under A's fingerprint: the verification turns the collision into a miss.
  EXPECT_EQ(ordered_vocab_cache_lookup_in(cache, {true, 2}, C, vocab_fingerprint(A)).profile.status, Status::Miss);
  // C was stored by its miss while the size stayed at the capacity, so one older entry had to go.
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries.front().artifacts.ordered_vocab, hit.artifacts.ordered_vocab);  // B went first
  // Off: built afresh, nothing stored.
  const OrderedVocabLookup off = ordered_vocab_cache_lookup_in(cache, {false, 2}, A, vocab_fingerprint(A));
  EXPECT_EQ(off.profile.status, Status::Disabled);
  // The cache still holds two entries, but a disabled lookup reports none of them.
  EXPECT_EQ(off.profile.cache_entries, 0u);
  EXPECT_NE(off.artifacts.ordered_vocab, hit.artifacts.ordered_vocab);
  // A capacity of zero disables the cache even though the enabled flag is set.
  EXPECT_EQ(ordered_vocab_cache_lookup_in(cache, {true, 0}, A, vocab_fingerprint(A)).profile.status,
            Status::Disabled);
}

TEST(OrderedVocabCache, FingerprintsAndTheProfileLine) {
  const VocabFingerprint empty = vocab_fingerprint({});
  // Id 0 with no bytes leaves the rest of the fingerprint as it is for no entries at all; the
  // entry count is what separates the two, as clearing it shows.
  VocabFingerprint lone = vocab_fingerprint(Map{{0, ""}});
  EXPECT_NE(empty, lone);
  lone.entry_count = 0;
  EXPECT_EQ(empty, lone);
  // Fifteen bytes that differ only in the last: a fingerprint that dropped the tail of a string
  // would make these two equal.
  EXPECT_NE(vocab_fingerprint(Map{{0, "abcdefghijklmno"}}), vocab_fingerprint(Map{{0, "abcdefghijklmnp"}}));
  // An empty value still turns the line on; it is enough that the variable is set.
  setenv("QUARVEL_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  OrderedVocabCacheProfile p;
  p.status = Status::Hit;
  // 1500000 ns has to print as 1.500 ms, while the durations left at their defaults print as
  // 0.000.
  p.probe_ns = 1500000;
  p.cache_entries = 1;
  p.capacity = 4;
  print_ordered_vocab_cache_profile(p);
  unsetenv("QUARVEL_PROFILE_COMPILE");
  // With the variable gone this call must add nothing, so the captured text is exactly one line;
  // it also shows that this switch is looked up again after the first print.
  print_ordered_vocab_cache_profile(p);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/profile][ordered_vocab_cache] status=hit probe_ms=1.500 verify_ms=0.000 ordered_vocab_ms=0.000 "
            "vocab_prefix_tree_ms=0.000 cache_entries=1 capacity=4\n");
}

// A `Vocab` keeps one record: the possible-match road and the dynamic road
// share its one sort, whichever comes first; later lookups hit.
TEST(OrderedVocabCache, AVocabularyIsSortedOnceForBothRoads) {
  // Five ids over four strings: sorted they read "", a, ab, b with ids 12, 1, 9 and then 3, 7, the
  // last two in ascending order although 7 is given first.
  const ds::VocabPairs pairs = {{7, "b"}, {3, "b"}, {9, "ab"}, {1, "a"}, {12, ""}};
  {
    const auto vocab = ds::vocab_from_pairs(pairs);
    const OrderedVocabLookup first = ordered_vocab_artifacts(*vocab);
    EXPECT_EQ(first.profile.status, Status::Miss);
    const OrderedVocabLookup again = ordered_vocab_artifacts(*vocab);
    EXPECT_EQ(again.profile.status, Status::Hit);
    EXPECT_EQ(again.profile.cache_entries, 1u);
    EXPECT_EQ(again.artifacts.ordered_vocab, first.artifacts.ordered_vocab);
    EXPECT_EQ(again.artifacts.prefix_tree, first.artifacts.prefix_tree);
    EXPECT_EQ(*first.artifacts.ordered_vocab->token_ids,
              (std::vector<std::vector<std::uint32_t>>{{12}, {1}, {9}, {3, 7}}));
    prepare_pm_vocab_artifacts(*vocab);
    // The lookup result was taken before the preparation and still sees the tree, so results of
    // earlier lookups share the slot that is filled later.
    EXPECT_NE(again.artifacts.flat_prefix_tree->tree, nullptr);  // the shared slot is filled
    const auto dynamic = runtime::dynamic_vocab_artifacts(*vocab);
    // The trie lists one id per distinct string, the lowest: 3 stands for "b", and its alias group
    // holds both 3 and 7.
    EXPECT_EQ(dynamic->trie->tokens_dfs, (std::vector<std::uint32_t>{12, 1, 9, 3}));
    ASSERT_NE(dynamic->aliases->group_of(3), nullptr);
    EXPECT_EQ(dynamic->aliases->group_of(3)->size(), 2u);
    EXPECT_EQ(runtime::dynamic_vocab_artifacts(*vocab), dynamic);
    // Still one record after both roads have run; a second one would mean that the vocabulary had
    // been sorted twice.
    EXPECT_EQ(ds::vocab_artifact_count(*vocab), 1u);
  }
  // The dynamic road first: the possible-match road then builds only its tree.
  const auto vocab = ds::vocab_from_pairs(pairs);
  const auto dynamic = runtime::dynamic_vocab_artifacts(*vocab);
  const OrderedVocabLookup later = ordered_vocab_artifacts(*vocab);
  EXPECT_EQ(later.profile.status, Status::Miss);
  // The status is a miss because the prefix tree had to be built, but no time went into ordering:
  // the sort made by the dynamic road was taken over.
  EXPECT_EQ(later.profile.ordered_vocab_ns, 0u);
  EXPECT_EQ(later.artifacts.ordered_vocab->tokens, (std::vector<std::string>{"", "a", "ab", "b"}));
  // The eager build of a warmed vocabulary reports the hit.
  automata::lexer::DFA d = automata::lexer::testing::blank_dfa(2, 1);
  d.states[0].transitions = {{'a', 1}};
  d.states[1].finalizers.insert(0);
  const automata::lexer::Tokenizer t(d, 1);
  setenv("QUARVEL_PROFILE_COMPILE", "1", 1);
  ::testing::internal::CaptureStderr();
  pm_vocab_equiv(t, *vocab, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QUARVEL_PROFILE_COMPILE");
  EXPECT_NE(err.find("[quarvel/profile][ordered_vocab_cache] status=hit "), std::string::npos) << err;
}

// Run by the test below in a child process.
TEST(OrderedVocabCacheChild, PrintsItsSettingsTwice) {
  // In an ordinary run this skips, because the changes to the environment below are not undone and
  // would reach the tests that follow.
  if (!std::getenv("QUARVEL_TEST_CHILD_SETTINGS")) GTEST_SKIP();
  const auto show = [] {
    const OrderedVocabCacheSettings& s = ordered_vocab_cache_settings();
    std::printf("<%d,%llu>", s.enabled ? 1 : 0, static_cast<unsigned long long>(s.capacity));
  };
  show();
  // The first call has already fixed the settings, so neither of these values may show in the
  // second print.
  setenv("QUARVEL_PM_ORDERED_VOCAB_CACHE", "0", 1);
  setenv("QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY", "9", 1);
  show();
}

TEST(OrderedVocabCache, SettingsAreReadOncePerProcess) {
  // Each case expects "<enabled,capacity>". Letter case and surrounding blanks do not matter for
  // False and 0, while "no" and "off" leave the cache on; +2 is accepted, -1 and x fall back to 4,
  // and 0 is kept as 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "<1,4>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE=False", "<0,4>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE=' 0 '", "<0,4>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE=no QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY=+2", "<1,2>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE=off QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY=-1", "<1,4>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY=x", "<1,4>"},
      {"QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY=0", "<1,0>"},
  };
  for (const auto& [env, want] : cases) {
    // Inherited settings are removed first, so the empty case measures the defaults. The path
    // names this process by its id because /proc/self, resolved in the child, would point at the
    // env program.
    const std::string command = "env -u QUARVEL_PM_ORDERED_VOCAB_CACHE -u QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY " +
                                env + " QUARVEL_TEST_CHILD_SETTINGS=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=OrderedVocabCacheChild.* 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, child)) out += buf;
    pclose(child);
    // The child prints its two results without anything between them, so the doubled text, such as
    // "<0,4><0,4>", proves both the parsed value and that it did not change.
    EXPECT_NE(out.find(want + want), std::string::npos) << env << "\n" << out;
  }
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
