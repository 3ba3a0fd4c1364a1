// The expression compiler: lexer expressions to byte NFAs, subset
// construction over byte classes, exact finalizer and possible-future sets,
// minimization, deterministic numbering (state 0 = start, then breadth-first
// order of first discovery by ascending byte).
//
// `compile_plan` builds one product DFA in which group g accepts exactly the
// strings of entry g of a `GroupOpLowering`, applies the top-level exclusions
// and intersections at state level and projects the internal groups away.
// Callers: the lexer build, the nested group-op lowering, the common-atom
// automaton and the shared-subexpression jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"
#include "automata/lexer/internal/expr_hash.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::automata::lexer {

// For each byte-class index the bytes of that class, ascending.
struct ByteClassTable {
  std::vector<std::vector<std::uint8_t>> classes;
  // class_of[b]: the class index of byte b.
  std::uint8_t class_of[256] = {};
};

// The coarsest partition of the bytes that no set splits, classes numbered
// in order of their smallest byte (one class of all bytes for no sets).
ByteClassTable byte_classes(const std::vector<U8Set>& sets);

struct ProfileLabel {
  std::string name;
  const char* origin = "visible";  // "visible", "internal_exclusion", "internal_intersection"
  bool shared = false;
};

struct GroupOpLowering {
  std::vector<Expr> exprs;
  std::optional<std::vector<ProfileLabel>> profile_labels;
  std::map<std::uint32_t, std::set<std::uint32_t>> exclusions;
  std::map<std::uint32_t, std::set<std::uint32_t>> intersections;
  std::size_t visible_groups = 0;
};

// The DFA of one expression without group operations, as group 0.
DFA compile_expr_dfa(const Expr& expr);
DFA compile_plan(GroupOpLowering plan);

// The sets that a plan of one visible group takes in place of {} and {0}
// (a set of one id) in every state: a lexer build names each partition's
// group by its terminal id as the states are made, instead of making each
// set twice. Only the sets change: states, transitions and
// `group_id_to_u8set` (one entry) are those of `compile_plan(plan)`.
struct SingleGroupNaming {
  GroupSet none;
  GroupSet group;
};
// `compile_plan(plan)` with its sets named so; stops (internal error) when
// the plan has other than one visible group.
DFA compile_plan_named(GroupOpLowering plan, const SingleGroupNaming& naming);
// Renames the sets of a DFA of one group, each empty or that group under
// any name (a named DFA of another partition with the same expression).
void name_single_group(DFA& dfa, const SingleGroupNaming& naming);
// The DFA of `expr` when its language is prefix-free and excludes "".
std::optional<DFA> compile_prefix_free_dfa(const Expr& expr);

// The product of two deterministic DFAs over the same groups: group g
// accepts where either accepts it; trimmed, minimized and numbered like
// every compiled DFA. None when the product needs more than `max_states`
// states before minimization.
std::optional<DFA> merge_lexer_dfas(const DFA& a, const DFA& b, std::size_t max_states);

// The states of a DFA found by their content (compile.cpp).
class DfaStateSignatures;
// A DFA's states as NFA edges, its bytes gathered by target (compile.cpp).
struct DfaEdgeLists;

