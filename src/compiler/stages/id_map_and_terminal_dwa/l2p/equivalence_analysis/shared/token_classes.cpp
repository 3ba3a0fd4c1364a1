/*
 * Carries tokens into the equivalence analyses and their results back out. Tokens are collected as
 * views, then reduced to one string per distinct mapped content, with an index from each input
 * position to its distinct string. Classes found on the distinct strings are widened through that
 * same index, so the index and the classes must come from the same deduplication. On the state
 * side, raw classes are merged when they share an exact representative. The small lookups at the
 * end chain such index tables and maps, stopping on a bad index or missing key.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using U128 = unsigned __int128;

// Returns the element by value, so a string view stays cheap while a vector element would be
// copied whole.
template <class Table>
auto checked(const Table& table, std::uint64_t i) {
  if (i >= table.size()) index_out_of_range(i, table.size());
  return table[i];
}

// The stop must not return, since the line after it dereferences the iterator.
template <class Map, class Key>
auto found(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) internal_stop("no entry found for key");
  return it->second;
}

// Lengths are compared first because the loop indexes both strings by the length of `a`. The casts
// keep bytes from 0x80 up from becoming negative indexes where char is signed.
bool equal_after_map(std::string_view a, std::string_view b, const ByteClassMap& map) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (map[static_cast<std::uint8_t>(a[i])] != map[static_cast<std::uint8_t>(b[i])]) return false;
  return true;
}

struct FingerprintHash {
  std::size_t operator()(U128 x) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(x) ^ static_cast<std::uint64_t>(x >> 64));
  }
};

}  // namespace

VocabTokenList collect_vocab_tokens(const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
                                    const StatePartition* partition) {
  VocabTokenList list;
  for (const ds::VocabEntry& entry : vocab.entries()) {
    list.token_ids.push_back(entry.token_id);
    list.token_bytes.push_back(entry.bytes);
  }
  // This is the last entry's id, so it is the maximum only if the vocabulary yields its entries by
  // ascending id.
  list.max_token_id = list.token_ids.empty() ? 0 : list.token_ids.back();
  // Without a partition every lexer state is queried; with one, a single representative stands for
  // each class.
  if (partition != nullptr) {
    for (std::uint32_t r : partition->representatives) list.query_states.push_back(r);
  } else {
    for (std::uint32_t s = 0; s < lexer.state_count(); ++s) list.query_states.push_back(s);
  }
  return list;
}

// Depends only on the length and the mapped bytes, so tokens that are equal after the map always
// get equal fingerprints, which the grouping relies on. With the identity map, "ab" becomes ((c +
// 2) * K + 97) * K + 98 modulo 2^128 before the final mixing. The xor-shifts and the odd
// multiplier are invertible, so the mixing adds no collisions.
U128 token_fingerprint(std::string_view token, const ByteClassMap& map) {
  const U128 c = (U128{0xc448b7dc4709da62ull} << 64) | 0xed77e7f1c90aa277ull;
  U128 x = c + token.size();
  for (char ch : token) x = x * U128{0x9e3779b97f4a7c15ull} + map[static_cast<std::uint8_t>(ch)];
  x ^= x >> 33;
  x *= U128{0xc4ceb9fe1a85ec53ull};
  x ^= x >> 29;
  return x;
}

ByteClassMap identity_byte_map() {
  ByteClassMap map{};
  // The counter is an int because an 8-bit one would wrap before reaching 256.
  for (int b = 0; b < 256; ++b) map[b] = static_cast<std::uint8_t>(b);
  return map;
}

// The fingerprint only proposes a group: a polynomial hash modulo 2^128 has
// constructible collisions (a Thue-Morse string and its complement share
// one), so a token joins a group only when its mapped bytes equal those of
// the group's first token. Colliding groups chain through `next_in_chain`.
TokenDedup dedup_tokens_by_byte_map(std::span<const std::string_view> tokens, const ByteClassMap& map) {
  TokenDedup dedup;
  dedup.unique_index.reserve(tokens.size());
  platform::FlatHashMap<U128, std::uint64_t, FingerprintHash> first_group;
  first_group.reserve(tokens.size() / 2);
  std::vector<std::uint64_t> next_in_chain;
  constexpr std::uint64_t END = ~std::uint64_t{0};
  for (std::string_view token : tokens) {
    const U128 x = token_fingerprint(token, map);
    // Offers the next free group number. If the fingerprint is new, `group` equals the current
    // group count and the token opens that group below; otherwise it is the head of the chain to
    // search.
    auto [it, inserted] = first_group.try_emplace(x, dedup.unique_tokens.size());
    std::uint64_t group = it->second;
    if (!inserted) {
      // `last` trails the walk so that a token matching no group can be linked behind the chain's
      // tail.
      std::uint64_t last = group;
      while (group != END && !equal_after_map(dedup.unique_tokens[group], token, map)) {
        last = group;
        group = next_in_chain[group];
      }
      if (group == END) {
        group = dedup.unique_tokens.size();
        next_in_chain[last] = group;
      }
    }
    // Holds only for a new group. Both vectors grow together, so a group number indexes either
    // one.
    if (group == dedup.unique_tokens.size()) {
      dedup.unique_tokens.push_back(token);
      next_in_chain.push_back(END);
    }
    dedup.unique_index.push_back(group);
  }
  return dedup;
}

// With unique classes {0,2} and {1} and index 0,1,2,0, the tokens expand to {0,2,3} and {1}.
TokenClasses expand_classes_to_tokens(const TokenClasses& unique_classes, std::span<const std::uint64_t> unique_index,
                                      std::uint64_t unique_count) {
  constexpr std::uint64_t UNSET = ~std::uint64_t{0};
  std::vector<std::uint64_t> class_of(unique_count, UNSET);
  for (std::uint64_t c = 0; c < unique_classes.size(); ++c)
    for (std::uint64_t m : unique_classes[c]) {
      if (m >= unique_count) index_out_of_range(m, unique_count);
      class_of[m] = c;
    }
  TokenClasses out(unique_classes.size());
  for (std::uint64_t p = 0; p < unique_index.size(); ++p) {
    const std::uint64_t c = checked(class_of, unique_index[p]);
    // A distinct string that no class listed still carries UNSET, which is beyond any class count
    // and stops here.
    if (c >= out.size()) index_out_of_range(c, out.size());
    out[c].push_back(p);
  }
  // Positions were appended in ascending order and the lists are disjoint, so comparing lists
  // orders the nonempty ones by smallest member.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string_view> representative_token_bytes(const TokenClasses& classes,
                                                         std::span<const std::string_view> strings) {
  std::vector<std::string_view> out;
  out.reserve(classes.size());
  // The first member speaks for the class; an empty class stops in the inner lookup.
  for (const std::vector<std::uint64_t>& c : classes) out.push_back(checked(strings, checked(c, 0)));
  return out;
}

// With exact representatives 0,1,0, raw classes 0 and 2 merge: states of raw classes 0,1,2 end up
// in classes 0,1,0. New numbers follow the lowest state of each merged class.
StatePartition check_raw_quotient_against_exact(const StatePartition& raw_quotient,
                                                std::span<const std::uint64_t> exact_representative,
                                                const std::vector<std::uint32_t>* representatives) {
  const std::uint64_t a = exact_representative.size();
  check_equal_lengths(a, raw_quotient.class_count(), "raw quotient and exact representative map disagree");
  std::vector<std::uint32_t> new_class(a, NO_CLASS);
  StatePartition out;
  out.class_by_state.assign(raw_quotient.class_by_state.size(), NO_CLASS);
  for (std::uint32_t s = 0; s < raw_quotient.class_by_state.size(); ++s) {
    const std::uint32_t r = raw_quotient.class_by_state[s];
    // States outside the raw quotient keep the NO_CLASS assigned above and join no member list.
    if (r == NO_CLASS) continue;
    if (r >= a) internal_stop("invalid raw quotient class");
    const std::uint64_t e = exact_representative[r];
    if (e >= a) internal_stop("invalid exact representative");
    if (new_class[e] == NO_CLASS) {
      // Taken before the append, as it must be the index of the member list added next.
      new_class[e] = out.class_count();
      out.members.emplace_back();
      // A supplied list is indexed by the exact raw class `e`, not by state; without it the
      // class's lowest state is used.
      out.representatives.push_back(representatives != nullptr ? checked(*representatives, e) : s);
    }
    out.class_by_state[s] = new_class[e];
    out.members[new_class[e]].push_back(s);
  }
  return out;
}

// Drops the first byte, so a one-byte token gives an empty suffix. An empty token stops here,
// before substr would throw.
std::string_view token_suffixes(std::string_view token) {
  if (token.empty()) index_out_of_range(1, 0);
  return token.substr(1);
}
// No move becomes an empty optional without a lookup, while a real target absent from the map
// stops.
std::optional<std::uint64_t> optional_class_of_targets(std::uint32_t target,
                                                       const absl::btree_map<std::uint64_t, std::uint64_t>& map) {
  if (target == NO_TARGET) return std::nullopt;
  return found(map, std::uint64_t{target});
}
// The empty optional is an ordinary key here and needs its own entry.
std::uint64_t lookup_optional_keys(std::optional<std::uint64_t> key,
                                   const absl::btree_map<std::optional<std::uint64_t>, std::uint64_t>& map) {
  return found(map, key);
}
std::uint64_t gather_u64_by_index(std::uint64_t i, std::span<const std::uint64_t> table) { return checked(table, i); }
std::uint64_t compose_ordered_maps(std::uint64_t x, const absl::btree_map<std::uint64_t, std::uint64_t>& first,
                                   const absl::btree_map<std::uint64_t, std::uint64_t>& second) {
  return found(second, found(first, x));
}
// Applied left to right: for x = 1, t1 = {0,2}, t2 = {5,6,1} and t3 = {9,8}, the steps give 2,
// then 1, then 8.
std::uint64_t compose_index_tables(std::uint64_t x, std::span<const std::uint32_t> t1,
                                   std::span<const std::uint64_t> t2, std::span<const std::uint32_t> t3) {
  return checked(t3, checked(t2, checked(t1, x)));
}
std::uint64_t compose_tables_then_map(std::uint64_t x, std::span<const std::uint64_t> t1,
                                      std::span<const std::uint32_t> t2,
                                      const absl::btree_map<std::uint64_t, std::uint64_t>& map) {
  return found(map, std::uint64_t{checked(t2, checked(t1, x))});
}
// Ids keep the order of `members`: members {2,0} with ids {7,3,4} give minimum 4 and list {4,7}.
// No members give NO_CLASS and an empty list.
std::pair<std::uint32_t, std::vector<std::uint32_t>> map_members_with_minimum(std::span<const std::uint64_t> members,
                                                                              std::span<const std::uint32_t> ids) {
  std::pair<std::uint32_t, std::vector<std::uint32_t>> out{NO_CLASS, {}};
  for (std::uint64_t p : members) {
    out.second.push_back(checked(ids, p));
    out.first = std::min(out.first, out.second.back());
  }
  return out;
}
std::uint64_t hash_lookup_of_indexed_value(std::uint64_t i, std::span<const std::uint64_t> table,
                                           const platform::FlatHashMap<std::uint64_t, std::uint64_t>& map) {
  return found(map, checked(table, i));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
