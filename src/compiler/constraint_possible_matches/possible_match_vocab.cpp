/*
 * Collects the possible matches of a lexer's root states over the vocabulary's prefix tree, then
 * turns them into a state partition, a token partition and a match table. The root states are
 * gathered first, because their number and their distinct terminals help decide the strategy. The
 * collected classes are brought to one canonical form, state 0 of a structured dispatch gets its
 * class after that, and only then are the tokens grouped, since grouping reads the finished class
 * list.
 */
#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <array>

#include <absl/container/btree_map.h>

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "compiler/constraint_possible_matches/pm_intervals.hpp"
#include "ds/bit_set.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

using Clock = std::chrono::steady_clock;
using possible_matches::PM_NO_CLASS;
using possible_matches::PmCollection;

using platform::ms_since;

// Only these two words switch a setting off; other text, such as "no" or "off", counts as on.
bool off_word(std::string_view v) { return v == "0" || ascii_equals_ignoring_case(v, "false"); }

// None when unset or not valid text: the size rule decides then.
std::optional<bool> nfa_powerset_setting() {
  const auto v = platform::read_setting_fresh("QUARVEL_PM_NFA_POWERSET_COLLECT");
  if (!v || !platform::is_valid_utf8(*v)) return std::nullopt;
  return !off_word(platform::trim_unicode_space(*v));
}

bool sparse_root_setting() {
  const auto v = platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_COLLECT");
  // Unset means on here, and the text is compared without trimming.
  return !v || !off_word(*v);
}

