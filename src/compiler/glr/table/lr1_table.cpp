/*
 * Turns an LR(1) automaton into a parse table in three steps that must run in this order:
 * transitions seed one pending row per state with shifts and gotos, complete items add their
 * reductions or accept marks, and each cell is then settled into a single action. Rows keep the
 * state numbers of the item sets throughout. The finishing rule is shared by callers that own a
 * pending cell and callers that pass its parts. The last part reads settings from the environment
 * as trimmed text and interprets them as words or numbers.
 */
#include "compiler/glr/table/lr1_table.hpp"

#include <algorithm>
#include <utility>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "compiler/possible_matches/terminal_display_name.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// The finishing rule on a cell whose reductions are ascending without
// repeats. `Reduces` is the list as an rvalue (a Split takes it over) or a
// const reference (a Split copies it, and the caller keeps its storage).
template <typename Reduces>
std::optional<Action> finish_sorted_cell(const std::optional<StateTarget>& shift, Reduces&& reduces, bool accept) {
  // A shift beside an accept gives a Split even with no reductions, and so does an accept beside a
  // single reduction. Emptiness is tested before the list is forwarded, as a Split may take its
  // storage.
  if (shift) {
    if (reduces.empty() && !accept) return Action{Action::Shift{shift->target, shift->replace}};
    return Action{Action::Split{shift, std::vector<ReducePair>(std::forward<Reduces>(reduces)), accept}};
  }
  if (reduces.size() == 1 && !accept) return Action{Action::Reduce{reduces[0].nonterminal, reduces[0].pop}};
  if (!reduces.empty()) return Action{Action::Split{std::nullopt, std::vector<ReducePair>(std::forward<Reduces>(reduces)), accept}};
  if (accept) return Action{Action::Accept{}};
  return std::nullopt;
}

}  // namespace

// Repeats are removed before the count decides the action: the pairs (5, 2), (5, 2) become one
// Reduce, while (5, 2), (3, 1), (5, 2) become a Split of (3, 1) and (5, 2). Sorting first brings
// equal pairs together, which `unique` needs.
std::optional<Action> pending_action_into_action(PendingAction pending) {
  std::vector<ReducePair>& reduces = pending.reduces;
  std::sort(reduces.begin(), reduces.end());
  reduces.erase(std::unique(reduces.begin(), reduces.end()), reduces.end());
  return finish_sorted_cell(pending.shift, std::move(reduces), pending.accept);
}

std::optional<Action> sorted_cell_action(const std::optional<StateTarget>& shift, const std::vector<ReducePair>& reduces,
                                         bool accept) {
  return finish_sorted_cell(shift, reduces, accept);
}

Action PendingAction::finish() && {
  std::optional<Action> action = pending_action_into_action(std::move(*this));
  if (!action) internal_stop("PendingAction::finish called on an empty action");
  return std::move(*action);
}

// Both lists get an entry for every state, even one without transitions, because the reduction
// step indexes rows by state and checks that their number matches the item sets.
PendingTable seed_pending_rows(const std::vector<StateTransitions>& transitions) {
  PendingTable pending;
  pending.rows.resize(transitions.size());
  pending.gotos.resize(transitions.size());
  for (std::size_t s = 0; s < transitions.size(); ++s) {
    for (const auto& [symbol, target] : transitions[s]) {
      if (symbol.is_terminal()) {
        PendingAction& cell = pending.rows[s][symbol.id];
        if (!cell.shift) cell.shift = target;
      } else {
        pending.gotos[s][symbol.id] = target;
      }
    }
  }
  return pending;
}

// Lookahead bits equal terminal ids except the last: with 10 terminals, bit 7 is terminal 7 and
// bit 10 becomes `END_OF_INPUT`. Completing rule 0 means accept, and its depth is not used. The
// rule number is not checked here, so the caller must have done so. Repeated pairs may pile up in
// the list until the cell is finished.
void add_reduction_cell(PendingRow& row, std::uint32_t rule, std::uint32_t stack_depth, std::uint64_t bit,
                        const AnalyzedGrammar& g) {
  const std::uint32_t terminal = bit == g.num_terminals ? END_OF_INPUT : static_cast<std::uint32_t>(bit);
  PendingAction& cell = row[terminal];
  if (rule == 0) {
    cell.accept = true;
  } else {
    cell.reduces.push_back(ReducePair{g.rules[rule].lhs, stack_depth});
  }
}

