/*
 * Turns a lexer and a vocabulary into a checked partition of the lexer's raw states. The tail
 * start is read from its setting first because the position phases need it; those phases do the
 * partitioning, and the scanner-state check then consumes their result. A plain copy of the
 * partition is kept beside the checked one, and the phase statistics get their total time before
 * the optional profile line prints them. When the phases return nothing, so does the quotient, and
 * neither the check nor the print runs.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/global_token_position_quotient.hpp"

#include <chrono>

#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* TAIL_START = "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START";
// Below three the positions that tell a token's first terminal from its
// continuation would fall into the tail.
constexpr std::uint64_t MIN_TAIL_START = 3;

void print_quotient_line(std::uint32_t n, const GlobalTokenPositionStats& st) {
  using platform::format_ms;
  platform::profile_line("global_token_position_quotient",
                         "raw_states=" + std::to_string(n) + " tail_start=" + std::to_string(st.tail_start) +
                             " position_bytes=" + count_list(st.position_bytes) +
                             " position_active_states=" + count_list(st.position_active_states) +
                             " position_classes=" + count_list(st.position_classes) +
                             " tail_bytes=" + std::to_string(st.tail_bytes) +
                             " tail_active_states=" + std::to_string(st.tail_active_states) +
                             " classes=" + std::to_string(st.classes) + " build_ms=" + format_ms(st.build_ms) +
                             " total_ms=" + format_ms(st.total_ms));
}

}  // namespace

// Only an unset value falls back to the default; a text that is set but refused stops instead of
// being replaced by 3. So "5" gives 5, while " 5" and "2" both end in the second stop.
std::uint64_t global_token_position_tail_start(const std::optional<std::string>& value) {
  if (!value) return MIN_TAIL_START;
  if (!platform::is_valid_utf8(*value)) internal_stop(std::string(TAIL_START) + " must be valid UTF-8");
  // The text is not trimmed: white space at either end refuses it.
  const bool untrimmed = platform::trim_unicode_space(*value).size() == value->size();
  const std::optional<std::uint64_t> parsed =
      untrimmed ? platform::parse_unsigned_decimal(*value) : std::optional<std::uint64_t>{};
  if (!parsed || *parsed < MIN_TAIL_START)
    internal_stop(std::string(TAIL_START) + " must be at least 3; got " + *value);
  return *parsed;
}

std::optional<GlobalTokenPositionQuotient> global_token_position_quotient(const automata::lexer::DFA& dfa,
                                                                          const ds::Vocab& vocab,
                                                                          std::span<const std::uint32_t> dense_table) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t n = dfa.state_count();
  const std::uint64_t tail_start = global_token_position_tail_start(platform::read_setting_fresh(TAIL_START));
  std::optional<GlobalTokenPositionPhases> phases = global_token_position_phases(dfa, vocab, tail_start, dense_table);
  if (!phases) return std::nullopt;
  GlobalTokenPositionQuotient out;
  // Copied before the next line moves the partition out; with the two swapped, this copy would be
  // taken from a moved-from value.
  out.state_partition = phases->partition;
  out.scanner_state_quotient = validate_global_scanner_state_quotient(std::move(phases->partition), n);
  out.stats = std::move(phases->stats);
  // Set after the phase statistics are moved in, which would otherwise overwrite it; it covers the
  // setting read, the phases and the check.
  out.stats.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) print_quotient_line(n, out.stats);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
