// Reference semantics for the parser-DWA tests: token masks over two TSIDs
// and 64 tokens, terminal automata built from token words in the three
// forms, the reading of a parser DWA along one stack, and the tokens that
// the table's reference advance can commit on a stack.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/stages/parser_dwa/terminal_prep.hpp"
#include "compiler/stages/templates/template_oracle.hpp"
#include "ds/weight.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"

namespace quarvel::compiler::stages::parser_dwa::testing {

using automata::DEFAULT_LABEL;

// The grammars the parser-DWA and merge oracles compile.
struct CorpusGrammar {
  const char* name;
  std::string text;
  compiler::pipeline::SourceFormat format;
};

inline std::vector<CorpusGrammar> corpus_grammars() {
  using compiler::pipeline::qvel_source_format;
  return {
      {"demo json", stages::testing::read_source_file("demo/json.qvel"), qvel_source_format()},
      {"lark json", stages::testing::read_source_file("tests/python/fixtures/json.lark"),
       import::lark::lark_source_format()},
      {"ebnf json", stages::testing::read_source_file("tests/python/fixtures/json.ebnf"),
       import::lark::ebnf_source_format()},
      {"ambiguous sums", "start s;\nnt s ::= e;\nnt e ::= e \"+\" e | e \"*\" e | \"a\" | \"(\" e \")\";\n",
       qvel_source_format()},
      {"unit chains",
       "start s;\nnt s ::= e;\nnt e ::= t | e \"+\" t;\nnt t ::= f | t \"*\" f;\nnt f ::= \"a\" | \"(\" e \")\";\n",
       qvel_source_format()},
      // Merged lookaheads: after "a x" the row of the merged state holds "d",
      // which only "b x" can shift.
      {"merged lookaheads", "start s;\nnt s ::= \"a\" e \"c\" | \"b\" e \"d\";\nnt e ::= \"x\" | e \"x\";\n",
       qvel_source_format()},
  };
}


using automata::Dwa;
using automata::Nwa;
using automata::StateId;
using ds::Weight;
using Stack = stages::testing::Stack;  // bottom first

inline constexpr std::uint32_t TSIDS = 2;

struct Mask {
  std::array<std::uint64_t, TSIDS> bits{};
  friend bool operator==(const Mask&, const Mask&) = default;
  Mask operator|(const Mask& o) const { return {{bits[0] | o.bits[0], bits[1] | o.bits[1]}}; }
  Mask operator&(const Mask& o) const { return {{bits[0] & o.bits[0], bits[1] & o.bits[1]}}; }
  bool any() const { return bits[0] || bits[1]; }
  static Mask all() { return {{~0ull, ~0ull}}; }
  static Mask token(std::uint32_t tsid, std::uint32_t token) {
    Mask m;
    m.bits[tsid] = std::uint64_t{1} << token;
    return m;
  }
};

inline std::string mask_text(const Mask& m) {
  std::string out;
  for (std::uint32_t s = 0; s < TSIDS; ++s)
    for (std::uint32_t t = 0; t < 64; ++t)
      if ((m.bits[s] >> t) & 1) out += std::to_string(s) + ":" + std::to_string(t) + " ";
  return out;
}

inline Weight weight_of(const Mask& m) {
  if (m == Mask::all()) return ds::full_weight();
  ds::WeightBuilder b;
  for (std::uint32_t s = 0; s < TSIDS; ++s) {
    if (!m.bits[s]) continue;
    ds::RangeSet tokens;
    for (std::uint32_t t = 0; t < 64; ++t)
      if ((m.bits[s] >> t) & 1) tokens.insert(t);
    b.push(s, s, ds::intern_token_set(std::move(tokens)));
  }
  return b.finish();
}

// One token of the first token-set id.
inline Weight w_of(std::uint32_t token) { return weight_of(Mask::token(0, token)); }

inline Mask mask_of(const Weight& w) {
  if (ds::weight_is_full(w)) return Mask::all();
  Mask m;
  for (const ds::WeightEntry& e : w->entries())
    for (std::uint32_t s = e.start; s <= e.end && s < TSIDS; ++s)
      for (std::uint32_t t = 0; t < 64; ++t)
        if (e.tokens->contains(t)) m.bits[s] |= std::uint64_t{1} << t;
  return m;
}
inline Mask mask_of(const std::optional<Weight>& w) { return w ? mask_of(*w) : Mask{}; }

// One token: its TSID, its id and the terminals its bytes lex into.
struct TokenWord {
  std::uint32_t tsid = 0;
  std::uint32_t token = 0;
  std::vector<std::uint32_t> terminals;
};

// A trie over the words: edge weights hold every token through the edge.
inline Dwa trie_dwa(const std::vector<TokenWord>& words) {
  Dwa d;
  d.states.emplace_back();
  std::vector<Mask> finals(1), edges;
  std::map<std::pair<StateId, std::uint32_t>, std::pair<StateId, Mask>> moves;
  for (const TokenWord& w : words) {
    StateId s = 0;
    const Mask m = Mask::token(w.tsid, w.token);
    for (std::uint32_t t : w.terminals) {
      auto [it, inserted] = moves.try_emplace({s, t}, StateId{0}, Mask{});
      if (inserted) {
        it->second.first = static_cast<StateId>(finals.size());
        finals.emplace_back();
      }
      it->second.second = it->second.second | m;
      s = it->second.first;
    }
    finals[s] = finals[s] | m;
  }
  d.states.resize(finals.size());
  for (const auto& [key, value] : moves) d.states[key.first].transitions.insert({key.second, {value.first, weight_of(value.second)}});
  for (std::size_t s = 0; s < finals.size(); ++s)
    if (finals[s].any()) d.states[s].final_weight = weight_of(finals[s]);
  return d;
}

// The same trie with one (target, token) pair per token on every edge, so
// parallel pairs to one target must be united.
inline Nwa trie_nwa(const std::vector<TokenWord>& words) {
  const Dwa shape = trie_dwa(words);
  Nwa n;
  n.states.resize(shape.states.size());
  n.starts = {0};
  for (std::size_t s = 0; s < shape.states.size(); ++s) n.states[s].final_weight = shape.states[s].final_weight;
  for (const TokenWord& w : words) {
    StateId s = 0;
    for (std::uint32_t t : w.terminals) {
      const StateId next = shape.states[s].transitions.at(t).target;
      n.states[s].transitions[t].push_back({next, weight_of(Mask::token(w.tsid, w.token))});
      s = next;
    }
  }
  return n;
}

// One chain per token behind an epsilon move that carries the token, with a
// FULL epsilon move after the first terminal.
inline Nwa chain_nwa(const std::vector<TokenWord>& words) {
  Nwa n;
  n.states.emplace_back();
  n.starts = {0};
  for (const TokenWord& w : words) {
    auto fresh = [&] {
      n.states.emplace_back();
      return static_cast<StateId>(n.states.size() - 1);
    };
    StateId s = fresh();
    n.states[0].epsilon.push_back({s, weight_of(Mask::token(w.tsid, w.token))});
    for (std::size_t i = 0; i < w.terminals.size(); ++i) {
      const StateId next = fresh();
      n.states[s].transitions[w.terminals[i]].push_back({next, ds::full_weight()});
      s = next;
      if (i == 0) {
        const StateId after = fresh();
        n.states[s].epsilon.push_back({after, ds::full_weight()});
        s = after;
      }
    }
    n.states[s].final_weight = ds::full_weight();
  }
  return n;
}

// The tokens a parser DWA allows on one stack (read from the top down).
inline Mask dwa_allowed(const Dwa& d, const Stack& stack) {
  StateId s = d.start_state;
  Mask along = Mask::all();
  Mask out = mask_of(d.states[s].final_weight);
  for (std::size_t i = stack.size(); i-- > 0;) {
    const auto& moves = d.states[s].transitions;
    auto it = moves.find(stack[i]);
    if (it == moves.end()) it = moves.find(DEFAULT_LABEL);
    if (it == moves.end()) break;
    along = along & mask_of(it->second.weight);
    s = it->second.target;
    out = out | (along & mask_of(d.states[s].final_weight));
  }
  return out;
}

// The tokens whose terminal words the reference advance commits on `stack`.
inline Mask committable(const glr::GLRTable& table, const std::vector<TokenWord>& words, const Stack& stack) {
  Mask out;
  std::map<std::vector<std::uint32_t>, bool> memo;
  for (const TokenWord& w : words) {
    auto [it, inserted] = memo.try_emplace(w.terminals, false);
    if (inserted) {
      ds::gss::LeveledGss g = stages::testing::gss_of({stack});
      bool alive = true;
      for (std::uint32_t t : w.terminals) {
        g = glr::reference_advance(table, g, t);
        if (stages::testing::stacks_in(g).empty()) {
          alive = false;
          break;
        }
      }
      it->second = alive;
    }
    if (it->second) out = out | Mask::token(w.tsid, w.token);
  }
  return out;
}

// Single terminals on TSID 0 (then the extra words), and on TSID 1 words
// of two or three terminals that a random walk of the advance commits from
// one of `stacks`.
inline std::vector<TokenWord> token_words(const glr::GLRTable& table, const std::vector<Stack>& stacks,
                                          unsigned seed, const std::vector<std::vector<std::uint32_t>>& extra) {
  std::vector<TokenWord> words;
  std::uint32_t next = 0;
  for (std::uint32_t t = 0; t < table.num_terminals && next < 40; ++t) words.push_back({0, next++, {t}});
  for (const auto& e : extra)
    if (next < 64) words.push_back({0, next++, e});
  std::mt19937 rng(seed);
  for (std::uint32_t k = 0; k < 40; ++k) {
    TokenWord w{1, k, {}};
    ds::gss::LeveledGss g = stages::testing::gss_of({stacks[rng() % stacks.size()]});
    const std::size_t len = 2 + rng() % 2;
    for (std::size_t i = 0; i < len; ++i) {
      std::vector<std::pair<std::uint32_t, ds::gss::LeveledGss>> options;
      for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
        ds::gss::LeveledGss after = glr::reference_advance(table, g, t);
        if (!stages::testing::stacks_in(after).empty()) options.emplace_back(t, std::move(after));
      }
      if (options.empty()) break;
      auto& pick = options[rng() % options.size()];
      w.terminals.push_back(pick.first);
      g = std::move(pick.second);
    }
    if (w.terminals.size() >= 2) words.push_back(std::move(w));
  }
  return words;
}

}  // namespace quarvel::compiler::stages::parser_dwa::testing

