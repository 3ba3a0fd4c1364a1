#include "runtime/dynamic_mask/generation_context.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime::mask_generation {

// What equal graphs agree on at their root, read without a walk.
std::uintptr_t root_shape(const DynamicGss& g) {
  platform::MultiplicativeHasher h;
  h.add_word(ds::gss::gss_depth(g));
  if (g->is_interface()) {
    const ds::gss::GssNode& lower = g->interface().lower;
    h.add_word(1);
    if (lower->is_segment()) h.add_word((std::uint64_t{ds::gss::segment_top_value(lower)} << 32) ^ lower->segment().run_len);
    else h.add_word((lower->general().children.size() << 1) | std::uint64_t{lower->general().end});
  } else {
    h.add_word((g->branch().children.size() << 2) | (std::uint64_t{g->branch().end.has_value()} << 1));
  }
  return static_cast<std::uintptr_t>(h.finish());
}

// The parser's form of a walk graph, for the parser's tests and advance.
LeveledGss parser_form(Context& c, const DynamicGss& g) {
  const GraphKey key{identity(g), 0};
  if (const auto* known = c.parser_forms.find(key)) return known->second;
  LeveledGss form = gss_from_dynamic_form(g, c.conversion);
  c.parser_forms.emplace(key, std::make_pair(g, form));
  return form;
}

const DynamicGss& seed_form_of(Context& c, const LeveledGss& shard) {
  const GraphKey key{identity(shard), 0};
  if (const auto* known = c.seed_forms.find(key)) return *known->second;
  const DynamicGss& form = c.held.push_back(gss_to_dynamic_form(shard, c.conversion));
  c.seed_forms.emplace(key, std::make_pair(shard, &form));
  return form;
}

// An advanced graph at its stable address: a known graph of equal content
// when one of the few of its shape is, else the graph itself.
const DynamicGss* stored_advance(Context& c, DynamicGss advanced) {
  constexpr std::uint32_t PER_SHAPE = 4;
  const std::uintptr_t shape = root_shape(advanced);
  std::uint32_t k = 0;
  for (; k < PER_SHAPE; ++k) {
    const auto* known = c.advanced_by_shape.find(GraphKey{shape, k});
    if (!known) break;
    if (ds::gss::gss_eq(**known, advanced)) return *known;
  }
  const DynamicGss* stored = &c.advanced.push_back(std::move(advanced));
  if (k < PER_SHAPE) c.advanced_by_shape.emplace(GraphKey{shape, k}, stored);
  return stored;
}

// The graph after the terminal (null when the parse dies there); it stays
// at its address until the call ends.
const DynamicGss* cached_child_advance(Context& c, const DynamicGss& g, std::uint32_t terminal) {
  const Constraint& record = *c.record;
  if (record.ignore_terminal && *record.ignore_terminal == terminal) return &g;
  GraphKey key{identity(g), terminal};
  if (const auto* known = c.child_cache.find(key)) return known->second;
  LeveledGss advanced = compiler::glr::advance_gss_checked(record.table, parser_form(c, g), terminal);
  const DynamicGss* result = nullptr;
  if (!ds::gss::gss_is_empty(advanced)) result = stored_advance(c, gss_to_dynamic_form(advanced, c.conversion));
  c.child_cache.emplace(key, std::make_pair(g, result));
  return result;
}

