/*
 * Runs whole discovery rounds and checks what they merge, what they print and what they leave
 * behind. A round takes the mask of active terminals, an optional ignore terminal and a context,
 * and returns a partition with one transport witness for each merged member. Environment
 * variables, set for the length of a scope, choose which phase does the merging, and the
 * statistics line on stderr tells which one did. The context carries caches from one round to the
 * next, so cases start from a new one unless they test that very reuse.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/scoped_env.hpp"

#include "keyword_fixture.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using PartitionClasses = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;

// The first key belongs to the prefix because other profile lines, such as the one for a declined
// round, carry the same tags and must not be taken for statistics.
constexpr std::string_view STATISTICS_PREFIX = "[quarvel/profile][terminal_interchangeability] output_pair_rejections=";

// The round under QUARVEL_PROFILE_L2P_TIMING and its statistics line as
// key -> value (empty when it printed none).
std::pair<TiMergeRound, std::vector<std::pair<std::string, std::string>>> profiled_round(
    std::span<const std::uint8_t> mask, std::optional<std::uint32_t> ignore, TiContext& context) {
  const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  TiMergeRound round = discover_terminal_interchangeability(mask, ignore, context);
  std::istringstream err(::testing::internal::GetCapturedStderr());
  // A vector and not a map, so that the order of the keys, and a key printed twice, remain visible
  // to the test that compares the whole list.
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string line; std::getline(err, line);) {
    // Finding the prefix at position 0 is a test for how the line starts; other stderr output is
    // skipped.
    if (line.rfind(STATISTICS_PREFIX, 0) != 0) continue;
    // The first "] " ends the second tag, because the first tag is followed directly by a bracket.
    // What remains is a row of key=value words.
    std::istringstream words(line.substr(line.find("] ") + 2));
    for (std::string word; words >> word;) {
      const std::size_t eq = word.find('=');
      fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
  }
  return {std::move(round), std::move(fields)};
}

// A missing key gives an empty string, which equals none of the numbers the tests expect, so a
// line that was not printed fails those comparisons.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "";
}

// Every class is keyed by its smallest member, and every other member has
// exactly one witness, which the walk accepts.
void expect_well_formed(const TiMergeRound& round, std::span<const std::uint8_t> mask, const TiContext& context) {
  // The witnesses are walked on a characterization made here from the same mask, so the check
  // covers the maps themselves and not just their presence.
  const TiCharacterization ch = characterize_terminals_ti(mask, context);
  std::size_t members = 0;
  for (const auto& [key, cls] : round.partition.classes) {
    // The set is ordered, so its first element is the smallest member.
    EXPECT_EQ(*cls.begin(), key);
    for (const std::uint32_t m : cls) {
      if (m == key) continue;
      ++members;
      // Witnesses are keyed by representative first and member second; the reverse pair would not
      // be found.
      const auto found = round.transport_witnesses.find({key, m});
      // Stops before the end iterator is dereferenced. ASSERT leaves only this helper, so the
      // calling test goes on after it.
      ASSERT_NE(found, round.transport_witnesses.end()) << key << " " << m;
      EXPECT_TRUE(ti_test::witness_passes(ch, key, m, *found->second.map)) << key << " " << m;
    }
  }
  // Each member was found above, so equal counts mean that no witness exists for a pair outside
  // the partition.
  EXPECT_EQ(round.transport_witnesses.size(), members);
  EXPECT_EQ(round.active_before_round, std::vector<std::uint8_t>(mask.begin(), mask.end()));
}

// Among written values only 1 and true switch the batch on, with case and surrounding spaces
// ignored. Other words, even yes and on, switch it off just as 0 does.
TEST(TiDiscovery, PetalSwitchValues) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true}, {"TRUE", true}, {" 1 ", true}, {"true", true},
               {"0", false},         {"false", false}, {"yes", false}, {"on", false}};
  for (const auto& c : cases) {
    const ScopedEnv env("QUARVEL_TI_PETAL_BATCH", c.value);
    EXPECT_EQ(ti_petal_batch_enabled(), c.on) << c.value.value_or("unset");
  }
}

TEST(TiDiscovery, SupportQuotientGate) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
  const TiTopology& t = *context.topology;
  // The state limit is compared with one more than the discovery states, the edge limit with the
  // plain edge count. With 10 discovery states a limit of 11 opens the gate and 10 closes it; with
  // 20 edges 20 opens it and 19 closes it.
  const std::string states = std::to_string(t.discovery_states + 1), edges = std::to_string(t.sparse_edges());
  const std::string fewer_states = std::to_string(t.discovery_states), fewer_edges = std::to_string(t.sparse_edges() - 1);
  const struct {
    std::optional<std::string> fallback, max_states, max_edges;
    bool open;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"0", std::nullopt, std::nullopt, false},
      {"false", std::nullopt, std::nullopt, false},
      {"yes", std::nullopt, std::nullopt, false},
      {"", fewer_states, std::nullopt, true},  // a set switch ignores the limits
      {" True ", std::nullopt, "0", true},
      {std::nullopt, states, edges, true},  // both limits reached exactly
      {std::nullopt, fewer_states, std::nullopt, false},
      {std::nullopt, std::nullopt, fewer_edges, false},
      {std::nullopt, "0", std::nullopt, false},  // 0 is a limit, not the default
      {std::nullopt, "many", "+", true},         // unparsable: the defaults
  };
  for (const auto& c : cases) {
    // All three variables are controlled in every case, so a value from the surrounding
    // environment cannot decide the outcome.
    const ScopedEnv fallback("QUARVEL_TI_SUPPORT_QUOTIENT_FALLBACK", c.fallback);
    const ScopedEnv max_states("QUARVEL_TI_SUPPORT_QUOTIENT_MAX_STATES", c.max_states);
    const ScopedEnv max_edges("QUARVEL_TI_SUPPORT_QUOTIENT_MAX_EDGES", c.max_edges);
    EXPECT_EQ(support_quotient_gate_open(t), c.open)
        << c.fallback.value_or("unset") << " " << c.max_states.value_or("unset") << " " << c.max_edges.value_or("unset");
  }
}

// The rows follow the rules of a partition: a class contains its key, holds active terminals only,
// shares none with another class, and all classes together cover the mask. Swapped keys are
// refused even though {1} and {0} cover everything once, and terminal 5 under a mask of two
// entries counts as inactive.
TEST(TiDiscovery, FinalPartitionChecks) {
  const struct {
    PartitionClasses classes;
    std::vector<std::uint8_t> mask;
    std::string stop;
  } cases[] = {
      {{{0, {0, 2}}, {1, {1}}}, {1, 1, 1}, ""},
      {{{0, {0}}, {2, {2}}}, {1, 0, 2}, ""},  // any nonzero byte is active
      {{{0, {1}}, {1, {0}}}, {1, 1}, "TI partition class must contain its key"},
      {{{0, {}}}, {1}, "TI partition class must contain its key"},
      {{{0, {0, 1}}}, {1, 0}, "TI partition contains an inactive terminal"},
      {{{0, {0, 5}}}, {1, 1}, "TI partition contains an inactive terminal"},
      {{{0, {0, 1}}, {1, {1}}}, {1, 1}, "TI partition contains a terminal in multiple classes"},
      {{{0, {0}}}, {1, 1},
       "assertion `left == right` failed: TI partition must cover exactly active terminals\n  left: [1, 0]\n right: [1, 1]"},
  };
  for (const auto& c : cases) {
    // The stop is turned into its message for comparison, so changing the wording of a check means
    // changing this table too.
    EXPECT_EQ(stop_message([&] { check_round_partition({c.classes}, c.mask); }), c.stop);
  }
}

// Quoted keywords: over the bytes of the tokens that hold no letter every
// keyword joins the smallest and the other terminals stay apart, whichever
// phase certifies them; the round leaves its restricted outputs in the
// context, and the support quotient when a phase built one.
TEST(TiDiscovery, KeywordRoundMergesEveryKeyword) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
  // The representative is not counted as a member, so n keywords give n - 1 merged members.
  const std::string members = std::to_string(g.keywords.size() - 1);
  PartitionClasses whole = identity_ti_partition(mask).classes;
  // Starts from one class per terminal and drops the keys of all keywords but the first, which
  // then receives the full set. This needs keywords[0] to be the smallest keyword, since classes
  // are keyed by their smallest member.
  for (std::size_t i = 1; i < g.keywords.size(); ++i) whole.erase(g.keywords[i]);
  whole[g.keywords[0]] = absl::btree_set<std::uint32_t>(g.keywords.begin(), g.keywords.end());
  const struct {
    const char* what;
    std::optional<std::string> raw_off, petal;
    // The statistic counts members merged by raw small-cone batches as well as by petal batches.
    // In the last case it is 0 although the raw switch is untouched, so turning the petal switch
    // off stops the raw batch too.
    std::string batched;
    bool quotient;
  } cases[] = {
      {"raw small-cone batch", std::nullopt, std::nullopt, members, false},
      {"petal batch", "", " 1 ", members, true},
      {"pairs", std::nullopt, "false", "0", true},
  };
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& c : cases) {
    const ScopedEnv raw("QUARVEL_DISABLE_TI_RAW_SMALL_BATCH", c.raw_off), petal("QUARVEL_TI_PETAL_BATCH", c.petal);
    // A new context for each case, or a quotient cached by one phase would show up in the check of
    // the next.
    TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
    auto [round, printed] = profiled_round(mask, std::nullopt, context);
    EXPECT_EQ(round.partition.classes, whole) << c.what;
    expect_well_formed(round, mask, context);
    EXPECT_EQ(field(printed, "accepted_representative_members"), members) << c.what;
    EXPECT_EQ(field(printed, "petal_batch_members"), c.batched) << c.what;
    EXPECT_EQ(field(printed, "support_quotient_skipped_candidates"), "0") << c.what;
    EXPECT_EQ(context.support_quotient_cache.borrow()->has_value(), c.quotient) << c.what;
    EXPECT_TRUE(context.restricted_outputs_cache.borrow()->has_value()) << c.what;
    EXPECT_EQ(*context.cached_active_mask.borrow(), mask) << c.what;
    // The next round, on the representatives, has nothing left to merge.
    const std::vector<std::uint8_t> next = ti_representative_mask(round.partition, static_cast<std::uint32_t>(mask.size()));
    EXPECT_EQ(discover_terminal_interchangeability(next, std::nullopt, context).partition.classes,
              identity_ti_partition(next).classes)
        << c.what;
    // Keeps the line of the last case, where pairs did the merging, for the format checks after
    // the loop.
    fields = std::move(printed);
  }

  // Both the names and their order are compared, so a statistic that is added, renamed or moved
  // has to be changed here as well.
  const std::vector<std::string> keys = {
      "output_pair_rejections", "output_pair_cached_closed", "output_invariant_checks", "first_round_rejections",
      "support_transposition_checks", "petal_batch_groups", "petal_batch_members", "petal_batch_grouping_ms",
      "petal_batch_certificate_ms", "petal_batch_map_ms", "support_transposition_certified",
      "support_transposition_no_template", "support_transposition_outside_cone", "support_transposition_root_rejected",
      "support_transposition_incoming_rejected", "support_transposition_signature_rejected", "direct_exact_checks",
      "exact_fallback_skips", "support_quotient_skipped_candidates", "output_pair_filter_ms", "frozen_output_ms",
      "first_round_ms", "support_transposition_ms", "exact_map_ms", "accepted_map_storage_ms", "support_setup_ms",
      "support_quotient_build_ms", "support_template_ms", "support_cone_ms", "support_verify_ms", "quotient_certified",
      "sparse_quotient_certified", "sparse_cone_avg", "sparse_cone_max", "sparse_cone_ms", "sparse_refinement_ms",
      "sparse_map_ms", "accepted_representative_members", "total_ms"};
  std::vector<std::string> printed;
  for (const auto& [k, v] : fields) printed.push_back(k);
  EXPECT_EQ(printed, keys);
  for (const auto& [k, v] : fields) {
    if (k.ends_with("_ms")) {
      // The point and three decimals make four characters: "12.345" has size 6 and its point at 2.
      EXPECT_EQ(v.size() - v.find('.'), 4u) << k << "=" << v;
    }
  }
  // One decimal here, so "3.5" gives 3 - 1 = 2.
  EXPECT_EQ(field(fields, "sparse_cone_avg").size() - field(fields, "sparse_cone_avg").find('.'), 2u);
}

// A first round whose groups could merge too small a share of the active
// terminals declines before any certification: the identity round, one
// profile line, and no slot of the context filled, so that the next round
// is a first round again. At the default the keywords merge.
TEST(TiDiscovery, PayoffGateDeclinesTheFirstRound) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
  const std::string mergeable = std::to_string(g.keywords.size() - 1);
  const struct {
    // A value of 0 is not the strictest setting: the round runs as it does at the default, while 1
    // makes it decline.
    std::optional<std::string> value;
    bool declined;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}};
  for (const auto& c : cases) {
    const ScopedEnv gate("QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE", c.value);
    const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
    TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
    ::testing::internal::CaptureStderr();
    const TiMergeRound round = discover_terminal_interchangeability(mask, std::nullopt, context);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line counts what merging could remove: a group of n keywords keeps one representative,
    // so n - 1 terminals are mergeable.
    const std::string line = "[quarvel/profile][terminal_interchangeability] payoff_declined mergeable_terminals=" +
                             mergeable + " active=" + std::to_string(mask.size()) + " active_per_candidate=1\n";
    // Comparing with c.declined tests both directions: the line has to appear when the round
    // declines and has to be absent otherwise. The next line asks the opposite of the statistics,
    // so a round prints one of the two.
    EXPECT_EQ(err.find(line) != std::string::npos, c.declined) << err;
    EXPECT_EQ(err.find(std::string(STATISTICS_PREFIX)) == std::string::npos, c.declined) << err;
    EXPECT_EQ(round.partition.classes == identity_ti_partition(mask).classes, c.declined);
    EXPECT_EQ(context.restricted_outputs_cache.borrow()->has_value(), !c.declined);
    // Checked in one direction only, because a round that runs may merge everything by the raw
    // batch and then leaves no quotient either.
    EXPECT_FALSE(c.declined && context.support_quotient_cache.borrow()->has_value());
  }
}

// An active ignore terminal is never a candidate: it stays a class of its
// own and keys no witness.
TEST(TiDiscovery, IgnoreTerminalStaysAlone) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
  // The smallest keyword is the one that would otherwise key the class, so ignoring it also shows
  // that the next keyword takes over as representative, with one member fewer in the class.
  const std::uint32_t ignored = g.keywords[0];
  TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
  const TiMergeRound round = discover_terminal_interchangeability(mask, ignored, context);
  EXPECT_EQ(round.partition.classes.at(ignored), absl::btree_set<std::uint32_t>{ignored});
  EXPECT_EQ(round.partition.classes.at(g.keywords[1]).size(), g.keywords.size() - 1);
  for (const auto& [key, witness] : round.transport_witnesses) {
    EXPECT_NE(key.first, ignored);
    EXPECT_NE(key.second, ignored);
  }
  expect_well_formed(round, mask, context);
}

// The cache slots show how far each round got: none is filled when there is a single candidate,
// only the active mask when the root signatures already differ, and the restricted outputs too
// once the terminals have been characterized.
TEST(TiDiscovery, RoundsThatMergeNothing) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  {
    // One active terminal besides the ignore terminal: no slot is touched.
    std::vector<std::uint8_t> mask(g.lexer().group_count(), 0);
    // Two terminals are active, but the second is passed as the ignore terminal, which leaves one
    // candidate and nothing to pair it with.
    mask[g.keywords[0]] = mask[g.keywords[1]] = 1;
    TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
    const auto [round, fields] = profiled_round(mask, g.keywords[1], context);
    EXPECT_EQ(round.partition.classes, identity_ti_partition(mask).classes);
    EXPECT_TRUE(round.transport_witnesses.empty());
    EXPECT_TRUE(fields.empty());
    EXPECT_FALSE(context.cached_active_mask.borrow()->has_value());
    EXPECT_FALSE(context.restricted_outputs_cache.borrow()->has_value());
  }
  {
    // Pairwise different root signatures: no characterization, no line.
    const std::vector<std::uint8_t> mask{1, 1};
    // From the start q leads to the state of terminal 0 and z to that of terminal 1. Both bytes
    // are relevant, so the start alone tells the two terminals apart.
    TiContext context = context_of(lexer_of(2, {{{{'q', 1}, {'z', 2}}, {}, {}}, {{}, {0}, {}}, {{}, {1}, {}}}), "qz");
    const auto [round, fields] = profiled_round(mask, std::nullopt, context);
    EXPECT_EQ(round.partition.classes, identity_ti_partition(mask).classes);
    EXPECT_TRUE(fields.empty());
    EXPECT_TRUE(context.cached_active_mask.borrow()->has_value());
    EXPECT_FALSE(context.restricted_outputs_cache.borrow()->has_value());
  }
  {
    // With the support-quotient gate closed only raw small-cone batches
    // merge; the members of the groups they leave are counted, and nothing
    // builds the support quotient.
    const ScopedEnv gate("QUARVEL_TI_SUPPORT_QUOTIENT_FALLBACK", "0");
    const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
    const std::uint64_t n = g.keywords.size();
    const struct {
      std::optional<std::string> raw_off, cone_limit;
      // Switching the raw batch off and limiting its cones to 0 states both end with no merge;
      // with neither setting the keywords merge as usual.
      std::uint64_t merged;
    } cases[] = {{"", std::nullopt, 0}, {std::nullopt, "0", 0}, {std::nullopt, std::nullopt, n - 1}};
    for (const auto& c : cases) {
      const ScopedEnv raw("QUARVEL_DISABLE_TI_RAW_SMALL_BATCH", c.raw_off);
      const ScopedEnv limit("QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES", c.cone_limit);
      TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
      const auto [round, fields] = profiled_round(mask, std::nullopt, context);
      EXPECT_EQ(round.transport_witnesses.size(), c.merged);
      // A group left behind counts with all its n candidates, since no representative was chosen,
      // while a merge counts only the n - 1 members that joined one.
      EXPECT_EQ(field(fields, "support_quotient_skipped_candidates"), std::to_string(c.merged == 0 ? n : 0));
      EXPECT_EQ(field(fields, "accepted_representative_members"), std::to_string(c.merged));
      EXPECT_FALSE(context.support_quotient_cache.borrow()->has_value());
      // Filled even when nothing merged, which separates these rounds from the two above that
      // stopped earlier.
      EXPECT_TRUE(context.restricted_outputs_cache.borrow()->has_value());
      expect_well_formed(round, mask, context);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
