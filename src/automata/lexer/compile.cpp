// Expression compiler. Decisions that keep languages exact and results
// deterministic:
// - Every expression becomes a Thompson-style byte NFA whose edges carry
//   interned byte sets; bytes are partitioned into classes that no edge set
//   splits, and the subset construction runs over those classes.
// - `Intersect` and `Exclude` are accepted at any depth: their two operands
//   are compiled together as groups 0 and 1 of one product DFA, the state-
//   level operation is applied to its finalizers and the result is embedded
//   as a DFA fragment. The top level of `compile_plan` does the same with the
//   lowering's exclusion and intersection sets.
// - A `Dfa` node stands for the strings that any of its groups accepts from
//   the epsilon closure of its state 0; its epsilon targets are followed.
// - `Repeat` with max < min matches nothing. An operand of 16 nodes or more
//   is built once and copied. A bounded repeat whose maximum is 32 or more is
//   built from copies of the operand's minimal DFA when the operand is
//   prefix-free and not nullable (no epsilon fan-out inside the copies,
//   which keeps the subset construction linear in the count); that repeat,
//   and any repeat whose operand has an NFA of 64 states or more, also uses
//   the DFA when it is no larger than the operand's NFA (each subset then
//   holds a few DFA states per copy instead of the NFA states of its
//   closures).
// - The NFA and the subset construction are each capped at
//   `NFA_STATE_LIMIT` states; an expression beyond it (a repeat count in the
//   billions, or `[ab]*a[ab]{k}` whose DFA doubles with k) is a Compilation
//   error, raised while the tables are still small, instead of an exhausted
//   memory. The subset construction's work is capped too
//   (`SUBSET_WORK_LIMIT`): a long bounded repeat under a free prefix has few
//   DFA states, each holding a subset as large as the NFA.
// - Every DFA that leaves here is trimmed (states from which no group can be
//   accepted are dropped, state 0 is kept), minimized by the coarsest
//   stable partition of the finalizer sets (possible futures follow from the
//   language, so they are preserved; internal/state_partition.hpp finds the
//   partition one of two ways, with one result), and numbered breadth-first
//   from state 0 over transitions in ascending byte order. Hash maps only
//   look up; every id is assigned in a fixed traversal order.
// - `group_id_to_u8set[g]` is the set of bytes that can start a string
//   accepted by group g.
// - A product of one visible group known as its minimal DFA and a small
//   finite second group (a key list minus an object's own keys) is built
//   from the known states and the few pairs met before the small side dies,
//   where a bound shows that the subset construction would have stayed
//   within its limits; the DFA is the same, only the work is not. So is the
//   product of a small visible group and a finite second group known as its
//   DFA (any key minus the key list), the small group's minimal DFA taking
//   the known side's place once the key list is dead.
// - A literal alone is its chain of bytes, built as such.
#include "automata/lexer/compile.hpp"
#include "automata/lexer/internal/expr_hash.hpp"
#include "automata/lexer/internal/state_partition.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <functional>
#include <span>

#include "platform/flat_hash.hpp"

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::lexer {

namespace {

constexpr std::size_t NFA_STATE_LIMIT = std::size_t{1} << 20;
constexpr std::uint64_t REPEAT_COPY_DFA_MIN_MAX = 32;
constexpr std::size_t REPEAT_COPY_DFA_MIN_NFA_STATES = 64;
constexpr std::uint64_t REPEAT_OPERAND_MIN_NODES = 16;
constexpr std::uint32_t NONE = 0xFFFFFFFFu;

[[noreturn]] void throw_state_limit() {
  throw ConstraintError::compilation("lexer expression is too large to compile (more than " +
                                     std::to_string(NFA_STATE_LIMIT) + " automaton states)");
}

// The subset construction's work: NFA states visited by closures plus edges
// and byte classes scanned by expansions. Few DFA states can each hold a
// subset as large as the NFA (a long bounded repeat under a free prefix), so
// the state count alone does not bound the work or the stored subsets.
constexpr std::uint64_t SUBSET_WORK_LIMIT = std::uint64_t{1} << 28;

[[noreturn]] void throw_subset_work_limit() {
  throw ConstraintError::compilation("lexer expression is too large to compile (its subset construction passed " +
                                     std::to_string(SUBSET_WORK_LIMIT) + " steps)");
}

// Calls f on the members of `set`, ascending.
template <typename F>
void for_each_member(const U8Set& set, F&& f) {
  for (unsigned half = 0; half < 2; ++half) {
    for (u128 bits = half == 0 ? set.lo : set.hi; bits != 0; bits &= bits - 1) {
      const auto low = static_cast<std::uint64_t>(bits);
      f(half * 128 + (low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<std::uint64_t>(bits >> 64))));
    }
  }
}

struct GroupSetPtrHash {
  std::size_t operator()(const GroupSet* s) const { return GroupSetHash{}(*s); }
};
struct GroupSetPtrEq {
  bool operator()(const GroupSet* a, const GroupSet* b) const { return *a == *b; }
};
struct SetKeyHash {
  std::size_t operator()(const std::array<std::uint64_t, 4>& k) const {
    platform::MultiplicativeHasher h;
    for (std::uint64_t w : k) h.add_word(w);
    return static_cast<std::size_t>(h.finish());
  }
};

// ---- byte NFA ----

struct NfaEdge {
  std::uint32_t set_id;
  std::uint32_t target;
};

struct NfaState {
  std::vector<NfaEdge> edges;
  std::vector<std::uint32_t> eps;
  std::int32_t accept = -1;  // group id accepted on arrival, or -1
};

struct Nfa {
  std::vector<NfaState> states;
  std::vector<U8Set> sets;
  platform::FlatHashMap<std::array<std::uint64_t, 4>, std::uint32_t, SetKeyHash> set_ids;
  // The id of the set of byte b alone, once it has one: literals and
  // embedded DFAs (key lists) step on single bytes almost everywhere, and
  // the table spares each such edge the hash of four words. Ids are still
  // given in order of first appearance.
  std::array<std::uint32_t, 256> byte_set_ids = none_per_byte();

  static std::array<std::uint32_t, 256> none_per_byte() {
    std::array<std::uint32_t, 256> out;
    out.fill(NONE);
    return out;
  }
  std::uint32_t add_state() {
    if (states.size() >= NFA_STATE_LIMIT) throw_state_limit();
    states.emplace_back();
    return static_cast<std::uint32_t>(states.size() - 1);
  }
  // Room for `extra` states more, before a run of `add_state`: an embedded
  // DFA adds its states at once, and each doubling of the vector would move
  // every state (two vectors each) made so far. The room still doubles at
  // least, so embeddings in a row cost no more than states added one by one,
  // and it stops at the limit that `add_state` enforces.
  void make_room(std::size_t extra) {
    const std::size_t need = std::min(states.size() + extra, NFA_STATE_LIMIT);
    if (need > states.capacity()) states.reserve(std::min(std::max(need, 2 * states.capacity()), NFA_STATE_LIMIT));
  }
  std::uint32_t set_id(const U8Set& s) {
    const bool single = (s.lo == 0) != (s.hi == 0) && ((s.lo & (s.lo - 1)) == 0) && ((s.hi & (s.hi - 1)) == 0);
    if (!single) return interned_set_id(s);
    const auto low = static_cast<std::uint64_t>(s.lo | s.hi);
    const unsigned bit = low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<std::uint64_t>((s.lo | s.hi) >> 64));
    std::uint32_t& known = byte_set_ids[(s.lo != 0 ? 0 : 128) + bit];
    if (known == NONE) known = interned_set_id(s);
    return known;
  }
  std::uint32_t interned_set_id(const U8Set& s) {
    const std::array<std::uint64_t, 4> key = {static_cast<std::uint64_t>(s.lo),
                                              static_cast<std::uint64_t>(s.lo >> 64),
                                              static_cast<std::uint64_t>(s.hi),
                                              static_cast<std::uint64_t>(s.hi >> 64)};
    auto [it, fresh] = set_ids.try_emplace(key, static_cast<std::uint32_t>(sets.size()));
    if (fresh) sets.push_back(s);
    return it->second;
  }
  void edge(std::uint32_t from, const U8Set& s, std::uint32_t to) {
    if (s.empty()) return;
    states[from].edges.push_back({set_id(s), to});
  }
  void eps(std::uint32_t from, std::uint32_t to) { states[from].eps.push_back(to); }
};

struct Fragment {
  std::uint32_t start;
  std::uint32_t end;
};

}  // namespace

// A DFA's embedding as lists: state q's edges are
// edges[edge_offsets[q] .. edge_offsets[q + 1]), their set ids numbering
// `sets` by first appearance, state by state, as an embedding meets them;
// its epsilon steps follow in eps[eps_offsets[q] .. eps_offsets[q + 1]),
// END standing for the fragment's end.
struct DfaEdgeLists {
  static constexpr std::uint32_t END = NONE;
  std::vector<U8Set> sets;
  std::vector<std::uint32_t> edge_offsets{0};
  std::vector<NfaEdge> edges;
  std::vector<std::uint32_t> eps_offsets{0};
  std::vector<std::uint32_t> eps;
};

namespace {

// The byte sets of state `s` of an `n`-state DFA, one per distinct target,
// in order of first appearance. Runs of bytes mostly share a target, so the
// last one found is tried first.
void gather_by_target(const DfaState& s, std::uint32_t n, std::vector<std::pair<std::uint32_t, U8Set>>& by_target) {
  by_target.clear();
  std::size_t last = 0;
  for (const DfaTransition& t : s.transitions) {
    if (t.target >= n) continue;
    if (last >= by_target.size() || by_target[last].first != t.target) {
      auto it = std::find_if(by_target.begin(), by_target.end(),
                             [&](const auto& p) { return p.first == t.target; });
      if (it == by_target.end()) {
        by_target.push_back({t.target, U8Set{}});
        it = by_target.end() - 1;
      }
      last = static_cast<std::size_t>(it - by_target.begin());
    }
    by_target[last].second.insert(t.byte);
  }
}

DfaEdgeLists edge_lists_of(const DFA& d) {
  const std::uint32_t n = d.state_count();
  DfaEdgeLists out;
  out.edge_offsets.reserve(n + 1);
  out.eps_offsets.reserve(n + 1);
  platform::FlatHashMap<std::array<std::uint64_t, 4>, std::uint32_t, SetKeyHash> ids;
  std::vector<std::pair<std::uint32_t, U8Set>> by_target;
  for (std::uint32_t q = 0; q < n; ++q) {
    const DfaState& s = d.states[q];
    gather_by_target(s, n, by_target);
    for (const auto& [target, set] : by_target) {
      const std::array<std::uint64_t, 4> key = {static_cast<std::uint64_t>(set.lo),
                                                static_cast<std::uint64_t>(set.lo >> 64),
                                                static_cast<std::uint64_t>(set.hi),
                                                static_cast<std::uint64_t>(set.hi >> 64)};
      auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(out.sets.size()));
      if (fresh) out.sets.push_back(set);
      out.edges.push_back({it->second, target});
    }
    out.edge_offsets.push_back(static_cast<std::uint32_t>(out.edges.size()));
    for (std::uint32_t t : s.epsilon_targets) {
      if (t < n) out.eps.push_back(t);
    }
    if (s.finalizers.any()) out.eps.push_back(DfaEdgeLists::END);
    out.eps_offsets.push_back(static_cast<std::uint32_t>(out.eps.size()));
  }
  return out;
}

// Embeddings of DFAs below this size are gathered in place: the lists pay
// for their copy only where a large DFA enters several NFAs.
constexpr std::uint32_t EDGE_LISTS_MIN_STATES = 64;

// The cached lists of `dfa` under the thread's group cache; none without
// one, or on the first demand.
std::shared_ptr<const DfaEdgeLists> cached_edge_lists(const SharedDfa& dfa);

DFA build_group_dfa(const std::vector<const Expr*>& groups,
                    const std::function<void(GroupSet&)>& adjust_finalizers, std::size_t visible,
                    const SingleGroupNaming* naming = nullptr);
struct RepeatOperand {
  Nfa nfa;
  std::optional<DFA> dfa;  // when copies of it stand for copies of the NFA
};
RepeatOperand repeat_operand(const Expr& operand, bool long_bounded);
Fragment append_nfa(Nfa& nfa, const Nfa& part);

class NfaBuilder {
 public:
  explicit NfaBuilder(Nfa& nfa) : nfa_(nfa) {}

  Fragment build(const Expr& e) {
    switch (e.kind()) {
      case ExprKind::U8Seq: return literal(e.as<Expr::U8Seq>()->bytes);
      case ExprKind::U8Class: {
        Fragment f = fresh();
        nfa_.edge(f.start, e.as<Expr::U8Class>()->set, f.end);
        return f;
      }
      case ExprKind::Dfa: {
        const SharedDfa& d = e.as<Expr::Dfa>()->dfa;
        if (!d) return fresh();
        return embed_shared(d);
      }
      case ExprKind::Intersect: {
        const auto* x = e.as<Expr::Intersect>();
        return group_op(*x->expr, *x->intersect, true);
      }
      case ExprKind::Exclude: {
        const auto* x = e.as<Expr::Exclude>();
        return group_op(*x->expr, *x->exclude, false);
      }
      case ExprKind::Seq: {
        Fragment f = fresh();
        std::uint32_t cur = f.start;
        for (const Expr& item : e.as<Expr::Seq>()->items) {
          Fragment g = build(item);
          nfa_.eps(cur, g.start);
          cur = g.end;
        }
        nfa_.eps(cur, f.end);
        return f;
      }
      case ExprKind::Choice: {
        Fragment f = fresh();
        for (const Expr& item : e.as<Expr::Choice>()->items) {
          Fragment g = build(item);
          nfa_.eps(f.start, g.start);
          nfa_.eps(g.end, f.end);
        }
        return f;
      }
      case ExprKind::Repeat: return repeat(*e.as<Expr::Repeat>());
      case ExprKind::Shared: {
        const auto& inner = e.as<Expr::Shared>()->expr;
        if (!inner) return fresh();
        return build(*inner);
      }
      case ExprKind::Epsilon: {
        Fragment f = fresh();
        nfa_.eps(f.start, f.end);
        return f;
      }
    }
    return fresh();
  }

  // Embeds a DFA: its accepting states lead to the fragment's end.
  Fragment embed_dfa(const DFA& d) {
    const std::uint32_t n = d.state_count();
    if (n == 0) return fresh();
    const std::uint32_t base = static_cast<std::uint32_t>(nfa_.states.size());
    nfa_.make_room(std::size_t{n} + 1);
    for (std::uint32_t q = 0; q < n; ++q) nfa_.add_state();
    const std::uint32_t end = nfa_.add_state();
    std::vector<std::pair<std::uint32_t, U8Set>> by_target;
    for (std::uint32_t q = 0; q < n; ++q) {
      const DfaState& s = d.states[q];
      // One edge per distinct target, its byte set gathered.
      gather_by_target(s, n, by_target);
      nfa_.states[base + q].edges.reserve(by_target.size());
      for (const auto& [target, set] : by_target) nfa_.edge(base + q, set, base + target);
      for (std::uint32_t t : s.epsilon_targets) {
        if (t < n) nfa_.eps(base + q, base + t);
      }
      if (s.finalizers.any()) nfa_.eps(base + q, end);
    }
    return {base, end};
  }

