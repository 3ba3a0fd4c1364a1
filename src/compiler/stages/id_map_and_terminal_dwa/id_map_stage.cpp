/*
 * Runs the stage from settings to result: the vocabulary is split into parts, each part is built
 * into artifacts, and the artifacts are merged into at most two families. The last function drives
 * this and shares one context, made first, with the partitioning and the builds. Each builder
 * fills its own slot, so the lists handed to the merge follow partition order. The merge consumes
 * those lists, and ignore edges are removed only afterwards, from the merged automata. Durations
 * measured on the way feed the result's timing array and the profile lines, and do not steer the
 * artifacts.
 */
#include "compiler/stages/id_map_and_terminal_dwa/id_map_stage.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/ignore_finalization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

std::optional<std::string> setting(std::string_view name) { return platform::read_unicode_setting_fresh(name); }

// Indexed by the numeric value of `L2pCostFn`, both when a setting is parsed and when a profile
// line is printed. Order and length must match the enum: a swap here would silently select another
// cost function, and a new entry also needs the loop bound in `parse_l2p_cost_fn` raised.
constexpr const char* COST_FN_NAMES[] = {"size", "size_log", "log_log", "union_size"};

// Shortest text that reads back as the same double, always with a
// fractional part.
std::string cost_text(double value) {
  // Infinity and NaN leave early because their text has neither a point nor an "e", so the last
  // step would turn "inf" into "inf.0".
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "NaN";
  // The shortest round-trip form of a double needs at most 24 characters, so `to_chars` cannot run
  // out of room and its error code is not looked at.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // Whole numbers print bare, so 12 becomes "12.0"; a text with an exponent, such as "1e+30", is
  // left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <typename T, typename F>
std::string list_text(const std::vector<T>& values, F&& format) {
  std::string text = "[";
  // The separator goes before each element but the first, so an empty vector gives "[]" and one
  // element gives no comma.
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + format(values[i]);
  return text + "]";
}
std::string counts_text(const std::vector<std::uint64_t>& values) {
  return list_text(values, [](std::uint64_t v) { return std::to_string(v); });
}
std::string costs_text(const std::vector<double>& values) { return list_text(values, cost_text); }

std::vector<std::uint64_t> part_sizes(const std::vector<std::vector<std::uint32_t>>& parts) {
  std::vector<std::uint64_t> sizes;
  for (const auto& part : parts) sizes.push_back(part.size());
  return sizes;
}

// The defaults equal what the parsers return for unset settings. `prefix()` leaves out the
// partition count, since the two callers print it under different keys.
struct CostSettings {
  L2pCostFn fn = L2pCostFn::Size;
  L2pCostObjective objective = L2pCostObjective::Max;
  std::uint64_t partitions = 10;
  std::string prefix() const {
    return std::string("cost_fn=") + COST_FN_NAMES[static_cast<int>(fn)] +
           " objective=" + (objective == L2pCostObjective::Max ? "max" : "sum");
  }
};

CostSettings read_cost_settings() {
  CostSettings s;
  s.fn = parse_l2p_cost_fn(setting("QUARVEL_L2P_COST_FN"));
  s.objective = parse_l2p_cost_objective(setting("QUARVEL_L2P_COST_OBJECTIVE"));
  // The last argument makes 0 count as unset, so a configured 0 asks for 10 partitions.
  s.partitions = parse_stage_unsigned(setting("QUARVEL_L2P_COST_PARTITIONS"), 10, true);
  return s;
}

// Asks the context's shared cache instead of computing here. Within partitioning only the
// cost-based paths come this way; the char-type scheme and the small-grammar exit do without the
// sets.
const ClassificationByteSets& classification(const IdMapStageContext& ctx) {
  return ctx.classification->get_or_init(ctx.inputs.tokenizer->dfa(), ctx.num_terminals());
}

VocabPartitionList partition_l2p_cost(const ds::Vocab& vocab, const IdMapStageContext& ctx) {
  const CostSettings s = read_cost_settings();
  L2pCostPartition cost = partition_vocab_l2p_cost(vocab, classification(ctx), *ctx.follows_without_ignore,
                                                   ctx.num_terminals(), s.partitions, s.fn, s.objective);
  if (compile_profiling_enabled()) {
    platform::profile_line("l2p_cost_partitioning",
                           s.prefix() + " partitions=" + std::to_string(s.partitions) +
                               " estimated_costs=" + costs_text(cost.estimated_costs) +
                               " estimated_l2p_terminals=" + counts_text(cost.estimated_l2p_terminals) +
                               " objective_score=" + cost_text(cost.objective_score));
  }
  return vocab_partitions_from_id_lists(vocab, std::move(cost.partitions));
}

// Chooses between the char-type split and the cost-based one. A grammar with too few terminals
// takes the char-type split at once; otherwise the cost-based split is computed, must stay within
// three limits, and must then beat the char-type lists on score. Both are scored with the same
// cost function and objective, or the comparison would mean nothing.
VocabPartitionList partition_auto_l2p_cost(const ds::Vocab& vocab, const IdMapStageContext& ctx) {
  // Read before the terminal-count gate, so an invalid cost function or objective stops the
  // compile even when the char-type split would be taken anyway.
  const CostSettings s = read_cost_settings();
  // Here 0 is kept as a real value and switches the gate off, because no terminal count is below
  // 0.
  const std::uint64_t min_terminals = parse_stage_unsigned(setting("QUARVEL_L2P_AUTO_MIN_GRAMMAR_TERMINALS"), 12, false);
  const auto char_ids = partition_vocab_char_type_ids(vocab);
  std::vector<std::vector<std::uint32_t>> char_lists(char_ids.begin(), char_ids.end());
  const std::vector<std::uint64_t> char_sizes = part_sizes(char_lists);
  const bool profiling = compile_profiling_enabled();
  const std::string head = s.prefix() + " l2p_partitions=" + std::to_string(s.partitions);
  if (ctx.num_terminals() < min_terminals) {
    if (profiling) {
      platform::profile_line("auto_l2p_partition",
                             head + " grammar_terminals=" + std::to_string(ctx.num_terminals()) +
                                 " disallowed_follows_len=" + std::to_string(ctx.disallowed_follows_len()) +
                                 " min_grammar_terminals_limit=" + std::to_string(min_terminals) +
                                 " char_partition_sizes=" + counts_text(char_sizes) +
                                 " chosen=char_type reason=low_grammar_terminal_count");
    }
    return vocab_partitions_from_id_lists(vocab, std::move(char_lists));
  }
  const ClassificationByteSets& sets = classification(ctx);
  const std::uint64_t second_limit = parse_stage_unsigned(setting("QUARVEL_L2P_AUTO_SECOND_LARGEST_LIMIT"), 12000, true);
  const std::uint64_t max_limit = parse_stage_unsigned(setting("QUARVEL_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS"), 7, true);
  // Unlike the two upper limits, this lower one accepts 0, which then admits a split whose largest
  // estimate is 0.
  const std::uint64_t min_limit = parse_stage_unsigned(setting("QUARVEL_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS"), 6, false);
  L2pCostPartition cost = compute_l2p_cost_partition(vocab, sets, *ctx.follows_without_ignore, ctx.num_terminals(),
                                                     s.partitions, s.fn, s.objective);
  const std::vector<std::uint64_t> l2p_sizes = part_sizes(cost.partitions);
  std::vector<std::uint64_t> sorted = l2p_sizes;
  // Sorting through reverse iterators gives descending order: sizes 5, 9, 7 become 9, 7, 5, and
  // the second largest is 7. A copy is sorted because the profile line prints `l2p_sizes` in
  // partition order. The largest part itself has no limit, and a single part counts as second
  // largest 0.
  std::sort(sorted.rbegin(), sorted.rend());
  const std::uint64_t second_largest = sorted.size() >= 2 ? sorted[1] : 0;
  const std::uint64_t max_estimated = cost.estimated_l2p_terminals.empty()
                                          ? 0
                                          : *std::max_element(cost.estimated_l2p_terminals.begin(),
                                                              cost.estimated_l2p_terminals.end());
  // With the default limits a candidate has a largest estimate of 6 or 7 terminals and a
  // second-largest part of at most 12000 tokens. If the lower limit is set above the upper one,
  // nothing qualifies and the char-type split is used.
  const bool candidate = second_largest <= second_limit && min_limit <= max_estimated && max_estimated <= max_limit;
  // Stays infinite when the cost-based split is no candidate, so the profile line then shows
  // `char_score=inf` with empty char costs; the choice below tests `candidate` first and is not
  // misled by it.
  L2pPartitionScore char_score{{}, {}, std::numeric_limits<double>::infinity()};
  // Reuses the per-token terminals found while computing the cost-based split, so the char-type
  // lists are judged on the same data.
  if (candidate) char_score = score_token_partition(char_lists, cost.token_l2p_terminals, s.fn, s.objective);
  // A lower score wins, and a tie keeps the char-type split: 10.5 against 10.0 picks the
  // cost-based one, 10.0 against 10.0 does not.
  const bool choose_l2p = candidate && char_score.objective_score > cost.objective_score;
  if (profiling) {
    platform::profile_line(
        "auto_l2p_partition",
        head + " l2p_score=" + cost_text(cost.objective_score) + " char_score=" + cost_text(char_score.objective_score) +
            " second_largest=" + std::to_string(second_largest) + " second_largest_limit=" + std::to_string(second_limit) +
            " disallowed_follows_len=" + std::to_string(ctx.disallowed_follows_len()) +
            " max_estimated_l2p_terminals=" + std::to_string(max_estimated) +
            " min_estimated_l2p_terminals_limit=" + std::to_string(min_limit) +
            " max_estimated_l2p_terminals_limit=" + std::to_string(max_limit) +
            " char_partition_sizes=" + counts_text(char_sizes) + " chosen=" + (choose_l2p ? "l2p_cost" : "char_type") +
            " l2p_sizes=" + counts_text(l2p_sizes) + " l2p_costs=" + costs_text(cost.estimated_costs) +
            " char_costs=" + costs_text(char_score.estimated_costs) +
            " l2p_l2p_terminals=" + counts_text(cost.estimated_l2p_terminals) +
            " char_l2p_terminals=" + counts_text(char_score.estimated_l2p_terminals));
  }
  return vocab_partitions_from_id_lists(vocab, choose_l2p ? std::move(cost.partitions) : std::move(char_lists));
}

}  // namespace

