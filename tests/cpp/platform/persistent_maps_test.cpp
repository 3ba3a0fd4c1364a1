/*
 * Runs random edits on the persistent maps and on a std::map model side by side, then compares
 * contents. Copies of a map taken during the run must keep their contents while the original goes
 * on changing. The hash map is tested with a colliding hash and with a keyed one, the ordered map
 * also for its visiting order, and the keyed hash for depending on its keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/hash.hpp"
#include "platform/keyed_hash.hpp"
#include "platform/persistent_hash_map.hpp"
#include "platform/persistent_ordered_map.hpp"

namespace quarvel::platform {
namespace {

// A hash with few distinct values forces deep tries and full-hash collisions.
struct CollidingHash {
  // Multiples of 3 share the hash 7, which is 67 of the 200 keys used below. The rest collide by
  // remainder: 1 and 83 both hash as 1.
  std::uint64_t operator()(std::uint32_t k) const { return k % 3 == 0 ? 7 : hash_word(k % 41); }
};

template <typename Map>
std::map<std::uint32_t, int> contents(const Map& m) {
  std::map<std::uint32_t, int> out;
  // emplace reports false for a key already present, so a map that visits a key twice fails here.
  // Sorting into std::map makes the visiting order irrelevant.
  m.for_each([&](const std::uint32_t& k, const int& v) { EXPECT_TRUE(out.emplace(k, v).second); });
  return out;
}

TEST(PersistentHashMapTest, MatchesAModelAndKeepsOldVersions) {
  for (int variant = 0; variant < 2; ++variant) {
    std::mt19937 rng(5 + variant);
    PersistentHashMap<std::uint32_t, int, CollidingHash> map;
    PersistentHashMap<std::uint32_t, int, KeyedU32Hash> keyed(KeyedU32Hash{KeyedHashKeys::fresh()});
    std::map<std::uint32_t, int> model;
    std::vector<std::pair<PersistentHashMap<std::uint32_t, int, CollidingHash>, std::map<std::uint32_t, int>>> versions;
    for (int step = 0; step < 3000; ++step) {
      std::uint32_t k = rng() % 200;
      if (rng() % 4 == 0) {
        auto old = map.erase(k);
        keyed.erase(k);
        // model.erase returns the number of keys removed, so this compares presence before the
        // erase and performs the model's erase as well.
        EXPECT_EQ(old.has_value(), model.erase(k) == 1);
      } else {
        int v = static_cast<int>(rng() % 1000);
        auto old = map.insert(k, v);
        keyed.insert(k, v);
        // The lookup has to come before model[k] = v, which would overwrite the value that insert
        // should hand back.
        auto it = model.find(k);
        EXPECT_EQ(old.has_value(), it != model.end());
        if (it != model.end()) EXPECT_EQ(*old, it->second);
        model[k] = v;
      }
      // The copy is taken before the in-place edit below. At steps 0 and 2100 both happen, so an
      // edit through find_mut that reached shared nodes would change the saved version.
      if (step % 300 == 0) versions.emplace_back(map, model);
      if (step % 7 == 0) {
        // find_mut gives null for an absent key, for instance one erased earlier in this step.
        if (int* p = map.find_mut(k)) *p += 1;
        if (model.count(k)) model[k] += 1;
        if (int* q = keyed.find_mut(k)) *q += 1;
      }
    }
    EXPECT_EQ(map.size(), model.size());
    EXPECT_EQ(contents(map), model);
    EXPECT_EQ(contents(keyed), model);
    for (auto& [old_map, old_model] : versions) EXPECT_EQ(contents(old_map), old_model);
  }
}

TEST(PersistentOrderedMapTest, AscendingAndPersistent) {
  std::mt19937 rng(3);
  PersistentOrderedMap<std::uint32_t, int> map;
  std::map<std::uint32_t, int> model;
  auto snapshot = map;
  for (int step = 0; step < 2000; ++step) {
    std::uint32_t k = rng() % 500;
    // The value is the step number, so it tells when an entry was last written.
    int v = static_cast<int>(step);
    auto old = map.insert(k, v);
    EXPECT_EQ(old.has_value(), model.count(k) == 1);
    model[k] = v;
    if (step == 1000) snapshot = map;
  }
  std::vector<std::pair<std::uint32_t, int>> seen;
  map.for_each([&](const std::uint32_t& k, const int& v) { seen.emplace_back(k, v); });
  // std::map iterates in ascending key order, so comparing sequences checks the order as well as
  // the contents.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, int>>(model.begin(), model.end())));
  EXPECT_EQ(map.size(), model.size());
  EXPECT_FALSE(snapshot.same_root(map));
  std::size_t n = 0;
  // The snapshot includes step 1000 and nothing later; a larger value would mean that a later
  // insert leaked into it.
  snapshot.for_each([&](const std::uint32_t&, const int& v) { EXPECT_LE(v, 1000); ++n; });
  EXPECT_EQ(n, snapshot.size());
}

TEST(KeyedHashTest, FreshKeysDiffer) {
  KeyedHashKeys a = KeyedHashKeys::fresh(), b = KeyedHashKeys::fresh();
  EXPECT_NE(siphash13_u64(a, 42, 4), siphash13_u64(b, 42, 4));
  EXPECT_EQ(siphash13_u64(a, 42, 4), siphash13_u64(a, 42, 4));
}

}  // namespace
}  // namespace quarvel::platform