  // The same for a shared DFA, from its cached lists where it is large: the
  // edges, their order and the sets' ids (each distinct set interned in
  // order of first appearance) are those that `embed_dfa` makes.
  Fragment embed_shared(const SharedDfa& d) {
    const std::uint32_t n = d->state_count();
    const std::shared_ptr<const DfaEdgeLists> lists = n >= EDGE_LISTS_MIN_STATES ? cached_edge_lists(d) : nullptr;
    if (!lists) return embed_dfa(*d);
    const std::uint32_t base = static_cast<std::uint32_t>(nfa_.states.size());
    nfa_.make_room(std::size_t{n} + 1);
    for (std::uint32_t q = 0; q < n; ++q) nfa_.add_state();
    const std::uint32_t end = nfa_.add_state();
    set_ids_.clear();
    for (const U8Set& set : lists->sets) set_ids_.push_back(nfa_.set_id(set));
    for (std::uint32_t q = 0; q < n; ++q) {
      NfaState& state = nfa_.states[base + q];
      const std::uint32_t from = lists->edge_offsets[q], to = lists->edge_offsets[q + 1];
      state.edges.reserve(to - from);
      for (std::uint32_t k = from; k < to; ++k) state.edges.push_back({set_ids_[lists->edges[k].set_id], base + lists->edges[k].target});
      for (std::uint32_t k = lists->eps_offsets[q]; k < lists->eps_offsets[q + 1]; ++k) {
        const std::uint32_t t = lists->eps[k];
        nfa_.eps(base + q, t == DfaEdgeLists::END ? end : base + t);
      }
    }
    return {base, end};
  }

 private:
  Fragment fresh() {
    const std::uint32_t s = nfa_.add_state();
    const std::uint32_t t = nfa_.add_state();
    return {s, t};
  }

  Fragment literal(const std::string& bytes) {
    Fragment f = fresh();
    std::uint32_t cur = f.start;
    for (unsigned char c : bytes) {
      const std::uint32_t next = nfa_.add_state();
      nfa_.edge(cur, U8Set::of_byte(c), next);
      cur = next;
    }
    nfa_.eps(cur, f.end);
    return f;
  }

  Fragment group_op(const Expr& left, const Expr& right, bool intersect) {
    const DFA d = build_group_dfa(
        {&left, &right},
        [intersect](GroupSet& fin) {
          const bool a = fin.contains(0);
          const bool b = fin.contains(1);
          fin.remove(0);
          if (intersect ? (a && b) : (a && !b)) fin.set_bit(0);
        },
        1);
    return embed_dfa(d);
  }

  Fragment repeat(const Expr::Repeat& r) {
    Fragment f = fresh();
    if (r.max && *r.max < r.min) return f;  // matches nothing
    if (r.max && *r.max == 0) {
      nfa_.eps(f.start, f.end);
      return f;
    }
    // An operand of a few nodes is built at every copy; a larger one is
    // built once and copied (or replaced by its DFA).
    const bool long_bounded = r.max && *r.max >= REPEAT_COPY_DFA_MIN_MAX;
    std::optional<RepeatOperand> operand;
    if (long_bounded || expr_node_count(*r.expr) >= REPEAT_OPERAND_MIN_NODES) {
      operand = repeat_operand(*r.expr, long_bounded);
    }
    const auto one_copy = [&]() {
      if (!operand) return build(*r.expr);
      return operand->dfa ? embed_dfa(*operand->dfa) : append_nfa(nfa_, operand->nfa);
    };
    std::uint32_t cur = f.start;
    for (std::uint64_t i = 0; i < r.min; ++i) {
      Fragment g = one_copy();
      nfa_.eps(cur, g.start);
      cur = g.end;
    }
    if (!r.max) {
      const std::uint32_t loop = nfa_.add_state();
      Fragment g = one_copy();
      nfa_.eps(cur, loop);
      nfa_.eps(loop, g.start);
      nfa_.eps(g.end, loop);
      nfa_.eps(loop, f.end);
      return f;
    }
    for (std::uint64_t i = r.min; i < *r.max; ++i) {
      Fragment g = one_copy();
      nfa_.eps(cur, g.start);
      nfa_.eps(cur, f.end);
      cur = g.end;
    }
    nfa_.eps(cur, f.end);
    return f;
  }

  Nfa& nfa_;
  std::vector<std::uint32_t> set_ids_;
};

// ---- byte classes ----

}  // namespace

// Each set splits only the parts it cuts, so a set costs one intersection
// per part instead of a test per byte (a product NFA holds hundreds of sets
// over a few dozen classes). The numbering by smallest byte is the one a
// byte-by-byte relabelling gives.
ByteClassTable byte_classes(const std::vector<U8Set>& sets) {
  std::array<U8Set, 256> parts;
  parts[0] = U8Set::all();
  std::size_t count = 1;
  for (const U8Set& s : sets) {
    if (count == parts.size()) break;  // every byte is its own class already
    const std::size_t before = count;
    for (std::size_t i = 0; i < before; ++i) {
      const U8Set inside = parts[i] & s;
      if (inside.empty()) continue;
      const U8Set outside = parts[i] & ~s;
      if (outside.empty()) continue;
      parts[i] = inside;
      parts[count++] = outside;
    }
  }
  std::array<std::uint16_t, 256> part_of{};
  for (std::size_t i = 0; i < count; ++i) {
    for_each_member(parts[i], [&](unsigned b) { part_of[b] = static_cast<std::uint16_t>(i); });
  }
  std::array<std::int32_t, 256> number;
  number.fill(-1);
  ByteClassTable table;
  table.classes.resize(count);
  std::int32_t next = 0;
  for (unsigned b = 0; b < 256; ++b) {
    std::int32_t& c = number[part_of[b]];
    if (c < 0) c = next++;
    table.class_of[b] = static_cast<std::uint8_t>(c);
    table.classes[static_cast<std::size_t>(c)].push_back(static_cast<std::uint8_t>(b));
  }
  return table;
}

namespace {

// ---- subset construction ----

// Rows are written in state order, each whole before the next begins, so
// they sit end to end in one array: row q is
// items[offsets[q] .. offsets[q + 1]), ascending class.
struct RawDfa {
  std::vector<std::uint32_t> offsets{0};
  std::vector<ClassTransition> items;
  std::vector<GroupSet> finalizers;
  ByteClassTable classes;

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const ClassTransition> row(std::uint32_t q) const {
    return {items.data() + offsets[q], offsets[q + 1] - offsets[q]};
  }
  // Closes the row being written (the next state's row starts here).
  void end_row() { offsets.push_back(static_cast<std::uint32_t>(items.size())); }
};

// Limits below those of the subset construction, for a caller that tries a
// construction and takes another road when it passes them.
struct DeterminizeBudget {
  std::size_t states = NFA_STATE_LIMIT;
  std::uint64_t work = SUBSET_WORK_LIMIT;
};
struct BudgetSpent {};

// Lists of NFA state ids stored once, end to end, and found again by
// content: the table holds list numbers only, so a list met again costs no
// copy and a new one no allocation of its own. Lists are hashed two ids a
// word; the default hasher of a vector mixes id by id.
class StateLists {
 public:
  using List = std::span<const std::uint32_t>;

  StateLists() : numbers_(0, Hash{this}, Eq{this}) {}
  StateLists(const StateLists&) = delete;
  StateLists& operator=(const StateLists&) = delete;

  std::size_t count() const { return offsets_.size() - 1; }
  // Room for `lists` lists of `items` ids in all, so that a construction
  // of about that size neither rehashes nor moves its stored ids.
  void reserve(std::size_t lists, std::size_t items) {
    items_.reserve(items);
    offsets_.reserve(lists + 1);
    hashes_.reserve(lists);
    numbers_.reserve(lists);
  }
  List list(std::uint32_t number) const {
    return List(items_.data() + offsets_[number], offsets_[number + 1] - offsets_[number]);
  }
  // A list missed by `find` is mostly added next: its hash is taken once
  // and handed to both.
  static std::size_t hash_of(List list) { return Hash::of(list); }
  std::optional<std::uint32_t> find(List list, std::size_t hash) const {
    const auto it = numbers_.find(list, hash);
    if (it == numbers_.end()) return std::nullopt;
    return *it;
  }
  // `list` must not be found already; its number is the count before.
  std::uint32_t add(List list, std::size_t hash) {
    const auto number = static_cast<std::uint32_t>(count());
    items_.insert(items_.end(), list.begin(), list.end());
    offsets_.push_back(items_.size());
    hashes_.push_back(hash);
    numbers_.insert(number);
    return number;
  }

 private:
  struct Hash {
    using is_transparent = void;
    const StateLists* owner;
    // A stored list's hash is kept: the table asks for it again on every
    // growth, and kernels of large lexers run to tens of thousands.
    std::size_t operator()(std::uint32_t number) const { return owner->hashes_[number]; }
    std::size_t operator()(List k) const { return of(k); }
    static std::size_t of(List k) {
      platform::MultiplicativeHasher h;
      for (std::size_t i = 0; i + 1 < k.size(); i += 2) h.add_word((std::uint64_t{k[i]} << 32) | k[i + 1]);
      if (k.size() % 2 == 1) h.add_word(k.back());
      h.add_word(k.size());
      return static_cast<std::size_t>(h.finish());
    }
  };
  struct Eq {
    using is_transparent = void;
    const StateLists* owner;
    static bool same(List a, List b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(std::uint32_t a, List b) const { return same(owner->list(a), b); }
    bool operator()(List a, std::uint32_t b) const { return same(a, owner->list(b)); }
  };

  // List n: items_[offsets_[n] .. offsets_[n + 1]).
  std::vector<std::uint32_t> items_;
  std::vector<std::size_t> offsets_{0};
  std::vector<std::size_t> hashes_;
  platform::FlatHashSet<std::uint32_t, Hash, Eq> numbers_;
};

// Subsets are keyed by their kernel: the closure members that have a byte
// edge or accept a group. Two closures with one kernel step and accept alike,
// so they may share a state (the quotient below would merge them anyway);
// the kernel is what keeps the stored subsets small.
class Determinizer {
 public:
  Determinizer(const Nfa& nfa, std::size_t groups) : nfa_(nfa), groups_(groups), stamp_(nfa.states.size(), 0) {}
  // A construction held to `budget`, below the limits, stops with
  // `BudgetSpent` where it passes the budget.
  Determinizer(const Nfa& nfa, std::size_t groups, const DeterminizeBudget& budget) : Determinizer(nfa, groups) {
    budget_ = budget;
  }

  RawDfa run(std::uint32_t start) {
    raw_.classes = byte_classes(nfa_.sets);
    const std::size_t nclasses = raw_.classes.classes.size();
    set_classes_.resize(nfa_.sets.size());
    // A class lies inside a set or outside it, so its first byte decides.
    for (std::size_t i = 0; i < nfa_.sets.size(); ++i) {
      for (std::size_t c = 0; c < nclasses; ++c) {
        if (nfa_.sets[i].contains(raw_.classes.classes[c].front())) set_classes_[i].insert(static_cast<std::uint8_t>(c));
      }
    }
    buckets_.assign(nclasses, {});
    // Most expressions here (key lists, literals, their exclusions) have
    // about one DFA state per NFA state and kernels of a few states; the
    // tables are sized for that, capped so that a large NFA whose DFA
    // stays small does not hold room it never uses.
    const std::size_t expected = std::min<std::size_t>(nfa_.states.size(), EXPECTED_STATES_CAP);
    kernels_.reserve(expected, 2 * expected);
    targets_.reserve(expected, 2 * expected);
    target_states_.reserve(expected);
    raw_.offsets.reserve(expected + 1);
    raw_.items.reserve(2 * expected);
    raw_.finalizers.reserve(expected);
    std::vector<std::uint32_t> seed{start};
    intern_kernel(seed);
    for (std::size_t d = 0; d < kernels_.count(); ++d) expand(static_cast<std::uint32_t>(d));
    return std::move(raw_);
  }
  // The work `run` spent, as the work limit counts it.
  std::uint64_t work() const { return work_; }

 private:
  // The kernel of the closure of `seeds`, ascending, into `closure_`.
  void close(std::span<const std::uint32_t> seeds) {
    ++generation_;
    closure_.clear();
    stack_.clear();
    for (std::uint32_t q : seeds) {
      if (stamp_[q] != generation_) {
        stamp_[q] = generation_;
        stack_.push_back(q);
      }
    }
    spend(stack_.size());
    while (!stack_.empty()) {
      const std::uint32_t q = stack_.back();
      stack_.pop_back();
      const NfaState& state = nfa_.states[q];
      spend(state.eps.size());
      if (!state.edges.empty() || state.accept >= 0) closure_.push_back(q);
      for (std::uint32_t t : state.eps) {
        if (stamp_[t] != generation_) {
          stamp_[t] = generation_;
          stack_.push_back(t);
        }
      }
    }
    std::sort(closure_.begin(), closure_.end());
  }

  std::uint32_t intern_kernel(std::span<const std::uint32_t> seeds) {
    close(seeds);
    const StateLists::List key(closure_.data(), closure_.size());
    const std::size_t hash = StateLists::hash_of(key);
    if (const std::optional<std::uint32_t> known = kernels_.find(key, hash)) return *known;
    const auto id = static_cast<std::uint32_t>(kernels_.count());
    // The subset construction can grow exponentially in the expression
    // size; the limit stops it while its tables are still small.
    if (id >= budget_.states) {
      if (budget_.states < NFA_STATE_LIMIT) throw BudgetSpent{};
      throw_state_limit();
    }
    raw_.finalizers.push_back(accepted_groups());
    return kernels_.add(key, hash);
  }

  // The groups that the closure in `closure_` accepts. A universe held as
  // words takes its members straight in, which is the set the id list gives.
  // Most closures accept nothing; they share one empty set.
  GroupSet accepted_groups() {
    const bool accepts = std::any_of(closure_.begin(), closure_.end(),
                                     [&](std::uint32_t q) { return nfa_.states[q].accept >= 0; });
    if (!accepts) {
      if (!none_) none_.emplace(groups_);
      return *none_;
    }
    if (groups_ <= GROUP_SET_WORDS_LEN) {
      GroupSet out(groups_);
      for (std::uint32_t q : closure_) {
        if (nfa_.states[q].accept >= 0) out.insert(static_cast<std::uint64_t>(nfa_.states[q].accept));
      }
      return out;
    }
    accepted_.clear();
    for (std::uint32_t q : closure_) {
      if (nfa_.states[q].accept >= 0) accepted_.push_back(static_cast<std::uint32_t>(nfa_.states[q].accept));
    }
    return GroupSet::from_ids(groups_, accepted_);
  }

