/*
 * Shortens long runs of one terminal in the L2P automaton in four steps: survey the runs, find a
 * cap for each long one, rewrite the automaton with the caps, then determinize it again. The steps
 * hand on maps keyed by terminal, from run facts to candidates to caps, and an empty map ends the
 * work early. The family's automaton is replaced in one assignment after the last step that can
 * fail, so an early return or a stop leaves it as it was.
 */
#include "compiler/terminal_run_collapse/terminal_run_collapse.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::terminal_run_collapse {

namespace {

using automata::Dwa;
using automata::Label;
using automata::Nwa;
using automata::StateId;
using stages::id_map_and_terminal_dwa::TerminalAutomaton;

// Run lengths stop counting here, so 8 means "8 or more". That keeps the survey finite on cycles,
// and it lies above the highest cap `certify_cap` can return (6), so a saturated length can't pass
// for one that fits under a cap.
constexpr std::uint8_t RUN_SATURATION = 8;
// The longest path built for a comparison. Verification of cap 6 needs it: it compares 6 with 7
// and then 7 with 8.
constexpr std::uint32_t MAX_COPIES = 8;

// Labels with bit 31 set take no part in runs: the survey counts no run for them and the rewrite
// never caps them.
bool negative_label(Label l) { return (l & 0x80000000u) != 0; }
bool present(const char* name) { return platform::setting_present_fresh(name); }

using platform::ms_since;

struct SizeStats {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
};

SizeStats automaton_size_stats(const TerminalAutomaton& a) {
  if (!a.is_dwa()) return {a.nwa.states.size(), automata::nwa_transition_count(a.nwa)};
  SizeStats s{a.dwa.states.size(), 0};
  for (const auto& st : a.dwa.states) s.transitions += st.transitions.size();
  return s;
}

// What the survey learns per terminal: the longest run seen, and the longest
// run that some labelled transition on another label follows (0: none).
struct RunFacts {
  std::uint8_t longest = 0;
  std::uint8_t longest_followed = 0;
};

// Breadth-first walk over (last label, state, run length). Lengths saturate, so there are finitely
// many configurations and the walk ends even on a cyclic automaton. On the path t t u, t gets
// longest 2 and longest_followed 2, while u gets longest 1 and longest_followed 0.
std::map<std::uint32_t, RunFacts> survey_runs(const Nwa& nwa) {
  using Config = std::tuple<std::optional<Label>, StateId, std::uint8_t>;
  std::map<std::uint32_t, RunFacts> facts;
  std::set<Config> seen;
  std::deque<Config> queue;
  for (StateId s : nwa.starts) queue.emplace_back(std::nullopt, s, 0);
  while (!queue.empty()) {
    const auto [last, s, r] = queue.front();
    queue.pop_front();
    if (!seen.insert(Config{last, s, r}).second || s >= nwa.states.size()) continue;
    const automata::NwaState& state = nwa.states[s];
    // An epsilon edge keeps the last label and the length, so t, epsilon, t counts as a run of 2.
    for (const automata::WeightedTarget& e : state.epsilon)
      if (!ds::weight_is_empty(e.weight)) queue.emplace_back(last, e.target, r);
    for (const auto& [t, targets] : state.transitions) {
      // A run that another label follows leaves a stack behind that the
      // rest of the path reads.
      if (last && *last != t) {
        // Noted before the weights of the targets are looked at, so even a move with empty weights
        // counts as a follower. This can only withhold a cap, not grant one.
        RunFacts& f = facts[*last];
        f.longest_followed = std::max(f.longest_followed, r);
      }
      if (negative_label(t)) continue;
      // The sum is taken as an int and then clamped: 7 becomes 8, and 8 stays 8.
      const std::uint8_t length = last == t ? std::min<std::uint8_t>(r + 1, RUN_SATURATION) : 1;
      RunFacts& f = facts[t];
      f.longest = std::max(f.longest, length);
      for (const automata::WeightedTarget& w : targets)
        if (!ds::weight_is_empty(w.weight)) queue.emplace_back(t, w.target, length);
    }
  }
  return facts;
}

bool effects_equal(const Dwa& a, const Dwa& b) {
  try {
    // The comparison returns a witness when the two differ, so no witness means equal. A
    // comparison that fails is turned into a stop instead of passing as "not equal", which would
    // quietly change the caps.
    return !automata::weighted_u32::exact_dwa_equivalence(a, b).has_value();
  } catch (const ConstraintError& e) {
    internal_stop("terminal-run parser-effect certificate comparison failed: " + e.message());
  }
}

// The least c with equal effects at c and c + 1 (with `verify`, also at
// c + 1 and c + 2), when it is below 7.
std::optional<std::uint8_t> certify_cap(std::uint32_t t, const ParserSide& parser, bool verify) {
  // Each effect is built once and kept for the next comparison. If the effects of 2, 3 and 4
  // copies are equal but that of 1 differs, k = 3 finds the first match and returns 2; with
  // `verify` it waits for k = 4, which also returns 2.
  Dwa prev = terminal_run_parser_effect(t, 1, parser);
  bool pending = false;
  for (std::uint32_t k = 2; k <= MAX_COPIES; ++k) {
    Dwa cur = terminal_run_parser_effect(t, k, parser);
    const bool equal = effects_equal(prev, cur);
    if (pending) {
      if (equal) return static_cast<std::uint8_t>(k - 2);
      // The second comparison failed, so the earlier match is dropped. This pair is unequal too,
      // so it can't open a new match.
      pending = false;
    } else if (equal && k <= 7) {
      if (!verify) return static_cast<std::uint8_t>(k - 1);
      pending = true;
    }
    prev = std::move(cur);
  }
  return std::nullopt;
}

using Run = std::optional<std::pair<std::uint32_t, std::uint8_t>>;
using RewriteKey = std::pair<StateId, Run>;

// Builds the product of the old states with the capped run that leads into them. With cap 2, the
// path t t t t becomes t, t, epsilon, epsilon. A key without a run means that no capped run is
// open. Both constructor arguments are held by reference, and `run` moves the result out, so an
// object serves once.
class RunRewrite {
 public:
  RunRewrite(const Nwa& old, const std::map<std::uint32_t, std::uint8_t>& caps) : old_(old), caps_(caps) {}

