/*
 * Turns a terminal automaton and the commit templates into a parser DWA by taking a composed NWA
 * through a chain of stages, several of which change the automaton in place. The NWA has to stay
 * alive after determinization, because the possible outgoing labels are computed from it together
 * with the state supports found there. The expansions that come out of this step then feed both
 * the default-label sweeps and the fallback determinization, so they are computed before either.
 * Two wrappers can run a stage a second way and stop the build on a difference. The minimization
 * helpers spell out default moves first and fold them back afterwards.
 */
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"

#include <string>

#include <absl/container/btree_set.h>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/parser_dwa/compose.hpp"
#include "compiler/stages/parser_dwa/determinize_profile.hpp"
#include "compiler/stages/parser_dwa/fallback_determinize.hpp"
#include "compiler/stages/parser_dwa/final_subtraction.hpp"
#include "compiler/stages/parser_dwa/rewrites.hpp"
#include "compiler/stages/parser_dwa/support_determinize.hpp"
#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "compiler/stages/resolve_negatives/profile_clock.hpp"
#include "compiler/stages/resolve_negatives/resolve_negatives.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

using platform::format_ms;
using std::to_string;

// The comparison is against lower-case words, so it relies on the setting reader to normalise the
// text. An absent setting ends the test before the word is read and gives false, and so does a
// word such as "1".
bool minimize_requested() {
  const auto word = setting_word_fresh("QUARVEL_SKIP_PARSER_DWA_MINIMIZE");
  return word && (word->empty() || *word == "0" || *word == "false");
}

std::uint64_t transition_count(const Dwa& dwa) {
  std::uint64_t n = 0;
  for (const automata::DwaState& s : dwa.states) n += s.transitions.size();
  return n;
}

// FULL is named before the entry count and hash are read, so a message tells it apart from an
// explicit weight. A missing weight prints as None, which is different from a weight that is
// present with zero entries.
std::string weight_text(const std::optional<Weight>& w) {
  if (!w) return "None";
  if (ds::weight_is_full(*w)) return "FULL";
  return "Weight(entries=" + to_string((*w)->size()) + ", hash=" + to_string(ds::cached_weight_hash(*w)) + ")";
}

// Text for the stop messages: a row with one move on label 3 to state 5 under FULL prints as {3:
// (5, FULL)}, and an empty row as {}.
std::string row_text(const automata::LabelMap<automata::WeightedTarget>& row) {
  std::string out = "{";
  bool first = true;
  for (const auto& [label, move] : row) {
    out += first ? "" : ", ";
    first = false;
    out += to_string(label) + ": (" + to_string(move.target) + ", " + weight_text(move.weight) + ")";
  }
  return out + "}";
}

// Walks both rows in step, which works because maps of the same type and order list equal keys at
// equal positions. Weights are compared with weight_eq, so two rows match when their weights are
// equal even if they were built separately.
bool same_row(const automata::LabelMap<automata::WeightedTarget>& a,
              const automata::LabelMap<automata::WeightedTarget>& b) {
  // The loop tests the end of a alone, so equal sizes are what keep y inside b.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || x->second.target != y->second.target || !ds::weight_eq(x->second.weight, y->second.weight))
      return false;
  return true;
}

// Compares the two results state by state and stops at the first difference, naming both values.
// State numbers must agree too: this is an equality of representation, not an equivalence of
// languages.
void compare_subtractions(const Dwa& real, const Dwa& check) {
  auto stop = [](const std::string& what, const std::string& a, const std::string& b) {
    internal_stop("parallel final subtraction changed " + what + ": left " + a + ", right " + b);
  };
  if (real.start_state != check.start_state)
    stop("the DWA start state", to_string(real.start_state), to_string(check.start_state));
  // This has to come before the loop, which uses the indices of real to read check.
  if (real.states.size() != check.states.size())
    stop("the DWA state count", to_string(real.states.size()), to_string(check.states.size()));
  for (std::size_t s = 0; s < real.states.size(); ++s) {
    const auto& fa = real.states[s].final_weight;
    const auto& fb = check.states[s].final_weight;
    // Presence is compared first, so by the time both weights are dereferenced either both exist
    // or the fa test has ended the expression.
    if (fa.has_value() != fb.has_value() || (fa && !ds::weight_eq(*fa, *fb)))
      stop("a final weight", weight_text(fa), weight_text(fb));
    if (!same_row(real.states[s].transitions, check.states[s].transitions))
      stop("a transition row", row_text(real.states[s].transitions), row_text(check.states[s].transitions));
  }
}