  void expand(std::uint32_t d) {
    touched_.clear();
    for (const std::uint32_t q : kernels_.list(d)) {
      spend(1 + nfa_.states[q].edges.size() * buckets_.size());
      for (const NfaEdge& e : nfa_.states[q].edges) {
        // The classes of the edge in ascending order, read off the set's bits.
        for_each_member(set_classes_[e.set_id], [&](unsigned c) {
          if (buckets_[c].empty()) touched_.push_back(c);
          buckets_[c].push_back(e.target);
        });
      }
    }
    std::sort(touched_.begin(), touched_.end());
    // Interning a target adds states but never rows: row d is the last.
    // The classes of one row mostly repeat a few target lists (runs of
    // bytes that every member sends alike), so a list already met in this
    // row is taken from the row's own short list: no hash and no probe of
    // the table. It spends the work that interning it again would spend
    // (a list kept in the table spends its closure work; one not kept is
    // closed again at that cost), so the work limit stops where it did.
    // Only the last few lists are searched: a row of many distinct lists
    // goes to the table as before instead of costing a pass per class.
    row_lists_.clear();
    for (std::uint32_t c : touched_) {
      const std::vector<std::uint32_t>& targets = buckets_[c];
      const auto recent = row_lists_.rbegin() + static_cast<std::ptrdiff_t>(std::min(row_lists_.size(), ROW_LISTS_SEARCHED));
      const auto known = std::find_if(row_lists_.rbegin(), recent, [&](const RowList& r) {
        const std::vector<std::uint32_t>& other = buckets_[r.byte_class];
        return other.size() == targets.size() && std::equal(other.begin(), other.end(), targets.begin());
      });
      std::uint32_t target = 0;
      if (known != recent) {
        spend(known->work);
        target = known->state;
      } else {
        const std::uint64_t before = work_;
        target = intern_targets(targets);
        row_lists_.push_back({c, target, work_ - before});
      }
      raw_.items.push_back({static_cast<std::uint8_t>(c), target});
    }
    for (std::uint32_t c : touched_) buckets_[c].clear();
    raw_.end_row();
  }

  // The state of a list of byte-edge targets: many classes of a state, and
  // many states, step to the same list, whose closure is then taken once.
  // A list met again spends the work its closure took, so the work limit
  // stops a construction exactly where closing every list would.
  std::uint32_t intern_targets(const std::vector<std::uint32_t>& targets) {
    const std::size_t hash = StateLists::hash_of(targets);
    if (const std::optional<std::uint32_t> known = targets_.find(targets, hash)) {
      spend(target_states_[*known].work);
      return target_states_[*known].state;
    }
    const std::uint64_t before = work_;
    const std::uint32_t state = intern_kernel(targets);
    // Kept lists are bounded, so that a construction near the work limit
    // does not also hold every list it met.
    if (kept_targets_ + targets.size() <= KEPT_TARGETS_LIMIT) {
      kept_targets_ += targets.size();
      targets_.add(targets, hash);
      target_states_.push_back({state, work_ - before});
    }
    return state;
  }

  void spend(std::uint64_t steps) {
    work_ += steps;
    if (work_ > budget_.work) {
      if (budget_.work < SUBSET_WORK_LIMIT) throw BudgetSpent{};
      throw_subset_work_limit();
    }
  }

  const Nfa& nfa_;
  std::size_t groups_;
  DeterminizeBudget budget_;
  std::uint64_t work_ = 0;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<U8Set> set_classes_;  // per edge set: the classes it covers
  std::vector<std::vector<std::uint32_t>> buckets_;
  std::vector<std::uint32_t> touched_, closure_, stack_, accepted_;
  // The distinct target lists of the row being expanded: the class whose
  // bucket holds the list, its state and the work its interning spent.
  struct RowList {
    std::uint32_t byte_class;
    std::uint32_t state;
    std::uint64_t work;
  };
  std::vector<RowList> row_lists_;
  static constexpr std::size_t ROW_LISTS_SEARCHED = 8;
  // Kernel of state d: list d.
  StateLists kernels_;
  struct TargetsState {
    std::uint32_t state;
    std::uint64_t work;
  };
  // Target lists kept, and the state and closure work of each by number.
  StateLists targets_;
  std::vector<TargetsState> target_states_;
  static constexpr std::uint64_t KEPT_TARGETS_LIMIT = std::uint64_t{1} << 22;
  static constexpr std::size_t EXPECTED_STATES_CAP = std::size_t{1} << 14;
  std::uint64_t kept_targets_ = 0;
  std::optional<GroupSet> none_;
  RawDfa raw_;
};

// ---- possible futures ----

// Lists of states per state in one array: those of t are
// items[offsets[t] .. offsets[t + 1]). Predecessor lists below are in
// ascending source order; `targets(q, f)` calls f on the transition
// targets of q.
struct StateLinks {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;
  std::span<const std::uint32_t> of(std::uint32_t t) const {
    return {items.data() + offsets[t], offsets[t + 1] - offsets[t]};
  }
};

template <typename Targets>
StateLinks predecessors(std::size_t n, Targets&& targets) {
  StateLinks out;
  out.offsets.assign(n + 1, 0);
  for (std::uint32_t q = 0; q < n; ++q) targets(q, [&](std::uint32_t t) { ++out.offsets[t + 1]; });
  for (std::size_t t = 0; t < n; ++t) out.offsets[t + 1] += out.offsets[t];
  out.items.resize(out.offsets[n]);
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (std::uint32_t q = 0; q < n; ++q) targets(q, [&](std::uint32_t t) { out.items[fill[t]++] = q; });
  return out;
}

// The futures' fixpoint over any set form: `seed(q, t)` adds fin[t] to the
// set of q, `unite(p, q)` adds the set of q to that of p and reports whether
// it grew. States are revisited in one fixed order, whatever the form.
template <typename Seed, typename Unite>
void propagate_futures(const StateLinks& successors, const StateLinks& preds,
                       Seed&& seed, Unite&& unite) {
  const std::size_t n = successors.offsets.size() - 1;
  for (std::uint32_t q = 0; q < n; ++q) {
    for (std::uint32_t t : successors.of(q)) seed(q, t);
  }
  std::vector<std::uint32_t> work;
  std::vector<char> queued(n, 1);
  for (std::uint32_t q = 0; q < n; ++q) work.push_back(static_cast<std::uint32_t>(n - 1 - q));
  while (!work.empty()) {
    const std::uint32_t q = work.back();
    work.pop_back();
    queued[q] = 0;
    for (std::uint32_t p : preds.of(q)) {
      if (unite(p, q) && !queued[p]) {
        queued[p] = 1;
        work.push_back(p);
      }
    }
  }
}

// pf[q] = union over successors t of (fin[t] | pf[t]), to a fixpoint.
// Where every set is held as words (a universe of at most
// `GROUP_SET_WORDS_LEN` groups) the fixpoint runs on one row of words per
// state, plain word loops, and each set is built once from its row.
std::vector<GroupSet> possible_futures(const StateLinks& successors,
                                       const std::vector<GroupSet>& finalizers, std::uint64_t groups) {
  const std::size_t n = successors.offsets.size() - 1;
  const StateLinks preds = predecessors(n, [&](std::uint32_t q, const auto& f) {
    for (std::uint32_t t : successors.of(q)) f(t);
  });
  const bool all_words = std::all_of(finalizers.begin(), finalizers.end(), [&](const GroupSet& fin) {
    return fin.len() == groups && fin.dense() != nullptr;
  });
  if (groups <= GROUP_SET_WORDS_LEN && all_words) {
    const auto width = static_cast<std::size_t>((groups + 63) / 64);
    std::vector<std::uint64_t> rows(n * width, 0);
    const auto row = [&](std::size_t q) { return rows.data() + q * width; };
    const auto unite_words = [width](std::uint64_t* into, const std::uint64_t* from) {
      std::uint64_t added = 0;
      for (std::size_t w = 0; w < width; ++w) {
        added |= from[w] & ~into[w];
        into[w] |= from[w];
      }
      return added != 0;
    };
    propagate_futures(
        successors, preds,
        [&](std::uint32_t q, std::uint32_t t) { unite_words(row(q), finalizers[t].dense()->words.data()); },
        [&](std::uint32_t p, std::uint32_t q) { return unite_words(row(p), row(q)); });
    // Rows mostly repeat a few values (nothing, or the one group of a key
    // list): a row equal to one of the last few made shares its set.
    std::vector<GroupSet> pf;
    pf.reserve(n);
    std::array<std::size_t, 4> recent{};
    std::size_t recent_count = 0, next = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const std::uint64_t* mine = row(q);
      const auto same = std::find_if(recent.begin(), recent.begin() + recent_count, [&](std::size_t r) {
        return std::equal(mine, mine + width, row(r));
      });
      if (same != recent.begin() + recent_count) {
        pf.push_back(pf[*same]);
        continue;
      }
      pf.push_back(GroupSet::from_words({mine, width}, groups));
      if (recent_count < recent.size()) {
        recent[recent_count++] = q;
      } else {
        recent[next] = q;
        next = (next + 1) % recent.size();
      }
    }
    return pf;
  }
  std::vector<GroupSet> pf(n, GroupSet(groups));
  propagate_futures(
      successors, preds, [&](std::uint32_t q, std::uint32_t t) { pf[q].union_with(finalizers[t]); },
      [&](std::uint32_t p, std::uint32_t q) { return pf[p].union_with(pf[q]); });
  return pf;
}

// ---- trim, minimize, number ----

}  // namespace

namespace internal {

namespace {

// Edges by target: in(q) holds (class, source) of every edge into q, in
// ascending source order.
struct InverseEdges {
  std::vector<std::uint32_t> offsets;
  std::vector<ClassTransition> items;  // byte_class, target = source
  std::span<const ClassTransition> in(std::uint32_t q) const {
    return {items.data() + offsets[q], offsets[q + 1] - offsets[q]};
  }
};

InverseEdges inverse_edges(const ClassRows& rows) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  InverseEdges inv;
  inv.offsets.assign(n + 1, 0);
  for (const ClassTransition& t : rows.items) ++inv.offsets[t.target + 1];
  for (std::uint32_t q = 0; q < n; ++q) inv.offsets[q + 1] += inv.offsets[q];
  inv.items.resize(inv.offsets[n]);
  std::vector<std::uint32_t> fill(inv.offsets.begin(), inv.offsets.end() - 1);
  for (std::uint32_t q = 0; q < n; ++q) {
    for (const ClassTransition& t : rows.row(q)) inv.items[fill[t.target]++] = {t.byte_class, q};
  }
  return inv;
}

// The distinct finalizer sets numbered by first appearance in state order:
// the id of each state's set, and the states per id.
struct FinalizerIds {
  std::vector<std::uint32_t> of_state;
  std::vector<std::uint32_t> sizes;
};

FinalizerIds finalizer_ids(const ClassRows& rows) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  FinalizerIds out;
  out.of_state.resize(n);
  platform::FlatHashMap<const GroupSet*, std::uint32_t, GroupSetPtrHash, GroupSetPtrEq> ids;
  // Most DFAs hold a few distinct sets, mostly shared by copy, which
  // compare equal on their shared members at once: while no more than a
  // few are met, they are tried before the table, which hashes every word
  // of a set. Past that the table alone serves, so a DFA of many sets pays
  // no extra comparisons.
  constexpr std::uint32_t FIRST_SETS = 4;
  std::array<const GroupSet*, FIRST_SETS> first{};
  for (std::uint32_t q = 0; q < n; ++q) {
    const GroupSet& set = rows.finalizers[q];
    std::uint32_t id = NONE;
    const std::size_t known = out.sizes.size() <= FIRST_SETS ? out.sizes.size() : 0;
    for (std::uint32_t i = 0; i < known; ++i) {
      if (*first[i] == set) {
        id = i;
        break;
      }
    }
    if (id == NONE) {
      auto [it, fresh] = ids.try_emplace(&set, static_cast<std::uint32_t>(out.sizes.size()));
      if (fresh) {
        if (out.sizes.size() < FIRST_SETS) first[out.sizes.size()] = &set;
        out.sizes.push_back(0);
      }
      id = it->second;
    }
    out.of_state[q] = id;
    ++out.sizes[id];
  }
  return out;
}

// Blocks renumbered by first appearance in state order, which makes the
// numbers a function of the partition alone.
std::vector<std::uint32_t> number_by_first_state(const std::vector<std::uint32_t>& blk, std::size_t ids,
                                                 std::size_t& block_count) {
  std::vector<std::uint32_t> number(ids, NONE);
  std::vector<std::uint32_t> out(blk.size());
  block_count = 0;
  for (std::size_t q = 0; q < blk.size(); ++q) {
    if (number[blk[q]] == NONE) number[blk[q]] = static_cast<std::uint32_t>(block_count++);
    out[q] = number[blk[q]];
  }
  return out;
}

// The blocks that Hopcroft's refinement starts from: states apart by
// finalizer set and by the classes they step on, numbered by first state.
FinalizerIds initial_blocks(const ClassRows& rows, const FinalizerIds& fin) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  FinalizerIds out;
  out.of_state.resize(n);
  StateLists keys;
  std::vector<std::uint32_t> key;
  for (std::uint32_t q = 0; q < n; ++q) {
    const std::span<const ClassTransition> row = rows.row(q);
    key.resize(row.size() + 1);
    key[0] = fin.of_state[q];
    for (std::size_t i = 0; i < row.size(); ++i) key[i + 1] = row[i].byte_class;
    const std::size_t hash = StateLists::hash_of(key);
    const std::optional<std::uint32_t> known = keys.find(key, hash);
    const std::uint32_t id = known ? *known : keys.add(key, hash);
    if (id == out.sizes.size()) out.sizes.push_back(0);
    out.of_state[q] = id;
    ++out.sizes[id];
  }
  return out;
}

