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

constexpr std::uint64_t NO_COLUMN = ~std::uint64_t{0};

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

// `state_qualifies` for the terminals of one state in turn: the state's row
// is found once, and where the table keeps no rows the action the test
// reads is handed back rather than looked up a second time.
class StateQualifier {
 public:
  StateQualifier(const GLRTable& table, std::uint32_t state)
      : table_(table), state_(state), sets_(per_state_sets_present(table)),
        row_(sets_ && state < table.advance_rows.size() ? &table.advance_rows[state] : nullptr) {}

  // The state's action on `terminal` when the state qualifies for it; null
  // otherwise (or when it qualifies with no action).
  const Action* action_if_qualifies(std::uint32_t terminal) const {
    if (!sets_) return state_action(table_, state_, terminal);
    const std::optional<std::uint64_t> column = column_of(table_, terminal);
    if (!column || !in_row(*column)) return nullptr;
    return state_action(table_, state_, terminal);
  }
  // The same for the terminal of a set's column; most columns of a set
  // fail the row test, which is then a word read in the caller's loop.
  [[gnu::always_inline]] const Action* action_if_column_qualifies(std::uint64_t column) const {
    const std::uint32_t terminal = terminal_of_column(table_, column);
    if (!sets_ || column > table_.num_terminals) return action_if_qualifies(terminal);
    if (!in_row(column)) return nullptr;
    return state_action(table_, state_, terminal);
  }
  // The columns of word `w` of `bits` that may qualify: where the table keeps
  // rows, a column of the grammar's terminals outside the state's row is
  // dropped here, a word at a time (a lexeme's future holds dozens of
  // terminals, of which a state acts on few); every column kept still goes
  // through `action_if_column_qualifies`.
  std::uint64_t columns_that_may_qualify(std::size_t w, std::uint64_t bits) const {
    if (!sets_) return bits;
    const std::uint64_t in_table = bits & columns_below(table_.num_terminals + 1, w);
    std::uint64_t in_rows = row_ == nullptr ? 0 : in_table & columns_below(row_->len, w);
    if (in_rows != 0) {
      if (w >= row_->words.size()) internal_stop("bit set word index out of range");
      in_rows &= row_->words[w];
    }
    return in_rows | (bits & ~in_table);
  }
  // f(column, terminal, action) for the cells of the state's row that the
  // walk of the set's columns would find, in the row's order, until f returns
  // false: when the row is sparse and holds no more cells than the set has
  // columns that may qualify (a lexeme's future mostly covers the row of the
  // state it is asked at), reading the row spares a row lookup per column.
  // False, with nothing called, where the columns are the fewer.
  template <typename F>
  bool walk_row_for(const BitSet& terminals, F&& f) const {
    if (state_ >= table_.action_rows.size()) return false;
    const auto* sparse = std::get_if<ActionRow::Sparse>(&table_.action_rows[state_].kind);
    if (sparse == nullptr) return false;
    std::size_t may_qualify = 0;
    for (std::size_t w = 0; w < terminals.words.size(); ++w)
      may_qualify += static_cast<std::size_t>(__builtin_popcountll(columns_that_may_qualify(w, terminals.words[w])));
    if (sparse->map.size() > may_qualify) return false;
    // Read once: f's stores might, for all the compiler knows, change them.
    const std::uint64_t* const set_words = terminals.words.data();
    const std::uint64_t set_len = std::min<std::uint64_t>(terminals.len, std::uint64_t{terminals.words.size()} * 64);
    const std::uint64_t* const row_words = row_ != nullptr ? row_->words.data() : nullptr;
    const std::uint64_t row_len =
        row_ != nullptr ? std::min<std::uint64_t>(row_->len, std::uint64_t{row_->words.size()} * 64) : 0;
    const std::uint64_t grammar_columns = table_.num_terminals;
    bool on = true;
    sparse->map.for_each([&](std::uint32_t terminal, const Action& action) {
      if (!on) return;
      const std::optional<std::uint64_t> column = column_reading(terminal);
      if (!column || *column >= set_len || !((set_words[*column / 64] >> (*column % 64)) & 1)) return;
      if (sets_ && *column <= grammar_columns &&
          (*column >= row_len || !((row_words[*column / 64] >> (*column % 64)) & 1)))
        return;
      on = f(*column, terminal, action);
    });
    return true;
  }

