/*
 * Checks token equivalence directly by comparing rows of per-start values, one 64-bit value per
 * start state, and prints the outcome through profile lines. Each check cuts the start states into
 * chunks, has `token_state_row` fill the values for a chunk, and lines them up again by the
 * chunk's offset. The pair check stops at the first value that differs; the row diagnostic keeps
 * whole rows and counts the distinct ones. Settings decide which checks run on the finished
 * classes, which are only read. Equality here means equal hash values, not a comparison of walks.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_pair_verification.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

// Surrounding space and letter case are dropped before the comparison, so " False " is off while
// "no" or "off" counts as on. The lambda takes an unsigned char because `std::tolower` is
// undefined for negative values, which bytes above 127 could otherwise be.
bool flag_on(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return false;
  std::string word(platform::trim_unicode_space(*value));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(word.empty() || word == "0" || word == "false");
}

// Walks the start states in chunks of the batch size, each chunk with a
// fresh scratch, handing `visit` the chunk's start and its group size.
template <class Visit>
void for_each_chunk(const VocabVerificationInputs& in, Visit&& visit) {
  // A batch size of 0 would never advance `at`, so the step is at least 1. With 300 start states
  // and a step of 128 the chunks start at 0, 128 and 256, the last one 44 wide; the group size is
  // therefore worked out from each chunk's own width. A false return from `visit` ends the walk
  // early.
  const std::uint64_t step = std::max<std::uint64_t>(in.batch_size, 1);
  for (std::uint64_t at = 0; at < in.start_states.size(); at += step) {
    const std::uint64_t w = std::min<std::uint64_t>(step, in.start_states.size() - at);
    if (!visit(at, in.start_states.subspan(at, w), vocab_group_size(w, in.dfa.output_count, in.ungrouped))) return;
  }
}

std::string pair_prefix(std::uint64_t left, std::uint64_t right) {
  return "left=" + std::to_string(left) + " right=" + std::to_string(right);
}

// Takes the first member of each nonempty class as its representative and gives every start state
// a row with one value per representative. Start states with equal rows are not told apart by any
// representative. The rows of all start states are held at once, so memory grows with states times
// representatives.
void row_certification_diagnostic(const VocabVerificationInputs& in,
                                  const std::vector<std::vector<std::uint64_t>>& classes) {
  const Clock::time_point start = Clock::now();
  std::vector<std::uint64_t> representatives;
  for (const std::vector<std::uint64_t>& members : classes)
    if (!members.empty()) representatives.push_back(members.front());
  const std::uint64_t n = in.start_states.size();
  std::vector<std::vector<std::uint64_t>> rows(n);
  std::vector<std::uint64_t> values;
  for_each_chunk(in, [&](std::uint64_t at, std::span<const std::uint64_t> chunk, std::uint64_t group) {
    // One scratch serves all representatives of the chunk, because each direct walk resets the
    // emission entries it set.
    TrieWalkScratch scratch(chunk.size(), in.dfa.output_count);
    values.resize(chunk.size());
    for (std::uint64_t token : representatives) {
      token_state_row(in.dfa, in.tokens[token], chunk, group, scratch, values);
      // Representatives are visited in the same order in every chunk, so column j means the same
      // token in all rows and whole rows can be compared as keys.
      for (std::size_t i = 0; i < chunk.size(); ++i) rows[at + i].push_back(values[i]);
    }
    return true;
  });
  platform::FlatHashMap<std::vector<std::uint64_t>, std::uint64_t> counts;
  for (const std::vector<std::uint64_t>& row : rows) ++counts[row];
  std::uint64_t largest = 0, singletons = 0;
  for (const auto& [row, count] : counts) {
    largest = std::max(largest, count);
    singletons += count == 1;
  }
  // The share of start states saved by merging equal rows: 10 states with 4 distinct rows give
  // 60.00. Without start states the division would be 0 by 0, hence the explicit 0.
  const double reduction = n == 0 ? 0.0 : (1.0 - static_cast<double>(counts.size()) / static_cast<double>(n)) * 100.0;
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.2f", reduction);
  platform::profile_line("vocab_row_cert_diag", "states=" + std::to_string(n) + " rep_tokens=" +
                                                    std::to_string(representatives.size()) +
                                                    " row_classes=" + std::to_string(counts.size()) +
                                                    " reduction_pct=" + pct + " largest_block=" +
                                                    std::to_string(largest) + " singleton_rows=" +
                                                    std::to_string(singletons) + " total_ms=" +
                                                    platform::format_ms(ms_since(start)));
}

}  // namespace

// An invalid index is reported and ends the call before anything is walked. With no start states
// there is nothing to differ, so the pair is reported as equivalent with states=0.
void verify_token_pair(const VocabVerificationInputs& in, std::uint64_t left, std::uint64_t right) {
  const std::uint64_t n = in.start_states.size();
  if (left >= in.tokens.size() || right >= in.tokens.size()) {
    platform::profile_line("vocab_pair_verify",
                           pair_prefix(left, right) + " result=invalid states=" + std::to_string(n) + " total_ms=0.000");
    return;
  }
  const Clock::time_point start = Clock::now();
  const std::uint64_t width = std::max<std::uint64_t>(in.batch_size, 1);
  // Both rows have the full chunk width and are reused, so after a narrower last chunk their tails
  // still hold older values; the comparison must stay within `chunk.size()`.
  std::vector<std::uint64_t> left_row(width), right_row(width);
  bool differ = false;
  for_each_chunk(in, [&](std::uint64_t at, std::span<const std::uint64_t> chunk, std::uint64_t group) {
    TrieWalkScratch left_scratch(chunk.size(), in.dfa.output_count);
    TrieWalkScratch right_scratch(chunk.size(), in.dfa.output_count);
    token_state_row(in.dfa, in.tokens[left], chunk, group, left_scratch, left_row);
    token_state_row(in.dfa, in.tokens[right], chunk, group, right_scratch, right_row);
    // Chunks and their entries are scanned in walk order, so the first mismatch is the earliest
    // one. In a chunk starting at 128, a mismatch at i = 5 reports 134 states checked, although
    // the whole chunk was walked.
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (left_row[i] == right_row[i]) continue;
      if (at + i >= in.view_states.size()) internal_stop("index out of bounds: view states shorter than the start states");
      const double ms = ms_since(start);
      platform::profile_line("vocab_pair_verify", pair_prefix(left, right) + " result=different witness_state=" +
                                                      std::to_string(in.view_states[at + i]) + " states_checked=" +
                                                      std::to_string(at + i + 1) + " total_ms=" +
                                                      platform::format_ms(ms));
      // Returning false only ends the chunk loop; the flag keeps the outer function from printing
      // an "equivalent" line as well.
      differ = true;
      return false;
    }
    return true;
  });
  if (differ) return;
  platform::profile_line("vocab_pair_verify", pair_prefix(left, right) + " result=equivalent states=" +
                                                  std::to_string(n) + " total_ms=" +
                                                  platform::format_ms(ms_since(start)));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_token_pair(std::string_view value) {
  const std::size_t comma = value.find(',');
  // The second search rejects "3,7,9". A value such as "3," passes here, but its right piece is
  // empty and is turned down after trimming.
  if (comma == std::string_view::npos || value.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view a = platform::trim_unicode_space(value.substr(0, comma));
  const std::string_view b = platform::trim_unicode_space(value.substr(comma + 1));
  if (a.empty() || b.empty()) return std::nullopt;
  const std::optional<std::uint64_t> left = platform::parse_unsigned_decimal(a);
  const std::optional<std::uint64_t> right = platform::parse_unsigned_decimal(b);
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

void run_vocab_verification_modes(const VocabVerificationInputs& in,
                                  const std::vector<std::vector<std::uint64_t>>& classes) {
  if (const std::optional<std::string> pair = platform::read_unicode_setting_fresh("QUARVEL_VOCAB_VERIFY_TOKEN_PAIR")) {
    if (const auto parsed = parse_token_pair(*pair)) verify_token_pair(in, parsed->first, parsed->second);
  }
  if (flag_on(platform::read_setting_fresh("QUARVEL_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES"))) {
    // Takes a pair from inside one class, then a pair from two classes. For classes {4}, {7, 9},
    // {1, 2} it checks 7 with 9, then 4 with 7.
    const auto shared = std::find_if(classes.begin(), classes.end(), [](const auto& c) { return c.size() >= 2; });
    if (shared != classes.end()) verify_token_pair(in, (*shared)[0], (*shared)[1]);
    if (classes.size() >= 2 && !classes[0].empty() && !classes[1].empty())
      verify_token_pair(in, classes[0][0], classes[1][0]);
  }
  // The static is set on the first call that gets here and kept for the life of the process, so
  // later changes of this setting have no effect, unlike the two read above.
  static const bool row_diagnostic = flag_on(platform::read_setting("QUARVEL_VOCAB_EQUIV_ROW_CERT_DIAG"));
  if (row_diagnostic) row_certification_diagnostic(in, classes);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