namespace {

// Bytes lo..hi (inclusive) into the set.
inline void insert_byte_range(ds::ByteSet256& set, unsigned lo, unsigned hi) {
  const unsigned first = lo / 64, last = hi / 64;
  const std::uint64_t from_lo = ~std::uint64_t{0} << (lo % 64);
  const std::uint64_t to_hi = ~std::uint64_t{0} >> (63 - hi % 64);
  if (first == last) {
    set[first] |= from_lo & to_hi;
    return;
  }
  set[first] |= from_lo;
  for (unsigned w = first + 1; w < last; ++w) set[w] = ~std::uint64_t{0};
  set[last] |= to_hi;
}

// Consecutive transitions of a state that step to one target:
// transitions [begin, end) of its list.
struct Stretch {
  std::uint32_t target;
  std::uint16_t begin, end;
};

// The state's transitions as stretches of one target below `n`, into
// `out`; their count.
std::size_t read_stretches(const std::vector<automata::lexer::DfaTransition>& transitions, std::size_t n,
                           Stretch* out) {
  std::size_t count = 0;
  const std::size_t m = transitions.size();
  for (std::size_t i = 0; i < m;) {
    const std::uint32_t target = transitions[i].target;
    std::size_t j = i + 1;
    // Two a step: a string's stretch runs to tens of transitions.
    while (j + 1 < m && transitions[j].target == target && transitions[j + 1].target == target) j += 2;
    if (j < m && transitions[j].target == target) ++j;
    if (target < n) out[count++] = {target, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j)};
    i = j;
  }
  return count;
}

// The bytes of a stretch into the set. Bytes ascend strictly, so a stretch
// whose end bytes lie as far apart as its length is one range of bytes
// (the characters of a string, mostly); any other is put in byte by byte.
void insert_stretch(ds::ByteSet256& set, const std::vector<automata::lexer::DfaTransition>& transitions,
                    const Stretch& stretch) {
  const unsigned lo = transitions[stretch.begin].byte, hi = transitions[stretch.end - 1].byte;
  if (hi >= lo && hi - lo == unsigned{stretch.end} - stretch.begin - 1u) {
    insert_byte_range(set, lo, hi);
    return;
  }
  for (std::size_t k = stretch.begin; k < stretch.end; ++k) ds::byte_set_insert(set, transitions[k].byte);
}

}  // namespace

const FutureClasses& lexer_future_classes(const Constraint& record) {
  return *set_once(*record.caches.future_classes, [&] {
    return std::make_shared<const FutureClasses>(record.tokenizer ? record.tokenizer->dfa().states.size() : 0);
  });
}

