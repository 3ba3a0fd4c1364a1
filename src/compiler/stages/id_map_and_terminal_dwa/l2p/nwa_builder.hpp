// The terminal NWA of an L2P build: a weighted automaton over terminal ids
// whose weights say, per TSID, which internal tokens complete that terminal
// sequence when their bytes are scanned from a lexer state of that TSID.
//
// Shape: state 0 is the accepting sink (FULL final weight), state 1 the only
// start, then one state per TSID reached from 1 by an epsilon move carrying
// {TSID m -> every internal token}; every further state is a boundary: one
// byte offset of one scanned trie edge at which some terminal's match ended.
// A labelled move s --T--> y with weight W: for the (TSID, token) pairs of W
// the lexer, starting a terminal at s, completes T exactly at y. A move into
// state 0 says that the token ends with T (T completed where T cannot go on,
// or T still a possible future of the lexer at the token's end). Every
// offset of an edge at which a terminal is accepted is a match of its own (a
// shorter lexeme followed by another terminal is a lexing of its own), but
// its boundary leaves out the tokens in which that lexeme could run on to
// the token's end as the same terminal: those have the word ending there,
// a prefix of every word through the boundary, and a parser that accepts a
// word accepts its prefixes. So a lexeme accepted at every byte of a long
// token opens no boundary in it.
// The scans of one edge advance together byte by byte; scans that reach the
// same lexer position at the same offset go on as one, their owners tied by
// epsilon moves into a fresh state (start states excepted), so an edge costs
// its length times the lexer positions.
// The ignore terminal stays a label only on moves out of a per-TSID state;
// elsewhere its moves are epsilon moves.
//
// The walk is one depth-first pass over the vocabulary prefix tree (an
// explicit stack: the tree is outside input); nothing is written to the NWA
// during the walk but boundary states. Transitions are collected per source;
// the flush melts repeated (source, label, target) additions into one weight
// and appends them sorted by key, so the edge order never depends on the
// order of the walk or on hash order. The builder is the context also known as `NwaWalkContext`
// (with `buffer_leaf_token` for `record_leaf_transition`).
//
// Switches, presence flags read per build: QUARVEL_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP,
// QUARVEL_PROFILE_L2P_TIMING, QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE and
// QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE (each edge scan checked against
// the plain state-set scan).
//
// Callers: the L2P driver; its post-processing follows (postprocess.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "automata/automaton_model.hpp"
#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/possible_matches/vocab_trie_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/range_set.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "ds/weight.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using automata::Nwa;
using automata::lexer::DFA;
using ds::PrefixNode;
using ds::Weight;

inline constexpr std::uint32_t NO_ID = 0xFFFFFFFFu;

using ::quarvel::compiler::possible_matches::lexer_has_start_fan_out;

// Lexer state -> the NWA states whose current terminal began in it.
using TrieFrontier = absl::btree_map<std::uint32_t, std::vector<std::uint32_t>>;

struct TrieScanMatch {
  std::uint64_t length = 0;
  std::uint32_t terminal = 0;
  std::uint32_t end_state = 0;
  friend auto operator<=>(const TrieScanMatch&, const TrieScanMatch&) = default;
};

struct NfaTrieScanCache {
  std::vector<std::vector<std::uint32_t>> configurations;
  std::vector<std::vector<std::uint32_t>> rows;  // empty until first left; 256 entries after
  std::vector<std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>>> observations;
  std::vector<std::uint32_t> state_configurations;
  std::vector<std::uint32_t> terminal_stamps;
  std::vector<std::uint64_t> best_lengths;
  std::vector<absl::InlinedVector<std::uint32_t, 1>> best_end_states;
  std::vector<std::uint32_t> touched_terminals;
  std::vector<std::uint8_t> mask;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> index;
  std::uint32_t generation = 0;
  bool strict_reference = false;
};

inline constexpr std::uint32_t NFA_ROW_NOT_COMPUTED = 0xFFFFFFFFu;
inline constexpr std::uint32_t NFA_ROW_DEAD = 0xFFFFFFFEu;