 private:
  // The column at which `action_if_column_qualifies` reads the row's cell of
  // `terminal`, if any: the end of input's at the column after the grammar's
  // terminals (a cell of that column's own id is never read), and cells
  // beyond it only where the table keeps no per-state rows.
  std::optional<std::uint64_t> column_reading(std::uint32_t terminal) const {
    if (terminal == END_OF_INPUT) return table_.num_terminals;
    if (terminal < table_.num_terminals) return terminal;
    if (terminal == table_.num_terminals || sets_) return std::nullopt;
    return terminal;
  }

  // The bits of word w whose columns lie below `limit`.
  static std::uint64_t columns_below(std::uint64_t limit, std::size_t w) {
    const std::uint64_t first = std::uint64_t{w} * 64;
    if (limit <= first) return 0;
    if (limit - first >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << (limit - first)) - 1;
  }

  [[gnu::always_inline]] bool in_row(std::uint64_t column) const {
    if (row_ == nullptr || column >= row_->len) return false;
    if (column / 64 >= row_->words.size()) internal_stop("bit set word index out of range");
    return (row_->words[column / 64] >> (column % 64)) & 1;
  }

  const GLRTable& table_;
  std::uint32_t state_;
  bool sets_;
  const BitSet* row_;
};

const Action* qualified_action(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  return StateQualifier(table, state).action_if_qualifies(terminal);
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
// walk above a cursor into the Segment chain of the stack itself. The pushed
// values are held inline, so a cursor is copied without allocating. At the
// foot of the chain (a General node) the cursor stops; the set walk then
// carries on with one cursor per stack the node holds (`fork`).
class LinearCursor {
 public:
  explicit LinearCursor(const GssNode& lower) : LinearCursor(lower.get()) {}
  std::optional<std::uint32_t> top() {
    if (!pushed_.empty()) return pushed_.back();
    if (!settle()) return std::nullopt;
    return node_->segment().values[left_ - 1];
  }
  bool pop(std::uint64_t n) { return pop_some(n) == 0; }
  // Pops up to n values; the count left when the chain's foot stops it.
  std::uint64_t pop_some(std::uint64_t n) {
    const std::uint64_t above = std::min<std::uint64_t>(n, pushed_.size());
    pushed_.resize(pushed_.size() - above);
    n -= above;
    while (n > 0) {
      if (!settle()) return n;
      const std::uint64_t k = std::min<std::uint64_t>(n, left_);
      left_ -= k;
      n -= k;
    }
    return 0;
  }
  // False when the inline room is used up (the walk then leaves the
  // question to the general walk).
  bool push(std::uint32_t v) {
    if (pushed_.size() == PUSHED_INLINE) return false;
    pushed_.push_back(v);
    return true;
  }
  // At the chain's foot with nothing pushed above: f(cursor) for each stack
  // of the General node there, its top value pushed over its rest. False
  // (nothing called) elsewhere, or when the node holds the empty stack or no
  // stack, which the general walk settles.
  template <typename F>
  bool fork(F&& f) const {
    if (!pushed_.empty() || left_ != 0 || node_->is_segment()) return false;
    const GeneralData& general = node_->general();
    if (general.end || general.children.empty()) return false;
    general.children.for_each_pair([&](std::uint32_t value, std::uint32_t, const GssNode& rest) {
      LinearCursor child(rest.get());
      child.pushed_.push_back(value);
      f(std::move(child));
    });
    return true;
  }

 private:
  explicit LinearCursor(const NodeBody* node) : node_(node), left_(node->is_segment() ? node->segment().values.size() : 0) {}
  static constexpr std::size_t PUSHED_INLINE = 16;
  bool settle() {
    while (left_ == 0) {
      if (!node_->is_segment()) return false;
      node_ = node_->segment().rest.get();
      left_ = node_->is_segment() ? node_->segment().values.size() : 0;
    }
    return true;
  }
  const NodeBody* node_;
  std::uint64_t left_;
  absl::InlinedVector<std::uint32_t, PUSHED_INLINE> pushed_;
};

constexpr std::uint32_t LINEAR_REDUCE_STEPS = 1024;

// What one action does to a terminal's walk on a single stack; the single
// and the set walks must read actions alike, so both ask here. Stack shifts
// and Splits that do not consume are left to the general walk.
enum class LinearStep : std::uint8_t { Blocked, Consumes, Open, Reduces };

inline LinearStep classify_linear_step(const Action& action, std::uint32_t terminal, const Action::Reduce*& reduce) {
  if (std::holds_alternative<Action::Shift>(action.kind)) return LinearStep::Consumes;
  if (std::holds_alternative<Action::Accept>(action.kind)) {
    return terminal == END_OF_INPUT ? LinearStep::Consumes : LinearStep::Blocked;
  }
  if (const auto* split = std::get_if<Action::Split>(&action.kind)) {
    return split->shift || (terminal == END_OF_INPUT && split->accept) ? LinearStep::Consumes : LinearStep::Open;
  }
  reduce = std::get_if<Action::Reduce>(&action.kind);
  return reduce != nullptr ? LinearStep::Reduces : LinearStep::Open;
}

// The exact question for a single stack: its reductions carried out on a
// cursor, with no node built and (in steady state) no allocation. None when
// the walk meets what only the general walk settles: a Split of reductions,
// stack shifts, the foot of the chain, or a long run of reductions.
std::optional<bool> linear_may_advance(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (!is_interface_over_segment<Td>(gss)) return std::nullopt;
  LinearCursor stack(gss->interface().lower);
  for (std::uint32_t step = 0; step < LINEAR_REDUCE_STEPS; ++step) {
    const std::optional<std::uint32_t> s = stack.top();
    if (!s) return std::nullopt;
    const Action* action = qualified_action(table, *s, terminal);
    if (!action) return false;
    const Action::Reduce* reduce = nullptr;
    switch (classify_linear_step(*action, terminal, reduce)) {
      case LinearStep::Blocked: return false;
      case LinearStep::Consumes: return true;
      case LinearStep::Open: return std::nullopt;
      case LinearStep::Reduces: break;
    }
    if (!stack.pop(reduce->pop)) return std::nullopt;
    const std::optional<std::uint32_t> exposed = stack.top();
    if (!exposed) return std::nullopt;
    const StateTarget* go = goto_lookup(table, *exposed, reduce->nonterminal);
    if (!go) return false;
    if (go->replace) stack.pop(1);
    if (!stack.push(go->target)) return std::nullopt;
  }
  return std::nullopt;
}

// The set question for a single stack: the walk of `linear_may_advance`
// for every terminal of the set at once. Terminals that take the same
// reduction share one cursor and go on together; where their actions part,
// each reduction's terminals continue on a copy of the cursor. So a set of
// a hundred terminals costs about the reductions its distinct actions make,
// not a hundred walks, and each terminal meets exactly the steps, the step
// limit and the undecided cases of its own walk. Cursors hold their pushed
// values inline, and the frames and columns live in per-thread scratch, so
// a question allocates nothing in steady state.
struct LinearSetFrame {
  LinearCursor cursor;
  std::size_t begin = 0, end = 0;  // the frame's columns in the scratch
  std::uint32_t step = 0;
  // A reduction under way: the values still to pop, then the goto.
  bool reducing = false;
  std::uint32_t nonterminal = 0;
  std::uint64_t to_pop = 0;
};

// Frames a question may take before the general walk answers it instead
// (stacks met at General nodes each take their own).
constexpr std::size_t LINEAR_SET_FRAMES = 4096;

struct LinearSetScratch {
  std::vector<LinearSetFrame> frames;
  std::vector<std::uint64_t> columns;
  // (reduction, column) of one frame's reducing terminals.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reducing;
};

enum class LinearSetMode : std::uint8_t { AnyAdvance, AllAdvancing };

// The thread's walk scratch, reached once per walk: a reference bound to
// the thread-local itself is read through the thread-local lookup at every
// use inside the walk's loops and lambdas.
[[gnu::noinline]] LinearSetScratch& linear_set_scratch() {
  thread_local LinearSetScratch scratch;
  return scratch;
}

// AnyAdvance: true at the first terminal that advances (its column into
// `advancing_column` when given); else none when some terminal's walk is
// undecided, false otherwise. AllAdvancing: the columns
// that advance go into `found` (of the set's length); none as soon as one
// terminal's walk is undecided.
// `columns(top, f, f_action)` calls f(column) for the set's columns,
// ascending, until f returns false; `top` is the stack's top state, or none
// at the chain's foot (the columns are then all of the set's). Where the
// columns' order cannot change the answer (AllAdvancing), it may instead call
// f_action(column, terminal, action) with the top state's action on each
// column of the set that f would find one for, in any order.
template <typename Columns>
std::optional<bool> linear_columns_walk(const GLRTable& table, const LeveledGss& gss, Columns&& columns,
                                        LinearSetMode mode, BitSet* found,
                                        std::uint64_t* advancing_column = nullptr) {
  if (!gss->is_interface()) return std::nullopt;
  LinearSetScratch& w = linear_set_scratch();
  w.frames.clear();
  w.columns.clear();
  w.reducing.clear();
  bool undecided = false, advances = false;
  std::size_t frames_taken = 0;
  // A terminal whose walk stays undecided: in AllAdvancing mode that ends
  // the question.
  auto undecided_here = [&]() {
    undecided = true;
    return mode == LinearSetMode::AllAdvancing;
  };
  // The bit is set here: the set's insert is a call into another unit,
  // once per advancing column of every open lexeme's question. Its words
  // and length are read once: the stores below might, for all the compiler
  // knows, change them.
  std::uint64_t* const found_words = found != nullptr ? found->words.data() : nullptr;
  const std::uint64_t found_len = found != nullptr ? found->len : 0;
  const std::size_t found_word_count = found != nullptr ? found->words.size() : 0;
  auto advancing = [&](std::uint64_t column) {
    advances = true;
    if (column < found_len) {
      if (column / 64 >= found_word_count) internal_stop("bit set word index out of range");
      found_words[column / 64] |= std::uint64_t{1} << (column % 64);
    }
    if (advancing_column != nullptr) *advancing_column = column;
    return mode == LinearSetMode::AnyAdvance;
  };
  // One column of a frame whose top state is the qualifier's; a reducing
  // column waits in `w.reducing` with its reduction.
  enum class Visit : std::uint8_t { On, Advanced, Undecided };
  auto visit_action = [&](std::uint64_t column, std::uint32_t terminal, const Action& action) {
    const Action::Reduce* reduce = nullptr;
    switch (classify_linear_step(action, terminal, reduce)) {
      case LinearStep::Blocked: break;
      case LinearStep::Consumes:
        if (advancing(column)) return Visit::Advanced;
        break;
      case LinearStep::Open:
        if (undecided_here()) return Visit::Undecided;
        break;
      case LinearStep::Reduces:
        w.reducing.emplace_back((std::uint64_t{reduce->nonterminal} << 32) | reduce->pop, column);
        break;
    }
    return Visit::On;
  };
  auto visit = [&](const StateQualifier& qualifier, std::uint64_t column) {
    const Action* action = qualifier.action_if_column_qualifies(column);
    if (!action) return Visit::On;
    return visit_action(column, terminal_of_column(table, column), *action);
  };
  // Each reduction once, its terminals in set order on a copy of the cursor.
  // A frame's columns ascend, so the column keeps that order within a
  // reduction and a plain sort serves (a stable sort asks the heap for its
  // buffer).
  auto reduce_frames = [&](const LinearSetFrame& frame) {
    std::sort(w.reducing.begin(), w.reducing.end());
    for (std::size_t i = 0; i < w.reducing.size();) {
      const std::uint64_t key = w.reducing[i].first;
      const std::size_t begin = w.columns.size();
      for (; i < w.reducing.size() && w.reducing[i].first == key; ++i) w.columns.push_back(w.reducing[i].second);
      LinearSetFrame next{frame.cursor, begin, w.columns.size(), frame.step};
      next.reducing = true;
      next.nonterminal = static_cast<std::uint32_t>(key >> 32);
      next.to_pop = key & 0xFFFFFFFFu;
      w.frames.push_back(std::move(next));
    }
    w.reducing.clear();
  };
  // The frame goes on for every stack below the cursor's foot.
  auto fork = [&](const LinearSetFrame& frame) {
    return frame.cursor.fork([&](LinearCursor child) {
      LinearSetFrame next = frame;
      next.cursor = std::move(child);
      w.frames.push_back(std::move(next));
    });
  };
  LinearSetFrame root{LinearCursor(gss->interface().lower), 0, 0, 0};
  const std::optional<std::uint32_t> top = root.cursor.top();
  if (top) {
    // The first frame reads the set's columns as they come, with no copy
    // stored: hundreds per open lexeme's question, which the top state
    // mostly shifts at once.
    frames_taken = 1;
    const StateQualifier qualifier(table, *top);
    Visit stop = Visit::On;
    columns(
        top,
        [&](std::uint64_t column) {
          stop = visit(qualifier, column);
          return stop == Visit::On;
        },
        [&](std::uint64_t column, std::uint32_t terminal, const Action& action) {
          stop = visit_action(column, terminal, action);
          return stop == Visit::On;
        });
    if (stop == Visit::Advanced) return true;
    if (stop == Visit::Undecided) return std::nullopt;
    reduce_frames(root);
  } else {
    columns(
        top,
        [&](std::uint64_t column) {
          w.columns.push_back(column);
          return true;
        },
        [](std::uint64_t, std::uint32_t, const Action&) { return true; });
    if (w.columns.empty()) return false;
    root.end = w.columns.size();
    w.frames.push_back(std::move(root));
  }
  while (!w.frames.empty()) {
    if (++frames_taken > LINEAR_SET_FRAMES) return std::nullopt;
    LinearSetFrame frame = std::move(w.frames.back());
    w.frames.pop_back();
    if (frame.reducing) {
      frame.to_pop = frame.cursor.pop_some(frame.to_pop);
      std::optional<std::uint32_t> exposed;
      if (frame.to_pop == 0) exposed = frame.cursor.top();
      if (!exposed) {
        if (!fork(frame) && undecided_here()) return std::nullopt;
        continue;
      }
      const StateTarget* go = goto_lookup(table, *exposed, frame.nonterminal);
      if (!go) continue;
      if (go->replace) frame.cursor.pop(1);
      if (!frame.cursor.push(go->target)) {
        if (undecided_here()) return std::nullopt;
        continue;
      }
      frame.reducing = false;
      frame.step += 1;
      w.frames.push_back(std::move(frame));
      continue;
    }
    if (frame.step >= LINEAR_REDUCE_STEPS) {
      if (undecided_here()) return std::nullopt;
      continue;
    }
    const std::optional<std::uint32_t> s = frame.cursor.top();
    if (!s) {
      if (!fork(frame) && undecided_here()) return std::nullopt;
      continue;
    }
    const StateQualifier qualifier(table, *s);
    for (std::size_t i = frame.begin; i < frame.end; ++i) {
      const Visit v = visit(qualifier, w.columns[i]);
      if (v == Visit::Advanced) return true;
      if (v == Visit::Undecided) return std::nullopt;
    }
    reduce_frames(frame);
  }
  if (mode == LinearSetMode::AnyAdvance) {
    if (advances) return true;
    if (undecided) return std::nullopt;
    return false;
  }
  return advances;
}

// The first frame reads every column against the top state's row, where a
// lexeme's future of hundreds of terminals mostly misses: the columns it
// would pass over are left out of the frame a word at a time.
std::optional<bool> linear_set_walk(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                    LinearSetMode mode, BitSet* found, std::uint64_t* advancing_column = nullptr) {
  auto columns = [&](std::optional<std::uint32_t> top, auto&& f, auto&& f_action) {
    if (!top) {
      terminals.for_each([&](std::uint64_t c) { f(c); });
      return;
    }
    const StateQualifier qualifier(table, *top);
    if (mode == LinearSetMode::AllAdvancing && qualifier.walk_row_for(terminals, f_action)) return;
    for (std::size_t w = 0; w < terminals.words.size(); ++w) {
      for (std::uint64_t bits = qualifier.columns_that_may_qualify(w, terminals.words[w]); bits != 0; bits &= bits - 1) {
        const std::uint64_t column = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        if (column >= terminals.len || !f(column)) return;
      }
    }
  };
  return linear_columns_walk(table, gss, columns, mode, found, advancing_column);
}

// Whether the top state of the stack consumes some terminal of the set at
// once. The set walk's first frame returns at such a terminal, so this
// answers the walk's question before a frame or a column is stored, as for
// a lexeme open inside a string, whose terminal the top shifts.
bool top_consumes_some(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                       std::uint64_t* consumed_column) {
  if (!gss->is_interface()) return false;
  LinearCursor stack(gss->interface().lower);
  const std::optional<std::uint32_t> s = stack.top();
  if (!s) return false;
  const StateQualifier qualifier(table, *s);
  for (std::size_t w = 0; w < terminals.words.size(); ++w) {
    for (std::uint64_t bits = qualifier.columns_that_may_qualify(w, terminals.words[w]); bits != 0; bits &= bits - 1) {
      const std::uint64_t column = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      if (column >= terminals.len) return false;
      const std::uint32_t terminal = terminal_of_column(table, column);
      const Action* action = qualifier.action_if_column_qualifies(column);
      const Action::Reduce* reduce = nullptr;
      if (action && classify_linear_step(*action, terminal, reduce) == LinearStep::Consumes) {
        if (consumed_column != nullptr) *consumed_column = column;
        return true;
      }
    }
  }
  return false;
}

std::optional<bool> linear_may_advance_on_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                              std::uint64_t* advancing_column) {
  if (top_consumes_some(table, gss, terminals, advancing_column)) return true;
  return linear_set_walk(table, gss, terminals, LinearSetMode::AnyAdvance, nullptr, advancing_column);
}

