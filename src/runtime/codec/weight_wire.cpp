/*
 * Converts weights, weight maps and the parser DWA to and from payload bytes, in two layouts. A
 * weight on its own or in a map carries its token ranges inline, while a DWA stores weights and
 * token sets in pools and refers to them by index. Saving a DWA walks its states once to fill the
 * pools and collect index-only states, then writes pools before states. Loading reads those
 * records in the same order and only then turns them into live weights and transitions. Each
 * writer and its reader must change together, as the bytes carry no field names.
 */
#include "runtime/codec/weight_wire.hpp"

#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "platform/hash.hpp"

namespace quarvel::runtime::codec {
namespace {

using ds::TokenRange;

// A count, then start and end of each range; inline weights and pooled token sets share this form,
// so changing it alters both layouts.
void write_token_ranges(platform::PayloadWriter& w, std::span<const TokenRange> ranges) {
  w.count(ranges.size());
  for (const TokenRange& r : ranges) {
    w.u32(r.start);
    w.u32(r.end);
  }
}

std::vector<TokenRange> read_token_ranges(platform::PayloadReader& r) {
  return platform::read_sequence<TokenRange>(r, [](platform::PayloadReader& x) {
    const std::uint32_t first = x.u32();
    return TokenRange{first, x.u32()};
  });
}

// Pool entries of the saved DWA as read, before they become weights.
struct PoolTriple {
  std::uint32_t first;
  std::uint32_t last;
  // Index into the token-set pool, not a token id.
  std::uint32_t token_set;
};
struct PoolWeight {
  // When set, the reader ignores the entries, though it still reads them.
  bool all = false;
  std::vector<PoolTriple> entries;
};
struct SavedTransition {
  std::uint32_t label;
  std::uint32_t target;
  // Index into the weight pool; the target beside it is a state index.
  std::uint32_t weight;
};
struct SavedState {
  std::vector<SavedTransition> transitions;
  // No value means the state has no final weight, which is kept apart from having an EMPTY one.
  std::optional<std::uint32_t> final_weight;
};

// A record of three u32 fields, read in field order.
template <typename Triple>
Triple read_u32_triple(platform::PayloadReader& r) {
  // Values fill the aggregate by position, so the field order of PoolTriple and SavedTransition is
  // part of the saved form; swapping two fields there would silently swap their meaning.
  const std::uint32_t a = r.u32();
  const std::uint32_t b = r.u32();
  return Triple{a, b, r.u32()};
}

// First-use pools of the writer; interned handles make identity equality.
class DwaPools {
 public:
  // Returns the weight's pool index, adding it on first sight. The index is the pool size before
  // the push: two distinct weights get 0 and 1, and meeting the first again gives 0. The iterator
  // stays usable to the end because pooling the token sets touches only the other map.
  std::uint32_t weight_index(const ds::Weight& weight) {
    auto [it, fresh] = weight_index_.try_emplace(weight.identity(), static_cast<std::uint32_t>(weights_.size()));
    if (!fresh) return it->second;
    PoolWeight entry;
    entry.all = ds::weight_is_full(weight);
    if (!entry.all) {
      for (const ds::WeightEntry& e : weight->entries()) entry.entries.push_back({e.start, e.end, token_set_index(e.tokens)});
    }
    weights_.push_back(std::move(entry));
    return it->second;
  }

  // Token sets go first, since the weights name them by index; deserialize_dwa reads in this
  // order.
  void write(platform::PayloadWriter& w) const {
    w.count(token_sets_.size());
    for (const ds::TokenSet& set : token_sets_) write_token_ranges(w, set->ranges());
    w.count(weights_.size());
    for (const PoolWeight& p : weights_) {
      w.boolean(p.all);
      w.count(p.entries.size());
      for (const PoolTriple& t : p.entries) {
        w.u32(t.first);
        w.u32(t.last);
        w.u32(t.token_set);
      }
    }
  }

 private:
  // Keeps the handle as well as the index, because the ranges are read only later, in write.
  std::uint32_t token_set_index(const ds::TokenSet& set) {
    auto [it, fresh] = token_set_index_.try_emplace(set.identity(), static_cast<std::uint32_t>(token_sets_.size()));
    if (fresh) token_sets_.push_back(set);
    return it->second;
  }

