/*
 * Checks how parse table rows store, order and compare their actions. The map behind a sparse row
 * is driven from its list form into its hash form, and its iteration order is held against a slot
 * model written here, because saved rows follow that order. Later tests read default rows through
 * `row_action`, turn rows into advance bit sets, renumber the states inside actions, and convert
 * sparse rows to default rows. The random sequences start from fixed seeds, so a failing step
 * comes up again on the next run.
 */
#include "compiler/glr/table/table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "compiler/glr/table/default_action_rows.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;

TEST(SmallRowMapTest, ListFormUpToEightThenHashFormForever) {
  ActionMap map;
  // An empty result means the key was new. The keys 0, 3, ..., 21 fill the list to its limit of
  // eight.
  for (std::uint32_t t = 0; t < 8; ++t) EXPECT_FALSE(action_map_insert(map, t * 3, shift_to(t)).has_value());
  EXPECT_FALSE(map.is_hash_form());
  // Replacing a key of a full list keeps the list form.
  EXPECT_EQ(action_map_insert(map, 6, shift_to(99)), shift_to(2));
  EXPECT_FALSE(map.is_hash_form());
  // Key 6 still comes third: replacing its action did not move the entry.
  std::vector<std::uint32_t> order;
  map.for_each([&](std::uint32_t t, const Action&) { order.push_back(t); });
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 3, 6, 9, 12, 15, 18, 21}));

  // The ninth distinct key is the one that forces the hash form.
  action_map_insert(map, END_OF_INPUT, accept());
  EXPECT_TRUE(map.is_hash_form());
  EXPECT_EQ(map.size(), 9u);
  for (std::uint32_t t = 0; t < 8; ++t) ASSERT_NE(map.find(t * 3), nullptr);
  EXPECT_EQ(*map.find(6), shift_to(99));
  EXPECT_EQ(*map.find(END_OF_INPUT), accept());
  EXPECT_EQ(map.find(1), nullptr);
  // Growth keeps every entry findable.
  for (std::uint32_t t = 100; t < 400; ++t) action_map_insert(map, t, reduce_by(t, 1));
  // The nine earlier entries plus 300 new keys, none of which was present before.
  EXPECT_EQ(map.size(), 309u);
  for (std::uint32_t t = 100; t < 400; ++t) ASSERT_EQ(*map.find(t), reduce_by(t, 1));
  // In the hash form too, a replacement hands back the old action and leaves the count alone.
  EXPECT_EQ(action_map_insert(map, 150, accept()), reduce_by(150, 1));
  EXPECT_EQ(map.size(), 309u);
}

// The documented hash form, slot by slot: linear probing from the key's
// home over 32 slots at first, doubled when more than half full by placing
// the keys again in old slot order, removals shifting the probe run back.
// The iteration order (the saved order of a row) must be this model's.
class SlotModel {
 public:
  // A key already present changes nothing, as replacing an action does not move its entry. The
  // loop has no end condition of its own: growth keeps at least half of the slots free, so it must
  // meet the key or a free slot.
  void insert(std::uint32_t key) {
    // This also holds once removals have emptied a grown model, which then starts again at 32
    // slots and not at its last size.
    if (keys_.empty()) slots_.assign(32, std::nullopt);
    for (std::size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return;
      if (slots_[i]) continue;
      slots_[i] = key;
      keys_.push_back(key);
      // The new key is already counted: 16 keys fit in 32 slots, and the 17th gives 34 > 32 and
      // doubles them to 64.
      if (keys_.size() * 2 > slots_.size()) {
        std::vector<std::optional<std::uint32_t>> old = std::move(slots_);
        slots_.assign(old.size() * 2, std::nullopt);
        for (const auto& k : old) {
          if (!k) continue;
          // `home` masks with the current size, so this must run after `slots_` was doubled; a key
          // may get another home than before.
          std::size_t j = home(*k);
          while (slots_[j]) j = (j + 1) & (slots_.size() - 1);
          slots_[j] = k;
        }
      }
      return;
    }
  }
  // Needs an earlier insert, because with no slots at all the mask would wrap round. An absent key
  // is left as a no-op, and the slot count never shrinks here.
  void remove(std::uint32_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = home(key);
    while (slots_[hole] && slots_[hole] != key) hole = (hole + 1) & mask;
    if (!slots_[hole]) return;
    std::erase(keys_, key);
    slots_[hole].reset();
    // The rest of the run up to the next free slot has to be looked at. A key that was once pushed
    // past the hole would otherwise be cut off, since probing stops at a free slot.
    for (std::size_t next = (hole + 1) & mask; slots_[next]; next = (next + 1) & mask) {
      const std::size_t h = home(*slots_[next]);
      // A key stays if its home lies after the hole and up to its own slot, counted round the end.
      // With the hole at 30 and `next` at 1, a key with home 31 stays, while one with home 30
      // moves back into the hole.
      if (hole <= next ? (hole < h && h <= next) : (hole < h || h <= next)) continue;
      slots_[hole] = slots_[next];
      slots_[next].reset();
      hole = next;
    }
  }
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> out;
    for (const auto& k : slots_)
      if (k) out.push_back(*k);
    return out;
  }

 private:
  std::size_t home(std::uint32_t key) const {
    // The slot count is a power of two, 32 or a doubling of it, so the mask works as a remainder.
    return static_cast<std::size_t>(platform::hash_word(key) >> 32) & (slots_.size() - 1);
  }
  std::vector<std::optional<std::uint32_t>> slots_;
  // The same keys as in `slots_`; only their number and whether there are any is used, not their
  // order.
  std::vector<std::uint32_t> keys_;
};

