// Naive reference semantics of the weighted automata, for differential tests.
//
// Weights live in a small universe (TSIDs 0..3 x tokens 0..3) and are modelled
// as 16-bit masks, bit 4 * tsid + token; FULL is the whole universe. The weight
// of a word is computed by brute force over the paths (a closure-based sweep
// that sums path products state by state), so it shares no code with the
// algorithms under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "automata/language_oracle.hpp"
#include "ds/weight.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::testing {

// Sets an environment variable for one scope (the settings of these
// algorithms are read on every call).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The display text of the ConstraintError an action throws, "" when none.
inline std::string error_of(auto&& action) {
  try {
    action();
  } catch (const ConstraintError& e) {
    return e.display();
  }
  return "";
}

using Mask = std::uint16_t;
inline constexpr Mask UNIVERSE = 0xFFFF;

inline ds::Weight weight_of_mask(Mask m) {
  if (m == UNIVERSE) return ds::full_weight();
  ds::WeightBuilder builder;
  for (std::uint32_t tsid = 0; tsid < 4; ++tsid) {
    ds::RangeSet tokens;
    for (std::uint32_t token = 0; token < 4; ++token) {
      if (m & (1u << (4 * tsid + token))) tokens.insert(token);
    }
    if (!tokens.empty()) builder.push(tsid, tsid, ds::intern_token_set(std::move(tokens)));
  }
  return builder.finish();
}

inline Mask mask_of_weight(const ds::Weight& w) {
  if (ds::weight_is_full(w)) return UNIVERSE;
  Mask m = 0;
  for (const ds::WeightEntry& e : w->entries()) {
    for (std::uint32_t tsid = e.start; tsid <= e.end && tsid < 4; ++tsid) {
      for (std::uint32_t token = 0; token < 4; ++token) {
        if (e.tokens->contains(token)) m |= static_cast<Mask>(1u << (4 * tsid + token));
      }
    }
  }
  return m;
}

inline Mask mask_or_zero(const std::optional<ds::Weight>& w) { return w ? mask_of_weight(*w) : 0; }

// Sum over all paths that spell `word`, epsilon edges included.
inline Mask nwa_word_mask(const Nwa& nwa, const Word& word) {
  std::size_t n = nwa.states.size();
  std::vector<Mask> at(n, 0);
  for (StateId s : nwa.starts) at[s] = UNIVERSE;
  auto close = [&] {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t s = 0; s < n; ++s) {
        for (const WeightedTarget& e : nwa.states[s].epsilon) {
          Mask add = at[s] & mask_of_weight(e.weight);
          if ((at[e.target] | add) != at[e.target]) {
            at[e.target] |= add;
            changed = true;
          }
        }
      }
    }
  };
  close();
  for (Label label : word) {
    std::vector<Mask> next(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
      auto it = nwa.states[s].transitions.find(label);
      if (it == nwa.states[s].transitions.end()) continue;
      for (const WeightedTarget& t : it->second) next[t.target] |= at[s] & mask_of_weight(t.weight);
    }
    at = std::move(next);
    close();
  }
  Mask result = 0;
  for (std::size_t s = 0; s < n; ++s) result |= at[s] & mask_or_zero(nwa.states[s].final_weight);
  return result;
}

// The library's weight of `word` in a DWA, by plain intersection along the path.
inline ds::Weight dwa_word_weight(const Dwa& dwa, const Word& word) {
  ds::Weight residual = ds::full_weight();
  StateId s = dwa.start_state;
  for (Label label : word) {
    if (s >= dwa.states.size()) return ds::empty_weight();
    auto it = dwa.states[s].transitions.find(label);
    if (it == dwa.states[s].transitions.end()) return ds::empty_weight();
    residual = ds::intersect_weights(residual, it->second.weight);
    s = it->second.target;
  }
  if (s >= dwa.states.size() || !dwa.states[s].final_weight) return ds::empty_weight();
  return ds::intersect_weights(residual, *dwa.states[s].final_weight);
}

