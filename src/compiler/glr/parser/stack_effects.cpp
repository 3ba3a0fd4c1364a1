/*
 * Applies pop-then-push shifts, plain or guarded by states at given depths, to a GSS and unites
 * the resulting stacks. Cheap forms come first (a virtual stack when the root sits over a Segment,
 * then one short explicit stack), and pops and pushes on the graph itself come last. Where shifts
 * share a pop count, several forms pop once and hang the push lists over the shared rest. Guard
 * depths count from the top, 0 being the top value, and push lists run from bottom to top. An
 * empty GSS as a result means that no shift applied.
 */
#include "compiler/glr/parser/stack_effects.hpp"

#include <algorithm>

#include "platform/flat_hash.hpp"

#include "ds/gss/explicit_stacks.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;
using Values = std::vector<std::uint32_t>;

// Read once per process, so changing the variable after the first call has no effect. When on, the
// plain cascade passes a depth limit of 0 instead of 64 to the explicit form.
bool stack_effect_fallback_disabled() {
  static const bool on = platform::parse_truthy_env_value("QUARVEL_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK");
  return on;
}
bool guarded_fallback_disabled() {
  static const bool on = platform::parse_truthy_env_value("QUARVEL_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK");
  return on;
}

// The binary search needs the guard's states in ascending order. An empty list matches no state.
bool state_in_guard(const StackShiftGuard& guard, std::uint32_t state) {
  return !guard.states.empty() && std::binary_search(guard.states.begin(), guard.states.end(), state);
}

// s0 .. s(m-1-pop) followed by pushes; repeats are dropped (every stack of
// one explicit form carries one side map).
void collect_explicit(std::vector<Values>& out, const Values& s, std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
  // Needs pop <= s.size(), which both callers check first. With s = [4, 7, 9], pop 1 and pushes
  // [2, 5] the result is [4, 7, 2, 5], the last value being the top.
  Values next(s.begin(), s.end() - pop);
  next.insert(next.end(), pushes.begin(), pushes.end());
  if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(std::move(next));
}

LeveledGss gss_of_explicit(std::vector<Values> lists, const Td& side_map) {
  if (lists.size() == 1) return gss_push_values<Td>(std::move(lists.front()), side_map);
  std::vector<ExplicitStack> stacks;
  for (auto& l : lists) stacks.push_back({std::move(l), side_map});
  return gss_from_stacks(stacks);
}

// Pushes in list order, so the last value of the list ends up on top; an empty list returns g as
// it is.
LeveledGss push_values(LeveledGss g, const std::vector<std::uint32_t>& values) {
  for (std::uint32_t v : values) g = gss_push<Td>(g, v);
  return g;
}

// The graph form: one pop per distinct pop count, a common suffix of the
// push lists of one count pushed once over the union of their prefixes.
LeveledGss stack_effects_on_graph(const LeveledGss& gss, const std::vector<StackShift>& shifts) {
  // The push lists are held by pointer into `shifts`, which must stay alive and unmoved until the
  // loop below is done.
  absl::InlinedVector<std::pair<std::uint32_t, PushLists>, 4> groups;
  for (const auto& s : shifts) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.pop; });
    if (it == groups.end()) {
      groups.emplace_back(s.pop, PushLists());
      it = groups.end() - 1;
    }
    it->second.push_back(&s.pushes);
  }
  LeveledGss result = empty_gss<Td>();
  for (const auto& [pop, lists] : groups) {
    LeveledGss g = gss_pop<Td>(gss, pop, PopRule::Strict);
    if (gss_is_empty(g)) continue;
    if (lists.size() == 1) {
      union_into<Td>(result, push_values(g, *lists.front()));
      continue;
    }
    // Counts the trailing values shared by all lists of the group. For [3, 8, 9] and [5, 8, 9] it
    // reaches 2: 3 and 5 are pushed separately, the two results are united, and 8 and 9 are then
    // pushed once.
    std::size_t common = 0;
    const auto& first = *lists.front();
    for (;; ++common) {
      bool all = common < first.size();
      for (const auto* l : lists) {
        if (!all) break;
        // The size test must come before the indexing, since the unsigned subtraction would wrap
        // once a list is used up. A list that is wholly suffix, such as [8, 9] beside [5, 8, 9],
        // adds the popped graph itself to the union.
        all = common < l->size() && (*l)[l->size() - 1 - common] == first[first.size() - 1 - common];
      }
      if (!all) break;
    }
    LeveledGss part = empty_gss<Td>();
    for (const auto* l : lists) {
      LeveledGss h = g;
      for (std::size_t k = 0; k + common < l->size(); ++k) h = gss_push<Td>(h, (*l)[k]);
      union_into<Td>(part, std::move(h));
    }
    for (std::size_t k = first.size() - common; k < first.size(); ++k) part = gss_push<Td>(part, first[k]);
    union_into<Td>(result, std::move(part));
  }
  return result;
}

}  // namespace