std::uint64_t sparse_root_max_states() {
  return platform::parse_unsigned(platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_MAX_STATES"), 128);
}
std::uint64_t sparse_root_max_terminals() {
  return platform::parse_unsigned(platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS"), 16);
}

// The collectors express tables in different but equivalent forms (the
// interval walk keys entries by completed sets, a rank may stand in several
// entries, and two signatures may give one table). Every collection is
// restated in the canonical form of the sparse-root walk, numbered by first
// root, so the strategy changes the cost and never the classes.
PmCollection canonical_collection(const PmCollection& raw, std::span<const std::uint32_t> roots,
                                  std::uint32_t state_count) {
  PmCollection out;
  out.state_to_class.assign(state_count, PM_NO_CLASS);
  possible_matches::PmClassTableMap map;
  // Remembers the canonical number of each raw class, so a table is converted once, at the first
  // root that carries it. Raw classes that no root carries are dropped.
  std::vector<std::uint32_t> canonical_of(raw.classes.size(), PM_NO_CLASS);
  for (std::uint32_t r : roots) {
    if (r >= raw.state_to_class.size() || r >= state_count) continue;
    const std::uint32_t c = raw.state_to_class[r];
    if (c == PM_NO_CLASS) continue;
    if (c >= raw.classes.size()) internal_stop("index out of bounds: class beyond the collection");
    if (canonical_of[c] == PM_NO_CLASS) {
      possible_matches::PmMatchMap matches;
      for (const possible_matches::PmClassEntry& e : *raw.classes[c]) {
        ds::RangeSet ranks;
        for (const auto& [a, b] : e.intervals) ranks.unite(ds::RangeSet::range(a, b));
        // Regroups the entries by terminal. Terminals {1, 2} over interval A and terminal {2} over
        // interval B become 1 with A, and 2 with A and B united, however the collector had split
        // them.
        for (std::uint32_t g : e.terminals) matches[g].unite(ranks);
      }
      possible_matches::PmClassTable table = possible_matches::pm_class_table_of(matches);
      if (auto it = map.find(table); it != map.end()) {
        canonical_of[c] = it->second;
      } else {
        // Numbers are handed out in root order: roots with raw classes 5, 2, 5 get 0, 1, 0 when
        // the two tables differ, and 0, 0, 0 when they are equal. The table is interned before the
        // move below empties it.
        canonical_of[c] = out.class_count++;
        possible_matches::intern_pm_class_table(map, table, canonical_of[c]);
        out.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(std::move(table)));
      }
    }
    out.state_to_class[r] = canonical_of[c];
  }
  return out;
}

// The scan tables are indexed by view state; raw_to_view gives, for a lexer state, the view state
// that holds its epsilon closure.
struct PowersetView {
  PmScanTables scan;
  std::vector<std::uint32_t> raw_to_view;
};

// The deterministic view of an epsilon lexer: view states are epsilon-closed
// state sets (and, as representatives, their members with a future), built
// over the bytes that occur in the vocabulary, one successor per byte class.
// A powerset can grow far beyond the lexer: past POWERSET_VIEW_MAX_STATES view
// states the build gives up (none) and the caller takes the sparse-root walk,
// which follows the same epsilon lexer without a view.
constexpr std::size_t POWERSET_VIEW_MAX_STATES = 32768;

// Works through table.sets as a queue: stepping one set may append new sets, which the same loop
// reaches later. The finalizer, future, representative and row lists each gain one element per
// set, so index j means the same view state in all of them.
std::optional<PowersetView> build_nfa_powerset_view(const automata::lexer::Tokenizer& tokenizer, const PmOrderedVocab& ordered,
                                     std::optional<std::span<const std::uint8_t>> byte_classes) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  const std::uint32_t n = lexer.state_count();
  std::array<bool, 256> used{};
  for (const std::string& t : ordered.tokens) {
    for (char c : t) used[static_cast<std::uint8_t>(c)] = true;
  }
  // Byte classes over the used bytes, each with its bytes ascending.
  absl::btree_map<std::uint32_t, std::vector<std::uint8_t>> classes;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (!used[b]) continue;
    // Without a full table of 256 classes each byte stands alone under the key 256 + b. With one,
    // bytes of a class must move alike in the lexer, because only the first of them is stepped
    // below.
    const std::uint32_t key = byte_classes && byte_classes->size() == 256 ? (*byte_classes)[b] : 256 + b;
    classes[key].push_back(static_cast<std::uint8_t>(b));
  }
  const automata::lexer::EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
  LexerStateSetTable table;
  PowersetView view;
  view.raw_to_view.resize(n);
  // Seeds the queue with the closure of every lexer state, so each possible root has a view state.
  intern_tokenizer_state_closures(closures, table, 0, n, view.raw_to_view);
  std::vector<std::vector<std::uint32_t>> finalizers;
  std::vector<std::uint8_t> no_future;
  std::vector<std::uint32_t> representative;
  std::vector<std::array<std::uint32_t, 256>> rows;
  std::vector<std::uint32_t> stamps(n, 0);
  std::uint32_t counter = 0;
  std::vector<std::uint32_t> succ;
  for (std::uint32_t j = 0; j < table.sets.size(); ++j) {
    // Exactly 32768 sets are accepted and 32769 are not. A set appended by the last pass makes the
    // loop run again, so no growth escapes this check.
    if (table.sets.size() > POWERSET_VIEW_MAX_STATES) return std::nullopt;
    // A copy, because interning below appends to table.sets and could invalidate a reference into
    // it.
    const std::vector<std::uint32_t> members = table.sets[j];
    std::vector<std::uint32_t> fin = collect_state_list_finalizer_ids(lexer, members);
    std::sort(fin.begin(), fin.end());
    fin.erase(std::unique(fin.begin(), fin.end()), fin.end());
    finalizers.push_back(std::move(fin));
    std::vector<std::uint32_t> alive;
    for (std::uint32_t s : members) {
      if (s < n && !lexer.states[s].possible_future.is_empty()) alive.push_back(s);
    }
    no_future.push_back(alive.empty() ? 1 : 0);
    // The representative keeps only the members that can still reach a terminal: {2, 5, 9} where 5
    // has no future gives {2, 9}. It is interned with flag 0, as a list not known to be closed,
    // and may itself become a new view state. PM_NONE stands in when interning gives no id.
    representative.push_back(intern_lexer_state_slice(table, alive, 0).value_or(PM_NONE));
    std::array<std::uint32_t, 256> row;
    row.fill(PM_NONE);
    const bool closed = table.flags[j] == 1;
    for (const auto& [key, bytes] : classes) {
      const std::uint8_t b = bytes.front();
      // A new pass number for each byte class makes old stamps stale, so the array need not be
      // cleared between steps.
      const std::uint32_t pass = next_stamp_pass(stamps, counter);
      succ.clear();
      auto step_from = [&](std::uint32_t s) {
        if (s >= n) return;
        for (const auto& t : lexer.states[s].transitions) {
          // Only the first transition on b is followed. A target outside the lexer counts as no
          // move.
          if (t.byte != b) continue;
          if (t.target >= n) break;
          for (std::uint32_t q : closures.closure(t.target)) {
            if (stamps[q] == pass) continue;
            stamps[q] = pass;
            succ.push_back(q);
          }
          break;
        }
      };
      for (std::uint32_t s : members) {
        // A closed set already contains its epsilon moves, so its members step directly; otherwise
        // each member is expanded through its closure first. An out-of-range member goes to
        // step_from, which ignores it, and so never reaches the closure table.
        if (closed || s >= n) step_from(s);
        else for (std::uint32_t q : closures.closure(s)) step_from(q);
      }
      // With no successor the row keeps PM_NONE for these bytes. The check also ensures that the
      // id dereferenced below comes from a non-empty list.
      if (succ.empty()) continue;
      // Sorted so that the same states reached in a different order make the same list, and not a
      // second view state.
      std::sort(succ.begin(), succ.end());
      const std::uint32_t id = *intern_lexer_state_slice(table, succ, 1);
      for (std::uint8_t c : bytes) row[c] = id;
    }
    rows.push_back(row);
  }
  const auto views = static_cast<std::uint32_t>(table.sets.size());
  PmScanTables& scan = view.scan;
  scan.state_count = views;
  scan.terminal_count = tokenizer.terminal_count();
  scan.finalizer_lists = std::move(finalizers);
  scan.no_future = std::move(no_future);
  scan.representative = std::move(representative);
  scan.byte_rows.assign(std::size_t{256} * views, PM_NONE);
  scan.self_loop_bytes.assign(views, ds::ByteSet256{});
  for (std::uint32_t j = 0; j < views; ++j) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      // Stored by byte first, then by state: with 3 view states, byte 2 and state 1 land at 2 * 3
      // + 1 = 7. The final number of views must be known for this, which is why the rows are
      // gathered separately before.
      scan.byte_rows[std::size_t{b} * views + j] = rows[j][b];
      if (rows[j][b] == j) ds::byte_set_insert(scan.self_loop_bytes[j], static_cast<std::uint8_t>(b));
    }
  }
  return view;
}

