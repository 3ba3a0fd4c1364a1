// Small hand-built static records for the mask tests: a random vocabulary
// split into internal tokens, a random parser DWA over a few labels (with
// DEFAULT_LABEL, FULL weights, top-accept weights and cycles), and states
// over explicit stacks. The naive oracle walks every explicit stack through
// the DWA with plain sets.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "runtime/finalize.hpp"
#include "runtime/mask/seed.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask::testing {

// Builds random constraint records and parser stacks from a seeded generator, and computes the
// expected mask by brute force. A test draws a record, draws a stack table for it, turns the table
// into a state, and compares a fast route with the naive walk over the same state. Because the
// generator is shared and advanced by each draw, adding or reordering a draw changes every case
// that follows for a given seed. The state only points at its record, so the record must outlive
// it.
inline constexpr std::uint32_t TSIDS = 3;

inline ds::TokenSet token_range(std::uint32_t lo, std::uint32_t hi) {
  return ds::intern_token_set(ds::RangeSet::range(lo, hi));
}

// Joins one to three ranges that may overlap and come in any order; n must not be zero. With n =
// 90, a low end of 80 and a drawn length of 30 are cut to 80..89.
inline ds::TokenSet random_token_set(std::mt19937_64& rng, std::uint32_t n) {
  std::vector<ds::RangeSet::Range> ranges;
  for (int r = 1 + static_cast<int>(rng() % 3); r > 0; --r) {
    std::uint32_t lo = static_cast<std::uint32_t>(rng() % n);
    std::uint32_t hi = std::min<std::uint32_t>(n - 1, lo + static_cast<std::uint32_t>(rng() % (n / 2 + 1)));
    ranges.push_back({lo, hi});
  }
  return ds::intern_token_set(ds::RangeSet::from_ranges(ranges));
}

// FULL one time in six; otherwise a token set for a random subset of the
// TSIDs (tokenizer states past the TSID table use their own id, up to 5).
inline ds::Weight random_weight(std::mt19937_64& rng, std::uint32_t n, bool allow_full = true) {
  // With allow_full false the generator is not advanced here, so the flag also shifts the draws
  // that follow.
  if (allow_full && rng() % 6 == 0) return ds::full_weight();
  ds::WeightBuilder b;
  // All six ids are skipped about once in 4096 draws, which leaves a weight that admits nothing.
  for (std::uint32_t t = 0; t < 6; ++t)
    if (rng() % 4 != 0) b.push(t, t, random_token_set(rng, n));
  return b.finish();
}

// The defaults put roughly three vocabulary tokens on each internal token, so one internal bit
// usually expands to several mask bits. Labels run from 0 to labels - 1.
struct RecordShape {
  std::uint32_t vocab = 300;
  std::uint32_t internal = 90;
  std::uint32_t dwa_states = 6;
  std::uint32_t labels = 5;
};

inline std::shared_ptr<Constraint> random_record(std::mt19937_64& rng, const RecordShape& shape = {}) {
  auto r = std::make_shared<Constraint>();
  auto bytes = std::make_shared<TokenBytes>();
  r->original_token_to_internal.resize(shape.vocab);
  r->internal_token_to_tokens.resize(shape.internal);
  for (std::uint32_t v = 0; v < shape.vocab; ++v) {
    (*bytes)[v] = "t" + std::to_string(v);
    // About one token in twelve has no internal token and must stay out of every mask. An internal
    // token may also end up with no vocabulary tokens at all.
    std::uint32_t t = rng() % 12 == 0 ? NO_INTERNAL_TOKEN : static_cast<std::uint32_t>(rng() % shape.internal);
    r->original_token_to_internal[v] = t;
    if (t != NO_INTERNAL_TOKEN) r->internal_token_to_tokens[t].push_back(v);
  }
  r->token_bytes = bytes;
  // States 1 and 3 share TSID 1, so two keys of a state's stacks can read the same weight entries.
  r->state_to_internal_tsid = {0, 1, 2, 1};  // tokenizer states 4 and 5 are their own TSIDs
  r->parser_dwa.states.resize(shape.dwa_states);
  r->parser_dwa.start_state = 0;
  for (std::uint32_t q = 0; q < shape.dwa_states; ++q) {
    automata::DwaState& st = r->parser_dwa.states[q];
    if (rng() % 3 == 0) st.final_weight = random_weight(rng, shape.internal);
    // A target may be any state, the current one included. The cycles this makes are harmless to
    // the walk, since each step uses up one stack value.
    for (std::uint32_t label = 0; label < shape.labels; ++label)
      if (rng() % 2 == 0)
        st.transitions[label] = automata::WeightedTarget{static_cast<std::uint32_t>(rng() % shape.dwa_states),
                                                         random_weight(rng, shape.internal)};
    if (rng() % 3 == 0)
      st.transitions[DEFAULT_LABEL] = automata::WeightedTarget{static_cast<std::uint32_t>(rng() % shape.dwa_states),
                                                               random_weight(rng, shape.internal)};
  }
  for (std::uint32_t label = 0; label < shape.labels; ++label)
    if (rng() % 4 == 0) r->parser_top_accept[label] = random_weight(rng, shape.internal);
  if (rng() % 3 == 0) r->parser_top_accept[DEFAULT_LABEL] = random_weight(rng, shape.internal);
  // Finalizing comes last, once the vocabulary maps, the DWA and the top-accept weights are all in
  // place.
  finalize_runtime_constraint(*r);
  return r;
}

using StackTable = std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>;

