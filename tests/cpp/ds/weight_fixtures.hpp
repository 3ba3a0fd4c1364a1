// Small builders for token-set and weight tests, and the naive dense model
// (TSID -> set of token ids) that the property tests compare against.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "ds/token_set.hpp"
#include "ds/weight.hpp"

namespace quarvel::ds::testing {

inline TokenSet ts(std::initializer_list<TokenRange> ranges) {
  return intern_token_set(RangeSet::from_ranges(std::vector<TokenRange>(ranges)));
}
inline TokenSet ids(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint32_t> v(values);
  return intern_token_set(RangeSet::from_ids(v));
}

struct TsidRun {
  std::uint32_t lo;
  std::uint32_t hi;
  TokenSet tokens;
};
inline Weight w(std::initializer_list<TsidRun> runs) {
  WeightBuilder b;
  for (const TsidRun& r : runs) b.push(r.lo, r.hi, r.tokens);
  return b.finish();
}

using Model = std::map<std::uint32_t, std::set<std::uint32_t>>;

inline Model model_of(const Weight& weight) {
  Model m;
  for (const WeightEntry& e : weight->entries())
    for (std::uint64_t t = e.start; t <= e.end; ++t)
      for (const TokenRange& r : e.tokens->ranges())
        for (std::uint64_t k = r.start; k <= r.end; ++k) m[static_cast<std::uint32_t>(t)].insert(static_cast<std::uint32_t>(k));
  return m;
}

inline Weight weight_of(const Model& m) {
  std::vector<TsidTokenSet> pairs;
  for (const auto& [tsid, tokens] : m) {
    std::vector<std::uint32_t> v(tokens.begin(), tokens.end());
    pairs.emplace_back(tsid, intern_token_set(RangeSet::from_ids(v)));
  }
  return weight_from_tsid_token_sets(pairs);
}

// TSIDs and tokens drawn from a small low range and the top of the u32
// range, so that ends at 4294967295 are common.
class RandomWeights {
 public:
  explicit RandomWeights(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t value() {
    std::uint32_t v = rng_() % 12;
    return v < 9 ? v : MAX_U32 - (v - 9);
  }
  Model model() {
    Model m;
    int tsids = static_cast<int>(rng_() % 6);
    for (int i = 0; i < tsids; ++i) {
      std::uint32_t t = value();
      // Neighbouring TSIDs often share a set, to exercise run merging.
      int n = static_cast<int>(rng_() % 4) + 1;
      std::set<std::uint32_t> tokens;
      for (int k = 0; k < n; ++k) tokens.insert(value());
      m[t] = tokens;
      if (rng_() % 2 && t != MAX_U32) m[t + 1] = tokens;
    }
    return m;
  }
  Weight weight() { return weight_of(model()); }

 private:
  std::mt19937 rng_;
};

}  // namespace quarvel::ds::testing
