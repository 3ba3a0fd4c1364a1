/*
 * Marks lexer states by terminal mask, splits states into starting blocks, numbers state lists by
 * content, and compares or rewrites labelings. State flags come from the finalizers and possible
 * futures of a DFA, and the mask operations further down take flags of that form to filter lists
 * or to summarise them per class. Labels given per block become a partition of the states. Only
 * the interner keeps anything between calls, and the `out` parameters are appended to, so what
 * they already hold stays. An index outside its table stops through one shared bounds check.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// A terminal beyond the end of the mask counts as inactive, whereas `flag_at` stops on a short
// array.
bool is_active(ActiveTerminals active, std::uint64_t t) { return t < active.size() && active[t] != 0; }

// The visit covers the whole set, but once `hit` is true the mask is no longer consulted.
bool meets_active(const automata::lexer::GroupSet& groups, ActiveTerminals active) {
  bool hit = false;
  groups.for_each([&](std::uint64_t t) { hit = hit || is_active(active, t); });
  return hit;
}

std::uint8_t flag_at(std::span<const std::uint8_t> flags, std::uint64_t i) {
  if (i >= flags.size()) nfa_index_out_of_range(i, flags.size());
  return flags[i];
}

}  // namespace

void nfa_index_out_of_range(std::uint64_t index, std::uint64_t length) {
  internal_stop("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                std::to_string(index));
}

// Without the clearing, a mark left from an earlier round could equal the restarted stamp and look
// current. The stamp is never 0 after a call, so zero-filled entries count as unmarked.
void advance_stamp(std::vector<std::uint32_t>& stamps, std::uint32_t& stamp) {
  if (++stamp == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    stamp = 1;
  }
}

// The result is indexed by `s - first`, not by the state itself: with `first` 10, the flag of
// state 12 is at position 2.
std::vector<std::uint8_t> mark_states_with_active_outputs(const automata::lexer::DFA& dfa, ActiveTerminals active,
                                                          std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint8_t> flags;
  // Must come before the reserve, since `end - first` is unsigned and would wrap to a huge size.
  if (end <= first) return flags;
  flags.reserve(end - first);
  for (std::uint32_t s = first; s < end; ++s) {
    if (s >= dfa.states.size()) nfa_index_out_of_range(s, dfa.states.size());
    const automata::lexer::DfaState& state = dfa.states[s];
    flags.push_back(meets_active(state.finalizers, active) || meets_active(state.possible_future, active) ? 1 : 0);
  }
  return flags;
}

std::vector<std::uint8_t> mark_classes_with_active_members(std::span<const std::vector<std::uint32_t>> members,
                                                           std::span<const std::uint8_t> flags) {
  return any_member_marked(members, flags);
}

// Every state below `n` ends in exactly one block. With `n` 5 and seed classes {3,1}, {1,7}, {4},
// the blocks are {3,1}, {4}, {0}, {2} and `block_of` is [2,0,3,0,1]: 1 is already placed and 7 is
// out of range, so the second class opens no block.
CandidateBlocks seed_candidate_blocks(std::uint64_t n, const StatePartition* seed) {
  CandidateBlocks out;
  out.block_of.assign(n, NO_BLOCK);
  auto open_block = [&](std::vector<std::uint32_t> block) {
    // The block's number is the count before it is appended, and `front` has to be read before the
    // move. The representative is thus the first member placed, not the one the seed names.
    for (std::uint32_t s : block) out.block_of[s] = out.blocks.size();
    out.representatives.push_back(block.front());
    out.blocks.push_back(std::move(block));
  };
  if (seed) {
    for (const std::vector<std::uint32_t>& members : seed->members) {
      std::vector<std::uint32_t> block;
      for (std::uint32_t s : members) {
        if (s >= n || out.block_of[s] != NO_BLOCK) continue;
        // Setting any value other than `NO_BLOCK` here also drops a state repeated within the same
        // class.
        out.block_of[s] = 0;  // placed; numbered below
        block.push_back(s);
      }
      if (!block.empty()) open_block(std::move(block));
    }
  }
  for (std::uint64_t s = 0; s < n; ++s)
    if (out.block_of[s] == NO_BLOCK) open_block({static_cast<std::uint32_t>(s)});
  return out;
}

// Folds eight bytes at a time, then a last four if the count is odd: three entries give one fold
// of 8 bytes and one of 4. Order matters, so the same states in another order normally hash
// differently.
std::uint64_t configuration_hash(std::span<const std::uint32_t> configuration) {
  std::uint64_t h = static_cast<std::uint64_t>(configuration.size()) * platform::MULTIPLICATIVE_HASH_CONSTANT;
  auto fold = [&h](std::uint64_t piece) {
    h = (std::rotl(h, 5) ^ piece) * platform::MULTIPLICATIVE_HASH_CONSTANT;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(configuration.data());
  std::size_t left = configuration.size() * sizeof(std::uint32_t), at = 0;
  for (; left >= 8; left -= 8, at += 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, because the list is only guaranteed
    // four-byte alignment.
    std::memcpy(&w, bytes + at, 8);
    fold(w);
  }
  if (left >= 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes + at, 4);
    fold(w);
  }
  return h;
}

// Looks up without adding; lists that share a hash are told apart by comparing their contents.
std::optional<std::uint32_t> ConfigurationInterner::find(std::span<const std::uint32_t> configuration) const {
  if (ids_by_hash_.empty()) return std::nullopt;
  const auto it = ids_by_hash_.find(configuration_hash(configuration));
  if (it == ids_by_hash_.end()) return std::nullopt;
  for (std::uint32_t id : it->second) {
    const Configuration& stored = configurations_[id];
    if (stored.size() == configuration.size() &&
        std::equal(stored.begin(), stored.end(), configuration.begin()))
      return id;
  }
  return std::nullopt;
}

// Lists are compared as given, so {1,2} and {2,1} get different ids; callers must pass a canonical
// order. Each id is the list's index in `configurations_`, and the ids under one hash are those of
// the lists that collide.
std::uint32_t ConfigurationInterner::intern(Configuration configuration) {
  const std::uint64_t h = configuration_hash(configuration);
  auto [it, fresh] = ids_by_hash_.try_emplace(h);
  if (!fresh) {
    for (std::uint32_t id : it->second) {
      const Configuration& stored = configurations_[id];
      if (stored == configuration) return id;
    }
  }
  const auto id = static_cast<std::uint32_t>(configurations_.size());
  configuration.shrink_to_fit();
  configurations_.push_back(std::move(configuration));
  it->second.push_back(id);
  return id;
}

// Both directions are needed: [0,1] against [5,5] passes the forward map, and only the backward
// map sees that 5 would stand for two labels. [0,0,1] and [7,7,3] match.
bool same_label_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.size() != b.size()) return false;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> forward, backward;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (forward.try_emplace(a[i], b[i]).first->second != b[i]) return false;
    if (backward.try_emplace(b[i], a[i]).first->second != a[i]) return false;
  }
  return true;
}

// Labels may have gaps. Labels [5,2,5] give class 0 from blocks 0 and 2 and class 1 from block 1,
// with the representative of class 0 taken from block 0. States in no block keep `NO_CLASS`, and a
// class's members are ascending only if the blocks supply them so.
StatePartition partition_from_block_classes(std::span<const std::vector<std::uint32_t>> blocks,
                                            std::span<const std::uint64_t> representatives,
                                            std::span<const std::uint32_t> labels, std::uint64_t n) {
  StatePartition out;
  out.class_by_state.assign(n, NO_CLASS);
  if (labels.empty()) return out;
  std::uint32_t largest = 0;
  for (std::uint32_t l : labels) largest = std::max(largest, l);
  std::vector<std::uint32_t> class_of_label(std::size_t{largest} + 1, NO_CLASS);
  // Entries beyond the shortest of the three lists are ignored.
  const std::size_t count = std::min({blocks.size(), representatives.size(), labels.size()});
  for (std::size_t p = 0; p < count; ++p) {
    std::uint32_t& c = class_of_label[labels[p]];
    if (c == NO_CLASS) {
      c = out.class_count();
      out.members.emplace_back();
      out.representatives.push_back(static_cast<std::uint32_t>(representatives[p]));
    }
    for (std::uint32_t s : blocks[p]) {
      if (s >= n) nfa_index_out_of_range(s, n);
      out.class_by_state[s] = c;
      out.members[c].push_back(s);
    }
  }
  return out;
}

// Order and duplicates of the input are kept.
std::vector<std::uint32_t> states_in_mask(std::span<const std::uint32_t> states, std::span<const std::uint8_t> flags) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states)
    if (flag_at(flags, s) != 0) out.push_back(s);
  return out;
}

// The flags are indexed by the mapped value, not by the state; null flags keep every value.
std::vector<std::uint32_t> mapped_states_in_mask(std::span<const std::uint32_t> states,
                                                 std::span<const std::uint32_t> table,
                                                 const std::vector<std::uint8_t>* flags) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    if (s >= table.size()) nfa_index_out_of_range(s, table.size());
    const std::uint32_t v = table[s];
    if (!flags || flag_at(*flags, v) != 0) out.push_back(v);
  }
  return out;
}

// The scan ends at the first flagged member, so later members of that list are not bounds-checked.
// An empty list yields 0.
std::vector<std::uint8_t> any_member_marked(std::span<const std::vector<std::uint32_t>> lists,
                                            std::span<const std::uint8_t> flags) {
  std::vector<std::uint8_t> out;
  out.reserve(lists.size());
  for (const std::vector<std::uint32_t>& list : lists) {
    std::uint8_t hit = 0;
    for (std::uint32_t s : list)
      if (flag_at(flags, s) != 0) {
        hit = 1;
        break;
      }
    out.push_back(hit);
  }
  return out;
}

// Null flags mean 0 for every list, even an empty one; with flags given, an empty list yields 1.
std::vector<std::uint8_t> no_member_marked(std::span<const std::vector<std::uint32_t>> lists,
                                           const std::vector<std::uint8_t>* flags) {
  if (!flags) return std::vector<std::uint8_t>(lists.size(), 0);
  std::vector<std::uint8_t> out = any_member_marked(lists, *flags);
  for (std::uint8_t& f : out) f = f ? 0 : 1;
  return out;
}

void gather_by_index_into(std::span<const std::uint32_t> indices, std::span<const std::uint32_t> table,
                          absl::InlinedVector<std::uint32_t, 8>& out) {
  for (std::uint32_t i : indices) {
    if (i >= table.size()) nfa_index_out_of_range(i, table.size());
    out.push_back(table[i]);
  }
}

std::vector<std::uint32_t> remap_ids_keeping_none(std::span<const std::uint32_t> ids,
                                                  std::span<const std::uint32_t> table) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::uint32_t i : ids) {
    // Tested before the bounds check because `NO_TARGET` is a marker, not an index into the table.
    if (i == NO_TARGET) {
      out.push_back(NO_TARGET);
      continue;
    }
    if (i >= table.size()) nfa_index_out_of_range(i, table.size());
    out.push_back(table[i]);
  }
  return out;
}

// Null flags let every state through. Blocks are appended once per state, so two states of one
// block add it twice.
void member_blocks(std::span<const std::uint32_t> states, const std::vector<std::uint8_t>* flags,
                   std::span<const std::uint64_t> block_of, absl::InlinedVector<std::uint32_t, 4>& out) {
  for (std::uint32_t s : states) {
    if (flags && flag_at(*flags, s) == 0) continue;
    if (s >= block_of.size()) nfa_index_out_of_range(s, block_of.size());
    out.push_back(static_cast<std::uint32_t>(block_of[s]));
  }
}

// Goes through two tables: with `map[3]` 1 and `classes[1]` 7, a flagged state 3 appends 7. The
// middle value is checked at full 64-bit width, so a `NO_BLOCK` entry stops here instead of being
// narrowed.
void member_classes(std::span<const std::uint32_t> states, std::span<const std::uint8_t> flags,
                    std::span<const std::uint64_t> map, std::span<const std::uint32_t> classes,
                    absl::InlinedVector<std::uint32_t, 4>& out) {
  for (std::uint32_t s : states) {
    if (flag_at(flags, s) == 0) continue;
    if (s >= map.size()) nfa_index_out_of_range(s, map.size());
    const std::uint64_t m = map[s];
    if (m >= classes.size()) nfa_index_out_of_range(m, classes.size());
    out.push_back(classes[m]);
  }
}

// The flags are indexed by edge target, and the kept edges stay in their order.
void edges_to_unmarked_targets(std::span<const ByteEdge> edges, std::span<const std::uint8_t> flags,
                               absl::InlinedVector<ByteEdge, 8>& out) {
  for (const ByteEdge& e : edges)
    if (flag_at(flags, e.target) == 0) out.push_back(e);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