// Milliseconds per stage, except for the rewrite count. A stage that does not run leaves its zero,
// which is what the profile line then prints.
struct Timings {
  double state_prep = 0, compose_state = 0, parser_nwa_build = 0, resolve_negative = 0, support_determinize = 0;
  double guaranteed_read = 0, possible_outgoing = 0, default_opt = 0, subtract_final = 0, fallback = 0, minimize = 0;
  std::uint64_t guaranteed_rewrites = 0;
};

void subtract_with_check(Dwa& dwa) {
  const bool parallel = pipeline::current_pool_thread_count() >= 2;
  if (!platform::setting_present_fresh("QUARVEL_VALIDATE_PARALLEL_FINAL_SUBTRACTION")) {
    subtract_final_weights(dwa.states, parallel);
    return;
  }
  // The subtraction works in place, so the copy must be taken before the first run; otherwise the
  // second run would start from weights already subtracted. With a pool of one thread both runs
  // are sequential and the check compares the same route with itself.
  Dwa copy = dwa;
  subtract_final_weights(dwa.states, parallel);
  subtract_final_weights(copy.states, false);
  compare_subtractions(dwa, copy);
}

// An empty sequence gives Some([]), meaning that the two automata already differ before any label
// is read.
std::string label_sequence_text(const std::vector<automata::Label>& labels) {
  std::string out = "Some([";
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + to_string(labels[i]);
  return out + "])";
}

// The last argument of determinize_parser_fallback picks the route: true for the normalized one,
// false for the reference. Their state counts may differ, so they are compared by weighted
// language and not state by state as the subtraction is. The normalized result is returned in both
// modes; the reference serves the comparison and the profile line.
Dwa fallback_with_check(const Dwa& dwa, const std::vector<FallbackExpansion>& expansions, std::uint32_t label_count,
                        bool profiling) {
  if (!platform::setting_present_fresh("QUARVEL_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION"))
    return determinize_parser_fallback(dwa, expansions, label_count, true);
  std::uint64_t t = monotonic_ns();
  Dwa normalized = determinize_parser_fallback(dwa, expansions, label_count, true);
  const double normalized_ms = elapsed_ms(t);
  t = monotonic_ns();
  const Dwa reference = determinize_parser_fallback(dwa, expansions, label_count, false);
  const double reference_ms = elapsed_ms(t);
  t = monotonic_ns();
  std::optional<std::vector<automata::Label>> witness;
  // The equivalence test refuses some inputs by throwing. Turning that into a stop keeps a refused
  // comparison from passing as a successful one.
  try {
    witness = automata::weighted_u32::exact_dwa_equivalence(normalized, reference);
  } catch (const ConstraintError& refusal) {
    internal_stop("fallback singleton validation requires acyclic parser DWAs: " + refusal.message());
  }
  const double equivalence_ms = elapsed_ms(t);
  // The witness is a label sequence on which the automata disagree; no witness means they are
  // equivalent.
  if (witness)
    internal_stop("normalized parser fallback DWA differs from the legacy weighted-singleton DWA on labels " +
                  label_sequence_text(*witness));
  if (profiling)
    platform::profile_line(
        "fallback_singleton_normalization",
        "normalized_states=" + to_string(normalized.states.size()) +
            " normalized_transitions=" + to_string(transition_count(normalized)) +
            " reference_states=" + to_string(reference.states.size()) +
            " reference_transitions=" + to_string(transition_count(reference)) + " normalized_ms=" +
            format_ms(normalized_ms) + " reference_ms=" + format_ms(reference_ms) +
            " equivalence_ms=" + format_ms(equivalence_ms) + " result=equivalent");
  return normalized;
}

std::string counts_text(const TerminalCounts& c) {
  return "terminal_dwa_states=" + to_string(c.states) + " terminal_dwa_transitions=" + to_string(c.transitions) +
         " terminal_dwa_interned_ranges=" + to_string(c.interned_ranges);
}

}  // namespace

// The set both sorts by LabelLess and removes repeats: states listing {7, 3} and {3,
// DEFAULT_LABEL} together give [3, 7].
std::vector<automata::Label> listed_labels(const Dwa& dwa) {
  absl::btree_set<automata::Label, automata::LabelLess> labels;
  for (const automata::DwaState& s : dwa.states)
    for (const auto& [label, move] : s.transitions)
      if (label != automata::DEFAULT_LABEL) labels.insert(label);
  return {labels.begin(), labels.end()};
}