// Hopcroft's refinement over byte classes. Transitions are partial: read
// as steps into a dead state of its own finalizer set that no real state
// shares, the DFA is complete, and that dead state is never a splitter,
// since the initial blocks already agree on which classes step. So, as for
// any complete DFA, the largest initial block is left out of the first
// splitters; after that a split block that is not pending contributes its
// smaller half.
std::vector<std::uint32_t> refine(const ClassRows& rows, const InverseEdges& inv, const FinalizerIds& by_finalizer,
                                  std::size_t& block_count) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  const FinalizerIds fin = initial_blocks(rows, by_finalizer);
  // Partition: elems[start[b] .. end[b]) are the states of block b.
  std::vector<std::uint32_t> elems(n), loc(n);
  std::vector<std::uint32_t> start, end, marked;
  std::vector<std::uint32_t> blk = fin.of_state;
  std::uint32_t largest = 0;
  {
    std::uint32_t offset = 0;
    for (std::uint32_t b = 0; b < fin.sizes.size(); ++b) {
      start.push_back(offset);
      end.push_back(offset);
      offset += fin.sizes[b];
      if (fin.sizes[b] > fin.sizes[largest]) largest = b;
    }
    for (std::uint32_t q = 0; q < n; ++q) {
      loc[q] = end[blk[q]]++;
      elems[loc[q]] = q;
    }
    marked.assign(fin.sizes.size(), 0);
  }
  std::vector<std::uint32_t> work;
  std::vector<char> pending(start.size(), 1);
  for (std::uint32_t b = 0; b < start.size(); ++b) {
    const auto id = static_cast<std::uint32_t>(start.size() - 1 - b);
    if (id == largest) {
      pending[id] = 0;
    } else {
      work.push_back(id);
    }
  }
  std::vector<std::vector<std::uint32_t>> by_class(rows.classes);
  std::vector<std::uint32_t> classes_seen, touched, members;
  const auto mark = [&](std::uint32_t p) {
    const std::uint32_t y = blk[p];
    const std::uint32_t boundary = start[y] + marked[y];
    if (loc[p] < boundary) return;  // already marked
    if (marked[y] == 0) touched.push_back(y);
    const std::uint32_t other = elems[boundary];
    std::swap(elems[loc[p]], elems[boundary]);
    loc[other] = loc[p];
    loc[p] = boundary;
    ++marked[y];
  };
  while (!work.empty()) {
    const std::uint32_t b = work.back();
    work.pop_back();
    pending[b] = 0;
    members.assign(elems.begin() + start[b], elems.begin() + end[b]);
    classes_seen.clear();
    for (std::uint32_t s : members) {
      for (const ClassTransition& e : inv.in(s)) {
        auto& bucket = by_class[e.byte_class];
        if (bucket.empty()) classes_seen.push_back(e.byte_class);
        bucket.push_back(e.target);
      }
    }
    for (std::uint32_t c : classes_seen) {
      for (std::uint32_t p : by_class[c]) mark(p);
      by_class[c].clear();
      for (std::uint32_t y : touched) {
        const std::uint32_t m = marked[y];
        marked[y] = 0;
        if (m == end[y] - start[y]) continue;
        // The marked front part becomes a new block.
        const std::uint32_t z = static_cast<std::uint32_t>(start.size());
        start.push_back(start[y]);
        end.push_back(start[y] + m);
        marked.push_back(0);
        start[y] += m;
        for (std::uint32_t i = start[z]; i < end[z]; ++i) blk[elems[i]] = z;
        if (pending[y]) {
          pending.push_back(1);
          work.push_back(z);
        } else {
          const bool z_smaller = (end[z] - start[z]) <= (end[y] - start[y]);
          pending.push_back(z_smaller ? 1 : 0);
          const std::uint32_t add = z_smaller ? z : y;
          pending[add] = 1;
          work.push_back(add);
        }
      }
      touched.clear();
    }
  }
  return number_by_first_state(blk, start.size(), block_count);
}

// The states that no cycle reaches, each after all states with a step into
// it (peeled forwards by in-degree). The others are closed under steps and
// hold every cycle.
std::vector<std::uint32_t> acyclic_front(const ClassRows& rows) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> steps_in(n, 0);
  for (const ClassTransition& t : rows.items) ++steps_in[t.target];
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (steps_in[q] == 0) order.push_back(q);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const ClassTransition& t : rows.row(order[i])) {
      if (--steps_in[t.target] == 0) order.push_back(t.target);
    }
  }
  return order;
}

// Blocks below this bound fit beside a class in one signature entry.
constexpr std::size_t SIGNED_BLOCKS_LIMIT = std::size_t{1} << 24;

// A state's finalizer set and the blocks its classes step into (a block
// and its class in one entry): within a stable partition, the signature of
// any member of the block.
void sign(const ClassRows& rows, std::uint32_t q, std::uint32_t fin, const std::vector<std::uint32_t>& blk,
          std::vector<std::uint32_t>& signature) {
  // Written in place: a push per entry costs more than the entry itself,
  // and every state of a DFA is signed.
  const std::span<const ClassTransition> row = rows.row(q);
  signature.resize(row.size() + 1);
  std::uint32_t* out = signature.data();
  *out++ = fin;
  for (const ClassTransition& t : row) *out++ = blk[t.target] << 8 | t.byte_class;
}

// The part that cycles reach, refined alone: closed under steps, its states'
// equivalence does not depend on the others. Its blocks (numbered by first
// state) go to `blk`; the count is returned.
std::size_t refine_cyclic_part(const ClassRows& rows, const std::vector<char>& in_front,
                               std::vector<std::uint32_t>& blk) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> local(n, NONE), states;
  for (std::uint32_t q = 0; q < n; ++q) {
    if (!in_front[q]) {
      local[q] = static_cast<std::uint32_t>(states.size());
      states.push_back(q);
    }
  }
  std::vector<std::uint32_t> offsets{0};
  std::vector<ClassTransition> items;
  std::vector<GroupSet> finalizers;
  offsets.reserve(states.size() + 1);
  finalizers.reserve(states.size());
  for (std::uint32_t q : states) {
    for (const ClassTransition& t : rows.row(q)) items.push_back({t.byte_class, local[t.target]});
    offsets.push_back(static_cast<std::uint32_t>(items.size()));
    finalizers.push_back(rows.finalizers[q]);
  }
  const ClassRows part{offsets, items, finalizers, rows.classes};
  std::size_t count = 0;
  const std::vector<std::uint32_t> part_blk = refine(part, inverse_edges(part), finalizer_ids(part), count);
  for (std::size_t i = 0; i < states.size(); ++i) blk[states[i]] = part_blk[i];
  return count;
}

}  // namespace

std::vector<std::uint32_t> refined_partition(const ClassRows& rows, std::size_t& block_count) {
  return refine(rows, inverse_edges(rows), finalizer_ids(rows), block_count);
}

// The states that no cycle reaches (key lists, bounded strings, the keys
// before an excluded list's open string) are signed from the last of them
// back, each after its targets: two such states are equivalent exactly when
// their signatures agree, by induction on the longest path ahead of them.
// The part that cycles reach is refined alone first, and each of its blocks
// enters the table under its own signature, so a state signed later that
// matches one joins that block. Its blocks' signatures are distinct, since
// two blocks signed alike could merge and leave the partition stable.
std::vector<std::uint32_t> coarsest_partition(const ClassRows& rows, std::size_t& block_count) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  const std::vector<std::uint32_t> front = acyclic_front(rows);
  // Where cycles reach most states (a pattern of repeated loops), setting
  // the rest apart would cost more than it saves.
  if (front.size() * 2 < n || n >= SIGNED_BLOCKS_LIMIT) return refined_partition(rows, block_count);
  std::vector<char> in_front(n, 0);
  for (std::uint32_t q : front) in_front[q] = 1;
  std::vector<std::uint32_t> blk(n, NONE);
  const std::size_t cyclic_blocks = front.size() == n ? 0 : refine_cyclic_part(rows, in_front, blk);
  const FinalizerIds fin = finalizer_ids(rows);
  StateLists signatures;
  signatures.reserve(n, rows.items.size() + n);
  std::vector<std::uint32_t> signature;
  if (cyclic_blocks > 0) {
    std::vector<char> entered(cyclic_blocks, 0);
    for (std::uint32_t q = 0; q < n; ++q) {
      if (in_front[q] || entered[blk[q]]) continue;
      entered[blk[q]] = 1;
      sign(rows, q, fin.of_state[q], blk, signature);
      const std::size_t hash = StateLists::hash_of(signature);
      if (signatures.find(signature, hash) || signatures.add(signature, hash) != blk[q]) {
        internal_stop("the refined blocks of a lexer DFA are not stable or not distinct");
      }
    }
  }
  for (auto it = front.rbegin(); it != front.rend(); ++it) {
    sign(rows, *it, fin.of_state[*it], blk, signature);
    const std::size_t hash = StateLists::hash_of(signature);
    const std::optional<std::uint32_t> known = signatures.find(signature, hash);
    blk[*it] = known ? *known : signatures.add(signature, hash);
  }
  return number_by_first_state(blk, signatures.count(), block_count);
}

}  // namespace internal

namespace {

// Whether some group is accepted in q or in a state reachable from it,
// found backwards from the accepting states. `targets(q, f)` calls f on the
// transition targets of q.
template <typename Targets, typename Accepts>
std::vector<char> reaches_acceptance(std::size_t n, Targets&& targets, Accepts&& accepts) {
  const StateLinks preds = predecessors(n, targets);
  std::vector<char> live(n, 0);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t q = 0; q < n; ++q) {
    if (accepts(q)) {
      live[q] = 1;
      stack.push_back(q);
    }
  }
  while (!stack.empty()) {
    const std::uint32_t q = stack.back();
    stack.pop_back();
    for (std::uint32_t p : preds.of(q)) {
      if (!live[p]) {
        live[p] = 1;
        stack.push_back(p);
      }
    }
  }
  return live;
}

// group_id_to_u8set[g]: the bytes whose step from state 0 reaches a state
// that accepts g or can still reach it.
void set_group_start_bytes(DFA& dfa, std::uint64_t groups) {
  dfa.group_id_to_u8set.assign(groups, U8Set{});
  for (const DfaTransition& t : dfa.states[0].transitions) {
    const DfaState& s = dfa.states[t.target];
    const auto starts = [&](std::uint64_t g) { dfa.group_id_to_u8set[g].insert(t.byte); };
    s.finalizers.for_each(starts);
    s.possible_future.for_each(starts);
  }
}

// The same for a DFA of one group whose sets each hold nothing or that
// group, under whatever name: a byte starts the group where state 0 steps
// to a state that accepts it or still can.
void set_single_group_start_bytes(DFA& dfa) {
  dfa.group_id_to_u8set.assign(1, U8Set{});
  for (const DfaTransition& t : dfa.states[0].transitions) {
    const DfaState& s = dfa.states[t.target];
    if (s.finalizers.any() || s.possible_future.any()) dfa.group_id_to_u8set[0].insert(t.byte);
  }
}

// {} and {0} over one group.
SingleGroupNaming unnamed_single_group() {
  SingleGroupNaming out{GroupSet(1), GroupSet(1)};
  out.group.insert(0);
  return out;
}

DFA finish(RawDfa raw, std::uint64_t groups) {
  const std::size_t n = raw.size();
  // Dead states (no group reachable, none accepted) lose their in-edges.
  {
    const std::vector<char> live = reaches_acceptance(
        n,
        [&](std::uint32_t q, const auto& f) {
          for (const ClassTransition& t : raw.row(q)) f(t.target);
        },
        [&](std::uint32_t q) { return raw.finalizers[q].any(); });
    // Rows shrink in place, front to back.
    std::uint32_t kept = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const std::uint32_t from = raw.offsets[q], to = raw.offsets[q + 1];
      raw.offsets[q] = kept;
      for (std::uint32_t k = from; k < to; ++k) {
        if (live[raw.items[k].target] != 0) raw.items[kept++] = raw.items[k];
      }
    }
    raw.offsets[n] = kept;
    raw.items.resize(kept);
  }
  std::size_t blocks = 0;
  const std::vector<std::uint32_t> block = internal::coarsest_partition(
      {raw.offsets, raw.items, raw.finalizers, raw.classes.classes.size()}, blocks);
  // Representatives: the first state of each block.
  std::vector<std::uint32_t> rep(blocks, NONE);
  for (std::size_t q = 0; q < n; ++q) {
    if (rep[block[q]] == NONE) rep[block[q]] = static_cast<std::uint32_t>(q);
  }
  // Breadth-first numbering from the start, bytes ascending.
  std::vector<std::uint32_t> number(blocks, NONE);
  std::vector<std::uint32_t> order;
  std::vector<std::vector<DfaTransition>> byte_rows;
  std::vector<ClassTransition> row;
  number[block[0]] = 0;
  order.push_back(block[0]);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t q = rep[order[i]];
    row.clear();
    for (const ClassTransition& t : raw.row(q)) row.push_back({t.byte_class, block[t.target]});
    std::vector<DfaTransition> bytes = expand_class_transitions(row, raw.classes);
    for (DfaTransition& t : bytes) {
      if (number[t.target] == NONE) {
        number[t.target] = static_cast<std::uint32_t>(order.size());
        order.push_back(t.target);
      }
      t.target = number[t.target];
    }
    byte_rows.push_back(std::move(bytes));
  }
  DFA dfa;
  dfa.states.resize(order.size());
  // Successors without repeats: a state's bytes mostly share a few targets,
  // and each repeat would be one more union in the futures' fixpoint.
  StateLinks succ;
  succ.offsets.reserve(order.size() + 1);
  succ.offsets.push_back(0);
  std::vector<GroupSet> fin(order.size());
  std::vector<std::uint32_t> listed_by(order.size(), NONE);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Each block is listed once, so its representative's set is taken once.
    fin[i] = std::move(raw.finalizers[rep[order[i]]]);
    for (const DfaTransition& t : byte_rows[i]) {
      if (listed_by[t.target] == i) continue;
      listed_by[t.target] = static_cast<std::uint32_t>(i);
      succ.items.push_back(t.target);
    }
    succ.offsets.push_back(static_cast<std::uint32_t>(succ.items.size()));
  }
  std::vector<GroupSet> pf = possible_futures(succ, fin, groups);
  for (std::size_t i = 0; i < order.size(); ++i) {
    dfa.states[i].transitions = std::move(byte_rows[i]);
    dfa.states[i].finalizers = std::move(fin[i]);
    dfa.states[i].possible_future = std::move(pf[i]);
  }
  set_group_start_bytes(dfa, groups);
  return dfa;
}

// Makes `f` group `group` of the NFA whose start is `start`.
void add_group(Nfa& nfa, std::uint32_t start, const Fragment& f, std::int32_t group) {
  nfa.eps(start, f.start);
  nfa.states[f.end].accept = group;
}

// The NFA of one expression alone: state 0 leads to its fragment, whose end
// accepts group 0.
Nfa expr_nfa(const Expr& expr) {
  Nfa nfa;
  NfaBuilder builder(nfa);
  const std::uint32_t start = nfa.add_state();
  add_group(nfa, start, builder.build(expr), 0);
  return nfa;
}