// Builds the result's top node directly, keyed first by top value and then by the depth of what
// lies under it. Every list must be non-empty, because its last value is read as the top. Lists
// [5, 9] and [6, 9] over one floor share top 9 at the same depth, so their lower parts are united
// under a single entry; a list [9] gets its own level under the same top.
LeveledGss push_lists_over_floor(const GssNode& floor, const PushLists& lists, const Td& side_map) {
  NodeChildren children;
  for (const auto* list : lists) {
    GssNode n = floor;
    for (std::size_t k = 0; k + 1 < list->size(); ++k) n = push_run(ds::stack_vecs::stack_vec_single((*list)[k]), std::move(n));
    std::uint32_t top = list->back();
    // Read before n is moved into the children below.
    std::uint32_t level = n->depth;
    NodeLevelList* levels = children.find_mut(top);
    if (!levels) {
      children.insert(top, NodeLevelList::of(level, std::move(n)));
    } else if (const GssNode* old = levels->find(level)) {
      // Inserting without this union would lose the stacks already filed under the same top and
      // depth.
      GssNode u = union_nodes(*old, n);
      levels->insert(level, std::move(u));
    } else {
      levels->insert(level, std::move(n));
    }
  }
  if (children.empty()) return empty_gss<Td>();
  return new_gss_root(build_canonical_node(std::move(children), false), side_map);
}

// Tries the forms in order and returns from the first one that fits. No shifts at all means
// nothing can consume the terminal, hence the empty GSS.
LeveledGss apply_stack_effects_to_gss(LeveledGss gss, const std::vector<StackShift>& shifts) {
  if (shifts.empty()) return empty_gss<Td>();
  bool segment_rooted = is_interface_over_segment<Td>(gss);
  // Uniform fan: one pop, then a fan of pushes over one floor.
  if (segment_rooted) {
    std::uint32_t p = shifts.front().pop;
    // Shifts with an empty push list are kept out of the fan, since push_lists_over_floor needs a
    // top value from each list.
    bool uniform = std::all_of(shifts.begin(), shifts.end(), [&](const StackShift& s) { return s.pop == p && !s.pushes.empty(); });
    if (uniform) {
      VirtualStack vs = vstack_from_segment_root(gss);
      if (vstack_pop_n(vs, p) == 0) {
        // Values of the run that survive the pop go back over the floor, so that all push lists
        // share one node beneath them.
        GssNode floor = vs.run.empty() ? vs.floor : push_run(std::move(vs.run), vs.floor);
        PushLists lists;
        for (const auto& s : shifts) lists.push_back(&s.pushes);
        return push_lists_over_floor(floor, lists, vs.side_map);
      }
    }
    // Per-shift replay on copies of the virtual stack.
    VirtualStack v = vstack_from_segment_root(gss);
    // The virtual stack is built afresh, because the fan attempt may already have popped from its
    // own copy.
    const NodeBody* chain_end = vstack_chain_end(v);
    std::uint64_t visible = vstack_visible_depth(v);
    // Without children at the chain's end there is just one stack, so a pop that fails is simply
    // too deep and its shift can be dropped. Otherwise the stack may branch below the visible
    // part, and replay is exact only when no shift pops past it.
    bool one_stack = chain_end->general().children.empty();
    bool all_visible = std::all_of(shifts.begin(), shifts.end(), [&](const StackShift& s) { return s.pop <= visible; });
    if (one_stack || all_visible) {
      LeveledGss acc = empty_gss<Td>();
      for (const auto& s : shifts) {
        VirtualStack c = v;
        if (vstack_pop_n(c, s.pop) != 0) continue;
        for (std::uint32_t x : s.pushes) vstack_push_lazy(c, x);
        union_into<Td>(acc, vstack_into_gss(std::move(c)));
      }
      return acc;
    }
  }
  // One explicit stack.
  std::uint64_t limit = stack_effect_fallback_disabled() ? 0 : 64;
  if (auto linear = linear_prefix_within_depth<Td>(gss, limit)) {
    const Values& s = linear->first;
    std::vector<Values> lists;
    for (const auto& shift : shifts)
      if (shift.pop <= s.size()) collect_explicit(lists, s, shift.pop, shift.pushes);
    // Every shift pops deeper than this one stack, which is a final answer; the graph form is not
    // needed.
    if (lists.empty()) return empty_gss<Td>();
    return gss_of_explicit(std::move(lists), linear->second);
  }
  return stack_effects_on_graph(gss, shifts);
}