namespace quarvel::compiler::stages::parser_dwa::testing {

// The accepted words of an acyclic terminal automaton with their weights
// (the union over the paths spelling them), up to `max_length` terminals.
inline std::map<std::vector<std::uint32_t>, Weight> automaton_words(const TerminalAutomaton& a, std::size_t max_length) {
  std::map<std::vector<std::uint32_t>, Weight> out;
  struct Item {
    StateId state;
    Weight along;
    std::vector<std::uint32_t> word;
  };
  std::vector<Item> work;
  for (StateId s : terminal_start_states(a)) work.push_back({s, ds::full_weight(), {}});
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (ds::weight_is_empty(item.along)) continue;
    if (const auto& f = terminal_final_weight(a, item.state)) {
      const Weight w = ds::intersect_weights(item.along, *f);
      auto [it, inserted] = out.try_emplace(item.word, w);
      if (!inserted) it->second = ds::union_two_weights(it->second, w);
    }
    auto step = [&](StateId target, const Weight& w, std::optional<std::uint32_t> terminal) {
      Item next{target, ds::intersect_weights(item.along, w), item.word};
      if (terminal) next.word.push_back(*terminal);
      if (next.word.size() <= max_length) work.push_back(std::move(next));
    };
    if (a.is_dwa()) {
      for (const auto& [label, move] : a.dwa.states[item.state].transitions) step(move.target, move.weight, label);
    } else {
      for (const auto& e : a.nwa.states[item.state].epsilon) step(e.target, e.weight, std::nullopt);
      for (const auto& [label, moves] : a.nwa.states[item.state].transitions)
        for (const auto& m : moves) step(m.target, m.weight, label);
    }
  }
  return out;
}

