// Naive reference semantics of the unweighted automata and small random
// generators, shared by the determinization and minimization tests: languages
// are compared by enumerating every word up to a length bound.
#pragma once

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::testing {

using Word = std::vector<Label>;

// A push label (bit 31 set), ordinary labels and DEFAULT_LABEL, so that the
// signed label order and the plain treatment of DEFAULT_LABEL are exercised.
inline const std::vector<Label> ALPHABET = {0x80000001u, 0u, 5u, DEFAULT_LABEL};

// A DFA from its state count, start, (from, label, to) moves and final states.
inline U32Dfa dfa_of(std::size_t n, StateId start, std::vector<std::tuple<StateId, Label, StateId>> edges,
                     std::vector<StateId> finals) {
  U32Dfa dfa;
  dfa.states.resize(n);
  dfa.start = start;
  for (auto [f, l, t] : edges) dfa.states[f].transitions[l] = t;
  for (StateId s : finals) dfa.states[s].is_final = true;
  return dfa;
}

// The one-state DFA of the empty language.
inline U32Dfa empty_language_dfa() {
  U32Dfa dfa;
  dfa.states.emplace_back();
  return dfa;
}

inline std::string describe(const U32Dfa& dfa);

// A table of fixed inputs and the exact result an operation must give.
struct DfaCase {
  const char* name;
  U32Dfa input;
  U32Dfa expected;
};

template <typename Operation>
void expect_cases(const std::vector<DfaCase>& cases, Operation&& operation) {
  for (const DfaCase& c : cases) {
    U32Dfa result = operation(c.input);
    EXPECT_EQ(result, c.expected) << c.name << ": " << describe(result);
  }
}

inline std::vector<Word> words_up_to(const std::vector<Label>& alphabet, std::size_t max_length) {
  std::vector<Word> words{{}};
  for (std::size_t begin = 0, length = 0; length < max_length; ++length) {
    std::size_t end = words.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (Label label : alphabet) {
        Word w = words[i];
        w.push_back(label);
        words.push_back(std::move(w));
      }
    }
    begin = end;
  }
  return words;
}

inline std::set<StateId> naive_closure(const U32Nfa& nfa, std::set<StateId> states) {
  std::vector<StateId> todo(states.begin(), states.end());
  while (!todo.empty()) {
    StateId s = todo.back();
    todo.pop_back();
    for (StateId t : nfa.states[s].epsilon) {
      if (states.insert(t).second) todo.push_back(t);
    }
  }
  return states;
}

inline bool nfa_accepts(const U32Nfa& nfa, const Word& word) {
  std::set<StateId> current = naive_closure(nfa, {nfa.starts.begin(), nfa.starts.end()});
  for (Label label : word) {
    std::set<StateId> next;
    for (StateId s : current) {
      auto it = nfa.states[s].transitions.find(label);
      if (it != nfa.states[s].transitions.end()) next.insert(it->second.begin(), it->second.end());
    }
    current = naive_closure(nfa, std::move(next));
  }
  return std::any_of(current.begin(), current.end(), [&](StateId s) { return nfa.states[s].is_final; });
}

// Outcome of reading `word` from `state`: -1 when a move is missing, else the
// finality of the state reached.
inline int dfa_outcome_from(const U32Dfa& dfa, StateId state, const Word& word) {
  if (state >= dfa.states.size()) return -1;
  for (Label label : word) {
    auto it = dfa.states[state].transitions.find(label);
    if (it == dfa.states[state].transitions.end() || it->second >= dfa.states.size()) return -1;
    state = it->second;
  }
  return dfa.states[state].is_final ? 1 : 0;
}

// The outcomes of `state` on each word of the list, in list order.
inline std::vector<int> dfa_outcomes_from(const U32Dfa& dfa, StateId state, const std::vector<Word>& words) {
  std::vector<int> outcomes;
  outcomes.reserve(words.size());
  for (const Word& w : words) outcomes.push_back(dfa_outcome_from(dfa, state, w));
  return outcomes;
}

inline bool dfa_accepts(const U32Dfa& dfa, const Word& word) {
  return dfa_outcome_from(dfa, dfa.start, word) == 1;
}