// Tells whether the visible values alone settle the guards and pops. With 3 visible values a guard
// may look at depths 0 to 2, while a shift may pop all 3, which leaves just the floor.
bool guards_within_visible_prefix(const VirtualStack& vs, const std::vector<GuardedStackShift>& shifts) {
  if (vstack_chain_end(vs)->general().children.empty()) return true;
  std::uint64_t visible = vstack_visible_depth(vs);
  for (const auto& shift : shifts) {
    bool holds = true;
    for (const auto& guard : shift.guards) {
      if (guard.pop >= visible) return false;
      auto entry = vstack_entry_at_depth(vs, guard.pop);
      if (!entry) internal_stop("guard depth lies within visible virtual-stack prefix");
      // One failed guard rules the shift out, so neither its later guards nor a pop past the
      // visible part matters any more.
      if (!state_in_guard(guard, *entry)) {
        holds = false;
        break;
      }
    }
    if (holds && shift.pop > visible) return false;
  }
  return true;
}

namespace {

// Sorts the shifts whose guards hold into those that push, grouped by pop count, and those that
// only pop. One filing serves one virtual stack, since the memo does not record which stack its
// entries came from.
struct GuardedFiling {
  absl::InlinedVector<std::pair<std::uint32_t, PushLists>, 4> groups;
  absl::InlinedVector<std::uint32_t, 4> pop_only;
  absl::InlinedVector<std::pair<std::uint32_t, std::optional<std::uint32_t>>, 8> memo;  // depth -> entry

  std::optional<std::uint32_t> entry_at(const VirtualStack& vs, std::uint32_t depth) {
    for (const auto& [d, e] : memo)
      if (d == depth) return e;
    auto e = vstack_entry_at_depth(vs, depth);
    // A missing entry is remembered too, so a depth beyond the stack is looked up once.
    memo.emplace_back(depth, e);
    return e;
  }

  void evaluate(const VirtualStack& vs, std::uint64_t visible, const GuardedStackShift& shift) {
    for (const auto& guard : shift.guards) {
      auto e = entry_at(vs, guard.pop);
      if (!e || !state_in_guard(guard, *e)) return;
    }
    if (shift.pop > visible) return;
    // Kept apart because push_lists_over_floor cannot take an empty list.
    if (shift.pushes.empty()) {
      pop_only.push_back(shift.pop);
      return;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == shift.pop; });
    if (it == groups.end()) {
      groups.emplace_back(shift.pop, PushLists());
      it = groups.end() - 1;
    }
    it->second.push_back(&shift.pushes);
  }
};

}  // namespace

// Without an entry each shift is evaluated in turn; with one, the index picks the candidates from
// the states found at its guard depths. The guards and pops must already be known to be settled by
// the visible values, as guards_within_visible_prefix checks.
LeveledGss apply_guarded_shifts_on_vstack(const VirtualStack& vs, const std::vector<GuardedStackShift>& shifts,
                                          const GuardedShiftEntry* entry) {
  std::uint64_t visible = vstack_visible_depth(vs);
  GuardedFiling filing;
  if (!entry) {
    for (const auto& shift : shifts) filing.evaluate(vs, visible, shift);
  } else {
    // Counts, per shift, how many of its guards were met. A shift guarded at depths 0 and 2 has a
    // guard count of 2 and becomes a candidate only if the states at both depths list it.
    platform::FlatHashMap<std::uint32_t, std::uint16_t> hits;
    for (std::uint32_t d : entry->guard_depths) {
      auto x = filing.entry_at(vs, d);
      if (!x) continue;
      auto it = entry->shifts_by_guard.find({d, *x});
      if (it == entry->shifts_by_guard.end()) continue;
      for (std::uint32_t p : it->second) ++hits[p];
    }
    absl::InlinedVector<std::uint32_t, 8> candidates;
    for (const auto& [p, count] : hits)
      if (p < entry->guard_counts.size() && entry->guard_counts[p] == count) candidates.push_back(p);
    candidates.insert(candidates.end(), entry->unguarded_shifts.begin(), entry->unguarded_shifts.end());
    // Hash map order is arbitrary, so sorting brings the shifts back into list order, and removing
    // repeats keeps one from being filed twice.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // The index only narrows the choice: evaluate checks the guards again, at little cost because
    // the entries are memoized.
    for (std::uint32_t p : candidates)
      if (p < shifts.size()) filing.evaluate(vs, visible, shifts[p]);
  }
  LeveledGss result = empty_gss<Td>();
  for (const auto& [pop, lists] : filing.groups) {
    VirtualStack c = vs;
    vstack_flush(c);
    if (vstack_pop_n(c, pop) != 0) continue;
    GssNode floor = c.run.empty() ? c.floor : push_run(std::move(c.run), c.floor);
    union_into<Td>(result, push_lists_over_floor(floor, lists, vs.side_map));
  }
  for (std::uint32_t pop : filing.pop_only) {
    VirtualStack c = vs;
    if (vstack_pop_n(c, pop) == 0) union_into<Td>(result, vstack_into_gss(std::move(c)));
  }
  return result;
}

