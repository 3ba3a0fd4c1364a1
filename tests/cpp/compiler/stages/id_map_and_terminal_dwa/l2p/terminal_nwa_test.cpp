#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "../stage_test_support.hpp"
#include "automata/lexer/scans.hpp"
#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using automata::lexer::StateSet;
using testing::GrammarFixture;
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

void naive_words(const DFA& dfa, std::string_view t, std::size_t p, StateSet from, Word word,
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

bool allowed_word(const Word& w, const DisallowedFollows& disallowed, std::optional<std::uint32_t> ignore) {
  std::optional<std::uint32_t> last;
  for (std::uint32_t x : w) {
    if (ignore && x == *ignore) continue;
    if (last && !follow_allowed(disallowed, *last, x)) return false;
    last = x;
  }
  return true;
}

Semantics naive_semantics(const DFA& dfa, const std::vector<std::string>& tokens, std::optional<std::uint32_t> ignore,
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
Semantics dwa_semantics(const Dwa& dwa, std::uint32_t tsids, std::uint32_t tokens) {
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

IdMap identity_id_map(std::size_t states, std::size_t tokens) {
  std::vector<std::uint32_t> s(states), t(tokens);
  for (std::uint32_t i = 0; i < states; ++i) s[i] = i;
  for (std::uint32_t i = 0; i < tokens; ++i) t[i] = i;
  return {class_map_from_classes(s, static_cast<std::uint32_t>(states)),
          class_map_from_classes(t, static_cast<std::uint32_t>(tokens))};
}

struct Built {
  Nwa nwa;
  NwaBuildStats stats;
};

Built build(const DFA& dfa, const std::vector<std::string>& tokens, std::optional<std::uint32_t> ignore,
            bool group_by_colour, std::span<const std::uint32_t> dense) {
  Built out;
  out.nwa.states.resize(2);
  out.nwa.states[0].final_weight = ds::full_weight();
  out.nwa.starts = {1};
  const TrieFrontier start = add_tsid_start_states(dfa, out.nwa, 1, identity_id_map(dfa.state_count(), tokens.size()));
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) entries.emplace_back(i, tokens[i]);
  const ds::VocabPrefixTree tree = ds::build_vocab_prefix_tree_from_tokens(std::move(entries));
  DfaTrieScanner scanner = new_dfa_trie_scanner(dfa);
  std::vector<std::uint32_t> colours(dfa.group_count());
  for (std::uint32_t t = 0; t < colours.size(); ++t) colours[t] = t % 2;
  const std::vector<std::uint8_t> mask(dfa.group_count(), 1);
  const TerminalNwaInputs in{dfa, colours, group_by_colour, ignore, 0, dfa.state_count(), dense, mask};
  out.stats = build_terminal_nwa(in, out.nwa, tree, start, scanner);
  return out;
}

std::vector<std::string> distinct_tokens(unsigned seed, std::size_t n, std::string_view alphabet, std::size_t max_len) {
  std::mt19937 rng(seed);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string t;
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

const char* const PREFIX_FREE_QVEL = R"(start s;
ignore WS;
nt s ::= item+;
nt item ::= "a" | "b" | "ab" | "x" "p" | "cd" | "cde" | "[" item "]";
t WS ::= " ";
)";

void expect_same(const Semantics& got, const Semantics& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [key, words] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "state " << key.first << " token " << key.second << " has no word";
      continue;
    }
    EXPECT_EQ(it->second, words) << "state " << key.first << " token " << key.second;
  }
}

TEST(TerminalNwa, DeterminizedWordsAreTheNaiveWordsBeforeAndAfterEveryStep) {
  setenv("QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE", "", 1);
  setenv("QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE", "", 1);
  int checked = 0;
  for (bool singletons : {false, true}) {
    const GrammarFixture f = testing::grammar_fixture(PREFIX_FREE_QVEL, singletons);
    const DFA& dfa = f.tokenizer->dfa();
    ASSERT_EQ(dfa.has_epsilon_targets(), singletons);
    const std::uint32_t n = f.num_terminals();
    const TerminalFollowSets follows = compute_terminal_follow_sets(*f.analysis);
    const DisallowedFollows disallowed =
        follow_sets_without_terminal(disallowed_follows_from_follow_sets(follows, n), f.def.ignore_terminal);
    const std::vector<std::uint32_t> dense = l1::build_dense_transition_table(dfa);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      const std::vector<std::string> tokens = distinct_tokens(seed, 40, "abcdexp[] ", 5);
      const Semantics raw = naive_semantics(dfa, tokens, f.def.ignore_terminal, nullptr);
      const Semantics split = naive_semantics(dfa, tokens, f.def.ignore_terminal, &disallowed);
      std::size_t long_words = 0, removed = 0;
      for (const auto& [key, words] : raw) {
        for (const Word& w : words) long_words += w.size() >= 3;
        removed += words.size() - (split.count(key) ? split.at(key).size() : 0);
      }
      EXPECT_GT(long_words, 3u);  // straddling tokens of three terminals
      EXPECT_GT(removed, 3u);      // forbidden pairs
      for (bool colour : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "singletons=" << singletons << " seed=" << seed << " colour=" << colour);
        Built b = build(dfa, tokens, f.def.ignore_terminal, colour, seed % 2 ? std::span<const std::uint32_t>(dense) : std::span<const std::uint32_t>());
        const std::uint32_t states = dfa.state_count(), count = static_cast<std::uint32_t>(tokens.size());
        const Dwa before = automata::weighted_u32::determinize_grouped_weight(b.nwa);
        expect_same(dwa_semantics(before, states, count), raw);
        // Every terminal may follow every other: the collapse has nothing to do.
        TerminalFollowSets everything(n);
        for (auto& row : everything) {
          for (std::uint32_t t = 0; t < n; ++t) row.push_back(t);
        }
        collapse_single_follow_transitions(b.nwa, everything, n);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(before, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        split_disallowed_follows(b.nwa, disallowed, n, f.def.ignore_terminal);
        const Dwa after_split = automata::weighted_u32::determinize_grouped_weight(b.nwa);
        expect_same(dwa_semantics(after_split, states, count), split);
        prune_dead_nwa_states(b.nwa);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(after_split, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        const std::size_t pruned_states = b.nwa.states.size();
        canonicalize_terminal_nwa(b.nwa);
        EXPECT_LE(b.nwa.states.size(), pruned_states);
        EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(after_split, automata::weighted_u32::determinize_grouped_weight(b.nwa)).has_value());
        EXPECT_TRUE(max_labelled_depth(b.nwa).has_value());
        EXPECT_GT(b.stats.nwa_match_transition_additions, 0u);
        ++checked;
      }
    }
  }
  unsetenv("QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE");
  unsetenv("QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE");
  EXPECT_EQ(checked, 12);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