PartitionScheme parse_partition_scheme(const std::optional<std::string>& value) {
  if (!value || *value == "char_type") return PartitionScheme::CharType;
  if (*value == "l2p_cost") return PartitionScheme::L2pCost;
  if (*value == "auto_l2p_cost") return PartitionScheme::AutoL2pCost;
  throw ConstraintError::compilation("Invalid QUARVEL_PARTITION_SCHEME=" + *value +
                                     "; expected one of: char_type, l2p_cost, auto_l2p_cost");
}

L2pCostFn parse_l2p_cost_fn(const std::optional<std::string>& value) {
  if (!value) return L2pCostFn::Size;
  for (int i = 0; i < 4; ++i) {
    // The position of the match becomes the enum value, so "log_log" at index 2 yields the
    // enumerator numbered 2.
    if (*value == COST_FN_NAMES[i]) return static_cast<L2pCostFn>(i);
  }
  throw ConstraintError::compilation("Invalid QUARVEL_L2P_COST_FN=" + *value +
                                     "; expected one of: size, size_log, log_log, union_size");
}

L2pCostObjective parse_l2p_cost_objective(const std::optional<std::string>& value) {
  if (!value || *value == "max") return L2pCostObjective::Max;
  if (*value == "sum") return L2pCostObjective::Sum;
  throw ConstraintError::compilation("Invalid QUARVEL_L2P_COST_OBJECTIVE=" + *value + "; expected one of: max, sum");
}

