// The naive model of the terminal automata of an L2P build: for every
// lexer state and token, the terminal words the token may carry, found by
// stepping the lexer byte by byte; and the same words read out of a DWA.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automata/automaton_model.hpp"
#include "automata/lexer/scans.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::naive {

using automata::lexer::DFA;

using automata::Dwa;
using automata::lexer::StateSet;
using Word = std::vector<std::uint32_t>;
// (lexer state, token) -> the terminal words of that token from that state.
using Semantics = std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Word>>;

// ---- the naive model, from what the NWA means ----
//
// From a boundary the lexer starts a terminal (from the state itself at the
// token's start, from the lexer start afterwards); a terminal completed
// inside the token opens the next boundary there; at the token's end the
// word ends with a terminal completed exactly there or with any terminal
// still possible. The ignore terminal is kept only as the first terminal;
// words with a forbidden pair (ignore terminal passed over) are removed when
// `disallowed` is given. The fixtures have prefix-free terminals, so the
// scanners' longest matches are all the matches.

// Prefix-free literals, an ignore terminal, nesting and forbidden pairs.
inline const char* const PREFIX_FREE_QVEL = R"(start s;
ignore WS;
nt s ::= item+;
nt item ::= "a" | "b" | "ab" | "x" "p" | "cd" | "cde" | "[" item "]";
t WS ::= " ";
)";

inline void naive_words(const DFA& dfa, std::string_view t, std::size_t p, StateSet from, Word word,
                 const std::optional<std::uint32_t>& ignore, std::set<Word>& out) {
  const std::uint32_t zero = 0;
  const StateSet restart = automata::lexer::epsilon_closure(dfa, {&zero, 1});
  auto extend = [&](std::uint32_t terminal) {
    Word w = word;
    if (!(ignore && terminal == *ignore && p > 0)) w.push_back(terminal);
    return w;
  };
  StateSet cur = automata::lexer::epsilon_closure(dfa, from);
  for (std::size_t i = p; i < t.size(); ++i) {
    cur = automata::lexer::step_states(dfa, cur, static_cast<std::uint8_t>(t[i]));
    if (cur.empty()) return;
    std::set<std::uint32_t> done;
    for (std::uint32_t q : cur) dfa.states[q].finalizers.for_each([&](std::uint64_t g) { done.insert(static_cast<std::uint32_t>(g)); });
    for (std::uint32_t g : done) {
      if (i + 1 == t.size()) {
        out.insert(extend(g));
      } else {
        naive_words(dfa, t, i + 1, restart, extend(g), ignore, out);
      }
    }
  }
  for (std::uint32_t q : cur) dfa.states[q].possible_future.for_each([&](std::uint64_t g) { out.insert(extend(static_cast<std::uint32_t>(g))); });
}

inline bool allowed_word(const Word& w, const DisallowedFollows& disallowed, std::optional<std::uint32_t> ignore) {
  std::optional<std::uint32_t> last;
  for (std::uint32_t x : w) {
    if (ignore && x == *ignore) continue;
    if (last && !follow_allowed(disallowed, *last, x)) return false;
    last = x;
  }
  return true;
}

inline Semantics naive_semantics(const DFA& dfa, const std::vector<std::string>& tokens, std::optional<std::uint32_t> ignore,
                          const DisallowedFollows* disallowed) {
  Semantics out;
  for (std::uint32_t l = 0; l < dfa.state_count(); ++l) {
    for (std::uint32_t id = 0; id < tokens.size(); ++id) {
      std::set<Word> words;
      naive_words(dfa, tokens[id], 0, StateSet{l}, {}, ignore, words);
      if (disallowed) std::erase_if(words, [&](const Word& w) { return !allowed_word(w, *disallowed, ignore); });
      if (!words.empty()) out[{l, id}] = std::move(words);
    }
  }
  return out;
}

// Every word of an acyclic DWA with the (TSID, token) pairs it carries; the
// fixtures give lexer state l the TSID l.
inline Semantics dwa_semantics(const Dwa& dwa, std::uint32_t tsids, std::uint32_t tokens) {
  Semantics out;
  struct Frame {
    std::uint32_t state;
    ds::Weight weight;
    Word word;
  };
  std::vector<Frame> stack{{dwa.start_state, ds::full_weight(), {}}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    const automata::DwaState& s = dwa.states.at(f.state);
    if (s.final_weight) {
      const ds::Weight w = ds::intersect_weights(f.weight, *s.final_weight);
      for (std::uint32_t m = 0; m < tsids; ++m) {
        const auto set = ds::weight_token_set_for_tsid(w, m);
        if (!set) continue;
        for (std::uint32_t t = 0; t < tokens; ++t) {
          if ((*set)->contains(t)) out[{m, t}].insert(f.word);
        }
      }
    }
    for (const auto& [label, move] : s.transitions) {
      Word w = f.word;
      w.push_back(label);
      stack.push_back({move.target, ds::intersect_weights(f.weight, move.weight), std::move(w)});
    }
  }
  return out;
}

// A weight from (TSID, tokens) pairs, TSIDs ascending.
inline ds::Weight weight_of(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries) {
  std::vector<ds::TsidTokenSet> pairs;
  for (auto& [tsid, tokens] : entries) {
    pairs.emplace_back(tsid, ds::intern_token_set(ds::RangeSet::from_ids(std::span<const std::uint32_t>(tokens))));
  }
  return ds::weight_from_tsid_token_pairs_union(std::move(pairs));
}

// Sets the move, growing the DWA to hold both ends.
inline void set_move(Dwa& dwa, std::uint32_t from, automata::Label label, std::uint32_t to, ds::Weight w) {
  if (dwa.states.size() <= std::max(from, to)) dwa.states.resize(std::max(from, to) + 1);
  dwa.states[from].transitions[label] = automata::WeightedTarget{to, std::move(w)};
}

inline IdMap identity_id_map(std::size_t states, std::size_t tokens) {
  std::vector<std::uint32_t> s(states), t(tokens);
  for (std::uint32_t i = 0; i < states; ++i) s[i] = i;
  for (std::uint32_t i = 0; i < tokens; ++i) t[i] = i;
  return {class_map_from_classes(s, static_cast<std::uint32_t>(states)),
          class_map_from_classes(t, static_cast<std::uint32_t>(tokens))};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::naive