// A copy of `part` (built by `expr_nfa`) appended to `nfa` as a fragment:
// its state 0 is the fragment's start and its accepting state the end.
Fragment append_nfa(Nfa& nfa, const Nfa& part) {
  const auto base = static_cast<std::uint32_t>(nfa.states.size());
  std::uint32_t end = base;
  for (const NfaState& s : part.states) {
    const std::uint32_t id = nfa.add_state();
    NfaState& copy = nfa.states[id];
    copy.edges.reserve(s.edges.size());
    for (const NfaEdge& e : s.edges) copy.edges.push_back({nfa.set_id(part.sets[e.set_id]), e.target + base});
    copy.eps.reserve(s.eps.size());
    for (std::uint32_t t : s.eps) copy.eps.push_back(t + base);
    if (s.accept >= 0) end = id;
  }
  return {base, end};
}

// Where several groups are compiled together, a group whose NFA is large
// enters as its own minimal DFA: the language is the same, so the product
// and its minimal DFA do not change, but the product's subsets then hold at
// most a few DFA states per group instead of every NFA state of the group's
// closures, and the group's own construction never has more subsets than
// the product (each of them is the group's part of a product subset).
constexpr std::size_t GROUP_DFA_MIN_NFA_STATES = 256;

thread_local GroupDfaCache* current_group_dfas = nullptr;

std::optional<DFA> product_with_known_group(const SharedDfa& known, GroupDfaCache* cache, const Nfa& small,
                                           const std::function<void(GroupSet&)>& adjust_finalizers,
                                           const SingleGroupNaming* naming);
std::optional<DFA> product_of_small_with_known(const Nfa& small, const SharedDfa& known,
                                              const std::function<void(GroupSet&)>& adjust_finalizers,
                                              const SingleGroupNaming* naming);
std::shared_ptr<const DfaStateSignatures> state_signatures(const DFA& dfa);

// The DFA of a literal followed by more, from the cached DFA of the rest;
// none where it does not apply (compile.cpp, below).
std::optional<DFA> literal_headed_dfa(const Expr& expr, GroupDfaCache* cache);
// The same for a product of two such groups with one literal, from the
// cached product of their rests (compile.cpp, below).
// `second_known`: whether the second group enters the product as its DFA
// (else as its NFA).
std::optional<DFA> literal_headed_product(const Expr& first, const Expr& second, bool second_known,
                                          const std::function<void(GroupSet&)>& adjust_finalizers,
                                          GroupDfaCache* cache);

// A group as it enters a product: its minimal DFA, or its NFA when small.
struct GroupPart {
  SharedDfa dfa;
  Nfa nfa;
};

// The cache holds only groups whose NFA reached the threshold, so a group
// found there takes the DFA branch without its NFA being built (the costly
// part for a long exclusion list met in many products).
GroupPart resolve_group(const Expr& group, GroupDfaCache* cache) {
  GroupPart out;
  // The NFA alone for a small group, else the DFA.
  const auto build = [&]() -> SharedDfa {
    // A group taken that way has an NFA above the threshold.
    if (std::optional<DFA> dfa = literal_headed_dfa(group, cache)) return std::make_shared<const DFA>(std::move(*dfa));
    out.nfa = expr_nfa(group);
    if (out.nfa.states.size() < GROUP_DFA_MIN_NFA_STATES) return nullptr;
    SharedDfa dfa = std::make_shared<const DFA>(finish(Determinizer(out.nfa, 1).run(0), 1));
    out.nfa = Nfa{};
    return dfa;
  };
  if (!cache) {
    out.dfa = build();
    return out;
  }
  bool built = false;
  out.dfa = cache->find_or_build(group, build, &built);
  // A small group is not cached: each asker but the first makes its NFA.
  if (!out.dfa && !built) out.nfa = expr_nfa(group);
  return out;
}

// A literal's DFA as the subset construction and `finish` give it: the
// chain of its bytes (suffixes of distinct lengths are distinct states), the
// last state accepting and every earlier one able to. Literals (an object's
// keys) are most of a schema's terminals, and the chain needs none of the
// construction's tables. Up to this length the construction stays far below
// its limits, so taking the chain changes no outcome.
constexpr std::size_t LITERAL_CHAIN_MAX_BYTES = 4096;

DFA literal_dfa(const std::string& bytes, const SingleGroupNaming* naming) {
  const SingleGroupNaming plain = naming ? SingleGroupNaming{} : unnamed_single_group();
  const SingleGroupNaming& sets = naming ? *naming : plain;
  DFA out;
  out.states.resize(bytes.size() + 1);
  for (std::size_t i = 0; i < out.states.size(); ++i) {
    DfaState& s = out.states[i];
    if (i < bytes.size()) {
      s.transitions.push_back({static_cast<std::uint8_t>(bytes[i]), static_cast<std::uint32_t>(i + 1)});
      s.finalizers = sets.none;
      s.possible_future = sets.group;
    } else {
      s.finalizers = sets.group;
      s.possible_future = sets.none;
    }
  }
  set_single_group_start_bytes(out);
  return out;
}

// The group operations and the projection applied to the sets of a raw
// DFA of `groups` groups, before it is finished with `visible` of them.
void adjust_raw_finalizers(RawDfa& raw, const std::function<void(GroupSet&)>& adjust_finalizers, std::size_t visible,
                           std::size_t groups) {
  if (!adjust_finalizers && visible == groups) return;
  // The change is a function of the set alone, and the states' sets are
  // mostly a few values shared by copy: a set met lately takes the result
  // it had, shared, instead of a fresh truncated copy per state.
  constexpr std::size_t RECENT_SETS = 4;
  std::array<std::pair<GroupSet, GroupSet>, RECENT_SETS> recent;
  std::size_t recent_count = 0, next = 0;
  for (GroupSet& fin : raw.finalizers) {
    const auto end = recent.begin() + static_cast<std::ptrdiff_t>(recent_count);
    const auto same = std::find_if(recent.begin(), end, [&](const auto& r) { return r.first == fin; });
    if (same != end) {
      fin = same->second;
      continue;
    }
    GroupSet before = fin;
    if (adjust_finalizers) adjust_finalizers(fin);
    if (visible != groups) fin.truncate(visible);
    std::size_t slot = next;
    if (recent_count < RECENT_SETS) {
      slot = recent_count++;
    } else {
      next = (next + 1) % RECENT_SETS;
    }
    recent[slot] = {std::move(before), fin};
  }
}

DFA build_group_dfa(const std::vector<const Expr*>& groups,
                    const std::function<void(GroupSet&)>& adjust_finalizers, std::size_t visible,
                    const SingleGroupNaming* naming) {
  if (naming && visible != 1) internal_stop("a named lexer plan has one visible group");
  Nfa nfa;
  std::uint32_t start = 0;
  if (groups.size() == 1) {
    if (groups[0]->kind() == ExprKind::U8Seq && visible == 1 && !adjust_finalizers) {
      const std::string& bytes = groups[0]->as<Expr::U8Seq>()->bytes;
      if (bytes.size() <= LITERAL_CHAIN_MAX_BYTES) return literal_dfa(bytes, naming);
    }
    if (visible == 1 && !adjust_finalizers) {
      if (std::optional<DFA> out = literal_headed_dfa(*groups[0], current_group_dfas)) {
        if (naming) name_single_group(*out, *naming);
        return std::move(*out);
      }
    }
    nfa = expr_nfa(*groups[0]);
  } else {
    GroupDfaCache* cache = current_group_dfas;
    std::vector<GroupPart> resolved;
    // One visible group and a second one, one of a known DFA and the other
    // small: a key list minus an object's own keys, or any key minus the key
    // list. Both are resolved first, which changes no outcome, as the known
    // DFA enters the NFA below without passing its state limit and the
    // small group's NFA is appended without passing it either.
    if (groups.size() == 2 && visible == 1) {
      resolved.push_back(resolve_group(*groups[0], cache));
      if (resolved[0].dfa && resolved[0].dfa->state_count() + 3 < NFA_STATE_LIMIT) {
        resolved.push_back(resolve_group(*groups[1], cache));
        if (!resolved[1].dfa) {
          if (std::optional<DFA> out = product_with_known_group(resolved[0].dfa, cache, resolved[1].nfa, adjust_finalizers, naming)) {
            return std::move(*out);
          }
        }
        // Both groups are resolved as above, so a group that fails fails as
        // before; the product is taken only where it would not fail.
        if (std::optional<DFA> out =
                literal_headed_product(*groups[0], *groups[1], resolved[1].dfa != nullptr, adjust_finalizers, cache)) {
          if (naming) name_single_group(*out, *naming);
          return std::move(*out);
        }
      } else if (!resolved[0].dfa) {
        resolved.push_back(resolve_group(*groups[1], cache));
        if (resolved[1].dfa) {
          if (std::optional<DFA> out = product_of_small_with_known(resolved[0].nfa, resolved[1].dfa, adjust_finalizers, naming)) {
            return std::move(*out);
          }
        }
      }
    }
    NfaBuilder builder(nfa);
    start = nfa.add_state();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const GroupPart part = g < resolved.size() ? std::move(resolved[g]) : resolve_group(*groups[g], cache);
      add_group(nfa, start, part.dfa ? builder.embed_shared(part.dfa) : append_nfa(nfa, part.nfa), static_cast<std::int32_t>(g));
    }
  }
  RawDfa raw = Determinizer(nfa, groups.size()).run(start);
  adjust_raw_finalizers(raw, adjust_finalizers, visible, groups.size());
  DFA out = finish(std::move(raw), visible);
  if (naming) name_single_group(out, *naming);
  return out;
}

}  // namespace

// An entry and whether it is built, or being built by one asker while the
// others wait. A build that throws hands the entry back unbuilt.
struct GroupDfaCache::Slot {
  enum class State { Empty, Building, Done };
  std::mutex mutex;
  std::condition_variable done;
  State state = State::Empty;
  SharedDfa dfa;
  std::shared_ptr<const DfaStateSignatures> signatures;
  std::shared_ptr<const DfaEdgeLists> edges;
  std::uint32_t asks = 0;  // by `edge_lists`, under `mutex`

  // Runs `fill` unless another asker did or does; reports whether it ran.
  template <typename F>
  bool build_once(F&& fill) {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return state != State::Building; });
    if (state == State::Done) return false;
    state = State::Building;
    lock.unlock();
    try {
      fill();
    } catch (...) {
      lock.lock();
      state = State::Empty;
      done.notify_all();
      throw;
    }
    lock.lock();
    state = State::Done;
    done.notify_all();
    return true;
  }
};

std::uint64_t GroupDfaCache::dfa_hash(const SharedDfa& dfa) {
  {
    std::lock_guard<std::mutex> lock(dfa_hashes_mutex_);
    if (const auto it = dfa_hashes_.find(dfa.get()); it != dfa_hashes_.end()) return it->second.second;
  }
  // Taken outside the lock: two jobs that meet a new DFA at once both take
  // it, and agree.
  const std::uint64_t value = hash_lexer_dfa(*dfa);
  std::lock_guard<std::mutex> lock(dfa_hashes_mutex_);
  dfa_hashes_.try_emplace(dfa.get(), dfa, value);
  return value;
}

// The entry of `expr` in `slots` (a map of shared entries by expression),
// made empty when missing.
template <typename Map>
typename Map::mapped_type GroupDfaCache::entry_of(Map& slots, const Expr& expr) {
  // Hashed before the lock: the jobs of a build look their groups up at once.
  const std::function<std::uint64_t(const SharedDfa&)> known = [this](const SharedDfa& d) { return dfa_hash(d); };
  const internal::ExprHashView key{expr, static_cast<std::size_t>(internal::hash_lexer_expr_with(expr, known))};
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots.find(key);
  if (it == slots.end()) {
    it = slots.try_emplace(HashedExpr(expr, key.hash), std::make_shared<typename Map::mapped_type::element_type>()).first;
  }
  return it->second;
}

std::shared_ptr<GroupDfaCache::Slot> GroupDfaCache::slot_of(const Expr& group) {
  return entry_of(dfas_, group);
}

std::shared_ptr<GroupDfaCache::Slot> GroupDfaCache::slot_of(platform::FlatHashMap<const DFA*, std::shared_ptr<Slot>>& slots,
                                                          const SharedDfa& dfa) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, fresh] = slots.try_emplace(dfa.get(), nullptr);
  if (fresh) {
    it->second = std::make_shared<Slot>();
    it->second->dfa = dfa;
  }
  return it->second;
}

SharedDfa GroupDfaCache::find_or_build(const Expr& group, const std::function<SharedDfa()>& build, bool* built) {
  const std::shared_ptr<Slot> slot = slot_of(group);
  *built = slot->build_once([&] { slot->dfa = build(); });
  return slot->dfa;
}

std::shared_ptr<const DfaStateSignatures> GroupDfaCache::signatures(const SharedDfa& dfa) {
  const std::shared_ptr<Slot> slot = slot_of(signatures_, dfa);
  slot->build_once([&] { slot->signatures = state_signatures(*dfa); });
  return slot->signatures;
}

std::shared_ptr<const DfaEdgeLists> GroupDfaCache::edge_lists(const SharedDfa& dfa) {
  const std::shared_ptr<Slot> slot = slot_of(edge_lists_, dfa);
  // A DFA that enters one NFA only (most products' groups) is embedded in
  // place, at the cost of gathering it once; its second embedding gathers
  // the lists that every later one copies.
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->asks++ == 0) return nullptr;
  }
  slot->build_once([&] { slot->edges = std::make_shared<const DfaEdgeLists>(edge_lists_of(*dfa)); });
  return slot->edges;
}

namespace {

std::shared_ptr<const DfaEdgeLists> cached_edge_lists(const SharedDfa& dfa) {
  return current_group_dfas ? current_group_dfas->edge_lists(dfa) : nullptr;
}

}  // namespace

struct GroupDfaCache::TailSlot {
  Slot slot;  // slot.dfa: the minimal DFA of the tail, null where it is not taken
  std::uint64_t work = 0;        // its subset construction's work
  std::size_t raw_states = 0;    // and states
  std::size_t nfa_states = 0;    // its NFA's states
  ByteClassTable classes;        // the byte classes of that construction
  // The states of the DFA that accept nothing and step on one byte only,
  // by (byte << 32 | target): the chains before the tail look theirs up.
  platform::FlatHashMap<std::uint64_t, std::uint32_t> single_steps;
};

std::shared_ptr<GroupDfaCache::TailSlot> GroupDfaCache::tail_slot(const Expr& tail) {
  return entry_of(tails_, tail);
}

std::shared_ptr<GroupDfaCache::TailSlot> GroupDfaCache::tail_product_slot(const Expr& product, bool second_known) {
  return entry_of(tail_products_[second_known ? 1 : 0], product);
}