  Nwa run() {
    for (StateId s : old_.starts) out_.starts.push_back(state_of(s, std::nullopt));
    while (!queue_.empty()) {
      const RewriteKey key = queue_.front();
      queue_.pop_front();
      expand(ids_.at(key), key.first, key.second);
    }
    return std::move(out_);
  }

 private:
  StateId state_of(StateId old_state, Run run) {
    if (old_state >= old_.states.size()) internal_stop("index out of range: terminal-run rewrite state");
    // The id is the index the new state is about to take; the append below must follow at once to
    // keep ids and states in step.
    auto [it, inserted] = ids_.try_emplace(RewriteKey{old_state, run}, static_cast<StateId>(out_.states.size()));
    if (inserted) {
      out_.states.emplace_back();
      // Every copy of an old state keeps its final weight, so a path that ends inside a run is
      // still accepted with that weight.
      out_.states.back().final_weight = old_.states[old_state].final_weight;
      queue_.push_back(it->first);
    }
    return it->second;
  }

  void expand(StateId n, StateId s, const Run& run) {
    for (const automata::WeightedTarget& e : old_.states[s].epsilon) {
      if (ds::weight_is_empty(e.weight)) continue;
      // `state_of` may append to `out_.states` and move its storage, so it runs before
      // `out_.states[n]` is indexed. A reference to the state held across the call could dangle.
      const StateId to = state_of(e.target, run);
      out_.states[n].epsilon.push_back({to, e.weight});
    }
    for (const auto& [t, targets] : old_.states[s].transitions) {
      for (const automata::WeightedTarget& w : targets) {
        if (ds::weight_is_empty(w.weight)) continue;
        auto cap = negative_label(t) ? caps_.end() : caps_.find(t);
        if (cap == caps_.end()) {
          // An uncapped label closes the open run, so its target needs just one copy for this kind
          // of arrival.
          const StateId to = state_of(w.target, std::nullopt);
          out_.states[n].transitions[t].push_back({to, w.weight});
        } else if (run && run->first == t && run->second >= cap->second) {
          // The count stays at the cap however long the run gets, which bounds the copies of an
          // old state and lets the rewrite of a cycle end.
          const StateId to = state_of(w.target, Run{{t, cap->second}});
          out_.states[n].epsilon.push_back({to, w.weight});
        } else {
          // Counts on within the same terminal; after a different capped terminal, or with no run
          // open, it starts again at 1.
          const std::uint8_t m = run && run->first == t ? run->second + 1 : 1;
          const StateId to = state_of(w.target, Run{{t, m}});
          out_.states[n].transitions[t].push_back({to, w.weight});
        }
      }
    }
  }

  const Nwa& old_;
  const std::map<std::uint32_t, std::uint8_t>& caps_;
  Nwa out_;
  std::map<RewriteKey, StateId> ids_;
  std::deque<RewriteKey> queue_;
};

std::string map_text(const std::map<std::uint32_t, std::uint8_t>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // The opening brace is the sole character before the first entry, so a longer text means that
    // a separator is due.
    if (out.size() > 1) out += ", ";
    out += std::to_string(k) + ": " + std::to_string(v);
  }
  return out + "}";
}

// Three decimals; `snprintf` cuts a text that would not fit the buffer.
std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

}  // namespace

Nwa terminal_automaton_as_nwa(const TerminalAutomaton& automaton) {
  if (!automaton.is_dwa()) return automaton.nwa;
  Nwa nwa;
  nwa.states.reserve(automaton.dwa.states.size());
  // States are copied in order and keep their ids, so move targets and the start state stay valid
  // unchanged.
  for (const automata::DwaState& s : automaton.dwa.states) {
    automata::NwaState& n = nwa.states.emplace_back();
    n.final_weight = s.final_weight;
    for (const auto& [label, move] : s.transitions) n.transitions[label].push_back(move);
  }
  nwa.starts.push_back(automaton.dwa.start_state);
  return nwa;
}