// A state over the given stacks (bottom first), one shared empty side map;
// its cache is empty and its counter 1, so nothing is primed.
inline std::unique_ptr<RuntimeState> state_over(const Constraint& record, const StackTable& table) {
  auto state = std::make_unique<RuntimeState>();
  state->constraint = &record;
  state->commit_counter = 1;
  const ds::gss::TerminalsDisallowed side_map = ds::gss::TerminalsDisallowed::empty();
  for (const auto& [s, stacks] : table) {
    std::vector<ds::gss::ExplicitStack> explicit_stacks;
    for (const auto& values : stacks) explicit_stacks.push_back({values, side_map});
    state->stacks.emplace(s, ds::gss::gss_from_stacks(explicit_stacks));
  }
  return state;
}

// Tokenizer states are visited in rising order, so each appears at most once in the table and
// state_over gets distinct keys. The four limits must allow the modulo: max_states and max_stacks
// have to be at least 1, while max_depth may be 0.
inline StackTable random_stacks(std::mt19937_64& rng, std::uint32_t labels, std::uint32_t max_states,
                                std::uint32_t max_stacks, std::uint32_t max_depth) {
  StackTable table;
  const std::uint32_t states = 1 + static_cast<std::uint32_t>(rng() % max_states);
  for (std::uint32_t s = 0; s < 6 && table.size() < states; ++s) {
    // State 5 is exempt from the coin flip, so the table has at least one entry even when 0 to 4
    // are all skipped.
    if (rng() % 2 == 0 && s + 1 < 6) continue;
    std::vector<std::vector<std::uint32_t>> stacks;
    const std::uint32_t count = 1 + static_cast<std::uint32_t>(rng() % max_stacks);
    // Shared bottoms make the GSS merge stacks into one graph.
    std::vector<std::uint32_t> common;
    // Values go up to labels + 1: with five labels, 5 and 6 have no transition of their own and
    // reach the DEFAULT_LABEL fallback.
    for (std::uint32_t d = static_cast<std::uint32_t>(rng() % 3); d > 0; --d)
      common.push_back(static_cast<std::uint32_t>(rng() % (labels + 2)));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::vector<std::uint32_t> values = rng() % 2 ? common : std::vector<std::uint32_t>{};
      // A depth of 0 without the common bottom gives an empty stack, for which only the start
      // state's final weight counts.
      for (std::uint32_t d = static_cast<std::uint32_t>(rng() % (max_depth + 1)); d > 0; --d)
        values.push_back(static_cast<std::uint32_t>(rng() % (labels + 2)));
      stacks.push_back(std::move(values));
    }
    table.emplace_back(s, std::move(stacks));
  }
  return table;
}

// FULL is tested first because it holds for every TSID; otherwise a TSID without an entry admits
// nothing.
inline bool weight_admits(const ds::Weight& w, std::uint32_t tsid, std::uint32_t token) {
  if (ds::weight_is_full(w)) return true;
  std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(w, tsid);
  return set && (*set)->contains(token);
}

// Every explicit stack walked on its own, with every internal token
// admissible at the start.
inline std::vector<std::uint32_t> naive_mask(const Constraint& r, const RuntimeState& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(r.internal_token_to_tokens.size());
  std::vector<bool> allowed(n, false);
  for (const auto& [s, g] : state.stacks) {
    const std::uint32_t tsid = internal_tsid_of(r, s);
    auto stacks = ds::gss::enumerate_stacks(g, 100000);
    for (const auto& stack : *stacks) {
      // Stacks are stored bottom first, but the DWA reads from the top down.
      std::vector<std::uint32_t> top_first(stack.values.rbegin(), stack.values.rend());
      std::vector<bool> acc(n, true);
      // Adds to the union over all stacks only those tokens still admissible on the path walked so
      // far.
      auto add = [&](const ds::Weight& w) {
        for (std::uint32_t t = 0; t < n; ++t)
          if (acc[t] && weight_admits(w, tsid, t)) allowed[t] = true;
      };
      std::uint32_t q = r.parser_dwa.start_state;
      for (std::size_t k = 0;; ++k) {
        const automata::DwaState& st = r.parser_dwa.states[q];
        // The final weight is taken before the length check, so the state reached after the last
        // value counts too.
        if (st.final_weight) add(*st.final_weight);
        if (k == top_first.size()) break;
        const std::uint32_t x = top_first[k];
        // The top-accept weight applies to the top value alone, and counts even when the DWA has
        // no transition on that value.
        if (k == 0) {
          auto it = r.parser_top_accept.find(x);
          if (it == r.parser_top_accept.end()) it = r.parser_top_accept.find(DEFAULT_LABEL);
          if (it != r.parser_top_accept.end()) add(it->second);
        }
        // DEFAULT_LABEL is a fallback, not an addition: an explicit transition hides it.
        auto t = st.transitions.find(x);
        if (t == st.transitions.end()) t = st.transitions.find(DEFAULT_LABEL);
        if (t == st.transitions.end()) break;
        bool any = false;
        for (std::uint32_t tok = 0; tok < n; ++tok) {
          // Weights along a path intersect: {1, 2, 3} followed by a weight for {2, 3, 4} leaves
          // {2, 3}.
          acc[tok] = acc[tok] && weight_admits(t->second.weight, tsid, tok);
          any = any || acc[tok];
        }
        if (!any) break;
        q = t->second.target;
      }
    }
  }
  std::vector<std::uint32_t> out(record_mask_word_count(r), 0u);
  // Expands internal tokens to vocabulary bits: token 70 sets bit 6 of word 2.
  for (std::uint32_t v = 0; v < r.original_token_to_internal.size(); ++v) {
    const std::uint32_t t = r.original_token_to_internal[v];
    if (t != NO_INTERNAL_TOKEN && allowed[t]) out[v / 32] |= 1u << (v % 32);
  }
  return out;
}

}  // namespace quarvel::runtime::mask::testing
