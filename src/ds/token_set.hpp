// Token sets: interned, immutable sets of internal token ids.
//
// A `TokenSet` is a strong handle to a shared record whose content is a
// canonical `RangeSet`. Identity is the contract: while a record is alive no
// second record with equal content exists, so equal sets are almost always
// recognised by comparing identities, and per-thread caches key results by
// identity.
//
// The interning rule: every `TokenSet` that exists is either the EMPTY
// singleton (never entered in the interner) or the interner's record for its
// content. Stages that need a set only privately work on a plain `RangeSet`,
// which must pass through `intern_token_set` before it can enter a weight.
//
// The EMPTY set and the sentinel {4294967295} (the token set of the FULL
// weight, a marker and never the token id 4294967295) are process
// singletons that are never destroyed.
//
// Callers: the weight layer, every compile stage and the mask computation.
#pragma once

#include <cstdint>
#include <optional>

#include "ds/range_set.hpp"
#include "ds/shared_record.hpp"

namespace quarvel::ds {

using TokenSet = Shared<RangeSet>;

inline constexpr std::uint32_t MAX_U32 = 0xFFFFFFFFu;

// Takes the set; an empty set gives the EMPTY singleton.
TokenSet intern_token_set(RangeSet&& set);
inline TokenSet intern_token_set_copy(const RangeSet& set) { return intern_token_set(RangeSet(set)); }

TokenSet empty_token_set();
// The interned sentinel set {4294967295} held by the FULL weight.
TokenSet sentinel_token_set();

// Same ranges, compared in ascending order; callers compare identity and
// counts first.
inline bool token_set_eq(const TokenSet& a, const TokenSet& b) {
  auto x = a->ranges(), y = b->ranges();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}
inline bool token_sets_equal(const TokenSet& a, const TokenSet& b) { return token_set_eq(a, b); }
// The same record, or equal content.
inline bool same_token_set(const TokenSet& a, const TokenSet& b) {
  return a == b || (a->count() == b->count() && token_set_eq(a, b));
}
inline bool token_set_contains(const TokenSet& set, std::uint32_t token) { return set->contains(token); }
inline bool token_set_is_empty(const TokenSet& set) { return set->empty(); }

// Both take non-empty sets. The union is always non-empty; an empty
// intersection is reported as none.
TokenSet union_token_sets(const TokenSet& a, const TokenSet& b);
std::optional<TokenSet> intersect_token_sets(const TokenSet& a, const TokenSet& b);

}  // namespace quarvel::ds