PmCollection collect(const automata::lexer::Tokenizer& tokenizer, const OrderedVocabArtifacts& artifacts,
                     const PmRootStates& roots, PmStrategy strategy,
                     std::optional<std::span<const std::uint8_t>> byte_classes) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  const ds::PrefixNode& root = artifacts.prefix_tree->root;
  switch (strategy) {
    case PmStrategy::SparseRoot:
      if (compile_profile_lines_on()) {
        platform::profile_line("trie_build_sparse_root",
                               "states=" + std::to_string(roots.states.size()) + " terminals=" +
                                   std::to_string(roots.terminals) + " max_states=" +
                                   std::to_string(sparse_root_max_states()) + " max_terminals=" +
                                   std::to_string(sparse_root_max_terminals()));
      }
      // Already in canonical form, so it is returned as it is.
      return possible_matches::collect_sparse_root_possible_matches(lexer, root, roots.states);
    case PmStrategy::Interval:
      return canonical_collection(collect_pm_intervals_dfa(lexer, root, roots.states), roots.states,
                                  lexer.state_count());
    case PmStrategy::NfaPowerset: {
      const Clock::time_point start = Clock::now();
      std::optional<PowersetView> built = build_nfa_powerset_view(tokenizer, *artifacts.ordered_vocab, byte_classes);
      // The recursion goes one level deep, since the sparse-root case never calls back.
      if (!built) return collect(tokenizer, artifacts, roots, PmStrategy::SparseRoot, byte_classes);
      PowersetView& view = *built;
      const double view_ms = ms_since(start);
      // Read now because the scan tables are moved into the collector below, while the profile
      // line still needs the count.
      const std::uint32_t view_states = view.scan.state_count;
      std::vector<std::uint32_t> view_roots = gather_by_index(roots.states, view.raw_to_view);
      // Lexer states with equal closures share a view state, so duplicates are removed and each
      // view root is walked once.
      std::sort(view_roots.begin(), view_roots.end());
      view_roots.erase(std::unique(view_roots.begin(), view_roots.end()), view_roots.end());
      const PmCollection on_view = collect_pm_intervals(root, view_roots, std::move(view.scan));
      PmCollection raw;
      raw.classes = on_view.classes;
      raw.class_count = on_view.class_count;
      raw.state_to_class.assign(lexer.state_count(), PM_NO_CLASS);
      // Carries each view class back to the lexer states: if states 4 and 6 both map to view state
      // 3, both take the class of 3.
      for (std::uint32_t r : roots.states) raw.state_to_class[r] = on_view.state_to_class[view.raw_to_view[r]];
      if (compile_profile_lines_on()) {
        platform::profile_line("trie_build_nfa_powerset",
                               "raw_states=" + std::to_string(roots.states.size()) + " view_states=" +
                                   std::to_string(view_states) + " root_view_states=" +
                                   std::to_string(view_roots.size()) + " classes=" +
                                   std::to_string(on_view.class_count) + " view_build_ms=" +
                                   platform::format_ms(view_ms));
      }
      return canonical_collection(raw, roots.states, lexer.state_count());
    }
  }
  internal_stop("unknown possible-match strategy");
}

