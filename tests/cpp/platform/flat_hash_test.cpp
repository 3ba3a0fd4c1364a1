// Every allocation a growing table makes (its backing blocks and the copies of
// its elements) is made to fail in turn; each time the table must come out
// with its old elements, usable and destructible.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/flat_hash.hpp"

namespace quarvel::platform {
namespace {

using flat_hash_detail::allocation_failure_countdown;

// An element that owns heap memory, and whose copy is one of the injected
// failure points, like a copied vector would be.
struct Payload {
  std::vector<std::uint32_t> words;

  explicit Payload(std::uint32_t v = 0) : words{v, v + 1} {}
  Payload(const Payload& other) : words((flat_hash_detail::fail_if_injected(), other.words)) {}
  Payload(Payload&&) noexcept = default;
  Payload& operator=(const Payload&) = default;
  Payload& operator=(Payload&&) noexcept = default;
  bool operator==(const Payload&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const Payload& p) {
    return H::combine(std::move(h), p.words);
  }
};

using Map = FlatHashMap<std::uint32_t, Payload>;
using Set = FlatHashSet<Payload>;

std::uint32_t key_of(const Map::value_type& entry) { return entry.first; }
std::uint32_t key_of(const Payload& element) { return element.words[0]; }
bool holds(const Map& m, std::uint32_t k) { return m.contains(k) && m.at(k) == Payload(k); }
bool holds(const Set& s, std::uint32_t k) { return s.contains(Payload(k)); }
void put(Map& m, std::uint32_t k) { m.try_emplace(k, Payload(k)); }
void put(Set& s, std::uint32_t k) { s.insert(Payload(k)); }
void drop(Map& m, std::uint32_t k) { m.erase(k); }
void drop(Set& s, std::uint32_t k) { s.erase(Payload(k)); }

// The table holds every key it held before the failed step, at most `extra`
// keys of the step, nothing else, and agrees with its own iteration.
template <class Table>
void expect_intact(const Table& table, const std::vector<std::uint32_t>& before, std::size_t extra) {
  for (std::uint32_t k : before) ASSERT_TRUE(holds(table, k)) << k;
  std::size_t seen = 0;
  for (const auto& entry : table) {
    ASSERT_TRUE(holds(table, key_of(entry)));
    ++seen;
  }
  EXPECT_EQ(seen, table.size());
  EXPECT_LE(table.size(), before.size() + extra);
}

template <class Table>
struct GrowCase {
  const char* name;
  std::uint32_t erased;  // keys erased before growing, leaving tombstones
  std::size_t extra;     // keys one step may add
  std::function<void(Table&, std::uint32_t)> step;
};

// For countdown 1, 2, ... the n-th allocation of the growth fails, until a
// growth runs to its end without reaching the failure.
template <class Table>
void grow_until_injected_failure(const GrowCase<Table>& c) {
  SCOPED_TRACE(c.name);
  std::size_t failures = 0;
  for (std::size_t countdown = 1;; ++countdown) {
    Table table;
    std::vector<std::uint32_t> present;
    for (std::uint32_t k = 0; k < 40; ++k) put(table, k);
    for (std::uint32_t k = 0; k < 40; ++k) (k < c.erased ? drop(table, k) : present.push_back(k));
    bool failed = false;
    allocation_failure_countdown = countdown;
    try {
      for (std::uint32_t k = 100; k < 260; k += static_cast<std::uint32_t>(c.extra)) {
        c.step(table, k);
        for (std::uint32_t i = 0; i < c.extra; ++i) present.push_back(k + i);
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocation_failure_countdown = 0;
    expect_intact(table, present, failed ? c.extra : 0);
    for (std::uint32_t k = 1000; k < 1100; ++k) put(table, k);
    for (std::uint32_t k = 1000; k < 1100; ++k) ASSERT_TRUE(holds(table, k));
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

TEST(FlatHashTest, MapGrowthThatFailsLeavesTheMapIntact) {
  const std::vector<GrowCase<Map>> cases = {
      {"try_emplace", 0, 1, [](Map& m, std::uint32_t k) { m.try_emplace(k, Payload(k)); }},
      {"try_emplace after erases", 30, 1, [](Map& m, std::uint32_t k) { m.try_emplace(k, Payload(k)); }},
      {"emplace of a copy", 12, 1,
       [](Map& m, std::uint32_t k) {
         const Payload p(k);
         m.emplace(k, p);
       }},
      {"insert of a copied pair", 0, 1,
       [](Map& m, std::uint32_t k) {
         const std::pair<const std::uint32_t, Payload> entry(k, Payload(k));
         m.insert(entry);
       }},
      {"operator[]", 25, 1, [](Map& m, std::uint32_t k) { m[k] = Payload(k); }},
      {"insert_or_assign of a copy", 0, 1,
       [](Map& m, std::uint32_t k) {
         const Payload p(k);
         m.insert_or_assign(k, p);
       }},
      {"reserve then insert", 20, 1,
       [](Map& m, std::uint32_t k) {
         if (k % 32 == 4) m.reserve(m.size() * 3);
         m.try_emplace(k, Payload(k));
       }},
      {"rehash then insert", 0, 1,
       [](Map& m, std::uint32_t k) {
         if (k % 32 == 4) m.rehash(m.capacity() * 2 + 1);
         m.try_emplace(k, Payload(k));
       }},
      {"range insert", 10, 8,
       [](Map& m, std::uint32_t k) {
         std::vector<std::pair<const std::uint32_t, Payload>> batch;
         for (std::uint32_t i = 0; i < 8; ++i) batch.emplace_back(k + i, Payload(k + i));
         m.insert(batch.begin(), batch.end());
       }},
      {"copy construction and assignment", 0, 1,
       [](Map& m, std::uint32_t k) {
         m.try_emplace(k, Payload(k));
         if (k % 40 != 0) return;
         Map copy(m);
         m = copy;
       }},
  };
  for (const auto& c : cases) grow_until_injected_failure(c);
}

TEST(FlatHashTest, SetGrowthThatFailsLeavesTheSetIntact) {
  const std::vector<GrowCase<Set>> cases = {
      {"insert of a copy", 0, 1,
       [](Set& s, std::uint32_t k) {
         const Payload p(k);
         s.insert(p);
       }},
      {"emplace of a copy after erases", 30, 1,
       [](Set& s, std::uint32_t k) {
         const Payload p(k);
         s.emplace(p);
       }},
      {"reserve then insert", 0, 1,
       [](Set& s, std::uint32_t k) {
         if (k % 32 == 4) s.reserve(s.size() * 3);
         s.insert(Payload(k));
       }},
      {"range construction and merge", 5, 8,
       [](Set& s, std::uint32_t k) {
         std::vector<Payload> batch;
         for (std::uint32_t i = 0; i < 8; ++i) batch.emplace_back(k + i);
         Set more(batch.begin(), batch.end());
         s.merge(more);
       }},
  };
  for (const auto& c : cases) grow_until_injected_failure(c);
}

}  // namespace
}  // namespace quarvel::platform
