#include "compiler/glr/parser/row_presence.hpp"

#include <algorithm>
#include <deque>

#include "platform/flat_hash.hpp"

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/node_sharing.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/gss/semantic_trie.hpp"
#include "ds/gss/work_deadline.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

bool per_state_sets_present(const GLRTable& table) { return table.advance_rows.size() == table.num_states; }

std::optional<std::uint64_t> column_of(const GLRTable& table, std::uint32_t terminal) {
  if (terminal == END_OF_INPUT) return table.num_terminals;
  if (terminal < table.num_terminals) return terminal;
  return std::nullopt;
}

std::uint32_t terminal_of_column(const GLRTable& table, std::uint64_t column) {
  return column == table.num_terminals ? END_OF_INPUT : static_cast<std::uint32_t>(column);
}

bool in_state_set(const GLRTable& table, std::uint32_t state, std::uint64_t column) {
  if (state >= table.advance_rows.size()) return false;
  const BitSet& row = table.advance_rows[state];
  return column < row.len && row.contains(column);
}

bool state_qualifies(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (per_state_sets_present(table)) {
    auto column = column_of(table, terminal);
    return column && in_state_set(table, state, *column);
  }
  return state_action(table, state, terminal) != nullptr;
}

bool row_presence_self_check_on() {
  static const bool on = platform::parse_truthy_env_value("QUARVEL_ASSERT_ROW_PRESENCE_EXACT");
  return on;
}

// Reductions of one state in the set questions: all columns that lead to one
// (lhs, pop) share one goto step.
struct ReduceGroup {
  std::uint32_t lhs;
  std::uint32_t pop;
  BitSet columns;
};
using ReduceGroups = absl::InlinedVector<ReduceGroup, 8>;

void add_to_group(ReduceGroups& groups, std::uint32_t lhs, std::uint32_t pop, std::uint64_t column, std::uint64_t len) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const ReduceGroup& g) { return g.lhs == lhs && g.pop == pop; });
  if (it == groups.end()) it = groups.insert(groups.end(), ReduceGroup{lhs, pop, bitset_new_zeroed(len)});
  if (column < len) it->columns.insert(column);
}

// The stacks after a reduce and its goto, each handed to `enqueue`.
template <typename F>
void carry_out_reduce(const GLRTable& table, const LeveledGss& p, std::uint32_t lhs, std::uint32_t pop, F&& enqueue) {
  for (GotoItem& item : reduce_goto_items(table, p, lhs, pop)) {
    enqueue(item.replace ? gss_push<Td>(gss_pop<Td>(item.stacks, 1), item.target) : gss_push<Td>(item.stacks, item.target));
  }
}

// The outcome of one action; reductions are handed to `on_reduce`.
template <typename OnReduce>
bool action_outcome(const LeveledGss& p, std::uint32_t terminal, const Action& action, OnReduce&& on_reduce) {
  return std::visit(
      [&](const auto& a) -> bool {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, Action::Shift>) {
          return true;
        } else if constexpr (std::is_same_v<K, Action::StackShifts>) {
          return !gss_is_empty(apply_stack_effects_to_gss(p, a.shifts));
        } else if constexpr (std::is_same_v<K, Action::GuardedStackShifts>) {
          return stack_shifts_apply_linear(p, a.shifts);
        } else if constexpr (std::is_same_v<K, Action::Reduce>) {
          on_reduce(a.nonterminal, a.pop);
          return false;
        } else if constexpr (std::is_same_v<K, Action::Split>) {
          if (a.shift || (terminal == END_OF_INPUT && a.accept)) return true;
          for (const ReducePair& r : a.reduces) on_reduce(r.nonterminal, r.pop);
          return false;
        } else {
          return terminal == END_OF_INPUT;
        }
      },
      action.kind);
}

bool glr_apply_action_record(const LeveledGss& p, std::uint32_t terminal, std::uint64_t column, const Action& action,
                             std::uint64_t len, ReduceGroups& groups) {
  return action_outcome(p, terminal, action,
                        [&](std::uint32_t lhs, std::uint32_t pop) { add_to_group(groups, lhs, pop, column, len); });
}