bool may_advance_on_terminal_general(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);


// The general walks build stacks: under the work bound and node sharing.
// The linear walks build nothing and need neither.
bool bounded_general(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  return may_advance_on_terminal_general(table, gss, terminal);
}

// The single question on the set walk, which goes on below General nodes
// where the plain cursor stops.
std::optional<bool> linear_terminal_walk(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  const std::optional<std::uint64_t> column = column_of(table, terminal);
  if (!column) return std::nullopt;
  return linear_columns_walk(
      table, gss, [&](std::optional<std::uint32_t>, auto&& f, auto&&) { f(*column); }, LinearSetMode::AnyAdvance,
      nullptr);
}

}  // namespace

bool may_advance_on_terminal_exact(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  std::optional<bool> linear = linear_may_advance(table, gss, terminal);
  if (!linear) linear = linear_terminal_walk(table, gss, terminal);
  if (!linear) return bounded_general(table, gss, terminal);
  if (row_presence_self_check_on()) {
    const bool general = bounded_general(table, gss, terminal);
    if (general != *linear)
      presence_mismatch("linear exact presence mismatch for terminal " + std::to_string(terminal), table, gss, *linear,
                        general);
  }
  return *linear;
}

namespace {

// An action that consumes the terminal at once, whatever lies below.
bool consumes_at_once(const Action& action, std::uint32_t terminal) {
  if (std::holds_alternative<Action::Shift>(action.kind)) return true;
  if (std::holds_alternative<Action::Accept>(action.kind)) return terminal == END_OF_INPUT;
  if (const auto* split = std::get_if<Action::Split>(&action.kind))
    return split->shift || (terminal == END_OF_INPUT && split->accept);
  return false;
}

// What the top states settle alone, before the walk builds anything: no
// top acts on the terminal (false), or one shifts it (true). The walk
// would answer the same at its first wave.
std::optional<bool> tops_settle_terminal(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  bool acts = false;
  for (std::uint32_t s : gss_top_values<Td>(gss)) {
    const Action* action = qualified_action(table, s, terminal);
    if (!action) continue;
    if (consumes_at_once(*action, terminal) && !gss_is_empty(gss_rest_under_top<Td>(gss, s))) return true;
    acts = true;
  }
  if (!acts) return false;
  return std::nullopt;
}

bool may_advance_on_terminal_general(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (const std::optional<bool> settled = tops_settle_terminal(table, gss, terminal)) return *settled;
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
      const Action* action = qualified_action(table, s, terminal);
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

bool may_advance_on_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);


bool bounded_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  return may_advance_on_terminal_set_general(table, gss, terminals);
}

}  // namespace