void add_reductions(PendingTable& pending, const std::vector<LR1ItemSet>& item_sets, const AnalyzedGrammar& g,
                    tbb::task_arena* pool) {
  if (pending.rows.size() != item_sets.size()) internal_stop("pending rows and item sets differ in number");
  // Each worker owns the pending rows of its own states.
  parallel_for_each_index(pool, item_sets.size(), [&](std::size_t s) {
    for (const auto& [core, lookahead] : item_sets[s]) {
      if (core.rule >= g.rules.size()) internal_stop("LR(1) item names a rule outside the rule list");
      // An item is complete when its dot is past the whole body; for an empty rule that is already
      // so at dot 0. The count to pop is the item's stack depth, which replacing transitions can
      // make smaller than the body length.
      if (core.dot != g.rules[core.rule].rhs.size()) continue;
      // Plain copies: clang 14 cannot capture structured bindings.
      const auto rule = core.rule;
      const auto depth = core.stack_depth;
      lookahead.for_each([&](std::uint64_t bit) { add_reduction_cell(pending.rows[s], rule, depth, bit, g); });
    }
  });
}

// The hash map has no useful order, so the cells are moved out and sorted before they are
// inserted; the resulting row then does not depend on hashing.
ActionRow finish_pending_row(PendingRow row) {
  std::vector<std::pair<std::uint32_t, PendingAction>> cells(std::make_move_iterator(row.begin()),
                                                             std::make_move_iterator(row.end()));
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ActionRow::Sparse sparse;
  for (auto& [terminal, cell] : cells) action_map_insert(sparse.map, terminal, std::move(cell).finish());
  return ActionRow{std::move(sparse)};
}

GotoRow goto_row_from_map(const GotoMap& map) {
  GotoRow row;
  for (const auto& [nonterminal, target] : map) goto_row_insert(row, nonterminal, target.target, target.replace);
  return row;
}

std::vector<GotoRow> goto_rows_from_maps(const std::vector<GotoMap>& maps) {
  std::vector<GotoRow> rows;
  rows.reserve(maps.size());
  for (const GotoMap& map : maps) rows.push_back(goto_row_from_map(map));
  return rows;
}

// Rewrites targets through `state_map`, indexed by old state number. With the map {0, 1, 1}, gotos
// to states 1 and 2 on one nonterminal yield equal entries if their replace flags agree, so rows
// can be compared after a merge.
std::vector<GotoEntry> remap_goto_entries(const GotoRow& row, const std::vector<std::uint32_t>& state_map) {
  std::vector<GotoEntry> entries;
  entries.reserve(row.size());
  row.for_each([&](std::uint32_t nonterminal, const StateTarget& target) {
    if (target.target >= state_map.size()) internal_stop("goto target " + std::to_string(target.target) + " outside the state map");
    entries.push_back(GotoEntry{nonterminal, state_map[target.target], target.replace});
  });
  return entries;
}

// The state count is taken from the action rows. The goto rows must be as many and in the same
// state order, since their number is not compared here.
GLRTable glr_table_of_rows(const AnalyzedGrammar& g, std::vector<ActionRow> action_rows,
                           std::vector<GotoRow> goto_rows, TableConstruction construction, RowPresence row_presence) {
  GLRTable table;
  table.action_rows = std::move(action_rows);
  table.goto_rows = std::move(goto_rows);
  table.num_states = static_cast<std::uint32_t>(table.action_rows.size());
  table.num_terminals = g.num_terminals;
  table.num_rules = static_cast<std::uint32_t>(g.rules.size());
  table.rules = g.rules;
  table.nonterminal_names = g.nonterminal_names;
  table.construction = construction;
  table.row_presence = row_presence;
  return table;
}