// The DFAs of the large groups that products compiled alone (see
// `compile_plan`), shared by the compiles of one lexer build on any thread:
// a group met again in another product enters it without being compiled
// again. The DFAs are minimal, so which compile made one does not matter.
//
// Each group and each index is built once even when many jobs ask at once
// (the partitions of a key-heavy schema all start with the same key list):
// the first asker builds it, the others wait for it instead of building
// their own copy. A build only ever asks for groups strictly inside its
// own, so no two builds wait on each other.
class GroupDfaCache {
 public:
  // The group's DFA: the cached one, else what `build` returns, run once
  // per group (a `build` that throws leaves the next asker to run it).
  // `build` returns null for a group that is not cached; every later asker
  // then gets null too. `*built` tells whether this call ran `build`.
  SharedDfa find_or_build(const Expr& group, const std::function<SharedDfa()>& build, bool* built);
  // The content index of the states of `dfa`, built on first demand: the
  // products of a small group with a known DFA look its states up. Keyed by
  // address, so the entry holds the DFA too.
  std::shared_ptr<const DfaStateSignatures> signatures(const SharedDfa& dfa);
  // The edges that embedding `dfa` in an NFA makes, gathered on the second
  // demand (none on the first): a schema's shared key list and its
  // patterns enter the NFAs of dozens of groups, and gathering each state's
  // bytes by target is most of an embedding. Keyed by address, so the entry
  // holds the DFA too.
  std::shared_ptr<const DfaEdgeLists> edge_lists(const SharedDfa& dfa);

  // One entry, built once (compile.cpp).
  struct Slot;
  // What follows a terminal's leading literal, compiled once for every
  // terminal that ends so (each key of an object before one value schema),
  // with the figures that show the whole terminal's construction within its
  // limits (compile.cpp).
  struct TailSlot;
  std::shared_ptr<TailSlot> tail_slot(const Expr& tail);
  // The same for the product of two such rests under one group operation,
  // keyed by that operation of the two (an `Intersect` or an `Exclude`) and
  // by whether the second rest enters as its DFA or its NFA; kept apart
  // from the rests, whose figures are those of their own NFAs.
  std::shared_ptr<TailSlot> tail_product_slot(const Expr& product, bool second_known);

 private:
  std::shared_ptr<Slot> slot_of(const Expr& group);
  std::shared_ptr<Slot> slot_of(platform::FlatHashMap<const DFA*, std::shared_ptr<Slot>>& slots, const SharedDfa& dfa);

  // The maps below are looked up by `hash_lexer_expr` taken with the DFA
  // hashes kept here; they keep copies with their hashes.
  template <typename Map>
  typename Map::mapped_type entry_of(Map& slots, const Expr& expr);
  // The content hash of a DFA that groups hold, taken once: the nested
  // operations of a schema's terminals are compiled once each, and their
  // DFAs recur in the groups of many partitions. Keyed by address, so the
  // entry holds the DFA too.
  std::uint64_t dfa_hash(const SharedDfa& dfa);

  std::mutex mutex_;
  platform::FlatHashMap<HashedExpr, std::shared_ptr<Slot>, internal::ExprHashViewHash, internal::ExprHashViewEq> dfas_;
  platform::FlatHashMap<HashedExpr, std::shared_ptr<TailSlot>, internal::ExprHashViewHash, internal::ExprHashViewEq> tails_;
  platform::FlatHashMap<HashedExpr, std::shared_ptr<TailSlot>, internal::ExprHashViewHash, internal::ExprHashViewEq> tail_products_[2];
  std::mutex dfa_hashes_mutex_;
  platform::FlatHashMap<const DFA*, std::pair<SharedDfa, std::uint64_t>> dfa_hashes_;
  platform::FlatHashMap<const DFA*, std::shared_ptr<Slot>> signatures_;
  platform::FlatHashMap<const DFA*, std::shared_ptr<Slot>> edge_lists_;
};

// While it lives, the compiles of this thread use `cache` (nullptr: none).
class GroupDfaCacheScope {
 public:
  explicit GroupDfaCacheScope(GroupDfaCache* cache);
  ~GroupDfaCacheScope();
  GroupDfaCacheScope(const GroupDfaCacheScope&) = delete;
  GroupDfaCacheScope& operator=(const GroupDfaCacheScope&) = delete;

 private:
  GroupDfaCache* previous_;
};

struct ClassTransition {
  std::uint8_t byte_class = 0;
  std::uint32_t target = 0;
};
std::vector<DfaTransition> expand_class_transitions(const std::vector<ClassTransition>& transitions,
                                                    const ByteClassTable& table);

}  // namespace quarvel::automata::lexer
