// The initial accumulator lists of the static mask routes, and the walks
// that meet weighted stacks with a final weight.
//
// Before the parser DWA reads a label, every stack of tokenizer state s gets
// one accumulator (its internal TSID, the internal tokens still admissible).
// It starts from the record's seed words; when the side map at the base of
// the stack forbids terminals under s that one of the given parser states
// could shift, the tokens that would produce them from s are removed, unless
// a terminal of `possible_matches` that the side map does not forbid can
// come of them too. A list that removes nothing shares the record's array;
// an all-zero seed gives no list (the stack contributes nothing).
//
// Users: the direct route and the mask queue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/gss/weighted_gss.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

using ds::gss::AccumulatorList;
using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;
using ds::gss::WeightedGss;

// Handle addresses, 32 inline and searched linearly, then a hash set.
class VisitedSet {
 public:
  bool insert(const void* address);

 private:
  absl::InlinedVector<const void*, 32> inline_;
  platform::FlatHashSet<const void*> spilled_;
};

struct SeedContext {
  const RuntimeState& state;
  std::uint32_t tokenizer_state;
  std::uint32_t tsid;
};

std::uint32_t internal_tsid_of(const Constraint& record, std::uint32_t tokenizer_state);
bool parser_state_can_act(const compiler::glr::GLRTable& table, std::uint32_t parser_state, std::uint32_t terminal);

std::optional<AccumulatorList> seed_accumulator_list(const SeedContext& context, const TerminalsDisallowed& side_map,
                                                     std::span<const std::uint32_t> parser_states);
// The words of that list written into `out` (`removed` is working space;
// both keep their capacity); false when they are all zero, where the list
// would be none.
bool seed_words_into(const SeedContext& context, const TerminalsDisallowed& side_map,
                     std::span<const std::uint32_t> parser_states, std::vector<std::uint64_t>& removed,
                     std::vector<std::uint64_t>& out);

// The stacks under top value v as weighted stacks with their initial lists;
// none when no stack keeps a list.
std::optional<WeightedGss> weighted_rest_for_top(const SeedContext& context, std::uint32_t v, const LeveledGss& rest);

// Whether some side map reachable from g holds a non-empty terminal set
// under s.
bool side_map_has_terminals(const LeveledGss& g, VisitedSet& visited, std::uint32_t s);

// Applies the weight to every distinct accumulator list of g, ORing into
// `dense`; true when nothing went into it.
bool accumulate_final_weight_tokens(const Constraint& record, const WeightedGss& g, const ds::Weight& weight,
                                    std::span<std::uint64_t> dense);

}  // namespace quarvel::runtime::mask
