/*
 * Exercises small helpers for grouping terminals, flattening composed coordinate maps, table
 * lookups and memoised weight unions, then the lazily filled support cells of a terminal
 * characterization. The helper tests use hand-written inputs and also pin what happens on a
 * missing entry or an index past the end. The support tests follow a fixed order: characterize the
 * terminals, prepare the cells, then ask for one. A filled cell is shared by later callers, so two
 * tests race eight threads on one cell to show that a single stored result serves them all.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "ds/weight_fixtures.hpp"
#include "ds/weight_union.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "platform/errors.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using ds::testing::ids;
using ds::testing::w;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

TEST(TiSharedRoutines, GroupsAndCones) {
  // Groups with fewer than two terminals are dropped, the empty one included. The survivors keep
  // the ascending order of the set, whichever set type holds them.
  EXPECT_TRUE(keep_groups_of_two_or_more(std::set<TerminalGroup>{{1}, {2}, {}}).empty());
  EXPECT_EQ(keep_groups_of_two_or_more(std::set<TerminalGroup>{{4, 5}, {1}, {0, 2, 3}}),
            (std::vector<TerminalGroup>{{0, 2, 3}, {4, 5}}));
  EXPECT_EQ(keep_groups_of_two_or_more(absl::btree_set<TerminalGroup>{{4, 5}, {1}, {0, 2, 3}}),
            (std::vector<TerminalGroup>{{0, 2, 3}, {4, 5}}));

  // The cache is indexed by terminal. Slot 1 holds no cone at all, while slot 2 holds a cached
  // cone that is empty, and the two must not be confused.
  const TerminalConeCache cache{TerminalCone{7, 9}, std::nullopt, TerminalCone{}};
  // Cones come back in the order asked for, so {2, 0} gives the empty cone first.
  const auto cones = collect_cached_terminal_cones(U32s{2, 0}, cache);
  ASSERT_TRUE(cones);
  EXPECT_EQ(*cones, (std::vector<TerminalCone>{TerminalCone{}, TerminalCone{7, 9}}));
  // One uncached terminal voids the whole answer. The expecting variant below stops in that case
  // instead of returning nothing.
  EXPECT_FALSE(collect_cached_terminal_cones(U32s{0, 1, 2}, cache));
  EXPECT_EQ(stop_message([&] { expect_cached_terminal_cones(U32s{1}, cache); }),
            "petal batch terminal cone cached during grouping");
  EXPECT_NE(stop_message([&] { collect_cached_terminal_cones(U32s{3}, cache); }).find("index out of bounds"),
            std::string::npos);
}

TEST(TiSharedRoutines, ChainLeavesInApplicationOrder) {
  const auto direct = [](U32s table) {
    return std::make_shared<const ScannerCoordinateMap>(
        ScannerCoordinateMap{DirectCoordinates{std::make_shared<const U32s>(std::move(table))}});
  };
  // The second argument of a composition is applied first. For x = 0, first gives 1, second maps 1
  // to 0, and third maps 0 to 2.
  const ScannerCoordinateMapRef first = direct({1, 2, 0}), second = direct({0, 0, 1}), third = direct({2, 1, 0});
  // third(second(first(x))), built both ways round.
  const ScannerCoordinateMapRef left =
      compose_scanner_coordinates(third, compose_scanner_coordinates(second, first));
  const ScannerCoordinateMapRef right =
      compose_scanner_coordinates(compose_scanner_coordinates(third, second), first);
  for (const ScannerCoordinateMapRef& chain : {left, right}) {
    std::vector<ScannerCoordinateMapRef> leaves;
    compose_chain_leaves(chain, leaves);
    EXPECT_EQ(leaves, (std::vector<ScannerCoordinateMapRef>{first, second, third}));
  }
  // A map that is not a composition is its own single leaf. Leaves are appended, so what the list
  // already holds stays in front.
  std::vector<ScannerCoordinateMapRef> leaves{third};
  compose_chain_leaves(first, leaves);
  EXPECT_EQ(leaves, (std::vector<ScannerCoordinateMapRef>{third, first}));
}

TEST(TiSharedRoutines, ListsAndTables) {
  // Row 1 alone qualifies: rows 0, 2 and 4 hold no two differing values, and row 3 does but is
  // masked out.
  const std::vector<U32s> rows{{1, 1}, {1, 2}, {}, {3, 3, 4}, {5}};
  const auto picked = non_uniform_unmasked_rows(rows, std::vector<std::uint8_t>{0, 0, 0, 1, 0});
  ASSERT_EQ(picked.size(), 1u);
  // The result points into the given rows, so they must outlive it.
  EXPECT_EQ(picked[0], &rows[1]);
  EXPECT_NE(stop_message([&] { non_uniform_unmasked_rows(rows, std::vector<std::uint8_t>{0, 0}); })
                .find("index out of bounds"),
            std::string::npos);

  const U32s table{10, 11, 12};
  EXPECT_EQ(gather_u32(U32s{2, 0, 2}, table), (U32s{12, 10, 12}));
  EXPECT_NE(stop_message([&] { gather_u32(U32s{3}, table); }).find("the len is 3 but the index is 3"),
            std::string::npos);

  const U64s values{100, 101, 102, 103};
  const std::vector<SparseOverrides> lists{{}, {{1, 3}, {2, 0}}, {{0, 2}}};
  // There is one result per override list. Key 1 is redirected to 3 by the middle list, giving
  // 103; the other lists do not name it, so it reads its own slot, 101.
  EXPECT_EQ(sparse_override_lookup(lists, 1, values), (U64s{101, 103, 101}));
  EXPECT_EQ(sparse_override_lookup(lists, 2, values), (U64s{102, 100, 102}));
  // No list redirects key 4, so it is used as an index itself and runs past the four values.
  EXPECT_NE(stop_message([&] { sparse_override_lookup(lists, 4, values); }).find("index out of bounds"),
            std::string::npos);

  const std::vector<U64s> sorted{{1, 3, 5}, {}, {2, 3}};
  EXPECT_EQ(sorted_set_difference(sorted, U64s{}), sorted);
  // A set that loses all its elements stays in the result as an empty set, so positions still
  // match the input.
  EXPECT_EQ(sorted_set_difference(std::vector<U64s>{{1, 3, 5}}, U64s{1, 3, 5}), std::vector<U64s>{{}});
  EXPECT_EQ(sorted_set_difference(sorted, U64s{3, 4}), (std::vector<U64s>{{1, 5}, {}, {2}}));

  // Positions count from the given base, and a repeated value keeps its last one: 7 sits at 0 and
  // 2, so it maps to 10 + 2 = 12.
  const auto index = position_index(U32s{7, 8, 7}, 10);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(7), 12u);
  EXPECT_EQ(index.at(8), 11u);
}

TEST(TiSharedRoutines, UnionsMemoisedByKey) {
  const ds::Weight a = w({{0, 0, ids({1})}}), b = w({{0, 1, ids({2})}}), c = w({{5, 5, ids({3})}});
  const std::vector<std::vector<ds::Weight>> items{{a, b}, {c}, {a}, {b}};
  WeightUnionByKeyMemo memo;
  // The outer index is the one passed to the call, the next is the item. An empty key list, as at
  // index 0, turns the memo off and each item gets its own union.
  const std::vector<std::vector<std::vector<std::uint64_t>>> keys{{}, {{1}, {}, {1}, {2}}};
  const std::vector<ds::Weight> plain = union_weights_memoised_by_key(items, 0, keys, memo);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0], ds::union_weights(items[0]));
  EXPECT_EQ(plain[1], c);
  EXPECT_TRUE(memo.empty());
  // Item 2 shares item 0's key, so it receives item 0's union; an empty key gives EMPTY.
  const std::vector<ds::Weight> keyed = union_weights_memoised_by_key(items, 1, keys, memo);
  EXPECT_EQ(keyed[0], ds::union_weights(items[0]));
  EXPECT_TRUE(ds::weight_is_empty(keyed[1]));
  EXPECT_EQ(keyed[2], keyed[0]);
  EXPECT_EQ(keyed[3], b);
  // Just the keys {1} and {2} are stored; the empty key leaves no entry. Since a hit returns the
  // stored union unseen, as item 2 shows by getting a and b though it holds a alone, callers must
  // give equal keys only to items with equal unions.
  EXPECT_EQ(memo.size(), 2u);
}

TEST(TiSharedRoutines, SupportCellNeedsTheQuotient) {
  // 0 -a-> 1 (terminal 0 final and future), 0 -b-> 2 (terminal 0 final).
  const DFA lexer = lexer_of(3, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{}, {0}, {0}}, {{}, {0}, {}}});
  const TiContext context = context_of(lexer, "ab");
  // Both preparation steps are left out at first, so that each stop names the step that is still
  // due.
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1, 1}, context);
  EXPECT_EQ(stop_message([&] { compute_support_cell(ch, 0); }), "support quotient pre-built");
  build_support_quotient(ch);
  EXPECT_EQ(stop_message([&] { compute_support_cell(ch, 0); }), "terminal quotient output supports initialized");
  prepare_support_cells(ch);
  EXPECT_EQ(stop_message([&] { compute_support_cell(ch, 3); }), "index out of bounds: the len is 3 but the index is 3");
  const TerminalQuotientSupport& cell = compute_support_cell(ch, 0);
  const std::uint32_t root = (*ch.reusable_support_quotient->class_of_configuration)[0];
  EXPECT_EQ(cell, (TerminalQuotientSupport{{root, SUPPORT_FINAL | SUPPORT_FUTURE}}));
  EXPECT_EQ(&compute_support_cell(ch, 0), &cell);  // kept, not recomputed
}

TEST(TiSharedRoutines, RacingThreadsFillOneSupportCellOnce) {
  const DFA lexer = lexer_of(3, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{}, {0}, {0}}, {{}, {0}, {}}});
  const TiContext context = context_of(lexer, "ab");
  for (int trial = 0; trial < 20; ++trial) {
    TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1, 1}, context);
    // This also builds the support quotient when it is not there yet, so no separate build call is
    // needed. It has to run before the threads start, because they see the characterization as
    // const.
    prepare_support_cells(ch);
    const TiCharacterization& shared = ch;
    // Each thread counts itself down and waits for zero, so the eight requests begin as close
    // together as possible. A fresh characterization per trial gives every trial an empty cell to
    // race for.
    std::atomic<int> waiting{8};
    std::array<const TerminalQuotientSupport*, 8> seen{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        // Each thread writes its own slot, and the slots are read only after the joins, so the
        // array needs no lock.
        seen[i] = &compute_support_cell(shared, 0);
      });
    }
    for (std::thread& t : threads) t.join();
    // One fill: every thread got the very same stored list, and it is the
    // list a single-threaded fill gives.
    for (const TerminalQuotientSupport* s : seen) EXPECT_EQ(s, seen[0]) << "trial " << trial;
    const std::uint32_t root = (*ch.reusable_support_quotient->class_of_configuration)[0];
    EXPECT_EQ(*seen[0], (TerminalQuotientSupport{{root, SUPPORT_FINAL | SUPPORT_FUTURE}}));
    // Filling is per terminal: asking for 0 leaves the cell of 1 empty.
    EXPECT_TRUE((*ch.terminal_quotient_supports)[0]);
    EXPECT_FALSE((*ch.terminal_quotient_supports)[1]);
  }
}

TEST(TiSharedRoutines, SupportCellFillIsOnceEvenUnderRace) {
  // The cell runs its fill exactly once however many threads ask; a fill
  // that stops leaves it empty for the next asker.
  SupportCell cell;
  EXPECT_EQ(stop_message([&] { (void)*cell; }), "terminal support initialized");
  EXPECT_EQ(stop_message([&] { cell.get_or_fill([]() -> TerminalQuotientSupport { internal_stop("fill failed"); }); }),
            "fill failed");
  EXPECT_FALSE(cell);
  std::atomic<int> fills{0}, waiting{8};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      cell.get_or_fill([&] {
        fills.fetch_add(1);
        // The pause keeps the first fill running long enough for other threads to arrive while it
        // is still under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return TerminalQuotientSupport{{7, SUPPORT_FINAL}};
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fills.load(), 1);
  EXPECT_EQ(*cell, (TerminalQuotientSupport{{7, SUPPORT_FINAL}}));
  // A copy owns its own list: equal contents at a different address.
  const SupportCell copy = cell;
  EXPECT_EQ(*copy, *cell);
  EXPECT_NE(&*copy, &*cell);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
