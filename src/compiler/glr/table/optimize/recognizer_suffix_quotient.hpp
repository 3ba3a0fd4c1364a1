// Recognizer suffix quotient: the table only recognizes a language, so when
// several stack effects of one cell pop the same entries under the same
// guards and differ only in the states they leave on top (their suffixes),
// one new state that acts like all of those suffixes together can be pushed
// instead. Quotient states are keyed by their exact suffix alternative set
// (alternatives sorted lexicographically, without repeats), built on demand
// with their own rows (which may need further quotient states, built
// nested and memoized), and appended after the existing states in creation
// order; a failed build leaves the table exactly as before it and marks its
// set as failed for the rest of the run. A cell is rewritten only to a
// single shift, a guarded list, or an unchanged-or-smaller form that never
// holds several plain stack shifts.
//
// Caps (read at every run, 0 or unreadable giving the default):
// QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES (4096 quotient states),
// ..._MAX_ALTS (64 alternatives in a set), ..._MAX_WIDTH (8 states in an
// alternative). Builds nest at most MAX_QUOTIENT_NESTING deep, so a long
// chain of new sets cannot run the thread's stack out, and one run spends
// at most MAX_SUFFIX_QUOTIENT_VISITS units of stack-effect enumeration on
// the rows of quotient states: once they are spent, every build fails and
// the cells left are kept as they are. Switched off by
// QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT. When anything changed, the
// pass validates, prunes and row-merges the table. Single-threaded; called
// by the table driver for legacy tables after stack-shift canonicalization.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"
#include "compiler/glr/table/table.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::glr {

// Builds that may be in progress at once (a set whose rows need another new
// set, and so on); a deeper one fails like a reached cap.
inline constexpr std::size_t MAX_QUOTIENT_NESTING = 64;
// Enumeration work of one run over all quotient-state rows (calls, guards
// and pushed states, see `EnumerationVisits`).
inline constexpr std::uint64_t MAX_SUFFIX_QUOTIENT_VISITS = 1'000'000;

// One suffix: the pushed states of a stack effect, bottom first.
using SuffixAlternative = std::vector<std::uint32_t>;
// Sorted lexicographically (a proper prefix first), without repeats.
using SuffixAlternativeSet = std::vector<SuffixAlternative>;

struct SuffixAlternativeSetHash {
  std::size_t operator()(const SuffixAlternativeSet& set) const;
};

struct SuffixQuotientContext {
  platform::FlatHashMap<SuffixAlternativeSet, std::uint32_t, SuffixAlternativeSetHash> memo;
  platform::FlatHashSet<SuffixAlternativeSet, SuffixAlternativeSetHash> failed;
  std::uint64_t max_states = 4096;
  std::uint64_t max_alts = 64;
  std::uint64_t max_width = 8;
  EnumerationVisits visits{0, MAX_SUFFIX_QUOTIENT_VISITS};
  // Quotient states present in the table now.
  std::uint64_t created = 0;
  std::size_t nesting = 0;

  // The three caps from the environment, memo and failed set empty.
  static SuffixQuotientContext from_environment();
};

bool recognizer_suffix_quotient_disabled();
void recognizer_suffix_quotient(GLRTable& table, tbb::task_arena* pool = nullptr);

// The canonical action of the shifts with every group of equal guards and
// pop quotiented where possible; none only for an empty list. Brings `shifts`
// into canonical form in place.
std::optional<Action> quotient_guarded_stack_shifts(SuffixQuotientContext& context, GLRTable& table,
                                                    std::vector<GuardedStackShift>& shifts);
// The state standing for the set (a set of one single-state alternative is
// that state), or none when it cannot be built.
std::optional<std::uint32_t> intern_quotient_state(SuffixQuotientContext& context, GLRTable& table,
                                                   SuffixAlternativeSet set);
std::optional<std::pair<ActionRow, GotoRow>> build_quotient_state_rows(SuffixQuotientContext& context, GLRTable& table,
                                                                      const SuffixAlternativeSet& set);

// Guard state lists sorted without repeats, guards stably sorted by depth
// with repeated neighbours dropped, shifts sorted without repeats.
void normalize_guarded_stack_shifts(std::vector<GuardedStackShift>& shifts);
// Some effective action is a StackShifts of two or more shifts.
bool row_has_multi_stack_shifts(const ActionRow& row);

}  // namespace quarvel::compiler::glr