std::size_t row_size(const GLRTable& table, const ActionRow& row) {
  if (const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) return sparse->map.size();
  const auto& def = std::get<ActionRow::Default>(row.kind);
  std::size_t removed = 0;
  def.exceptions.for_each([&](std::uint32_t t, const std::optional<Action>& a) {
    if (!a && t < table.num_terminals) ++removed;
  });
  return table.num_terminals - std::min<std::size_t>(removed, table.num_terminals);
}

// f(terminal, column, action) for the terminals of `set` on which `state`
// has an action, walking whichever is smaller: the set or the row.
template <typename F>
bool walk_state_terminals(const GLRTable& table, std::uint32_t state, const BitSet& set, F&& f) {
  if (state >= table.action_rows.size()) return false;
  const ActionRow& row = table.action_rows[state];
  const bool sets = per_state_sets_present(table);
  bool done = false;
  if (set.popcount() < row_size(table, row)) {
    set.for_each([&](std::uint64_t column) {
      if (done || column > table.num_terminals) return;
      if (sets && !in_state_set(table, state, column)) return;
      std::uint32_t t = terminal_of_column(table, column);
      if (const Action* a = row_action(row, t)) done = f(t, column, *a);
    });
    return done;
  }
  for_each_row_action(row, [&](std::uint32_t t, const Action& a) {
    if (done) return;
    auto column = column_of(table, t);
    if (!column || *column >= set.len || !set.contains(*column)) return;
    if (sets && (state >= table.advance_rows.size() || !in_state_set(table, state, *column))) return;
    done = f(t, *column, a);
  });
  return done;
}

// The work of the set questions: each GSS identity with the columns already
// queued for it, so a GSS reached again is explored only for new columns.
//
// Naming a stack by content walks all of it, so the seeds (one per top
// value, never equal to each other) are named only once a reduction queues
// a stack that must be told apart from them; a question that the tops answer
// costs no walk, whatever the depth.
struct SetWork {
  SemanticTrie trie = new_semantic_trie_root();
  std::deque<std::pair<LeveledGss, BitSet>> queue;
  platform::FlatHashMap<std::uint32_t, BitSet> seen;
  std::vector<std::pair<LeveledGss, BitSet>> unnamed_seeds;

  void name_seeds() {
    for (auto& [g, columns] : unnamed_seeds) seen.try_emplace(semantic_trie_build(trie, g), std::move(columns));
    unnamed_seeds.clear();
  }

  void enqueue(LeveledGss g, const BitSet& columns) {
    if (gss_is_empty(g) || columns.is_empty()) return;
    name_seeds();
    std::uint32_t id = semantic_trie_build(trie, g);
    auto [it, fresh] = seen.try_emplace(id, columns);
    if (fresh) {
      queue.emplace_back(std::move(g), columns);
      return;
    }
    BitSet added = bitset_difference(columns, it->second);
    if (added.is_empty()) return;
    it->second.union_with(added);
    queue.emplace_back(std::move(g), std::move(added));
  }

  void seed(const LeveledGss& input, const BitSet& columns) {
    if (columns.is_empty()) return;
    for (std::uint32_t v : gss_top_values<Td>(input)) {
      LeveledGss g = gss_rest_under_top<Td>(input, v);
      if (gss_is_empty(g)) continue;
      unnamed_seeds.emplace_back(g, columns);
      queue.emplace_back(std::move(g), columns);
    }
  }
};

bool state_acts_on_some(const GLRTable& table, std::uint32_t state, const BitSet& set) {
  if (per_state_sets_present(table)) return state < table.advance_rows.size() && table.advance_rows[state].intersects(set);
  if (state >= table.action_rows.size()) return false;
  bool found = false;
  for_each_row_action(table.action_rows[state], [&](std::uint32_t t, const Action&) {
    auto column = column_of(table, t);
    if (!found && column && *column < set.len && set.contains(*column)) found = true;
  });
  return found;
}

std::string stack_list_text(const LeveledGss& gss) {
  auto stacks = enumerate_stacks<Td>(gss, 4096);
  if (!stacks) internal_stop("stack enumeration exceeded explicit limit");
  std::string out = "[";
  for (std::size_t i = 0; i < stacks->size(); ++i) {
    if (i) out += ", ";
    out += "([";
    const auto& values = (*stacks)[i].values;
    for (std::size_t k = 0; k < values.size(); ++k) out += (k ? ", " : "") + std::to_string(values[k]);
    out += "], TerminalsDisallowed(" + side_map_text((*stacks)[i].annotation) + "))";
  }
  return out + "]";
}

