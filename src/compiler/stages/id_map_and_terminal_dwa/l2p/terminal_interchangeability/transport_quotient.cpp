#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_quotient.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;
using Table = std::vector<std::uint32_t>;
using Overrides = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A state outside the ordinary quotient is a class of its own, above every
// real class id.
struct OrdinaryClasses {
  std::span<const std::uint32_t> classes;
  std::uint64_t operator()(std::uint32_t state) const {
    if (state < classes.size() && classes[state] != NO_CLASS) return classes[state];
    return (std::uint64_t{1} << 32) + state;
  }
};

using Signature = absl::InlinedVector<std::uint64_t, 8>;

struct SignatureHash {
  std::size_t operator()(const Signature& signature) const {
    platform::MultiplicativeHasher h;
    for (const std::uint64_t word : signature) h.add_word(word);
    h.add_word(signature.size());
    return platform::fold_for_table(h.finish());
  }
};

// Ids 0, 1, 2, ... in the order signatures first appear.
class SignatureIds {
 public:
  std::uint32_t intern(const Signature& signature) {
    if (const auto found = ids_.find(signature); found != ids_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(ids_.size());
    ids_.try_emplace(signature, id);
    return id;
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(ids_.size()); }

 private:
  platform::FlatHashMap<Signature, std::uint32_t, SignatureHash> ids_;
};

const Table& table_of(const CoordinateTable& table) {
  static const Table empty;
  return table ? *table : empty;
}
const Overrides& overrides_of(const CoordinateOverrides& overrides) {
  static const Overrides empty;
  return overrides ? *overrides : empty;
}

std::uint32_t override_of(const Overrides& overrides, std::uint32_t value) {
  const auto it = std::lower_bound(overrides.begin(), overrides.end(), value,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  return it != overrides.end() && it->first == value ? it->second : value;
}

// The non-composition parts of a map in the order they apply (innermost
// first); rounds compose into long chains, so no recursion.
using MapParts = absl::InlinedVector<const ScannerCoordinateMap*, 4>;
void flatten_scanner_coordinate_map(const ScannerCoordinateMap& map, MapParts& out) {
  absl::InlinedVector<const ScannerCoordinateMap*, 8> pending{&map};
  while (!pending.empty()) {
    const ScannerCoordinateMap* part = pending.back();
    pending.pop_back();
    if (const auto* composed = std::get_if<ComposedCoordinates>(&part->kind)) {
      pending.push_back(composed->outer.get());
      pending.push_back(composed->inner.get());
    } else {
      out.push_back(part);
    }
  }
}

std::uint32_t apply_parts(std::span<const ScannerCoordinateMap* const> parts, std::uint32_t state) {
  for (const ScannerCoordinateMap* part : parts) state = map_scanner_coordinate(*part, state);
  return state;
}

// The source quotient of an innermost map: its class table and the raw
// state that represents each class; a table form has none, every raw state
// being a class of its own.
struct SourceQuotient {
  const Table* class_of = nullptr;
  const Table* representatives = nullptr;
  std::uint64_t count = 0;

  std::uint32_t representative(std::uint32_t x) const { return class_of ? ti_at(*representatives, x) : x; }
  std::uint32_t class_of_state(std::uint32_t s) const { return class_of ? ti_at(*class_of, s) : s; }
};

SourceQuotient source_quotient_of(const ScannerCoordinateMap& innermost) {
  if (const auto* direct = std::get_if<DirectCoordinates>(&innermost.kind)) {
    return {nullptr, nullptr, table_of(direct->table).size()};
  }
  if (const auto* q = std::get_if<QuotientCoordinates>(&innermost.kind)) {
    return {&table_of(q->class_of), &table_of(q->class_output), table_of(q->class_output).size()};
  }
  const auto& chain = std::get<QuotientChainCoordinates>(innermost.kind);
  return {&table_of(chain.class_of), &table_of(chain.class_output), table_of(chain.class_output).size()};
}

enum class GroupPath : std::uint8_t { trivial, macro, sparse, table, generic };

struct TransportGroup {
  std::vector<std::uint32_t> modes;
  std::vector<std::uint32_t> class_ids;
  const Table* source_key = nullptr;  // none: innermost table forms
  std::uint32_t first_mode = 0;
  GroupPath path = GroupPath::generic;
};

struct TransportInputs {
  const std::vector<TransportMode>& modes;
  std::vector<MapParts> parts;  // per mode
  OrdinaryClasses class0;
};

std::vector<TransportGroup> group_modes_by_source_quotient(TransportInputs& in) {
  const std::uint64_t states = in.class0.classes.size();
  std::vector<TransportGroup> groups;
  platform::FlatHashMap<std::uintptr_t, std::uint32_t, platform::MultiplicativeHash> group_of_key;
  in.parts.resize(in.modes.size());
  for (std::uint32_t m = 1; m < in.modes.size(); ++m) {
    ti_check_equal(scanner_coordinate_domain(in.modes[m].map), states,
                   "transport mode state domain must match ordinary state quotient");
    flatten_scanner_coordinate_map(in.modes[m].map, in.parts[m]);
    const Table* key = source_quotient_of(*in.parts[m].front()).class_of;
    const auto [slot, fresh] =
        group_of_key.try_emplace(reinterpret_cast<std::uintptr_t>(key), static_cast<std::uint32_t>(groups.size()));
    if (fresh) groups.push_back(TransportGroup{{}, {}, key, m});
    groups[slot->second].modes.push_back(m);
  }
  return groups;
}

// Quotient modes without overrides send every state to its source class's
// representative, which lies in the state's own ordinary class.
bool refines_nothing(const TransportGroup& group, const TransportInputs& in) {
  return std::all_of(group.modes.begin(), group.modes.end(), [&](std::uint32_t m) {
    const auto* q = std::get_if<QuotientCoordinates>(&in.modes[m].map.kind);
    return q != nullptr && overrides_of(q->overrides).empty();
  });
}

// The first mode's two-level form when every mode of the group is one over
// the same target and target-representative tables.
const QuotientChainCoordinates* shared_macro_target(const TransportGroup& group, const TransportInputs& in) {
  const auto* first = std::get_if<QuotientChainCoordinates>(&in.modes[group.first_mode].map.kind);
  if (first == nullptr) return nullptr;
  for (const std::uint32_t m : group.modes) {
    const auto* chain = std::get_if<QuotientChainCoordinates>(&in.modes[m].map.kind);
    if (chain == nullptr || chain->class_step.get() != first->class_step.get() ||
        chain->step_output.get() != first->step_output.get()) {
      return nullptr;
    }
  }
  return first;
}

void macro_target_signature(std::uint32_t target_class, std::span<const Overrides* const> overrides,
                            std::span<const std::uint64_t> target_values, Signature& out) {
  out.clear();
  for (const Overrides* list : overrides) out.push_back(ti_at(target_values, override_of(*list, target_class)));
}

std::vector<std::uint32_t> macro_group_class_ids(const Table& target, std::span<const std::uint32_t> target_ids) {
  std::vector<std::uint32_t> ids;
  ids.reserve(target.size());
  for (const std::uint32_t j : target) ids.push_back(ti_at(target_ids, j));
  return ids;
}

// Every mode reads a source class through the shared target table, so the
// transport class of a target class is the list of what each mode's
// override makes of it.
void macro_class_ids(TransportGroup& group, const QuotientChainCoordinates& chain, const SourceQuotient& source,
                     const TransportInputs& in, TransportQuotientFigures& figures) {
  const Table& target = table_of(chain.class_step);
  const Table& target_representatives = table_of(chain.step_output);
  ti_check_equal(target.size(), source.count, "macro transport target table must cover every source class");
  std::vector<std::uint64_t> target_values;
  target_values.reserve(target_representatives.size());
  for (const std::uint32_t state : target_representatives) target_values.push_back(in.class0(state));
  std::vector<const Overrides*> overrides;
  for (const std::uint32_t m : group.modes) {
    overrides.push_back(&overrides_of(std::get<QuotientChainCoordinates>(in.modes[m].map.kind).overrides));
  }
  SignatureIds ids;
  Signature signature;
  std::vector<std::uint32_t> target_ids(target_values.size());
  for (std::uint32_t j = 0; j < target_values.size(); ++j) {
    macro_target_signature(j, overrides, target_values, signature);
    target_ids[j] = ids.intern(signature);
  }
  group.class_ids = macro_group_class_ids(target, target_ids);
  ++figures.macro_transport_groups;
  figures.source_class_mode_evaluations += group.modes.size() * target_values.size();
}

void generic_class_ids(TransportGroup& group, const SourceQuotient& source, const TransportInputs& in,
                       TransportQuotientFigures& figures) {
  SignatureIds ids;
  Signature signature;
  group.class_ids.assign(source.count, 0);
  for (std::uint32_t x = 0; x < source.count; ++x) {
    const std::uint32_t representative = source.representative(x);
    signature.clear();
    for (const std::uint32_t m : group.modes) signature.push_back(in.class0(apply_parts(in.parts[m], representative)));
    group.class_ids[x] = ids.intern(signature);
  }
  figures.source_class_mode_evaluations += group.modes.size() * source.count;
}

// ---- table path ----

// Modes whose innermost part is a table leave every raw state a source
// class of its own, inside its own ordinary class. Two states of one
// ordinary class then read alike under a mode exactly when the mode keeps
// both in that class or carries both to one other class, so a state's id
// can stand for the list of the modes that carry it out of its class and
// where to: the same partition as the full lists once the final pass adds
// the ordinary class, without hashing a word per mode for every state (a
// mode moves few states out of their class).
struct MovedState {
  std::uint32_t state;
  std::uint32_t column;
  std::uint64_t value;
};

void table_class_ids(TransportGroup& group, const SourceQuotient& source, const TransportInputs& in,
                     TransportQuotientFigures& figures) {
  const auto count = static_cast<std::uint32_t>(source.count);
  std::vector<std::uint64_t> defaults(count);
  for (std::uint32_t x = 0; x < count; ++x) defaults[x] = in.class0(x);
  std::vector<MovedState> moved;
  for (std::uint32_t column = 0; column < group.modes.size(); ++column) {
    const MapParts& parts = in.parts[group.modes[column]];
    const auto* direct = parts.size() == 1 ? std::get_if<DirectCoordinates>(&parts.front()->kind) : nullptr;
    const Table* values = direct ? &table_of(direct->table) : nullptr;
    for (std::uint32_t x = 0; x < count; ++x) {
      const std::uint64_t value = in.class0(values ? ti_at(*values, x) : apply_parts(parts, x));
      if (value != defaults[x]) moved.push_back({x, column, value});
    }
  }
  // Bucketed by state, columns ascending within a bucket as they were found.
  std::vector<std::uint32_t> offsets(count + std::size_t{1}, 0);
  for (const MovedState& m : moved) ++offsets[m.state + std::size_t{1}];
  for (std::uint32_t x = 0; x < count; ++x) offsets[x + std::size_t{1}] += offsets[x];
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> cells(moved.size());
  for (const MovedState& m : moved) cells[next[m.state]++] = {m.column, m.value};
  SignatureIds ids;
  Signature signature;
  group.class_ids.assign(count, 0);
  for (std::uint32_t x = 0; x < count; ++x) {
    signature.clear();
    for (std::uint32_t i = offsets[x]; i < offsets[x + std::size_t{1}]; ++i) {
      signature.push_back(cells[i].first);
      signature.push_back(cells[i].second);
    }
    group.class_ids[x] = ids.intern(signature);
  }
  figures.source_class_mode_evaluations += group.modes.size() * source.count;
}

// ---- sparse path ----

// (column, value): a column below the mode count is a mode, the others
// stand for the tail groups of the group.
using SparseCell = std::pair<std::uint32_t, std::uint64_t>;
using SparseCells = absl::InlinedVector<SparseCell, 8>;

struct TailGroup {
  MapParts tail;
  std::vector<std::pair<std::uint32_t, const QuotientCoordinates*>> programs;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> deviations;  // ascending by source class
};

// Small lists are the rule; insertion sort beats the library sort there.
template <class T>
void sort_small(T& list) {
  if (list.size() > 20) {
    std::sort(list.begin(), list.end());
    return;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    auto value = std::move(list[i]);
    std::size_t j = i;
    for (; j > 0 && value < list[j - 1]; --j) list[j] = std::move(list[j - 1]);
    list[j] = std::move(value);
  }
}

// Source classes bucketed by the class of their representative in a
// one-atom tail's quotient, as (offsets, members).
struct TailBuckets {
  std::vector<std::uint32_t> offsets, members;
};

struct SparseGroupWork {
  const SourceQuotient& source;
  std::vector<std::uint64_t> defaults;
  std::vector<SparseCells> cells;
  platform::FlatHashMap<std::uintptr_t, TailBuckets, platform::MultiplicativeHash> buckets;  // by class table
};

bool innermost_parts_share_quotient(const TransportGroup& group, const TransportInputs& in) {
  const Table* representatives = nullptr;
  for (const std::uint32_t m : group.modes) {
    const auto* q = std::get_if<QuotientCoordinates>(&in.parts[m].front()->kind);
    if (q == nullptr) return false;
    // Defaults are read through the first mode's representatives; a mode
    // with other representatives goes the generic way.
    if (representatives == nullptr) representatives = &table_of(q->class_output);
    if (&table_of(q->class_output) != representatives) return false;
  }
  return true;
}

std::vector<TailGroup> form_tail_groups(const TransportGroup& group, const TransportInputs& in) {
  std::vector<TailGroup> tails;
  SignatureIds tail_ids;
  Signature key;
  for (const std::uint32_t m : group.modes) {
    const MapParts& parts = in.parts[m];
    key.clear();
    for (std::size_t i = 1; i < parts.size(); ++i) key.push_back(reinterpret_cast<std::uintptr_t>(parts[i]));
    const std::uint32_t id = tail_ids.intern(key);
    if (id == tails.size()) tails.push_back(TailGroup{MapParts(parts.begin() + 1, parts.end()), {}, {}});
    const auto* innermost = std::get_if<QuotientCoordinates>(&parts.front()->kind);
    if (innermost == nullptr) internal_stop("sparse transport program was checked above");
    tails[id].programs.emplace_back(m, innermost);
  }
  return tails;
}

const TailBuckets& buckets_of(const QuotientCoordinates& tail, SparseGroupWork& work) {
  const Table& classes = table_of(tail.class_of);
  const auto [slot, fresh] = work.buckets.try_emplace(reinterpret_cast<std::uintptr_t>(&classes));
  TailBuckets& buckets = slot->second;
  if (!fresh) return buckets;
  const std::uint64_t bucket_count = table_of(tail.class_output).size();
  std::vector<std::uint32_t> bucket_of(work.source.count);
  buckets.offsets.assign(bucket_count + 1, 0);
  for (std::uint32_t x = 0; x < work.source.count; ++x) {
    bucket_of[x] = ti_at(classes, work.source.representative(x));
    if (bucket_of[x] >= bucket_count) ti_index_stop(bucket_of[x], bucket_count);
    ++buckets.offsets[bucket_of[x] + 1];
  }
  for (std::uint64_t k = 0; k < bucket_count; ++k) buckets.offsets[k + 1] += buckets.offsets[k];
  buckets.members.resize(work.source.count);
  std::vector<std::uint32_t> next(buckets.offsets.begin(), buckets.offsets.end() - 1);
  for (std::uint32_t x = 0; x < work.source.count; ++x) buckets.members[next[bucket_of[x]]++] = x;
  return buckets;
}

const QuotientCoordinates& one_atom_tail(const ScannerCoordinateMap& part) {
  const auto* q = std::get_if<QuotientCoordinates>(&part.kind);
  if (q == nullptr) internal_stop("one-atom quotient tail was checked above");
  return *q;
}

// The tail's value of each source class it can move, kept where it differs
// from the default.
void evaluate_tail(TailGroup& tail, std::uint32_t column, SparseGroupWork& work, const TransportInputs& in,
                   TransportQuotientFigures& figures) {
  const auto record = [&](std::uint32_t x, std::uint64_t value) {
    ++figures.sparse_tail_default_cells;
    ++figures.source_class_mode_evaluations;
    if (value == work.defaults[x]) return;
    ++figures.sparse_tail_default_changes;
    tail.deviations.emplace_back(x, value);
    work.cells[x].emplace_back(column, value);
  };
  if (tail.tail.size() == 1 && std::holds_alternative<QuotientCoordinates>(tail.tail.front()->kind)) {
    // Only the atom's overrides move a class away from its representative.
    const QuotientCoordinates& atom = one_atom_tail(*tail.tail.front());
    const TailBuckets& buckets = buckets_of(atom, work);
    const Table& atom_representatives = table_of(atom.class_output);
    for (const auto& [from, to] : overrides_of(atom.overrides)) {
      if (from + std::uint64_t{1} >= buckets.offsets.size()) continue;
      const std::uint64_t value = in.class0(ti_at(atom_representatives, to));
      for (std::uint32_t i = buckets.offsets[from]; i < buckets.offsets[from + 1]; ++i) record(buckets.members[i], value);
    }
  } else {
    const std::uint64_t extra = tail.tail.size() >= 2 ? tail.tail.size() : 0;
    for (std::uint32_t x = 0; x < work.source.count; ++x) {
      record(x, in.class0(apply_parts(tail.tail, work.source.representative(x))));
      figures.source_class_mode_evaluations += extra;
    }
  }
  sort_small(tail.deviations);
}

std::uint64_t tail_class(const TailGroup& tail, const SparseGroupWork& work, std::uint32_t x) {
  const auto it = std::lower_bound(tail.deviations.begin(), tail.deviations.end(), x,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  return it != tail.deviations.end() && it->first == x ? it->second : work.defaults[x];
}

// A mode differs from its tail only where its innermost override moves a
// class to one whose tail class is another.
void add_program_cells(const TailGroup& tail, SparseGroupWork& work) {
  for (const auto& [column, innermost] : tail.programs) {
    for (const auto& [x, y] : overrides_of(innermost->overrides)) {
      if (x >= work.source.count || y >= work.source.count) {
        internal_stop("TI transport deviation must stay within its source quotient");
      }
      const std::uint64_t moved = tail_class(tail, work, y);
      if (moved != tail_class(tail, work, x)) work.cells[x].emplace_back(column, moved);
    }
  }
}

std::uint32_t intern_sparse_cell_signature(const SparseCells& cells, SignatureIds& ids, Signature& scratch) {
  scratch.clear();
  for (const auto& [column, value] : cells) {
    scratch.push_back(column);
    scratch.push_back(value);
  }
  return ids.intern(scratch);
}

void sparse_class_ids(TransportGroup& group, const SourceQuotient& source, const TransportInputs& in,
                      TransportQuotientFigures& figures) {
  SparseGroupWork work{source, {}, std::vector<SparseCells>(source.count), {}};
  work.defaults.reserve(source.count);
  for (std::uint32_t x = 0; x < source.count; ++x) work.defaults.push_back(in.class0(source.representative(x)));
  std::vector<TailGroup> tails = form_tail_groups(group, in);
  figures.sparse_tail_groups += tails.size();
  for (std::size_t i = 0; i < tails.size(); ++i) {
    figures.sparse_tail_atoms += tails[i].tail.size();
    if (!tails[i].tail.empty()) evaluate_tail(tails[i], static_cast<std::uint32_t>(in.modes.size() + i), work, in, figures);
  }
  for (const TailGroup& tail : tails) add_program_cells(tail, work);
  SignatureIds ids;
  Signature scratch;
  group.class_ids.assign(source.count, 0);
  for (std::uint32_t x = 0; x < source.count; ++x) {
    sort_small(work.cells[x]);
    group.class_ids[x] = intern_sparse_cell_signature(work.cells[x], ids, scratch);
  }
}

// ---- components and the final refinement ----

void build_group_class_ids(TransportGroup& group, const TransportInputs& in, bool generic_only,
                           TransportQuotientFigures& figures) {
  const SourceQuotient source = source_quotient_of(*in.parts[group.first_mode].front());
  if (!generic_only && refines_nothing(group, in)) {
    group.path = GroupPath::trivial;
  } else if (const QuotientChainCoordinates* chain = generic_only ? nullptr : shared_macro_target(group, in)) {
    group.path = GroupPath::macro;
    macro_class_ids(group, *chain, source, in, figures);
  } else if (!generic_only && innermost_parts_share_quotient(group, in)) {
    group.path = GroupPath::sparse;
    sparse_class_ids(group, source, in, figures);
  } else if (!generic_only && group.source_key == nullptr) {
    group.path = GroupPath::table;
    table_class_ids(group, source, in, figures);
  } else {
    group.path = GroupPath::generic;
    generic_class_ids(group, source, in, figures);
  }
}

std::vector<const TransportGroup*> collect_active_transport_groups(const std::vector<TransportGroup>& groups) {
  std::vector<const TransportGroup*> active;
  for (const TransportGroup& group : groups) {
    if (group.path == GroupPath::trivial) continue;
    const auto& ids = group.class_ids;
    if (std::adjacent_find(ids.begin(), ids.end(), std::not_equal_to<>()) != ids.end()) active.push_back(&group);
  }
  return active;
}

struct TransportComponent {
  const Table* class_of;  // none: each raw state is its own source class
  const std::vector<std::uint32_t>* class_ids;
};

std::vector<TransportComponent> collect_transport_components(std::span<const TransportGroup* const> active,
                                                             const TransportInputs& in) {
  std::vector<TransportComponent> components;
  for (const TransportGroup* group : active) {
    components.push_back({source_quotient_of(*in.parts[group->first_mode].front()).class_of, &group->class_ids});
  }
  return components;
}

// The id of state s in component c.
std::uint32_t component_id(const TransportComponent& c, std::uint32_t s) {
  return ti_at(*c.class_ids, c.class_of ? ti_at(*c.class_of, s) : s);
}

// Numbers every state's list (ordinary class, then one id per component)
// by first appearance; the number of lists.
std::uint32_t number_signatures(std::span<const TransportComponent> components, const OrdinaryClasses& class0,
                                std::vector<std::uint32_t>& class_by_state) {
  SignatureIds ids;
  Signature signature;
  for (std::uint32_t s = 0; s < class_by_state.size(); ++s) {
    signature.clear();
    signature.push_back(class0(s));
    for (const TransportComponent& c : components) signature.push_back(component_id(c, s));
    class_by_state[s] = ids.intern(signature);
  }
  return ids.size();
}

struct WordPairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& words) const {
    platform::MultiplicativeHasher h;
    h.add_word(words.first);
    h.add_word(words.second);
    return platform::fold_for_table(h.finish());
  }
};

// The same numbering where there is at most one component, the common
// case: each list is a pair of words, numbered without building it.
std::uint32_t number_word_pairs(std::span<const TransportComponent> components, const OrdinaryClasses& class0,
                                std::vector<std::uint32_t>& class_by_state) {
  const auto states = static_cast<std::uint32_t>(class_by_state.size());
  const std::span<const std::uint32_t> ordinary = class0.classes;
  const TransportComponent* component = components.empty() ? nullptr : &components.front();
  const auto id_of = [&](std::uint32_t s) -> std::uint64_t { return component ? component_id(*component, s) : 0; };
  // A state outside the ordinary quotient has a first word no other state
  // shares, so its pair is always new. An ordinary class mostly meets one
  // component id: its first pair sits in a table by class, and only the
  // further ids of a class go through the hash map. The numbering is the
  // same first-appearance order either way.
  std::uint64_t classes = 0;
  for (const std::uint32_t c : ordinary) {
    if (c != NO_CLASS) classes = std::max<std::uint64_t>(classes, std::uint64_t{c} + 1);
  }
  platform::FlatHashMap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, WordPairHash> ids;
  std::uint32_t count = 0;
  const auto hashed = [&](std::uint64_t c, std::uint64_t id) {
    const auto [it, fresh] = ids.try_emplace(std::pair{c, id}, count);
    if (fresh) ++count;
    return it->second;
  };
  if (classes > std::uint64_t{2} * states + 1) {
    for (std::uint32_t s = 0; s < states; ++s) class_by_state[s] = hashed(class0(s), id_of(s));
    return count;
  }
  constexpr std::uint64_t UNSEEN = ~std::uint64_t{0};
  std::vector<std::uint64_t> first_id(classes, UNSEEN);
  std::vector<std::uint32_t> first_number(classes, 0);
  for (std::uint32_t s = 0; s < states; ++s) {
    const std::uint32_t c = ordinary[s];
    const std::uint64_t id = id_of(s);
    if (c == NO_CLASS) {
      class_by_state[s] = count++;
    } else if (first_id[c] == UNSEEN) {
      first_id[c] = id;
      first_number[c] = count;
      class_by_state[s] = count++;
    } else {
      class_by_state[s] = first_id[c] == id ? first_number[c] : hashed(c, id);
    }
  }
  return count;
}

StatePartition refine_by_components(std::span<const TransportComponent> components, const OrdinaryClasses& class0) {
  const auto states = static_cast<std::uint32_t>(class0.classes.size());
  std::vector<std::uint32_t> class_by_state(states);
  const std::uint32_t count = components.size() <= 1 ? number_word_pairs(components, class0, class_by_state)
                                                     : number_signatures(components, class0, class_by_state);
  // Numbers run 0, 1, 2, ... by first appearance, so a class's smallest
  // member is its representative.
  return state_partition_from_classes(std::move(class_by_state), count);
}

std::vector<std::uint64_t> collect_group_source_class_counts(const std::vector<TransportGroup>& groups,
                                                             const TransportInputs& in) {
  std::vector<std::uint64_t> counts;
  for (const TransportGroup& group : groups) {
    counts.push_back(source_quotient_of(*in.parts[group.first_mode].front()).count);
  }
  return counts;
}

StatePartition transport_coordinate_quotient(std::span<const std::uint32_t> ordinary_classes,
                                             const std::vector<TransportMode>& modes, bool generic_only,
                                             TransportQuotientFigures& figures, bool& took_shortcuts) {
  const Clock::time_point start = Clock::now();
  if (modes.empty()) internal_stop("transport coordinate quotient needs the ordinary mode");
  TransportInputs in{modes, {}, OrdinaryClasses{ordinary_classes}};
  std::vector<TransportGroup> groups = group_modes_by_source_quotient(in);
  const Clock::time_point components_start = Clock::now();
  for (TransportGroup& group : groups) {
    build_group_class_ids(group, in, generic_only, figures);
    if (group.path != GroupPath::generic) took_shortcuts = true;
  }
  figures.component_build_ms = ms_since(components_start);
  const Clock::time_point refinement_start = Clock::now();
  const std::vector<const TransportGroup*> active = collect_active_transport_groups(groups);
  StatePartition quotient = refine_by_components(collect_transport_components(active, in), in.class0);
  figures.final_refinement_ms = ms_since(refinement_start);
  figures.modes = modes.size();
  figures.groups = groups.size();
  figures.group_source_class_counts = collect_group_source_class_counts(groups, in);
  for (const TransportGroup& group : groups) figures.group_mode_counts.push_back(group.modes.size());
  figures.raw_state_group_lookups = ordinary_classes.size() * groups.size();
  figures.total_ms = ms_since(start);
  return quotient;
}

// Whether every class of `finer` lies inside one class of `coarser`; the
// generic path gives the coarsest quotient on which every mode is read
// consistently, so the other paths may be finer but never coarser.
bool refines(std::span<const std::uint32_t> finer, std::span<const std::uint32_t> coarser) {
  std::vector<std::uint32_t> inside;
  for (std::size_t s = 0; s < finer.size(); ++s) {
    if (finer[s] >= inside.size()) inside.resize(finer[s] + std::size_t{1}, NO_CLASS);
    std::uint32_t& slot = inside[finer[s]];
    if (slot == NO_CLASS) slot = coarser[s];
    if (slot != coarser[s]) return false;
  }
  return true;
}

std::string bracketed(const std::vector<std::uint64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

StatePartition build_transport_coordinate_quotient(std::span<const std::uint32_t> ordinary_classes,
                                                   const std::vector<TransportMode>& modes,
                                                   TransportQuotientFigures* figures) {
  TransportQuotientFigures own;
  TransportQuotientFigures& f = figures ? *figures : own;
  f = {};
  bool took_shortcuts = false;
  StatePartition quotient = transport_coordinate_quotient(ordinary_classes, modes, false, f, took_shortcuts);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    platform::profile_line("transport_coordinate_quotient", transport_quotient_profile_fields(f));
  }
  if (took_shortcuts && platform::setting_present_fresh("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY")) {
    TransportQuotientFigures unused;
    bool ignored = false;
    const StatePartition generic = transport_coordinate_quotient(ordinary_classes, modes, true, unused, ignored);
    if (!refines(quotient.class_by_state, generic.class_by_state)) {
      internal_stop("transport coordinate quotient must refine its generic rebuild");
    }
  }
  return quotient;
}

std::string transport_quotient_profile_fields(const TransportQuotientFigures& f) {
  return "modes=" + std::to_string(f.modes) + " groups=" + std::to_string(f.groups) +
         " macro_transport_groups=" + std::to_string(f.macro_transport_groups) +
         " sparse_tail_groups=" + std::to_string(f.sparse_tail_groups) +
         " sparse_tail_atoms=" + std::to_string(f.sparse_tail_atoms) +
         " sparse_tail_default_cells=" + std::to_string(f.sparse_tail_default_cells) +
         " sparse_tail_default_changes=" + std::to_string(f.sparse_tail_default_changes) +
         " group_source_class_counts=" + bracketed(f.group_source_class_counts) +
         " group_mode_counts=" + bracketed(f.group_mode_counts) +
         " source_class_mode_evaluations=" + std::to_string(f.source_class_mode_evaluations) +
         " raw_state_group_lookups=" + std::to_string(f.raw_state_group_lookups) +
         " component_build_ms=" + platform::format_ms(f.component_build_ms) +
         " final_refinement_ms=" + platform::format_ms(f.final_refinement_ms) +
         " total_ms=" + platform::format_ms(f.total_ms);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
