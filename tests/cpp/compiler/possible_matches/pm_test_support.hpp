// Fixtures of the possible-match tests: ranked vocabularies, random tokens,
// the keyword grammar of many terminals and the brute-force definition of a
// possible match.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "automata/lexer/dfa.hpp"
#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
#include "ds/token_set.hpp"
#include "ds/vocab_prefix_tree.hpp"

namespace quarvel::compiler::possible_matches::testing {

using automata::lexer::DFA;
using automata::lexer::StateSet;

struct RankedVocab {
  std::vector<std::string> tokens;  // rank order: ascending distinct byte strings
  ds::VocabPrefixTree tree;
};

inline RankedVocab ranked_vocab(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::vector<ds::VocabPrefixEntry> entries;
  for (std::size_t r = 0; r < tokens.size(); ++r) entries.push_back({r, tokens[r]});
  RankedVocab v;
  v.tree = ds::build_vocab_prefix_tree(entries);
  v.tokens = std::move(tokens);
  return v;
}

// Random strings over `alphabet` plus the empty token and a few long runs.
inline std::vector<std::string> random_tokens(const std::string& alphabet, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    const std::size_t len = 1 + rng() % 7;
    for (std::size_t k = 0; k < len; ++k) t.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back(t);
  }
  out.push_back(std::string(40, alphabet[0]));
  return out;
}

inline void add_finalizers(const DFA& dfa, const StateSet& states, std::set<std::uint32_t>& out) {
  for (std::uint32_t s : states) dfa.states[s].finalizers.for_each([&](std::uint64_t g) { out.insert(g); });
}

inline std::set<std::uint32_t> brute_matches(const DFA& dfa, std::uint32_t s, const std::string& token) {
  StateSet cur = automata::lexer::epsilon_closure(dfa, {&s, 1});
  std::set<std::uint32_t> out;
  if (token.empty()) add_finalizers(dfa, cur, out);
  for (char c : token) {
    cur = automata::lexer::step_states(dfa, cur, static_cast<std::uint8_t>(c));
    if (cur.empty()) break;
    add_finalizers(dfa, cur, out);
  }
  return out;
}

// Every (state, id, terminal) bit of a build against the definition.
inline void check_pm_result(const automata::lexer::Tokenizer& tokenizer, const std::vector<ds::VocabEntry>& entries,
                            const constraint_possible_matches::PmVocabResult& r) {
  const DFA& dfa = tokenizer.dfa();
  for (const ds::VocabEntry& e : entries) {
    const std::uint32_t internal = r.token_partition.class_by_state.at(e.token_id);
    ASSERT_NE(internal, stages::NO_CLASS);
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      const std::uint32_t cls = r.state_partition.class_by_state.at(s);
      ASSERT_NE(cls, stages::NO_CLASS) << "state " << s;
      const std::set<std::uint32_t> want = brute_matches(dfa, s, e.bytes);
      for (std::uint32_t t = 0; t < dfa.group_count(); ++t) {
        auto it = r.possible_matches.find(t);
        const bool got = it != r.possible_matches.end() && ds::weight_token_set_at(it->second, cls)->contains(internal);
        ASSERT_EQ(got, want.count(t) > 0) << "state " << s << " id " << e.token_id << " terminal " << t;
      }
    }
  }
}

// Sets a variable for one scope (the settings here are read at every use).
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// A literal terminal per keyword "k0" .. and a number pattern: with 129 or
// more keywords the group ids pass 128.
inline std::string keyword_grammar(std::size_t count) {
  std::string alts;
  for (std::size_t i = 0; i < count; ++i) alts += (i ? " | \"k" : "\"k") + std::to_string(i) + "\"";
  return "start s;\nnt s ::= (" + alts + " | NUM)+;\nt NUM ::= /[0-9]+/;\n";
}

inline std::vector<std::string> cl100k_tokens() {
  std::vector<std::string> out;
  for (auto& [id, bytes] : stages::id_map_and_terminal_dwa::testing::load_cl100k_pairs()) out.push_back(std::move(bytes));
  return out;
}

}  // namespace quarvel::compiler::possible_matches::testing