namespace {

// A tail below this size is compiled with its terminal as before: the
// shortcut pays for its copy and lookup only where the tail is large.
constexpr std::uint64_t TAIL_MIN_NODES = 64;
// The tail's own construction stops well inside the limits; the checks in
// `literal_headed_dfa` then bound the whole terminal's construction.
constexpr DeterminizeBudget TAIL_BUDGET{NFA_STATE_LIMIT / 2, SUBSET_WORK_LIMIT / 2};

// Keeps a tail's construction in `t`: its figures, its minimal DFA of one
// group and the index of its single-step states.
void keep_tail(GroupDfaCache::TailSlot& t, const Nfa& nfa, const Determinizer& determinizer, RawDfa raw,
               const std::function<void(GroupSet&)>* adjust_finalizers, std::size_t groups) {
  t.work = determinizer.work();
  t.raw_states = raw.size();
  t.nfa_states = nfa.states.size();
  t.classes = raw.classes;
  adjust_raw_finalizers(raw, adjust_finalizers ? *adjust_finalizers : nullptr, 1, groups);
  t.slot.dfa = std::make_shared<const DFA>(finish(std::move(raw), 1));
  const DFA& d = *t.slot.dfa;
  for (std::uint32_t q = 0; q < d.states.size(); ++q) {
    const DfaState& s = d.states[q];
    if (s.transitions.size() == 1 && !s.finalizers.any()) {
      t.single_steps.emplace((std::uint64_t{s.transitions[0].byte} << 32) | s.transitions[0].target, q);
    }
  }
}

void build_tail(GroupDfaCache::TailSlot& t, const Expr& tail) {
  // A tail that fails or passes its budget leaves the terminal to be
  // compiled whole, which then fails or not exactly as it would.
  try {
    const Nfa nfa = expr_nfa(tail);
    if (nfa.states.size() < GROUP_DFA_MIN_NFA_STATES) return;
    Determinizer determinizer(nfa, 1, TAIL_BUDGET);
    keep_tail(t, nfa, determinizer, determinizer.run(0), nullptr, 1);
  } catch (const BudgetSpent&) {
  } catch (const ConstraintError&) {
  }
}

// The rest of two terminals with one literal, X and Y, as the product
// X op Y, built as the product of the whole terminals is: X enters as its
// cached DFA, Y as its DFA `y` or, where that is null, as the NFA of
// `y_expr`, as the second terminal does; the operation is applied to the
// sets.
void build_tail_product(GroupDfaCache::TailSlot& t, const SharedDfa& x, const SharedDfa& y, const Expr& y_expr,
                        const std::function<void(GroupSet&)>& adjust_finalizers) {
  try {
    Nfa nfa;
    NfaBuilder builder(nfa);
    const std::uint32_t start = nfa.add_state();
    add_group(nfa, start, builder.embed_shared(x), 0);
    add_group(nfa, start, y ? builder.embed_shared(y) : append_nfa(nfa, expr_nfa(y_expr)), 1);
    Determinizer determinizer(nfa, 2, TAIL_BUDGET);
    keep_tail(t, nfa, determinizer, determinizer.run(start), &adjust_finalizers, 2);
  } catch (const BudgetSpent&) {
  } catch (const ConstraintError&) {
  }
}

// The byte classes of the tail's construction once the literal's bytes
// split them, as the whole terminal's construction has them: each byte of
// the literal becomes a class of its own.
std::size_t classes_with_bytes(const ByteClassTable& table, const std::string& bytes) {
  std::vector<std::uint32_t> taken(table.classes.size(), 0);
  std::array<bool, 256> seen{};
  for (const unsigned char b : bytes) {
    if (seen[b]) continue;
    seen[b] = true;
    ++taken[table.class_of[b]];
  }
  std::size_t out = 0;
  for (std::size_t c = 0; c < table.classes.size(); ++c) {
    out += taken[c] == 0 ? 1 : taken[c] + (taken[c] < table.classes[c].size() ? 1 : 0);
  }
  return out;
}

// A terminal's leading literals and what follows them, where the rest has
// at least `min_nodes` nodes.
struct LiteralHead {
  std::string lit;
  std::size_t heads = 0;  // the leading literal items
  Expr tail;
};

std::optional<LiteralHead> literal_head(const Expr& expr, std::uint64_t min_nodes) {
  const auto* seq = expr.as<Expr::Seq>();
  if (!seq) return std::nullopt;
  // Leading literals are one literal (an array's "[" before a string's quote).
  LiteralHead out;
  std::size_t& heads = out.heads;
  for (; heads < seq->items.size(); ++heads) {
    const auto* head = seq->items[heads].as<Expr::U8Seq>();
    if (!head) break;
    out.lit += head->bytes;
    if (out.lit.size() > LITERAL_CHAIN_MAX_BYTES) return std::nullopt;
  }
  if (out.lit.empty() || heads == seq->items.size()) return std::nullopt;
  std::uint64_t nodes = 0;
  for (std::size_t i = heads; i < seq->items.size() && nodes < min_nodes; ++i) nodes += expr_node_count(seq->items[i]);
  if (nodes < min_nodes) return std::nullopt;
  out.tail = Expr::seq(std::vector<Expr>(seq->items.begin() + static_cast<std::ptrdiff_t>(heads), seq->items.end()));
  return out;
}

// Whether the construction that has the subsets of `t`'s plus one per
// byte of `lit` stays within the limits: `extra_nfa_states` more NFA
// states than `t`'s, and chain rows of `sides` states each plus
// `extra_work` steps more work. Its classes split those of `t`: a class
// splits into at most `ratio` classes, so its work is at most `ratio`
// times `t`'s plus the chain's.
bool chain_fits(const GroupDfaCache::TailSlot& t, const std::string& lit, std::size_t extra_nfa_states,
                std::uint64_t sides, std::uint64_t extra_work) {
  constexpr std::size_t MARGIN = 64;
  const std::size_t k = lit.size();
  if (t.nfa_states + extra_nfa_states + MARGIN >= NFA_STATE_LIMIT || t.raw_states + k + MARGIN >= NFA_STATE_LIMIT) {
    return false;
  }
  const std::size_t classes = classes_with_bytes(t.classes, lit);
  const std::uint64_t ratio = classes - t.classes.classes.size() + 1;
  return (ratio + 1) * t.work + sides * k * (classes + 8) + extra_work + MARGIN <= SUBSET_WORK_LIMIT;
}

// The chain of `lit`'s bytes before the minimal DFA D of `t`, as `finish`
// numbers it; none where D's language is empty.
std::optional<DFA> chain_before(const std::string& lit, const GroupDfaCache::TailSlot& t) {
  const DFA& d = *t.slot.dfa;
  const std::size_t k = lit.size();
  const std::size_t n = d.states.size();
  // An empty tail language leaves nothing to chain to.
  if (n == 0 || d.has_epsilon_targets() || (!d.states[0].finalizers.any() && !d.states[0].possible_future.any())) {
    return std::nullopt;
  }
  // The chain's states from `first` on are states of D: `at` is the one
  // of chain position `first`.
  const platform::FlatHashMap<std::uint64_t, std::uint32_t>& single_steps = t.single_steps;
  std::size_t first = k;
  std::uint32_t at = 0;
  while (first > 0) {
    const auto it = single_steps.find((std::uint64_t{static_cast<unsigned char>(lit[first - 1])} << 32) | at);
    if (it == single_steps.end()) break;
    at = it->second;
    --first;
  }
  // States n .. n + first - 1 are the chain's own; breadth-first from the
  // start over ascending bytes, as `finish` numbers.
  const auto chain_target = [&](std::size_t i) -> std::uint32_t {
    return i + 1 < first ? static_cast<std::uint32_t>(n + i + 1) : at;
  };
  const std::uint32_t start = first > 0 ? static_cast<std::uint32_t>(n) : at;
  std::vector<std::uint32_t> number(n + first, NONE);
  std::vector<std::uint32_t> order;
  order.reserve(n + first);
  number[start] = 0;
  order.push_back(start);
  const SingleGroupNaming sets = unnamed_single_group();
  DFA out;
  out.states.reserve(n + first);
  const auto number_of = [&](std::uint32_t target) {
    if (number[target] == NONE) {
      number[target] = static_cast<std::uint32_t>(order.size());
      order.push_back(target);
    }
    return number[target];
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t q = order[i];
    DfaState s;
    if (q >= n) {
      const std::size_t pos = q - n;
      s.transitions.push_back({static_cast<std::uint8_t>(lit[pos]), number_of(chain_target(pos))});
      s.finalizers = sets.none;
      s.possible_future = sets.group;
    } else {
      const DfaState& from = d.states[q];
      s.transitions = from.transitions;
      for (DfaTransition& tr : s.transitions) tr.target = number_of(tr.target);
      s.finalizers = from.finalizers;
      s.possible_future = from.possible_future;
    }
    out.states.push_back(std::move(s));
  }
  set_group_start_bytes(out, 1);
  return out;
}

// `Seq([lits.., rest..])` whose leading literals spell a nonempty `lit`: its
// minimal DFA is the chain of lit's bytes before the minimal DFA D of
// `Seq([rest..])`, except
// that the chain's last states may have the language of states of D (a
// state of D that is not accepting and steps only on the literal's next
// byte, to the state that stands for the rest of the chain); those states
// are D's. So D is compiled once for every terminal with that tail, and each
// terminal costs a copy of D, numbered as `finish` numbers.
//
// The whole terminal's construction has the tail's subsets plus one per
// literal byte, the same closures, and classes that split the tail's (see
// `chain_fits`). Where that bound or the state counts come near a limit,
// the terminal is compiled whole, as before.
std::optional<DFA> literal_headed_dfa(const Expr& expr, GroupDfaCache* cache) {
  if (!cache) return std::nullopt;
  const std::optional<LiteralHead> head = literal_head(expr, TAIL_MIN_NODES);
  if (!head) return std::nullopt;
  const std::shared_ptr<GroupDfaCache::TailSlot> t = cache->tail_slot(head->tail);
  t->slot.build_once([&] { build_tail(*t, head->tail); });
  if (!t->slot.dfa) return std::nullopt;
  // Each literal adds its bytes and two states to the NFA, and a few
  // epsilon steps to the chain's closures.
  if (!chain_fits(*t, head->lit, head->lit.size() + 2 * head->heads, 1, 8 * head->heads)) return std::nullopt;
  return chain_before(head->lit, *t);
}

}  // namespace

GroupDfaCacheScope::GroupDfaCacheScope(GroupDfaCache* cache) : previous_(current_group_dfas) {
  current_group_dfas = cache;
}

GroupDfaCacheScope::~GroupDfaCacheScope() { current_group_dfas = previous_; }

std::vector<DfaTransition> expand_class_transitions(const std::vector<ClassTransition>& transitions,
                                                    const ByteClassTable& table) {
  std::size_t covered = 0;
  for (const ClassTransition& t : transitions) {
    if (t.byte_class >= table.classes.size()) {
      internal_stop("index out of bounds: byte class is out of range of the byte-class table");
    }
    covered += table.classes[t.byte_class].size();
  }
  std::vector<DfaTransition> out;
  out.reserve(covered);
  if (covered > 95) {
    std::array<std::uint32_t, 256> targets;
    targets.fill(DEAD_TARGET);
    for (const ClassTransition& t : transitions) {
      for (std::uint8_t b : table.classes[t.byte_class]) targets[b] = t.target;
    }
    for (unsigned b = 0; b < 256; ++b) {
      if (targets[b] != DEAD_TARGET) out.push_back({static_cast<std::uint8_t>(b), targets[b]});
    }
    return out;
  }
  for (const ClassTransition& t : transitions) {
    for (std::uint8_t b : table.classes[t.byte_class]) out.push_back({b, t.target});
  }
  // A stable insertion sort: at most 95 entries, mostly in order already
  // (classes are numbered by their smallest byte), and no buffer to allocate
  // as the library's stable sort does for every state.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const DfaTransition moving = out[i];
    std::size_t j = i;
    for (; j > 0 && out[j - 1].byte > moving.byte; --j) out[j] = out[j - 1];
    out[j] = moving;
  }
  return out;
}

DFA compile_expr_dfa(const Expr& expr) { return build_group_dfa({&expr}, nullptr, 1); }

namespace {

DFA compile_plan_with(GroupOpLowering plan, const SingleGroupNaming* naming) {
  std::vector<const Expr*> groups;
  groups.reserve(plan.exprs.size());
  for (const Expr& e : plan.exprs) groups.push_back(&e);
  const std::size_t visible = std::min(plan.visible_groups, plan.exprs.size());
  const bool has_ops = !plan.exclusions.empty() || !plan.intersections.empty();
  std::function<void(GroupSet&)> adjust;
  if (has_ops) {
    adjust = [&plan](GroupSet& fin) {
      // Decide every group against the unchanged set, then clear.
      std::vector<std::uint32_t> drop;
      for (const auto& [v, internals] : plan.exclusions) {
        for (std::uint32_t i : internals) {
          if (fin.contains(i)) {
            drop.push_back(v);
            break;
          }
        }
      }
      for (const auto& [v, internals] : plan.intersections) {
        for (std::uint32_t i : internals) {
          if (!fin.contains(i)) {
            drop.push_back(v);
            break;
          }
        }
      }
      for (std::uint32_t v : drop) fin.remove(v);
    };
  }
  return build_group_dfa(groups, adjust, visible, naming);
}

}  // namespace

void name_single_group(DFA& dfa, const SingleGroupNaming& naming) {
  for (DfaState& s : dfa.states) {
    s.finalizers = s.finalizers.any() ? naming.group : naming.none;
    s.possible_future = s.possible_future.any() ? naming.group : naming.none;
  }
}

DFA compile_plan(GroupOpLowering plan) { return compile_plan_with(std::move(plan), nullptr); }

DFA compile_plan_named(GroupOpLowering plan, const SingleGroupNaming& naming) {
  return compile_plan_with(std::move(plan), &naming);
}

namespace {

// The merges below take DFAs as compiled here: trimmed (every state reached
// from state 0 and able to reach acceptance, except a lone start state),
// minimized and numbered.

// Pairs of states (DEAD_TARGET for a missing side) numbered in the order
// they are met, at most `max_states` of them.
class StatePairIds {
 public:
  explicit StatePairIds(std::size_t max_states) : max_states_(max_states) {}

  // The pair's id; none when it is new and the limit is reached.
  std::optional<std::uint32_t> intern(std::uint32_t x, std::uint32_t y) {
    const std::uint64_t key = (std::uint64_t{x} << 32) | y;
    auto [it, fresh] = ids_.try_emplace(key, static_cast<std::uint32_t>(pairs_.size()));
    if (fresh) {
      if (pairs_.size() >= max_states_) {
        ids_.erase(it);
        return std::nullopt;
      }
      pairs_.push_back({x, y});
    }
    return it->second;
  }
  std::size_t size() const { return pairs_.size(); }
  std::pair<std::uint32_t, std::uint32_t> operator[](std::size_t i) const { return pairs_[i]; }

