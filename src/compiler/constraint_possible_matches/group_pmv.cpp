#include "compiler/constraint_possible_matches/group_pmv.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <absl/container/flat_hash_map.h>

#include "ds/token_set.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;
// Up to this many internal tokens a (terminal, class) pair keeps a bit mask.
constexpr std::uint32_t BITMASK_TOKENS = 128;

std::uint64_t mix_group(std::uint32_t g) {
  std::uint64_t z = std::uint64_t{g} + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Event {
  std::uint32_t group;
  bool addition;
};

struct Groups {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;  // (class, terminal) per label id
  std::vector<std::vector<std::uint32_t>> members;              // label ids per group
  std::vector<std::vector<Event>> events;                       // per position 0 ..= R
  std::vector<std::uint32_t> positions;                         // ascending, each with events
};

Groups group_events(const PmCollection& collection, std::uint32_t rank_count) {
  Groups out;
  out.events.resize(std::size_t{rank_count} + 1);
  std::vector<std::uint32_t> used;
  for (std::uint32_t c : collection.state_to_class) {
    if (c != NONE) used.push_back(c);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, platform::MultiplicativeHash> label_ids;
  auto add_event = [&](std::uint32_t at, Event e) {
    if (out.events[at].empty()) out.positions.push_back(at);
    out.events[at].push_back(e);
  };
  for (std::uint32_t c : used) {
    if (c >= collection.classes.size()) continue;
    for (const possible_matches::PmClassEntry& entry : *collection.classes[c]) {
      if (entry.terminals.empty() || entry.intervals.empty()) continue;
      std::vector<std::uint32_t> ids;
      for (std::uint32_t t : entry.terminals) {
        auto [it, fresh] = label_ids.try_emplace(std::pair{c, t}, static_cast<std::uint32_t>(out.labels.size()));
        if (fresh) out.labels.emplace_back(c, t);
        ids.push_back(it->second);
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      const auto g = static_cast<std::uint32_t>(out.members.size());
      out.members.push_back(std::move(ids));
      if (rank_count == 0) continue;
      for (const auto& [s, e] : entry.intervals) {
        if (s > e || s > rank_count - 1) continue;
        add_event(s, {g, true});
        add_event(std::min(e, rank_count - 1) + 1, {g, false});
      }
    }
  }
  std::sort(out.positions.begin(), out.positions.end());
  return out;
}

struct Sweep {
  std::vector<std::uint32_t> counts;  // per group
  std::vector<std::uint32_t> active;
  std::vector<std::uint32_t> slot;    // per group: its place in `active`
  std::uint64_t set_hash = 0;
  std::vector<std::uint32_t> label_stamps;
  std::uint32_t generation = 0;
};

void apply_events(Sweep& sw, std::span<const Event> events) {
  for (const Event& e : events) {
    if (e.addition) continue;
    std::uint32_t& n = sw.counts[e.group];
    if (n == 0) internal_stop("pmv sweep removal underflow for group_id=" + std::to_string(e.group));
    if (n == 1) {
      const std::uint32_t moved = sw.active.back();
      sw.active[sw.slot[e.group]] = moved;
      sw.slot[moved] = sw.slot[e.group];
      sw.active.pop_back();
      sw.set_hash ^= mix_group(e.group);
    }
    --n;
  }
  for (const Event& e : events) {
    if (!e.addition) continue;
    if (sw.counts[e.group]++ == 0) {
      sw.slot[e.group] = static_cast<std::uint32_t>(sw.active.size());
      sw.active.push_back(e.group);
      sw.set_hash ^= mix_group(e.group);
    }
  }
}

// Label-encoded signature of the open groups: state class low, terminal high.
std::vector<std::uint64_t> signature_of(Sweep& sw, const Groups& groups) {
  if (++sw.generation == 0) {
    std::fill(sw.label_stamps.begin(), sw.label_stamps.end(), 0);
    sw.generation = 1;
  }
  std::vector<std::uint64_t> sig;
  for (std::uint32_t g : sw.active) {
    for (std::uint32_t l : groups.members[g]) {
      if (sw.label_stamps[l] == sw.generation) continue;
      sw.label_stamps[l] = sw.generation;
      const auto& [c, t] = groups.labels[l];
      sig.push_back((std::uint64_t{t} << 32) | c);
    }
  }
  std::sort(sig.begin(), sig.end());
  return sig;
}

struct SignatureHash {
  std::size_t operator()(const std::vector<std::uint64_t>& sig) const {
    platform::MultiplicativeHasher h;
    for (std::uint64_t w : sig) h.add_word(w);
    h.add_word(sig.size());
    return platform::fold_for_table(h.finish());
  }
};

struct SignatureTable {
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t, SignatureHash> ids;
  std::vector<std::vector<std::uint64_t>> signatures;  // in id order
};

}  // namespace

PossibleMatchVocab build_group_pmv(const PmCollection& collection,
                                   std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const auto rank_count = static_cast<std::uint32_t>(token_ids.size());
  const Groups groups = group_events(collection, rank_count);
  PossibleMatchVocab out;
  out.original_to_internal.assign(id_end, NONE);
  SignatureTable table;
  Sweep sw;
  sw.counts.assign(groups.members.size(), 0);
  sw.slot.assign(groups.members.size(), 0);
  sw.label_stamps.assign(groups.labels.size(), 0);
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>,
                      platform::MultiplicativeHash>
      cache;
  std::size_t next_position = 0;
  for (std::uint32_t p = 0; p < rank_count;) {
    if (next_position < groups.positions.size() && groups.positions[next_position] == p) {
      apply_events(sw, groups.events[p]);
      ++next_position;
    }
    const std::uint32_t end =
        next_position < groups.positions.size() ? std::min(groups.positions[next_position], rank_count) : rank_count;
    std::uint32_t internal = NONE;
    auto& cached = cache[sw.set_hash];
    for (const auto& [list, id] : cached) {
      if (list.size() == sw.active.size() &&
          std::all_of(list.begin(), list.end(), [&](std::uint32_t g) { return sw.counts[g] > 0; })) {
        internal = id;
        break;
      }
    }
    if (internal == NONE) {
      std::vector<std::uint64_t> sig = signature_of(sw, groups);
      auto [it, fresh] = table.ids.try_emplace(sig, static_cast<std::uint32_t>(table.signatures.size()));
      if (fresh) table.signatures.push_back(std::move(sig));
      internal = it->second;
      std::vector<std::uint32_t> copy = sw.active;
      std::sort(copy.begin(), copy.end());
      cached.emplace_back(std::move(copy), internal);
    }
    for (std::uint32_t m = p; m < end; ++m) {
      for (std::uint32_t x : token_ids[m]) {
        if (x < id_end) out.original_to_internal[x] = internal;
      }
    }
    p = end;
  }
  const auto k = static_cast<std::uint32_t>(table.signatures.size());
  out.internal_to_originals.resize(k);
  for (std::uint32_t x = 0; x < id_end; ++x) {
    if (out.original_to_internal[x] != NONE) out.internal_to_originals[out.original_to_internal[x]].push_back(x);
  }
  // Per terminal, per class: the internal tokens, as a mask while they fit.
  const bool bitmask = k <= BITMASK_TOKENS;
  std::map<std::uint32_t, std::map<std::uint32_t, std::array<std::uint64_t, 2>>> masks;
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint32_t>>> lists;
  for (std::uint32_t i = 0; i < k; ++i) {
    for (std::uint64_t label : table.signatures[i]) {
      const auto t = static_cast<std::uint32_t>(label >> 32), c = static_cast<std::uint32_t>(label);
      if (bitmask) {
        masks[t][c][i / 64] |= std::uint64_t{1} << (i % 64);
      } else {
        lists[t][c].push_back(i);
      }
    }
  }
  std::map<std::array<std::uint64_t, 2>, ds::TokenSet> mask_sets;
  auto set_of_mask = [&](const std::array<std::uint64_t, 2>& mask) {
    auto it = mask_sets.find(mask);
    if (it == mask_sets.end()) {
      ds::RangeSet ids;
      for (std::uint32_t i = 0; i < BITMASK_TOKENS; ++i) {
        if ((mask[i / 64] >> (i % 64)) & 1) ids.append_joining(i, i);
      }
      it = mask_sets.emplace(mask, ds::intern_token_set(std::move(ids))).first;
    }
    return it->second;
  };
  auto store = [&](std::uint32_t t, ds::WeightBuilder& builder) {
    if (builder.empty()) return;
    ds::Weight w = builder.finish();
    if (!ds::weight_has_no_entries(w)) out.possible_matches.emplace(t, std::move(w));
  };
  for (const auto& [t, by_class] : masks) {
    ds::WeightBuilder builder;
    for (const auto& [c, mask] : by_class) builder.push(c, c, set_of_mask(mask));
    store(t, builder);
  }
  for (const auto& [t, by_class] : lists) {
    ds::WeightBuilder builder;
    for (const auto& [c, ids] : by_class) builder.push(c, c, ds::intern_token_set(ds::RangeSet::from_ids(ids)));
    store(t, builder);
  }
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
