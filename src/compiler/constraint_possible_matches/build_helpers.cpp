/*
 * Gives lexer-state sets dense ids through a table whose members grow together, and collects
 * per-state facts and index lookups into plain vectors. Closure interning rests on the set
 * interner, which sorts and deduplicates before it hands over to the slice version, so equal sets
 * meet under one key. Indexes and ranges are checked against their tables first, and a bad one
 * ends in `internal_stop`.
 */
#include "compiler/constraint_possible_matches/build_helpers.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

const automata::lexer::DfaState& lexer_state(const DFA& lexer, std::uint32_t s) {
  if (s >= lexer.states.size()) internal_stop("index out of bounds: lexer state beyond the lexer");
  return lexer.states[s];
}

void check_state_range(const DFA& lexer, std::uint32_t start, std::uint32_t end) {
  // The range is half open, so `end` may equal the state count and an empty range passes.
  if (start > end || end > lexer.state_count()) internal_stop("index out of bounds: state range beyond the lexer");
}

}  // namespace

std::size_t LexerStateListHash::operator()(const std::vector<std::uint32_t>& states) const {
  platform::MultiplicativeHasher h;
  for (std::uint32_t s : states) h.add_word(s);
  h.add_word(states.size());
  return platform::fold_for_table(h.finish());
}

// Looks the list up exactly as given: the same states in another order would become a second set.
// A hit keeps the old id and only adds flag bits; a miss appends to `sets` and `flags` together,
// which keeps both indexed by id.
std::optional<std::uint32_t> intern_lexer_state_slice(LexerStateSetTable& table, std::span<const std::uint32_t> states,
                                                      std::uint8_t flag) {
  if (states.empty()) return std::nullopt;
  std::vector<std::uint32_t> key(states.begin(), states.end());
  if (auto it = table.index.find(key); it != table.index.end()) {
    if (it->second >= table.flags.size()) internal_stop("index out of bounds: state set id beyond the flags");
    table.flags[it->second] |= flag;
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(table.sets.size());
  // The index takes a copy of the key, so this has to come before the key is moved into `sets`.
  table.index.emplace(key, id);
  table.sets.push_back(std::move(key));
  table.flags.push_back(flag);
  return id;
}

std::optional<std::uint32_t> intern_lexer_state_set(LexerStateSetTable& table, std::vector<std::uint32_t> states,
                                                    std::uint8_t flag) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return intern_lexer_state_slice(table, states, flag);
}

void intern_tokenizer_state_closures(const automata::lexer::EpsilonClosureTable& closures, LexerStateSetTable& table,
                                     std::uint32_t start, std::uint32_t end, std::span<std::uint32_t> out) {
  if (start > end || end > closures.state_count() || out.size() < end - start) {
    internal_stop("index out of bounds: tokenizer state range beyond the closures");
  }
  // Tokenizer states with equal closures receive the same id. `out` is indexed relative to
  // `start`: for the range [5, 8) the id of state 6 goes to out[1].
  for (std::uint32_t t = start; t < end; ++t) {
    const auto closure = closures.closure(t);
    const auto id = intern_lexer_state_set(table, {closure.begin(), closure.end()}, 1);
    if (!id) internal_stop("epsilon closure of tokenizer state must be nonempty");
    out[t - start] = *id;
  }
}

std::vector<std::uint32_t> collect_state_list_finalizer_ids(const DFA& lexer, std::span<const std::uint32_t> states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    lexer_state(lexer, s).finalizers.for_each([&](std::uint64_t g) { out.push_back(static_cast<std::uint32_t>(g)); });
  }
  return out;
}

std::vector<std::uint8_t> dead_state_flags(const DFA& lexer, std::uint32_t start, std::uint32_t end) {
  check_state_range(lexer, start, end);
  std::vector<std::uint8_t> out;
  out.reserve(end - start);
  for (std::uint32_t s = start; s < end; ++s) out.push_back(lexer.states[s].possible_future.is_empty() ? 1 : 0);
  return out;
}

void state_finalizer_lists(const DFA& lexer, std::uint32_t start, std::uint32_t end,
                           std::span<std::vector<std::uint32_t>> out) {
  check_state_range(lexer, start, end);
  if (out.size() < end - start) internal_stop("index out of bounds: finalizer list slots shorter than the range");
  for (std::uint32_t s = start; s < end; ++s) {
    const std::uint32_t state = s;
    // A one-element list reuses the collector, so slot i holds the groups of state `start + i` and
    // whatever it held before is replaced.
    out[s - start] = collect_state_list_finalizer_ids(lexer, {&state, 1});
    out[s - start].shrink_to_fit();
  }
}

std::vector<std::uint32_t> gather_by_index(std::span<const std::uint32_t> index, std::span<const std::uint32_t> table) {
  std::vector<std::uint32_t> out;
  out.reserve(index.size());
  for (std::uint32_t i : index) {
    if (i >= table.size()) internal_stop("index out of bounds: gather index beyond the table");
    out.push_back(table[i]);
  }
  return out;
}

std::size_t WordListHash::operator()(const std::vector<std::uint64_t>& words) const {
  platform::MultiplicativeHasher h;
  for (std::uint64_t w : words) h.add_word(w);
  h.add_word(words.size());
  return platform::fold_for_table(h.finish());
}

bool compile_profile_lines_on() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  // The lengths are compared first because `std::equal` reads `lower_word` as far as `text`
  // reaches. Only `text` is folded ('T' + 32 is 't'), so a capital in `lower_word` can never
  // match.
  return text.size() == lower_word.size() &&
         std::equal(text.begin(), text.end(), lower_word.begin(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? static_cast<char>(x + 32) : x) == y; });
}

// Works in place: ranges[0 .. kept) is the merged result so far, and `kept` never passes `i`. For
// (5,7), (1,2), (3,4) sorting puts (1,2) first, 3 <= 2 + 1 extends it to (1,4), and 5 <= 4 + 1
// extends it to (1,7).
void normalize_token_ranges(TokenRangeList& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0) {
      auto& last = ranges[kept - 1];
      // A previous end of u32::MAX has no successor to compare against: it absorbs the rest.
      if (last.second == 0xFFFFFFFFu || ranges[i].first <= last.second + 1) {
        // The maximum matters when a range lies inside the previous one: (2,9) followed by (3,4)
        // has to stay (2,9).
        last.second = std::max(last.second, ranges[i].second);
        continue;
      }
    }
    ranges[kept++] = ranges[i];
  }
  ranges.resize(kept);
}

}  // namespace quarvel::compiler::constraint_possible_matches