namespace {

// The exact set question; where a single-stack walk settles it true, the
// column it advanced on goes into `advancing_column` (when given).
bool exact_set_question(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                        std::uint64_t* advancing_column) {
  if (terminals.is_empty()) return false;
  const std::optional<bool> linear = linear_may_advance_on_set(table, gss, terminals, advancing_column);
  if (!linear) return bounded_set_general(table, gss, terminals);
  if (row_presence_self_check_on()) {
    const bool general = bounded_set_general(table, gss, terminals);
    if (general != *linear)
      presence_mismatch("linear exact presence mismatch for terminal set " + columns_text(terminals), table, gss,
                        *linear, general);
  }
  return *linear;
}

}  // namespace

bool may_advance_on_terminal_set_exact(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  return exact_set_question(table, gss, terminals, nullptr);
}

namespace {

// The set form of `tops_settle_terminal`.
std::optional<bool> tops_settle_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  bool acts = false;
  for (std::uint32_t s : gss_top_values<Td>(gss)) {
    if (!row_presence(table, s, terminals)) continue;
    acts = true;
    const bool consumes = walk_state_terminals(
        table, s, terminals, [&](std::uint32_t t, std::uint64_t, const Action& a) { return consumes_at_once(a, t); });
    if (consumes && !gss_is_empty(gss_rest_under_top<Td>(gss, s))) return true;
  }
  if (!acts) return false;
  return std::nullopt;
}

