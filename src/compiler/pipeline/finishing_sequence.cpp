/*
 * Settles the parser DWA and the possible matches on one id map and gathers size figures and
 * timings on the way. The possible matches are first compacted if enabled; then the parser is
 * either built here from reconciled families or taken from the task graph, the callback runs, and
 * parser and matches are reconciled and, in some modes, compacted together. Weights are handled as
 * lists of pointers into the artifacts, so an owner must not be resized or destroyed while its
 * list is in use. An id map and the weights written in it have to change together.
 */
#include "compiler/pipeline/finishing_sequence.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "compiler/pipeline/env_flag.hpp"
#include "compiler/pipeline/interned_ranges.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/mapped_artifact/reconcile.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using stages::id_map_and_terminal_dwa::l1::apply_mapped_compaction;
using stages::id_map_and_terminal_dwa::l1::MappedCompactionPlan;
using stages::id_map_and_terminal_dwa::l1::plan_mapped_compaction;
using WeightList = std::vector<ds::Weight*>;

struct ModeWords {
  DwaPmMode mode;
  std::array<std::string_view, 9> words;
};

// Words of mode 0 beyond "every unlisted word" are listed for the reader.
constexpr std::array<ModeWords, 6> kModeWords = {{
    {DwaPmMode::TerminalReconcile,
     {"term", "terminal", "term_pm_reconcile", "terminal_pm_reconcile", "0", "no", "off", "false", ""}},
    {DwaPmMode::TerminalCompact,
     {"term_compact", "term_pm_compact", "terminal_compact", "terminal_pm_compact", "term_pm_reconcile_compact",
      "terminal_pm_reconcile_compact", "", "", ""}},
    {DwaPmMode::ParserCompact,
     {"parser_compact", "term_parser_compact", "terminal_parser_compact", "term_pm_reconcile_parser_pm_compact",
      "terminal_pm_reconcile_parser_pm_compact", "", "", "", ""}},
    {DwaPmMode::TerminalAndParserCompact,
     {"1", "on", "yes", "true", "both", "term_and_parser_compact", "terminal_and_parser_compact",
      "term_pm_compact_parser_pm_compact", "terminal_pm_compact_parser_pm_compact"}},
    {DwaPmMode::ParserOnly, {"only", "parser", "replace", "parser_only", "parser_pm_reconcile", "", "", "", ""}},
    {DwaPmMode::ParserCompactOnly,
     {"parser_pm_compact", "parser_reconcile_compact", "parser_pm_reconcile_compact", "", "", "", "", "", ""}},
}};

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

void append_automaton_weights(WeightList& out, TerminalAutomaton& automaton) {
  // The pointers lead into `automaton` itself, so it has to be an object that outlives the list,
  // not a temporary copy.
  WeightList part = stages::mapped_artifact::collect_mapped_dwa_weights(std::span<TerminalAutomaton>(&automaton, 1));
  out.insert(out.end(), part.begin(), part.end());
}

WeightList family_weights(FamilySlots& families) {
  WeightList out;
  for (std::optional<MappedArtifact>& family : families) {
    if (family) append_automaton_weights(out, family->automaton);
  }
  return out;
}

WeightList automata_weights(std::vector<TerminalAutomaton>& automata) {
  return stages::mapped_artifact::collect_mapped_dwa_weights(std::span<TerminalAutomaton>(automata));
}