[[noreturn]] void presence_mismatch(std::string what, const GLRTable& table, const LeveledGss& gss, bool plain,
                                    bool exact) {
  std::string stacks = stack_list_text(gss);
  internal_stop(what + ": construction=" + std::string(construction_name(table.construction)) + " stacks=" + stacks +
                "\n  left: " + (plain ? "true" : "false") + "\n right: " + (exact ? "true" : "false"));
}

std::string columns_text(const BitSet& set) {
  std::string out = "[";
  bool first = true;
  set.for_each([&](std::uint64_t c) {
    out += (first ? "" : ", ") + std::to_string(c);
    first = false;
  });
  return out + "]";
}

}  // namespace

bool row_presence(const GLRTable& table, std::uint32_t state, const BitSet& terminals) {
  if (per_state_sets_present(table) && state < table.advance_rows.size()) {
    const BitSet& row = table.advance_rows[state];
    std::size_t n = std::min(row.words.size(), terminals.words.size());
    for (std::size_t i = 0; i < n; ++i)
      if (row.words[i] & terminals.words[i]) return true;
    return false;
  }
  if (state >= table.action_rows.size()) return false;
  bool found = false;
  for_each_row_action(table.action_rows[state], [&](std::uint32_t t, const Action&) {
    if (found) return;
    auto column = column_of(table, t);
    if (column && *column < terminals.len && terminals.contains(*column)) found = true;
  });
  return found;
}

bool may_advance_on_terminal_plain(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (per_state_sets_present(table) && !column_of(table, terminal)) return false;
  for (std::uint32_t s : gss_top_values<Td>(gss))
    if (state_qualifies(table, s, terminal)) return true;
  return false;
}

namespace {

// One stack read from the top down without copying it: values pushed by the
// walk above a cursor into the Segment chain of the stack itself.
class LinearCursor {
 public:
  LinearCursor(const GssNode& lower, std::vector<std::uint32_t>& pushed)
      : node_(lower.get()), left_(lower->segment().values.size()), pushed_(pushed) {
    pushed_.clear();
  }
  // None once the chain's foot is reached: what lies there (the empty stack,
  // or several stacks) is for the general walk.
  std::optional<std::uint32_t> top() {
    if (!pushed_.empty()) return pushed_.back();
    if (!settle()) return std::nullopt;
    return node_->segment().values[left_ - 1];
  }
  bool pop(std::uint64_t n) {
    const std::uint64_t above = std::min<std::uint64_t>(n, pushed_.size());
    pushed_.resize(pushed_.size() - above);
    n -= above;
    while (n > 0) {
      if (!settle()) return false;
      const std::uint64_t k = std::min<std::uint64_t>(n, left_);
      left_ -= k;
      n -= k;
    }
    return true;
  }
  void push(std::uint32_t v) { pushed_.push_back(v); }

 private:
  bool settle() {
    while (left_ == 0) {
      const GssNode& rest = node_->segment().rest;
      if (!rest->is_segment()) return false;
      node_ = rest.get();
      left_ = node_->segment().values.size();
    }
    return true;
  }
  const NodeBody* node_;
  std::uint64_t left_;
  std::vector<std::uint32_t>& pushed_;
};

constexpr std::uint32_t LINEAR_REDUCE_STEPS = 1024;

// The exact question for a single stack: its reductions carried out on a
// cursor, with no node built and (in steady state) no allocation. None when
// the walk meets what only the general walk settles: a Split of reductions,
// stack shifts, the foot of the chain, or a long run of reductions.
std::optional<bool> linear_may_advance(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (!is_interface_over_segment<Td>(gss)) return std::nullopt;
  thread_local std::vector<std::uint32_t> pushed;
  LinearCursor stack(gss->interface().lower, pushed);
  for (std::uint32_t step = 0; step < LINEAR_REDUCE_STEPS; ++step) {
    const std::optional<std::uint32_t> s = stack.top();
    if (!s) return std::nullopt;
    if (!state_qualifies(table, *s, terminal)) return false;
    const Action* action = state_action(table, *s, terminal);
    if (!action) return false;
    if (std::holds_alternative<Action::Shift>(action->kind)) return true;
    if (std::holds_alternative<Action::Accept>(action->kind)) return terminal == END_OF_INPUT;
    if (const auto* split = std::get_if<Action::Split>(&action->kind)) {
      if (split->shift || (terminal == END_OF_INPUT && split->accept)) return true;
      return std::nullopt;
    }
    const auto* reduce = std::get_if<Action::Reduce>(&action->kind);
    if (!reduce || !stack.pop(reduce->pop)) return std::nullopt;
    const std::optional<std::uint32_t> exposed = stack.top();
    if (!exposed) return std::nullopt;
    const StateTarget* go = goto_lookup(table, *exposed, reduce->nonterminal);
    if (!go) return false;
    if (go->replace) stack.pop(1);
    stack.push(go->target);
  }
  return std::nullopt;
}

bool may_advance_on_terminal_general(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);

}  // namespace

