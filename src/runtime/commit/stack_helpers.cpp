#include "runtime/commit/stack_helpers.hpp"

#include <algorithm>

#include "compiler/glr/parser/advance_checks.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "platform/settings.hpp"

namespace quarvel::runtime::commit {

using ds::gss::TerminalsDisallowed;

namespace {

template <typename F>
bool all_side_maps(const LeveledGss& g, F& f) {
  if (g->is_interface()) return f(g->interface().annotation);
  const auto& b = g->branch();
  if (b.end && !f(*b.end)) return false;
  return b.children.for_each_pair(
      [&](std::uint32_t, std::uint32_t, const LeveledGss& rest) { return all_side_maps(rest, f); });
}

}  // namespace

bool gss_ready_for_terminal(const LeveledGss& gss) {
  auto empty = [](const TerminalsDisallowed& m) { return m.size() == 0; };
  return all_side_maps(gss, empty);
}

bool gss_allows_future_terminal(const LeveledGss& gss, std::uint32_t lexer_state, std::uint32_t terminal) {
  auto allows = [&](const TerminalsDisallowed& m) {
    const ds::gss::TerminalSet* set = m.find(lexer_state);
    return !set || !std::binary_search(set->begin(), set->end(), terminal);
  };
  return all_side_maps(gss, allows);
}

LeveledGss disallow_future_lexemes(const Constraint& record, std::span<const std::uint32_t> states,
                                   std::uint32_t terminal, LeveledGss gss) {
  if (ds::gss::gss_is_empty(gss) || states.empty()) return gss;
  LexerStates selected;
  group_future_states_into(selected, states, record, terminal);
  if (selected.empty()) return gss;
  auto add = [&](const TerminalsDisallowed& m) -> std::optional<TerminalsDisallowed> {
    ds::gss::SideMapEntries entries = m.entries();
    for (std::uint32_t s : selected) {
      ds::gss::TerminalSet set;
      if (const ds::gss::TerminalSet* old = entries.find(s)) set = *old;
      auto it = std::lower_bound(set.begin(), set.end(), terminal);
      if (it == set.end() || *it != terminal) set.insert(it, terminal);
      entries.insert(s, std::move(set));
    }
    return TerminalsDisallowed::from_entries(std::move(entries));
  };
  return ds::gss::rewrite_annotations(gss, add);
}

LeveledGss prepare_gss_for_terminal(LeveledGss gss, std::uint32_t from, std::uint32_t terminal,
                                    std::optional<std::uint32_t> end_state) {
  if (!end_state && gss_allows_future_terminal(gss, from, terminal)) {
    if (gss_ready_for_terminal(gss)) return gss;
    ds::gss::SideMapMemo memo;
    return ds::gss::rebuild_stack_node(gss, memo);
  }
  return ds::gss::map_gss_memo_terminal(gss, from, terminal, end_state);
}

bool template_dfa_advance_disabled() {
  static const bool disabled = platform::presence_flag_setting("QUARVEL_DISABLE_TEMPLATE_DFA_ADVANCE");
  return disabled;
}

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal) {
  // Template bundles are opaque until the template compiler exists; a record
  // never holds one, so every advance is the table advance.
  return compiler::glr::advance_gss_checked(record.table, gss, terminal);
}

}  // namespace quarvel::runtime::commit
