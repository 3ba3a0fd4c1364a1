/*
 * Chooses which state-equivalence passes run over the lexer DFA of a compile and runs them once.
 * The switch and the cell limit decide only the default pass list; a list found in the environment
 * replaces that default, so it can run a pass while the switch says off, or none while it says on.
 * The switch and the limit sit in function-local statics and stay fixed for the process, while the
 * lists and the profiling switches are read again at every call.
 */
#include "compiler/pipeline/global_max_length.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string>

#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length/max_length_pass.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

namespace l2p_equivalence = stages::id_map_and_terminal_dwa::l2p::equivalence_analysis;

constexpr std::uint64_t kDefaultCellLimit = 2000000;
// Compared with >=, so 50000 states stay below the automatic choice and 50001 reach it.
constexpr std::uint64_t kAutomaticMinStates = 50001;

enum class UseGlobalMaxLength { Automatic, Off, On };

// The value is trimmed and lowercased before it is compared: " FALSE " becomes "false" and means
// off, whereas "no" matches none of the off words and means on.
UseGlobalMaxLength use_global_max_length() {
  static const UseGlobalMaxLength value = [] {
    const std::optional<std::string> text = platform::read_setting("QUARVEL_USE_GLOBAL_MAX_LENGTH");
    if (!text) return UseGlobalMaxLength::Automatic;
    std::string word(platform::trim_unicode_space(*text));
    // The unsigned char parameter keeps std::tolower defined for bytes above 127, which a plain
    // char could pass as negative values.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word.empty() || word == "0" || word == "false" ? UseGlobalMaxLength::Off : UseGlobalMaxLength::On;
  }();
  return value;
}

// Untrimmed: a leading blank is a parse error and gives the default.
std::uint64_t stable_signature_cell_limit() {
  static const std::uint64_t value = [] {
    const std::optional<std::string> text =
        platform::read_setting("QUARVEL_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT");
    // Comparing the trimmed size with the original also sends a trailing blank to the default, so
    // "500 " does not mean 500.
    if (!text || text->empty() || platform::trim_unicode_space(*text).size() != text->size()) return kDefaultCellLimit;
    return platform::parse_unsigned_decimal(*text).value_or(kDefaultCellLimit);
  }();
  return value;
}

}  // namespace

// Entries keep their order and their duplicates. Blank text gives an empty list, but an empty
// piece beside a comma is an error: "max_length," yields max_length, then an empty piece that
// matches no pass and stops the compile.
StateEquivPassList parse_state_equiv_passes(std::string_view variable, std::string_view text) {
  StateEquivPassList passes;
  text = platform::trim_unicode_space(text);
  if (text.empty()) return passes;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = platform::trim_unicode_space(text.substr(0, comma));
    if (piece == "restricted_observation") {
      passes.push_back(StateEquivPass::RestrictedObservation);
    } else if (piece == "max_length") {
      passes.push_back(StateEquivPass::MaxLength);
    } else {
      internal_stop("Invalid " + std::string(variable) + " value: unknown state-equivalence pass `" +
                    std::string(piece) + "`; expected one of: restricted_observation, max_length");
    }
    if (comma == std::string_view::npos) return passes;
    text.remove_prefix(comma + 1);
  }
}

// The first variable that is found wins outright; lists are never merged. The name passed on is
// the one the text came from, so an error message points at the right setting.
StateEquivPassList state_equiv_passes_from_env(std::string_view variable, const StateEquivPassList& default_list) {
  if (std::optional<std::string> own = platform::read_unicode_setting_fresh(variable)) {
    return parse_state_equiv_passes(variable, *own);
  }
  if (std::optional<std::string> shared = platform::read_unicode_setting_fresh("QUARVEL_STATE_EQUIV_PASSES")) {
    return parse_state_equiv_passes("QUARVEL_STATE_EQUIV_PASSES", *shared);
  }
  return default_list;
}

// With a limit of 2000000, 60000 states and 32 active bytes give 60000 x 33 = 1980000 cells and
// run; 33 active bytes give 2040000 and do not.
bool global_max_length_runs_automatically(std::uint64_t states, std::uint64_t cells, std::uint64_t cell_limit) {
  return states >= kAutomaticMinStates && cells <= cell_limit;
}

GlobalStateEquivalence run_global_max_length_equivalence(const automata::lexer::Tokenizer& tokenizer,
                                                         const ds::Vocab& vocab) {
  const CompileClock::time_point start = CompileClock::now();
  const std::uint32_t states = tokenizer.dfa().state_count();
  const l2p_equivalence::VocabActiveBytes vocab_bytes = l2p_equivalence::collect_vocab_active_bytes(vocab);
  const auto active_bytes =
      static_cast<std::uint64_t>(std::count(vocab_bytes.active.begin(), vocab_bytes.active.end(), true));
  // Widened to 64 bits before multiplying, so that a large product cannot wrap and slip under the
  // limit. The count is taken even when the switch forces the choice, because the profile line
  // prints it.
  const std::uint64_t cells = std::uint64_t{states} * (active_bytes + 1);
  const std::uint64_t cell_limit = stable_signature_cell_limit();
  bool runs = false;
  switch (use_global_max_length()) {
    case UseGlobalMaxLength::Off: runs = false; break;
    case UseGlobalMaxLength::On: runs = true; break;
    case UseGlobalMaxLength::Automatic: runs = global_max_length_runs_automatically(states, cells, cell_limit); break;
  }
  StateEquivPassList passes = state_equiv_passes_from_env(
      "QUARVEL_GLOBAL_STATE_EQUIV_PASSES", runs ? StateEquivPassList{StateEquivPass::MaxLength} : StateEquivPassList{});
  // Erased after the list is chosen, so a list holding only restricted_observation ends up empty,
  // just as if no pass had been asked for.
  std::erase(passes, StateEquivPass::RestrictedObservation);

  l2p_equivalence::StateEquivalencePassesResult run = l2p_equivalence::run_state_equivalence_passes(
      tokenizer.dfa(), vocab, nullptr, nullptr, false, passes, nullptr, nullptr);
  const bool skipped = run.records.empty();
  // The skipped test guards back(), which is undefined on an empty vector. A skipped run reports
  // the time since entry instead.
  const double ms = skipped ? milliseconds_since(start) : run.records.back().elapsed_ms;
  GlobalStateEquivalence result{std::move(run.partition), 0};
  // Read from result.partition, since run.partition has already been moved from.
  result.class_count = result.partition.class_count();

  if (platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
      platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY")) {
    const std::string included = skipped ? "0" : std::to_string(vocab.size());
    const std::string longest = skipped ? "0" : std::to_string(vocab_bytes.max_token_len);
    platform::profile_line("global_max_length",
                           std::string(skipped ? "mode=identity skipped=true" : "mode=stable skipped=false") +
                               " states=" + std::to_string(states) + " reps=" + std::to_string(result.class_count) +
                               " tokens_included=" + included + " max_token_len=" + longest +
                               " stable_signature_cells=" + std::to_string(cells) +
                               " stable_signature_cell_limit=" + std::to_string(cell_limit) +
                               " ms=" + platform::format_ms(ms));
  }
  return result;
}

}  // namespace quarvel::compiler::pipeline