// The union of the weights of the words that the reference advance commits.
inline Weight committable_weight(const glr::GLRTable& table, const std::map<std::vector<std::uint32_t>, Weight>& words,
                                 const Stack& stack) {
  Weight out = ds::empty_weight();
  for (const auto& [word, weight] : words) {
    ds::gss::LeveledGss g = stages::testing::gss_of({stack});
    bool alive = true;
    for (std::uint32_t t : word) {
      g = glr::reference_advance(table, g, t);
      if (stages::testing::stacks_in(g).empty()) {
        alive = false;
        break;
      }
    }
    if (alive) out = ds::union_two_weights(out, weight);
  }
  return out;
}

// What a parser DWA allows on one stack, as a weight.
inline Weight dwa_allowed_weight(const Dwa& d, const Stack& stack) {
  StateId s = d.start_state;
  Weight along = ds::full_weight();
  Weight out = d.states[s].final_weight.value_or(ds::empty_weight());
  for (std::size_t i = stack.size(); i-- > 0;) {
    const auto& moves = d.states[s].transitions;
    auto it = moves.find(stack[i]);
    if (it == moves.end()) it = moves.find(DEFAULT_LABEL);
    if (it == moves.end()) break;
    along = ds::intersect_weights(along, it->second.weight);
    s = it->second.target;
    if (d.states[s].final_weight) out = ds::union_two_weights(out, ds::intersect_weights(along, *d.states[s].final_weight));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::parser_dwa::testing