// Returns `fallback` for whatever is not a plain decimal that fits 64 bits: "12" and "+12" give
// 12, while "-3", " 7", "1e3" and "++5" fall back. Nothing is reported, so a mistyped limit acts
// as if it were unset.
std::uint64_t parse_stage_unsigned(const std::optional<std::string>& value, std::uint64_t fallback,
                                   bool zero_is_default) {
  if (!value) return fallback;
  std::string_view text = *value;
  // `from_chars` does not accept a leading plus, so one is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The emptiness test is needed for a lone "+", because `all_of` is true on an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Only digits are left at this point, so what can still fail is overflow: 18446744073709551616,
  // one more than fits, gives the fallback and not a clamped value.
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return parsed == 0 && zero_is_default ? fallback : parsed;
}

VocabPartitionList partition_vocab_by_scheme(const ds::Vocab& vocab, const IdMapStageContext& ctx) {
  switch (parse_partition_scheme(setting("QUARVEL_PARTITION_SCHEME"))) {
    case PartitionScheme::CharType:
      return partition_vocab_char_type(vocab);
    case PartitionScheme::L2pCost:
      return partition_l2p_cost(vocab, ctx);
    case PartitionScheme::AutoL2pCost:
      return partition_auto_l2p_cost(vocab, ctx);
  }
  // Reached only for a value outside the three enumerators handled above; a new scheme needs its
  // own case.
  internal_stop("unknown partition scheme");
}