// The loops and the chains of a lexer without epsilon states (the walk
// steps state sets in one with them, and reads a state's loops there).
const LexerChains& lexer_chains(const Constraint& record) {
  return *set_once(*record.caches.lexer_chains, [&] {
    LexerChains out;
    if (record.tokenizer && !record.tokenizer->has_epsilon_states()) {
      const auto& states = record.tokenizer->dfa().states;
      // Every state's class is read below: numbered in one pass.
      const FutureClasses& classes = lexer_future_classes(record);
      classes.settle_all(states);
      const std::size_t n = states.size();
      constexpr std::uint32_t NONE = UINT32_MAX;
      std::vector<std::uint32_t> next(n, NONE);
      out.loops.assign(n, ds::ByteSet256{});
      out.bytes.assign(n, ds::ByteSet256{});
      out.stride_next.assign(n, NONE);
      out.stride_bytes.assign(n, ds::ByteSet256{});
      // Per state, the target that most bytes lead to (the lowest on a tie)
      // among those of its own future class and among all, and those
      // bytes. A large lexer's first mask builds this for thousands of
      // states of tens of transitions or more each, mostly in a few
      // stretches to one target (the characters of a string), so the
      // transitions are read once into stretches and the rest works on
      // those: the bytes per target are counted in a table over all states
      // whose touched entries are reset after each state, and only the
      // stretches of the chosen targets are read again for their bytes. A
      // state steps on each byte once, so its stretches fit in fixed rows.
      std::vector<std::uint32_t> counts(n, 0);
      std::array<Stretch, 256> stretches;
      std::array<std::uint32_t, 256> touched;
      for (std::uint32_t s = 0; s < n; ++s) {
        const auto& transitions = states[s].transitions;
        if (transitions.size() > stretches.size()) internal_stop("lexer chains: a lexer state steps on a byte twice");
        const std::size_t stretch_count = read_stretches(transitions, n, stretches.data());
        std::size_t touched_count = 0;
        for (std::size_t r = 0; r < stretch_count; ++r) {
          const Stretch& stretch = stretches[r];
          if (counts[stretch.target] == 0) touched[touched_count++] = stretch.target;
          counts[stretch.target] += stretch.end - stretch.begin;
        }
        std::uint32_t best = NONE, best_count = 0, own_best = NONE, own_best_count = 0;
        const std::uint32_t own_class = classes.of(s, states);
        auto consider = [](std::uint32_t target, std::uint32_t count, std::uint32_t& into, std::uint32_t& into_count) {
          if (count > into_count || (count == into_count && target < into)) {
            into = target;
            into_count = count;
          }
        };
        for (std::size_t k = 0; k < touched_count; ++k) {
          const std::uint32_t target = touched[k];
          const std::uint32_t count = counts[target];
          counts[target] = 0;
          consider(target, count, best, best_count);
          if (classes.of(target, states) == own_class) consider(target, count, own_best, own_best_count);
        }
        next[s] = own_best;
        if (best != NONE) out.stride_next[s] = best;
        // Mostly the state's own class holds its best target too, and the
        // two byte sets are one.
        const bool one_best = own_best == best;
        for (std::size_t r = 0; r < stretch_count; ++r) {
          const Stretch& stretch = stretches[r];
          if (stretch.target == s) insert_stretch(out.loops[s], transitions, stretch);
          if (stretch.target == own_best) insert_stretch(out.bytes[s], transitions, stretch);
          if (!one_best && stretch.target == best) insert_stretch(out.stride_bytes[s], transitions, stretch);
        }
        if (one_best) out.stride_bytes[s] = out.bytes[s];
      }
      out.steps.assign(n, CHAIN_UNSET);
      auto next_of = [&](std::uint32_t q) { return next[q]; };
      auto within = [&](std::uint32_t a, std::uint32_t b) { return bytes_within(out.bytes[a], out.bytes[b]); };
      std::vector<std::uint32_t> path;
      std::vector<std::uint8_t> on_path(n, 0);
      for (std::uint32_t start = 0; start < n; ++start) settle_chain_steps(start, out.steps, on_path, path, next_of, within);
    }
    return std::make_shared<const LexerChains>(std::move(out));
  });
}

bool boundary_unknown(Context& c, std::uint32_t q, std::uint32_t future_class, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, q);
  const GraphKey key{identity(g), future_class};
  bool allowed = compiler::glr::may_advance_on_terminal_set(c.record->table, parser_form(c, g), st.possible_future);
  c.boundary_cache.emplace(key, std::make_pair(g, allowed));
  return allowed;
}

bool relevant_unknown(Context& c, std::uint32_t r, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, r);
  const std::uint32_t future_class = c.classes->of(r, c.record->tokenizer->dfa().states);
  std::optional<LeveledGss> parser;
  auto parser_of = [&]() -> const LeveledGss& {
    if (!parser) parser.emplace(parser_form(c, g));
    return *parser;
  };
  const GraphKey class_key{identity(g), future_class};
  bool result = false;
  if (const auto* known = c.future_reach_cache.find(class_key)) {
    result = known->second;
  } else {
    result = compiler::glr::may_advance_on_terminal_set(c.record->table, parser_of(), st.possible_future);
    c.future_reach_cache.emplace(class_key, std::make_pair(g, result));
  }
  if (!result) result = compiler::glr::may_advance_on_terminal_set(c.record->table, parser_of(), st.finalizers);
  c.relevant_cache.emplace(GraphKey{identity(g), r}, std::make_pair(g, result));
  return result;
}

const ds::ByteSet256& loop_bytes_of(Context& c, std::uint32_t q) { return c.lexer.loops(q, *c.chains, c.budget); }

}  // namespace quarvel::runtime::mask_generation
