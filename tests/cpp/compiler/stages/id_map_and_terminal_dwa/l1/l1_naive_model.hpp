// The naive model of an L1 artifact: for lexer state s and token k, read k
// from s through the lexer (epsilon moves followed) and take the terminal
// signature of where it lands; the artifact must admit k under t from the
// TSID of s exactly when that signature holds t, and states sharing a TSID
// must get equal signatures from every token.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "ds/vocab.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing {

inline std::vector<std::uint32_t> naive_signature(const automata::lexer::DFA& lexer, std::uint32_t state,
                                                  std::string_view bytes, std::span<const std::uint8_t> relevant) {
  const std::uint32_t start[] = {state};
  automata::lexer::StateSet current = automata::lexer::epsilon_closure(lexer, start);
  for (char c : bytes) {
    current = automata::lexer::step_states(lexer, current, static_cast<std::uint8_t>(c));
    if (current.empty()) return {};
  }
  std::vector<std::uint32_t> terminals;
  for (std::uint32_t q : current) {
    const auto ids = automata::lexer::state_group_ids(lexer, q, relevant);
    terminals.insert(terminals.end(), ids.begin(), ids.end());
  }
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  return terminals;
}

// `states`: the lexer states to check (all when empty). Returns the number
// of (state, token) pairs checked.
inline std::size_t expect_artifact_matches_naive_model(const MappedArtifact& artifact,
                                                       const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
                                                       std::uint32_t terminal_count,
                                                       std::span<const std::uint8_t> relevant,
                                                       std::span<const std::uint32_t> states = {},
                                                       std::span<const std::uint32_t> token_ids = {}) {
  const automata::Dwa& dwa = artifact.automaton.dwa;
  EXPECT_TRUE(artifact.automaton.is_dwa());
  EXPECT_EQ(dwa.states.size(), 2u);
  EXPECT_FALSE(dwa.states[0].final_weight.has_value());
  EXPECT_TRUE(dwa.states[1].transitions.empty());
  EXPECT_TRUE(dwa.states[1].final_weight && ds::weight_is_full(*dwa.states[1].final_weight));
  for (const auto& [label, move] : dwa.states[0].transitions) EXPECT_EQ(move.target, 1u);
  EXPECT_TRUE(class_map_is_consistent(artifact.id_map.states));
  EXPECT_TRUE(class_map_is_consistent(artifact.id_map.tokens));

  std::vector<std::uint32_t> all_states;
  if (states.empty()) {
    for (std::uint32_t s = 0; s < lexer.state_count(); ++s) all_states.push_back(s);
    states = all_states;
  }
  std::vector<const ds::VocabEntry*> tokens;
  for (const ds::VocabEntry& e : vocab.entries())
    if (token_ids.empty() || std::find(token_ids.begin(), token_ids.end(), e.token_id) != token_ids.end())
      tokens.push_back(&e);
  // Per TSID the signatures of its first checked state.
  std::vector<std::vector<std::vector<std::uint32_t>>> first_of_tsid(artifact.id_map.states.class_count());
  std::size_t checked = 0, failures = 0;
  for (std::uint32_t s : states) {
    const std::uint32_t tsid = artifact.id_map.states.class_of(s);
    if (tsid == UNMAPPED) continue;
    std::vector<std::vector<std::uint32_t>> row;
    for (const ds::VocabEntry* e : tokens) {
      const std::uint32_t internal = artifact.id_map.tokens.class_of(e->token_id);
      const std::vector<std::uint32_t> sig = naive_signature(lexer, s, e->bytes, relevant);
      for (std::uint32_t t = 0; t < terminal_count && failures < 10; ++t) {
        auto it = dwa.states[0].transitions.find(t);
        const bool admitted = it != dwa.states[0].transitions.end() &&
                              ds::weight_token_set_at(it->second.weight, tsid)->contains(internal);
        const bool expected = std::binary_search(sig.begin(), sig.end(), t);
        if (admitted != expected) {
          ++failures;
          ADD_FAILURE() << "state " << s << " tsid " << tsid << " token " << e->token_id << " '" << e->bytes
                        << "' terminal " << t << ": admitted " << admitted << ", naive " << expected;
        }
      }
      row.push_back(sig);
      ++checked;
    }
    if (first_of_tsid[tsid].empty()) {
      first_of_tsid[tsid] = std::move(row);
    } else if (first_of_tsid[tsid] != row && failures < 10) {
      ++failures;
      ADD_FAILURE() << "state " << s << " shares TSID " << tsid << " with a state some token tells apart";
    }
  }
  return checked;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing
