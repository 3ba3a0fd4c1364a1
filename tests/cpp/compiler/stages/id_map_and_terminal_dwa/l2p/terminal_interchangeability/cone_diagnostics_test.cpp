/*
 * Pins the exact text of the diagnostic lines about groups of interchangeable terminals. The
 * fixture builds one context and a characterization with its terminals active; the tests pair
 * these with saved groups and a hand-made partition and compare the returned lines with literals.
 * The last two tests cover the way out: the dump functions write the same kind of line to stderr
 * behind a prefix, and an environment variable decides whether dumps are requested.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_diagnostics.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "batch_test_support.hpp"
#include "copies_lexers.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::context_of;
using ti_test::Groups;
using Lines = std::vector<TiDumpLine>;

// The first member listed becomes the key of its class, so a list must not be empty: front() on an
// empty vector is undefined.
TerminalInterchangeabilityPartition partition_of(const std::vector<std::vector<std::uint32_t>>& classes) {
  TerminalInterchangeabilityPartition p;
  for (const auto& members : classes) p.classes[members.front()] = {members.begin(), members.end()};
  return p;
}

// Over the paired observers: 0 and 1 (2 and 3) are interchangeable, and all
// four cones have one signature, but only pairs of partners share a core.
class TiConeDiagnostics : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and the characterization reads the context, so the
  // context must stay first.
  TiContext context = context_of(ti_test::paired_observers_lexer(), "yz");
  TiCharacterization ch = ti_test::fully_active(context);
};

TEST_F(TiConeDiagnostics, CandidateBatchLine) {
  // Overlapping groups are counted in full: 2 + 4 + 2 gives members=8 in the second case. There
  // only {2, 3} certifies, and the failed sizes come largest first, 4 before 2, although the
  // groups were saved the other way round.
  const struct {
    Groups saved;
    const char* text;
  } cases[] = {
      {{{0, 1}, {2, 3}}, "groups=2 members=4 certified_groups=2 certified_members=4 failed_sizes=[]"},
      {{{0, 2}, {0, 1, 2, 3}, {2, 3}}, "groups=3 members=8 certified_groups=1 certified_members=2 failed_sizes=[4, 2]"},
      {{}, "groups=0 members=0 certified_groups=0 certified_members=0 failed_sizes=[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_batch_dump_line(ch, c.saved), (TiDumpLine{"ti_candidate_batches", c.text}));
  }
  // The dump built the support quotient, which the round then keeps.
  EXPECT_TRUE(ch.reusable_support_quotient);
}

TEST_F(TiConeDiagnostics, GenericAndConeLines) {
  // Partners have four classes each and share two; what is left of their cones does not meet, so
  // each petal is a component of its own and the pair certifies.
  const std::string pair_cone = " members=2 cone_min=4 cone_median=4 cone_max=4 common=2 "
                                "petal_overlap_components=[1, 1] batch_certified=true";
  const struct {
    const char* what;
    // Without saved groups the ti_generic_cone_groups line is left out, while the ti_cones lines
    // still follow from the partition.
    std::optional<Groups> saved;
    // A class with one member yields no ti_cones line, as {3} shows in the third case. A saved
    // group is exact when it equals a final class and impure when its members end up in different
    // classes.
    std::vector<std::vector<std::uint32_t>> classes;
    Lines lines;
  } cases[] = {
      {"partners merged, one saved group",
       Groups{{0, 1, 2, 3}},
       {{0, 1}, {2, 3}},
       {{"ti_generic_cone_groups",
         "predicted_groups=1 predicted_members=4 certified_groups=0 certified_members=0 impure_groups=1 "
         "exact_final_groups=0"},
        {"ti_cones", "representative=0" + pair_cone},
        {"ti_cones", "representative=2" + pair_cone}}},
      {"partners saved apart",
       Groups{{0, 1}, {2, 3}},
       {{0, 1}, {2, 3}},
       {{"ti_generic_cone_groups",
         "predicted_groups=2 predicted_members=4 certified_groups=2 certified_members=4 impure_groups=0 "
         "exact_final_groups=2"},
        {"ti_cones", "representative=0" + pair_cone},
        {"ti_cones", "representative=2" + pair_cone}}},
      // 0 and 1 share their core, which 2 does not reach: with no common
      // classes the petals of 0 and 1 meet.
      {"three in one class, nothing saved",
       std::nullopt,
       {{0, 1, 2}, {3}},
       {{"ti_cones",
         "representative=0 members=3 cone_min=4 cone_median=4 cone_max=4 common=0 "
         "petal_overlap_components=[2, 1] batch_certified=false"}}},
      {"all four in one class",
       Groups{{0, 1, 2, 3}},
       {{0, 1, 2, 3}},
       {{"ti_generic_cone_groups",
         "predicted_groups=1 predicted_members=4 certified_groups=0 certified_members=0 impure_groups=0 "
         "exact_final_groups=1"},
        {"ti_cones",
         "representative=0 members=4 cone_min=4 cone_median=4 cone_max=4 common=0 "
         "petal_overlap_components=[2, 2] batch_certified=false"}}},
      {"no class of two",
       Groups{{0, 1}},
       {{0}, {1}, {2}, {3}},
       {{"ti_generic_cone_groups",
         "predicted_groups=1 predicted_members=2 certified_groups=1 certified_members=2 impure_groups=1 "
         "exact_final_groups=0"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cone_diagnostic_lines(ch, c.saved, partition_of(c.classes)), c.lines) << c.what;
  }
}

TEST_F(TiConeDiagnostics, DumpsGoToTheDumpChannel) {
  // An empty value still sets the variable, which is enough to request dumps.
  const ScopedEnv env(TI_CONE_DUMP_VARIABLE, "");
  EXPECT_TRUE(ti_cone_dump_requested());
  ::testing::internal::CaptureStderr();
  dump_ti_candidate_batches(ch, Groups{{0, 1}});
  // With no saved groups and two classes of one, the single line for {0, 1} is what this call adds
  // to the captured text.
  dump_ti_cone_diagnostics(ch, std::nullopt, partition_of({{0, 1}, {2}, {3}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/dump][ti_candidate_batches] groups=1 members=2 certified_groups=1 certified_members=2 "
            "failed_sizes=[]\n"
            "[quarvel/dump][ti_cones] representative=0 members=2 cone_min=4 cone_median=4 cone_max=4 common=2 "
            "petal_overlap_components=[1, 1] batch_certified=true\n");
}

TEST(TiConeDiagnosticsSetting, Presence) {
  // Presence decides, not content: even "0" requests the dump.
  for (const auto& [value, present] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false}, {"", true}, {"0", true}}) {
    const ScopedEnv env(TI_CONE_DUMP_VARIABLE, value);
    EXPECT_EQ(ti_cone_dump_requested(), present);
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