// Takes `a` by value and appends to that copy, so the caller's list stays usable; pointers are
// copied, not weights.
WeightList joined(WeightList a, const WeightList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint64_t interned_total(const WeightList& weights) {
  return count_interned_ranges(std::span<const ds::Weight* const>(weights.data(), weights.size())).total();
}

bool same_raw_classes(const IdMap& a, const IdMap& b) {
  return a.states.original_to_internal == b.states.original_to_internal &&
         a.tokens.original_to_internal == b.tokens.original_to_internal;
}

template <class Work>
double timed_ms(Work&& work) {
  const CompileClock::time_point start = CompileClock::now();
  std::forward<Work>(work)();
  return milliseconds_since(start);
}

// Reconciles an artifact side with the possible matches; afterwards both
// hold the shared map.
void reconcile_with_possible_matches(const WeightList& side, IdMap& side_map, PossibleMatchArtifact& pm) {
  // When both maps send the original states and tokens to the same internal ids, the weights
  // already agree and stay untouched. The map is still copied over, so that the two sides hold
  // equal maps afterwards.
  if (same_raw_classes(side_map, pm.id_map)) {
    pm.id_map = side_map;
    return;
  }
  // `side` has to list each weight written in `side_map`, because weights are reached through
  // these pointers alone; one left out would keep its old ids under the new map.
  WeightList pm_weights = collect_possible_match_weights(pm.possible_matches);
  IdMap shared = reconcile_weight_id_maps(side, side_map, pm_weights, pm.id_map);
  side_map = shared;
  pm.id_map = std::move(shared);
}

// Planning is kept apart from applying, so that one plan can be applied to a second list of
// weights, as the TerminalCompact branch does with the parser.
MappedCompactionPlan plan_joint(const WeightList& weights, const IdMap& map, bool expensive_layout) {
  return plan_mapped_compaction(std::span<ds::Weight* const>(weights), map, expensive_layout, true, false, false);
}

void apply_plan(const WeightList& weights, IdMap& map, bool with_stats, const MappedCompactionPlan& plan) {
  apply_mapped_compaction(std::span<ds::Weight* const>(weights), map, with_stats, plan);
}

struct TerminalSide {
  std::vector<TerminalAutomaton> automata;
  IdMap id_map;
};

// `side` is taken by value: callers that pass an lvalue keep their own automata, and pointer lists
// into those stay valid. `in.templates` is dereferenced here, so it has to be present.
MergedParserDwa build_parser_from(TerminalSide side, const FamilyPresence& presence, const FinishingInputs& in) {
  FamilySlots slots = check_terminal_families({std::move(side.automata), std::move(side.id_map)}, presence);
  return build_family_parser_dwas(slots,
                                  {in.table, in.terminal_count, *in.templates, in.tokenizer, in.vocab});
}

}  // namespace

DwaPmMode dwa_pm_mode_from_text(const std::optional<std::string>& text) {
  // Unset and blank differ: no text selects ParserOnly, while text that trims to nothing selects
  // TerminalReconcile, as does an unknown word.
  if (!text) return DwaPmMode::ParserOnly;
  const std::string word = ascii_lower(platform::trim_unicode_space(*text));
  if (word.empty()) return DwaPmMode::TerminalReconcile;
  for (const ModeWords& entry : kModeWords) {
    for (std::string_view listed : entry.words) {
      if (!listed.empty() && listed == word) return entry.mode;
    }
  }
  return DwaPmMode::TerminalReconcile;
}

DwaPmMode read_dwa_pm_mode() {
  std::optional<std::string> text = platform::read_unicode_setting_fresh("QUARVEL_DWA_PM_MODE");
  // The second variable is read only when the first yields no text, so any text from the first
  // decides, even an unknown word.
  if (!text) text = platform::read_unicode_setting_fresh("QUARVEL_PARSER_DWA_PM_COMPACTION");
  return dwa_pm_mode_from_text(text);
}

