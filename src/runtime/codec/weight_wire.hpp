// The saved forms of weights and of the parser DWA inside the constraint
// payload.
//
// A serialized weight is the FULL flag byte, then its entries in ascending
// TSID order (first and last TSID, then the token ranges); FULL writes no
// entries. A weight map is a u64 count, then ascending keys each followed by
// its serialized weight. The parser DWA is saved with every distinct weight
// and token set pooled once, indices assigned in first-use order (state
// order; within a state its transitions by label, then its final weight),
// so saving the same DWA always gives the same bytes.
//
// Reading is lenient exactly where the saved form says so: a pool index past
// the end reads as the EMPTY weight or token set, an entry whose last TSID
// lies below its first contributes nothing, a repeated label or map key
// keeps the later value. Nothing else is checked here; targets and the
// start state are bounded by the artifact loader after reading.
//
// Callers: the constraint artifact reader and writer.
#pragma once

#include <cstdint>

#include <absl/container/btree_map.h>

#include "automata/automaton_model.hpp"
#include "ds/weight.hpp"
#include "platform/payload_codec.hpp"

namespace quarvel::runtime::codec {

using WeightMap = absl::btree_map<std::uint32_t, ds::Weight>;

// Also the single-weight writer of the saved maps (`write_weight`).
void write_serialized_weight(platform::PayloadWriter& w, const ds::Weight& weight);
inline void write_weight(platform::PayloadWriter& w, const ds::Weight& weight) { write_serialized_weight(w, weight); }
ds::Weight read_serialized_weight(platform::PayloadReader& r);

void write_weight_map(platform::PayloadWriter& w, const WeightMap& map);
WeightMap read_weight_map(platform::PayloadReader& r);

void write_saved_dwa(platform::PayloadWriter& w, const automata::Dwa& dwa);
automata::Dwa deserialize_dwa(platform::PayloadReader& r);

}  // namespace quarvel::runtime::codec