  platform::FlatHashMap<std::uintptr_t, std::uint32_t, platform::MultiplicativeHash> weight_index_;
  platform::FlatHashMap<std::uintptr_t, std::uint32_t, platform::MultiplicativeHash> token_set_index_;
  std::vector<PoolWeight> weights_;
  std::vector<ds::TokenSet> token_sets_;
};

// With two pooled token sets, the entry (3, 5, 1) is kept, while (5, 3, 0) and (3, 5, 2) are
// skipped; (3, 3, 0) is a valid range of one TSID.
ds::Weight weight_of_pool_entry(const PoolWeight& entry, const std::vector<ds::TokenSet>& token_sets) {
  if (entry.all) return ds::full_weight();
  std::vector<ds::WeightSerdeEntry> entries;
  entries.reserve(entry.entries.size());
  for (const PoolTriple& t : entry.entries) {
    // An inverted TSID range and an index past the token-set pool (the empty
    // set) contribute nothing.
    if (t.last < t.first || t.token_set >= token_sets.size()) continue;
    const auto ranges = token_sets[t.token_set]->ranges();
    entries.push_back({{t.first, t.last}, std::vector<TokenRange>(ranges.begin(), ranges.end())});
  }
  return ds::weight_from_serialized_entries(std::move(entries));
}

// The reference points into the pool or to the one static EMPTY weight, so it must be copied
// before the pool goes away. With three weights pooled, index 3 already reads as EMPTY.
const ds::Weight& pooled_weight(const std::vector<ds::Weight>& pool, std::uint32_t index) {
  static const ds::Weight empty = ds::empty_weight();
  return index < pool.size() ? pool[index] : empty;
}

}  // namespace

void write_serialized_weight(platform::PayloadWriter& w, const ds::Weight& weight) {
  if (ds::weight_is_full(weight)) {
    w.boolean(true);
    // The zero count keeps the layout the same as for other weights, so the reader needs no
    // separate case.
    w.count(0);
    return;
  }
  w.boolean(false);
  w.count(weight->size());
  for (const ds::WeightEntry& e : weight->entries()) {
    w.u32(e.start);
    w.u32(e.end);
    write_token_ranges(w, e.tokens->ranges());
  }
}

ds::Weight read_serialized_weight(platform::PayloadReader& r) {
  const bool all = r.boolean();
  std::vector<ds::WeightSerdeEntry> entries = platform::read_sequence<ds::WeightSerdeEntry>(r, [](platform::PayloadReader& x) {
    ds::WeightSerdeEntry e;
    e.tsid[0] = x.u32();
    e.tsid[1] = x.u32();
    e.tokens = read_token_ranges(x);
    return e;
  });
  // Tested only after the entries are read: returning earlier would leave their count in the
  // stream and shift every later field.
  if (all) return ds::full_weight();
  return ds::weight_from_serialized_entries(std::move(entries));
}

void write_weight_map(platform::PayloadWriter& w, const WeightMap& map) {
  w.count(map.size());
  for (const auto& [key, weight] : map) {
    w.u32(key);
    write_serialized_weight(w, weight);
  }
}

WeightMap read_weight_map(platform::PayloadReader& r) {
  WeightMap map;
  const std::uint64_t n = r.count();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Read into a local first, because C++ does not fix the order in which function arguments are
    // evaluated, and the key precedes its weight in the bytes.
    const std::uint32_t key = r.u32();
    map.insert_or_assign(key, read_serialized_weight(r));
  }
  return map;
}

void write_saved_dwa(platform::PayloadWriter& w, const automata::Dwa& dwa) {
  DwaPools pools;
  std::vector<SavedState> states;
  states.reserve(dwa.states.size());
  for (const automata::DwaState& s : dwa.states) {
    SavedState saved;
    saved.transitions.reserve(s.transitions.size());
    for (const auto& [label, t] : s.transitions) saved.transitions.push_back({label, t.target, pools.weight_index(t.weight)});
    if (s.final_weight) saved.final_weight = pools.weight_index(*s.final_weight);
    states.push_back(std::move(saved));
  }
  // Possible only now that every state has been walked, as the pools precede the states in the
  // bytes but are filled from them.
  pools.write(w);
  w.count(states.size());
  for (const SavedState& s : states) {
    w.count(s.transitions.size());
    for (const SavedTransition& t : s.transitions) {
      w.u32(t.label);
      w.u32(t.target);
      w.u32(t.weight);
    }
    w.option_tag(s.final_weight.has_value());
    if (s.final_weight) w.u32(*s.final_weight);
  }
  w.u32(dwa.start_state);
}

automata::Dwa deserialize_dwa(platform::PayloadReader& r) {
  std::vector<ds::TokenSet> token_sets = platform::read_sequence<ds::TokenSet>(r, [](platform::PayloadReader& x) {
    const std::vector<TokenRange> ranges = read_token_ranges(x);
    return ds::intern_token_set(ds::RangeSet::from_ranges(ranges));
  });
  const std::vector<PoolWeight> saved_weights = platform::read_sequence<PoolWeight>(r, [](platform::PayloadReader& x) {
    PoolWeight p;
    p.all = x.boolean();
    p.entries = platform::read_sequence<PoolTriple>(x, read_u32_triple<PoolTriple>);
    return p;
  });
  const std::vector<SavedState> saved_states = platform::read_sequence<SavedState>(r, [](platform::PayloadReader& x) {
    SavedState s;
    s.transitions = platform::read_sequence<SavedTransition>(x, read_u32_triple<SavedTransition>);
    if (x.option_tag()) s.final_weight = x.u32();
    return s;
  });
  const std::uint32_t start_state = r.u32();

  std::vector<ds::Weight> weights;
  weights.reserve(saved_weights.size());
  // Each saved entry yields exactly one weight, even if all its ranges are dropped, so that
  // positions here still match the saved indices.
  for (const PoolWeight& p : saved_weights) weights.push_back(weight_of_pool_entry(p, token_sets));
  automata::Dwa dwa;
  dwa.start_state = start_state;
  // State i of the saved form becomes state i here, which lets targets and the start state be
  // taken over unchanged.
  dwa.states.resize(saved_states.size());
  for (std::size_t i = 0; i < saved_states.size(); ++i) {
    automata::DwaState& state = dwa.states[i];
    for (const SavedTransition& t : saved_states[i].transitions) {
      // A repeated label keeps its later transition.
      state.transitions.insert_or_assign(t.label, automata::WeightedTarget{t.target, pooled_weight(weights, t.weight)});
    }
    // An index past the pool still sets a final weight, the EMPTY one; only a missing option
    // leaves it unset.
    if (saved_states[i].final_weight) state.final_weight = pooled_weight(weights, *saved_states[i].final_weight);
  }
  return dwa;
}

}  // namespace quarvel::runtime::codec
