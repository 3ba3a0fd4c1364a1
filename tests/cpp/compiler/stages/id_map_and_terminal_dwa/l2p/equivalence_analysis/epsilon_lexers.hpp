// Small random lexers with epsilon edges for the NFA analysis tests, the
// configuration stepping a brute-force model reads them by, and that model
// (a lexer without epsilon edges is its own special case).
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string_view>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::testing {

inline constexpr std::uint32_t EPSILON_TERMINALS = 3;
inline constexpr char EPSILON_ALPHABET[] = {'a', 'b', 'c'};

// Possible futures are exact: the terminals accepted somewhere after at
// least one byte.
inline automata::lexer::DFA random_epsilon_lexer(std::mt19937& rng, std::uint32_t largest = 7) {
  std::uniform_int_distribution<std::uint32_t> size(2, largest), percent(0, 99);
  const std::uint32_t n = size(rng);
  std::uniform_int_distribution<std::uint32_t> state(0, n - 1);
  automata::lexer::DFA dfa;
  dfa.group_id_to_u8set.resize(EPSILON_TERMINALS);
  dfa.states.resize(n);
  for (auto& s : dfa.states) {
    s.finalizers = automata::lexer::GroupSet(EPSILON_TERMINALS);
    s.possible_future = automata::lexer::GroupSet(EPSILON_TERMINALS);
    for (char c : EPSILON_ALPHABET)
      if (percent(rng) < 45) s.transitions.push_back({static_cast<std::uint8_t>(c), state(rng)});
    for (std::uint32_t t = 0; t < EPSILON_TERMINALS; ++t)
      if (percent(rng) < 25) s.finalizers.insert(t);
  }
  for (std::uint32_t s = 0; s < n; ++s)
    if (percent(rng) < 40) {
      const std::uint32_t t = state(rng);
      if (t != s) dfa.states[s].epsilon_targets.push_back(t);
    }
  for (std::uint32_t s = 0; s < n; ++s) {
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> todo;
    const std::uint32_t one[] = {s};
    for (char c : EPSILON_ALPHABET)
      for (std::uint32_t t : automata::lexer::step_states(dfa, one, static_cast<std::uint8_t>(c)))
        if (seen.insert(t).second) todo.push_back(t);
    while (!todo.empty()) {
      const std::uint32_t x = todo.back();
      todo.pop_back();
      const std::uint32_t from[] = {x};
      for (char c : EPSILON_ALPHABET)
        for (std::uint32_t t : automata::lexer::step_states(dfa, from, static_cast<std::uint8_t>(c)))
          if (seen.insert(t).second) todo.push_back(t);
    }
    for (std::uint32_t x : seen)
      dfa.states[x].finalizers.for_each([&](std::uint64_t g) { dfa.states[s].possible_future.insert(g); });
  }
  return dfa;
}

inline bool terminal_active(const std::vector<std::uint8_t>* mask, std::uint64_t t) {
  return mask == nullptr || (t < mask->size() && (*mask)[t] != 0);
}

// A state that can still produce an active terminal.
inline bool state_live(const automata::lexer::DFA& dfa, std::uint32_t s, const std::vector<std::uint8_t>* mask) {
  bool live = false;
  const auto see = [&](std::uint64_t t) { live = live || terminal_active(mask, t); };
  dfa.states[s].finalizers.for_each(see);
  dfa.states[s].possible_future.for_each(see);
  return live;
}

// Without a mask every state counts.
inline std::vector<std::uint32_t> live_states(const automata::lexer::DFA& dfa, std::span<const std::uint32_t> states,
                                              const std::vector<std::uint8_t>* mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states)
    if (mask == nullptr || state_live(dfa, s, mask)) out.push_back(s);
  return out;
}

// A raw state's configuration: its closure, live states only under a mask.
inline std::vector<std::uint32_t> start_configuration(const automata::lexer::DFA& dfa, std::uint32_t s,
                                                      const std::vector<std::uint8_t>* mask) {
  const std::uint32_t one[] = {s};
  const automata::lexer::StateSet closure = automata::lexer::epsilon_closure(dfa, one);
  return live_states(dfa, {closure.data(), closure.size()}, mask);
}

inline std::vector<std::uint32_t> step_configuration(const automata::lexer::DFA& dfa,
                                                     std::span<const std::uint32_t> config, std::uint8_t b,
                                                     const std::vector<std::uint8_t>* mask) {
  const automata::lexer::StateSet next = automata::lexer::step_states(dfa, config, b);
  return live_states(dfa, {next.data(), next.size()}, mask);
}

// Active finals and futures of a configuration, merged.
inline std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>> configuration_observation(
    const automata::lexer::DFA& dfa, std::span<const std::uint32_t> config, const std::vector<std::uint8_t>* mask) {
  std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>> out;
  for (std::uint32_t s : config) {
    dfa.states[s].finalizers.for_each([&](std::uint64_t t) {
      if (terminal_active(mask, t)) out.first.insert(static_cast<std::uint32_t>(t));
    });
    dfa.states[s].possible_future.for_each([&](std::uint64_t t) {
      if (terminal_active(mask, t)) out.second.insert(static_cast<std::uint32_t>(t));
    });
  }
  return out;
}

// Every lexing of a token from a configuration, by brute force, with the
// restart rule: after a completed terminal the rest is lexed from the
// start's closure. Outcomes list the completed terminals, then the mark of
// a lexeme completed at the end or of an open one with what it may yet
// complete.
using Outcomes = std::set<std::vector<std::uint32_t>>;
constexpr std::uint32_t COMPLETED = 0xFFFFFFF0u, OPEN = 0xFFFFFFF1u;

struct LexingModel {
  const automata::lexer::DFA& dfa;
  const DisallowedFollows& follows;
  const std::vector<std::uint8_t>* active;

  std::set<std::uint32_t> futures(const std::vector<std::uint32_t>& c) const {
    return configuration_observation(dfa, c, active).second;
  }
  bool follows_ok(const std::vector<std::uint32_t>& done, std::uint32_t o) const {
    return done.empty() || !follows.contains(done.back()) || !follows.at(done.back()).contains(o);
  }
  void from(std::string_view token, std::vector<std::uint32_t> c, std::size_t at, std::vector<std::uint32_t>& done,
            Outcomes& out) const {
    for (std::size_t i = at; i < token.size(); ++i) {
      if (futures(c).empty()) return;
      c = step_configuration(dfa, c, static_cast<std::uint8_t>(token[i]), active);
      if (c.empty()) return;
      for (std::uint32_t o : configuration_observation(dfa, c, active).first) {
        if (!follows_ok(done, o)) continue;
        done.push_back(o);
        if (i + 1 == token.size()) {
          std::vector<std::uint32_t> l = done;
          l.push_back(COMPLETED);
          out.insert(std::move(l));
        } else {
          from(token, start_configuration(dfa, 0, active), i + 1, done, out);
        }
        done.pop_back();
      }
    }
    const std::set<std::uint32_t> open = futures(c);
    if (open.empty()) return;
    std::vector<std::uint32_t> l = done;
    l.push_back(OPEN);
    for (std::uint32_t o : open)
      if (follows_ok(done, o)) l.push_back(o);
    out.insert(std::move(l));
  }
  Outcomes operator()(std::string_view token, std::uint32_t state) const {
    Outcomes out;
    std::vector<std::uint32_t> done;
    from(token, start_configuration(dfa, state, active), 0, done, out);
    return out;
  }
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::testing
