// Whether two terminal artifacts built for the same lexer and vocabulary
// say the same thing, although their id maps group and number lexer states
// and tokens differently: for every lexer state, token and terminal word,
// both accept or neither does.
//
// The two id maps are paired into one joint id space: a joint TSID is a
// (baseline TSID, candidate TSID) combination that some lexer state has, a
// joint token a (baseline internal token, candidate internal token)
// combination that some token has. A per-side translator rewrites any local
// weight into the joint weight of exactly the combinations whose local
// classes it contains (FULL becomes that side's domain, not everything).
//
// `compare_terminal_dwas` first runs a symbolic search over product state
// pairs carrying joint weights, which decides all states and tokens at
// once; only when it finds a difference does it run one breadth-first
// search per (joint TSID, joint token), in pair order, for the witness: the
// first differing combination (smallest original lexer state, then token)
// and a shortest word for it, the first in ascending label order among the
// shortest. Each product pair is queued again only with combinations not
// queued there before, so both searches end on cyclic DWAs too.
//
// Product pairs live in hash maps, not a table of one slot per possible
// pair, so the check's memory grows with the pairs it reaches. A start or
// target state outside its DWA is a side that accepts nothing.
//
// Callers: the L2P driver's strict reference (through
// `check_against_exact_baseline`), tests of the builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/flat_hash.hpp"

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct ClassPair {
  std::uint32_t original;  // the smallest original id with this combination
  std::uint32_t baseline_class;
  std::uint32_t candidate_class;
  bool operator==(const ClassPair&) const = default;
};

// Pairs in ascending `original`; the index of a pair is its joint id. The
// members lists run from class 0 to the largest class met on that side.
struct ClassPairing {
  std::vector<ClassPair> pairs;
  std::vector<std::vector<std::uint32_t>> baseline_members;
  std::vector<std::vector<std::uint32_t>> candidate_members;
};

std::vector<ClassPair> collect_class_pairs(const std::vector<std::uint32_t>& baseline,
                                           const std::vector<std::uint32_t>& candidate);
ClassPairing pair_class_maps(const std::vector<std::uint32_t>& baseline, const std::vector<std::uint32_t>& candidate);

// One side's (0 baseline, 1 candidate) view of the joint space. Caches are
// keyed by the identity of interned local weights and token sets, which the
// compared DWAs keep alive.
struct JointWeightTranslator {
  std::vector<std::uint32_t> joint_to_local_tsid;
  std::vector<std::vector<std::uint32_t>> local_tsid_members;
  std::vector<std::vector<std::uint32_t>> local_token_members;
  ds::Weight domain;
  platform::FlatHashMap<std::uintptr_t, ds::Weight> weight_cache;
  platform::FlatHashMap<std::uintptr_t, ds::TokenSet> token_set_cache;
};

JointWeightTranslator new_joint_weight_translator(const ClassPairing& states, const ClassPairing& tokens, int side);
ds::Weight translate_to_joint(JointWeightTranslator& translator, const ds::Weight& local);

ds::RangeSet token_set_of_range(std::uint32_t lo, std::uint32_t hi);  // lo..hi-1
ds::RangeSet token_set_of_defined_positions(const std::vector<std::uint32_t>& values);
ds::RangeSet token_set_from_sorted_tokens(const std::vector<std::uint32_t>& tokens);
ds::Weight joint_domain_weight(const std::vector<std::uint32_t>& joint_to_local_tsid, const ds::TokenSet& tokens);
ds::Weight weight_from_joint_slots(const std::vector<std::optional<ds::TokenSet>>& slots);

struct TerminalDwaWitness {
  std::vector<automata::Label> word;
  std::uint32_t state = 0;  // original lexer state
  std::uint32_t token = 0;  // original token id
  bool baseline_accepts = false;
  bool candidate_accepts = false;
  bool operator==(const TerminalDwaWitness&) const = default;
};

// None when equivalent. QUARVEL_PROFILE_L2P_TIMING set to exactly "1"
// prints one line with the symbolic search's time and verdict.
std::optional<TerminalDwaWitness> compare_terminal_dwas(const MappedArtifact& baseline,
                                                        const MappedArtifact& candidate);

// None when equivalent, else the witness text of the strict-reference
// check (baseline_check.hpp), which also writes its dump when asked.
std::optional<std::string> compare_terminal_artifacts(const MappedArtifact& baseline, const MappedArtifact& optimized);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
