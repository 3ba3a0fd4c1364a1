/*
 * Joins the DWAs of several inputs into one when no vocabulary token is mapped by two of them. The
 * token check runs first and ends the union early when it fails. Each input is then copied and its
 * weights are rewritten into the unified TSIDs and tokens, by an offset where possible and by a
 * table otherwise. Only after that does the product run, since it unites weights of different
 * inputs directly and so needs all of them in the same ids.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/direct_disjoint_union.hpp"

#include "platform/flat_hash.hpp"

#include <chrono>
#include <deque>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/merge/token_nwa_remap.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

using StateTuple = std::vector<std::uint32_t>;

// The offset of an input whose entry of `input_token_maps` is a run of
// consecutive ids: local token k became first + k.
std::optional<std::uint32_t> token_offset_of(const std::optional<std::vector<std::vector<std::uint32_t>>>& maps,
                                             std::size_t index) {
  // An absent map list, or one that ends before this input, gives no offset; the caller then
  // builds a token table instead.
  if (!maps || index >= maps->size()) return std::nullopt;
  return token_map_offset((*maps)[index]);
}

// Summarizes how local TSIDs spread over global ones. Lists {0,1}, {2} and {} give tsid_pairs=3,
// tsid_one_to_one=1 and tsid_max_fanout=2.
void print_maps_line(std::size_t input, const TsidMap& tsids, std::uint32_t local_tokens,
                     const std::optional<std::uint32_t>& offset) {
  std::uint64_t pairs = 0, one_to_one = 0, max_fanout = 0;
  for (const auto& list : tsids) {
    pairs += list.size();
    one_to_one += list.size() == 1;
    max_fanout = std::max<std::uint64_t>(max_fanout, list.size());
  }
  platform::profile_line("direct_disjoint_terminal_dwa_maps",
                         "input=" + std::to_string(input) + " local_tsids=" + std::to_string(tsids.size()) +
                             " tsid_pairs=" + std::to_string(pairs) + " tsid_one_to_one=" + std::to_string(one_to_one) +
                             " tsid_max_fanout=" + std::to_string(max_fanout) +
                             " local_tokens=" + std::to_string(local_tokens) + " token_offset=" +
                             (offset ? "Some(" + std::to_string(*offset) + ")" : std::string("None")));
}

// One input's move on the label being grouped. `input` is also the position in the state tuple
// that `target` goes to.
struct Member {
  std::size_t input;
  automata::StateId target;
  ds::Weight weight;
};

// Worklist over state tuples. A tuple gets its state id when first seen and is queued at that
// moment, so every queued tuple already has a state in `out` and is expanded once.
automata::Dwa product(const std::vector<automata::Dwa>& dwas) {
  automata::Dwa out;
  out.states.emplace_back();
  out.start_state = 0;
  platform::FlatHashMap<StateTuple, automata::StateId, U32ListHash> ids;
  std::deque<StateTuple> queue;
  StateTuple start;
  for (const automata::Dwa& d : dwas) start.push_back(d.start_state);
  // The map copies the tuple before the queue takes it by move; the other way round the map would
  // be keyed by a moved-from vector.
  ids.emplace(start, 0);
  queue.push_back(std::move(start));
  while (!queue.empty()) {
    const StateTuple tuple = std::move(queue.front());
    queue.pop_front();
    const automata::StateId s = ids.at(tuple);
    std::vector<ds::Weight> finals;
    automata::LabelMap<std::vector<Member>> groups;
    for (std::size_t i = 0; i < tuple.size(); ++i) {
      // An input that has dropped out adds no final weight and no moves, so its slot stays
      // UNMAPPED in every tuple reached from here.
      if (tuple[i] == UNMAPPED) continue;
      if (tuple[i] >= dwas[i].states.size())
        internal_stop("index out of range: state " + std::to_string(tuple[i]) + " of input " + std::to_string(i));
      const automata::DwaState& state = dwas[i].states[tuple[i]];
      if (state.final_weight) finals.push_back(*state.final_weight);
      // Inputs are visited in ascending order and each has at most one move per label, so no two
      // members of a group share a tuple slot.
      for (const auto& [label, move] : state.transitions) groups[label].push_back({i, move.target, move.weight});
    }
    ds::Weight final_weight = ds::union_weights(std::span<const ds::Weight>(finals));
    if (!ds::weight_is_empty(final_weight)) out.states[s].final_weight = std::move(final_weight);
    for (auto& [label, members] : groups) {
      std::vector<ds::Weight> weights;
      weights.reserve(members.size());
      for (const Member& m : members) weights.push_back(m.weight);
      ds::Weight u = ds::union_weights(std::span<const ds::Weight>(weights));
      // Tested before the successor tuple is registered, so a move with an empty weight creates no
      // state.
      if (ds::weight_is_empty(u)) continue;
      StateTuple next(tuple.size(), UNMAPPED);
      // Inputs without a move on this label keep UNMAPPED. From (0,2,1), a label that takes input
      // 0 to 4 and input 2 to 3 leads to (4,UNMAPPED,3).
      for (const Member& m : members) next[m.input] = m.target;
      // The proposed id is the index that `emplace_back` fills next. A tuple seen before keeps its
      // old id, which is how loops in the inputs close and the walk ends. `next` is copied into
      // the map here, so it can still be moved into the queue.
      auto [it, fresh] = ids.try_emplace(next, static_cast<automata::StateId>(out.states.size()));
      if (fresh) {
        out.states.emplace_back();
        queue.push_back(std::move(next));
      }
      // `out.states` is indexed afresh because adding a state above may have moved the vector's
      // storage.
      out.states[s].transitions.insert_or_assign(label, automata::WeightedTarget{it->second, std::move(u)});
    }
  }
  return out;
}

}  // namespace

// Records for each token the first input that maps it, and stops at the first token claimed by
// another. If inputs 0 and 2 both map token 3, owner[3] is 0 when input 2 is scanned, and the
// result is false.
bool token_domains_disjoint(std::span<const MappedArtifact> inputs, std::uint32_t max_token_id) {
  // Widened before adding one, so the largest 32-bit token id does not wrap the size to 0.
  std::vector<std::uint32_t> owner(std::uint64_t{max_token_id} + 1, UNMAPPED);
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    const auto& list = inputs[i].id_map.tokens.original_to_internal;
    for (std::uint64_t t = 0; t < list.size(); ++t) {
      if (list[t] == UNMAPPED) continue;
      // Only mapped tokens are held to the limit; a list may run past it with UNMAPPED entries.
      if (t > max_token_id)
        internal_stop("index out of range: token " + std::to_string(t) + " above the largest token id " +
                      std::to_string(max_token_id));
      if (owner[t] == UNMAPPED) {
        owner[t] = i;
      } else if (owner[t] != i) {
        return false;
      }
    }
  }
  return true;
}

std::optional<automata::Dwa> direct_disjoint_terminal_dwa_union(
    std::span<const MappedArtifact> inputs, const IdMap& unified,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps, std::uint32_t max_token_id) {
  if (!token_domains_disjoint(inputs, max_token_id)) return std::nullopt;
  const bool profile = compile_profiling_enabled();
  const std::uint32_t global_tsids = unified.states.class_count();
  double maps_ms = 0, clone_ms = 0, remap_ms = 0;
  std::vector<automata::Dwa> rewritten;
  rewritten.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const MappedArtifact& input = inputs[i];
    Clock::time_point t = Clock::now();
    const TsidMap tsids = build_tsid_map(input.id_map, unified);
    const std::optional<std::uint32_t> offset = token_offset_of(input_token_maps, i);
    if (profile) {
      print_maps_line(i, tsids, input.id_map.tokens.class_count(), offset);
      maps_ms += ms_since(t);
    }
    t = Clock::now();
    // The inputs are const and the remap below changes weights in place, so it works on a copy.
    automata::Dwa copy = input.automaton.dwa;
    if (profile) clone_ms += ms_since(t);
    t = Clock::now();
    const TokenRemap remap = offset ? TokenRemap::from_offset(*offset, input.id_map.tokens.class_count())
                                    : input_token_table(input.id_map, unified, input_token_maps, i);
    terminal_weight_remap(copy.states, tsids, remap, global_tsids);
    if (profile) remap_ms += ms_since(t);
    rewritten.push_back(std::move(copy));
  }
  const Clock::time_point union_start = Clock::now();
  // An empty input list passes the domain check, so it has to be stopped here.
  if (rewritten.empty()) internal_stop("assertion failed: !inputs.is_empty()");
  automata::Dwa out = product(rewritten);
  if (profile) {
    using platform::format_ms;
    std::uint64_t transitions = 0;
    for (const automata::DwaState& s : out.states) transitions += s.transitions.size();
    platform::profile_line("direct_disjoint_terminal_dwa_union",
                           "inputs=" + std::to_string(inputs.size()) + " build_maps_ms=" + format_ms(maps_ms) +
                               " clone_ms=" + format_ms(clone_ms) + " remap_ms=" + format_ms(remap_ms) +
                               " union_ms=" + format_ms(ms_since(union_start)) +
                               " states=" + std::to_string(out.states.size()) +
                               " transitions=" + std::to_string(transitions));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