bool may_advance_on_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  if (const std::optional<bool> settled = tops_settle_set(table, gss, terminals)) return *settled;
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

namespace {

BitSet glr_advance_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);

}  // namespace

BitSet glr_advance_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  BitSet found;
  glr_advance_terminal_set_into(table, gss, terminals, found);
  return found;
}

namespace {

// One body for both callers, inlined into each: the commit asks the set
// advance once per open lexeme, and out of line its room reset and the walk's
// call cost as much as a short walk.
[[gnu::always_inline]] inline bool linear_advance_into(const GLRTable& table, const LeveledGss& gss,
                                                       const BitSet& terminals, BitSet& found) {
  found.words.assign((terminals.len + 63) / 64, 0);
  found.len = terminals.len;
  if (terminals.is_empty()) return true;
  if (!linear_set_walk(table, gss, terminals, LinearSetMode::AllAdvancing, &found)) return false;
  if (row_presence_self_check_on()) {
    const BitSet general = glr_advance_terminal_set_general(table, gss, terminals);
    if (general.words != found.words)
      presence_mismatch("linear advance set mismatch for terminal set " + columns_text(terminals), table, gss,
                        found.popcount() != 0, general.popcount() != 0);
  }
  return true;
}

}  // namespace

void glr_advance_terminal_set_into(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                   BitSet& found) {
  if (!linear_advance_into(table, gss, terminals, found)) found = glr_advance_terminal_set_general(table, gss, terminals);
}