Dwa terminal_run_parser_effect(std::uint32_t terminal, std::uint32_t count, const ParserSide& parser) {
  Dwa path;
  // A run of `count` copies needs one state more than it has moves: for 2, the states 0, 1 and 2
  // with the last one final.
  path.states.resize(count + 1);
  path.start_state = 0;
  for (std::uint32_t i = 0; i < count; ++i) path.states[i].transitions[terminal] = {i + 1, ds::full_weight()};
  path.states[count].final_weight = ds::full_weight();
  return stages::parser_dwa::build_parser_dwa(parser.table, parser.grammar.num_terminals,
                                              stages::id_map_and_terminal_dwa::terminal_automaton_from_dwa(std::move(path)),
                                              parser.templates, false);
}

TerminalRunCollapseSummary collapse_certified_terminal_runs(std::optional<MappedArtifact>&,
                                                            std::optional<MappedArtifact>& l2p,
                                                            std::optional<MappedArtifact>&, const glr::GLRTable& table,
                                                            const glr::AnalyzedGrammar& grammar,
                                                            const stages::parser_dwa::CommitTemplateSet& templates,
                                                            const ds::Vocab&) {
  TerminalRunCollapseSummary summary;
  if (present("QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE") || !l2p) return summary;
  const SizeStats before = automaton_size_stats(l2p->automaton);
  // The sizes after start out equal to those before, so each later early return reports an
  // unchanged automaton.
  summary.states_before = summary.states_after = before.states;
  summary.transitions_before = summary.transitions_after = before.transitions;
  const Nwa working = terminal_automaton_as_nwa(l2p->automaton);
  const std::map<std::uint32_t, RunFacts> facts = survey_runs(working);
  std::map<std::uint32_t, std::uint8_t> candidates;
  // Lengths saturate at 8, so the value stored for a candidate is 8 whatever its real run length;
  // the profile line prints that value.
  for (const auto& [t, f] : facts)
    if (f.longest >= RUN_SATURATION) candidates.emplace(t, f.longest);
  summary.candidates = candidates.size();
  if (candidates.empty()) return summary;

  const auto certificate_start = std::chrono::steady_clock::now();
  const ParserSide parser{table, grammar, templates};
  std::map<std::uint32_t, std::uint8_t> caps;
  for (const auto& [t, longest] : candidates) {
    // With cap 3, a followed run of 3 is fine because all its copies are kept, but one of 4 would
    // lose a copy and rules the cap out. A terminal for which no cap is found is left out as well.
    const std::optional<std::uint8_t> cap = certify_cap(t, parser, present("QUARVEL_VERIFY_TERMINAL_RUN_CERTIFICATES"));
    // Uncapped unless every run longer than the cap ends the path.
    if (cap && facts.at(t).longest_followed <= *cap) caps.emplace(t, *cap);
  }
  summary.certificate_ms = ms_since(certificate_start);
  summary.caps = caps.size();
  if (caps.empty()) return summary;

  const auto rewrite_start = std::chrono::steady_clock::now();
  Nwa rewritten = RunRewrite(working, caps).run();
  Dwa dwa;
  try {
    // The rewrite puts in epsilon edges and can give a state several targets on one label, so the
    // result has to be determinized before it can be stored as a `Dwa`.
    dwa = automata::weighted_u32::determinize_grouped_weight(rewritten);
  } catch (const ConstraintError& e) {
    internal_stop("certified terminal-run rewrite determinization failed: " + e.message());
  }
  // The minimizer used here is for acyclic automata; a cyclic or empty result is stored as
  // determinized.
  if (!dwa.states.empty() && automata::dwa_is_acyclic(dwa))
    dwa = automata::weighted_u32::weighted_dwa_minimize(std::move(dwa), false);
  l2p->automaton = stages::id_map_and_terminal_dwa::terminal_automaton_from_dwa(std::move(dwa));
  const SizeStats after = automaton_size_stats(l2p->automaton);
  summary.states_after = after.states;
  summary.transitions_after = after.transitions;
  summary.rewrite_ms = ms_since(rewrite_start);
  // Reached after a rewrite alone: runs that return early print no line, even with the switches
  // on.
  if (present("QUARVEL_PROFILE_COMPILE") || present("QUARVEL_DEBUG_CERTIFIED_TERMINAL_RUNS")) {
    platform::profile_line("certified_terminal_runs",
                           "candidates=" + map_text(candidates) + " caps=" + map_text(caps) +
                               " states=" + std::to_string(summary.states_before) + "->" +
                               std::to_string(summary.states_after) +
                               " transitions=" + std::to_string(summary.transitions_before) + "->" +
                               std::to_string(summary.transitions_after) +
                               " certificate_ms=" + ms_text(summary.certificate_ms) +
                               " rewrite_ms=" + ms_text(summary.rewrite_ms));
  }
  return summary;
}

}  // namespace quarvel::compiler::terminal_run_collapse