NfaTrieScanCache new_nfa_trie_scan_cache(const DFA& lexer, std::span<const std::uint8_t> mask, bool strict_reference);
std::uint32_t intern_nfa_configuration(NfaTrieScanCache& cache, std::vector<std::uint32_t> states);
struct EdgeScan {
  std::vector<TrieScanMatch> matches;
  std::vector<std::uint32_t> end_states;  // empty when the lexer died
};
EdgeScan nfa_trie_scan(NfaTrieScanCache& cache, const DFA& lexer, std::uint32_t state, std::string_view bytes);

// The 22 statistics of a build, in the order of the driver's profile keys.
struct NwaBuildStats {
  std::uint64_t nwa_future_terminal_additions = 0;
  std::uint64_t nwa_match_transition_additions = 0;
  double nwa_trie_walk_ms = 0;
  double nwa_flush_ms = 0;
  double nwa_flush_leaf_ms = 0;
  double nwa_flush_future_ms = 0;
  double nwa_flush_weight_ms = 0;
  double nwa_trie_self_loop_ms = 0;
  double nwa_trie_execute_ms = 0;
  double nwa_trie_match_filter_ms = 0;
  double nwa_trie_end_state_ms = 0;
  double nwa_trie_match_process_ms = 0;
  double nwa_trie_continuation_weight_ms = 0;
  std::uint64_t nwa_trie_execute_calls = 0;
  std::uint64_t nwa_trie_execute_input_bytes = 0;
  std::uint64_t nwa_trie_matches = 0;
  std::uint64_t nwa_trie_end_states = 0;
  std::uint64_t nwa_trie_self_loop_checks = 0;
  std::uint64_t nwa_trie_self_loop_skips = 0;
  std::uint64_t nwa_trie_self_loop_source_nodes = 0;
  std::uint64_t nwa_trie_self_loop_skipped_source_nodes = 0;
  std::uint64_t nwa_trie_self_loop_cache_misses = 0;
};

// "key=value" pairs joined by blanks in the order of the driver's [l2p]
// line: fields 3 to 22, then the two addition counts.
std::string nwa_build_stats_fields(const NwaBuildStats& stats);

struct ColourFutureEntry {
  ds::RangeSet ranks;  // walk ranks of the tokens
  std::optional<Weight> weight;
};

struct FutureSignature {
  absl::btree_map<std::uint32_t, absl::InlinedVector<std::uint32_t, 4>> grouped;  // colour -> members
  absl::InlinedVector<std::uint32_t, 8> colours;  // in order of first member
  bool ignore_future = false;
};

using Key3 = std::array<std::uint32_t, 3>;
using Key2 = std::array<std::uint32_t, 2>;
struct KeyHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint32_t, N>& key) const {
    platform::MultiplicativeHasher h;
    for (std::uint32_t v : key) h.add_word(v);
    return platform::fold_for_table(h.finish());
  }
};

// A buffered move; `label` is PENDING_EPSILON for an epsilon move.
inline constexpr std::uint32_t PENDING_EPSILON = 0xFFFFFFFFu;
struct PendingMove {
  std::uint32_t label = 0;
  std::uint32_t target = 0;
  Weight weight;
};