// State 0 was left out of the roots, so it has no class until here. Running after the main
// collection leaves the numbers given to the roots unchanged.
void give_dispatch_state_its_row(const automata::lexer::DFA& lexer, const ds::PrefixNode& root, PmCollection& c) {
  const std::uint32_t zero = 0;
  const PmCollection own = possible_matches::collect_sparse_root_possible_matches(lexer, root, {&zero, 1});
  if (own.state_to_class.empty() || own.state_to_class[0] == PM_NO_CLASS) {
    internal_stop("structured lexer dispatch PM row must be collected");
  }
  const possible_matches::PmClassTable& table = *own.classes[own.state_to_class[0]];
  for (std::size_t i = 0; i < c.classes.size(); ++i) {
    if (*c.classes[i] == table) {
      c.state_to_class[0] = static_cast<std::uint32_t>(i);
      return;
    }
  }
  // Without an equal table the new class goes at the end: after classes 0 to 2, state 0 gets class
  // 3 and class_count becomes 4.
  c.state_to_class[0] = static_cast<std::uint32_t>(c.classes.size());
  c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(table));
  c.class_count = static_cast<std::uint32_t>(c.classes.size());
}

}  // namespace

PmRootStates pm_root_states(const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  PmRootStates out;
  out.structured_dispatch = possible_matches::lexer_has_start_fan_out(lexer);
  const std::uint32_t terminals = tokenizer.terminal_count();
  std::vector<bool> seen(terminals, false);
  for (std::uint32_t s = 0; s < lexer.state_count(); ++s) {
    if (out.structured_dispatch && s == 0) continue;
    out.states.push_back(s);
    auto note = [&](std::uint64_t t) {
      // A terminal counts once, however many states finalize it or may reach it; ids beyond the
      // terminal count are ignored.
      if (t < terminals && !seen[t]) {
        seen[t] = true;
        ++out.terminals;
      }
    };
    lexer.states[s].finalizers.for_each(note);
    lexer.states[s].possible_future.for_each(note);
  }
  return out;
}

