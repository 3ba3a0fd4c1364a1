// Random lexers in which some terminals are interchangeable by
// construction, for the TI certification oracles.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

// Members 0..k-1 each own a copy of one random template of states, entered
// from the start on a byte outside the selected ones ("ab"), so that no
// selected edge leads from the shared states into a copy; terminal k is
// another terminal. The shared states are an upper part (the start among
// them), which may see every member as a future, and a lower part, which
// never reaches the upper one and is all that the copies lead to: a copy
// that reached a state where every member may end would lie in every cone.
// A mutation changes one copy: its terminals then may or may not exchange.
// With `epsilon` the template has epsilon moves inside itself, and the
// topology is the relevant powerset.
struct SymmetricLexer {
  automata::lexer::DFA lexer;
  std::uint32_t members = 0;
  bool mutated = false;
};

inline SymmetricLexer symmetric_lexer(std::mt19937& rng, std::uint32_t members, bool mutate, bool epsilon = false) {
  const std::uint32_t upper = 1 + rng() % 2, lower = 1 + rng() % 2, shared = upper + lower;
  const std::uint32_t copy = 1 + rng() % 3, other = members;
  const auto chance = [&](std::uint32_t n) { return rng() % n == 0; };
  std::vector<StateSpec> states(shared + members * copy);
  for (std::uint32_t m = 0; m < members; ++m) {
    states[0].moves.push_back({static_cast<std::uint8_t>('A' + m), shared + m * copy});
  }
  for (std::uint32_t s = 0; s < shared; ++s) {
    for (const std::uint8_t b : {'a', 'b'}) {
      if (chance(4)) continue;
      const std::uint32_t target = s < upper ? rng() % shared : upper + rng() % lower;
      states[s].moves.push_back({b, target});
    }
    if (chance(3)) states[s].finals.push_back(other);
    if (s < upper && chance(3)) {
      for (std::uint32_t m = 0; m < members; ++m) states[s].futures.push_back(m);
    }
    if (chance(3)) states[s].futures.push_back(other);
  }
  std::vector<std::vector<std::pair<std::uint8_t, std::int64_t>>> edges(copy);  // local: -1 - index
  std::vector<bool> final_member(copy), future_member(copy), final_other(copy);
  std::vector<std::int64_t> epsilon_target(copy, -1);
  for (std::uint32_t i = 0; i < copy; ++i) {
    if (epsilon && chance(2)) epsilon_target[i] = rng() % copy;
    for (const std::uint8_t b : {'a', 'b'}) {
      if (chance(4)) continue;
      edges[i].push_back({b, chance(2) ? -1 - std::int64_t(rng() % copy) : std::int64_t(upper + rng() % lower)});
    }
    final_member[i] = chance(2);
    future_member[i] = chance(3);
    final_other[i] = chance(4);
  }
  for (std::uint32_t m = 0; m < members; ++m) {
    for (std::uint32_t i = 0; i < copy; ++i) {
      StateSpec& spec = states[shared + m * copy + i];
      for (const auto& [b, target] : edges[i]) {
        spec.moves.push_back({b, target < 0 ? shared + m * copy + std::uint32_t(-1 - target) : std::uint32_t(target)});
      }
      if (final_member[i]) spec.finals.push_back(m);
      if (final_other[i]) spec.finals.push_back(other);
      if (future_member[i]) spec.futures.push_back(m);
      if (epsilon_target[i] >= 0) spec.epsilon.push_back(shared + m * copy + std::uint32_t(epsilon_target[i]));
    }
  }
  SymmetricLexer out{{}, members, mutate};
  if (mutate) {
    StateSpec& spec = states[shared + (rng() % members) * copy + rng() % copy];
    if (!spec.moves.empty() && chance(2)) {
      spec.moves[rng() % spec.moves.size()].target = static_cast<std::uint32_t>(rng() % states.size());
    } else if (spec.finals.empty() || spec.finals.front() >= members) {
      spec.finals.insert(spec.finals.begin(), static_cast<std::uint32_t>(rng() % members));
    } else {
      spec.finals.erase(spec.finals.begin());
    }
  }
  out.lexer = lexer_of(members + 1, states);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
