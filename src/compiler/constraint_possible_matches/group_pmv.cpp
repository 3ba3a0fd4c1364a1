#include "compiler/constraint_possible_matches/group_pmv.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>

#include "platform/flat_hash.hpp"

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "ds/token_set.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"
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

std::vector<std::uint32_t> used_state_classes(const PmCollection& collection) {
  std::vector<std::uint32_t> used;
  for (std::uint32_t c : collection.state_to_class) {
    if (c != NONE) used.push_back(c);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

Groups group_events(const PmCollection& collection, std::uint32_t rank_count) {
  Groups out;
  out.events.resize(std::size_t{rank_count} + 1);
  const std::vector<std::uint32_t> used = used_state_classes(collection);
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, platform::MultiplicativeHash> label_ids;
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

struct SignatureTable {
  platform::FlatHashMap<std::vector<std::uint64_t>, std::uint32_t, WordListHash> ids;
  std::vector<std::vector<std::uint64_t>> signatures;  // in id order
};

// Per terminal, per class: the internal tokens, as a mask while they fit.
PossibleMatches weights_of_signatures(const std::vector<std::vector<std::uint64_t>>& signatures, bool bitmask) {
  PossibleMatches out;
  const auto k = static_cast<std::uint32_t>(signatures.size());
  std::map<std::uint32_t, std::map<std::uint32_t, std::array<std::uint64_t, 2>>> masks;
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint32_t>>> lists;
  for (std::uint32_t i = 0; i < k; ++i) {
    for (std::uint64_t label : signatures[i]) {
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
    if (!ds::weight_has_no_entries(w)) out.emplace(t, std::move(w));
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


// Exactly "1", or "true" in any case; not trimmed.
bool legacy_switch_on(const char* name) {
  const auto v = platform::read_setting_fresh(name);
  return v && (*v == "1" || ascii_equals_ignoring_case(*v, "true"));
}

std::string debug_list(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

void validate_against_legacy(const PossibleMatchVocab& group, const PmCollection& collection,
                             std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const auto start = std::chrono::steady_clock::now();
  const PossibleMatchVocab legacy = build_legacy_pmv(collection, token_ids, id_end);
  const auto& a = group.original_to_internal;
  const auto& b = legacy.original_to_internal;
  if (a != b) {
    std::string at = "None";
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (a[i] != b[i]) {
        at = "Some((" + std::to_string(i) + ", " + std::to_string(a[i]) + ", " + std::to_string(b[i]) + "))";
        break;
      }
    }
    internal_stop("group PMV validation failed: original_to_internal mismatch at " + at);
  }
  const auto& ga = group.internal_to_originals;
  const auto& la = legacy.internal_to_originals;
  if (ga != la) {
    std::string at = "None";
    for (std::size_t i = 0; i < std::min(ga.size(), la.size()); ++i) {
      if (ga[i] != la[i]) {
        at = "Some((" + std::to_string(i) + ", " + debug_list(ga[i]) + ", " + debug_list(la[i]) + "))";
        break;
      }
    }
    internal_stop("group PMV validation failed: internal_to_originals mismatch at " + at +
                  "; actual_len=" + std::to_string(ga.size()) + " expected_len=" + std::to_string(la.size()));
  }
  if (group.possible_matches != legacy.possible_matches) {
    std::vector<std::uint32_t> keys;
    for (const auto& [k, w] : group.possible_matches) keys.push_back(k);
    for (const auto& [k, w] : legacy.possible_matches) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (std::uint32_t k : keys) {
      auto p = group.possible_matches.find(k);
      auto q = legacy.possible_matches.find(k);
      if (p == group.possible_matches.end() || q == legacy.possible_matches.end() || p->second != q->second) {
        internal_stop("group PMV validation failed: possible match weight mismatch for terminal Some(" +
                      std::to_string(k) + ")");
      }
    }
  }
  if (platform::setting_present_fresh("QUARVEL_PROFILE_PMV_DETAIL")) {
    platform::write_diagnostic_line(
        "[quarvel/profile][pmv_validate] legacy_expand_compare_ms=" +
        platform::format_ms(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
  }
}

}  // namespace

PossibleMatchVocab build_legacy_pmv(const PmCollection& collection,
                                    std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const auto rank_count = static_cast<std::uint32_t>(token_ids.size());
  std::vector<absl::btree_map<std::uint32_t, TokenRangeList>> expanded;
  for (const auto& table : collection.classes) {
    absl::btree_map<std::uint32_t, TokenRangeList> by_terminal;
    for (const possible_matches::PmClassEntry& e : *table) {
      if (e.intervals.empty()) continue;
      for (std::uint32_t t : e.terminals) {
        by_terminal[t].insert(by_terminal[t].end(), e.intervals.begin(), e.intervals.end());
      }
    }
    prune_empty_range_lists(by_terminal);
    expanded.push_back(std::move(by_terminal));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;
  std::vector<std::vector<Event>> events(std::size_t{rank_count} + 1);  // Event.group holds a label id here
  std::vector<std::uint32_t> positions;
  auto add_event = [&](std::uint32_t at, Event e) {
    if (events[at].empty()) positions.push_back(at);
    events[at].push_back(e);
  };
  for (std::uint32_t c : used_state_classes(collection)) {
    if (c >= expanded.size()) continue;
    for (const auto& [t, ranges] : expanded[c]) {
      const auto label = static_cast<std::uint32_t>(labels.size());
      labels.emplace_back(c, t);
      if (rank_count == 0) continue;
      for (const auto& [s, e] : ranges) {
        if (s > e || s > rank_count - 1) continue;
        add_event(s, {label, true});
        add_event(std::min(e, rank_count - 1) + 1, {label, false});
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  PossibleMatchVocab out;
  out.original_to_internal.assign(id_end, NONE);
  SignatureTable table;
  std::vector<std::uint32_t> counts(labels.size(), 0);
  std::size_t next_position = 0;
  for (std::uint32_t p = 0; p < rank_count;) {
    if (next_position < positions.size() && positions[next_position] == p) {
      for (const Event& e : events[p]) {
        if (e.addition) continue;
        if (counts[e.group] == 0) {
          internal_stop("legacy pmv sweep removal underflow for label_id=" + std::to_string(e.group));
        }
        --counts[e.group];
      }
      for (const Event& e : events[p]) {
        if (e.addition) ++counts[e.group];
      }
      ++next_position;
    }
    const std::uint32_t end =
        next_position < positions.size() ? std::min(positions[next_position], rank_count) : rank_count;
    std::vector<std::uint64_t> sig;
    for (std::uint32_t l = 0; l < labels.size(); ++l) {
      if (counts[l] > 0) sig.push_back((std::uint64_t{labels[l].second} << 32) | labels[l].first);
    }
    std::sort(sig.begin(), sig.end());
    auto [it, fresh] = table.ids.try_emplace(sig, static_cast<std::uint32_t>(table.signatures.size()));
    if (fresh) {
      table.signatures.push_back(std::move(sig));
      out.internal_to_originals.emplace_back();
    }
    for (std::uint32_t m = p; m < end; ++m) {
      for (std::uint32_t x : token_ids[m]) {
        if (x < id_end) {
          out.original_to_internal[x] = it->second;
          out.internal_to_originals[it->second].push_back(x);
        }
      }
    }
    p = end;
  }
  for (auto& members : out.internal_to_originals) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  out.possible_matches = weights_of_signatures(table.signatures, false);
  return out;
}

PossibleMatchVocab build_group_pmv(const PmCollection& collection,
                                   std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const bool detail = platform::read_setting_fresh("QUARVEL_PROFILE_PMV_DETAIL") == std::optional<std::string>("1");
  if (legacy_switch_on("QUARVEL_PM_USE_LEGACY_PMV")) {
    if (detail) platform::profile_line("pmv_detail", "stage=legacy_expanded enabled=1");
    return build_legacy_pmv(collection, token_ids, id_end);
  }
  const auto rank_count = static_cast<std::uint32_t>(token_ids.size());
  const Groups groups = group_events(collection, rank_count);
  PossibleMatchVocab out;
  out.original_to_internal.assign(id_end, NONE);
  SignatureTable table;
  Sweep sw;
  sw.counts.assign(groups.members.size(), 0);
  sw.slot.assign(groups.members.size(), 0);
  sw.label_stamps.assign(groups.labels.size(), 0);
  platform::FlatHashMap<std::uint64_t, std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>,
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
  out.possible_matches = weights_of_signatures(table.signatures, k <= BITMASK_TOKENS);
  if (legacy_switch_on("QUARVEL_VALIDATE_GROUP_PMV")) validate_against_legacy(out, collection, token_ids, id_end);
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