PmStrategy choose_pm_strategy(const automata::lexer::Tokenizer& tokenizer, const PmRootStates& roots) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  if (!possible_matches::lexer_allows_dfa_scan(lexer)) {
    const std::uint64_t n = lexer.state_count();
    const std::optional<bool> powerset = nfa_powerset_setting();
    // Up to 12000 states the powerset is taken whatever the terminals, and up to 32768 only with
    // at most 256 terminals: 20000 states with 256 terminals take it, with 257 they do not.
    const bool small = n < 12001 || (n < 32769 && roots.terminals < 257);
    // An explicit setting overrides the size rule in both directions, though collect still falls
    // back when the view grows too large.
    return powerset.value_or(small) ? PmStrategy::NfaPowerset : PmStrategy::SparseRoot;
  }
  // Both limits are inclusive, and passing either one leads to the interval walk.
  if (sparse_root_setting() && roots.states.size() <= sparse_root_max_states() &&
      roots.terminals <= sparse_root_max_terminals()) {
    return PmStrategy::SparseRoot;
  }
  return PmStrategy::Interval;
}

PmVocabResult build_possible_match_vocab(const automata::lexer::Tokenizer& tokenizer, std::uint64_t vocab_entries,
                                         const OrderedVocabLookup& lookup,
                                         const stages::StatePartition* equivalence,
                                         std::optional<std::span<const std::uint8_t>> byte_classes) {
  const Clock::time_point start = Clock::now();
  print_ordered_vocab_cache_profile(lookup.profile);
  const OrderedVocabArtifacts& artifacts = lookup.artifacts;
  // The result is not used here; the call fills the shared slot, and its time is counted in
  // collect_ms.
  flat_prefix_tree(artifacts);
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  const PmRootStates roots = pm_root_states(tokenizer);
  PmVocabResult out;
  // Records the choice, so a build whose powerset view was given up still reports NfaPowerset.
  out.strategy = choose_pm_strategy(tokenizer, roots);
  const ds::PrefixNode& root = artifacts.prefix_tree->root;
  PmCollection c = collect(tokenizer, artifacts, roots, out.strategy, byte_classes);
  if (roots.structured_dispatch) give_dispatch_state_its_row(lexer, root, c);
  out.collect_ms = ms_since(start);
  const Clock::time_point pmv_start = Clock::now();
  const PmOrderedVocab& ordered = *artifacts.ordered_vocab;
  // Must come before the narrowing cast below: a token with id 4294967295 makes id_end 4294967296,
  // which would become 0.
  if (ordered.id_end > 0xFFFFFFFFull) internal_stop("index out of bounds: token id end beyond u32");
  PossibleMatchVocab pmv = build_group_pmv(c, *ordered.token_ids, static_cast<std::uint32_t>(ordered.id_end));
  const auto internal_count = static_cast<std::uint32_t>(pmv.internal_to_originals.size());
  out.token_partition = stages::state_partition_from_classes(std::move(pmv.original_to_internal), internal_count);
  if (equivalence) {
    // With an equivalence the lookup holds a reduced vocabulary whose ids are class numbers, so
    // the two maps are chained: if original token 9 is in class 2 and class 2 is in internal class
    // 5, token 9 ends in 5.
    out.token_partition = stages::compose_state_partition(*equivalence, out.token_partition);
  }
  std::uint32_t state_classes = 0;
  // The class count is the highest class in use plus one, or 0 when no state has a class. It has
  // to be read before state_to_class is moved away below.
  for (std::uint32_t v : c.state_to_class) {
    if (v != PM_NO_CLASS) state_classes = std::max(state_classes, v + 1);
  }
  out.state_partition = stages::state_partition_from_classes(std::move(c.state_to_class), state_classes);
  out.possible_matches = std::move(pmv.possible_matches);
  if (compile_profile_lines_on()) {
    platform::profile_line("possible_match_vocab", "original_tokens=" + std::to_string(vocab_entries) +
                                                       " ordered_byte_tokens=" + std::to_string(ordered.tokens.size()) +
                                                       " possible_match_tokens=" +
                                                       std::to_string(out.token_partition.class_count()));
  }
  out.materialize_ms = ms_since(pmv_start);
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