inline std::vector<StateId> dfa_reachable(const U32Dfa& dfa) {
  std::vector<StateId> reached;
  if (dfa.start >= dfa.states.size()) return reached;
  std::vector<bool> seen(dfa.states.size(), false);
  std::vector<StateId> todo{dfa.start};
  seen[dfa.start] = true;
  while (!todo.empty()) {
    StateId s = todo.back();
    todo.pop_back();
    reached.push_back(s);
    for (const auto& [label, t] : dfa.states[s].transitions) {
      if (t < dfa.states.size() && !seen[t]) {
        seen[t] = true;
        todo.push_back(t);
      }
    }
  }
  std::sort(reached.begin(), reached.end());
  return reached;
}

inline std::string describe(const U32Dfa& dfa) {
  std::ostringstream out;
  out << "start " << dfa.start << ";";
  for (std::size_t s = 0; s < dfa.states.size(); ++s) {
    out << " [" << s << (dfa.states[s].is_final ? " final" : "");
    for (const auto& [label, t] : dfa.states[s].transitions) {
      out << " " << static_cast<std::int32_t>(label) << "->" << t;
    }
    out << "]";
  }
  return out.str();
}

inline std::string describe(const U32Nfa& nfa) {
  std::ostringstream out;
  out << "starts";
  for (StateId s : nfa.starts) out << " " << s;
  out << ";";
  for (std::size_t s = 0; s < nfa.states.size(); ++s) {
    out << " [" << s << (nfa.states[s].is_final ? " final" : "");
    for (const auto& [label, targets] : nfa.states[s].transitions) {
      for (StateId t : targets) out << " " << static_cast<std::int32_t>(label) << "->" << t;
    }
    for (StateId t : nfa.states[s].epsilon) out << " eps->" << t;
    out << "]";
  }
  return out.str();
}

class RandomAutomata {
 public:
  explicit RandomAutomata(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  Label label() { return ALPHABET[below(ALPHABET.size())]; }

  // Edges only go forward in a random permutation of the ids, so the NFA is
  // acyclic but its ids are not topologically sorted; epsilon moves, parallel
  // and duplicated moves, and repeated starts all occur.
  U32Nfa acyclic_nfa(std::size_t n) {
    std::vector<StateId> rank = permutation(n);
    U32Nfa nfa;
    nfa.states.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (chance(0.3)) nfa_set_final(nfa, rank[i]);
      for (std::size_t j = i + 1; j < n; ++j) {
        if (chance(0.3)) nfa_add_transition(nfa, rank[i], label(), rank[j]);
        if (chance(0.1)) nfa_add_transition(nfa, rank[i], label(), rank[j]);
        if (chance(0.12)) nfa_add_epsilon(nfa, rank[i], rank[j]);
      }
    }
    std::size_t starts = n == 0 ? 0 : below(3);
    for (std::size_t i = 0; i < starts; ++i) nfa.starts.push_back(static_cast<StateId>(below(n)));
    return nfa;
  }

  // A DFA whose moves go forward in a random permutation (acyclic) or
  // anywhere (`cyclic`); the start is any state, some states are unreachable.
  U32Dfa dfa(std::size_t n, bool cyclic) {
    std::vector<StateId> rank = permutation(n);
    U32Dfa dfa;
    dfa.states.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      U32DfaState& state = dfa.states[rank[i]];
      state.is_final = chance(0.35);
      for (Label l : ALPHABET) {
        if (!chance(0.5)) continue;
        if (cyclic) {
          state.transitions[l] = static_cast<StateId>(below(n));
        } else if (i + 1 < n) {
          state.transitions[l] = rank[i + 1 + below(n - i - 1)];
        }
      }
    }
    dfa.start = n == 0 ? 0 : static_cast<StateId>(below(n));
    return dfa;
  }

 private:
  std::vector<StateId> permutation(std::size_t n) {
    std::vector<StateId> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng_);
    return ids;
  }

  std::mt19937 rng_;
};

}  // namespace quarvel::automata::testing
