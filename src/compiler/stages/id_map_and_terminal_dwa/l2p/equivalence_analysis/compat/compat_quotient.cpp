/*
 * Builds smaller lexer tables with one state per partition class, and checks whether a partition
 * allows that. In each build, outputs come from a representative and targets are renamed to their
 * classes; the two dense builds then cut moves into dead classes. Row q belongs to the q-th
 * representative, so representatives must be listed in class order or targets would name the wrong
 * rows. A partition is meant to pass the congruence check before its targets are remapped, since
 * the remapping reads the representatives alone.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/compat_quotient.hpp"

#include <chrono>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

// `start` reads `on` in its initializer, so `on` must stay declared first. With profiling off the
// clock is not read and the elapsed time is 0.
struct ProfileClock {
  bool on = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  Clock::time_point start = on ? Clock::now() : Clock::time_point{};
  double ms() const { return on ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : 0.0; }
};

// Only the state's range is checked. The result may be NO_CLASS for a state outside every class,
// and each caller decides what that means.
std::uint32_t class_of(const StatePartition& partition, std::uint32_t state) {
  if (state >= partition.class_by_state.size()) index_out_of_range(state, partition.class_by_state.size());
  return partition.class_by_state[state];
}

}  // namespace

// Inputs that do not fit stop the program here, in contrast to the variant with an analysis DFA,
// which returns nothing. Filtered outputs are computed once per observation class and copied to
// the quotient states that need them.
CompatQuotient build_compat_quotient(std::span<const std::uint32_t> raw_table, const automata::lexer::DFA& dfa,
                                     ActiveTerminals active, const StatePartition& partition,
                                     std::span<const std::uint32_t> observation_ids,
                                     std::span<const std::uint32_t> observation_representatives) {
  const std::uint64_t n = dfa.state_count();
  check_equal_lengths(raw_table.size(), n * 256, "invalid raw transition table");
  check_equal_lengths(partition.class_by_state.size(), n, "invalid state map");
  check_equal_lengths(observation_ids.size(), n, "invalid observation IDs");
  const ProfileClock clock;
  std::vector<StateOutputs> observed;
  observed.reserve(observation_representatives.size());
  for (std::uint32_t r : observation_representatives) {
    if (r >= n) internal_stop("invalid observation representative");
    observed.push_back(active_state_outputs(dfa.states[r], active));
  }
  const std::uint64_t k = partition.class_count();
  std::vector<std::uint32_t> rows(k * 256, NO_TARGET);
  std::vector<StateOutputs> outputs;
  std::uint64_t q = 0;
  for (std::uint32_t r : partition.representatives) {
    if (r >= n) index_out_of_range(r, n);
    // Outputs are found in two steps: with representative 5 and `observation_ids[5]` equal to 2,
    // the quotient state takes `observed[2]`.
    const std::uint32_t o = observation_ids[r];
    if (o >= observed.size()) internal_stop("invalid observation class");
    outputs.push_back(observed[o]);
    for (std::uint64_t b = 0; b < 256; ++b) {
      // For q = 1, r = 5 and b = 10 this reads cell 5 * 256 + 10 = 1290 and writes cell 256 + 10 =
      // 266. The check on the written cell also catches more representatives than classes.
      const std::uint32_t t = raw_table[std::uint64_t{r} * 256 + b];
      const std::uint64_t cell = q * 256 + b;
      if (cell >= rows.size()) index_out_of_range(cell, rows.size());
      // NO_CLASS has the same value as NO_TARGET, so an unmapped target reads as a missing move in
      // the pruning below instead of as a state out of range.
      rows[cell] = t == NO_TARGET ? NO_TARGET : class_of(partition, t);
    }
    ++q;
  }
  CompatQuotient out;
  // Pruning reads the outputs to tell which classes are dead, so it must come before they are
  // moved away.
  out.table.table = prune_dead_transitions(outputs, rows);
  out.table.outputs = std::move(outputs);
  if (dfa.states.empty()) index_out_of_range(0, 0);
  // The lexer starts in state 0, so the quotient starts in the class of state 0.
  out.table.start = partition.class_by_state[0];
  check_not_equal(out.table.start, NO_CLASS, "quotient start state must be mapped");
  out.elapsed_ms = clock.ms();
  return out;
}

// The size tests come first because later steps index these spans without checks of their own.
std::optional<CompatQuotientWithAnalysisDfa> build_compat_quotient_with_analysis_dfa(
    std::span<const std::uint32_t> raw_table, const automata::lexer::DFA& dfa, ActiveTerminals active,
    const StatePartition& partition, std::span<const std::uint32_t> observation_ids,
    std::span<const std::uint32_t> observation_representatives, const ActiveBytes& active_bytes) {
  const std::uint64_t n = dfa.state_count();
  if (raw_table.size() != n * 256 || observation_ids.size() != n || partition.class_by_state.size() != n)
    return std::nullopt;
  const ProfileClock clock;
  std::vector<StateOutputs> observed;
  observed.reserve(observation_representatives.size());
  for (std::uint32_t r : observation_representatives) {
    if (r >= n) return std::nullopt;
    observed.push_back(active_state_outputs(dfa.states[r], active));
  }
  std::vector<StateOutputs> outputs;
  outputs.reserve(partition.representatives.size());
  for (std::uint32_t r : partition.representatives) {
    // The range test must come first, as it guards the read of `observation_ids[r]`.
    if (r >= n || observation_ids[r] >= observed.size()) return std::nullopt;
    outputs.push_back(observed[observation_ids[r]]);
  }
  if (dfa.states.empty()) index_out_of_range(0, 0);
  const std::uint32_t start = partition.class_by_state[0];
  if (start == NO_CLASS) return std::nullopt;
  // No dense rows exist to prune here, so the dead classes are flagged and handed to the DFA
  // builder instead.
  std::vector<std::uint8_t> dead(outputs.size());
  for (std::size_t q = 0; q < outputs.size(); ++q) dead[q] = outputs[q].live() ? 0 : 1;
  std::optional<VocabAnalysisDfa> analysis =
      build_quotient_vocab_analysis_dfa(raw_table, n, partition, active_bytes, &dead);
  if (!analysis) return std::nullopt;
  // The row table is left empty on purpose: checked readers such as `target` and `row` treat every
  // index into it as out of range.
  CompatQuotientWithAnalysisDfa out{{std::move(outputs), std::make_shared<const std::vector<std::uint32_t>>(), start},
                                    std::move(*analysis), 0};
  out.elapsed_ms = clock.ms();
  return out;
}

// A true result covers the active bytes only. On other bytes members may move differently from
// their representative, so a quotient built on this certificate should be walked on active bytes
// only.
bool certify_partition_congruence(const RawLexerTable& table, const StatePartition& partition,
                                  const ActiveBytes& active_bytes) {
  const std::uint32_t n = table.state_count();
  if (partition.class_by_state.size() != n) return false;
  const auto class_of_target = [&](std::uint32_t s, std::uint8_t b) {
    const std::uint32_t t = target(table, s, b);
    if (t == NO_TARGET) return NO_CLASS;
    return class_of(partition, t);
  };
  for (std::uint32_t c = 0; c < partition.class_count(); ++c) {
    if (c >= partition.representatives.size()) return false;
    const std::uint32_t r = partition.representatives[c];
    // The representative and each listed member must map back to class c, so member lists that
    // disagree with `class_by_state` are rejected.
    if (r >= n || partition.class_by_state[r] != c) return false;
    for (std::uint32_t m : partition.members[c]) {
      if (m >= n || partition.class_by_state[m] != c) return false;
      if (!(table.outputs[m] == table.outputs[r])) return false;
      for (int b = 0; b < 256; ++b) {
        if (!active_bytes[b]) continue;
        const std::uint8_t byte = static_cast<std::uint8_t>(b);
        // Targets are compared by class, not by state: moves to states 3 and 8 agree if both lie
        // in one class. A missing move agrees only with another missing move or an unmapped
        // target.
        if (class_of_target(r, byte) != class_of_target(m, byte)) return false;
      }
    }
  }
  return true;
}

// All 256 bytes of a representative's row are carried over. An unmapped target stops here, since
// dropping it would silently lose a move.
RawLexerTable remap_quotient_targets(const RawLexerTable& table, const StatePartition& partition) {
  const std::uint64_t k = partition.class_count();
  std::vector<std::uint32_t> rows(k * 256, NO_TARGET);
  std::vector<StateOutputs> outputs;
  std::uint64_t q = 0;
  for (std::uint32_t r : partition.representatives) {
    if (r >= table.state_count()) internal_stop("invalid quotient representative");
    outputs.push_back(table.outputs[r]);
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = target(table, r, static_cast<std::uint8_t>(b));
      const std::uint64_t cell = q * 256 + static_cast<std::uint64_t>(b);
      if (cell >= rows.size()) index_out_of_range(cell, rows.size());
      // The cell already holds NO_TARGET from the initial fill.
      if (t == NO_TARGET) continue;
      const std::uint32_t c = class_of(partition, t);
      check_not_equal(c, NO_CLASS, "quotient target must be mapped");
      rows[cell] = c;
    }
    ++q;
  }
  RawLexerTable out;
  out.table = prune_dead_transitions(outputs, rows);
  out.outputs = std::move(outputs);
  // Uses the table's own start rather than state 0, because the input may itself be a quotient
  // whose start has another number.
  out.start = class_of(partition, table.start);
  check_not_equal(out.start, NO_CLASS, "quotient start state must be mapped");
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