 private:
  std::size_t max_states_;
  platform::FlatHashMap<std::uint64_t, std::uint32_t> ids_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

}  // namespace

// States (or classes of pairs) found by their finalizer and transitions:
// a hash leads to the last entry added with it, then a chain through
// `next_`.
class DfaStateSignatures {
 public:
  // The first entry of `hash` for which `same(id)` holds.
  template <typename Same>
  std::optional<std::uint32_t> find(std::uint64_t hash, Same&& same) const {
    const auto it = heads_.find(hash);
    for (std::uint32_t c = it == heads_.end() ? NONE : it->second; c != NONE; c = next_[c]) {
      if (same(c)) return c;
    }
    return std::nullopt;
  }
  void reserve(std::size_t entries) {
    heads_.reserve(entries);
    next_.reserve(entries);
  }
  // Entries are added with ids 0, 1, ... in order.
  void add(std::uint64_t hash) {
    const auto id = static_cast<std::uint32_t>(next_.size());
    auto [it, fresh] = heads_.try_emplace(hash, id);
    next_.push_back(fresh ? NONE : it->second);
    it->second = id;
  }

 private:
  platform::FlatHashMap<std::uint64_t, std::uint32_t> heads_;
  std::vector<std::uint32_t> next_;
};

namespace {

// ---- a small group against a known DFA ----

// Calls `step(byte, ta, tb)` for every byte of either sorted row in
// ascending order, with the target of each row on it (NONE where it has
// none); stops, reporting false, where `step` does.
template <typename Step>
bool merge_rows(const std::vector<DfaTransition>& a, const std::vector<DfaTransition>& b, Step&& step) {
  for (std::size_t j = 0, k = 0; j < a.size() || k < b.size();) {
    const unsigned byte_a = j < a.size() ? a[j].byte : 256;
    const unsigned byte_b = k < b.size() ? b[k].byte : 256;
    const unsigned byte = std::min(byte_a, byte_b);
    const std::uint32_t ta = byte_a == byte ? a[j++].target : NONE;
    const std::uint32_t tb = byte_b == byte ? b[k++].target : NONE;
    if (!step(static_cast<std::uint8_t>(byte), ta, tb)) return false;
  }
  return true;
}


// Products of two groups of which the second dies after a few bytes (a
// finite language of few states) while the first lives on. The result is
// the DFA that the subset construction and `finish` give, built from the
// language alone:
// - once the second side is dead, a pair stands for the first side's state
//   alone (the finalizers keep group 0 alone and nothing without it), whose
//   class is a state of the first group's minimal DFA (`known`), and those
//   states are already minimal, trimmed and pairwise distinct;
// - the pairs met before that form an acyclic part (the second side is
//   finite), classified in post-order by their finalizer and transitions
//   to classes: equal to a known state, to an earlier class, dead, or new;
// - the classes are numbered breadth-first from the start by ascending
//   byte, as every compiled DFA is.
// Two shapes meet it: a visible group known as its minimal DFA (the shared
// key list of a schema's objects) against a small group (an object's own
// keys), and a small visible group (any key) against a known finite group
// (the key list itself), where the first side is the small group's own
// subset construction, mapped onto its minimal DFA.
// None where the shape does not hold or where the subset construction
// might have passed its limits: a bound on its states and work (each pair
// a kernel, each class of a kernel one closure) is checked against them, so
// the caller's construction stops where it would have.
constexpr std::size_t KNOWN_PRODUCT_PAIR_LIMIT = std::size_t{1} << 14;
constexpr DeterminizeBudget SMALL_GROUP_BUDGET{std::size_t{1} << 12, std::uint64_t{1} << 22};
constexpr std::uint32_t PAIR_TARGET = 0x80000000u;

// A class of pairs that is no known state; targets are class ids, the
// known states' ids first.
struct PairClass {
  bool accepts = false;
  bool future = false;
  std::vector<DfaTransition> transitions;
};

std::uint64_t class_signature_hash(bool accepts, const std::vector<DfaTransition>& transitions) {
  platform::MultiplicativeHasher h;
  h.add_word(accepts ? 1 : 0);
  for (const DfaTransition& t : transitions) h.add_word((std::uint64_t{t.byte} << 32) | t.target);
  return h.finish();
}

std::shared_ptr<const DfaStateSignatures> state_signatures(const DFA& dfa) {
  auto out = std::make_shared<DfaStateSignatures>();
  out->reserve(dfa.states.size());
  for (const DfaState& q : dfa.states) out->add(class_signature_hash(q.finalizers.any(), q.transitions));
  return out;
}

struct NfaCounts {
  std::uint64_t states = 0, edges = 0, eps = 0;
};

NfaCounts nfa_counts(const Nfa& nfa) {
  NfaCounts out;
  out.states = nfa.states.size();
  for (const NfaState& q : nfa.states) {
    out.edges += q.edges.size();
    out.eps += q.eps.size();
  }
  return out;
}

std::uint64_t widest_row(const DFA& dfa) {
  std::uint64_t out = 0;
  for (const DfaState& q : dfa.states) out = std::max<std::uint64_t>(out, q.transitions.size());
  return out;
}

// Whether the subset construction over the NFA of `known` embedded and
// `small` appended stays within its limits: its kernels are at most the
// known states and the pairs, and each kernel spends at most its members'
// edges over every byte class plus one closure per class.
bool subset_construction_fits(const DFA& known, const Nfa& small, std::size_t pairs) {
  constexpr std::uint64_t classes = 256;
  const NfaCounts c = nfa_counts(small);
  const std::uint64_t n = known.states.size();
  const std::uint64_t known_kernels = (4 + 2 * classes) * n + classes * known.transition_count();
  const std::uint64_t per_pair = 2 + classes * widest_row(known) + c.states + classes * c.edges +
                                 classes * (2 + c.states + c.eps);
  const std::uint64_t start = 2 * n + 2 + c.states + c.eps;
  const std::uint64_t work = known_kernels + pairs * per_pair + start;
  return n + pairs + 1 < NFA_STATE_LIMIT && work <= SUBSET_WORK_LIMIT;
}

// The same with the roles turned: `small` (the first group, of
// `small_kernels` kernels alone) appended and `known` (the second) embedded.
// The kernels are at most the pairs and the small group's own kernels, once
// the known side is dead; a kernel holds at most the small group's states,
// one known state and the known group's end.
bool small_first_construction_fits(const Nfa& small, std::size_t small_kernels, const DFA& known, std::size_t pairs) {
  constexpr std::uint64_t classes = 256;
  const NfaCounts c = nfa_counts(small);
  const std::uint64_t n = known.states.size();
  const std::uint64_t per_kernel =
      3 + c.states + classes * (c.edges + widest_row(known)) + classes * (3 + c.states + c.eps);
  const std::uint64_t start = 8 + c.states + c.eps;
  const std::uint64_t kernels = std::uint64_t{pairs} + small_kernels;
  return c.states + n + 3 < NFA_STATE_LIMIT && kernels + 1 < NFA_STATE_LIMIT &&
         kernels * per_kernel + start <= SUBSET_WORK_LIMIT;
}

// accepts[a][b]: whether the product accepts where group 0 does (a) and
// group 1 does (b); the product keeps group 0 alone.
struct ProductAccepts {
  bool table[2][2] = {};
};

ProductAccepts product_accepts(const std::function<void(GroupSet&)>& adjust_finalizers) {
  ProductAccepts out;
  for (const bool a : {false, true}) {
    for (const bool b : {false, true}) {
      GroupSet fin(2);
      if (a) fin.insert(0);
      if (b) fin.insert(1);
      if (adjust_finalizers) adjust_finalizers(fin);
      fin.truncate(1);
      out.table[a][b] = fin.any();
    }
  }
  return out;
}

// Whether `known` can stand for the first side alone: one group, no epsilon
// states, a language that is not empty, and the first group accepted by
// itself where the second is dead, and nothing without it.
bool known_first_side_holds(const DFA& known, const ProductAccepts& accepts) {
  const std::uint32_t n = known.state_count();
  if (accepts.table[0][0] || !accepts.table[1][0] || n == 0 || n >= PAIR_TARGET || known.group_count() != 1 ||
      known.has_epsilon_targets()) {
    return false;
  }
  return known.states[0].finalizers.any() || known.states[0].possible_future.any();
}

// lit.X op lit.Y is lit.(X op Y) for an operation that accepts nothing
// where neither group does: the product of the rests is built once per pair
// and operation, and each product of terminals with that pair chains its
// literal before it. The whole product's construction, each side entering
// as its DFA (the chain before the rest's), has the subsets of the rests'
// product plus one per literal byte, each of two single-step states, and
// classes that split the rests' (see `chain_fits`); where that comes near
// a limit, the product is built whole, as before.
std::optional<DFA> literal_headed_product(const Expr& first, const Expr& second, bool second_known,
                                          const std::function<void(GroupSet&)>& adjust_finalizers,
                                          GroupDfaCache* cache) {
  if (!cache) return std::nullopt;
  const ProductAccepts accepts = product_accepts(adjust_finalizers);
  const auto& table = accepts.table;
  if (table[0][0] || table[0][1] || table[1][0] == table[1][1]) return std::nullopt;
  const bool intersect = table[1][1];
  const std::optional<LiteralHead> x = literal_head(first, TAIL_MIN_NODES);
  if (!x) return std::nullopt;
  // A second side that enters as its NFA may be small: only its NFA is built.
  const std::optional<LiteralHead> y = literal_head(second, second_known ? TAIL_MIN_NODES : 0);
  if (!y || x->lit != y->lit) return std::nullopt;
  const std::shared_ptr<GroupDfaCache::TailSlot> tx = cache->tail_slot(x->tail);
  tx->slot.build_once([&] { build_tail(*tx, x->tail); });
  if (!tx->slot.dfa) return std::nullopt;
  SharedDfa y_dfa;
  if (second_known) {
    const std::shared_ptr<GroupDfaCache::TailSlot> ty = cache->tail_slot(y->tail);
    ty->slot.build_once([&] { build_tail(*ty, y->tail); });
    if (!ty->slot.dfa) return std::nullopt;
    y_dfa = ty->slot.dfa;
  }
  const Expr key = intersect ? Expr::intersect(x->tail, y->tail) : Expr::exclude(x->tail, y->tail);
  const std::shared_ptr<GroupDfaCache::TailSlot> t = cache->tail_product_slot(key, second_known);
  t->slot.build_once([&] { build_tail_product(*t, tx->slot.dfa, y_dfa, y->tail, adjust_finalizers); });
  if (!t->slot.dfa) return std::nullopt;
  // A side's DFA has at most its rest's states plus the chain's; a side's
  // NFA has the literals' states and a few epsilon steps more.
  const std::size_t nfa_heads = second_known ? 0 : y->heads;
  if (!chain_fits(*t, x->lit, 2 * x->lit.size() + 2 * nfa_heads, 2, 8 * nfa_heads)) return std::nullopt;
  return chain_before(x->lit, *t);
}

// The rows of a raw DFA over bytes.
std::vector<std::vector<DfaTransition>> byte_rows_of(const RawDfa& raw) {
  std::vector<std::vector<DfaTransition>> out(raw.size());
  std::vector<ClassTransition> row;
  for (std::uint32_t q = 0; q < raw.size(); ++q) {
    row.assign(raw.row(q).begin(), raw.row(q).end());
    out[q] = expand_class_transitions(row, raw.classes);
  }
  return out;
}

// `sides` gives the rows of both sides (`first_row(x)`, `second_row(y)`,
// targets of their own side), whether a state accepts (`first_accepts`,
// `second_accepts`), the known state of a first-side state alone
// (`first_class(x)`, NONE where it is dead), the bound on the caller's
// construction (`fits(pairs)`) and the index of the known states by content
// (`signatures()`).
template <typename Sides>
std::optional<DFA> product_until_second_dies(const DFA& known, const Sides& sides, const ProductAccepts& product,
                                             const SingleGroupNaming* naming) {
  const auto& accepts = product.table;
  const std::uint32_t n = known.state_count();
  const auto known_accepts = [&](std::uint32_t q) { return known.states[q].finalizers.any(); };
  // The pairs whose second side lives; a step that kills it goes to the
  // first side's state. Rows end to end, pair targets flagged.
  StatePairIds pairs(KNOWN_PRODUCT_PAIR_LIMIT);
  pairs.intern(0, 0);
  std::vector<std::uint32_t> offsets{0};
  std::vector<DfaTransition> items;
  static const std::vector<DfaTransition> none;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [x, y] = pairs[i];
    const std::vector<DfaTransition>& ta = x == NONE ? none : sides.first_row(x);
    const std::vector<DfaTransition>& tb = sides.second_row(y);
    const bool fits = merge_rows(ta, tb, [&](std::uint8_t byte, std::uint32_t tx, std::uint32_t ty) {
      std::uint32_t target = tx;
      if (ty != NONE) {
        const std::optional<std::uint32_t> id = pairs.intern(tx, ty);
        if (!id) return false;
        target = PAIR_TARGET | *id;
      }
      items.push_back({byte, target});
      return true;
    });
    if (!fits) return std::nullopt;
    offsets.push_back(static_cast<std::uint32_t>(items.size()));
  }
  if (!sides.fits(pairs.size())) return std::nullopt;
  // Post-order of the pairs; a cycle among them leaves the shape.
  std::vector<std::uint32_t> post;
  {
    std::vector<char> mark(pairs.size(), 0);  // 1 open, 2 done
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack = {{0, offsets[0]}};
    mark[0] = 1;
    while (!stack.empty()) {
      auto& [p, next] = stack.back();
      if (next == offsets[p + 1]) {
        mark[p] = 2;
        post.push_back(p);
        stack.pop_back();
        continue;
      }
      const std::uint32_t t = items[next++].target;
      if ((t & PAIR_TARGET) == 0) continue;
      const std::uint32_t q = t & ~PAIR_TARGET;
      if (mark[q] == 1) return std::nullopt;
      if (mark[q] == 0) {
        mark[q] = 1;
        stack.push_back({q, offsets[q]});
      }
    }
  }
  const std::shared_ptr<const DfaStateSignatures> signatures = sides.signatures();
  const DfaStateSignatures& known_signatures = *signatures;
  DfaStateSignatures fresh_signatures;
  std::vector<PairClass> fresh;
  const auto class_accepts = [&](std::uint32_t c) { return c < n ? known_accepts(c) : fresh[c - n].accepts; };
  const auto class_future = [&](std::uint32_t c) {
    return c < n ? known.states[c].possible_future.any() : fresh[c - n].future;
  };
  std::vector<std::uint32_t> class_of(pairs.size(), NONE);
  PairClass cls;
  for (const std::uint32_t p : post) {
    const auto [x, y] = pairs[p];
    cls.accepts = accepts[x != NONE && sides.first_accepts(x)][sides.second_accepts(y)];
    cls.future = false;
    cls.transitions.clear();
    bool all_known = true;
    for (std::uint32_t k = offsets[p]; k < offsets[p + 1]; ++k) {
      const std::uint32_t t = items[k].target;
      const std::uint32_t c = (t & PAIR_TARGET) != 0 ? class_of[t & ~PAIR_TARGET] : sides.first_class(t);
      if (c == NONE) continue;  // dead
      all_known = all_known && c < n;
      cls.future = cls.future || class_accepts(c) || class_future(c);
      cls.transitions.push_back({items[k].byte, c});
    }
    if (!cls.accepts && cls.transitions.empty()) continue;
    const std::uint64_t hash = class_signature_hash(cls.accepts, cls.transitions);
    if (all_known) {
      const std::optional<std::uint32_t> same = known_signatures.find(hash, [&](std::uint32_t q) {
        return known_accepts(q) == cls.accepts && known.states[q].transitions == cls.transitions;
      });
      if (same) {
        class_of[p] = *same;
        continue;
      }
    }
    const std::optional<std::uint32_t> same = fresh_signatures.find(hash, [&](std::uint32_t f) {
      return fresh[f].accepts == cls.accepts && fresh[f].transitions == cls.transitions;
    });
    if (same) {
      class_of[p] = n + *same;
      continue;
    }
    class_of[p] = n + static_cast<std::uint32_t>(fresh.size());
    fresh_signatures.add(hash);
    fresh.push_back(cls);
  }
  if (class_of[0] == NONE) return std::nullopt;
  const SingleGroupNaming plain = naming ? SingleGroupNaming{} : unnamed_single_group();
  const GroupSet& empty = naming ? naming->none : plain.none;
  const GroupSet& group = naming ? naming->group : plain.group;
  std::vector<std::uint32_t> number(n + fresh.size(), NONE);
  std::vector<std::uint32_t> order = {class_of[0]};
  number[class_of[0]] = 0;
  DFA out;
  out.states.reserve(number.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t c = order[i];
    // Made in place: a key list's product holds a thousand states or more.
    DfaState& state = out.states.emplace_back();
    state.transitions = c < n ? known.states[c].transitions : fresh[c - n].transitions;
    for (DfaTransition& t : state.transitions) {
      if (number[t.target] == NONE) {
        number[t.target] = static_cast<std::uint32_t>(order.size());
        order.push_back(t.target);
      }
      t.target = number[t.target];
    }
    state.finalizers = class_accepts(c) ? group : empty;
    state.possible_future = class_future(c) ? group : empty;
  }
  set_single_group_start_bytes(out);
  return out;
}

// The known DFA is the first group; the small group's raw subset
// construction is the second side.
struct KnownFirstSides {
  const SharedDfa& known;
  GroupDfaCache* cache;
  const Nfa& small;
  const RawDfa& raw;
  const std::vector<std::vector<DfaTransition>>& rows;

