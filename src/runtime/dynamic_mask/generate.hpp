// Dynamic mask generation: which vocabulary tokens can follow the current
// parse of a state whose record is dynamic, computed per call by walking
// the vocabulary byte trie through the lexer and the parser.
//
// A token is allowed exactly when committing it would succeed: some lexing
// of its bytes (after the open lexeme of a live tokenizer state) advances
// the parse over every completed terminal and leaves either the lexer at its
// start or inside a lexeme that the parse could still take. Special tokens
// are added by advancing the parse over their terminals. The record's
// whole-mask cache returns earlier results for an identical parse.
//
// A call may carry a deadline; it then also has a work ceiling (5,000,000
// distinct lexer state sets, raw successor-set states, or matches of one
// label scan). Either ends the call with its message; the buffer then holds
// a subset of the allowed tokens, words from the record's count on are 0,
// and nothing is cached. The state is never changed.
//
// Callers: the dynamic state entry points, the state queries, the
// commit/mask cross-check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/state.hpp"

namespace quarvel::runtime {

using MaskClock = std::chrono::steady_clock;
// Success, or the failure message.
using MaskOutcome = std::optional<std::string>;

inline constexpr const char* MASK_TIMED_OUT = "quarvel_dynamic mask generation timed out";
inline constexpr const char* MASK_WORK_CEILING = "quarvel_dynamic mask generation exceeded its work ceiling";
inline constexpr std::uint64_t MASK_WORK_CEILING_VALUE = 5000000;

MaskOutcome generate_dynamic_mask(const RuntimeState& state, std::span<std::uint32_t> words,
                                  std::optional<MaskClock::time_point> deadline);

// Sets the bit of every special token whose terminal the parse can take.
void add_special_token_bits(const RuntimeState& state, std::span<std::uint32_t> words, std::uint64_t word_count);

// The budget rule: with a deadline, the deadline first, then the work
// ceiling (used + added above it, or overflowing, fails); without one,
// nothing fails.
MaskOutcome check_generation_budget(std::optional<MaskClock::time_point> deadline, std::uint64_t used,
                                    std::uint64_t added);

// Test switches: each route or cache can be turned off so that tests can
// compare the masks it gives with those of the road without it. All on by
// default; nothing but tests changes them, except that the presence of
// QUARVEL_DISABLE_DYNAMIC_WHOLE_MASK_CACHE starts the whole-mask cache off.
// `profile` (the profile lines of every mask) starts on when
// QUARVEL_PROFILE_DYNAMIC_MASK is present; like the others it is read from
// the environment once per process, not at every mask.
struct DynamicMaskRouteSwitches {
  bool whole_mask_cache = true;
  bool program_result_cache = true;
  bool root_programs_under_exclusion = true;
  bool multi_state_sources = true;
  bool admitted_words_cache = true;
  bool parse_memos_across_calls = true;
  bool bounded_chains = true;
  bool long_chains = true;
  bool bounded_regions = true;
  bool strides = true;
  bool crossing_regions = true;
  bool crossing_reaches = true;
  bool reach_walks_across_calls = true;
  bool item_results_across_calls = true;
  bool advancing_columns = true;
  bool root_advancing_columns = true;
  bool laid_out_root_programs = true;
  bool settled_leaves = true;
  bool single_lexeme_steps = true;
  bool single_row_answers = true;
  bool subtrees_set_by_other_seeds = true;
  bool profile = false;
};
DynamicMaskRouteSwitches& dynamic_mask_route_switches();

// How often the rarer roads were taken by the calling thread since it
// started, for tests that must show a fixture reaches them. Per thread,
// because the roads are counted inside every fill: one count for the
// process would be a cache line that the states on every thread write at
// every step. The counts stay atomics so that reading them stays the same;
// only their thread ever writes them.
struct DynamicMaskRouteTally {
  std::atomic<std::uint64_t> program_result_hits{0};
  std::atomic<std::uint64_t> root_programs_under_exclusion{0};
  std::atomic<std::uint64_t> multi_state_sources{0};
  std::atomic<std::uint64_t> long_chains{0};
  std::atomic<std::uint64_t> bounded_regions{0};
  std::atomic<std::uint64_t> strides{0};
  std::atomic<std::uint64_t> crossing_regions{0};
  std::atomic<std::uint64_t> crossing_reaches{0};
  std::atomic<std::uint64_t> item_answers{0};
  std::atomic<std::uint64_t> subtrees_set_by_other_seeds{0};
};
DynamicMaskRouteTally& dynamic_mask_route_tally();

// How many graphs the calling thread's mask generation holds in its memos
// kept from call to call (for tests: a record's end lets go of them).
std::size_t thread_generation_memo_graphs();

// now + timeout; a sum beyond the clock's range is its farthest instant.
MaskClock::time_point mask_deadline_after(std::uint64_t timeout_ms);

}  // namespace quarvel::runtime