Dwa with_default_labels_listed(const Dwa& dwa, const std::vector<automata::Label>& labels) {
  Dwa out = dwa;
  for (automata::DwaState& s : out.states) {
    auto def = s.transitions.find(automata::DEFAULT_LABEL);
    if (def == s.transitions.end()) continue;
    // Copied rather than referenced, because inserting into the map may move its entries and leave
    // def pointing nowhere.
    const automata::WeightedTarget move = def->second;
    // try_emplace leaves a label that is already listed alone, so an explicit move keeps its
    // precedence over the default. With labels [3, 7], a state holding 3 to 4 and DEFAULT_LABEL to
    // 5 gains 7 to 5 and keeps 3 to 4.
    for (automata::Label l : labels) s.transitions.try_emplace(l, move);
  }
  return out;
}

// Expansion, minimization and folding belong together: without the first, states that differ in
// what they read by default could be merged, and without the last the result would keep the added
// explicit moves.
Dwa minimize_parser_dwa_if_acyclic(const Dwa& dwa) {
  if (dwa.states.empty() || !automata::dwa_is_acyclic(dwa)) return dwa;
  Dwa minimized =
      automata::weighted_u32::weighted_dwa_minimize(with_default_labels_listed(dwa, listed_labels(dwa)), false);
  for (automata::DwaState& s : minimized.states) {
    auto def = s.transitions.find(automata::DEFAULT_LABEL);
    if (def == s.transitions.end()) continue;
    const automata::WeightedTarget move = def->second;
    // The default entry equals move by definition, so the label test is what keeps it from erasing
    // itself. Target and weight must both match, since a move to the same state under another
    // weight still changes what is allowed.
    absl::erase_if(s.transitions, [&](const auto& entry) {
      return entry.first != automata::DEFAULT_LABEL && entry.second.target == move.target &&
             ds::weight_eq(entry.second.weight, move.weight);
    });
  }
  return minimized;
}

// For length 2 this gives 0 to 1 to 2 with state 2 final; for length 0 the single state is final
// and has no move.
Dwa terminal_run_chain(std::uint32_t terminal, std::uint32_t length) {
  Dwa chain;
  // Widened before adding one, so that the largest 32-bit length does not wrap to zero states.
  chain.states.resize(static_cast<std::size_t>(length) + 1);
  for (std::uint32_t i = 0; i < length; ++i) chain.states[i].transitions.insert({terminal, {i + 1, ds::full_weight()}});
  chain.states[length].final_weight = ds::full_weight();
  return chain;
}

Dwa build_parser_dwa(const glr::GLRTable& table, const grammar::GrammarDef& grammar,
                     const TerminalAutomaton& automaton, const CommitTemplateSet& templates,
                     bool run_out_rewrites) {
  return build_parser_dwa(table, static_cast<std::uint32_t>(grammar.terminals.size()), automaton, templates,
                          run_out_rewrites);
}

