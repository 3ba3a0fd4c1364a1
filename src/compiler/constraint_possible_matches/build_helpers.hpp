// Small operations shared by the possible-match vocabulary build, the legacy
// PMV and the interval collector: an interner of lexer-state sets with a flag
// byte per set (the caller decides what the flag marks; interning a set again
// ORs the new flag in), the interning of tokenizer-state closures, finalizer
// lists and dead-state flags of lexer states, a gather through an index
// table, and the normal form of inclusive rank-range lists.
//
// Set ids are dense from 0 in creation order, so they never depend on hash
// order. Every index outside its table is a broken internal invariant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"

namespace quarvel::compiler::constraint_possible_matches {

using automata::lexer::DFA;

struct LexerStateListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& states) const;
};

struct LexerStateSetTable {
  std::vector<std::vector<std::uint32_t>> sets;  // in id order, each at its exact length
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, LexerStateListHash> index;
  std::vector<std::uint8_t> flags;  // per id
};

// Sorts and deduplicates; empty -> none.
std::optional<std::uint32_t> intern_lexer_state_set(LexerStateSetTable& table, std::vector<std::uint32_t> states,
                                                    std::uint8_t flag);
// The list as given (callers pass it ascending and distinct); empty -> none.
std::optional<std::uint32_t> intern_lexer_state_slice(LexerStateSetTable& table, std::span<const std::uint32_t> states,
                                                      std::uint8_t flag);
// Interns the closure of every tokenizer state of [start, end) with flag 1
// into out[0 ..].
void intern_tokenizer_state_closures(const automata::lexer::EpsilonClosureTable& closures, LexerStateSetTable& table,
                                     std::uint32_t start, std::uint32_t end, std::span<std::uint32_t> out);

// State by state in list order, each state's groups ascending; repeats kept.
std::vector<std::uint32_t> collect_state_list_finalizer_ids(const DFA& lexer, std::span<const std::uint32_t> states);
// 1 for a state of [start, end) without a possible future, else 0.
std::vector<std::uint8_t> dead_state_flags(const DFA& lexer, std::uint32_t start, std::uint32_t end);
void state_finalizer_lists(const DFA& lexer, std::uint32_t start, std::uint32_t end,
                           std::span<std::vector<std::uint32_t>> out);

std::vector<std::uint32_t> gather_by_index(std::span<const std::uint32_t> index, std::span<const std::uint32_t> table);

struct WordListHash {
  std::size_t operator()(const std::vector<std::uint64_t>& words) const;
};

// Whether QUARVEL_PROFILE_COMPILE or QUARVEL_PROFILE_COMPILE_SUMMARY is set
// now (any value): the profile lines of the possible-match build.
bool compile_profile_lines_on();

// Setting words of the possible-match build: `lower_word` against `text`,
// ASCII letters of `text` in any case.
bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower_word);

using TokenRangeList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// Sorted and merged: overlapping or touching ranges become one.
void normalize_token_ranges(TokenRangeList& ranges);
// Normalises every list; removes the entries left empty and returns them.
template <typename Key>
std::vector<std::pair<Key, TokenRangeList>> prune_empty_range_lists(absl::btree_map<Key, TokenRangeList>& lists) {
  std::vector<std::pair<Key, TokenRangeList>> removed;
  for (auto it = lists.begin(); it != lists.end();) {
    normalize_token_ranges(it->second);
    if (it->second.empty()) {
      removed.emplace_back(it->first, std::move(it->second));
      it = lists.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace quarvel::compiler::constraint_possible_matches