// The vector gets its full size before any build starts and call `i` writes only `items[i]`, so
// the parallel builds need no lock and finishing order does not show in the result. Growing the
// vector inside `build_one` would break both.
std::vector<PartitionItem> build_partition_items(const VocabPartitionArray& partitions, const IdMapStageContext& ctx) {
  std::vector<PartitionItem> items(partitions.partitions.size());
  const auto build_one = [&](std::size_t i) {
    const Clock::time_point start = Clock::now();
    items[i].index = i;
    items[i].output = build_partition(partition_label(i), partitions.partitions[i], ctx);
    // A partition without output keeps 0, so the time spent finding that out is not reported.
    if (items[i].output) items[i].wall_ms = ms_since(start);
  };
  // One after another, each wall time covers a single build with no other partition's build
  // running beside it.
  if (serial_profiling_mode()) {
    for (std::size_t i = 0; i < items.size(); ++i) build_one(i);
  } else {
    platform::parallel_for(std::size_t{0}, items.size(), build_one);
  }
  return items;
}

FamilyLists collect_family_lists(std::vector<PartitionItem>& items) {
  FamilyLists lists;
  // Sized by item count and indexed by `item.index`, which `build_partition_items` sets to the
  // item's position, even for items without output.
  lists.wall_ms.assign(items.size(), 0.0);
  const PartitionItem* critical = nullptr;
  for (PartitionItem& item : items) {
    if (!item.output) continue;
    lists.wall_ms[item.index] = item.wall_ms;
    // The first item with output is taken unconditionally; after that `>=` lets a later equal time
    // win, so 4, 9, 9 picks the third.
    if (!critical || item.wall_ms >= critical->wall_ms) critical = &item;
  }
  if (critical) lists.critical = critical->output->timings;
  // Moves the artifacts out of the items. The optionals still test as filled afterwards, so
  // collecting the same items twice would append moved-from artifacts.
  for (PartitionItem& item : items) {
    if (!item.output) continue;
    if (item.output->l1) lists.l1.push_back(std::move(*item.output->l1));
    if (item.output->l2p_single) lists.l1.push_back(std::move(*item.output->l2p_single));
    if (item.output->l2p_boundary) lists.l2p.push_back(std::move(*item.output->l2p_boundary));
  }
  return lists;
}

