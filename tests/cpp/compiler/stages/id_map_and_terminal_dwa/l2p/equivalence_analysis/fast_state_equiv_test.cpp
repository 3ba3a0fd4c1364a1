/*
 * Checks the grouping of lexer states that behave alike on a set of tokens. An oracle walks each
 * token from each queried state, builds the full tree of possible lexings and compares trees
 * directly, which gives the expected representatives. Random fixtures feed the same tables, tokens
 * and follow rows to the oracle and to the fast implementation under varied row forms, thread
 * counts and options. Further tests fix the parsing of settings, the matching of an analysis DFA
 * and the choice of follow rows, and the last ones look at the fingerprints beneath.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/fast_state_equiv.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/observation_fingerprints.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// --- A structural observation, built without any hashing. ---

struct Obs;
using ObsPtr = std::shared_ptr<const Obs>;
// A tree: each completed terminal leads to the observation of what is left of the token. It is
// finite, because a nested walk completes terminals only at offsets beyond its own start.
struct Obs {
  // Set by two rules: observe asks just that the walk survives the token, while suffix also wants
  // the last state to have futures.
  bool alive = false;
  std::vector<std::uint32_t> futures;  // filtered by the follow row in force
  // (terminal, offset, rest of the token lexed afresh; null at the token end)
  std::vector<std::tuple<std::uint32_t, std::uint32_t, ObsPtr>> completed;
};
// Declared ahead because the two overloads call each other down the tree.
bool same(const ObsPtr& a, const ObsPtr& b);
bool same(const Obs& a, const Obs& b) {
  if (a.alive != b.alive || a.futures != b.futures || a.completed.size() != b.completed.size()) return false;
  for (std::size_t i = 0; i < a.completed.size(); ++i) {
    const auto& [ma, oa, ra] = a.completed[i];
    const auto& [mb, ob, rb] = b.completed[i];
    // Entries are compared position by position, so the order in which the walk recorded them
    // counts too.
    if (ma != mb || oa != ob || !same(ra, rb)) return false;
  }
  return true;
}
bool same(const ObsPtr& a, const ObsPtr& b) {
  // Null marks a terminal that ended exactly at the token's end; it equals another null and
  // nothing else.
  if (!a || !b) return !a && !b;
  return same(*a, *b);
}

// The table is held by reference and must outlive the oracle. Follow rows are copied into the map,
// so the pointers handed out by row_of stay good while the map is unchanged.
struct Oracle {
  const RawLexerTable& table;
  std::map<std::uint32_t, ds::BitSet> rows;  // terminal -> may not follow

  // An empty row forbids nothing, so it is treated like a missing one.
  const ds::BitSet* row_of(std::uint32_t m) const {
    auto it = rows.find(m);
    return it == rows.end() || it->second.is_empty() ? nullptr : &it->second;
  }
  static bool allows(const ds::BitSet* row, std::uint32_t m) {
    // A terminal past the row's length is allowed, and the length test comes first so that
    // contains is asked only about positions within the row. A row of length 4 thus allows
    // terminal 4.
    return row == nullptr || m >= row->len || !row->contains(m);
  }
  // The result keeps the table's order, which the comparison of observations relies on.
  std::vector<std::uint32_t> futures(std::uint32_t s, const ds::BitSet* row) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t m : table.outputs[s].futures)
      if (allows(row, m)) out.push_back(m);
    return out;
  }
  // Every (terminal, offset) at which a terminal is final, in walk order: a
  // lexeme that may end at two offsets ends two lexings.
  using Completions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  static void record(Completions& last, std::uint32_t m, std::uint32_t o) { last.emplace_back(m, o); }

  // The rest of the token from offset j, lexed from the start state after a
  // terminal whose row is `row`.
  ObsPtr suffix(std::string_view token, std::uint32_t j, const ds::BitSet* row) const {
    Completions last;
    std::uint32_t s = table.start;
    bool dead = false;
    for (std::uint32_t i = j; i < token.size(); ++i) {
      // The walk stops at a state without futures even where the table has a target for the next
      // byte. The first lexeme, walked by observe, has no such stop.
      if (table.outputs[s].futures.empty()) { dead = true; break; }
      const std::uint32_t t = target(table, s, static_cast<std::uint8_t>(token[i]));
      if (t == NO_TARGET) { dead = true; break; }
      // The offset counts the bytes read so far, so a terminal final after the byte at i ends at i
      // + 1.
      for (std::uint32_t m : table.outputs[t].finals) record(last, m, i + 1);
      s = t;
    }
    auto obs = std::make_shared<Obs>();
    // Judged on the unfiltered list. If the row forbids every future, the walk is still alive with
    // an empty list, which differs from a dead one.
    obs->alive = !dead && !table.outputs[s].futures.empty();
    if (obs->alive) obs->futures = futures(s, row);
    for (auto [m, o] : last) {
      // Completions made before the walk died still count. The row limits just the terminal that
      // comes next; the rest of the token is then lexed under that terminal's own row.
      if (!allows(row, m)) continue;
      obs->completed.emplace_back(m, o, o < token.size() ? suffix(token, o, row_of(m)) : nullptr);
    }
    return obs;
  }

  Obs observe(std::uint32_t s, std::string_view token, bool own) const {
    // With own set, a terminal final in the queried state ends at offset 0, so the whole token is
    // then lexed from the start state under that terminal's row.
    Completions last;
    if (own)
      for (std::uint32_t m : table.outputs[s].finals) record(last, m, 0);
    bool dead = false;
    for (std::uint32_t i = 0; i < token.size(); ++i) {
      const std::uint32_t t = target(table, s, static_cast<std::uint8_t>(token[i]));
      if (t == NO_TARGET) { dead = true; break; }
      for (std::uint32_t m : table.outputs[t].finals) record(last, m, i + 1);
      s = t;
    }
    Obs obs;
    // Futures play no part here: a surviving walk is alive even when its last state promises
    // nothing.
    obs.alive = !dead;
    if (obs.alive) obs.futures = futures(s, nullptr);
    // For token "ab", a terminal completed after "a" has offset 1 and carries the observation of
    // "b"; one completed after "ab" has offset 2 and carries null.
    for (auto [m, o] : last)
      obs.completed.emplace_back(m, o, o < token.size() ? suffix(token, o, row_of(m)) : nullptr);
    return obs;
  }

  // Gives each query entry the state of the first entry that behaves the same on all tokens. With
  // no tokens nothing can differ, so all entries get the first state.
  std::vector<std::uint64_t> classes(std::span<const std::string_view> tokens, std::span<const std::uint64_t> query,
                                     bool own) const {
    std::vector<std::vector<Obs>> seen(query.size());
    for (std::size_t e = 0; e < query.size(); ++e)
      for (std::string_view t : tokens) seen[e].push_back(observe(static_cast<std::uint32_t>(query[e]), t, own));
    std::vector<std::uint64_t> out(query.size());
    for (std::size_t e = 0; e < query.size(); ++e) {
      out[e] = query[e];
      // Entries are tried from the front, so the first match is the earliest member of the class,
      // and its result is already settled.
      for (std::size_t f = 0; f < e; ++f) {
        bool equal = true;
        for (std::size_t k = 0; k < tokens.size() && equal; ++k) equal = same(seen[e][k], seen[f][k]);
        if (equal) {
          out[e] = out[f];
          break;
        }
      }
    }
    return out;
  }
};

// --- Random fixtures ---

struct Fixture {
  RawLexerTable table;
  // Owns the bytes that the views in tokens point to.
  std::vector<std::string> token_text;
  // Moving a fixture keeps these views good, since the strings stay in the same buffer; in a copy
  // they would still point into the source fixture.
  std::vector<std::string_view> tokens;
  std::vector<std::uint64_t> query;
  DisallowedFollows map;  // may not follow
};

Fixture random_fixture(std::mt19937& rng, std::uint32_t terminals) {
  Fixture f;
  // One to nine states, so tables with a single state occur as well.
  const std::uint32_t n = 1 + rng() % 9;
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  const char alphabet[] = {'a', 'b', 'c'};
  for (std::uint32_t s = 0; s < n; ++s) {
    for (char ch : alphabet)
      if (rng() % 3 != 0) cells[std::size_t{s} * 256 + static_cast<std::uint8_t>(ch)] = rng() % n;
    StateOutputs o;
    // Outputs are drawn independently of the moves, so a listed future need not be reachable.
    // Terminals are added in ascending order.
    for (std::uint32_t m = 0; m < terminals; ++m) {
      if (rng() % 4 == 0) o.finals.push_back(m);
      if (rng() % 2 == 0) o.futures.push_back(m);
    }
    f.table.outputs.push_back(o);
  }
  f.table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  f.table.start = rng() % n;
  // Up to 29 tokens of at most five letters: no tokens at all, empty tokens and repeated ones can
  // all come up.
  const std::uint32_t count = rng() % 30;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string t;
    const std::uint32_t len = rng() % 6;
    for (std::uint32_t k = 0; k < len; ++k) t.push_back(alphabet[rng() % 3]);
    f.token_text.push_back(t);
  }
  // The views are taken once all strings are in place, because growing the vector could move them.
  for (const std::string& t : f.token_text) f.tokens.push_back(t);
  // Up to twice as many entries as states, so repeated query states are common.
  const std::uint32_t queries = 1 + rng() % (2 * n);
  for (std::uint32_t i = 0; i < queries; ++i) f.query.push_back(rng() % n);
  for (std::uint32_t m = 0; m < terminals; ++m) {
    if (rng() % 2 != 0) continue;
    // A row has either one position per terminal or one more, which brings in a label that no
    // state lists. A row may also end up with nothing set.
    ds::BitSet row = ds::bitset_new_zeroed(terminals + rng() % 2);
    for (std::uint32_t u = 0; u < row.len; ++u)
      if (rng() % 3 == 0) row.insert(u);
    f.map[m] = row;
  }
  return f;
}

// The borrowed pointers lead into the fixture's map, so the fixture must outlive them.
struct RowForms {
  DisallowedFollowRows dense;
  std::vector<const ds::BitSet*> borrowed;
};
RowForms row_forms(const Fixture& f, std::uint32_t terminals) {
  RowForms forms;
  // One more than the terminal count, so that the longest rows a fixture can hold are not cut
  // short.
  forms.dense = build_disallowed_follows(terminals + 1, f.map);
  // The last slot is null, since a fixture has no row for the terminal number equal to the count.
  for (std::uint32_t m = 0; m <= terminals; ++m) {
    auto it = f.map.find(m);
    forms.borrowed.push_back(it == f.map.end() ? nullptr : &it->second);
  }
  return forms;
}

// Rows truncated to the dense count keep the same prohibitions as the map
// when the map's rows are no longer than that count.
TEST(FastStateEquiv, MatchesBruteForceOnRandomTables) {
  std::mt19937 rng(59);
  const std::uint32_t terminals = 4;
  for (int round = 0; round < 160; ++round) {
    const Fixture f = random_fixture(rng, terminals);
    const RowForms forms = row_forms(f, terminals);
    Oracle oracle{f.table, {}};
    for (const auto& [m, row] : f.map) oracle.rows[m] = row;
    for (bool own : {false, true}) {
      const std::vector<std::uint64_t> expected = oracle.classes(f.tokens, f.query, own);
      // All three forms carry the same prohibitions, so a single expected result serves them all.
      const FollowRows row_choices[] = {FollowRows::of_dense(forms.dense), FollowRows::of_borrowed(forms.borrowed),
                                        FollowRows::of_map(f.map)};
      for (const FollowRows& rows : row_choices) {
        for (int threads : {1, 8}) {
          for (std::optional<std::uint64_t> batch : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
            FastStateEquivOptions options;
            options.count_own_finals = own;
            options.batch_size = batch;
            // The options vary by round: early stopping on even rounds, collapsing on every
            // fourth. Collapsing is therefore tried only together with early stopping.
            options.early_stop = round % 2 == 0 ? EarlyStop::On : EarlyStop::Off;
            options.collapse_on_stable = round % 4 == 0;
            std::vector<std::uint64_t> got;
            // The arena caps the number of threads, and execute returns once the call is done, so
            // got is complete when it is compared.
            tbb::task_arena(threads).execute(
                [&] { got = fast_state_equiv(f.table, f.tokens, f.query, rows, options); });
            ASSERT_EQ(got, expected) << "round " << round << " own " << own << " form "
                                     << static_cast<int>(rows.form) << " threads " << threads;
          }
        }
      }
    }
  }
}

// The compact table of a matching analysis DFA (byte classes instead of raw
// columns) and a discovery sample give the same classes.
TEST(FastStateEquiv, CompactColumnsAndSampleAgree) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const Fixture f = random_fixture(rng, 3);
    Oracle oracle{f.table, {}};
    for (const auto& [m, row] : f.map) oracle.rows[m] = row;
    const std::vector<std::uint64_t> expected = oracle.classes(f.tokens, f.query, false);
    const AnalysisDfaColumns columns(f.table.state_count(), f.table.table, compute_table_byte_classes(f.table));
    FastStateEquivOptions options;
    options.analysis_dfa = &columns;
    ASSERT_EQ(fast_state_equiv(f.table, f.tokens, f.query, FollowRows::of_map(f.map), options), expected);
    // Shows that the run above went as far as building the compact table, so the agreement is not
    // just that of the raw columns.
    ASSERT_TRUE(columns.built_compact_table());
    ::setenv("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", " +7 ", 1);
    // Dropped so that the second run depends on the sample setting and the batch size alone.
    options.analysis_dfa = nullptr;
    options.batch_size = 4;
    const auto sampled = fast_state_equiv(f.table, f.tokens, f.query, FollowRows::of_map(f.map), options);
    ::unsetenv("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE");
    // Compared after the variable is cleared: a failed ASSERT leaves the test at once and would
    // otherwise leave the setting behind for later tests.
    ASSERT_EQ(sampled, expected);
  }
}

// Every cell of the compact table is the dense cell of any byte of its class; a
// class that no byte maps to stays without a target.
TEST(FastStateEquiv, CompactTableHoldsEachClassCell) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const Fixture f = random_fixture(rng, 3);
    for (const std::uint32_t spare : {0u, 1u}) {
      ByteClasses classes = compute_table_byte_classes(f.table);
      // The spare class takes the last column, index class_count - 1, and no byte is mapped to it.
      classes.class_count += spare;
      const AnalysisDfaColumns columns(f.table.state_count(), f.table.table, classes);
      const SharedTable& compact = columns.compact_table();
      ASSERT_TRUE(compact);
      const std::uint64_t c = classes.class_count;
      ASSERT_EQ(compact->size(), std::uint64_t{f.table.state_count()} * c);
      for (std::uint64_t s = 0; s < f.table.state_count(); ++s) {
        for (int b = 0; b < 256; ++b)
          ASSERT_EQ((*compact)[s * c + classes.class_of_byte[b]], (*f.table.table)[s * 256 + b]) << s << ' ' << b;
        if (spare) ASSERT_EQ((*compact)[s * c + c - 1], NO_TARGET) << s;
      }
    }
  }
}

// Three states: 0 moves on a to 1, 1 loops on b, and 2 has neither moves nor outputs. Terminal 0
// is final in state 1, and terminal 1 is never completed, only promised.
RawLexerTable two_state_table() {
  RawLexerTable t;
  t.outputs = {{{}, {0, 1}}, {{0}, {1}}, {{}, {}}};
  std::vector<std::uint32_t> cells(3 * 256, NO_TARGET);
  cells['a'] = 1;
  cells[256 + 'b'] = 1;
  t.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return t;
}

TEST(FastStateEquiv, EdgeCases) {
  const RawLexerTable t = two_state_table();
  const DisallowedFollows none;
  const FollowRows rows = FollowRows::of_map(none);
  const std::vector<std::uint64_t> query = {2, 0, 2, 1};
  // No tokens: every entry maps to the first query state.
  EXPECT_EQ(fast_state_equiv(t, {}, query, rows, {}), (std::vector<std::uint64_t>(4, 2)));
  // The empty token tells future lists apart; a repeated state maps to its first entry.
  const std::vector<std::string_view> empty_token = {""};
  // With no byte read, the future lists decide: {0, 1} for state 0, {1} for state 1 and none for
  // state 2, so no two states join.
  EXPECT_EQ(fast_state_equiv(t, empty_token, query, rows, {}), (std::vector<std::uint64_t>{2, 0, 2, 1}));
  // Empty query list through the preset.
  EXPECT_TRUE(fast_state_equiv_by_terminal(t, empty_token, {}, none).empty());
  // A ByTerminal row reaching beyond the table's terminals raises the label count.
  DisallowedFollows wide;
  wide[0] = ds::bitset_new_zeroed(100);
  wide[0].insert(99);
  const std::vector<std::string_view> tokens = {"a", "ab", "b"};
  // Checks only that the call copes with label 99 and answers once per query entry.
  EXPECT_EQ(fast_state_equiv(t, tokens, query, FollowRows::of_map(wide), {}).size(), 4u);
}

TEST(FastStateEquiv, SettingForms) {
  // The default of 125 needs both counts at their thresholds, 512 and 4096; one less in either
  // gives 0.
  EXPECT_EQ(discovery_sample_size(std::nullopt, 512, 4096), 125u);
  EXPECT_EQ(discovery_sample_size(std::nullopt, 511, 4096), 0u);
  EXPECT_EQ(discovery_sample_size(std::nullopt, 512, 4095), 0u);
  // A given number applies whatever the counts, and blanks and a plus sign around it are accepted.
  EXPECT_EQ(discovery_sample_size(" +7 ", 1, 1), 7u);
  // Negative, empty, non-numeric and overflowing texts give 0 and do not fall back to 125,
  // although both counts are above the thresholds.
  for (const char* bad : {"-7", "", "abc", "99999999999999999999999"})
    EXPECT_EQ(discovery_sample_size(std::string(bad), 1000, 10000), 0u) << bad;
  EXPECT_TRUE(early_stop_value("1"));
  EXPECT_TRUE(early_stop_value("TRUE"));
  // Blanks are not trimmed here, unlike in the sample size, so " 1" counts as off.
  for (const char* off : {"yes", "on", " 1", "0"}) EXPECT_FALSE(early_stop_value(std::string(off))) << off;
  EXPECT_FALSE(early_stop_value(std::nullopt));
}

TEST(FastStateEquiv, AnalysisDfaMatchingRule) {
  const RawLexerTable t = two_state_table();
  const ByteClasses classes = compute_table_byte_classes(t);
  EXPECT_TRUE(analysis_dfa_matches(AnalysisDfaColumns(3, t.table, classes), t));
  EXPECT_FALSE(analysis_dfa_matches(AnalysisDfaColumns(2, t.table, classes), t));
  // Same size as the real table but without its two moves, so the contents differ.
  auto other = std::make_shared<const std::vector<std::uint32_t>>(3 * 256, NO_TARGET);
  EXPECT_FALSE(analysis_dfa_matches(AnalysisDfaColumns(3, other, classes), t));
  // A separate table with equal cells matches, so identity of the pointer is not required.
  auto equal_copy = std::make_shared<const std::vector<std::uint32_t>>(*t.table);
  EXPECT_TRUE(analysis_dfa_matches(AnalysisDfaColumns(3, equal_copy, classes), t));
  // Without a dense table only a built compact table of the right size matches.
  EXPECT_FALSE(analysis_dfa_matches(AnalysisDfaColumns(3, nullptr, classes), t));
  // These cells are not the table's own, yet they match: the size, states times classes, is what
  // counts.
  auto compact = std::make_shared<const std::vector<std::uint32_t>>(3 * classes.class_count, NO_TARGET);
  EXPECT_TRUE(analysis_dfa_matches(AnalysisDfaColumns(3, nullptr, classes, compact), t));
}

TEST(FastStateEquiv, FollowRowDispatch) {
  const RawLexerTable t = two_state_table();
  const DisallowedFollows none;
  // The dense rows are null, and both settings of the flag that differs between these two calls
  // must refuse that.
  EXPECT_THROW(run_fast_state_equiv_with_follow_rows({}, t, {}, false, false, std::nullopt, nullptr, none, nullptr),
               InternalStop);
  EXPECT_THROW(run_fast_state_equiv_with_follow_rows({}, t, {}, false, true, std::nullopt, nullptr, none, nullptr),
               InternalStop);
  const DisallowedFollowRows dense = build_disallowed_follows(2, none);
  const FollowRowDispatch empty =
      run_fast_state_equiv_with_follow_rows({}, t, {}, false, false, std::nullopt, &dense, none, nullptr);
  EXPECT_TRUE(empty.representatives.empty());
  EXPECT_FALSE(empty.large_input);
  // Both counts must reach their limits, 2000 and 200; one short in either is not large.
  EXPECT_TRUE(large_fast_state_input(2000, 200));
  EXPECT_FALSE(large_fast_state_input(1999, 200));
  EXPECT_FALSE(large_fast_state_input(2000, 199));
}

// The walk view of a fixture's table over its 256 raw columns, every
// non-empty follow row a class of its own.
ObservationTables walk_tables(const Fixture& f, std::uint32_t terminals) {
  ObservationTables t;
  // A borrowed pointer: the fixture must outlive the view, and its table must not be replaced
  // afterwards.
  t.compact = f.table.table->data();
  for (int b = 0; b < 256; ++b) t.class_of_byte[b] = static_cast<std::uint8_t>(b);
  t.start = f.table.start;
  t.state_count = f.table.state_count();
  for (const StateOutputs& o : f.table.outputs) {
    t.finals.push_back(o.finals);
    t.futures.push_back(o.futures);
    t.has_futures.push_back(o.futures.empty() ? 0 : 1);
  }
  t.label_count = terminals;
  t.follow_class.assign(terminals, 0);
  // Class 0 stands for no restriction and has a null row. Terminals with an empty row or none stay
  // in it.
  t.follow_rows.push_back(nullptr);
  for (const auto& [m, row] : f.map) {
    if (m >= terminals || row.is_empty()) continue;
    // The size is read before the push, so it is the index the row is about to take; the first
    // non-empty row gets 1.
    t.follow_class[m] = t.follow_rows.size();
    t.follow_rows.push_back(&row);
  }
  // Both work on the tables in t, so they run after everything else is filled in.
  compute_future_fingerprints(t);
  compute_state_seeds(t);
  return t;
}

// Remembering where suffix walks meet only saves steps: with none kept, a
// few, or the default, every suffix fingerprint is the same, on short tokens
// and on long runs through a counter that keeps the walks apart.
TEST(ObservationFingerprints, SuffixTablesDoNotDependOnRememberedWalks) {
  std::mt19937 rng(61);
  std::uint64_t compared = 0;
  for (int round = 0; round < 300; ++round) {
    Fixture f = random_fixture(rng, 3);
    if (round % 10 == 0) {
      // a cycles through the states from the start: walks from different
      // offsets stand in different states at every offset.
      std::vector<std::uint32_t> cells(*f.table.table);
      const std::uint32_t n = f.table.state_count();
      // Only the a column is rewritten; with four states, state 3 goes back to 0. The random moves
      // on b and c remain.
      for (std::uint32_t s = 0; s < n; ++s) cells[std::size_t{s} * 256 + 'a'] = (s + 1) % n;
      f.table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
      // Adding a string may move the others, so the views in tokens are not used from here on; the
      // loop below reads token_text.
      f.token_text.push_back(std::string(300, 'a') + "b" + std::string(40, 'a'));
    }
    const ObservationTables t = walk_tables(f, 3);
    for (const std::string& token : f.token_text) {
      const TokenSuffixTable reference = build_token_suffix_table(t, token);
      for (std::uint64_t kept : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{50}}) {
        EXPECT_EQ(build_token_suffix_table(t, token, kept).entries, reference.entries)
            << "round " << round << " token '" << token << "' kept " << kept;
        ++compared;
      }
    }
  }
  // There are three comparisons per token, so at least 334 tokens must have been tried.
  EXPECT_GT(compared, 1000u);
}

TEST(ObservationFingerprints, KindsAndRepresentativeClasses) {
  FingerprintWriter a, b;
  // The same number written as a terminal and as an offset must give different fingerprints.
  a.terminal(3);
  b.offset(3);
  EXPECT_NE(a.finish(), b.finish());
  const std::vector<std::uint64_t> members = {5, 6, 7};
  // Runs parallel to members: 5 and 6 are represented by 5, while 7 stands for itself.
  const std::vector<std::uint64_t> reps = {5, 5, 7};
  const auto classes = representative_classes(members, reps);
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes.at(5), (absl::btree_set<std::uint64_t>{5, 6}));
  EXPECT_EQ(classes.at(7), (absl::btree_set<std::uint64_t>{7}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