// Applies one random sequence of inserts and removals to the map and to the model, and compares
// the whole order after each step spent in the hash form.
TEST(SmallRowMapTest, HashFormIteratesInTheSlotOrderOfItsModel) {
  std::mt19937 rng(56);
  for (int round = 0; round < 40; ++round) {
    // Of every eight rounds, 2 and 3 reserve 1500 entries, 6 and 7 reserve 4, and the others
    // reserve nothing.
    ActionMap map;
    // Room taken ahead, as a row builder takes it, changes no order.
    if (round % 4 >= 2) map.reserve(round % 8 >= 6 ? 4 : 1500);
    SlotModel model;
    std::vector<std::uint32_t> listed;  // the list form's keys, in order
    // Small key ranges collide and repeat; large ones grow the slots.
    const std::uint32_t range = round % 2 == 0 ? 64 : 5000;
    for (int step = 0; step < 1500; ++step) {
      const auto key = static_cast<std::uint32_t>(rng() % range);
      // The key is drawn without looking, so removals of absent keys are covered as well.
      if (map.is_hash_form() && rng() % 3 == 0) {
        map.remove(key);
        model.remove(key);
        ASSERT_EQ(map.find(key), nullptr);
      } else {
        // Read before the insert, because that insert may be the one that changes the form.
        const bool was_hash = map.is_hash_form();
        action_map_insert(map, key, reduce_by(key, static_cast<std::uint32_t>(step % 4)));
        if (was_hash) {
          model.insert(key);
        } else if (map.is_hash_form()) {
          // The change of form places the listed entries in list order and the new key last;
          // another order could settle collisions differently.
          for (std::uint32_t k : listed) model.insert(k);
          model.insert(key);
        } else if (std::find(listed.begin(), listed.end(), key) == listed.end()) {
          listed.push_back(key);
        }
      }
      if (!map.is_hash_form()) continue;
      std::vector<std::uint32_t> order;
      map.for_each([&](std::uint32_t k, const Action& a) {
        order.push_back(k);
        // A failed assertion here leaves only the lambda, so the walk goes on to the next entry.
        ASSERT_EQ(a, *map.find(k));
      });
      ASSERT_EQ(order, model.order()) << "round " << round << " step " << step;
    }
  }
}

// Copies the entries out, so that one comparison of two vectors covers keys, actions and order
// together.
std::vector<std::pair<std::uint32_t, Action>> entries_in_order(const ActionMap& map) {
  std::vector<std::pair<std::uint32_t, Action>> out;
  map.for_each([&](std::uint32_t k, const Action& a) { out.emplace_back(k, a); });
  return out;
}

