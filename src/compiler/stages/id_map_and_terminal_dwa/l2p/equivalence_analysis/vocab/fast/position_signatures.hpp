// The signatures of a token's suffix positions in time linear in its length.
//
// The signature of position p describes the walk of token[p..] from the
// DFA's initial state: its end state, seen through the mask of outputs that
// may not follow those ending at p, and its emissions, as the list of
// (output, signature of the emission's position) pairs: per output its last
// emission, in the order the outputs were first seen (the initial state's
// own outputs first), then every earlier emission, in the order of the
// emission that followed it. Every position that a walk reaches this way
// has a signature; the others, and the token end, have 0.
//
// Walking every position's suffix on its own costs the square of the
// token's length when most positions emit (a run of blanks). But walks from
// the initial state that meet in one state at one position go on alike, so
// the walks are kept as one graph of (position, state) nodes, each stepped
// once, and a position's list is read off its first node: a node holds, per
// output emitted from it on, the first and last emission, and the earlier
// emissions between two first ones as one hashed segment. A node's record
// is its successor's with its own emissions put in front: an output it
// emits again later turns the later first emission into an earlier one,
// which joins the segments around it. So a node costs the outputs its
// chain emits, not the emissions, and a token costs its length times the
// live states times those outputs. A list is hashed as a sequence
// (polynomial modulo 2^61 - 1), so a segment's hash joins without
// rereading it; two positions get equal signatures exactly when their walks
// show the same, up to hash collisions.
//
// Callers: the token signatures (direct and trie walk) and tests.
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/bit_set.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

inline constexpr std::uint32_t NO_WALK_NODE = 0xFFFFFFFFu;

// A hashed run of list entries: the sequence hash and the entry count.
struct ListSegment {
  std::uint64_t hash = 0;
  std::uint64_t length = 0;
};

// The list hash, as the walk builds it: `list_append` adds one entry, the
// mix of an output and the signature of its position; a position's
// signature mixes the class of its end state with the list's length and
// hash. Appending a list entry by entry gives the hash that the walk gets
// from joined segments.
std::uint64_t position_list_entry(std::uint64_t output, std::uint64_t signature);
void list_append(ListSegment& list, std::uint64_t entry);
std::uint64_t position_signature_of(std::uint64_t end_class, const ListSegment& list);

// One output of a node's chain: its first and last emission there, and the
// earlier emissions after the first one up to the next output's first.
struct ChainOutput {
  std::uint32_t output = 0;
  std::uint32_t last = 0;  // position of the last emission
  ListSegment after;
};

struct WalkNode {
  std::uint64_t state = 0;
  std::uint64_t final_state = 0;         // of the chain from here; none when it dies or finishes
  std::uint32_t next = NO_WALK_NODE;     // the node one byte on
  std::uint32_t start_mask = NO_WALK_NODE;  // the mask of the position walk starting here
  std::uint32_t records = 0;             // first of the node's records in its layer
  absl::InlinedVector<std::uint32_t, 2> masks;  // masks of the walks passing it, ascending
};

// The buffers of the position walk, kept from token to token.
struct PositionWalk {
  std::vector<WalkNode> nodes;                // layer by layer
  std::vector<std::uint32_t> layer_begin;     // per position, its first node
  std::vector<std::uint32_t> start_node;      // per position, the node its walk starts at
  std::vector<std::uint32_t> walk_mask;       // per position, its mask id
  std::vector<std::uint32_t> target_mask;     // per position, the mask of its targets' outputs, if any
  std::vector<std::uint8_t> opened;           // per position
  std::vector<std::uint32_t> node_stamp, node_of_state;  // per DFA state: the node of the current layer
  std::uint32_t stamp = 0;
  std::vector<ds::BitSet> masks;              // interned; id 0 hides nothing
  platform::FlatHashMap<ds::BitSet, std::uint32_t, ds::BitSetHash> mask_ids;
  ds::BitSet meet, passing;
  // Per layer (this one and the next), the records and their ranges.
  std::vector<ChainOutput> outputs[2];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges[2];
  std::vector<ChainOutput> work;
  std::vector<std::uint32_t> carried;
  std::vector<std::uint64_t> powers;          // of the sequence hash's base
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
