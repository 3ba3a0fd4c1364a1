#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_quotient.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>

#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::stop_message;
using States = std::vector<std::uint32_t>;
using OverrideList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t NONE = NO_CLASS;

CoordinateTable table(States values) { return std::make_shared<const States>(std::move(values)); }
CoordinateOverrides overrides(OverrideList list) {
  return std::make_shared<const OverrideList>(std::move(list));
}
ScannerCoordinateMapRef shared(ScannerCoordinateMap map) {
  return std::make_shared<const ScannerCoordinateMap>(std::move(map));
}

// A source quotient: the class of each raw state and a raw state per class.
struct Source {
  CoordinateTable class_of, representatives;
};

ScannerCoordinateMap quotient_map(const Source& q, OverrideList list = {}) {
  return {QuotientCoordinates{q.class_of->size(), q.class_of, q.representatives, overrides(std::move(list))}};
}
// Source classes go through a shared target table to target classes.
ScannerCoordinateMap chain_map(const Source& q, const CoordinateTable& target, const CoordinateTable& target_states,
                               OverrideList list = {}) {
  return {QuotientChainCoordinates{q.class_of->size(), q.class_of, q.representatives, target, target_states,
                                   overrides(std::move(list))}};
}
TransportMode mode(ScannerCoordinateMap map) { return {std::move(map), std::pair{0u, 1u}}; }
TransportMode table_mode(States values) { return mode({DirectCoordinates{table(std::move(values))}}); }

std::uint64_t class0(const States& ordinary, std::uint32_t s) {
  return s < ordinary.size() && ordinary[s] != NONE ? ordinary[s] : (std::uint64_t{1} << 32) + s;
}

// The coarsest refinement of the ordinary classes on which every mode reads
// one ordinary class, numbered by first appearance.
States coarsest_refinement(const States& ordinary, const std::vector<TransportMode>& modes) {
  std::map<std::vector<std::uint64_t>, std::uint32_t> ids;
  States classes;
  for (std::uint32_t s = 0; s < ordinary.size(); ++s) {
    std::vector<std::uint64_t> signature{class0(ordinary, s)};
    for (std::size_t m = 1; m < modes.size(); ++m) {
      signature.push_back(class0(ordinary, map_scanner_coordinate(modes[m].map, s)));
    }
    classes.push_back(ids.try_emplace(signature, static_cast<std::uint32_t>(ids.size())).first->second);
  }
  return classes;
}

// Whether every class of `finer` lies inside one class of `coarser`.
bool refines(const States& finer, const States& coarser) {
  std::map<std::uint32_t, std::uint32_t> inside;
  for (std::size_t s = 0; s < finer.size(); ++s) {
    if (inside.try_emplace(finer[s], coarser[s]).first->second != coarser[s]) return false;
  }
  return true;
}

std::vector<TransportMode> with_ordinary(const States& ordinary, std::vector<TransportMode> others) {
  std::vector<TransportMode> modes{ordinary_transport_mode(static_cast<std::uint32_t>(ordinary.size()))};
  for (TransportMode& m : others) modes.push_back(std::move(m));
  return modes;
}

