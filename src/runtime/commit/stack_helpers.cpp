/*
 * Tests and rewrites the side maps carried by a parser stack, advances the stack over one
 * terminal, and measures its shape for the trace. Around an advance, data runs from
 * prepare_gss_for_terminal through one of the advance_on_terminal forms to
 * disallow_future_lexemes, whose sorted terminal sets a later prepare call tests. The advance
 * forms all ask advance_uses_template to choose between template and table, and share one
 * comparison when validation is on. State kept between calls is a per-thread cache of rewritten
 * side maps and the settings, read at first use.
 */
#include "runtime/commit/stack_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/flat_hash.hpp"

#include "compiler/glr/parser/advance_checks.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/gss/recent_side_maps.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "runtime/commit/template_advance/template_advance.hpp"

namespace quarvel::runtime::commit {

using ds::gss::TerminalsDisallowed;

namespace {

// Recurses from root to root; a false from f becomes the result. An Interface carries one
// annotation, while a Branch may carry one in `end` besides those below its children. Visited
// roots are not remembered, so f may see a shared root's map more than once and must not count on
// a single call.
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
    // A state without a set disallows nothing. The binary search needs ascending order, which the
    // insertion in add_future_disallow_pairs keeps.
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
  // The memo is keyed by side map alone, while the rewrite also depends on the terminal and the
  // states, so one memo may serve only one such combination.
  SideMapRewriteMemo memo;
  return add_future_disallow_pairs(gss, memo, std::span<const std::uint32_t>(selected.data(), selected.size()), terminal);
}

LeveledGss add_future_disallow_pairs(const LeveledGss& gss, SideMapRewriteMemo& memo,
                                     std::span<const std::uint32_t> states, std::uint32_t terminal) {
  // Along a document the same pairs are added to the same side maps over
  // and over (a string or a number open at the end of each token).
  thread_local ds::gss::RecentSideMaps recent;
  auto add = [&](const TerminalsDisallowed& m) -> std::optional<TerminalsDisallowed> {
    // Terminal and states go into the lookup because the cache outlives the call: the same side
    // map gives a different result for other pairs.
    return recent.get(m, terminal, states, [&] {
      ds::gss::SideMapEntries entries = m.entries();
      for (std::uint32_t s : states) {
        ds::gss::TerminalSet set;
        if (const ds::gss::TerminalSet* old = entries.find(s)) set = *old;
        // Keeps the set sorted and free of duplicates. With {3, 9} and terminal 5 the bound points
        // at 9, giving {3, 5, 9}; adding 5 again finds it there and inserts nothing.
        auto it = std::lower_bound(set.begin(), set.end(), terminal);
        if (it == set.end() || *it != terminal) set.insert(it, terminal);
        entries.insert(s, std::move(set));
      }
      return TerminalsDisallowed::from_entries(std::move(entries));
    });
  };
  // An absent result is turned into the empty stack, so callers get a handle either way.
  std::optional<LeveledGss> out = ds::gss::map_gss_memo<TerminalsDisallowed>(gss, memo, add);
  return out ? std::move(*out) : ds::gss::empty_gss<TerminalsDisallowed>();
}

LeveledGss prepare_gss_for_terminal(LeveledGss gss, std::uint32_t from, std::uint32_t terminal,
                                    std::optional<std::uint32_t> end_state) {
  // The short route needs both conditions: rebuild_stack_node receives neither the lexer state nor
  // the terminal, so it cannot drop a stack that disallows the pair, and that test has to pass
  // first. A match that reached the end of the bytes takes the general rewrite even when its side
  // maps are empty, because end_state matters there.
  if (!end_state && gss_allows_future_terminal(gss, from, terminal)) {
    if (gss_ready_for_terminal(gss)) return gss;
    ds::gss::SideMapMemo memo;
    return ds::gss::rebuild_stack_node(gss, memo);
  }
  return ds::gss::map_gss_memo_terminal(gss, from, terminal, end_state);
}

bool template_dfa_advance_disabled() {
  // Fixed at the first call, so changing the setting later in the process has no effect.
  static const bool disabled = platform::presence_flag_setting("QUARVEL_DISABLE_TEMPLATE_DFA_ADVANCE");
  return disabled;
}

bool template_dfa_advance_validated() {
  static const bool validated = platform::presence_flag_setting("QUARVEL_VALIDATE_TEMPLATE_DFA_ADVANCE");
  return validated;
}

AdvanceRoute process_advance_route() {
  // Asked once per commit and per advance: its settings are read once, and
  // so is the route.
  static const AdvanceRoute route{!template_dfa_advance_disabled(), template_dfa_advance_validated()};
  return route;
}

namespace {

bool same_side_map(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return ds::gss::annotation_same(a, b) || ds::gss::annotation_equal(a, b);
}

bool holds_stack(const ds::gss::EnumeratedStacks& in, const ds::gss::EnumeratedStack& s) {
  return std::any_of(in.begin(), in.end(), [&](const ds::gss::EnumeratedStack& x) {
    // Equal values are not enough: the side maps must agree too, since they decide which terminals
    // the stack accepts next. Comparing sizes first rejects most unlike stacks cheaply.
    return x.values.size() == s.values.size() && x.values == s.values && same_side_map(x.annotation, s.annotation);
  });
}

std::string stacks_text(const LeveledGss& gss) {
  auto stacks = ds::gss::enumerate_stacks(gss, SAME_STACKS_LIMIT);
  // Reached only after gss_same_stacks answered 0, which requires both sides to have been listed
  // under this same limit.
  if (!stacks) internal_stop("stack enumeration exceeded explicit limit");
  return compiler::glr::canonical_list_text(*stacks);
}

}  // namespace

std::uint8_t gss_same_stacks(const LeveledGss& a, const LeveledGss& b) {
  // Structural equality is tried first and can answer 1 even for graphs with more stacks than the
  // limit. Past it, each containment loop is quadratic: with 4096 stacks a side, up to 4096 * 4096
  // = 16,777,216 comparisons.
  if (ds::gss::gss_eq(a, b)) return 1;
  auto sa = ds::gss::enumerate_stacks(a, SAME_STACKS_LIMIT);
  if (!sa) return 2;
  auto sb = ds::gss::enumerate_stacks(b, SAME_STACKS_LIMIT);
  if (!sb) return 2;
  // Mutual containment: two graphs may reach one stack by different numbers
  // of paths, so the path counts need not agree.
  for (const auto& s : *sa)
    if (!holds_stack(*sb, s)) return 0;
  // The first loop alone would accept a subset: if a holds {x} and b holds {x, y}, only this
  // direction finds y missing.
  for (const auto& s : *sb)
    if (!holds_stack(*sa, s)) return 0;
  return 1;
}

bool advance_uses_template(const Constraint& record, std::uint32_t terminal, const AdvanceRoute& route) {
  // The bound is checked before the index, so a terminal past the end of commit_templates goes to
  // the table, as does one whose entry is null.
  return route.templates && terminal < record.commit_templates.size() && record.commit_templates[terminal] != nullptr;
}

namespace {

// The three outcomes of comparing a template advance with the reference.
LeveledGss validated_template_result(std::uint32_t terminal, LeveledGss result, const LeveledGss& table) {
  // On agreement the template's own graph is returned, not the table's, so validation leaves the
  // caller with the same result as an unvalidated run. The other cases rely on internal_stop not
  // returning.
  switch (gss_same_stacks(result, table)) {
    case 1: return result;
    case 2: internal_stop("template validation exceeded explicit stack limit");
    default:
      internal_stop("template-DFA advance mismatch for terminal " + std::to_string(terminal) +
                    "; template=" + stacks_text(result) + " table=" + stacks_text(table));
  }
}

std::uint64_t distinct_top_values(const LeveledGss& gss) {
  ds::gss::TopValues tops = ds::gss::gss_top_values(gss);
  std::sort(tops.begin(), tops.end());
  // unique only merges neighbours, hence the sort: tops 7, 3, 7 become 3, 7, 7 and count as 2.
  return static_cast<std::uint64_t>(std::unique(tops.begin(), tops.end()) - tops.begin());
}

// The values of the top Segment with those of a Segment directly beneath.
std::uint32_t linear_top_run(const LeveledGss& gss) {
  if (!ds::gss::is_interface_over_segment(gss)) return 0;
  return static_cast<std::uint32_t>(gss->interface().lower->segment().run_len);
}

}  // namespace

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                               const AdvanceRoute& route) {
  if (!advance_uses_template(record, terminal, route)) return compiler::glr::advance_gss_checked(record.table, gss, terminal);
  LeveledGss result = template_dfa_advance(*record.commit_templates[terminal], gss);
  if (!route.validate_templates) return result;
  // The table advance starts from the untouched input, not from the template's result, so the two
  // are independent and argument order does not matter.
  return validated_template_result(terminal, std::move(result), compiler::glr::advance_gss_checked(record.table, gss, terminal));
}

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal) {
  return advance_on_terminal(record, gss, terminal, process_advance_route());
}