// Returns nullopt when neither form can handle this GSS, which is different from an empty GSS,
// meaning that no shift applied.
std::optional<LeveledGss> apply_guarded_stack_shifts(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts,
                                                     const GuardedShiftEntry* entry) {
  if (is_interface_over_segment<Td>(gss)) {
    VirtualStack vs = vstack_from_segment_root(gss);
    if (guards_within_visible_prefix(vs, shifts)) return apply_guarded_shifts_on_vstack(vs, shifts, entry);
  }
  if (guarded_fallback_disabled()) return std::nullopt;
  auto linear = linear_prefix_within_depth<Td>(gss, 64);
  if (!linear) return std::nullopt;
  const Values& s = linear->first;
  std::vector<Values> lists;
  for (const auto& shift : shifts) {
    if (shift.pop > s.size()) continue;
    bool holds = std::all_of(shift.guards.begin(), shift.guards.end(), [&](const StackShiftGuard& g) {
      // The bound is tested first so that the index cannot wrap. With s = [4, 7, 9] a guard at
      // depth 1 reads 7.
      return g.pop < s.size() && std::find(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop]) != g.states.end();
    });
    if (holds) collect_explicit(lists, s, shift.pop, shift.pushes);
  }
  if (lists.empty()) return empty_gss<Td>();
  return gss_of_explicit(std::move(lists), linear->second);
}

// Gives an answer for any GSS: when the direct forms decline, each shift is walked on the graph,
// popping to each guard depth and keeping only the stacks that match there.
LeveledGss guarded_shifts_with_fallback(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts,
                                        const GuardedShiftEntry* entry) {
  if (auto direct = apply_guarded_stack_shifts(gss, shifts, entry)) return std::move(*direct);
  LeveledGss result = empty_gss<Td>();
  for (const auto& shift : shifts) {
    LeveledGss cur = gss;
    std::uint32_t done = 0;
    bool dropped = false;
    for (const auto& guard : shift.guards) {
      // `done` is the depth already popped, so this walk needs guards in non-decreasing depth.
      // Guards at 1 and 3 with a shift pop of 5 lead to pops of 1, 2 and 2.
      if (guard.pop < done) {
        dropped = true;
        break;
      }
      cur = gss_pop<Td>(cur, guard.pop - done, PopRule::Strict);
      if (gss_is_empty(cur)) {
        dropped = true;
        break;
      }
      LeveledGss matching = empty_gss<Td>();
      for (std::uint32_t v : guard.states) union_into<Td>(matching, gss_rest_under_top<Td>(cur, v));
      cur = std::move(matching);
      if (gss_is_empty(cur)) {
        dropped = true;
        break;
      }
      done = guard.pop;
    }
    // The stacks are already popped down to the last guard, so a shift that pops less than that
    // cannot be completed here.
    if (dropped || shift.pop < done) continue;
    cur = gss_pop<Td>(cur, shift.pop - done, PopRule::Strict);
    if (gss_is_empty(cur)) continue;
    union_into<Td>(result, push_values(std::move(cur), shift.pushes));
  }
  return result;
}

// Answers whether some shift applies. For a single stack it stops at the first one that fits and
// builds no result GSS.
bool stack_shifts_apply_linear(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts) {
  if (is_interface_over_segment<Td>(gss)) {
    VirtualStack v = vstack_from_segment_root(gss);
    if (vstack_chain_end(v)->general().children.empty()) {
      for (const auto& shift : shifts) {
        VirtualStack c = v;
        std::uint32_t done = 0;
        bool holds = true;
        for (const auto& guard : shift.guards) {
          if (guard.pop < done || vstack_pop_n(c, guard.pop - done) != 0) {
            holds = false;
            break;
          }
          auto top = vstack_top(c);
          if (!top || !state_in_guard(guard, *top)) {
            holds = false;
            break;
          }
          done = guard.pop;
        }
        if (!holds) continue;
        // The shift's pop counts from the original top, so it starts from v and not from the copy
        // the guards have popped.
        VirtualStack d = v;
        if (vstack_pop_n(d, shift.pop) == 0) return true;
      }
      return false;
    }
  }
  // Stacks that may branch get the full computation, and a non-empty result is the answer.
  LeveledGss r = guarded_shifts_with_fallback(gss, shifts, nullptr);
  return !gss_is_empty(r);
}

}  // namespace quarvel::compiler::glr
