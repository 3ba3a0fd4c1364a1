#include "runtime/commit/stack_helpers.hpp"

#include <algorithm>

#include "compiler/glr/parser/advance_checks.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "runtime/commit/template_advance/template_advance.hpp"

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

bool template_dfa_advance_validated() {
  static const bool validated = platform::presence_flag_setting("QUARVEL_VALIDATE_TEMPLATE_DFA_ADVANCE");
  return validated;
}

AdvanceRoute process_advance_route() {
  return AdvanceRoute{!template_dfa_advance_disabled(), template_dfa_advance_validated()};
}

namespace {

bool same_side_map(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return ds::gss::annotation_same(a, b) || ds::gss::annotation_equal(a, b);
}

bool holds_stack(const ds::gss::EnumeratedStacks& in, const ds::gss::EnumeratedStack& s) {
  return std::any_of(in.begin(), in.end(), [&](const ds::gss::EnumeratedStack& x) {
    return x.values.size() == s.values.size() && x.values == s.values && same_side_map(x.annotation, s.annotation);
  });
}

std::string stacks_text(const LeveledGss& gss) {
  auto stacks = ds::gss::enumerate_stacks(gss, SAME_STACKS_LIMIT);
  if (!stacks) internal_stop("stack enumeration exceeded explicit limit");
  return compiler::glr::canonical_list_text(*stacks);
}

}  // namespace

std::uint8_t gss_same_stacks(const LeveledGss& a, const LeveledGss& b) {
  if (ds::gss::gss_eq(a, b)) return 1;
  auto sa = ds::gss::enumerate_stacks(a, SAME_STACKS_LIMIT);
  if (!sa) return 2;
  auto sb = ds::gss::enumerate_stacks(b, SAME_STACKS_LIMIT);
  if (!sb) return 2;
  if (sa->size() != sb->size()) return 0;
  for (const auto& s : *sa)
    if (!holds_stack(*sb, s)) return 0;
  for (const auto& s : *sb)
    if (!holds_stack(*sa, s)) return 0;
  return 1;
}

bool advance_uses_template(const Constraint& record, std::uint32_t terminal, const AdvanceRoute& route) {
  return route.templates && terminal < record.commit_templates.size() && record.commit_templates[terminal] != nullptr;
}

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                               const AdvanceRoute& route) {
  if (!advance_uses_template(record, terminal, route)) return compiler::glr::advance_gss_checked(record.table, gss, terminal);
  LeveledGss result = template_dfa_advance(*record.commit_templates[terminal], gss);
  if (!route.validate_templates) return result;
  LeveledGss table = compiler::glr::advance_gss_checked(record.table, gss, terminal);
  switch (gss_same_stacks(result, table)) {
    case 1: return result;
    case 2: internal_stop("template validation exceeded explicit stack limit");
    default:
      internal_stop("template-DFA advance mismatch for terminal " + std::to_string(terminal) +
                    "; template=" + stacks_text(result) + " table=" + stacks_text(table));
  }
}

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal) {
  return advance_on_terminal(record, gss, terminal, process_advance_route());
}

}  // namespace quarvel::runtime::commit