LeveledGss advance_on_terminal_profiled(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                                        const AdvanceRoute& route) {
  // The profiled reference runs on the table route or as the validation partner; a template
  // advance without validation never calls it.
  if (!advance_uses_template(record, terminal, route))
    return compiler::glr::advance_gss_checked_profiled(record.table, gss, terminal);
  LeveledGss result = template_dfa_advance(*record.commit_templates[terminal], gss);
  if (!route.validate_templates) return result;
  return validated_template_result(terminal, std::move(result),
                                   compiler::glr::advance_gss_checked_profiled(record.table, gss, terminal));
}

LeveledGss advance_on_terminal_profiled(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal) {
  return advance_on_terminal_profiled(record, gss, terminal, process_advance_route());
}

compiler::glr::TracedAdvance advance_on_terminal_traced(const Constraint& record, const LeveledGss& gss,
                                                        std::uint32_t terminal, const AdvanceRoute& route) {
  if (!advance_uses_template(record, terminal, route))
    return compiler::glr::advance_gss_checked_traced(record.table, gss, terminal);
  const auto start = std::chrono::steady_clock::now();
  LeveledGss result = template_dfa_advance(*record.commit_templates[terminal], gss);
  // The clock is read before validation, so the reference advance does not inflate the template's
  // time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (route.validate_templates) {
    compiler::glr::TracedAdvance reference = compiler::glr::advance_gss_checked_traced(record.table, gss, terminal);
    // With validation on, the trace describes the table advance, while the stacks are those of the
    // template.
    reference.stacks = validated_template_result(terminal, std::move(result), reference.stacks);
    return reference;
  }
  compiler::glr::TracedAdvance out;
  out.stacks = std::move(result);
  const std::uint64_t ns = static_cast<std::uint64_t>(elapsed.count());
  out.trace = start_advance_trace(gss, ns, false);
  // The template step was the whole advance, so a step of 1500 ns shows 1500 both as total and as
  // fast path time.
  out.trace.fast_path_ns = ns;
  return out;
}