  const std::vector<DfaTransition>& first_row(std::uint32_t x) const { return known->states[x].transitions; }
  bool first_accepts(std::uint32_t x) const { return known->states[x].finalizers.any(); }
  std::uint32_t first_class(std::uint32_t x) const { return x; }
  const std::vector<DfaTransition>& second_row(std::uint32_t y) const { return rows[y]; }
  bool second_accepts(std::uint32_t y) const { return raw.finalizers[y].contains(0); }
  bool fits(std::size_t pairs) const { return subset_construction_fits(*known, small, pairs); }
  // The cache's index, built once per DFA.
  std::shared_ptr<const DfaStateSignatures> signatures() const {
    return cache ? cache->signatures(known) : state_signatures(*known);
  }
};

std::optional<DFA> product_with_known_group(const SharedDfa& known_dfa, GroupDfaCache* cache, const Nfa& small,
                                           const std::function<void(GroupSet&)>& adjust_finalizers,
                                           const SingleGroupNaming* naming) {
  const ProductAccepts accepts = product_accepts(adjust_finalizers);
  if (!known_first_side_holds(*known_dfa, accepts)) return std::nullopt;
  RawDfa raw;
  try {
    raw = Determinizer(small, 1, SMALL_GROUP_BUDGET).run(0);
  } catch (const BudgetSpent&) {
    return std::nullopt;
  }
  const std::vector<std::vector<DfaTransition>> rows = byte_rows_of(raw);
  return product_until_second_dies(*known_dfa, KnownFirstSides{known_dfa, cache, small, raw, rows}, accepts, naming);
}

// For each state of a raw DFA (its byte rows), the state of its minimal
// DFA `dfa` with the same language; NONE where it is dead. Both are
// deterministic, so walking them side by side from their starts pairs
// each live state with one state of `dfa`, and a dead state has only dead
// successors.
std::vector<std::uint32_t> minimal_states_of(const std::vector<std::vector<DfaTransition>>& rows, const DFA& dfa) {
  std::vector<std::uint32_t> out(rows.size(), NONE);
  std::vector<std::uint32_t> stack = {0};
  out[0] = 0;
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    merge_rows(rows[x], dfa.states[out[x]].transitions, [&](std::uint8_t, std::uint32_t tx, std::uint32_t td) {
      if (tx != NONE && td != NONE && out[tx] == NONE) {
        out[tx] = td;
        stack.push_back(tx);
      }
      return true;
    });
  }
  return out;
}

// The small group's raw subset construction is the first side, its
// minimal DFA the known states; the known DFA is the second group.
struct SmallFirstSides {
  const DFA& minimal;
  const Nfa& small;
  const RawDfa& raw;
  const std::vector<std::vector<DfaTransition>>& rows;
  const std::vector<std::uint32_t>& classes;
  const DFA& known;

  const std::vector<DfaTransition>& first_row(std::uint32_t x) const { return rows[x]; }
  bool first_accepts(std::uint32_t x) const { return raw.finalizers[x].contains(0); }
  std::uint32_t first_class(std::uint32_t x) const { return classes[x]; }
  const std::vector<DfaTransition>& second_row(std::uint32_t y) const { return known.states[y].transitions; }
  bool second_accepts(std::uint32_t y) const { return known.states[y].finalizers.any(); }
  bool fits(std::size_t pairs) const { return small_first_construction_fits(small, raw.size(), known, pairs); }
  std::shared_ptr<const DfaStateSignatures> signatures() const { return state_signatures(minimal); }
};

std::optional<DFA> product_of_small_with_known(const Nfa& small, const SharedDfa& known_dfa,
                                              const std::function<void(GroupSet&)>& adjust_finalizers,
                                              const SingleGroupNaming* naming) {
  const DFA& known = *known_dfa;
  if (known.state_count() == 0 || known.state_count() >= PAIR_TARGET || known.group_count() != 1 ||
      known.has_epsilon_targets()) {
    return std::nullopt;
  }
  const ProductAccepts accepts = product_accepts(adjust_finalizers);
  RawDfa raw;
  try {
    raw = Determinizer(small, 1, SMALL_GROUP_BUDGET).run(0);
  } catch (const BudgetSpent&) {
    return std::nullopt;
  }
  const DFA minimal = finish(raw, 1);
  if (!known_first_side_holds(minimal, accepts)) return std::nullopt;
  const std::vector<std::vector<DfaTransition>> rows = byte_rows_of(raw);
  const std::vector<std::uint32_t> classes = minimal_states_of(rows, minimal);
  return product_until_second_dies(minimal, SmallFirstSides{minimal, small, raw, rows, classes, known}, accepts,
                                   naming);
}

bool lone_dead_state(const DFA& d) {
  return d.states.size() == 1 && d.states[0].transitions.empty() && !d.states[0].finalizers.any();
}

// The groups `d` can accept: every state is reached from state 0.
GroupSet accepted_groups(const DFA& d) {
  GroupSet out = d.states[0].finalizers;
  out.union_with(d.states[0].possible_future);
  return out;
}

bool share_a_group(const GroupSet& x, const GroupSet& y) {
  ds::BitSet scratch;
  return x.intersects(y.bits(scratch));
}

// Beside a lone dead state the product is `d` itself once minimized, but
// its reachable pairs, which the size limit counts, are d's states and,
// when some transition re-enters state 0, the pair of state 0 without the
// dead state.
bool fits_beside_lone_dead_state(const DFA& d, std::size_t max_states) {
  bool reenters_start = false;
  for (const DfaState& s : d.states) {
    for (const DfaTransition& t : s.transitions) reenters_start = reenters_start || t.target == 0;
  }
  return d.states.size() + (reenters_start ? 1 : 0) <= max_states;
}

// Over disjoint groups the reachable pairs of two minimal DFAs are already
// minimal: pairs that differ in one side differ in the groups of that side
// after some string (a state that can still accept differs from a missing
// one too). So no refinement is needed, pairs met breadth-first in
// ascending byte order are the numbering that the refinement path gives,
// and a pair's possible future is the union of its sides' futures. Each
// state's transitions are one merge of its sides' sorted transitions.
std::optional<DFA> product_over_disjoint_groups(const DFA& a, const DFA& b, std::size_t max_states) {
  const std::uint64_t groups = a.group_count();
  DFA out;
  StatePairIds pairs(max_states);
  pairs.intern(0, 0);
  static const std::vector<DfaTransition> none;
  std::vector<DfaTransition> row;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [x, y] = pairs[i];
    const std::vector<DfaTransition>& ta = x == NONE ? none : a.states[x].transitions;
    const std::vector<DfaTransition>& tb = y == NONE ? none : b.states[y].transitions;
    row.clear();
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t last_id = 0;
    const bool fits = merge_rows(ta, tb, [&](std::uint8_t byte, std::uint32_t tx, std::uint32_t ty) {
      const std::uint64_t key = (std::uint64_t{tx} << 32) | ty;
      if (key != last_key) {
        const std::optional<std::uint32_t> target = pairs.intern(tx, ty);
        if (!target) return false;
        last_key = key;
        last_id = *target;
      }
      row.push_back({byte, last_id});
      return true;
    });
    if (!fits) return std::nullopt;
    DfaState& s = out.states.emplace_back();
    s.transitions = row;
    s.finalizers = GroupSet(groups);
    s.possible_future = GroupSet(groups);
    if (x != NONE) {
      s.finalizers.union_with(a.states[x].finalizers);
      s.possible_future.union_with(a.states[x].possible_future);
    }
    if (y != NONE) {
      s.finalizers.union_with(b.states[y].finalizers);
      s.possible_future.union_with(b.states[y].possible_future);
    }
  }
  set_group_start_bytes(out, groups);
  return out;
}

}  // namespace

std::optional<DFA> merge_lexer_dfas(const DFA& a, const DFA& b, std::size_t max_states) {
  if (a.group_count() != b.group_count()) internal_stop("merged lexer DFAs must have the same group count");
  if (a.has_epsilon_targets() || b.has_epsilon_targets()) internal_stop("merged lexer DFAs must be deterministic");
  if (a.states.empty()) return b;
  if (b.states.empty()) return a;
  // Not even the start pair fits.
  if (max_states == 0) return std::nullopt;
  const std::uint64_t groups = a.group_count();
  if (lone_dead_state(b)) return fits_beside_lone_dead_state(a, max_states) ? std::optional<DFA>(a) : std::nullopt;
  if (lone_dead_state(a)) return fits_beside_lone_dead_state(b, max_states) ? std::optional<DFA>(b) : std::nullopt;
  if (!share_a_group(accepted_groups(a), accepted_groups(b))) return product_over_disjoint_groups(a, b, max_states);
  // Byte classes: bytes that every state of both DFAs sends to one target.
  std::vector<U8Set> sets;
  for (const DFA* d : {&a, &b}) {
    for (const DfaState& s : d->states) {
      std::vector<std::pair<std::uint32_t, U8Set>> by_target;
      for (const DfaTransition& t : s.transitions) {
        auto it = std::find_if(by_target.begin(), by_target.end(), [&](const auto& p) { return p.first == t.target; });
        if (it == by_target.end()) {
          by_target.push_back({t.target, U8Set{}});
          it = by_target.end() - 1;
        }
        it->second.insert(t.byte);
      }
      for (auto& [target, set] : by_target) sets.push_back(set);
    }
  }
  std::sort(sets.begin(), sets.end(), [](const U8Set& x, const U8Set& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi;
  });
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  RawDfa raw;
  raw.classes = byte_classes(sets);
  StatePairIds pairs(max_states);
  const auto intern = [&](std::uint32_t x, std::uint32_t y) -> std::optional<std::uint32_t> {
    const std::size_t before = pairs.size();
    const std::optional<std::uint32_t> id = pairs.intern(x, y);
    if (id && pairs.size() > before) {
      GroupSet fin(groups);
      if (x != NONE) fin.union_with(a.states[x].finalizers);
      if (y != NONE) fin.union_with(b.states[y].finalizers);
      raw.finalizers.push_back(std::move(fin));
    }
    return id;
  };
  intern(0, 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [x, y] = pairs[i];
    for (std::size_t c = 0; c < raw.classes.classes.size(); ++c) {
      const std::uint8_t rep = raw.classes.classes[c][0];
      const std::uint32_t tx = x == NONE ? NONE : a.states[x].target_on(rep);
      const std::uint32_t ty = y == NONE ? NONE : b.states[y].target_on(rep);
      if (tx == NONE && ty == NONE) continue;
      const std::optional<std::uint32_t> target = intern(tx, ty);
      if (!target) return std::nullopt;
      raw.items.push_back({static_cast<std::uint8_t>(c), *target});
    }
    raw.end_row();
  }
  return finish(std::move(raw), groups);
}

namespace {

bool prefix_free(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0 || dfa.states[0].finalizers.any()) return false;
  const std::vector<char> marked = reaches_acceptance(
      n,
      [&](std::uint32_t q, const auto& f) {
        for (const DfaTransition& t : dfa.states[q].transitions) f(t.target);
      },
      [&](std::uint32_t q) { return dfa.states[q].finalizers.any(); });
  for (std::uint32_t q = 0; q < n; ++q) {
    if (!dfa.states[q].finalizers.any()) continue;
    for (const DfaTransition& t : dfa.states[q].transitions) {
      if (marked[t.target]) return false;
    }
  }
  return true;
}

RepeatOperand repeat_operand(const Expr& operand, bool long_bounded) {
  RepeatOperand out{expr_nfa(operand), std::nullopt};
  const std::size_t nfa_states = out.nfa.states.size();
  if (!long_bounded && nfa_states < REPEAT_COPY_DFA_MIN_NFA_STATES) return out;
  DFA dfa = finish(Determinizer(out.nfa, 1).run(0), 1);
  if (dfa.states.size() <= nfa_states || (long_bounded && prefix_free(dfa))) out.dfa = std::move(dfa);
  return out;
}

}  // namespace

std::optional<DFA> compile_prefix_free_dfa(const Expr& expr) {
  DFA dfa = compile_expr_dfa(expr);
  if (!prefix_free(dfa)) return std::nullopt;
  return dfa;
}

}  // namespace quarvel::automata::lexer