// Five lexer states, for example, give the class list 0, 0, 0, 0, 0 with a class count of 1,
// represented by lexer state 0. The automaton's one state is its start and gets no transitions.
MappedArtifact trivial_l1_family(std::uint32_t lexer_states) {
  MappedArtifact artifact;
  artifact.id_map.states = class_map_from_classes(std::vector<std::uint32_t>(lexer_states, 0), 1);
  artifact.id_map.states.representatives = {0};
  automata::Dwa dwa;
  dwa.states.resize(1);
  dwa.start_state = 0;
  artifact.automaton = terminal_automaton_from_dwa(std::move(dwa));
  return artifact;
}

IdMapStageResult build_id_map_and_terminal_dwa(IdMapStageInputs inputs, const ds::Vocab& vocab) {
  const Clock::time_point total_start = Clock::now();
  IdMapStageResult result;
  // `inputs` is moved from here on; later steps must read `ctx.inputs`.
  const IdMapStageContext ctx = make_id_map_stage_context(std::move(inputs));
  const double stage_setup_ms = ms_since(total_start);

  Clock::time_point step = Clock::now();
  const VocabPartitionList partitions = partition_vocab_by_scheme(vocab, ctx);
  const double partition_vocab_ms = ms_since(step);
  result.timings[0] = partition_vocab_ms;
  // The context above already holds the shared caches.
  const double shared_cache_setup_ms = 0.0;
  const bool serial = serial_profiling_mode();

  step = Clock::now();
  std::vector<PartitionItem> items = build_partition_items(*partitions, ctx);
  const double partition_build_wall_ms = ms_since(step);

  step = Clock::now();
  FamilyLists lists = collect_family_lists(items);
  const std::uint32_t lexer_states = ctx.inputs.tokenizer->dfa().state_count();
  // Leaves before the merge and the ignore step, neither of which has work here. Only `timings[0]`
  // is filled on this path, `l2p_family` stays empty and no stage profile line is written.
  if (lists.l1.empty() && lists.l2p.empty()) {
    result.l1_family = trivial_l1_family(lexer_states);
    return result;
  }
  const double partition_result_finalize_ms = ms_since(step);
  const std::uint32_t max_token_id = vocab.max_token_id().value_or(0);
  // Must be worked out before the lists are moved into the join below. With at most one artifact
  // in each list there is nothing to combine, and `timings[4]` then reports 0.
  const bool real_merge = lists.l1.size() >= 2 || lists.l2p.size() >= 2;

  step = Clock::now();
  auto [l1_family, l2p_family] = family_merge_join(std::move(lists.l1), std::move(lists.l2p), lexer_states, max_token_id);
  const double family_merge_wall_ms = ms_since(step);
  ArtifactTimings merge{};
  // Puts the named merge timings in the index order that the critical partition's figures are
  // added by below: id map, terminal DWA, compact, profile, total.
  const auto figures = [](const MappedArtifact& a) {
    return ArtifactTimings{a.timings.id_map_ms, a.timings.terminal_dwa_ms, a.timings.compact_ms, a.timings.profile_ms,
                           a.timings.total_ms};
  };
  // The two merges form a join, so only the slower one lies on the critical path and adding both
  // would count too much. Equal totals take the L2P figures.
  if (l1_family && l2p_family) {
    merge = l1_family->timings.total_ms > l2p_family->timings.total_ms ? figures(*l1_family) : figures(*l2p_family);
  } else if (l1_family || l2p_family) {
    merge = figures(l1_family ? *l1_family : *l2p_family);
  }

  step = Clock::now();
  // Iterates over pointers so that each family is changed in place; an absent family is skipped.
  for (std::optional<MappedArtifact>* family : {&l1_family, &l2p_family}) {
    if (*family) (*family)->automaton = finalize_ignore(std::move((*family)->automaton), ctx.inputs.ignore_terminal);
  }
  const double post_ti_ignore_ms = ms_since(step);

  step = Clock::now();
  // Slot 0 already holds the vocabulary partitioning time, hence the addition: 2 ms there, 30 ms
  // in the critical partition and 5 ms in the merge give 37 ms.
  result.timings[0] += lists.critical[0] + merge[0];
  result.timings[1] += lists.critical[1] + merge[1] + post_ti_ignore_ms;
  result.timings[2] += lists.critical[2] + merge[2];
  result.timings[4] = real_merge ? family_merge_wall_ms : 0.0;
  const double post_merge_bookkeeping_ms = ms_since(step);
  // Taken before the profile text is built, so the cost of formatting and writing it is not part
  // of the total.
  const double total_ms = ms_since(total_start);
  result.timings[3] = total_ms;

  if (compile_profiling_enabled()) {
    using platform::format_ms;
    std::string summary;
    for (std::size_t i = 0; i < partitions->partitions.size(); ++i) {
      // Partition number, item index and `wall_ms` index are the same number, which pairs each
      // token count with its own time.
      summary += (i ? " p" : "p") + std::to_string(i) + "_tokens=" + std::to_string(partitions->partitions[i]->size()) +
                 " p" + std::to_string(i) + "_ms=" + format_ms(lists.wall_ms[i]);
    }
    // The summed steps are separate intervals inside `total_ms`, and the residual is the time
    // between them. It is clamped at 0 below so that floating-point rounding cannot print a small
    // negative number.
    const double accounted = stage_setup_ms + partition_vocab_ms + shared_cache_setup_ms + partition_build_wall_ms +
                             partition_result_finalize_ms + family_merge_wall_ms + post_ti_ignore_ms +
                             post_merge_bookkeeping_ms;
    const std::array<double, 5>& s = result.timings;
    // `global_merge_ms` prints the measured wall time of the join even when nothing was combined,
    // so it can differ from `timings[4]`, which is 0 in that case.
    platform::profile_line(
        "split_terminal_dwa",
        "partition_vocab_ms=" + format_ms(partition_vocab_ms) + " " + summary +
            " family_merge_wall_ms=" + format_ms(family_merge_wall_ms) + " global_merge_ms=" + format_ms(family_merge_wall_ms) +
            " split_terminal_dwa_total_ms=" + format_ms(total_ms) + " critical_path_id_map_ms=" + format_ms(s[0]) +
            " critical_path_terminal_dwa_ms=" + format_ms(s[1]) + " critical_path_compact_ms=" + format_ms(s[2]) +
            " critical_path_profile_ms=" + format_ms(s[0] + s[1] + s[2]) + " total_ms=" + format_ms(total_ms));
    platform::profile_line(
        "split_terminal_dwa_wall",
        std::string("scheduler=") + (serial ? "serial_profile_1t" : "tbb_work_stealing") +
            " stage_setup_ms=" + format_ms(stage_setup_ms) + " partition_vocab_ms=" + format_ms(partition_vocab_ms) +
            " shared_cache_setup_ms=" + format_ms(shared_cache_setup_ms) +
            " partition_build_wall_ms=" + format_ms(partition_build_wall_ms) +
            " partition_result_finalize_ms=" + format_ms(partition_result_finalize_ms) +
            " family_merge_wall_ms=" + format_ms(family_merge_wall_ms) + " global_merge_ms=" + format_ms(family_merge_wall_ms) +
            " post_ti_ignore_ms=" + format_ms(post_ti_ignore_ms) +
            " post_merge_bookkeeping_ms=" + format_ms(post_merge_bookkeeping_ms) +
            " accounted_wall_ms=" + format_ms(accounted) +
            " timing_residual_ms=" + format_ms(std::max(0.0, total_ms - accounted)) + " total_ms=" + format_ms(total_ms));
  }
  result.l1_family = std::move(l1_family);
  result.l2p_family = std::move(l2p_family);
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
