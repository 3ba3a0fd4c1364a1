// Comparisons of weights restricted to where two states can both matter: the
// tests with which the merge strategies of weighted minimization decide
// whether two states may share an output state.
//
// All are pure, read their arguments only through their entries and token
// ranges (FULL takes part as its single stored entry at TSID 4294967295, with
// no meaning of its own), allocate nothing, and walk every list once forward.
// Identical records are recognised by identity before any range is read.
// Callers: the pairwise merge, the transition agreement of class records and
// the overlap-indexed merge.
#pragma once

#include <optional>

#include "ds/weight.hpp"

namespace quarvel::automata::weighted_u32 {

// At every (TSID, token) of `mask`, a and b hold the token alike.
bool weights_agree_within(const ds::Weight& a, const ds::Weight& b, const ds::Weight& mask);
// a ∩ c ∩ d equals b ∩ c ∩ d, TSID by TSID, without building c ∩ d.
bool weights_agree_within_both(const ds::Weight& a, const ds::Weight& b, const ds::Weight& c, const ds::Weight& d);
// w ∩ m1 ∩ m2 is empty.
bool weight_absent_on(const ds::Weight& w, const ds::Weight& m1, const ds::Weight& m2);
// Some token lies in all three sets.
bool token_sets_share_token(const ds::TokenSet& x, const ds::TokenSet& y, const ds::TokenSet& z);
// The first range of x ∩ y, none when they do not meet.
std::optional<ds::TokenRange> first_intersection_range(const ds::TokenSet& x, const ds::TokenSet& y);

}  // namespace quarvel::automata::weighted_u32