struct TerminalNwaBuilder {
  const DFA* lexer = nullptr;
  std::vector<std::uint32_t> colouring;
  std::vector<bool> start_flags;
  // The walk numbers the tokens in the order it scans their nodes; the leaf
  // lists hold these ranks, not token ids. A token's additions all come from
  // the scan of its own node, so every list grows in ascending rank and the
  // tokens of one subtree, which share their ends, join into ranges. Held
  // as ids, the lists cost a word per (source, label, token) triple, which
  // for string terminals bounded in length reaches gigabytes.
  std::vector<std::uint32_t> rank_tokens;              // rank -> internal token
  std::vector<std::vector<ds::RangeSet>> leaf_ranks;  // [source][label]
  std::vector<std::vector<std::uint32_t>> dense_rows;  // per lexer state, empty until built
  std::vector<std::uint8_t> mask;
  std::optional<NfaTrieScanCache> nfa_cache;
  std::optional<std::uint32_t> ignore_terminal;
  platform::FlatHashMap<std::uint32_t, std::vector<std::uint32_t>> future_terminals;
  platform::FlatHashMap<std::uint32_t, FutureSignature> future_signatures;
  Nwa* nwa = nullptr;
  platform::FlatHashMap<std::uint32_t, ds::ByteSet256> self_loop_bytes;
  platform::FlatHashMap<Key3, ColourFutureEntry, KeyHash> colour_futures;
  // Moves per source in the order they were added; a (label, target) may
  // repeat. Boundary targets are fresh per edge scan, so repeats are rare and
  // a list costs less than a map keyed by the move.
  std::vector<std::vector<PendingMove>> pending_moves;
  NwaBuildStats stats;
  std::span<const std::uint32_t> dense_table;  // state * 256 + byte; empty when absent
  std::uint32_t tsid_count = 0;
  std::uint32_t final_state = 0;
  bool group_by_colour = false;
  bool self_loop_skip = false;
  bool timing = false;
  bool epsilon_lexer = false;
  bool structured_dispatch = false;
  bool dfa_strict_reference = false;
  std::vector<std::uint32_t> start_lexer_states;  // epsilon targets of 0 with a dispatch, else {0}
};
using NwaWalkContext = TerminalNwaBuilder;

// Appends one state per TSID of the id map (its state half; the token half
// gives the internal-token count) with its epsilon move from `root`, and
// returns the start frontier of the walk.
TrieFrontier add_tsid_start_states(const DFA& lexer, Nwa& nwa, std::uint32_t root, const IdMap& id_map);
inline TrieFrontier seed_terminal_nwa(const DFA& lexer, Nwa& nwa, std::uint32_t root, const IdMap& id_map) {
  return add_tsid_start_states(lexer, nwa, root, id_map);
}

struct TerminalNwaInputs {
  const DFA& lexer;
  std::span<const std::uint32_t> colouring;  // future selector per terminal
  bool group_by_colour = false;
  std::optional<std::uint32_t> ignore_terminal;
  std::uint32_t final_state = 0;
  std::uint32_t tsid_count = 0;
  std::span<const std::uint32_t> dense_table;  // kept only at 256 x state count
  std::span<const std::uint8_t> mask;          // active terminals
};

NwaBuildStats build_terminal_nwa(const TerminalNwaInputs& in, Nwa& nwa, const ds::VocabPrefixTree& tree,
                                 const TrieFrontier& start);

// The pieces of the walk, for its tests.
void walk_vocab_trie_for_terminal_nwa(TerminalNwaBuilder& builder, const PrefixNode& node, const TrieFrontier& frontier);
TrieFrontier scan_trie_node(TerminalNwaBuilder& builder, std::string_view edge, const PrefixNode& child,
                            const TrieFrontier& frontier);
void buffer_nwa_transitions(TerminalNwaBuilder& builder, std::span<const std::uint32_t> sources, std::uint32_t label,
                            std::uint32_t target, const Weight& weight);
// `rank` is the walk rank of the token (see `rank_tokens`).
void record_leaf_transition(TerminalNwaBuilder& builder, std::span<const std::uint32_t> sources, std::uint32_t label,
                            std::uint32_t rank);
inline void buffer_leaf_token(TerminalNwaBuilder& builder, std::span<const std::uint32_t> sources, std::uint32_t label,
                              std::uint32_t rank) {
  record_leaf_transition(builder, sources, label, rank);
}
const FutureSignature& state_future_signature(TerminalNwaBuilder& builder, std::uint32_t state);

// "id:Some(expr)" or "id:None" per terminal, for the class dump.
std::vector<std::string> format_ti_class_members(std::span<const std::uint32_t> terminals,
                                                 const automata::lexer::SharedExprList& exprs);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