GLRTable new_glr_table(const AnalyzedGrammar& g, PendingTable pending, TableConstruction construction,
                       RowPresence row_presence) {
  std::vector<ActionRow> action_rows;
  action_rows.reserve(pending.rows.size());
  for (PendingRow& row : pending.rows) action_rows.push_back(finish_pending_row(std::move(row)));
  GLRTable table =
      glr_table_of_rows(g, std::move(action_rows), goto_rows_from_maps(pending.gotos), construction, row_presence);
  // Set separately because `glr_table_of_rows` does not take it. Seeding leaves the set empty, so
  // a table from `lr1_table` has none.
  table.forwarded_shifts = std::move(pending.forwarded_shifts);
  return table;
}

GLRTable lr1_table(const AnalyzedGrammar& g, const LR1Automaton& automaton, tbb::task_arena* pool) {
  const bool profile = compile_profile_enabled();
  Stopwatch init_clock;
  PendingTable pending = seed_pending_rows(automaton.transitions);
  const double init_ms = init_clock.elapsed_ms();
  Stopwatch reductions_clock;
  add_reductions(pending, automaton.item_sets, g, pool);
  const double reductions_ms = reductions_clock.elapsed_ms();
  Stopwatch finish_clock;
  // The construction mark is LegacyRowBisim already at this point, so a canonical table that skips
  // the merge carries the same mark.
  GLRTable table = new_glr_table(g, std::move(pending), TableConstruction::LegacyRowBisim, RowPresence::Exact);
  const double finish_ms = finish_clock.elapsed_ms();
  if (profile) {
    platform::profile_line("lr1_table", "init_ms=" + platform::format_ms(init_ms) +
                                            " reductions_ms=" + platform::format_ms(reductions_ms) +
                                            " finish_ms=" + platform::format_ms(finish_ms) +
                                            " states=" + std::to_string(table.num_states));
  }
  return table;
}

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The whole text must match, ignoring ASCII case, so the words have to be given in lower case.
// Missing text matches no list: an unset variable is neither a true word nor a false one.
bool is_one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> words) {
  if (!text) return false;
  const std::string lowered = lower_ascii(*text);
  return std::find(words.begin(), words.end(), lowered) != words.end();
}

}  // namespace

std::optional<std::string> glr_env_text(std::string_view name) {
  std::optional<std::string> raw = platform::read_setting_fresh(name);
  if (!raw) return std::nullopt;
  // The lossy conversion changes text that is not valid UTF-8, so any difference from the input
  // reveals it.
  if (possible_matches::utf8_lossy(*raw) != *raw) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = raw->size();
  while (begin < end && is_blank(static_cast<unsigned char>((*raw)[begin]))) ++begin;
  while (end > begin && is_blank(static_cast<unsigned char>((*raw)[end - 1]))) --end;
  // Text of blanks alone gives an empty string, not none; callers that treat empty as unset have
  // to test for it.
  return raw->substr(begin, end - begin);
}

// The two word lists leave a gap: "2" is in neither. It therefore leaves the default action rows
// enabled, yet switches on a flag read through `glr_env_flag`.
bool is_strict_true_word(const std::optional<std::string>& text) { return is_one_of(text, {"1", "on", "yes", "true"}); }
bool is_false_word(const std::optional<std::string>& text) { return is_one_of(text, {"0", "no", "off", "false"}); }

// A caller cannot tell unset from malformed, as both give none, but "0" is a real value. A lone
// "+", a minus sign or a blank between digits makes the text malformed; leading zeros are
// accepted.
std::optional<std::uint32_t> parse_state_cap(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the text is:
    // it is at most 4294967295 before the next multiplication. So "4294967295" is accepted and
    // "4294967296" gives none.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool default_action_rows_enabled() { return !is_strict_true_word(glr_env_text("QUARVEL_DISABLE_DEFAULT_ACTION_ROWS")); }

bool glr_env_flag(std::string_view name) {
  const std::optional<std::string> text = glr_env_text(name);
  if (!text || text->empty()) return false;
  return !is_false_word(text);
}

}  // namespace quarvel::compiler::glr