TEST(TransportCoordinateQuotient, EdgeCases) {
  const Source singletons{table({0, 1, 2, 3}), table({0, 1, 2, 3})};
  const Source pairs{table({0, 0, 1, 1}), table({1, 2})};
  const struct {
    const char* name;
    States ordinary;
    std::vector<TransportMode> modes;
    States expected;
  } cases[] = {
      // Renumbered by first appearance; a state without a class stands alone.
      {"ordinary mode only", {2, 0, 2, NONE, 0}, {}, {0, 1, 0, 2, 1}},
      {"quotient modes without overrides", {0, 0, 1, 1}, {mode(quotient_map(pairs)), mode(quotient_map(singletons))},
       {0, 0, 1, 1}},
      // States 0 and 1 of class 0 go to classes 0 and 1.
      {"a mode splits an ordinary class", {0, 0, 0, 1}, {table_mode({0, 3, 1, 3})}, {0, 1, 0, 2}},
      {"a mode reading one class everywhere", {0, 0, 1}, {table_mode({2, 2, 2})}, {0, 0, 1}},
      {"overrides swap source classes across ordinary classes", {0, 0, 1, 1},
       {mode(quotient_map(singletons, {{1, 2}, {2, 1}}))}, {0, 1, 2, 3}},
      {"an unmapped state is its own class under a mode too", {0, 0, NONE, 1}, {table_mode({0, 2, 2, 3})},
       {0, 1, 2, 3}},
      // Class ids far above the state count are numbered the same way.
      {"ordinary class ids far above the state count", {40, 0, 40, 40}, {table_mode({0, 1, 0, 1})}, {0, 1, 0, 2}},
      // Class 0 meets three classes under the mode (its own and two
      // unmapped states), interleaved with class 1.
      {"an ordinary class split three ways", {0, 1, 0, 0, 1, NONE, NONE}, {table_mode({0, 1, 5, 6, 4, 5, 6})},
       {0, 1, 2, 3, 1, 4, 5}},
  };
  for (const auto& c : cases) {
    const StatePartition q = build_transport_coordinate_quotient(c.ordinary, with_ordinary(c.ordinary, c.modes));
    EXPECT_EQ(q.class_by_state, c.expected) << c.name;
    EXPECT_EQ(q.class_by_state, coarsest_refinement(c.ordinary, with_ordinary(c.ordinary, c.modes))) << c.name;
    for (std::uint32_t k = 0; k < q.class_count(); ++k) EXPECT_EQ(q.representatives[k], q.members[k].front()) << c.name;
  }
}

// Random modes of every form over ordinary classes that each source
// quotient refines: every path must give a valid refinement, the coarsest
// one where no tail is involved.
class RandomTransport {
 public:
  explicit RandomTransport(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  States ordinary(std::uint32_t n) {
    const std::uint32_t k = 1 + pick(3);
    States classes;
    for (std::uint32_t s = 0; s < n; ++s) classes.push_back(pick(5) == 0 ? NONE : pick(k));
    return classes;
  }

  // Each ordinary class cut in up to two source classes, a random member
  // representing each.
  Source refining(const States& ordinary) {
    std::map<std::uint64_t, std::uint32_t> ids;
    States class_of;
    std::vector<States> members;
    for (std::uint32_t s = 0; s < ordinary.size(); ++s) {
      const std::uint64_t key = class0(ordinary, s) * 2 + pick(2);
      const auto [slot, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size()));
      if (fresh) members.emplace_back();
      members[slot->second].push_back(s);
      class_of.push_back(slot->second);
    }
    States representatives;
    for (const States& list : members) representatives.push_back(list[pick(static_cast<std::uint32_t>(list.size()))]);
    return {table(std::move(class_of)), table(std::move(representatives))};
  }

  OverrideList random_overrides(std::uint64_t classes) {
    OverrideList list;
    for (std::uint32_t x = 0; x < classes; ++x) {
      if (pick(3) == 0) list.emplace_back(x, pick(static_cast<std::uint32_t>(classes)));
    }
    return list;
  }

  States random_states(std::uint32_t length, std::uint32_t n) {
    States values;
    for (std::uint32_t i = 0; i < length; ++i) values.push_back(pick(n));
    return values;
  }