inline Mask dwa_word_mask(const Dwa& dwa, const Word& word) { return mask_of_weight(dwa_word_weight(dwa, word)); }

class RandomWeighted {
 public:
  explicit RandomWeighted(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  Label label() { return ALPHABET[below(ALPHABET.size())]; }

  // Point weights (one TSID), wide random masks, FULL and now and then EMPTY,
  // drawn from a small pool so that equal records recur (weight groups).
  Mask mask() {
    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.08) return UNIVERSE;
    if (r < 0.12) return 0;
    if (r < 0.35) return static_cast<Mask>((below(15) + 1) << (4 * below(4)));
    return static_cast<Mask>(below(0x10000) | below(0x10000));
  }
  ds::Weight weight() { return weight_of_mask(mask()); }

  // Edges go forward in a random permutation: acyclic, ids not sorted.
  Nwa acyclic_nwa(std::size_t n) {
    std::vector<StateId> rank = permutation(n);
    Nwa nwa;
    nwa.states.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      NwaState& state = nwa.states[rank[i]];
      if (chance(0.6)) state.final_weight = weight();
      for (std::size_t j = i + 1; j < n; ++j) {
        if (chance(0.6)) nwa_add_transition(nwa, rank[i], label(), rank[j], weight());
        if (chance(0.2)) nwa_add_transition(nwa, rank[i], label(), rank[j], weight());
        if (chance(0.12)) state.epsilon.push_back(WeightedTarget{rank[j], weight()});
      }
    }
    std::size_t starts = n == 0 ? 0 : below(3) + (chance(0.8) ? 1 : 0);
    for (std::size_t i = 0; i < starts; ++i) nwa.starts.push_back(static_cast<StateId>(below(n)));
    return nwa;
  }

  Dwa acyclic_dwa(std::size_t n) {
    std::vector<StateId> rank = permutation(n);
    Dwa dwa;
    dwa.states.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      DwaState& state = dwa.states[rank[i]];
      if (chance(0.45)) state.final_weight = weight();
      for (Label l : ALPHABET) {
        if (i + 1 < n && chance(0.55)) state.transitions[l] = WeightedTarget{rank[i + 1 + below(n - i - 1)], weight()};
      }
    }
    dwa.start_state = n == 0 ? 0 : static_cast<StateId>(below(n));
    return dwa;
  }

  // Layers of similar states over a small pool of weights: many states of one
  // height with overlapping supports that differ in a few pairs, which is
  // where merge decisions are hard. Layer 0 holds leaves; the start (the
  // last state) sits above the top layer.
  Dwa layered_dwa(std::size_t layers, std::size_t width) {
    static const Mask pool[] = {0x000F, 0x00F0, 0x0F00, 0x00FF, 0x0FF0, 0x0F0F, 0x0033, 0x0013, UNIVERSE};
    auto pick = [&] { return weight_of_mask(pool[below(std::size(pool))]); };
    Dwa dwa;
    dwa.states.resize(layers * width + 1);
    for (std::size_t layer = 0; layer < layers; ++layer) {
      for (std::size_t i = 0; i < width; ++i) {
        DwaState& state = dwa.states[layer * width + i];
        if (layer == 0 || chance(0.6)) state.final_weight = pick();
        if (layer == 0) continue;
        for (Label l : ALPHABET) {
          if (chance(0.6)) state.transitions[l] = WeightedTarget{static_cast<StateId>((layer - 1) * width + below(width)), pick()};
        }
      }
    }
    DwaState& start = dwa.states.back();
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
      start.transitions[ALPHABET[i]] = WeightedTarget{static_cast<StateId>((layers - 1) * width + i % width), pick()};
    }
    dwa.start_state = static_cast<StateId>(dwa.states.size() - 1);
    return dwa;
  }

 private:
  std::vector<StateId> permutation(std::size_t n) {
    std::vector<StateId> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<StateId>(i);
    std::shuffle(ids.begin(), ids.end(), rng_);
    return ids;
  }

  std::mt19937 rng_;
};

}  // namespace quarvel::automata::testing