bool linear_advance_terminal_set_into(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                      BitSet& found) {
  return linear_advance_into(table, gss, terminals, found);
}

namespace {

BitSet glr_advance_terminal_set_general(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  AdvanceWorkScope bounded;
  NodeSharingScope sharing;
  BitSet found = bitset_new_zeroed(terminals.len);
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

}  // namespace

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

bool may_advance_on_terminal_set_naming(const GLRTable& table, const LeveledGss& gss,
                                        const automata::lexer::GroupSet& terminals,
                                        std::optional<std::uint32_t>& advancing) {
  BitSet spelled_out;
  return may_advance_on_terminal_set_naming(table, gss, terminals.bits(spelled_out), advancing);
}

bool may_advance_on_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals) {
  std::optional<std::uint32_t> advancing;
  return may_advance_on_terminal_set_naming(table, gss, terminals, advancing);
}

bool may_advance_on_terminal_set_naming(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                        std::optional<std::uint32_t>& advancing) {
  advancing.reset();
  if (advance_needs_exact_check(table)) {
    std::uint64_t column = NO_COLUMN;
    const bool advances = exact_set_question(table, gss, terminals, &column);
    if (advances && column < table.num_terminals) advancing = static_cast<std::uint32_t>(column);
    return advances;
  }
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
