/*
 * Builds a partition's terminal NWA by walking its prefix tree, so that tokens with a common
 * prefix are lexed together. `add_tsid_start_states` makes the start states and the first
 * frontier, a map from lexer states to the NWA states waiting there, and has to run before
 * `build_terminal_nwa`. For one tree edge, `scan_trie_node` steps the frontier over the bytes,
 * records matches and token ends, and returns the frontier for the child. The walk adds states to
 * the NWA at once but collects moves in the builder; `flush` unites and writes them afterwards.
 * Lexer facts are cached in the builder on first use.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"

#include <algorithm>
#include <chrono>

#include "automata/lexer/scans.hpp"
#include "ds/token_set.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DfaState;
using automata::lexer::StateSet;

using platform::ms_since;

const DfaState& lexer_state(const DFA& lexer, std::uint32_t s) {
  if (s >= lexer.states.size()) internal_stop("index out of bounds: lexer state beyond the lexer");
  return lexer.states[s];
}

// A terminal beyond the end of the mask counts as inactive, so an empty mask activates nothing.
bool active(std::span<const std::uint8_t> mask, std::uint64_t t) { return t < mask.size() && mask[t] == 1; }

std::vector<std::uint32_t> single_closure(const DFA& lexer, std::uint32_t s) {
  const StateSet closure = automata::lexer::epsilon_closure(lexer, {&s, 1});
  return {closure.begin(), closure.end()};
}

// The set holds the node's own token, if it has one, along with the tokens below it; callers that
// want only those below remove `node.value` themselves. Values are narrowed to 32 bits here, hence
// the stop on larger ones.
ds::RangeSet node_tokens(const PrefixNode& node) {
  ds::RangeSet out;
  for (const auto& r : node.values.ranges()) {
    if (r.end > 0xFFFFFFFFull) internal_stop("index out of bounds: trie value beyond the token ids");
    out.append_joining(static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end));
  }
  return out;
}

// Gives the same tokens to each TSID from 0 to `tsid_count - 1`. A path is narrowed to its own
// TSID by the epsilon move into its start state, so the later moves need not be. The zero test
// also keeps `tsid_count - 1` from wrapping round.
Weight weight_of_tokens(const TerminalNwaBuilder& b, ds::RangeSet&& tokens) {
  if (tokens.empty() || b.tsid_count == 0) return ds::empty_weight();
  return ds::weight_from_tsid_token_map(0, b.tsid_count - 1, std::move(tokens));
}

void unite_into(std::optional<Weight>& slot, const Weight& w) {
  slot = slot ? ds::union_two_weights(*slot, w) : w;
}

// The flags are sized before the walk, so states the walk adds lie beyond their end and count as
// not being start states.
bool is_start(const TerminalNwaBuilder& b, std::uint32_t s) { return s < b.start_flags.size() && b.start_flags[s]; }

// The active terminals that a lexeme standing at q can still end as further on. `contains`
// searches these lists by bisection, so they must stay in ascending order.
const std::vector<std::uint32_t>& future_terminal_list(TerminalNwaBuilder& b, std::uint32_t q) {
  auto it = b.future_terminals.find(q);
  if (it != b.future_terminals.end()) return it->second;
  std::vector<std::uint32_t> list;
  lexer_state(*b.lexer, q).possible_future.for_each([&](std::uint64_t g) {
    if (active(b.mask, g)) list.push_back(static_cast<std::uint32_t>(g));
  });
  return b.future_terminals.emplace(q, std::move(list)).first->second;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::binary_search(list.begin(), list.end(), v);
}

// ---- scanners ----

const std::vector<std::uint32_t>& dense_row(TerminalNwaBuilder& b, std::uint32_t s) {
  if (s >= b.dense_rows.size()) internal_stop("index out of bounds: lexer state beyond the dense rows");
  std::vector<std::uint32_t>& row = b.dense_rows[s];
  // An empty row means not built yet. A built row has 256 cells even for a state without
  // transitions, so it is not built twice; bytes without a transition keep NO_ID.
  if (row.empty()) {
    row.assign(256, NO_ID);
    for (const auto& t : lexer_state(*b.lexer, s).transitions) row[t.byte] = t.target;
  }
  return row;
}

std::string matches_debug(const std::vector<TrieScanMatch>& matches) {
  std::string out = "[";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(matches[i].length) + ", " + std::to_string(matches[i].terminal) + ", " +
           std::to_string(matches[i].end_state) + ")";
  }
  return out + "]";
}

std::string states_debug(const std::vector<std::uint32_t>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) out += (i ? ", " : "") + std::to_string(states[i]);
  return out + "]";
}

[[noreturn]] void mismatch(const std::string& what, const std::string& left, const std::string& right) {
  internal_stop("assertion `left == right` failed: " + what + "\n  left: " + left + "\n right: " + right);
}

// ---- the rules of a scan result ----

void record_token_end(TerminalNwaBuilder& b, std::uint32_t z, const std::vector<std::uint32_t>& sources,
                      std::uint32_t rank) {
  // A token that ends at lexer state z with a lexeme in progress may still become any terminal
  // possible from z. With grouping, the rank is stored once per (source, lexer state, colour) and
  // spread over the colour's terminals by `flush_futures`. Without it, a leaf is recorded for each
  // terminal at once.
  if (b.group_by_colour) {
    const FutureSignature& sig = state_future_signature(b, z);
    // The ignore terminal is not part of any colour in the signature, so it has to be recorded
    // apart. `record_leaf_transition` then decides for each source whether it keeps its label.
    if (b.ignore_terminal && sig.ignore_future) {
      b.stats.nwa_future_terminal_additions += sources.size();
      record_leaf_transition(b, sources, *b.ignore_terminal, rank);
    }
    for (std::uint32_t k : sig.colours) {
      for (std::uint32_t s : sources) {
        ++b.stats.nwa_future_terminal_additions;
        b.colour_futures[Key3{s, z, k}].ranks.append_joining(rank, rank);
      }
    }
    return;
  }
  const std::vector<std::uint32_t> futures = future_terminal_list(b, z);
  b.stats.nwa_future_terminal_additions += futures.size() * sources.size();
  for (std::uint32_t f : futures) record_leaf_transition(b, sources, f, rank);
}

// The scan of one trie edge. Its weight caches serve that edge only: every
// weight asked during the scan is about the child it leads to, and the walk
// scans each child once, so nothing outlives the scan.
struct WorkMap {
  // Keyed by offset in the edge: matches that end at the same offset share one NWA state, whatever
  // their terminal or owners, because lexing restarts the same way from there.
  platform::FlatHashMap<std::uint64_t, std::uint32_t> boundary_states;
  std::optional<Weight> subtree_weight;
  // (offset, lane) -> the lane it is at the edge's end, NO_ID when it dies.
  platform::FlatHashMap<std::uint64_t, std::uint32_t> lane_ends;
  // (end lane, terminal, at the edge's end) -> the weight of such a match.
  platform::FlatHashMap<std::uint64_t, Weight> match_weights;
  // Scratch list of `lane_end`, kept here so that its storage is reused between calls.
  std::vector<std::uint64_t> lane_path;
};

const Weight& subtree_weight(TerminalNwaBuilder& b, WorkMap& work, const PrefixNode& child) {
  if (!work.subtree_weight) work.subtree_weight = weight_of_tokens(b, node_tokens(child));
  return *work.subtree_weight;
}

// Returns the boundary state at offset p when the match made or found one.
std::optional<std::uint32_t> handle_match(TerminalNwaBuilder& b, WorkMap& work, const PrefixNode& child,
                                          std::uint32_t rank, std::size_t n, std::uint64_t p,
                                          std::span<const std::uint32_t> sources, std::uint32_t terminal,
                                          std::span<const std::uint32_t> end_states, const Weight& w) {
  // At the edge's end a match can count twice: as the last terminal of the child's own token,
  // recorded as a leaf here, and as a boundary for the longer tokens below, added further down.
  const bool at_token_end = p == n && child.has_value;
  if (at_token_end) {
    bool record = true;
    // If an end state can still run on to the same terminal, `record_token_end` adds this same
    // source, label and rank from the futures of that state, so the leaf would be recorded twice.
    // For other epsilon lexers the test is not made and the repeated rank simply joins the range
    // already there.
    if (!b.epsilon_lexer || b.structured_dispatch) {
      for (std::uint32_t z : end_states) {
        if (contains(future_terminal_list(b, z), terminal)) {
          record = false;
          break;
        }
      }
    }
    if (record) {
      b.stats.nwa_match_transition_additions += sources.size();
      record_leaf_transition(b, sources, terminal, rank);
    }
  }
  // With no token left that goes on from here, no boundary state is made, and the empty result
  // tells the caller not to restart lexing at this offset.
  if (ds::weight_has_no_entries(w)) return std::nullopt;
  auto [slot, fresh] = work.boundary_states.try_emplace(p, 0);
  if (fresh) {
    slot->second = static_cast<std::uint32_t>(b.nwa->states.size());
    b.nwa->states.emplace_back();
  }
  b.stats.nwa_match_transition_additions += sources.size();
  buffer_nwa_transitions(b, sources, terminal, slot->second, w);
  return slot->second;
}

// ---- the self-loop subtree skip ----

bool loops_on_subtree(TerminalNwaBuilder& b, std::uint32_t q, const ds::ByteSet256& bytes) {
  // The dense table, when present, has 256 cells per lexer state: state 3 on byte 0x41 is cell 3 *
  // 256 + 65 = 833. A single byte that leads away from q, or nowhere, is enough to refuse.
  if (!b.dense_table.empty()) {
    for (int x = 0; x < 256; ++x) {
      if (!ds::byte_set_contains(bytes, static_cast<std::uint8_t>(x))) continue;
      const std::size_t cell = (static_cast<std::size_t>(q) << 8) | static_cast<std::size_t>(x);
      if (cell >= b.dense_table.size()) internal_stop("index out of bounds: dense transition table entry beyond its end");
      if (b.dense_table[cell] != q) return false;
    }
    return true;
  }
  auto it = b.self_loop_bytes.find(q);
  if (it == b.self_loop_bytes.end()) {
    ++b.stats.nwa_trie_self_loop_cache_misses;
    ds::ByteSet256 loops{};
    for (const auto& t : lexer_state(*b.lexer, q).transitions) {
      if (t.target == q) ds::byte_set_insert(loops, t.byte);
    }
    it = b.self_loop_bytes.emplace(q, loops).first;
  }
  // A subset test on four words of 64 bits: a bit in `bytes` that is missing from the loop set is
  // a byte that leaves q. An empty byte set passes, which is harmless because
  // `add_skipped_futures` finds no tokens below such a node.
  for (int w = 0; w < 4; ++w) {
    if (bytes[w] & ~it->second[w]) return false;
  }
  return true;
}

// A skipped lexer state is still q after any bytes below the node, so the tokens there all end in
// q and share its futures. One weight over the whole set replaces a rank per token, and the
// subtree need not be walked for these sources.
void add_skipped_futures(TerminalNwaBuilder& b, const PrefixNode& node, const TrieFrontier& skipped) {
  ds::RangeSet below = node_tokens(node);
  // The node's own token is dropped because the scan of the edge leading to the node has dealt
  // with it already.
  if (node.has_value) below.remove(static_cast<std::uint32_t>(node.value));
  if (below.empty()) return;
  const Weight w = weight_of_tokens(b, std::move(below));
  for (const auto& [q, sources] : skipped) {
    if (b.group_by_colour) {
      const FutureSignature& sig = state_future_signature(b, q);
      if (b.ignore_terminal && sig.ignore_future) {
        b.stats.nwa_future_terminal_additions += sources.size();
        buffer_nwa_transitions(b, sources, *b.ignore_terminal, b.final_state, w);
      }
      if (ds::weight_has_no_entries(w)) continue;
      for (std::uint32_t k : sig.colours) {
        for (std::uint32_t s : sources) {
          ++b.stats.nwa_future_terminal_additions;
          unite_into(b.colour_futures[Key3{s, q, k}].weight, w);
        }
      }
      continue;
    }
    const std::vector<std::uint32_t> futures = future_terminal_list(b, q);
    b.stats.nwa_future_terminal_additions += futures.size() * sources.size();
    for (std::uint32_t f : futures) buffer_nwa_transitions(b, sources, f, b.final_state, w);
  }
}

// The frontier entries whose lexer state loops on every byte below the node
// are settled at once; the rest is returned for the walk.
TrieFrontier split_self_loops(TerminalNwaBuilder& b, const PrefixNode& node, const TrieFrontier& frontier) {
  const Clock::time_point start = Clock::now();
  TrieFrontier skipped, kept;
  for (const auto& [q, sources] : frontier) {
    b.stats.nwa_trie_self_loop_source_nodes += sources.size();
    // The loop test looks at the byte transitions of q alone and not at its epsilon targets. In an
    // epsilon lexer without the start fan-out the entry is therefore always walked.
    if (b.epsilon_lexer && !b.structured_dispatch) {
      kept[q] = sources;
      continue;
    }
    ++b.stats.nwa_trie_self_loop_checks;
    if (loops_on_subtree(b, q, node.subtree_bytes)) {
      ++b.stats.nwa_trie_self_loop_skips;
      b.stats.nwa_trie_self_loop_skipped_source_nodes += sources.size();
      skipped[q] = sources;
    } else {
      kept[q] = sources;
    }
  }
  if (b.timing) b.stats.nwa_trie_self_loop_ms += ms_since(start);
  if (!skipped.empty()) add_skipped_futures(b, node, skipped);
  return kept;
}

// ---- flush ----

struct LeafEntry {
  // A leaf can be fed in two ways: ranks of single tokens met by the walk, and a ready weight for
  // the subtrees that were skipped. `flush_weights` unites the two.
  ds::RangeSet ranks;
  std::optional<Weight> weight;
};
using LeafTable = absl::btree_map<std::uint32_t, LeafEntry>;

// The rank sets move into the tables, so the leaf pairs are never held twice.
void flush_leaves(TerminalNwaBuilder& b, std::vector<LeafTable>& tables) {
  for (std::size_t s = 0; s < b.leaf_ranks.size(); ++s) {
    for (std::size_t label = 0; label < b.leaf_ranks[s].size(); ++label) {
      ds::RangeSet& ranks = b.leaf_ranks[s][label];
      if (ranks.empty()) continue;
      if (s >= tables.size()) internal_stop("index out of bounds: leaf source beyond the NWA states");
      tables[s][static_cast<std::uint32_t>(label)].ranks = std::move(ranks);
    }
    // Swapping with an empty vector gives the memory back at once, which `clear` would not do; the
    // tables grow while these lists shrink.
    std::vector<ds::RangeSet>().swap(b.leaf_ranks[s]);
  }
}

void flush_futures(TerminalNwaBuilder& b, std::vector<LeafTable>& tables) {
  std::vector<std::pair<Key3, const ColourFutureEntry*>> requests;
  for (const auto& [key, entry] : b.colour_futures) requests.emplace_back(key, &entry);
  // Sorted by (source, lexer state, colour), so the order in which weights are united does not
  // hang on the map's iteration order. The pointers stay good because `colour_futures` is not
  // changed during the loop.
  std::sort(requests.begin(), requests.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [key, entry] : requests) {
    const FutureSignature& sig = state_future_signature(b, key[1]);
    const auto labels = sig.grouped.find(key[2]);
    if (labels == sig.grouped.end()) continue;
    if (key[0] >= tables.size()) internal_stop("index out of bounds: future source beyond the NWA states");
    // Undoes the grouping: an entry for source 5, lexer state 9 and colour 2, whose terminals
    // there are 4 and 7, goes into the leaves for labels 4 and 7 of source 5.
    for (std::uint32_t label : labels->second) {
      // Several lexer states can feed the same label of one source, and `flush_leaves` may have
      // filled it too, so the parts are united and not assigned.
      LeafEntry& leaf = tables[key[0]][label];
      if (!entry->ranks.empty()) leaf.ranks.unite(entry->ranks);
      if (entry->weight) unite_into(leaf.weight, *entry->weight);
    }
  }
}

// Per source, in (label, target) order with epsilon moves apart, each
// (label, target) once: repeats unite in one pass. A source's list is
// released once written.
void flush_pending_moves(TerminalNwaBuilder& b, Nwa& nwa) {
  std::vector<Weight> run;
  for (std::size_t s = 0; s < b.pending_moves.size(); ++s) {
    std::vector<PendingMove>& moves = b.pending_moves[s];
    if (moves.empty()) continue;
    if (s >= nwa.states.size()) internal_stop("buffered transition source state must exist");
    // PENDING_EPSILON is compared like any other label, so epsilon moves end up in runs of their
    // own and cannot mix with a terminal's.
    std::stable_sort(moves.begin(), moves.end(), [](const PendingMove& x, const PendingMove& y) {
      return x.label != y.label ? x.label < y.label : x.target < y.target;
    });
    // The range from i up to j is one run with equal label and target. Moves (2, 7), (2, 7), (2,
    // 9) give a run of two and a run of one, hence two written moves. A run of one keeps its
    // weight without a union.
    for (std::size_t i = 0; i < moves.size();) {
      std::size_t j = i + 1;
      while (j < moves.size() && moves[j].label == moves[i].label && moves[j].target == moves[i].target) ++j;
      Weight w = moves[i].weight;
      if (j - i > 1) {
        run.clear();
        for (std::size_t k = i; k < j; ++k) run.push_back(moves[k].weight);
        w = ds::union_weights(std::span<const Weight>(run));
      }
      if (moves[i].label == PENDING_EPSILON) {
        nwa.states[s].epsilon.push_back({moves[i].target, std::move(w)});
      } else {
        nwa.states[s].transitions[moves[i].label].push_back({moves[i].target, std::move(w)});
      }
      i = j;
    }
    std::vector<PendingMove>().swap(moves);
  }
}

// Ranks number the tokens in the order the walk scans them, and `rank_tokens` leads back to the
// token id. Working with ranks lets leaves grow by appending, even when the token ids come in no
// such order.
std::uint32_t rank_token(const TerminalNwaBuilder& b, std::uint64_t rank) {
  if (rank >= b.rank_tokens.size()) internal_stop("index out of bounds: walk rank beyond the scanned tokens");
  return b.rank_tokens[rank];
}

// Boundary and epsilon moves are written first, so for a given label the leaf move to the final
// state comes after them.
void flush_weights(TerminalNwaBuilder& b, Nwa& nwa, std::vector<LeafTable>& tables) {
  flush_pending_moves(b, nwa);
  // Equal rank sets are equal token sets (ranks and tokens are one to one);
  // the key is the flat list of rank range bounds.
  platform::FlatHashMap<std::vector<std::uint32_t>, Weight> leaf_weights;
  std::vector<std::uint32_t> key;
  std::vector<std::uint32_t> tokens;
  for (std::size_t s = 0; s < tables.size(); ++s) {
    for (auto& [label, entry] : tables[s]) {
      Weight w = ds::empty_weight();
      if (entry.ranks.empty()) {
        if (entry.weight) w = *entry.weight;
      } else {
        // The ranks 1, 2, 3 and 7 give the key 1, 3, 7, 7. Leaves with the same tokens then share
        // one weight, and the ranks are translated only once.
        key.clear();
        for (const ds::TokenRange& r : entry.ranks.ranges()) key.insert(key.end(), {r.start, r.end});
        auto it = leaf_weights.find(key);
        if (it == leaf_weights.end()) {
          // Ascending ranks need not give ascending token ids, so the tokens are listed first and
          // the set is made from the list. The 64-bit counter lets the loop end even if a range
          // reaches the highest 32-bit value.
          tokens.clear();
          for (const ds::TokenRange& r : entry.ranks.ranges()) {
            for (std::uint64_t rank = r.start; rank <= r.end; ++rank) tokens.push_back(rank_token(b, rank));
          }
          it = leaf_weights.emplace(key, weight_of_tokens(b, ds::RangeSet::from_ids(tokens))).first;
        }
        // The cached weight covers the ranks only. The skipped-subtree weight belongs to this one
        // leaf, so it is united into a separate result and not put back into the cache.
        w = entry.weight ? ds::union_two_weights(it->second, *entry.weight) : it->second;
      }
      if (ds::weight_has_no_entries(w)) continue;
      if (s >= nwa.states.size()) internal_stop("buffered leaf transition source state must exist");
      nwa.states[s].transitions[label].push_back({b.final_state, w});
    }
  }
}

void flush(TerminalNwaBuilder& b, Nwa& nwa) {
  const Clock::time_point start = Clock::now();
  // One table per NWA state, sized only now because the walk has been adding states.
  std::vector<LeafTable> tables(nwa.states.size());
  // Has to come before `flush_futures`: it assigns the rank set of a leaf, and would overwrite
  // ranks that the futures had already united into it.
  flush_leaves(b, tables);
  const Clock::time_point leaves = Clock::now();
  b.stats.nwa_flush_leaf_ms = std::chrono::duration<double, std::milli>(leaves - start).count();
  flush_futures(b, tables);
  const Clock::time_point futures = Clock::now();
  b.stats.nwa_flush_future_ms = std::chrono::duration<double, std::milli>(futures - leaves).count();
  flush_weights(b, nwa, tables);
  b.stats.nwa_flush_weight_ms = ms_since(futures);
  b.stats.nwa_flush_ms = ms_since(start);
}

}  // namespace

// ---- the cached NFA trie scanner ----

NfaTrieScanCache new_nfa_trie_scan_cache(const DFA& lexer, std::span<const std::uint8_t> mask, bool strict_reference) {
  NfaTrieScanCache cache;
  cache.state_configurations.assign(lexer.state_count(), NO_ID);
  const std::size_t terminals = lexer.group_count();
  // Stamp 0 means not seen: `nfa_trie_scan` raises the generation above 0 before it compares any
  // stamp.
  cache.terminal_stamps.assign(terminals, 0);
  cache.best_lengths.assign(terminals, 0);
  cache.best_end_states.resize(terminals);
  cache.mask.assign(mask.begin(), mask.end());
  cache.strict_reference = strict_reference;
  return cache;
}

// Gives equal state sets the same id: {5, 2, 5} and {2, 5} both become {2, 5}. The id indexes
// `configurations`, `rows` and `observations`, which must grow together. Epsilon targets are not
// added here, so callers pass sets that already contain them.
std::uint32_t intern_nfa_configuration(NfaTrieScanCache& cache, std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (auto it = cache.index.find(states); it != cache.index.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(cache.configurations.size());
  states.shrink_to_fit();
  cache.index.emplace(states, id);
  cache.configurations.push_back(std::move(states));
  cache.rows.emplace_back();
  cache.observations.emplace_back();
  return id;
}

namespace {

// The id of the epsilon closure of q, worked out on first use; NO_ID marks a state not asked about
// yet.
std::uint32_t state_configuration(NfaTrieScanCache& cache, const DFA& lexer, std::uint32_t q) {
  if (q >= cache.state_configurations.size()) internal_stop("index out of bounds: lexer state beyond the configurations");
  if (cache.state_configurations[q] == NO_ID) {
    cache.state_configurations[q] = intern_nfa_configuration(cache, single_closure(lexer, q));
  }
  return cache.state_configurations[q];
}

std::uint32_t configuration_successor(NfaTrieScanCache& cache, const DFA& lexer, std::uint32_t c, std::uint8_t b) {
  // A row is allocated when its configuration is first stepped. "Not computed" and "dead" are
  // different values, so a byte that leads nowhere is also remembered and not tried again.
  if (cache.rows[c].empty()) cache.rows[c].assign(256, NFA_ROW_NOT_COMPUTED);
  if (cache.rows[c][b] != NFA_ROW_NOT_COMPUTED) return cache.rows[c][b];
  // The targets are gathered before any closure is interned, so that `configurations` does not
  // grow while this loop reads from it.
  std::vector<std::uint32_t> targets;
  for (std::uint32_t s : cache.configurations[c]) {
    const std::uint32_t t = lexer_state(lexer, s).target_on(b);
    if (t != automata::lexer::DEAD_TARGET) targets.push_back(t);
  }
  std::uint32_t successor = NFA_ROW_DEAD;
  if (!targets.empty()) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // The successor is the union of the targets' closures: with targets 4 and 9 and closures {4,
    // 6} and {9} it is {4, 6, 9}. The closures come from the per-state cache, so they are not
    // recomputed for each configuration.
    std::vector<std::uint32_t> joined;
    for (std::uint32_t t : targets) {
      const std::uint32_t tc = state_configuration(cache, lexer, t);
      joined.insert(joined.end(), cache.configurations[tc].begin(), cache.configurations[tc].end());
    }
    successor = intern_nfa_configuration(cache, std::move(joined));
  }
  // The row is looked up afresh because interning the closures may have made `rows` grow, and a
  // reference taken earlier could be stale.
  cache.rows[c][b] = successor;
  return successor;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& configuration_observations(NfaTrieScanCache& cache,
                                                                                       const DFA& lexer,
                                                                                       std::uint32_t c) {
  // An unset entry means not computed, an empty list that no active terminal is accepted here. A
  // terminal accepted by several states of the configuration is listed once for each of them.
  if (!cache.observations[c]) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    for (std::uint32_t s : cache.configurations[c]) {
      lexer_state(lexer, s).finalizers.for_each([&](std::uint64_t g) {
        if (active(cache.mask, g)) list.emplace_back(static_cast<std::uint32_t>(g), s);
      });
    }
    list.shrink_to_fit();
    cache.observations[c] = std::move(list);
  }
  if (!cache.observations[c]) internal_stop("NFA configuration observations must be initialized");
  return *cache.observations[c];
}

}  // namespace

EdgeScan nfa_trie_scan(NfaTrieScanCache& cache, const DFA& lexer, std::uint32_t q, std::string_view bytes) {
  // Raising the generation makes the stamps of earlier scans stale without clearing them. When the
  // counter wraps to 0, old stamps could look current, so they are cleared once and counting
  // starts again at 1.
  if (++cache.generation == 0) {
    std::fill(cache.terminal_stamps.begin(), cache.terminal_stamps.end(), 0);
    cache.generation = 1;
  }
  cache.touched_terminals.clear();
  std::uint32_t c = state_configuration(cache, lexer, q);
  std::uint64_t length = 0;
  bool consumed = true;
  for (char byte : bytes) {
    const std::uint32_t next = configuration_successor(cache, lexer, c, static_cast<std::uint8_t>(byte));
    if (next == NFA_ROW_DEAD) {
      consumed = false;
      break;
    }
    c = next;
    ++length;
    for (const auto& [g, s] : configuration_observations(cache, lexer, c)) {
      if (g >= cache.terminal_stamps.size()) internal_stop("index out of bounds: terminal beyond the scan slots");
      auto& ends = cache.best_end_states[g];
      if (cache.terminal_stamps[g] != cache.generation) {
        cache.terminal_stamps[g] = cache.generation;
        cache.best_lengths[g] = length;
        ends.assign(1, s);
        cache.touched_terminals.push_back(g);
      } else if (cache.best_lengths[g] < length) {
        // Only the longest match of a terminal is kept: a longer one throws away the end states of
        // the shorter, while one of equal length adds its end state to them.
        cache.best_lengths[g] = length;
        ends.assign(1, s);
      } else if (std::find(ends.begin(), ends.end(), s) == ends.end()) {
        ends.push_back(s);
      }
    }
  }
  EdgeScan out;
  for (std::uint32_t g : cache.touched_terminals) {
    for (std::uint32_t s : cache.best_end_states[g]) out.matches.push_back({cache.best_lengths[g], g, s});
  }
  // When a byte leads nowhere, c still names the last live configuration, so end states are given
  // only if the bytes were used up. Matches found before that point are returned either way. Empty
  // input yields no matches and the closure of q.
  if (consumed) out.end_states = cache.configurations[c];
  return out;
}

// ---- seeding ----

TrieFrontier add_tsid_start_states(const DFA& lexer, Nwa& nwa, std::uint32_t root, const IdMap& id_map) {
  TrieFrontier start;
  const bool fan_out = lexer_has_start_fan_out(lexer);
  const std::uint32_t tokens = id_map.tokens.class_count();
  const ClassMap& classes = id_map.states;
  for (std::uint32_t m = 0; m < classes.representatives.size(); ++m) {
    const auto s = static_cast<std::uint32_t>(nwa.states.size());
    nwa.states.emplace_back();
    // This is where a path is tied to one TSID: the epsilon move from the root admits TSID m
    // alone, with all internal tokens. Without tokens the weight is empty, which also keeps
    // `tokens - 1` from wrapping.
    Weight w = tokens == 0 ? ds::empty_weight() : ds::weight_from_tsid_token_map(m, m, ds::RangeSet::range(0, tokens - 1));
    if (root < nwa.states.size()) nwa.states[root].epsilon.push_back({s, std::move(w)});
    if (m >= classes.internal_to_originals.size()) internal_stop("index out of bounds: TSID beyond the lexer-state classes");
    const std::vector<std::uint32_t>& members = classes.internal_to_originals[m];
    // A class that contains lexer state 0 starts at the epsilon targets of 0 instead of at its
    // representative. One NWA start state may then wait in several frontier entries.
    if (fan_out && std::find(members.begin(), members.end(), 0u) != members.end()) {
      for (std::uint32_t t : lexer.states[0].epsilon_targets) start[t].push_back(s);
    } else {
      start[classes.representatives[m]].push_back(s);
    }
  }
  return start;
}

// ---- buffers and signatures ----

void buffer_nwa_transitions(TerminalNwaBuilder& b, std::span<const std::uint32_t> sources, std::uint32_t label,
                            std::uint32_t target, const Weight& weight) {
  for (std::uint32_t s : sources) {
    // Ignored text leaves no label in a terminal word, so its moves become epsilon moves. The
    // exception is a move out of a start state, which keeps the label.
    const bool epsilon = b.ignore_terminal && label == *b.ignore_terminal && !is_start(b, s);
    if (s >= b.pending_moves.size()) b.pending_moves.resize(static_cast<std::size_t>(s) + 1);
    b.pending_moves[s].push_back({epsilon ? PENDING_EPSILON : label, target, weight});
  }
}

void record_leaf_transition(TerminalNwaBuilder& b, std::span<const std::uint32_t> sources, std::uint32_t label,
                            std::uint32_t rank) {
  // Leaf tables hold labels only, but the ignore terminal may have to become an epsilon move
  // depending on the source. It is therefore sent through the pending moves with a weight for this
  // single token.
  if (b.ignore_terminal && label == *b.ignore_terminal) {
    buffer_nwa_transitions(b, sources, label, b.final_state, weight_of_tokens(b, ds::RangeSet::single(rank_token(b, rank))));
    return;
  }
  for (std::uint32_t s : sources) {
    if (s >= b.leaf_ranks.size()) b.leaf_ranks.resize(static_cast<std::size_t>(s) + 1);
    auto& labels = b.leaf_ranks[s];
    if (label >= labels.size()) labels.resize(static_cast<std::size_t>(label) + 1);
    // Ranks arrive in ascending order (one token's additions all come from
    // the scan of its own node), so this appends or joins the last range.
    labels[label].append_joining(rank, rank);
  }
}

const FutureSignature& state_future_signature(TerminalNwaBuilder& b, std::uint32_t q) {
  if (auto it = b.future_signatures.find(q); it != b.future_signatures.end()) return it->second;
  FutureSignature sig;
  lexer_state(*b.lexer, q).possible_future.for_each([&](std::uint64_t g64) {
    const auto g = static_cast<std::uint32_t>(g64);
    if (!active(b.mask, g)) return;
    if (b.ignore_terminal && g == *b.ignore_terminal) {
      sig.ignore_future = true;
      return;
    }
    // A terminal beyond the colouring is a colour of its own. With colouring {0, 0, 1} and
    // possible terminals 0, 1, 2 and 5, the colours are 0, 1 and 5, and colour 0 stands for the
    // terminals 0 and 1.
    const std::uint32_t k = g < b.colouring.size() ? b.colouring[g] : g;
    auto [members, fresh] = sig.grouped.try_emplace(k);
    if (fresh) sig.colours.push_back(k);
    members->second.push_back(g);
  });
  return b.future_signatures.emplace(q, std::move(sig)).first->second;
}

// ---- the walk ----

namespace {

// A lane is one scan in progress inside an edge: the lexer position (a DFA
// state, or an NFA configuration with epsilon edges) and the NWA states whose
// current terminal it carries. What a lane does further on depends on its
// position and offset only, so scans that meet there go on as one lane:
// an edge costs its length times the lexer positions, however many lexings
// its bytes have.
using Lanes = absl::btree_map<std::uint32_t, std::vector<std::uint32_t>>;

// With an epsilon lexer the lane id is a configuration id, otherwise a lexer state. The two number
// spaces differ, so a lane id must not be used as a lexer state without `lane_end_states`.
std::uint32_t lane_of_state(TerminalNwaBuilder& b, std::uint32_t q) {
  return b.epsilon_lexer ? state_configuration(*b.nfa_cache, *b.lexer, q) : q;
}

// The dead marker of the NFA rows is turned into NO_ID, the value the dense rows use, so callers
// test for one value with either kind of lexer.
std::uint32_t lane_step(TerminalNwaBuilder& b, std::uint32_t c, std::uint8_t byte) {
  if (b.epsilon_lexer) {
    const std::uint32_t next = configuration_successor(*b.nfa_cache, *b.lexer, c, byte);
    return next == NFA_ROW_DEAD ? NO_ID : next;
  }
  return dense_row(b, c)[byte];
}

// For a DFA the span points at the caller's own variable, which is why c is taken by reference. It
// must outlive the span; a temporary would leave the span dangling.
std::span<const std::uint32_t> lane_end_states(const TerminalNwaBuilder& b, const std::uint32_t& c) {
  if (b.epsilon_lexer) return b.nfa_cache->configurations[c];
  return {&c, 1};
}

// Calls f with each active terminal accepted at the lane and the accepting lexer state. A
// configuration can report the same terminal more than once; the repeated moves this causes are
// united when flushed.
template <class F>
void for_each_lane_match(TerminalNwaBuilder& b, std::uint32_t c, F&& f) {
  if (b.epsilon_lexer) {
    for (const auto& [g, s] : configuration_observations(*b.nfa_cache, *b.lexer, c)) f(g, s);
    return;
  }
  lexer_state(*b.lexer, c).finalizers.for_each([&](std::uint64_t g) {
    if (active(b.mask, g)) f(static_cast<std::uint32_t>(g), c);
  });
}

// The owners of a lane that scans met in. Start states stay owners of their
// own (the ignore terminal keeps its label only on their moves); two or more
// other owners are tied by epsilon moves into one fresh state, so a lane has
// at most one owner besides the start states.
void join_owners(TerminalNwaBuilder& b, WorkMap& work, const PrefixNode& child, std::vector<std::uint32_t>& owners) {
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  // Start states go to the front and stay. With start states 0 and 1, the owners 0, 1, 8, 9 become
  // 0, 1 and a fresh state that 8 and 9 reach by epsilon moves, so later moves are buffered for
  // three sources and not four.
  const auto others = std::stable_partition(owners.begin(), owners.end(), [&](std::uint32_t s) { return is_start(b, s); });
  if (owners.end() - others < 2) return;
  const Weight& w = subtree_weight(b, work, child);
  if (ds::weight_has_no_entries(w)) return;
  const auto joined = static_cast<std::uint32_t>(b.nwa->states.size());
  b.nwa->states.emplace_back();
  for (auto it = others; it != owners.end(); ++it) {
    if (*it >= b.pending_moves.size()) b.pending_moves.resize(static_cast<std::size_t>(*it) + 1);
    // Pushed directly, because `buffer_nwa_transitions` makes epsilon moves for the ignore
    // terminal only.
    b.pending_moves[*it].push_back({PENDING_EPSILON, joined, w});
  }
  owners.erase(others, owners.end());
  owners.push_back(joined);
}

void add_owners(std::vector<std::uint32_t>& into, std::span<const std::uint32_t> owners) {
  into.insert(into.end(), owners.begin(), owners.end());
}

// The lane steps from q alone over the edge against the plain state-set
// scan: every acceptance (width, terminal, end state) and the end states.
void cross_check_lanes(TerminalNwaBuilder& b, std::uint32_t q, std::string_view bytes) {
  std::vector<TrieScanMatch> got, want;
  std::vector<std::uint32_t> got_ends, want_ends;
  std::uint32_t c = lane_of_state(b, q);
  for (std::size_t k = 0; k < bytes.size() && c != NO_ID; ++k) {
    c = lane_step(b, c, static_cast<std::uint8_t>(bytes[k]));
    if (c == NO_ID) break;
    for_each_lane_match(b, c, [&](std::uint32_t g, std::uint32_t s) { got.push_back({k + 1, g, s}); });
    if (k + 1 == bytes.size()) {
      const auto ends = lane_end_states(b, c);
      got_ends.assign(ends.begin(), ends.end());
    }
  }
  // Each prefix of the edge is scanned on its own and only matches as wide as the prefix are
  // taken, so an acceptance is compared at the offset where it happens.
  for (std::size_t width = 1; width <= bytes.size(); ++width) {
    const automata::lexer::MatchScan reference = automata::lexer::scan_match_groups(*b.lexer, bytes.substr(0, width), q);
    for (const auto& m : reference.matches) {
      if (m.width == width && active(b.mask, m.id)) want.push_back({m.width, m.id, m.end_state});
    }
    if (width == bytes.size()) want_ends.assign(reference.end_states.begin(), reference.end_states.end());
  }
  const std::string name = b.epsilon_lexer ? "cached NFA trie scanner" : "historical DFA trie scanner";
  // The two scanners may report in different orders, so both sides are sorted before they are
  // compared.
  std::sort(got_ends.begin(), got_ends.end());
  std::sort(want_ends.begin(), want_ends.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got_ends != want_ends) mismatch(name + " end-state mismatch", states_debug(got_ends), states_debug(want_ends));
  if (got != want) mismatch(name + " match mismatch", matches_debug(got), matches_debug(want));
}

// Whether a lexeme still in progress at lane c may end as terminal t: t is
// accepted there or still possible further on.
bool lane_keeps(TerminalNwaBuilder& b, std::uint32_t c, std::uint32_t t) {
  bool kept = false;
  for_each_lane_match(b, c, [&](std::uint32_t g, std::uint32_t) { kept |= g == t; });
  if (kept) return true;
  for (std::uint32_t z : lane_end_states(b, c)) {
    if (contains(future_terminal_list(b, z), t)) return true;
  }
  return false;
}

// The lane that lane c at offset p of the edge is at the edge's end (NO_ID
// when the lexeme dies first). Every lane met on the way keeps the answer, so
// the lanes of one edge step over each byte once.
std::uint32_t lane_end(TerminalNwaBuilder& b, WorkMap& work, std::string_view edge, std::uint64_t p, std::uint32_t c) {
  // The offset fills the upper 32 bits and the lane the lower 32, so the same lane at two offsets
  // has two entries: fewer bytes are left at the later one.
  const auto key = [](std::uint64_t at, std::uint32_t lane) { return (at << 32) | lane; };
  work.lane_path.clear();
  std::uint32_t end = NO_ID;
  for (;;) {
    if (p == edge.size()) {
      end = c;
      break;
    }
    if (auto it = work.lane_ends.find(key(p, c)); it != work.lane_ends.end()) {
      end = it->second;
      break;
    }
    work.lane_path.push_back(key(p, c));
    c = lane_step(b, c, static_cast<std::uint8_t>(edge[p]));
    ++p;
    if (c == NO_ID) break;
  }
  // The positions on the path share one fate, death included, so they all get the same answer.
  // None of them has an entry yet, because the loop stops at the first known position.
  for (std::uint64_t k : work.lane_path) work.lane_ends.emplace(k, end);
  return end;
}

// The tokens strictly below `node` whose bytes after it take lane c to a
// lane that keeps t.
ds::RangeSet tokens_below_kept(TerminalNwaBuilder& b, const PrefixNode& node, std::uint32_t c, std::uint32_t t) {
  std::vector<std::uint32_t> kept;
  std::vector<std::pair<const PrefixNode*, std::uint32_t>> stack{{&node, c}};
  while (!stack.empty()) {
    const auto [at, lane] = stack.back();
    stack.pop_back();
    for (const PrefixNode& below : at->children) {
      std::uint32_t next = lane;
      for (char byte : at->edge_to(below)) {
        next = lane_step(b, next, static_cast<std::uint8_t>(byte));
        if (next == NO_ID) break;
      }
      // A lexeme that has died cannot run on in any longer token, so the whole subtree of this
      // child stays out of the result.
      if (next == NO_ID) continue;
      if (below.has_value && lane_keeps(b, next, t)) kept.push_back(static_cast<std::uint32_t>(below.value));
      if (!below.children.empty()) stack.emplace_back(&below, next);
    }
  }
  return ds::RangeSet::from_ids(std::span<const std::uint32_t>(kept));
}

// The tokens for which a match of t at offset p of the edge, on lane c,
// opens a boundary. A token in which the lexeme could instead run on to the
// token's end as t has the shorter word ending in t already, and every word
// going on from this boundary starts with that word: whatever parser accepts
// the longer word accepts the shorter one. Leaving those tokens out keeps
// which tokens a parser state allows, and keeps a lexeme that can run on
// from opening a boundary at each of its bytes.
const Weight& match_weight(TerminalNwaBuilder& b, WorkMap& work, const PrefixNode& child, std::string_view edge,
                           std::uint64_t p, std::uint32_t c, std::uint32_t t) {
  const bool edge_end = p == edge.size();
  const std::uint32_t end = edge_end ? c : lane_end(b, work, edge, p, c);
  // The lexeme cannot even reach the end of the edge, so no token of the child lets it run on, and
  // none is left out.
  if (end == NO_ID) return subtree_weight(b, work, child);
  if (t >= 0x80000000u) internal_stop("index out of bounds: terminal beyond the match weight keys");
  // The result depends on the end lane, the terminal and whether the match is at the edge's end,
  // but not on the exact offset. End lane 3, terminal 5 at the edge's end gives 3 in the upper
  // half and 11 in the lower. The limit on t above keeps the shifted terminal out of the upper
  // half.
  const std::uint64_t key = (std::uint64_t{end} << 32) | (std::uint64_t{t} << 1) | (edge_end ? 1 : 0);
  if (auto it = work.match_weights.find(key); it != work.match_weights.end()) return it->second;
  // Take the edge "abc", a terminal t that matches any run of letters, and a child with a token
  // but no children. The match after "a" has a live end lane that keeps t, so the child's token is
  // removed, the set is empty and `handle_match` opens no boundary.
  ds::RangeSet rest = node_tokens(child);
  // At the edge's end the child's own token has ended: its word ends here.
  if (child.has_value && (edge_end || lane_keeps(b, end, t))) rest.remove(static_cast<std::uint32_t>(child.value));
  if (!child.children.empty() && !rest.empty()) {
    const ds::RangeSet kept = tokens_below_kept(b, child, end, t);
    for (const auto& r : kept.ranges()) rest.remove_range(r.start, r.end);
  }
  return work.match_weights.emplace(key, weight_of_tokens(b, std::move(rest))).first->second;
}

}  // namespace

TrieFrontier scan_trie_node(TerminalNwaBuilder& b, std::string_view edge, const PrefixNode& child,
                            const TrieFrontier& frontier) {
  const std::size_t n = edge.size();
  std::uint32_t rank = NO_ID;
  if (child.has_value) {
    // The rank is the token's place in `rank_tokens`, so the two must be taken together. It is
    // given before the scan because the matches and token ends below record it.
    rank = static_cast<std::uint32_t>(b.rank_tokens.size());
    b.rank_tokens.push_back(static_cast<std::uint32_t>(child.value));
  }
  if (n == 0) return frontier;
  if ((b.epsilon_lexer && b.nfa_cache->strict_reference) || (!b.epsilon_lexer && b.dfa_strict_reference)) {
    for (const auto& [q, sources] : frontier) cross_check_lanes(b, q, edge);
  }
  WorkMap work;
  Lanes lanes, next;
  // Lexer states with the same epsilon closure fall into one lane here. Their owners are then
  // joined before the first byte, so the moves made along the edge start from few sources.
  for (const auto& [q, sources] : frontier) add_owners(lanes[lane_of_state(b, q)], sources);
  for (auto& [c, owners] : lanes) join_owners(b, work, child, owners);
  TrieFrontier out;
  // For each byte the lanes are stepped, matches at the new offset are recorded, and lexing
  // restarts from the boundary if one was opened. The loop ends early once no lane is alive.
  for (std::size_t k = 0; k < n && !lanes.empty(); ++k) {
    const Clock::time_point scanning = Clock::now();
    next.clear();
    for (const auto& [c, owners] : lanes) {
      const std::uint32_t to = lane_step(b, c, static_cast<std::uint8_t>(edge[k]));
      if (to != NO_ID) add_owners(next[to], owners);
    }
    if (b.timing) {
      b.stats.nwa_trie_execute_ms += ms_since(scanning);
      // `lanes` still holds the lanes before the step. Each has read one byte, so calls and input
      // bytes grow by the same amount.
      b.stats.nwa_trie_execute_calls += lanes.size();
      b.stats.nwa_trie_execute_input_bytes += lanes.size();
    }
    const std::uint64_t p = k + 1;
    std::optional<std::uint32_t> boundary;
    const Clock::time_point matching = Clock::now();
    for (auto& entry : next) {
      // Named, not bound: the match callback below captures them.
      const auto& c = entry.first;
      auto& owners = entry.second;
      // Joining has to come before the matches: their moves must start from the joined state, or
      // the same move would be buffered for each of the old owners.
      join_owners(b, work, child, owners);
      const std::span<const std::uint32_t> ends = p == n ? lane_end_states(b, c) : std::span<const std::uint32_t>();
      for_each_lane_match(b, c, [&](std::uint32_t g, std::uint32_t) {
        if (b.timing) ++b.stats.nwa_trie_matches;
        const Clock::time_point weighing = Clock::now();
        const Weight& w = match_weight(b, work, child, edge, p, c, g);
        if (b.timing) b.stats.nwa_trie_continuation_weight_ms += ms_since(weighing);
        // Matches at one offset share their boundary state, so it does not matter which of them
        // sets `boundary` last.
        if (auto y = handle_match(b, work, child, rank, n, p, owners, g, ends, w)) boundary = y;
      });
    }
    if (b.timing) b.stats.nwa_trie_match_process_ms += ms_since(matching);
    // The swap comes before the restart, so that restarted lexemes join the lanes standing at
    // offset p and are stepped with them by the next byte.
    std::swap(lanes, next);
    if (!boundary) continue;
    for (std::uint32_t l : b.start_lexer_states) {
      // At the edge's end the boundary goes straight into the child's frontier and not into
      // `lanes`. The loop below records token ends for the lanes, and a boundary with no byte read
      // after it has no lexeme in progress to record.
      if (p == n) {
        out[l].push_back(*boundary);
      } else {
        std::vector<std::uint32_t>& owners = lanes[lane_of_state(b, l)];
        owners.push_back(*boundary);
        join_owners(b, work, child, owners);
      }
    }
  }
  // The lanes left after the last byte hold the lexer states the child is
  // reached in.
  if (n > 0) {
    const Clock::time_point ending = Clock::now();
    for (const auto& [c, owners] : lanes) {
      // The frontier is keyed by lexer state, so an NFA lane is spread over the states of its
      // configuration. The next edge turns each of them into a lane again.
      for (std::uint32_t z : lane_end_states(b, c)) {
        if (child.has_value) record_token_end(b, z, owners, rank);
        add_owners(out[z], owners);
        if (b.timing) ++b.stats.nwa_trie_end_states;
      }
    }
    if (b.timing) b.stats.nwa_trie_end_state_ms += ms_since(ending);
  }
  // One lexer state can collect owners from several lanes as well as the boundary, so they are
  // joined again before the frontier is handed on.
  for (auto& [z, owners] : out) join_owners(b, work, child, owners);
  return out;
}

// Depth first with its own stack, so a deep tree does not use up the call stack. A node is left
// out with everything below it once its frontier is empty, whether because the lexemes died or
// because `split_self_loops` settled them. Tokens in such subtrees get no rank.
void walk_vocab_trie_for_terminal_nwa(TerminalNwaBuilder& b, const PrefixNode& node, const TrieFrontier& frontier) {
  struct Frame {
    const PrefixNode* node;
    TrieFrontier frontier;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const PrefixNode* at, TrieFrontier f) {
    if (b.self_loop_skip) f = split_self_loops(b, *at, f);
    if (!f.empty()) stack.push_back({at, std::move(f)});
  };
  enter(&node, frontier);
  while (!stack.empty()) {
    // This reference is good only until `enter` pushes a frame, which may move the stack. Hence
    // the scan uses `top.frontier` first and nothing reads `top` after the push; `child` belongs
    // to the tree and stays valid.
    Frame& top = stack.back();
    if (top.next >= top.node->children.size()) {
      stack.pop_back();
      continue;
    }
    const PrefixNode& child = top.node->children[top.next++];
    const PrefixNode* parent = top.node;
    TrieFrontier out = scan_trie_node(b, parent->edge_to(child), child, top.frontier);
    if (!out.empty()) enter(&child, std::move(out));
  }
}

// `nwa` must already hold the start states named in `start`. The walk scans the edges below the
// tree's root, adding boundary and joining states, and `flush` then writes the moves.
NwaBuildStats build_terminal_nwa(const TerminalNwaInputs& in, Nwa& nwa, const ds::VocabPrefixTree& tree,
                                 const TrieFrontier& start) {
  TerminalNwaBuilder b;
  b.lexer = &in.lexer;
  // Sized to the states present before the walk. `is_start` relies on this to tell the states
  // added later from start states.
  b.start_flags.assign(nwa.states.size(), false);
  for (const auto& [q, sources] : start) {
    for (std::uint32_t s : sources) {
      if (s >= nwa.states.size()) internal_stop("index out of bounds: start state beyond the NWA states");
      b.start_flags[s] = true;
    }
  }
  b.colouring.assign(in.colouring.begin(), in.colouring.end());
  b.mask.assign(in.mask.begin(), in.mask.end());
  b.epsilon_lexer = in.lexer.has_epsilon_targets();
  b.structured_dispatch = lexer_has_start_fan_out(in.lexer);
  if (b.epsilon_lexer) {
    b.nfa_cache = new_nfa_trie_scan_cache(in.lexer, in.mask,
                                          platform::setting_present_fresh("QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE"));
  }
  b.dense_rows.resize(in.lexer.state_count());
  b.self_loop_skip = platform::setting_present_fresh("QUARVEL_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP");
  b.timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  b.dfa_strict_reference = platform::setting_present_fresh("QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE");
  // A table whose size does not fit the lexer is ignored without an error: 10 states need 2560
  // cells. `loops_on_subtree` then works from the byte transitions.
  if (in.dense_table.size() == static_cast<std::size_t>(in.lexer.state_count()) * 256) b.dense_table = in.dense_table;
  b.ignore_terminal = in.ignore_terminal;
  b.final_state = in.final_state;
  b.tsid_count = in.tsid_count;
  b.group_by_colour = in.group_by_colour;
  b.nwa = &nwa;
  // The lexer states where lexing resumes after a terminal has ended. With the start fan-out these
  // are the epsilon targets of state 0, the same ones `add_tsid_start_states` uses, so first and
  // later lexemes start alike.
  if (b.structured_dispatch) {
    b.start_lexer_states = in.lexer.states[0].epsilon_targets;
  } else {
    b.start_lexer_states = {0};
  }
  const Clock::time_point walking = Clock::now();
  walk_vocab_trie_for_terminal_nwa(b, tree.root, start);
  b.stats.nwa_trie_walk_ms = ms_since(walking);
  // Must follow the walk: ranks are turned into tokens and moves are united only when no more of
  // them can arrive.
  flush(b, nwa);
  return b.stats;
}

// Formats the counters as key=value fields with one space between them. Only `ms` leaves out the
// space for the first field, so a field written with `count` must not come first.
std::string nwa_build_stats_fields(const NwaBuildStats& s) {
  std::string out;
  auto ms = [&](const char* key, double v) { out += std::string(out.empty() ? "" : " ") + key + "=" + platform::format_ms(v); };
  auto count = [&](const char* key, std::uint64_t v) { out += std::string(" ") + key + "=" + std::to_string(v); };
  ms("nwa_trie_walk_ms", s.nwa_trie_walk_ms);
  ms("nwa_flush_ms", s.nwa_flush_ms);
  ms("nwa_flush_leaf_ms", s.nwa_flush_leaf_ms);
  ms("nwa_flush_future_ms", s.nwa_flush_future_ms);
  ms("nwa_flush_weight_ms", s.nwa_flush_weight_ms);
  ms("nwa_trie_self_loop_ms", s.nwa_trie_self_loop_ms);
  ms("nwa_trie_execute_ms", s.nwa_trie_execute_ms);
  ms("nwa_trie_match_filter_ms", s.nwa_trie_match_filter_ms);
  ms("nwa_trie_end_state_ms", s.nwa_trie_end_state_ms);
  ms("nwa_trie_match_process_ms", s.nwa_trie_match_process_ms);
  ms("nwa_trie_continuation_weight_ms", s.nwa_trie_continuation_weight_ms);
  count("nwa_trie_execute_calls", s.nwa_trie_execute_calls);
  count("nwa_trie_execute_input_bytes", s.nwa_trie_execute_input_bytes);
  count("nwa_trie_matches", s.nwa_trie_matches);
  count("nwa_trie_end_states", s.nwa_trie_end_states);
  count("nwa_trie_self_loop_checks", s.nwa_trie_self_loop_checks);
  count("nwa_trie_self_loop_skips", s.nwa_trie_self_loop_skips);
  count("nwa_trie_self_loop_source_nodes", s.nwa_trie_self_loop_source_nodes);
  count("nwa_trie_self_loop_skipped_source_nodes", s.nwa_trie_self_loop_skipped_source_nodes);
  count("nwa_trie_self_loop_cache_misses", s.nwa_trie_self_loop_cache_misses);
  count("nwa_future_terminal_additions", s.nwa_future_terminal_additions);
  count("nwa_match_transition_additions", s.nwa_match_transition_additions);
  return out;
}

std::vector<std::string> format_ti_class_members(std::span<const std::uint32_t> terminals,
                                                 const automata::lexer::SharedExprList& exprs) {
  std::vector<std::string> out;
  for (std::uint32_t t : terminals) {
    std::string text = std::to_string(t) + ":";
    // The name records may be absent or shorter than the terminal ids; such a terminal is still
    // listed, for example as "3:None".
    if (exprs && t < exprs->size()) {
      text += "Some(" + automata::lexer::expr_debug((*exprs)[t]) + ")";
    } else {
      text += "None";
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
