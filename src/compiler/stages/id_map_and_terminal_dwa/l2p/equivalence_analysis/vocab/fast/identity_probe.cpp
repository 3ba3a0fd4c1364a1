/*
 * Walks the tokens once over the full table only to record which states and bytes they touch,
 * copies those cells into a renumbered view, determinizes it, and compares token signatures on the
 * small DFA. The recorded bytes decide both which states are kept and which transitions are
 * copied, so the recording has to cover the walks that the signatures make later. Probe states are
 * chosen first, because the walks start from them, and get their new ids last, once the numbering
 * exists.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/identity_probe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_between;

}  // namespace

// A product that overflows 64 bits counts as large enough. With 64 tokens, 128 start states reach
// 8192; a single token needs all 8192 start states.
bool identity_probe_applies(std::uint64_t tokens, std::uint64_t start_states, std::uint64_t view_states) {
  std::uint64_t product = 0;
  const bool overflow = __builtin_mul_overflow(tokens, start_states, &product);
  return tokens >= 1 && tokens <= 64 && start_states >= 64 && (overflow || product >= 8192) && view_states >= 512;
}

IdentityProbeResult identity_probe(const AnalysisView& view, std::span<const std::string_view> tokens,
                                   std::span<const std::uint64_t> start_states, const DisallowedFollows& follows,
                                   const ActiveTerminals* active_outputs, bool ungrouped, bool profiling) {
  const Clock::time_point start = Clock::now();
  const std::uint64_t n = view.state_count();
  const std::span<const std::uint32_t> cells = std::span<const std::uint32_t>(*view.transitions);
  ByteSet used;
  for (std::string_view t : tokens)
    for (char c : t) used.insert(static_cast<std::uint8_t>(c));

  // The start states with the most distinct successors on the tokens' bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;  // (distinct successors, state)
  std::vector<std::uint32_t> seen;
  // NO_TARGET counts as one more successor: a state that leads to 5, 5 and NO_TARGET on the used
  // bytes gets a count of 2.
  for (std::uint64_t s : start_states) {
    seen.clear();
    for (int b = 0; b < 256; ++b)
      if (used.contains(static_cast<std::uint8_t>(b))) seen.push_back(cells[s * 256 + b]);
    std::sort(seen.begin(), seen.end());
    keyed.emplace_back(static_cast<std::uint64_t>(std::unique(seen.begin(), seen.end()) - seen.begin()), s);
  }
  // Ties go to the lower state id, so the chosen states do not depend on the order in which the
  // caller lists them.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::uint64_t> probe;
  for (std::size_t i = 0; i < keyed.size() && i < PROBE_STATE_LIMIT; ++i) probe.push_back(keyed[i].second);
  const Clock::time_point ordered = Clock::now();

  // The states and bytes the walks touch: every token from every probe
  // state, and every suffix from the initial state (where suffix walks begin).
  platform::FlatHashMap<std::uint32_t, ByteSet> live;
  // A state is kept even when no byte is recorded for it, since a walk that ends there still needs
  // its outputs. Marking it again leaves its recorded bytes as they are.
  auto mark = [&](std::uint64_t s) {
    if (s >= n) internal_stop("index out of bounds: view transition beyond its states");
    live.try_emplace(static_cast<std::uint32_t>(s));
  };
  auto walk = [&](std::uint64_t s, std::string_view bytes) {
    mark(s);
    for (char ch : bytes) {
      const auto b = static_cast<std::uint8_t>(ch);
      live[static_cast<std::uint32_t>(s)].insert(b);
      const std::uint32_t t = cells[s * 256 + b];
      if (t == NO_TARGET) return;
      mark(t);
      s = t;
    }
  };
  mark(view.initial_state);
  for (std::uint64_t s : probe)
    for (std::string_view t : tokens) walk(s, t);
  for (std::string_view t : tokens)
    for (std::size_t p = 0; p < t.size(); ++p) walk(view.initial_state, t.substr(p));
  std::vector<std::uint64_t> kept;
  kept.reserve(live.size());
  for (const auto& entry : live) kept.push_back(entry.first);
  // The hash map yields its keys in no fixed order; sorting them makes the new ids ascend with the
  // old ones.
  std::sort(kept.begin(), kept.end());
  platform::FlatHashMap<std::uint32_t, std::uint32_t> remap;
  for (std::size_t i = 0; i < kept.size(); ++i) remap.emplace(static_cast<std::uint32_t>(kept[i]), static_cast<std::uint32_t>(i));
  AnalysisView small;
  std::vector<std::uint32_t> table(kept.size() * 256, NO_TARGET);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint64_t s = kept[i];
    small.state_outputs.push_back(view.state_outputs[s]);
    const ByteSet& bytes = live.at(static_cast<std::uint32_t>(s));
    // Cells outside the recorded bytes stay NO_TARGET, even where the full view has a transition,
    // because their targets may be missing from `remap` and `at` would fail. A recorded byte with
    // a real target is found there, since the walk marked that target right after the byte.
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = cells[s * 256 + b];
      if (bytes.contains(static_cast<std::uint8_t>(b)) && t != NO_TARGET) table[i * 256 + b] = remap.at(t);
    }
  }
  small.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  small.initial_state = remap.at(view.initial_state);
  // Needs at least one token: the walks above are what mark the probe states, and an empty token
  // marks its start too.
  for (std::uint64_t& s : probe) s = remap.at(static_cast<std::uint32_t>(s));
  const Clock::time_point viewed = Clock::now();

  const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(small, follows, nullptr, active_outputs);
  const Clock::time_point built = Clock::now();

  IdentityProbeResult result;
  result.build_dfa_ms = ms_between(viewed, built);
  result.probe_states = probe.size();
  const std::uint64_t group = vocab_group_size(probe.size(), dfa.output_count, ungrouped);
  TrieWalkScratch scratch(probe.size(), dfa.output_count);
  platform::FlatHashMap<std::uint64_t, std::uint64_t> signatures;
  result.distinct = true;
  // `emplace` reports false when the signature is already present, which ends the loop. Two equal
  // tokens therefore give false, and so does a hash collision, which costs only the full
  // computation.
  for (std::size_t i = 0; i < tokens.size() && result.distinct; ++i)
    result.distinct = signatures.emplace(token_signature_direct(dfa, tokens[i], probe, group, scratch), i).second;
  if (profiling) {
    const Clock::time_point done = Clock::now();
    auto ms = [](double v) { return platform::format_ms(v); };
    platform::profile_line(
        "vocab_identity_probe",
        "strings=" + std::to_string(tokens.size()) + " probe_states=" + std::to_string(probe.size()) +
            " finite_states=" + std::to_string(kept.size()) + " distinct=" + (result.distinct ? "true" : "false") +
            " state_order_ms=" + ms(ms_between(start, ordered)) + " view_ms=" + ms(ms_between(ordered, viewed)) +
            " build_dfa_ms=" + ms(result.build_dfa_ms) + " signature_ms=" + ms(ms_between(built, done)) +
            " total_ms=" + ms(ms_between(start, done)));
  }
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
