/*
 * Derives from the grammar which terminals may follow which, and colours terminals by the parse
 * table's action rows. Follow sets are gathered over rule positions, then inverted into a sparse
 * map of disallowed followers, where a missing row means that everything is allowed. The
 * ignore-terminal adjustment and follow_allowed both depend on that convention. The colouring is
 * separate and reads only the table.
 */
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"

#include <algorithm>
#include <numeric>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

void add_members_below(const std::vector<ds::BitSet>& table, std::uint32_t index, ds::BitSet& into) {
  if (index >= table.size()) return;
  table[index].for_each([&](std::uint64_t t) { into.insert(t); });
}

// What may come right after position i of `rule`: FIRST of the rest, plus
// FOLLOW of the left side when the rest can vanish.
void add_follows_of_position(const glr::AnalyzedGrammar& g, const grammar::Rule& rule, std::size_t i,
                             ds::BitSet& into) {
  // Walks right from the position until a symbol that cannot vanish. For S -> t A B and position
  // 0, it adds FIRST(A), then FIRST(B) if A is nullable, then FOLLOW(S) if B is nullable too.
  const std::uint32_t n = g.num_terminals;
  for (std::size_t k = i + 1; k < rule.rhs.size(); ++k) {
    const grammar::Symbol& s = rule.rhs[k];
    if (s.is_terminal()) {
      if (s.id < n) into.insert(s.id);
      // A terminal ends the walk even when its id is out of range and was not added, because it
      // still cannot vanish.
      return;
    }
    add_members_below(g.first_sets, s.id, into);
    if (!g.nullable.contains(s.id)) return;
  }
  add_members_below(g.follow_sets, rule.lhs, into);
}

}  // namespace

TerminalFollowSets compute_terminal_follow_sets(const glr::AnalyzedGrammar& g) {
  const std::uint32_t n = g.num_terminals;
  // A set only for terminals that occur; `insert` drops ids at or above T.
  std::vector<std::optional<ds::BitSet>> flags(n);
  for (const grammar::Rule& rule : g.rules) {
    for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
      const grammar::Symbol& s = rule.rhs[i];
      if (!s.is_terminal() || s.id >= n) continue;
      if (!flags[s.id]) flags[s.id] = ds::bitset_new_zeroed(n);
      add_follows_of_position(g, rule, i, *flags[s.id]);
    }
  }
  TerminalFollowSets out(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    // Terminals that occur in no rule keep an empty list, which the inversion below turns into a
    // row disallowing every follower.
    if (flags[t]) flags[t]->for_each([&](std::uint64_t u) { out[t].push_back(static_cast<std::uint32_t>(u)); });
  }
  return out;
}

TerminalFollowSets compute_terminal_follows(const glr::AnalyzedGrammar& grammar) {
  return compute_terminal_follow_sets(grammar);
}

DisallowedFollows disallowed_follows_from_follow_sets(const TerminalFollowSets& follows, std::uint32_t n) {
  DisallowedFollows out;
  // Terminals beyond the end of `follows` get no row and so count as allowing everything, unlike
  // those with an empty list.
  for (std::uint32_t t = 0; t < n && t < follows.size(); ++t) {
    ds::BitSet allowed = ds::bitset_new_zeroed(n);
    for (std::uint32_t u : follows[t]) allowed.insert(u);
    ds::BitSet complement = ds::bitset_new_zeroed(n);
    for (std::size_t w = 0; w < complement.words.size(); ++w) complement.words[w] = ~allowed.words[w];
    // Inverting whole words also sets the bits past `n`. With n = 4 and allowed {0, 2}, the
    // complement should be {1, 3}; without the mask, 60 stray bits would stay set and even a
    // terminal that allows everything would get a row.
    complement.mask_tail();
    if (complement.any()) out.emplace(t, std::move(complement));
  }
  return out;
}