bool may_advance_on_terminal_exact(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  const std::optional<bool> linear = linear_may_advance(table, gss, terminal);
  if (!linear) return may_advance_on_terminal_general(table, gss, terminal);
  if (row_presence_self_check_on()) {
    const bool general = may_advance_on_terminal_general(table, gss, terminal);
    if (general != *linear)
      presence_mismatch("linear exact presence mismatch for terminal " + std::to_string(terminal), table, gss, *linear,
                        general);
  }
  return *linear;
}

namespace {

bool may_advance_on_terminal_general(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  // Seeds are named lazily, as in SetWork.
  SemanticTrie trie = new_semantic_trie_root();
  std::deque<LeveledGss> queue;
  platform::FlatHashSet<std::uint32_t> seen;
  std::vector<LeveledGss> unnamed_seeds;
  auto enqueue = [&](LeveledGss g) {
    if (gss_is_empty(g)) return;
    for (const LeveledGss& seed : unnamed_seeds) seen.insert(semantic_trie_build(trie, seed));
    unnamed_seeds.clear();
    if (!seen.insert(semantic_trie_build(trie, g)).second) return;
    queue.push_back(std::move(g));
  };
  for (std::uint32_t v : gss_top_values<Td>(gss)) {
    LeveledGss g = gss_rest_under_top<Td>(gss, v);
    if (gss_is_empty(g)) continue;
    unnamed_seeds.push_back(g);
    queue.push_back(std::move(g));
  }
  while (!queue.empty()) {
    LeveledGss g = std::move(queue.front());
    queue.pop_front();
    for (std::uint32_t s : gss_top_values<Td>(g)) {
      if (!state_qualifies(table, s, terminal)) continue;
      const Action* action = state_action(table, s, terminal);
      if (!action) continue;
      LeveledGss p = gss_rest_under_top<Td>(g, s);
      bool success = action_outcome(p, terminal, *action, [&](std::uint32_t lhs, std::uint32_t pop) {
        carry_out_reduce(table, p, lhs, pop, enqueue);
      });
      if (success) return true;
    }
  }
  return false;
}

}  // namespace

bool may_advance_on_terminal_set_plain(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  for (std::uint32_t s : gss_top_values<Td>(gss))
    if (row_presence(table, s, terminals)) return true;
  return false;
}

namespace {

constexpr std::uint64_t LINEAR_SET_TERMINALS = 16;

// A small set over a single stack: the terminals one by one on the cursor;
// any one that advances decides.
std::optional<bool> linear_may_advance_on_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  if (!is_interface_over_segment<Td>(gss) || terminals.popcount() > LINEAR_SET_TERMINALS) return std::nullopt;
  bool advances = false, undecided = false;
  terminals.for_each([&](std::uint64_t column) {
    if (advances) return;
    const std::optional<bool> one = linear_may_advance(table, gss, terminal_of_column(table, column));
    if (!one) undecided = true;
    else advances = *one;
  });
  if (advances) return true;
  if (undecided) return std::nullopt;
  return false;
}

bool may_advance_on_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);

}  // namespace

bool may_advance_on_terminal_set_exact(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  if (terminals.is_empty()) return false;
  const std::optional<bool> linear = linear_may_advance_on_set(table, gss, terminals);
  if (!linear) return may_advance_on_terminal_set_general(table, gss, terminals);
  if (row_presence_self_check_on()) {
    const bool general = may_advance_on_terminal_set_general(table, gss, terminals);
    if (general != *linear)
      presence_mismatch("linear exact presence mismatch for terminal set " + columns_text(terminals), table, gss,
                        *linear, general);
  }
  return *linear;
}