// The stage calls below depend on each other's order; the timings around them do not affect the
// result. Terminal counts are gathered when profiling is on, as nothing else reads them.
Dwa build_parser_dwa(const glr::GLRTable& table, std::uint32_t terminal_count, const TerminalAutomaton& automaton,
                     const CommitTemplateSet& templates, bool run_out_rewrites) {
  const std::uint64_t total = monotonic_ns();
  const bool profiling = compile_profiling_on();
  const TerminalCounts counts = profiling ? terminal_counts(automaton) : TerminalCounts{};
  // The labels of the parser automaton are stack values, so their bound is the table's state count
  // and not the terminal count.
  const std::uint32_t label_count = table.num_states;
  Timings t;

  const std::uint64_t nwa_build = monotonic_ns();
  const bool detail = compose_detail_enabled();
  ComposeOutcome composed = compose_parser_nwa(automaton, terminal_count, templates, detail);
  t.state_prep = composed.state_prep_ms;
  // Composition yields no NWA when none of the terminal start states is productive. There is then
  // nothing to determinize, and the automaton that allows nothing is returned before the later
  // stages.
  if (!composed.parser_nwa) {
    if (profiling)
      platform::profile_line(
          "parser_dwa_detail",
          counts_text(counts) +
              " parser_nwa_built=false pre_minimize_states=0 pre_minimize_transitions=0 post_minimize_states=0 "
              "post_minimize_transitions=0 minimize_skipped=false state_prep_ms=0.000 compose_state_ms=0.000 "
              "parser_nwa_build_ms=0.000 resolve_negative_ms=0.000 support_determinize_ms=0.000 "
              "possible_outgoing_ms=0.000 default_opt_ms=0.000 subtract_final_ms=0.000 "
              "fallback_determinize_ms=0.000 minimize_ms=0.000 total_ms=" +
              format_ms(elapsed_ms(total)));
    return automata::empty_dwa();
  }
  Nwa& nwa = *composed.parser_nwa;
  t.compose_state = composed.compose_state_ms;
  // This lap covers the whole composition call, so it already contains state_prep and
  // compose_state. Adding up the fields of the profile line would count those twice.
  t.parser_nwa_build = elapsed_ms(nwa_build);

  std::uint64_t lap = monotonic_ns();
  // Changes the NWA in place. The support determinization and the outgoing-label step both read
  // the resolved form, so neither can be moved above this call.
  resolve_negatives(nwa);
  t.resolve_negative = elapsed_ms(lap);

  lap = monotonic_ns();
  SupportDeterminization support = determinize_parser_support(nwa, label_count);
  // Moves out the automaton alone; state_supports stays in support and is needed again further
  // down.
  Dwa dwa = std::move(support.dwa);
  t.support_determinize = elapsed_ms(lap);

  // One flag governs two rewrites: the guaranteed reads here and run_out_rewrite after the
  // fallback determinization.
  if (run_out_rewrites && !dwa.states.empty()) {
    lap = monotonic_ns();
    t.guaranteed_rewrites =
        apply_guaranteed_reads(dwa, guaranteed_read_table(automaton, terminal_count, table), label_count);
    t.guaranteed_read = elapsed_ms(lap);
  }

  lap = monotonic_ns();
  const std::vector<FallbackExpansion> expansions = possible_outgoing_labels(nwa, support.state_supports, label_count);
  t.possible_outgoing = elapsed_ms(lap);

  lap = monotonic_ns();
  optimize_default_labels(dwa, expansions, label_count);
  t.default_opt = elapsed_ms(lap);

  lap = monotonic_ns();
  subtract_with_check(dwa);
  t.subtract_final = elapsed_ms(lap);

  lap = monotonic_ns();
  // With validation on, this lap also includes the reference run and the equivalence test, and in
  // either mode it includes the run-out rewrite.
  dwa = fallback_with_check(dwa, expansions, label_count, profiling);
  if (run_out_rewrites) run_out_rewrite(dwa);
  t.fallback = elapsed_ms(lap);

  // Taken before minimization may replace dwa. When minimization is skipped, the counts before and
  // after in the profile line are equal.
  const std::uint64_t pre_states = dwa.states.size(), pre_transitions = transition_count(dwa);
  const bool minimize = minimize_requested();
  if (minimize) {
    lap = monotonic_ns();
    dwa = minimize_parser_dwa_if_acyclic(dwa);
    t.minimize = elapsed_ms(lap);
  }
  if (profiling)
    platform::profile_line(
        "parser_dwa_detail",
        counts_text(counts) + " parser_nwa_states=" + to_string(nwa.states.size()) +
            " parser_nwa_start_states=" + to_string(nwa.starts.size()) + " pre_minimize_states=" +
            to_string(pre_states) + " pre_minimize_transitions=" + to_string(pre_transitions) +
            " post_minimize_states=" + to_string(dwa.states.size()) +
            " post_minimize_transitions=" + to_string(transition_count(dwa)) +
            " minimize_skipped=" + platform::format_bool(!minimize) + " state_prep_ms=" + format_ms(t.state_prep) +
            " compose_state_ms=" + format_ms(t.compose_state) + " parser_nwa_build_ms=" +
            format_ms(t.parser_nwa_build) + " resolve_negative_ms=" + format_ms(t.resolve_negative) +
            " support_determinize_ms=" + format_ms(t.support_determinize) +
            " guaranteed_read_rewrites=" + to_string(t.guaranteed_rewrites) +
            " guaranteed_read_ms=" + format_ms(t.guaranteed_read) + " possible_outgoing_ms=" +
            format_ms(t.possible_outgoing) + " default_opt_ms=" + format_ms(t.default_opt) +
            " subtract_final_ms=" + format_ms(t.subtract_final) + " fallback_determinize_ms=" +
            format_ms(t.fallback) + " minimize_ms=" + format_ms(t.minimize) + " total_ms=" +
            format_ms(elapsed_ms(total)));
  return dwa;
}

}  // namespace quarvel::compiler::stages::parser_dwa
