// Brute-force coarsest stable partitions for the state-equivalence tests:
// the greatest relation on states that agrees on a start relation and is
// closed under stepping on every listed byte, computed over all pairs.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::testing {

using ClassSet = std::set<std::vector<std::uint32_t>>;

// `step(s, b)`: the successor that counts, NO_CLASS for none.
inline std::vector<std::uint32_t> coarsest_stable_labels(
    std::uint32_t n, const std::function<bool(std::uint32_t, std::uint32_t)>& start_alike,
    const std::vector<std::uint8_t>& bytes, const std::function<std::uint32_t(std::uint32_t, std::uint8_t)>& step) {
  std::vector<std::vector<char>> alike(n, std::vector<char>(n, 0));
  for (std::uint32_t p = 0; p < n; ++p)
    for (std::uint32_t q = 0; q < n; ++q) alike[p][q] = start_alike(p, q);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t p = 0; p < n; ++p) {
      for (std::uint32_t q = 0; q < n; ++q) {
        if (!alike[p][q]) continue;
        for (std::uint8_t b : bytes) {
          const std::uint32_t tp = step(p, b), tq = step(q, b);
          const bool ok = tp == NO_CLASS ? tq == NO_CLASS : tq != NO_CLASS && alike[tp][tq];
          if (!ok) {
            alike[p][q] = 0;
            changed = true;
            break;
          }
        }
      }
    }
  }
  std::vector<std::uint32_t> labels(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    labels[s] = s;
    for (std::uint32_t r = 0; r < s; ++r)
      if (alike[r][s]) {
        labels[s] = labels[r];
        break;
      }
  }
  return labels;
}

inline ClassSet classes_of_labels(const std::vector<std::uint32_t>& labels) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_label;
  for (std::uint32_t s = 0; s < labels.size(); ++s) by_label[labels[s]].push_back(s);
  ClassSet out;
  for (auto& [label, states] : by_label) out.insert(states);
  return out;
}

// The non-empty member lists, each sorted.
inline ClassSet classes_of(const StatePartition& partition) {
  ClassSet out;
  for (std::vector<std::uint32_t> members : partition.members) {
    if (members.empty()) continue;
    std::sort(members.begin(), members.end());
    out.insert(members);
  }
  return out;
}

// A DFA over the bytes 'a'..'e' ('b' copies 'a') and the inactive byte 'z',
// with terminals 0..3 spread over finalizers and possible futures.
inline automata::lexer::DFA random_dfa(std::mt19937& rng, std::uint32_t n) {
  automata::lexer::DFA dfa;
  dfa.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    automata::lexer::DfaState& state = dfa.states[s];
    const auto pick = [&] { return rng() % 3 != 0 ? static_cast<std::uint32_t>(rng() % n) : automata::lexer::DEAD_TARGET; };
    const std::uint32_t on_a = pick();
    for (std::uint8_t b : {'a', 'b', 'c', 'd', 'e', 'z'}) {
      const std::uint32_t t = b == 'a' || b == 'b' ? on_a : pick();
      if (t != automata::lexer::DEAD_TARGET) state.transitions.push_back({b, t});
    }
    std::vector<std::uint32_t> finals, futures;
    if (rng() % 3 == 0) finals.push_back(rng() % 2);
    for (std::uint32_t t = 0; t < 4; ++t)
      if (rng() % 3 == 0) futures.push_back(t);
    state.finalizers = automata::lexer::GroupSet::from_sorted_ids(4, finals);
    state.possible_future = automata::lexer::GroupSet::from_sorted_ids(4, futures);
  }
  return dfa;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::testing