// The builders' shortcuts against plain inserts: a known-absent key goes
// where `insert` puts it, and a settled map is the map rebuilt by inserting
// its entries in iteration order (as renumbering used to rebuild rows),
// whatever removals left behind.
TEST(SmallRowMapTest, AbsentInsertsAndSettlingMatchPlainInserts) {
  std::mt19937 rng(83);
  // The sizes sit on both sides of the two limits: 8 and 9 for the change of form, 16 and 17 for
  // the first doubling of the slots.
  for (const std::uint32_t size : {0u, 5u, 8u, 9u, 16u, 17u, 40u, 300u}) {
    for (const std::uint32_t range : {64u, 100000u}) {
      // Only 64 distinct keys exist in the small range, so asking for 300 would keep the loop
      // below running forever.
      if (size > range) continue;
      ActionMap inserted;
      ActionMap absent;
      while (inserted.size() < size) {
        const auto key = static_cast<std::uint32_t>(rng() % range);
        // `insert_absent` relies on the key not being there, so repeated draws are skipped for
        // both maps.
        if (inserted.find(key)) continue;
        action_map_insert(inserted, key, reduce_by(key, 1));
        absent.insert_absent(key, reduce_by(key, 1));
      }
      ASSERT_EQ(absent.is_hash_form(), inserted.is_hash_form()) << size;
      ASSERT_EQ(entries_in_order(absent), entries_in_order(inserted)) << size;

      // Removals leave orders (and hash forms of few entries) that a rebuild changes.
      for (std::uint32_t i = 0; i < size / 2; ++i) {
        const auto key = static_cast<std::uint32_t>(rng() % range);
        inserted.remove(key);
        // The neighbouring key may be new or may replace an entry, so the map can grow again after
        // a removal.
        if (rng() % 2) action_map_insert(inserted, key ^ 1, shift_to(key));
      }
      ActionMap rebuilt;
      // The actions are moved out of the copied entries, which leaves `inserted` whole for the
      // settling below.
      for (auto& [key, action] : entries_in_order(inserted)) action_map_insert(rebuilt, key, std::move(action));
      inserted.settle_as_reinserted();
      // Settling may lead back to the list form: a map that held nine entries and lost one is
      // rebuilt from eight.
      ASSERT_EQ(inserted.is_hash_form(), rebuilt.is_hash_form()) << size;
      ASSERT_EQ(entries_in_order(inserted), entries_in_order(rebuilt)) << size;
      for (const auto& [key, action] : entries_in_order(rebuilt)) ASSERT_EQ(*inserted.find(key), action);
    }
  }
}

TEST(ActionRowTest, DefaultRowSemantics) {
  // A default row is a fallback action, its exceptions and its own terminal count, so terminals 0
  // to 3 can be seen here.
  ActionRow::Default def{shift_to(5), {}, 4};
  // An exception without an action hides the terminal instead of falling back.
  exception_map_insert(def.exceptions, 1, std::nullopt);
  exception_map_insert(def.exceptions, 2, reduce_by(0, 1));
  exception_map_insert(def.exceptions, 7, accept());            // beyond num_terminals: never visible
  exception_map_insert(def.exceptions, END_OF_INPUT, accept());  // likewise
  const ActionRow row{def};
  EXPECT_EQ(*row_action(row, 0), shift_to(5));
  EXPECT_EQ(row_action(row, 1), nullptr);
  EXPECT_EQ(*row_action(row, 2), reduce_by(0, 1));
  EXPECT_EQ(*row_action(row, 3), shift_to(5));
  EXPECT_EQ(row_action(row, 7), nullptr);
  EXPECT_EQ(row_action(row, END_OF_INPUT), nullptr);
  std::vector<std::uint32_t> cells;
  for_each_row_action(row, [&](std::uint32_t t, const Action&) { cells.push_back(t); });
  EXPECT_EQ(cells, (std::vector<std::uint32_t>{0, 2, 3}));
  const BitSet advance = advance_row_of(row, 4);
  // One bit for each of the four terminals and a last one for the end of input, which this row
  // leaves unset.
  EXPECT_EQ(advance.len, 5u);
  EXPECT_EQ(advance.members(), (std::vector<std::uint64_t>{0, 2, 3}));
}

TEST(ActionRowTest, AdvanceRowsAndTheirExtension) {
  GLRTable t = table_of(5, {sparse_row({{2, shift_to(1)}, {9, shift_to(1)}, {END_OF_INPUT, accept()}}), sparse_row({})});
  // Terminal 9 lies past the five terminals and is dropped, while the end of input becomes bit 5.
  EXPECT_EQ(bitset_from_u32_set(t.action_rows[0], 5).members(), (std::vector<std::uint64_t>{2, 5}));
  extend_advance_rows(t);
  EXPECT_TRUE(t.advance_rows.empty());  // none to extend
  rebuild_advance_rows(t);
  ASSERT_EQ(t.advance_rows.size(), 2u);
  // Only the row is added and `num_states` stays 2, so the extension has to go by the number of
  // action rows.
  t.action_rows.push_back(sparse_row({{0, accept()}}));
  extend_advance_rows(t);
  ASSERT_EQ(t.advance_rows.size(), 3u);
  EXPECT_EQ(t.advance_rows[2].members(), (std::vector<std::uint64_t>{0}));
}