  std::vector<TransportMode> modes(const States& ordinary) {
    const auto n = static_cast<std::uint32_t>(ordinary.size());
    // Sparse modes share `sparse`, macro modes `macro` and its target
    // tables; `mixed` serves quotient and two-level modes alike (generic).
    const Source sparse = refining(ordinary), macro = refining(ordinary), mixed = refining(ordinary);
    const auto targets = static_cast<std::uint32_t>(1 + pick(3));
    const CoordinateTable target = table(random_states(static_cast<std::uint32_t>(macro.representatives->size()), targets));
    const CoordinateTable target_states = table(random_states(targets, n));
    const Source atom_source = refining(ordinary);
    const std::vector<ScannerCoordinateMapRef> atoms{
        shared(quotient_map(atom_source, random_overrides(atom_source.representatives->size()))),
        shared({DirectCoordinates{table(random_states(n, n))}}),
    };
    const std::vector<std::vector<ScannerCoordinateMapRef>> tails{{}, {atoms[0]}, {atoms[1]}, {atoms[0], atoms[1]}};
    std::vector<TransportMode> out{ordinary_transport_mode(n)};
    for (std::uint32_t count = 1 + pick(6); count-- > 0;) {
      switch (pick(4)) {
        case 0: {
          ScannerCoordinateMapRef map = shared(quotient_map(sparse, random_overrides(sparse.representatives->size())));
          for (const ScannerCoordinateMapRef& part : tails[pick(4)]) map = compose_scanner_coordinates(part, map);
          out.push_back(mode(*map));
          break;
        }
        case 1:
          out.push_back(mode(chain_map(macro, target, target_states, random_overrides(targets))));
          break;
        case 2:
          out.push_back(pick(2) ? mode(quotient_map(mixed, random_overrides(mixed.representatives->size())))
                                : mode(chain_map(mixed, table(random_states(static_cast<std::uint32_t>(mixed.representatives->size()), 1)),
                                                 table({pick(n)}))));
          break;
        default:
          out.push_back(table_mode(random_states(n, n)));
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(TransportCoordinateQuotient, EveryPathRefinesAsEveryModeReads) {
  const ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", "");
  TransportQuotientFigures total;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    RandomTransport random(seed);
    const States ordinary = random.ordinary(1 + random.pick(10));
    const std::vector<TransportMode> modes = random.modes(ordinary);
    TransportQuotientFigures figures;
    const StatePartition q = build_transport_coordinate_quotient(ordinary, modes, &figures);
    const States coarsest = coarsest_refinement(ordinary, modes);
    // Every mode reads one ordinary class on each class...
    ASSERT_TRUE(refines(q.class_by_state, coarsest)) << "seed " << seed;
    // ...and nothing is split needlessly, except where a sparse tail
    // records its own differences from the defaults.
    if (figures.sparse_tail_atoms == 0) ASSERT_EQ(q.class_by_state, coarsest) << "seed " << seed;
    total.macro_transport_groups += figures.macro_transport_groups;
    total.sparse_tail_atoms += figures.sparse_tail_atoms;
    total.sparse_tail_default_changes += figures.sparse_tail_default_changes;
  }
  // The fixtures reach the macro path and both kinds of sparse tails.
  EXPECT_GT(total.macro_transport_groups, 0u);
  EXPECT_GT(total.sparse_tail_atoms, 0u);
  EXPECT_GT(total.sparse_tail_default_changes, 0u);
}

// Many table modes, alone or composed, that each move a few states: the
// partition keyed by what moves a state out of its ordinary class must be
// the coarsest one, and agree with the generic rebuild.
TEST(TransportCoordinateQuotient, TableModesGiveTheCoarsestRefinement) {
  const ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", "");
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    RandomTransport random(seed);
    const auto n = static_cast<std::uint32_t>(2 + random.pick(30));
    const States ordinary = random.ordinary(n);
    const auto moving = [&] {
      States values(n);
      for (std::uint32_t s = 0; s < n; ++s) values[s] = random.pick(4) == 0 ? random.pick(n) : s;
      return table(std::move(values));
    };
    std::vector<TransportMode> modes{ordinary_transport_mode(n)};
    for (std::uint32_t count = 1 + random.pick(40); count-- > 0;) {
      ScannerCoordinateMapRef map = shared({DirectCoordinates{moving()}});
      if (random.pick(3) == 0) map = compose_scanner_coordinates(shared({DirectCoordinates{moving()}}), map);
      modes.push_back(mode(*map));
    }
    TransportQuotientFigures figures;
    const StatePartition q = build_transport_coordinate_quotient(ordinary, modes, &figures);
    ASSERT_EQ(q.class_by_state, coarsest_refinement(ordinary, modes)) << "seed " << seed;
    ASSERT_EQ(figures.source_class_mode_evaluations, (modes.size() - 1) * n) << "seed " << seed;
  }
}

// A source class that straddles two ordinary classes breaks what the
// shortcut paths rest on; the verify switch finds it.
TEST(TransportCoordinateQuotient, VerifySwitchRebuildsThroughTheGenericPath) {
  const States ordinary{0, 0, 1, 2};
  const Source straddling{table({0, 1, 1, 2}), table({0, 2, 3})};
  const struct {
    const char* name;
    TransportMode mode;
  } cases[] = {
      {"no overrides", mode(quotient_map(straddling))},
      {"an override that moves nothing", mode(quotient_map(straddling, {{2, 2}}))},
  };
  for (const auto& c : cases) {
    const std::vector<TransportMode> modes = with_ordinary(ordinary, {c.mode});
    {
      const ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", std::nullopt);
      EXPECT_EQ(build_transport_coordinate_quotient(ordinary, modes).class_by_state, (States{0, 0, 1, 2})) << c.name;
    }
    for (const char* value : {"", "0"}) {
      const ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", value);
      EXPECT_EQ(stop_message([&] { build_transport_coordinate_quotient(ordinary, modes); }),
                "transport coordinate quotient must refine its generic rebuild")
          << c.name;
    }
  }
}

TEST(TransportCoordinateQuotient, ProfileLine) {
  const States ordinary{0, 0, 1, 1};
  const Source singletons{table({0, 1, 2, 3}), table({0, 1, 2, 3})};
  const Source halves{table({0, 0, 1, 1}), table({0, 2})};
  const ScannerCoordinateMapRef atom = shared(quotient_map(singletons, {{0, 2}}));
  const std::vector<TransportMode> modes = with_ordinary(
      ordinary, {
                    mode(quotient_map(singletons, {{1, 2}, {2, 1}})),
                    table_mode({1, 0, 3, 2}),
                    mode(chain_map(halves, table({0, 1}), table({0, 2}), {{0, 1}})),
                    mode(*compose_scanner_coordinates(atom, shared(quotient_map(singletons)))),
                });
  const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  const StatePartition q = build_transport_coordinate_quotient(ordinary, modes);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(q.class_by_state, coarsest_refinement(ordinary, modes));
  const std::string ms = "\\d+\\.\\d{3}";
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\\[quarvel/profile\\]\\[transport_coordinate_quotient\\] modes=5 groups=3 "
                       "macro_transport_groups=1 sparse_tail_groups=2 sparse_tail_atoms=1 "
                       "sparse_tail_default_cells=1 sparse_tail_default_changes=1 "
                       "group_source_class_counts=\\[4,4,2\\] group_mode_counts=\\[2,1,1\\] "
                       "source_class_mode_evaluations=7 raw_state_group_lookups=12 component_build_ms=" +
                       ms + " final_refinement_ms=" + ms + " total_ms=" + ms + "\n")))
      << line;
}

TEST(TransportCoordinateQuotient, BrokenModesStop) {
  const States ordinary{0, 0, 1};
  const Source pairs{table({0, 0, 1}), table({0, 2})};
  const struct {
    const char* name;
    std::vector<TransportMode> modes;
    std::string stop;
  } cases[] = {
      {"no modes", {}, "transport coordinate quotient needs the ordinary mode"},
      {"other domain", with_ordinary(ordinary, {table_mode({0, 1})}),
       "assertion `left == right` failed: transport mode state domain must match ordinary state quotient\n"
       "  left: 2\n right: 3"},
      {"override outside the source quotient", with_ordinary(ordinary, {mode(quotient_map(pairs, {{0, 2}}))}),
       "TI transport deviation must stay within its source quotient"},
      {"short target table", with_ordinary(ordinary, {mode(chain_map(pairs, table({0}), table({0})))}),
       "assertion `left == right` failed: macro transport target table must cover every source class\n"
       "  left: 1\n right: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_message([&] { build_transport_coordinate_quotient(ordinary, c.modes); }), c.stop) << c.name;
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