compiler::glr::TracedAdvance advance_on_terminal_traced(const Constraint& record, const LeveledGss& gss,
                                                        std::uint32_t terminal) {
  return advance_on_terminal_traced(record, gss, terminal, process_advance_route());
}

compiler::glr::AdvanceTrace start_advance_trace(const LeveledGss& gss, std::uint64_t elapsed_ns, bool pure_shift) {
  compiler::glr::AdvanceTrace trace;
  trace.total_ns = elapsed_ns;
  trace.pure_shift = pure_shift;
  // These measurements walk the input after the caller has taken elapsed_ns, so their cost stays
  // out of the reported time.
  trace.vstack_len = linear_top_run(gss);
  trace.top_states = static_cast<std::uint32_t>(distinct_top_values(gss));
  trace.gss_depth = ds::gss::gss_depth(gss);
  return trace;
}

std::uint32_t vstack_visible_len(std::optional<ds::gss::VirtualStack> vs) {
  if (!vs) return 0;
  return static_cast<std::uint32_t>(ds::gss::vstack_visible_depth(*vs));
}

GssShapeSummary gss_shape_summary(const LeveledGss& gss) {
  GssShapeSummary s;
  std::deque<LeveledGss> roots{gss};
  std::deque<ds::gss::GssNode> nodes;
  platform::FlatHashSet<const void*> seen_roots;
  platform::FlatHashSet<const void*> seen_nodes;
  while (!roots.empty()) {
    LeveledGss root = std::move(roots.front());
    roots.pop_front();
    // Roots are checked when taken out, not when queued, so a shared root may wait in the queue
    // twice but is counted once. Edges are counted at the parent: two Interfaces over one node
    // give two edges and one node.
    if (!seen_roots.insert(root.get()).second) continue;
    if (root->is_interface()) {
      ++s.upper_interface_nodes;
      ++s.accumulator_instances;
      ++s.total_edges;
      nodes.push_back(root->interface().lower);
      continue;
    }
    const auto& b = root->branch();
    ++s.upper_branch_nodes;
    if (b.end) ++s.accumulator_instances;
    b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss& rest) {
      ++s.total_edges;
      roots.push_back(rest);
    });
  }
  // Leaves seen_nodes alone; the caller decides whether the node is new. Children are queued and
  // checked when their turn comes.
  const auto count_general = [&](const ds::gss::GssNode& n) {
    ++s.lower_general_nodes;
    ++s.lower_nodes;
    n->general().children.for_each_pair([&](std::uint32_t, std::uint32_t, const ds::gss::GssNode& rest) {
      ++s.total_edges;
      nodes.push_back(rest);
    });
  };
  while (!nodes.empty()) {
    ds::gss::GssNode node = std::move(nodes.front());
    nodes.pop_front();
    if (!seen_nodes.insert(node.get()).second) continue;
    if (!node->is_segment()) {
      count_general(node);
      continue;
    }
    // A Segment chain is followed at once; a General node at its foot is
    // counted where the chain meets it.
    for (ds::gss::GssNode at = node;;) {
      // Each Segment adds one edge, to its rest. A chain of two Segments over a childless General
      // node gives 2 segment nodes, 1 general node, 3 lower nodes and 2 edges.
      ++s.lower_segment_nodes;
      ++s.lower_nodes;
      ++s.total_edges;
      const ds::gss::GssNode& rest = at->segment().rest;
      if (!rest->is_segment()) {
        count_general(rest);
        break;
      }
      // The edge into an already seen Segment has been counted above, but the chain below it must
      // not be counted again.
      if (!seen_nodes.insert(rest.get()).second) break;
      at = rest;
    }
  }
  s.top_values_count = distinct_top_values(gss);
  // Computed last because it needs both walks finished: one Interface over that same chain gives 0
  // + 1 + 3 = 4.
  s.total_unique_nodes = s.upper_branch_nodes + s.upper_interface_nodes + s.lower_nodes;
  s.max_depth = ds::gss::gss_depth(gss);
  return s;
}

}  // namespace quarvel::runtime::commit