// Equality is literal: the same reductions in another order make a different action, so code that
// builds splits must keep to one order. Equal actions must also hash alike.
TEST(ActionTest, EqualityFollowsListOrder) {
  const Action split_a{Action::Split{std::nullopt, {{1, 1}, {2, 1}}, false}};
  const Action split_b{Action::Split{std::nullopt, {{2, 1}, {1, 1}}, false}};
  EXPECT_NE(split_a, split_b);
  const Action guarded{Action::GuardedStackShifts{{{{{0, {1, 2}}}, 1, {3}}}}};
  EXPECT_EQ(guarded, (Action{Action::GuardedStackShifts{{{{{0, {1, 2}}}, 1, {3}}}}}));
  EXPECT_EQ(action_hash(guarded), action_hash(Action{Action::GuardedStackShifts{{{{{0, {1, 2}}}, 1, {3}}}}}));
  EXPECT_NE(shift_to(1, false), shift_to(1, true));
}

// The mapping sends states 0 and 1 to class 0, and 2 and 3 to class 1. Pushes {3} and {2} under
// the number 1 both become {1}, so one of them is dropped and the rest is sorted. The guard states
// {3, 2, 0} become {0, 1} in the same way.
TEST(ActionTest, ClassMappingSortsStackShiftsAndGuardStates) {
  const std::vector<std::uint32_t> classes{0, 0, 1, 1};
  const Action shifts{Action::StackShifts{{{1, {3}}, {0, {1}}, {1, {2}}}}};
  EXPECT_EQ(action_to_classes(shifts, classes), (Action{Action::StackShifts{{{0, {0}}, {1, {1}}}}}));
  const Action guarded{Action::GuardedStackShifts{{{{{0, {3, 2, 0}}}, 1, {1}}}}};
  EXPECT_EQ(action_to_classes(guarded, classes), (Action{Action::GuardedStackShifts{{{{{0, {0, 1}}}, 1, {0}}}}}));
  // State 4 has no entry in a mapping of four states, which stops the call instead of giving a
  // wrong class.
  EXPECT_THROW(action_to_classes(shift_to(4), classes), InternalStop);
}

TEST(DefaultActionRowsTest, ConvertsOnlyWhenSmaller) {
  // Gives the first `same` terminals one shared shift and the others a reduction of their own, so
  // that no second action could serve as the fallback.
  const auto row_with = [](std::uint32_t same, std::uint32_t total) {
    ActionRow::Sparse row;
    for (std::uint32_t t = 0; t < total; ++t) action_map_insert(row.map, t, t < same ? shift_to(1) : reduce_by(t, 1));
    return ActionRow{row};
  };
  struct Case {
    const char* name;
    std::uint32_t num_terminals;
    ActionRow row;
    bool converts;
    std::size_t exceptions;
  };
  std::vector<Case> cases;
  cases.push_back({"ten of one", 10, row_with(10, 10), true, 0});
  // Terminals 6 to 9 have no action and must be hidden, so four exceptions stand in for six cells.
  // The next case would need five exceptions for five cells, which saves nothing.
  cases.push_back({"six of one", 10, row_with(6, 6), true, 4});
  cases.push_back({"five of one", 10, row_with(5, 5), false, 0});
  cases.push_back({"four and four", 8, [] {
                     ActionRow::Sparse row;
                     for (std::uint32_t t = 0; t < 8; ++t) action_map_insert(row.map, t, t % 2 ? shift_to(1) : shift_to(2));
                     return ActionRow{row};
                   }(), true, 4});
  // Ten equal cells would convert, but a default row shows nothing at the end of input, so the
  // accept would be lost.
  ActionRow with_end = row_with(10, 10);
  action_map_insert(std::get<ActionRow::Sparse>(with_end.kind).map, END_OF_INPUT, accept());
  cases.push_back({"end of input", 10, with_end, false, 0});
  cases.push_back({"empty", 10, sparse_row({}), false, 0});
  for (const Case& c : cases) {
    GLRTable t = table_of(c.num_terminals, {c.row});
    apply_default_action_rows(t);
    const ActionRow& out = t.action_rows[0];
    EXPECT_EQ(!out.is_sparse(), c.converts) << c.name;
    if (!out.is_sparse()) EXPECT_EQ(std::get<ActionRow::Default>(out.kind).exceptions.size(), c.exceptions) << c.name;
    // Going two terminals past the end shows that the fallback does not leak beyond the row's own
    // terminals.
    for (std::uint32_t term = 0; term < c.num_terminals + 2; ++term) {
      const Action* before = row_action(c.row, term);
      const Action* after = row_action(out, term);
      ASSERT_EQ(before == nullptr, after == nullptr) << c.name << " " << term;
      if (before) EXPECT_EQ(*before, *after) << c.name << " " << term;
    }
    EXPECT_EQ(row_action(c.row, END_OF_INPUT) == nullptr, row_action(out, END_OF_INPUT) == nullptr);
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