namespace {

bool may_advance_on_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  SetWork work;
  work.seed(gss, terminals);
  while (!work.queue.empty()) {
    auto [g, set] = std::move(work.queue.front());
    work.queue.pop_front();
    for (std::uint32_t s : gss_top_values<Td>(g)) {
      if (!row_presence(table, s, set)) continue;
      LeveledGss p = gss_rest_under_top<Td>(g, s);
      ReduceGroups groups;
      const std::uint64_t set_len = set.len;  // lambdas may not capture structured bindings (C++17 rule)
      if (walk_state_terminals(table, s, set, [&](std::uint32_t t, std::uint64_t c, const Action& a) {
            return glr_apply_action_record(p, t, c, a, set_len, groups);
          }))
        return true;
      for (const ReduceGroup& r : groups)
        carry_out_reduce(table, p, r.lhs, r.pop, [&](LeveledGss next) { work.enqueue(std::move(next), r.columns); });
    }
  }
  return false;
}

}  // namespace

BitSet glr_advance_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  BitSet found = bitset_new_zeroed(terminals.len);
  if (terminals.is_empty()) return found;
  SetWork work;
  work.seed(gss, terminals);
  while (!work.queue.empty()) {
    auto [g, set] = std::move(work.queue.front());
    work.queue.pop_front();
    BitSet open = bitset_difference(set, found);
    open.mask_tail();
    if (open.is_empty()) continue;
    for (std::uint32_t s : gss_top_values<Td>(g)) {
      if (!state_acts_on_some(table, s, open)) continue;
      LeveledGss p = gss_rest_under_top<Td>(g, s);
      ReduceGroups groups;
      walk_state_terminals(table, s, open, [&](std::uint32_t t, std::uint64_t c, const Action& a) {
        if (glr_apply_action_record(p, t, c, a, open.len, groups) && c < found.len) found.insert(c);
        return false;
      });
      for (ReduceGroup& r : groups) {
        BitSet columns = bitset_difference(r.columns, found);
        columns.mask_tail();
        if (columns.is_empty()) continue;
        carry_out_reduce(table, p, r.lhs, r.pop, [&](LeveledGss next) { work.enqueue(std::move(next), columns); });
      }
    }
  }
  return found;
}

bool states_have_action_on_terminal(const GLRTable& table, const std::vector<std::uint32_t>& states,
                                    std::uint32_t terminal) {
  if (per_state_sets_present(table) && !column_of(table, terminal)) return false;
  return std::any_of(states.begin(), states.end(), [&](std::uint32_t s) { return state_qualifies(table, s, terminal); });
}

bool may_advance_on_terminal(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (advance_needs_exact_check(table)) return may_advance_on_terminal_exact(table, gss, terminal);
  bool plain = may_advance_on_terminal_plain(table, gss, terminal);
  if (row_presence_self_check_on()) {
    bool exact = may_advance_on_terminal_exact(table, gss, terminal);
    if (plain != exact)
      presence_mismatch("RowPresenceExact mismatch for terminal " + std::to_string(terminal), table, gss, plain, exact);
  }
  return plain;
}

bool row_presence(const GLRTable& table, std::uint32_t state, const automata::lexer::GroupSet& terminals) {
  BitSet spelled_out;
  return row_presence(table, state, terminals.bits(spelled_out));
}

bool may_advance_on_terminal_set(const GLRTable& table, const LeveledGss& gss,
                                 const automata::lexer::GroupSet& terminals) {
  BitSet spelled_out;
  return may_advance_on_terminal_set(table, gss, terminals.bits(spelled_out));
}

bool may_advance_on_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  if (advance_needs_exact_check(table)) return may_advance_on_terminal_set_exact(table, gss, terminals);
  bool plain = may_advance_on_terminal_set_plain(table, gss, terminals);
  if (row_presence_self_check_on()) {
    bool exact = may_advance_on_terminal_set_exact(table, gss, terminals);
    if (plain != exact)
      presence_mismatch("RowPresenceExact mismatch for terminal set " + columns_text(terminals), table, gss, plain,
                        exact);
  }
  return plain;
}

}  // namespace quarvel::compiler::glr