DisallowedFollows follow_sets_without_terminal(const DisallowedFollows& disallowed,
                                               std::optional<std::uint32_t> ignore_terminal) {
  DisallowedFollows out = disallowed;
  if (!ignore_terminal) return out;
  const std::uint32_t g = *ignore_terminal;
  // Lifts the restrictions in both directions: dropping row g lets anything follow g, and clearing
  // bit g from the other rows lets g follow anything.
  out.erase(g);
  for (auto it = out.begin(); it != out.end();) {
    if (it->second.len > g) it->second.remove(g);
    const bool empty = std::all_of(it->second.words.begin(), it->second.words.end(), [](std::uint64_t w) { return w == 0; });
    // Rows left empty are dropped, keeping the form that the inversion produces. Continuing from
    // the iterator that erase returns is required, as the erased one is no longer valid.
    it = empty ? out.erase(it) : std::next(it);
  }
  return out;
}

bool follow_allowed(const DisallowedFollows& disallowed, std::uint32_t terminal, std::uint64_t follower) {
  auto it = disallowed.find(terminal);
  return it == disallowed.end() || !it->second.contains(follower);
}

TerminalColoring identity_terminal_coloring(std::uint32_t n) {
  TerminalColoring c;
  c.colours.resize(n);
  std::iota(c.colours.begin(), c.colours.end(), 0u);
  c.colour_count = n;
  return c;
}

// Greedy colouring in which two terminals with actions in the same row never share a colour. Each
// row with at least one terminal in range forms a group, and a terminal takes the smallest colour
// unused in all its groups. For groups {0, 1} and {1, 2}, terminal 1 goes first with two groups
// and gets 0; terminals 0 and 2 then both get 1, so two colours suffice.
TerminalColoring compute_terminal_coloring(const glr::GLRTable& table) {
  const std::uint32_t n = table.num_terminals;
  TerminalColoring out;
  if (n < 2) {
    out.colours.assign(n, 0);
    out.colour_count = n;
    return out;
  }
  std::vector<std::vector<std::uint32_t>> rows_of(n);
  std::size_t groups = 0;
  for (const glr::ActionRow& row : table.action_rows) {
    std::vector<std::uint32_t> members;
    glr::for_each_row_action(row, [&](std::uint32_t t, const glr::Action&) {
      if (t < n) members.push_back(t);
    });
    std::sort(members.begin(), members.end());
    // Leaves each terminal at most once per group, so `rows_of` sizes count distinct rows and the
    // ordering below is not skewed by repeats.
    members.erase(std::unique(members.begin(), members.end()), members.end());
    // Skipped rows take no number, so group numbers are not row indices.
    if (members.empty()) continue;
    for (std::uint32_t t : members) rows_of[t].push_back(static_cast<std::uint32_t>(groups));
    ++groups;
  }
  out.colours.assign(n, 0);
  if (groups == 0) {
    out.colour_count = 1;
    return out;
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Terminals in the most rows choose first; the tie on id makes the order, and so the colours,
  // independent of how the sort treats equals.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (rows_of[a].size() != rows_of[b].size()) return rows_of[a].size() > rows_of[b].size();
    return a < b;
  });
  std::vector<std::vector<std::uint32_t>> colours_of_group(groups);
  std::vector<std::uint64_t> marks;
  std::uint64_t stamp = 0;
  for (std::uint32_t t : order) {
    if (rows_of[t].empty()) continue;  // colour 0, count untouched
    // Before the stamp would wrap, old marks are cleared so that none can equal a reused stamp.
    // Zero is free to mean unmarked because the stamp is raised before each use.
    if (stamp == UINT64_MAX) {
      std::fill(marks.begin(), marks.end(), 0);
      stamp = 0;
    }
    ++stamp;
    // Marks the colours already taken in this terminal's groups. A fresh stamp per terminal makes
    // earlier marks stale without clearing the array.
    for (std::uint32_t g : rows_of[t]) {
      for (std::uint32_t c : colours_of_group[g]) {
        if (marks.size() <= c) marks.resize(c + 1, 0);
        marks[c] = stamp;
      }
    }
    std::uint32_t c = 0;
    while (c < marks.size() && marks[c] == stamp) ++c;
    if (c == marks.size()) marks.push_back(0);
    out.colours[t] = c;
    out.colour_count = std::max<std::uint64_t>(out.colour_count, c + 1);
    // Publishes the choice to every group of the terminal, so members coloured later avoid it.
    for (std::uint32_t g : rows_of[t]) colours_of_group[g].push_back(c);
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