bool compact_pm_before_reconcile_enabled() {
  const std::optional<std::string> text =
      platform::read_unicode_setting_fresh("QUARVEL_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE");
  // Unset means on here, the opposite of `env_flag`, which is why that reader cannot stand in for
  // this one.
  if (!text) return true;
  const std::string word = ascii_lower(platform::trim_unicode_space(*text));
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

IdMap reconcile_weight_id_maps(std::span<ds::Weight* const> a, const IdMap& map_a, std::span<ds::Weight* const> b,
                               const IdMap& map_b) {
  // Works on copies, so the caller's maps stay as they were until it stores the result. Both sides
  // end on the same map, so returning one is enough.
  IdMap left = map_a, right = map_b;
  stages::mapped_artifact::reconcile_mapped_pair(a, left, b, right);
  return left;
}

std::vector<ds::Weight*> collect_parser_artifact_weights(MergedParserDwa& parser) {
  WeightList out;
  for (automata::DwaState& state : parser.parser_dwa.states) {
    // Final weights, transition weights and the top-accept weights below share the parser's id
    // map. Leaving out one group would leave it in old ids after a compaction.
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (auto& [label, move] : state.transitions) out.push_back(&move.weight);
  }
  for (auto& [label, weight] : parser.parser_top_accept) out.push_back(&weight);
  return out;
}

std::vector<ds::Weight*> collect_possible_match_weights(PossibleMatches& matches) {
  WeightList out;
  for (auto& [terminal, weight] : matches) out.push_back(&weight);
  return out;
}

FinishedArtifacts run_finishing_sequence(FinishingInputs in, DwaPmMode mode,
                                         const std::function<void()>& after_parser_settled) {
  FinishedArtifacts out;
  PossibleMatchArtifact& pm = in.possible_matches;
  const bool summary = env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY");

  // Runs before the first counts, so the "before reconcile" figures describe possible matches that
  // are already compacted when this is on.
  if (compact_pm_before_reconcile_enabled()) {
    out.compact_ms += timed_ms([&] {
      const WeightList weights = collect_possible_match_weights(pm.possible_matches);
      apply_plan(weights, pm.id_map, summary, plan_joint(weights, pm.id_map, false));
    });
  }

  // Counted now because the families may be moved out below. These pointers must not be followed
  // after that.
  const WeightList families_before = family_weights(in.families);
  const WeightList pm_before = collect_possible_match_weights(pm.possible_matches);
  out.statistics.terminal_dwa_before_pm_reconcile = interned_total(families_before);
  out.statistics.possible_matches_before_pm_reconcile = interned_total(pm_before);
  out.statistics.terminal_pm_joint_before_reconcile = interned_total(joined(families_before, pm_before));

  std::optional<TerminalSide> terminal_side;
  if (!parser_dwas_built_in_graph(mode)) {
    const CompileClock::time_point branch_start = CompileClock::now();
    if (!in.templates) internal_stop("terminal reconciliation mode retains templates");
    // Recorded before the slots are cleared: reconciliation returns a compact list, and this is
    // what later tells which slot each automaton belongs to.
    const FamilyPresence presence = family_presence(in.families);
    std::vector<MappedArtifact> present;
    for (std::optional<MappedArtifact>& family : in.families) {
      if (family) present.push_back(std::move(*family));
    }
    in.families = {};
    TerminalSide side;
    std::tie(side.automata, side.id_map) = MappedArtifact::reconcile_vec(std::move(present));
    // From here the families and the possible matches share one map, which the joint plan below
    // relies on.
    out.shared_id_reconcile_ms +=
        timed_ms([&] { reconcile_with_possible_matches(automata_weights(side.automata), side.id_map, pm); });

    // Neither mode compacts on the terminal side; ParserCompact does its compaction further down,
    // once the parser is settled.
    if (mode == DwaPmMode::TerminalReconcile || mode == DwaPmMode::ParserCompact) {
      out.parser = build_parser_from(side, presence, in);
    } else {
      // These pointers lead into `side.automata` and the possible matches. They survive the parser
      // build because `build_parser_from` receives a copy of `side`.
      const WeightList weights = joined(automata_weights(side.automata),
                                        collect_possible_match_weights(pm.possible_matches));
      MappedCompactionPlan plan;
      out.compact_ms += timed_ms([&] { plan = plan_joint(weights, side.id_map, true); });
      if (mode == DwaPmMode::TerminalAndParserCompact) {
        out.compact_ms += timed_ms([&] {
          // The plan rewrites both sides through one list but updates only `side.id_map`, so the
          // possible matches have to take over that map right after.
          apply_plan(weights, side.id_map, false, plan);
          pm.id_map = side.id_map;
        });
        out.parser = build_parser_from(side, presence, in);
      } else {
        // Mode 1: the parser DWAs come from the uncompacted families, then
        // one plan compacts families, possible matches and parser alike. The
        // plan fits the parser only while it kept the families' ids: a merge
        // of family parser DWAs compacts its own id map, and the parser is
        // then brought into the shared ids by its reconcile below instead.
        out.parser = build_parser_from(side, presence, in);
        // Compared before the plan is applied, because applying it may change `side.id_map`, and a
        // later comparison could then fail for a parser that did match.
        const bool parser_in_planned_ids = out.parser.id_map == side.id_map;
        out.compact_ms += timed_ms([&] {
          apply_plan(weights, side.id_map, false, plan);
          pm.id_map = side.id_map;
          if (parser_in_planned_ids)
            apply_plan(collect_parser_artifact_weights(out.parser), out.parser.id_map, false, plan);
        });
        // Called for its checks, with the result discarded: each present family must still have an
        // automaton with states after compaction. Copies go in because `side` is still needed for
        // the counts.
        check_terminal_families({side.automata, side.id_map}, presence);
      }
    }
    // Kept until after the callback, where the families are counted once more.
    terminal_side = std::move(side);
    in.templates.reset();
    // Spans the whole branch, so reconcile and compaction time spent in it is also in the other
    // two totals, and the three figures must not be added up.
    out.parser_dwa_ms = milliseconds_since(branch_start);
  } else {
    if (!in.parser) internal_stop("compile DAG did not produce a parser artifact");
    out.parser = std::move(*in.parser);
    out.parser_dwa_ms = in.parser_dwa_ms;
  }

  // Runs once in each mode, after `out.parser` is set and before its ids are reconciled. An empty
  // `std::function` would throw `std::bad_function_call` here.
  after_parser_settled();

  {
    // In the modes built in the graph the branch above was skipped, so `in.families` still holds
    // the automata. The count precedes the parser reconcile because that step can rewrite the
    // possible matches.
    WeightList families_after =
        terminal_side ? automata_weights(terminal_side->automata) : family_weights(in.families);
    out.statistics.terminal_pm_joint =
        interned_total(joined(std::move(families_after), collect_possible_match_weights(pm.possible_matches)));
  }

  // Needed in each mode, since a parser from the graph or a merge may carry its own map;
  // afterwards both artifacts use the same one.
  out.shared_id_reconcile_ms += timed_ms(
      [&] { reconcile_with_possible_matches(collect_parser_artifact_weights(out.parser), out.parser.id_map, pm); });

  if (mode == DwaPmMode::ParserCompact || mode == DwaPmMode::TerminalAndParserCompact ||
      mode == DwaPmMode::ParserCompactOnly) {
    out.compact_ms += timed_ms([&] {
      const WeightList weights = joined(collect_parser_artifact_weights(out.parser),
                                        collect_possible_match_weights(pm.possible_matches));
      // The plan covers parser and possible matches together, so that both can go on sharing a
      // map; it is computed in full before anything is rewritten.
      apply_plan(weights, out.parser.id_map, false, plan_joint(weights, out.parser.id_map, true));
      pm.id_map = out.parser.id_map;
    });
  }

  // The lists are collected again because these figures describe the final weights, and they are
  // counted before the possible matches are moved into the result.
  const WeightList parser_weights = collect_parser_artifact_weights(out.parser);
  const WeightList pm_after = collect_possible_match_weights(pm.possible_matches);
  out.statistics.parser_dwa = interned_total(parser_weights);
  out.statistics.possible_matches = interned_total(pm_after);
  out.statistics.parser_pm_joint = interned_total(joined(parser_weights, pm_after));
  out.possible_matches = std::move(pm.possible_matches);
  return out;
}

}  // namespace quarvel::compiler::pipeline
