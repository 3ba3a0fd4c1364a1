// The merge strategy for small candidate sets of weighted DWA minimization:
// greedy first fit, each candidate joining the first group all of whose
// members accept it under an exact pairwise compatibility test.
//
// Two states are compatible when they agree wherever both can matter: on the
// overlap of their support weights (a path into a state carries only pairs of
// its support, so outside the overlap a merged state behaves like the member
// it came from), and their coloured targets agree on every shared label.
// Membership is tested against every member, not a representative; a later
// candidate never moves an earlier one. Group numbers are dense from 0 in
// order of creation. Work is quadratic in the candidate count.
// Callers: the direct path of the minimization driver and the hybrid merge.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/weighted_u32/class_records.hpp"

namespace quarvel::automata::weighted_u32 {

std::vector<std::uint64_t> pairwise_small_merge(const Dwa& dwa, std::span<const std::uint64_t> candidates,
                                                std::span<const Weight> supports,
                                                std::span<const std::uint32_t> state_class,
                                                const ProductiveLists& productive);

// QUARVEL_PROFILE_COMPILE, else QUARVEL_PROFILE_COMPILE_SUMMARY, present with
// any value; read afresh on every call.
bool compile_profile_enabled();

}  // namespace quarvel::automata::weighted_u32
