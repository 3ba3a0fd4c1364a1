// Dynamic masks against commits: at every step of random decodes, a token's
// mask bit is set exactly when committing it succeeds. Plus the cache,
// budget and buffer rules, and the dynamic state entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lexer_exprs.hpp"
#include "automata/lexer/compile.hpp"
#include "automata/lexer/partitioned_build.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include <tbb/task_arena.h>

#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/dynamic_mask/generate.hpp"
#include "runtime/dynamic_mask/mask_cache.hpp"
#include "ds/gss/gss_merge.hpp"
#include "ds/gss/gss_ops.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "platform/word_blocks.hpp"
#include "../../compiler/glr/glr_test_support.hpp"
#include "route_switches_support.hpp"
#include "support/fewer_cases.hpp"
#include "support/mask_bits.hpp"

namespace quarvel::runtime {
namespace {

using automata::lexer::Expr;
using test_support::chars;
using test_support::lit;
using test_support::plus;

struct Case {
  const char* name;
  std::vector<Expr> terminals;  // per grammar terminal
  std::vector<std::string> rules;
  std::optional<Expr> ignore;
  std::string alphabet;
  bool epsilon_lexer = false;  // one lexer partition per terminal, no merge
  const automata::lexer::DFA* dfa = nullptr;  // a lexer given as it stands
  // The epsilon lexer's partition of each terminal (and of the ignored
  // one, last); empty: one partition each.
  std::vector<std::uint32_t> partitions = {};
};

Expr any_of(std::vector<Expr> alts) { return Expr::choice(std::move(alts)); }

// "ab" and "ac" from two roots of a dispatch, where the first root's state
// after "a" has no byte of its own, only an epsilon target: a lexer state
// with a future but no transition, which a loaded record can carry. After
// "a" both roots hold the same parse, so the source partition over that
// state and its partner answers both.
const automata::lexer::DFA& two_root_dispatch() {
  static const automata::lexer::DFA dfa = [] {
    using automata::lexer::DfaState;
    auto set = [](std::initializer_list<std::uint64_t> ids) {
      ds::BitSet b{{0}, 2};
      for (std::uint64_t i : ids) b.insert(i);
      return b;
    };
    automata::lexer::DFA d;
    d.states.resize(8);
    auto state = [&](std::uint32_t q, std::vector<automata::lexer::DfaTransition> t, ds::BitSet fin, ds::BitSet fut,
                     std::vector<std::uint32_t> eps) { d.states[q] = DfaState{std::move(t), std::move(fin), std::move(fut), std::move(eps)}; };
    state(0, {}, set({}), set({0, 1}), {1, 4});
    state(1, {{'a', 2}}, set({}), set({0}), {});
    state(2, {}, set({}), set({0}), {3});
    state(3, {{'b', 6}}, set({}), set({0}), {});
    state(4, {{'a', 5}}, set({}), set({1}), {});
    state(5, {{'c', 7}}, set({}), set({1}), {});
    state(6, {}, set({0}), set({}), {});
    state(7, {}, set({1}), set({}), {});
    d.group_id_to_u8set = {automata::lexer::U8Set::of_byte('a'), automata::lexer::U8Set::of_byte('a')};
    return d;
  }();
  return dfa;
}

std::vector<Case> corpus() {
  std::vector<Case> out;
  out.push_back({"nested lists", {lit("["), lit("]"), any_of({lit("x"), lit("xy")}), lit(",")},
                 {"S -> a L b", "S -> c", "L ->", "L -> M", "M -> S", "M -> M d S"}, lit(" "), "[],xy "});
  out.push_back({"shorter lexeme of a terminal", {any_of({lit("a"), lit("ab")}), lit("bc")},
                 {"S -> a b", "S -> a a", "S -> a a S"}, std::nullopt, "abc"});
  out.push_back({"identifiers and numbers", {plus(chars("ab")), plus(chars("01")), lit("=")},
                 {"S -> a c b", "S -> a c a", "S -> S S"}, plus(chars(" ")), "ab01= "});
  out.push_back({"comments as ignore", {lit("x"), lit(";")}, {"S -> a b", "S -> a b S"},
                 Expr::seq({lit("/*"), Expr::repeat(chars("x;"), 0, std::nullopt), lit("*/")}), "x;/*"});
  // A string body loops on 40 bytes: a source of continuation partitions.
  out.push_back({"strings",
                 {Expr::seq({lit("\""), Expr::repeat(chars("abcdefghijklmnopqrstuvwxyz0123456789 ,[]"), 0, std::nullopt),
                             lit("\"")}),
                  lit(","), lit("["), lit("]")},
                 {"S -> c L d", "L -> a", "L -> L b a"}, std::nullopt, "\"a,[]"});
  out.push_back({"epsilon lexer", {plus(chars("ab")), lit("ab"), lit(",")}, {"S -> a", "S -> b c S", "S -> a c S"},
                 std::nullopt, "ab,", true});
  // Inside a literal, behind epsilon states, a lexeme steps on one byte of
  // the many that a node's edges begin with: the walk finds that edge by
  // the bytes of the lexeme's row instead of scanning each.
  out.push_back({"literals beside words, epsilon lexer", {lit("ab"), lit("ba"), plus(chars("abcdefghij")), lit(",")},
                 {"S -> a", "S -> b", "S -> c", "S -> a d S", "S -> b d S", "S -> c d S"}, std::nullopt, "abcdefghij,",
                 true});
  // Eight literals behind one first byte, beside words: the rows at the
  // start and after "a" hold nine states or more, whose relevance over a
  // graph is read from its advancing columns (with the route off, state by
  // state), while the parse takes only some literals. Two literals share a
  // partition, so that a state that finishes one goes on towards another.
  out.push_back({"many literals in one row, epsilon lexer",
                 {lit("a"), lit("abc"), lit("ad"), lit("ae"), lit("af"), lit("ag"), lit("ah"), lit("ai"),
                  plus(chars("abcdefghi")), lit(",")},
                 {"S -> a", "S -> d", "S -> i", "S -> a j S", "S -> d j S", "S -> i j T", "T -> e", "T -> b j S"},
                 std::nullopt, "abcdefghi,", true, nullptr, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}});
  // The same string body, and one of at most three bytes, with the lexer
  // built as it is (one state per place) and split into partitions behind
  // epsilon states: the chain routes follow the rows of either.
  const char* body = "abcdefghijklmnopqrstuvwxyz0123456789 ,[]";
  for (bool epsilon : {false, true}) {
    if (epsilon)
      out.push_back({"strings, epsilon lexer",
                     {Expr::seq({lit("\""), Expr::repeat(chars(body), 0, std::nullopt), lit("\"")}), lit(","), lit("["),
                      lit("]")},
                     {"S -> c L d", "L -> a", "L -> L b a"}, std::nullopt, "\"a,[]", true});
    out.push_back({epsilon ? "bounded strings, epsilon lexer" : "bounded strings",
                   {Expr::seq({lit("\""), Expr::repeat(chars(body), 0, 3), lit("\"")}), lit(","), lit("["), lit("]")},
                   {"S -> c L d", "L -> a", "L -> L b a"}, std::nullopt, "\"a,[]", epsilon});
  }
  // Both lexemes go back to the start state after "ab": a token that ends
  // there leaves a side-map entry for state 0, so root programs run under an
  // exclusion entry.
  out.push_back({"lexeme back at the start",
                 {Expr::seq({Expr::repeat(lit("ab"), 0, std::nullopt), lit("a")}),
                  Expr::seq({Expr::repeat(lit("ab"), 0, std::nullopt), lit("b")})},
                 {"S -> a", "S -> b", "S -> a S", "S -> b S"}, std::nullopt, "ab"});
  out.push_back({"dispatch through a state without bytes", {lit("ab"), lit("ac")}, {"S -> a", "S -> b", "S -> a S", "S -> b S"},
                 std::nullopt, "abc", false, &two_root_dispatch()});
  return out;
}

struct Fixture {
  std::shared_ptr<const Constraint> record;
  std::vector<std::string> token_texts;  // by token id; special tokens at the end
};

// Every string over the alphabet of length 1..3 is a token, plus two
// duplicates and a special token bound to the last grammar terminal.
Fixture build(const Case& c, std::uint8_t mode) {
  const auto n = static_cast<std::uint32_t>(c.terminals.size());
  grammar::GrammarDef def = compiler::glr::testing::make_grammar(n, c.rules);
  DynamicConstraintPayload payload;
  payload.table = compiler::glr::glr_table(compiler::glr::analyze_grammar(def), mode);
  std::vector<Expr> exprs = c.terminals;
  if (c.ignore) {
    exprs.push_back(*c.ignore);
    payload.ignore_terminal = n;
  }
  const auto groups = static_cast<std::uint32_t>(exprs.size());
  automata::lexer::DFA dfa;
  if (c.dfa) {
    dfa = *c.dfa;
  } else if (c.epsilon_lexer) {
    std::vector<std::uint32_t> partitions = c.partitions;
    if (partitions.empty()) {
      partitions.resize(groups);
      for (std::uint32_t i = 0; i < groups; ++i) partitions[i] = i;
    }
    dfa = automata::lexer::partitioned_build(exprs, std::nullopt, partitions, false);
  } else {
    dfa = automata::lexer::compile_plan(automata::lexer::GroupOpLowering{std::move(exprs), std::nullopt, {}, {}, groups});
  }
  payload.tokenizer.emplace(std::move(dfa), groups);
  Fixture f;
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 3)
      for (char ch : c.alphabet) texts.push_back(texts[i] + ch);
  texts.erase(texts.begin());
  auto bytes = std::make_shared<TokenBytes>();
  for (std::uint32_t id = 0; id < texts.size(); ++id) (*bytes)[id] = texts[id];
  // A duplicate of token 0's bytes under another id, and one of the last
  // string's: a leaf of the trie whose one position holds two ids.
  (*bytes)[static_cast<std::uint32_t>(texts.size())] = texts[0];
  (*bytes)[static_cast<std::uint32_t>(texts.size()) + 1] = texts.back();
  f.token_texts = texts;
  f.token_texts.push_back(texts[0]);
  f.token_texts.push_back(texts.back());
  const auto special = static_cast<std::uint32_t>(f.token_texts.size());
  f.token_texts.push_back("<special>");
  payload.token_bytes = bytes;
  payload.special_token_terminals = {{n - 1, special}};
  f.record = build_dynamic_constraint(std::move(payload), new_runtime_caches());
  return f;
}

using test_support::bit;

TEST(DynamicMaskOracleTest, MaskBitIsSetExactlyWhenTheCommitSucceeds) {
  const std::uint64_t item_answers = dynamic_mask_route_tally().item_answers.load();
  const std::uint64_t set_before = dynamic_mask_route_tally().subtrees_set_by_other_seeds.load();
  for (const Case& c : corpus()) {
    // Each case walks its own picks: a case added to the corpus leaves the
    // others' walks (and the roads they must reach) as they were.
    std::mt19937 rng(7);
    for (std::uint8_t mode : {0, 2}) {
      Fixture f = build(c, mode);
      const std::uint64_t under_exclusion = dynamic_mask_route_tally().root_programs_under_exclusion.load();
      const std::uint64_t multi_state = dynamic_mask_route_tally().multi_state_sources.load();
      const std::uint64_t long_chains = dynamic_mask_route_tally().long_chains.load();
      const std::uint64_t bounded_regions = dynamic_mask_route_tally().bounded_regions.load();
      // The same record without token programs: the walk alone must agree.
      ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", " False ", 1);
      Fixture walk_only = build(c, mode);
      ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
      // And with continuation partitions instead of programs.
      ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", "off", 1);
      ::setenv("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS", "1", 1);
      Fixture grouped = build(c, mode);
      ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
      ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS");
      if (std::string(c.name) == "strings") EXPECT_FALSE(grouped.record->caches.continuation_partitions->map.empty());
      ASSERT_TRUE(f.record->caches.initial_token_program_partition->value) << c.name;
      ASSERT_FALSE(walk_only.record->caches.initial_token_program_partition->value) << c.name;
      const auto tokens = static_cast<std::uint32_t>(f.token_texts.size());
      const int runs = test_support::case_count(12, 4);
      for (int run = 0; run < runs; ++run) {
        auto state = new_dynamic_runtime_state(*f.record);
        for (int step = 0; step < 8; ++step) {
          std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
          expect_same_mask_on_every_road(*state, mask, std::string(c.name) + " step " + std::to_string(step));
          {
            auto other = clone_state_for_query(*state);
            other->constraint = walk_only.record.get();
            ASSERT_EQ(state_allowed_mask(*other, true), mask) << c.name << " step " << step;
            other->constraint = grouped.record.get();
            ASSERT_EQ(state_allowed_mask(*other, true), mask) << c.name << " step " << step << " (groups)";
          }
          std::vector<std::uint32_t> allowed;
          for (std::uint32_t t = 0; t < tokens; ++t) {
            auto copy = clone_state_for_query(*state);
            const bool ok = commit::commit_ok(dynamic_commit_token(*copy, t));
            ASSERT_EQ(bit(mask, t), ok) << c.name << " mode " << int(mode) << " token '" << f.token_texts[t]
                                        << "' at step " << step;
            if (ok) allowed.push_back(t);
          }
          // A second computation is a whole-mask cache hit with the same words.
          EXPECT_EQ(state_allowed_mask(*state, true), mask);
          if (allowed.empty()) break;
          const std::uint32_t pick = allowed[rng() % allowed.size()];
          ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, pick)));
        }
      }
      if (std::string(c.name) == "lexeme back at the start")
        EXPECT_GT(dynamic_mask_route_tally().root_programs_under_exclusion.load(), under_exclusion) << int(mode);
      if (c.dfa) {
        EXPECT_GT(dynamic_mask_route_tally().multi_state_sources.load(), multi_state) << int(mode);
      }
      // Inside a string the record without programs walks a long chain, or
      // past the room of a bounded one reads its region by length.
      if (std::string(c.name).starts_with("strings"))
        EXPECT_GT(dynamic_mask_route_tally().long_chains.load(), long_chains) << c.name << " " << int(mode);
      if (std::string(c.name).starts_with("bounded strings"))
        EXPECT_GT(dynamic_mask_route_tally().bounded_regions.load(), bounded_regions) << c.name << " " << int(mode);
    }
  }
  // The repeated computations of the road comparison hit the program results
  // and the item answers of the calls before.
  EXPECT_GT(dynamic_mask_route_tally().program_result_hits.load(), 0u);
  EXPECT_GT(dynamic_mask_route_tally().item_answers.load(), item_answers);
  // A parse open in several tokenizer states skips what another seed set.
  EXPECT_GT(dynamic_mask_route_tally().subtrees_set_by_other_seeds.load(), set_before);
}

// The masks along the first-allowed-token decode of a record, `steps` at
// most, on a fresh state.
std::vector<std::vector<std::uint32_t>> first_allowed_decode(const Fixture& f, int steps) {
  std::vector<std::vector<std::uint32_t>> masks;
  auto state = new_dynamic_runtime_state(*f.record);
  for (int step = 0; step < steps; ++step) {
    masks.push_back(state_allowed_mask(*state, true));
    std::uint32_t pick = 0;
    const auto tokens = static_cast<std::uint32_t>(f.token_texts.size());
    while (pick < tokens && !bit(masks.back(), pick)) ++pick;
    if (pick == tokens || !commit::commit_ok(dynamic_commit_token(*state, pick))) break;
  }
  return masks;
}

// A thread keeps its lexer tables (a state's loops and chain steps, the
// closure rows of a lexer with epsilon states) from record to record and
// clears only what the last record wrote: after masks of another lexer,
// every mask is the one a fresh thread computes, whichever of the two
// lexers has more states.
TEST(DynamicMaskTest, AThreadBackFromAnotherLexerMasksAsAFreshThread) {
  const std::vector<Case> cases = corpus();
  // Without token programs the walk scans the lexer states of every mask.
  std::vector<Fixture> fixtures;
  std::vector<std::string> names;
  for (const char* programs : {"on", "off"}) {
    ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", programs, 1);
    for (const Case& c : cases) {
      fixtures.push_back(build(c, 0));
      names.push_back(std::string(c.name) + " (programs " + programs + ")");
    }
  }
  ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
  auto decode = [](const Fixture& f) { return first_allowed_decode(f, 8); };
  std::vector<std::vector<std::vector<std::uint32_t>>> fresh(fixtures.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) std::thread([&] { fresh[i] = decode(fixtures[i]); }).join();
  for (std::size_t i = 0; i < fixtures.size(); ++i)
    for (std::size_t j = 0; j < fixtures.size(); ++j)
      std::thread([&] {
        decode(fixtures[j]);
        EXPECT_EQ(decode(fixtures[i]), fresh[i]) << names[i] << " after " << names[j];
      }).join();
}

// Two decodes of one record in turn on one thread, one taking the first
// allowed token at each step and one the last: the thread's parse memos
// (the advancing columns of the graphs whose root programs are evaluated
// among them) serve both parses from call to call, and every mask is the
// one of a call that keeps nothing (on a thread of its own, so that the
// decoding thread's memos stay).
TEST(DynamicMaskTest, DecodesInTurnMaskAsCallsThatKeepNothing) {
  RouteSwitchesGuard guard;
  DynamicMaskRouteSwitches& on = dynamic_mask_route_switches();
  on.whole_mask_cache = false;
  auto kept_nothing = [&](const RuntimeState& state) {
    std::vector<std::uint32_t> words;
    on.parse_memos_across_calls = false;
    std::thread([&] { words = state_allowed_mask(state, true); }).join();
    on.parse_memos_across_calls = true;
    return words;
  };
  for (const Case& c : corpus()) {
    Fixture f = build(c, 0);
    const auto tokens = static_cast<std::uint32_t>(f.token_texts.size());
    std::vector<decltype(new_dynamic_runtime_state(*f.record))> states;
    for (int k = 0; k < 2; ++k) states.push_back(new_dynamic_runtime_state(*f.record));
    std::vector<bool> going(states.size(), true);
    for (int step = 0; step < 8; ++step)
      for (std::size_t k = 0; k < states.size(); ++k) {
        if (!going[k]) continue;
        const std::vector<std::uint32_t> mask = state_allowed_mask(*states[k], true);
        ASSERT_EQ(mask, kept_nothing(*states[k])) << c.name << " decode " << k << " step " << step;
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t t = 0; t < tokens; ++t)
          if (bit(mask, t)) allowed.push_back(t);
        going[k] = !allowed.empty() &&
                   commit::commit_ok(dynamic_commit_token(*states[k], k == 0 ? allowed.front() : allowed.back()));
      }
  }
}

TEST(ProgramResultCacheTest, SixtyFourEntriesOldestOutAndOnlyInterfaceRoots) {
  using ds::gss::LeveledGss;
  ProgramResultCache cache;
  std::vector<LeveledGss> graphs;
  for (int i = 0; i < 65; ++i) graphs.push_back(ds::gss::new_gss_root(ds::gss::bottom_node(), ds::gss::TerminalsDisallowed{}));
  const std::uint32_t zero[] = {0}, pair[] = {0, 3};
  for (int i = 0; i < 65; ++i) {
    const std::uint8_t flags[] = {static_cast<std::uint8_t>(i % 2), 1};
    store_program_result(cache, zero, graphs[i], flags);
  }
  std::uint8_t out[2] = {9, 9};
  EXPECT_FALSE(lookup_program_result(cache, zero, graphs[0], out));
  ASSERT_TRUE(lookup_program_result(cache, zero, graphs[1], out));
  EXPECT_EQ(out[0], 1);
  // Another state list, another length, a content-equal graph: misses.
  EXPECT_FALSE(lookup_program_result(cache, pair, graphs[1], out));
  std::uint8_t three[3];
  EXPECT_FALSE(lookup_program_result(cache, zero, graphs[1], three));
  EXPECT_FALSE(lookup_program_result(cache, zero, ds::gss::new_gss_root(ds::gss::bottom_node(), ds::gss::TerminalsDisallowed{}), out));
  // A second store of a present key keeps the first value.
  const std::uint8_t other[] = {0, 0};
  store_program_result(cache, zero, graphs[1], other);
  ASSERT_TRUE(lookup_program_result(cache, zero, graphs[1], out));
  EXPECT_EQ(out[0], 1);
  // A Branch root is never stored.
  LeveledGss branch = ds::gss::empty_gss<ds::gss::TerminalsDisallowed>();
  store_program_result(cache, zero, branch, other);
  EXPECT_FALSE(lookup_program_result(cache, zero, branch, out));
  EXPECT_EQ(cache.entries.size(), 64u);
}

TEST(ProgramResultCacheTest, LapsOfEntriesOfManyLengthsKeepTheNewestAsStored) {
  // Slots that held short state lists and flags take longer ones as the
  // ring comes round, and shorter ones again.
  using ds::gss::LeveledGss;
  ProgramResultCache cache;
  std::vector<LeveledGss> graphs;
  for (int i = 0; i < 200; ++i) graphs.push_back(ds::gss::new_gss_root(ds::gss::bottom_node(), ds::gss::TerminalsDisallowed{}));
  auto states = [](std::uint32_t i) { return std::vector<std::uint32_t>(1 + (i * 7) % 12, i % 5); };
  auto flags = [](std::uint32_t i) {
    std::vector<std::uint8_t> f(1 + (i * 13) % 40);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>((i + k) % 2);
    return f;
  };
  for (std::uint32_t i = 0; i < 200; ++i) store_program_result(cache, states(i), graphs[i], flags(i));
  for (std::uint32_t i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> out(flags(i).size(), 9);
    const bool hit = lookup_program_result(cache, states(i), graphs[i], out);
    EXPECT_EQ(hit, i >= 136) << i;
    if (hit) EXPECT_EQ(out, flags(i)) << i;
  }
  EXPECT_EQ(cache.entries.size(), 64u);
}

TEST(ProgramResultCacheTest, ContentKeysServeEveryGraphOfTheSameStacks) {
  // A commit rebuilds the graph of a parse that comes back to the same
  // stacks: its flags must be found by content, whatever the graph, the
  // stacks' order or their side maps, and only for the same stacks, states
  // and flag count. A graph too deep for a key goes by identity.
  using ds::gss::LeveledGss;
  using ds::gss::TerminalsDisallowed;
  auto stack = [](std::vector<std::uint32_t> v, TerminalsDisallowed m = {}) {
    return ds::gss::gss_push_values<TerminalsDisallowed>(std::move(v), std::move(m));
  };
  const TerminalsDisallowed side_map = TerminalsDisallowed::from_pairs({{3, {1, 2}}});
  ContentProgramResults by_content;
  ProgramResultCache by_identity;
  const std::uint32_t zero[] = {0}, pair[] = {0, 3};
  std::vector<std::uint8_t> one_stack(70), two_stacks(70, 1);
  for (std::size_t i = 0; i < one_stack.size(); ++i) one_stack[i] = static_cast<std::uint8_t>(i % 3 == 0);
  store_program_result(by_content, by_identity, zero, stack({0, 7, 22}), one_stack);
  store_program_result(by_content, by_identity, zero, ds::gss::tree_union({stack({0, 7, 22}), stack({0, 16, 23})}),
                       two_stacks);
  struct Case {
    const char* what;
    LeveledGss graph;
    std::span<const std::uint32_t> states;
    std::size_t flag_count;
    const std::vector<std::uint8_t>* found;  // null: a miss
  };
  const Case cases[] = {
      {"a fresh graph of the same stack", stack({0, 7, 22}), zero, 70, &one_stack},
      {"the same stack under a side map", stack({0, 7, 22}, side_map), zero, 70, &one_stack},
      {"the two stacks the other way round", ds::gss::tree_union({stack({0, 16, 23}), stack({0, 7, 22})}), zero, 70,
       &two_stacks},
      {"a stack one entry shorter", stack({0, 7}), zero, 70, nullptr},
      {"a stack with another top", stack({0, 7, 23}), zero, 70, nullptr},
      {"other source states", stack({0, 7, 22}), pair, 70, nullptr},
      {"another flag count", stack({0, 7, 22}), zero, 71, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.flag_count, 9);
    const bool hit = lookup_program_result(by_content, by_identity, c.states, c.graph, out);
    ASSERT_EQ(hit, c.found != nullptr) << c.what;
    if (hit) EXPECT_EQ(out, *c.found) << c.what;
  }
  std::vector<std::uint8_t> out(70);
  const LeveledGss deep = stack(std::vector<std::uint32_t>(300, 5));
  store_program_result(by_content, by_identity, zero, deep, one_stack);
  EXPECT_FALSE(lookup_program_result(by_content, by_identity, zero, stack(std::vector<std::uint32_t>(300, 5)), out));
  ASSERT_TRUE(lookup_program_result(by_content, by_identity, zero, deep, out));
  EXPECT_EQ(out, one_stack);
  EXPECT_EQ(by_identity.entries.size(), 1u);
}

TEST(DynamicMaskTest, WholeMaskCacheLapsOfKeysOfManyLengthsKeepTheNewestAsStored) {
  // Keys from a few words to past the slots' first size, in turn (all of
  // them within the word budget, which has its own test).
  DynamicMaskCache cache;
  auto key = [](std::uint32_t i) {
    DynamicMaskKey k;
    const std::uint32_t stacks = 1 + (i * 7) % 5;
    const std::uint32_t length = (i * 13) % 300;
    k.words = {i, stacks};
    for (std::uint32_t s = 0; s < stacks; ++s) {
      k.words.push_back(length);
      for (std::uint32_t v = 0; v < length; ++v) k.words.push_back(i + v);
      k.side_maps.push_back(ds::gss::TerminalsDisallowed{});
    }
    return k;
  };
  const auto capacity = static_cast<std::uint32_t>(DynamicMaskCache::CAPACITY);
  const std::uint32_t stored = 3 * capacity + 8;
  for (std::uint32_t i = 0; i < stored; ++i) store_dynamic_mask_cache(cache, key(i), std::vector<std::uint32_t>{i, ~i});
  std::vector<std::uint32_t> out(2);
  for (std::uint32_t i = 0; i < stored; ++i) {
    const bool hit = lookup_dynamic_mask_cache(cache, key(i), out);
    EXPECT_EQ(hit, i >= stored - capacity) << i;
    if (hit) EXPECT_EQ(out, (std::vector<std::uint32_t>{i, ~i})) << i;
  }
}

TEST(DynamicMaskVocabTest, TheBuildOnEightThreadsIsTheOneOnOne) {
  // Twelve root children (the split needs eight), an empty token, shared
  // prefixes without a token of their own, and equal bytes under two ids.
  absl::btree_map<std::uint32_t, std::string> bytes{{0, ""}, {1, "zz"}};
  std::uint32_t id = 2;
  for (char a : std::string("abcdefghijkl"))
    for (const char* rest : {"", "xy", "xz", "x", "xyq"}) bytes[id++] = std::string(1, a) + rest;
  bytes[id] = "ax";
  DynamicVocabBuild one, eight;
  tbb::task_arena(1).execute([&] { one = build_dynamic_mask_vocab_from_bytes(bytes); });
  tbb::task_arena(8).execute([&] { eight = build_dynamic_mask_vocab_from_bytes(bytes); });
  expect_same_trie(one.vocab, eight.vocab);
  EXPECT_EQ(one.aliases, eight.aliases);
  EXPECT_EQ(one.vocab.nodes[0].edge_count, 13u);
  EXPECT_EQ(one.vocab.nodes[0].token_end, bytes.size() - 1);
}

TEST(DynamicMaskVocabTest, StringsComeInByteOrderBesideTheTrieAsInIt) {
  // Ties of the first eight bytes (a zero byte past a string's end, strings
  // that part after byte eight), bytes above 0x7f, equal bytes under two ids.
  using namespace std::string_literals;
  const std::vector<std::string> strings{"b", "a\0"s, "a", "", "abcdefgh1", "abcdefgh0", "abcdefgh", "\xff",
                                         "\x01\x02", "\x80" "a", "zz", "a\0b"s, "abcdefghij", "abcdefgh0"};
  TokenBytes bytes;
  TokenByteViews views;
  for (std::uint32_t i = 0; i < strings.size(); ++i) bytes[100 - 3 * i] = strings[i];
  for (const auto& [id, b] : bytes) views.emplace_back(id, b);
  std::reverse(views.begin(), views.end());
  // The smallest id of each distinct string, in unsigned byte order.
  std::map<std::string, std::uint32_t, std::less<>> expected;
  for (const auto& [id, b] : bytes) expected.emplace(b, id);
  TrieOrderTokens expected_order;
  for (const auto& [b, id] : expected) expected_order.emplace_back(id, b);
  std::sort(expected_order.begin(), expected_order.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.second.begin(), x.second.end(), y.second.begin(), y.second.end(),
                                        [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
  });

  TrieOrderTokens beside;
  std::vector<AliasGroup> beside_groups;
  DynamicVocabBuild from_views;
  tbb::task_arena(4).execute([&] {
    from_views = build_dynamic_mask_vocab_from_views(views, [&](std::span<const ds::VocabPrefixEntry> distinct,
                                                                std::span<const AliasGroup> groups) {
      for (const auto& e : distinct) beside.emplace_back(static_cast<std::uint32_t>(e.value), e.bytes);
      beside_groups.assign(groups.begin(), groups.end());
    });
  });
  const DynamicVocabBuild from_bytes = build_dynamic_mask_vocab_from_bytes(bytes);
  expect_same_trie(from_views.vocab, from_bytes.vocab);
  EXPECT_EQ(from_views.aliases, from_bytes.aliases);
  EXPECT_EQ(list_vocab_trie_entries(from_bytes.vocab), expected_order);
  EXPECT_EQ(beside, expected_order);
  const AliasGroup* twice = from_views.aliases.group_of(100 - 3 * 13);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(*twice, (AliasGroup{100 - 3 * 13, 100 - 3 * 5}));

  const TokenProgramVocab walked = prepare_token_program_vocab(from_bytes.vocab, from_bytes.aliases);
  const DfsTokenIds walked_ids = build_dfs_token_ids(from_bytes.vocab, from_bytes.aliases);
  const DfsTokenIds handed_ids = dfs_token_ids_of_groups(beside_groups);
  EXPECT_EQ(handed_ids.ids, walked_ids.ids);
  EXPECT_EQ(handed_ids.offsets, walked_ids.offsets);
  const TokenProgramVocab handed = prepare_token_program_vocab(beside, beside_groups);
  EXPECT_EQ(handed.entries, walked.entries);
  EXPECT_EQ(handed.string_nodes, walked.string_nodes);
  EXPECT_EQ(handed.by_length, walked.by_length);
  EXPECT_EQ(handed.entry_ids.ids, walked.entry_ids.ids);
  EXPECT_EQ(handed.entry_ids.offsets, walked.entry_ids.offsets);
  EXPECT_EQ(handed.table_size, walked.table_size);
}

TEST(TokenProgramTest, OneTokenVocabularyAndSharedSuffixes) {
  // Terminal 0 = "a" (finalizer, no future), terminal 1 = "ba".
  std::vector<Expr> exprs{lit("a"), lit("ba")};
  automata::lexer::Tokenizer tokenizer(
      automata::lexer::compile_plan(automata::lexer::GroupOpLowering{exprs, std::nullopt, {}, {}, 2}), 2);
  TokenBytes bytes{{3, "a"}};
  DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  DynamicTokenProgramPartition p = build_token_program_partition(vocab.vocab, vocab.aliases, tokenizer);
  ASSERT_EQ(p.programs.size(), 2u);
  EXPECT_EQ(p.programs[0], (DynamicTokenProgram{true, {}, {}}));
  EXPECT_EQ(p.programs[1], (DynamicTokenProgram{false, {}, {{0, 0}}}));
  EXPECT_EQ(p.root_programs, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(p.token_programs, (std::vector<std::uint16_t>{NO_PROGRAM, NO_PROGRAM, NO_PROGRAM, 1}));
  EXPECT_EQ(p.total_tokens, 1u);

  TokenSuffixRegistry registry;
  const std::uint32_t ab = registry.register_token_suffix("ab");
  const std::uint32_t b = registry.register_token_suffix("b");
  EXPECT_EQ(registry.node(ab).second, b);
  EXPECT_EQ(registry.node_count(), 3u);
  // A second and third longer suffix of one node, met again.
  const std::uint32_t cb = registry.register_token_suffix("cb");
  const std::uint32_t db = registry.register_token_suffix("db");
  EXPECT_EQ(registry.node(cb).second, b);
  EXPECT_EQ(registry.register_token_suffix("cb"), cb);
  EXPECT_EQ(registry.register_token_suffix("db"), db);
  EXPECT_EQ(registry.register_token_suffix("ab"), ab);
  EXPECT_EQ(registry.node_count(), 5u);
}

TEST(TokenProgramTest, TokensOfSixtyFourKilobytesAndMoreKeepThePartition) {
  std::vector<Expr> exprs{lit("a"), lit("ba")};
  automata::lexer::Tokenizer tokenizer(
      automata::lexer::compile_plan(automata::lexer::GroupOpLowering{exprs, std::nullopt, {}, {}, 2}), 2);
  std::string longest(70000, 'b');
  longest.back() = 'a';
  TokenBytes bytes{{0, "a"}, {1, "ba"}, {2, longest}, {3, longest.substr(1)}};
  DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  DynamicTokenProgramPartition p = build_token_program_partition(vocab.vocab, vocab.aliases, tokenizer);
  ASSERT_EQ(p.token_programs.size(), 4u);
  // "a" and "ba" lex; the runs of b read as "ba" only at their last two bytes.
  EXPECT_EQ(p.programs[p.token_programs[0]], (DynamicTokenProgram{false, {}, {{0, 0}}}));
  EXPECT_EQ(p.programs[p.token_programs[1]], (DynamicTokenProgram{false, {}, {{1, 0}}}));
  EXPECT_EQ(p.programs[p.token_programs[2]], (DynamicTokenProgram{false, {}, {}}));
  EXPECT_EQ(p.token_programs[2], p.token_programs[3]);
}

TEST(TokenProgramTest, BuildIsTheSameOnOneAndOnManyThreads) {
  for (const Case& c : corpus()) {
    std::string saved[2];
    for (int k = 0; k < 2; ++k) {
      tbb::task_arena arena(k == 0 ? 1 : 8);
      arena.execute([&] { saved[k] = artifact::encode_dynamic_constraint_artifact(*build(c, 2).record); });
    }
    EXPECT_EQ(saved[0], saved[1]) << c.name;
    // The saved partition is the one the record uses.
    auto loaded = artifact::decode_dynamic_constraint_artifact(saved[0]);
    ASSERT_TRUE(loaded->caches.initial_token_program_partition->value) << c.name;
    EXPECT_EQ(*loaded->caches.initial_token_program_partition->value,
              *build(c, 2).record->caches.initial_token_program_partition->value)
        << c.name;
  }
}

TEST(DynamicMaskTest, BufferWordsAndFailedStates) {
  Fixture f = build(corpus()[0], 2);
  auto state = new_dynamic_runtime_state(*f.record);
  const std::uint64_t words = record_mask_word_count(*f.record);
  std::vector<std::uint32_t> buffer(words + 3, 0xFFFFFFFFu);
  dynamic_state_fill_mask(*state, buffer);
  for (std::uint64_t i = words; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0u);
  std::fill(buffer.begin(), buffer.end(), 0xFFFFFFFFu);
  dynamic_state_fill_mask(*state, buffer);  // a cache hit zeroes the surplus too
  for (std::uint64_t i = words; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0u);
  std::vector<std::uint32_t> short_buffer(words - 1);
  EXPECT_THROW(dynamic_state_fill_mask(*state, short_buffer), InternalStop);
  // A failed state allows nothing, even after its deadline.
  state->stacks.clear();
  EXPECT_EQ(dynamic_state_fill_mask_bounded(*state, buffer, 0), std::nullopt);
  for (std::uint32_t w : buffer) EXPECT_EQ(w, 0u);
}

TEST(DynamicMaskTest, DeadlinesAndCeiling) {
  Fixture f = build(corpus()[2], 2);
  auto state = new_dynamic_runtime_state(*f.record);
  const std::uint64_t words = record_mask_word_count(*f.record);
  std::vector<std::uint32_t> buffer(words, 0xFFFFFFFFu);
  // A miss with a deadline already reached fails at once, leaving 0 words.
  EXPECT_EQ(dynamic_state_fill_mask_bounded(*state, buffer, 0), std::optional<std::string>(MASK_TIMED_OUT));
  for (std::uint32_t w : buffer) EXPECT_EQ(w, 0u);
  // A deadline past the clock's range saturates instead of failing.
  EXPECT_EQ(mask_deadline_after(~std::uint64_t{0}), MaskClock::time_point::max());
  EXPECT_EQ(dynamic_state_fill_mask_bounded(*state, buffer, ~std::uint64_t{0}), std::nullopt);
  std::vector<std::uint32_t> unbounded(words);
  dynamic_state_fill_mask(*state, unbounded);
  EXPECT_EQ(buffer, unbounded);
  // Now cached: a hit succeeds whatever the deadline.
  EXPECT_EQ(dynamic_state_fill_mask_bounded(*state, buffer, 0), std::nullopt);
  // The work ceiling, only with a deadline; a sum equal to it passes.
  const auto later = mask_deadline_after(60000);
  const std::optional<std::string> ceiling(MASK_WORK_CEILING);
  EXPECT_EQ(check_generation_budget(later, 4999999, 1), std::nullopt);
  EXPECT_EQ(check_generation_budget(later, 5000000, 1), ceiling);
  EXPECT_EQ(check_generation_budget(later, ~std::uint64_t{0}, 2), ceiling);
  EXPECT_EQ(check_generation_budget(std::nullopt, ~std::uint64_t{0}, 2), std::nullopt);
  EXPECT_EQ(check_generation_budget(MaskClock::now(), 0, 0), std::optional<std::string>(MASK_TIMED_OUT));
  EXPECT_EQ(std::string(MASK_TIMED_OUT).size(), 41u);
  EXPECT_EQ(std::string(MASK_WORK_CEILING).size(), 57u);
}

TEST(DynamicMaskTest, WholeMaskCacheKeepsItsCapacityOldestFirstOut) {
  DynamicMaskCache cache;
  auto key = [](std::uint32_t i) { return DynamicMaskKey{{i, 1, 2, 0, i}, {ds::gss::TerminalsDisallowed{}}}; };
  const auto capacity = static_cast<std::uint32_t>(DynamicMaskCache::CAPACITY);
  for (std::uint32_t i = 0; i <= capacity; ++i) store_dynamic_mask_cache(cache, key(i), std::vector<std::uint32_t>{i});
  std::vector<std::uint32_t> out(1);
  EXPECT_FALSE(lookup_dynamic_mask_cache(cache, key(0), out));
  ASSERT_TRUE(lookup_dynamic_mask_cache(cache, key(1), out));
  EXPECT_EQ(out[0], 1u);
  store_dynamic_mask_cache(cache, key(5), std::vector<std::uint32_t>{99});  // present: kept as it was
  ASSERT_TRUE(lookup_dynamic_mask_cache(cache, key(5), out));
  EXPECT_EQ(out[0], 5u);
  std::vector<std::uint32_t> longer(2);
  EXPECT_FALSE(lookup_dynamic_mask_cache(cache, key(5), longer));
  // Laps later it still holds exactly the newest ones, each with its own words.
  const std::uint32_t stored = 3 * capacity + 8;
  for (std::uint32_t i = capacity + 1; i < stored; ++i)
    store_dynamic_mask_cache(cache, key(i), std::vector<std::uint32_t>{i});
  for (std::uint32_t i = 0; i < stored; ++i) {
    const bool hit = lookup_dynamic_mask_cache(cache, key(i), out);
    EXPECT_EQ(hit, i >= stored - capacity) << i;
    if (hit) EXPECT_EQ(out[0], i);
  }
}

// Keys whose hashes share a bucket (a ring of more keys than buckets laps
// through each bucket's list) and masks of every run shape come back word
// for word: zeros, ones and literal words, fill runs just short of and at
// the length that gets a head of its own, at either end and alone.
TEST(DynamicMaskTest, WholeMaskCacheGivesBackEveryMaskShapeWordForWord) {
  const std::uint32_t ones = ~0u;
  const std::vector<std::vector<std::uint32_t>> masks = {
      {},
      {0},
      {ones},
      {5},
      {0, 0, 0},
      {0, 0, 0, 0},
      {ones, ones, ones, ones, ones},
      {1, 0, 0, 0, 2},
      {1, 0, 0, 0, 0, 2},
      {ones, ones, ones, 7, ones, ones, ones, ones},
      {0, 0, 0, 0, ones, ones, ones, ones, 3, 0, 0, 0, 0},
      {9, ones, 0, ones, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6},
  };
  for (std::size_t m = 0; m < masks.size(); ++m) {
    std::vector<std::uint32_t> runs;
    encode_mask_runs(masks[m], runs);
    EXPECT_LE(runs.size(), 2 * masks[m].size() + 1) << m;
    std::vector<std::uint32_t> out(masks[m].size(), 0x5a5a5a5a);
    decode_mask_runs(runs, out);
    EXPECT_EQ(out, masks[m]) << m;
  }
  DynamicMaskCache cache;
  auto key = [](std::uint32_t i) { return DynamicMaskKey{{i, 1, 1, i / 3}, {ds::gss::TerminalsDisallowed{}}}; };
  auto mask_of = [&](std::uint32_t i) {
    std::vector<std::uint32_t> mask = masks[i % masks.size()];
    mask.push_back(i);  // every entry its own words
    return mask;
  };
  const std::uint32_t stored = 2 * DynamicMaskCache::BUCKETS + 3;
  for (std::uint32_t i = 0; i < stored; ++i) store_dynamic_mask_cache(cache, key(i), mask_of(i));
  for (std::uint32_t i = 0; i < stored; ++i) {
    std::vector<std::uint32_t> out(mask_of(i).size(), 0x5a5a5a5a);
    const bool hit = lookup_dynamic_mask_cache(cache, key(i), out);
    EXPECT_EQ(hit, i >= stored - DynamicMaskCache::CAPACITY) << i;
    if (hit) EXPECT_EQ(out, mask_of(i)) << i;
  }
}

// The runs themselves, on masks whose fill runs end anywhere within and
// across the encoder's eight-word rounds: a fill run of four or more is its
// head alone, and a literal run takes every word up to the next such run
// (short fill runs included), so a mask of scattered bits stays a few heads.
TEST(DynamicMaskTest, MaskRunsKeepFillRunsWhereverTheyEnd) {
  const std::uint32_t ones = ~0u;
  auto zeros = [](std::size_t n) { return std::vector<std::uint32_t>(n, 0u); };
  auto cat = [](std::vector<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto zero_head = [](std::uint32_t n) { return n << 2; };
  auto ones_head = [](std::uint32_t n) { return n << 2 | 1u; };
  auto literal_head = [](std::uint32_t n) { return n << 2 | 2u; };
  const std::vector<std::uint32_t> ones9(9, ones);
  struct Case {
    std::vector<std::uint32_t> mask, runs;
  };
  const std::vector<Case> cases = {
      {zeros(8), {zero_head(8)}},
      {cat({zeros(15), {3}}), {zero_head(15), literal_head(1), 3}},
      {cat({zeros(16), {3}, zeros(17)}), {zero_head(16), literal_head(1), 3, zero_head(17)}},
      {cat({zeros(7), {ones}, zeros(3), {5}, zeros(4)}),
       {zero_head(7), literal_head(5), ones, 0, 0, 0, 5, zero_head(4)}},
      {cat({{6}, ones9, {0, 0, 0, 6}, zeros(9)}), {literal_head(1), 6, ones_head(9), literal_head(4), 0, 0, 0, 6,
                                                   zero_head(9)}},
      {cat({{ones, ones, ones, 2, 0, 0, 0}}), {literal_head(7), ones, ones, ones, 2, 0, 0, 0}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<std::uint32_t> runs;
    encode_mask_runs(cases[c].mask, runs);
    EXPECT_EQ(runs, cases[c].runs) << c;
    std::vector<std::uint32_t> out(cases[c].mask.size(), 0x5a5a5a5a);
    decode_mask_runs(runs, out);
    EXPECT_EQ(out, cases[c].mask) << c;
  }
}

// Masks that do not compress (a literal word each) pass the word budget
// long before the ring is full: the room held stays within the budget and
// one entry, the newest entries stay findable word for word, the oldest go
// first, and once let go a slot is filled again by a later store.
TEST(DynamicMaskTest, WholeMaskCacheHoldsNoMoreThanItsWordBudget) {
  DynamicMaskCache cache;
  constexpr std::uint32_t WORDS = 8192;
  const std::size_t entry_words = WORDS + 64;  // the runs and the key, with room to spare
  auto key = [](std::uint32_t i) { return DynamicMaskKey{{i, 3, 1, i}, {ds::gss::TerminalsDisallowed{}}}; };
  auto mask_of = [](std::uint32_t i) {
    std::vector<std::uint32_t> mask(WORDS);
    for (std::uint32_t w = 0; w < WORDS; ++w) mask[w] = (i * 2654435761u) ^ (w * 40503u) ^ 1u;
    return mask;
  };
  const std::uint32_t fitting = static_cast<std::uint32_t>(DynamicMaskCache::WORD_BUDGET / entry_words);
  ASSERT_LT(2 * fitting, DynamicMaskCache::CAPACITY);
  const std::uint32_t stored = 2 * fitting + 5;
  for (std::uint32_t i = 0; i < stored; ++i) {
    store_dynamic_mask_cache(cache, key(i), mask_of(i));
    EXPECT_LE(cache.held_words, DynamicMaskCache::WORD_BUDGET + 2 * entry_words) << i;
  }
  std::uint32_t hits = 0;
  for (std::uint32_t i = 0; i < stored; ++i) {
    std::vector<std::uint32_t> out(WORDS);
    if (!lookup_dynamic_mask_cache(cache, key(i), out)) continue;
    ++hits;
    EXPECT_EQ(out, mask_of(i)) << i;
  }
  EXPECT_GE(hits, fitting / 2);
  EXPECT_LE(hits, fitting + 1);
  std::vector<std::uint32_t> out(WORDS);
  EXPECT_FALSE(lookup_dynamic_mask_cache(cache, key(0), out));
  EXPECT_TRUE(lookup_dynamic_mask_cache(cache, key(stored - 1), out));
  EXPECT_TRUE(lookup_dynamic_mask_cache(cache, key(stored - fitting / 2), out));
}

// A thread's caches belong to one live record: a record that is gone,
// even when a later one takes its address, and another thread never see
// its entries; past 32 records the one met longest ago starts over.
void thread_mask_caches_rules() {
  const DynamicMaskKey key{{7, 1, 1, 0}, {ds::gss::TerminalsDisallowed{}}};
  std::vector<std::uint32_t> out(1);
  auto holds = [&](const MaskCacheOwnerHandle& owner) {
    return lookup_dynamic_mask_cache(thread_mask_caches(owner).whole_masks, key, out);
  };
  auto stored = [&](const MaskCacheOwnerHandle& owner) {
    store_dynamic_mask_cache(thread_mask_caches(owner).whole_masks, key, std::vector<std::uint32_t>{42});
  };
  MaskCacheOwnerHandle first = std::make_shared<const MaskCacheOwner>();
  stored(first);
  ASSERT_TRUE(holds(first));
  EXPECT_EQ(out[0], 42u);
  bool other_thread_holds = true;
  std::thread([&] { other_thread_holds = holds(first); }).join();
  EXPECT_FALSE(other_thread_holds);
  // Records die and new ones come, often at the freed address.
  for (int round = 0; round < 8; ++round) {
    first.reset();
    // The record's end let go of this thread's caches of it at once.
    EXPECT_EQ(thread_mask_cache_records(), 0u) << round;
    first = std::make_shared<const MaskCacheOwner>();
    EXPECT_FALSE(holds(first)) << round;
    stored(first);
  }
  std::vector<MaskCacheOwnerHandle> others;
  for (int k = 0; k < 31; ++k) {
    others.push_back(std::make_shared<const MaskCacheOwner>());
    stored(others.back());
  }
  EXPECT_TRUE(holds(first));  // 32 records fit
  others.push_back(std::make_shared<const MaskCacheOwner>());
  stored(others.back());
  EXPECT_FALSE(holds(others[0]));  // met longest ago
  EXPECT_TRUE(holds(first));
  EXPECT_TRUE(holds(others[31]));
}
TEST(DynamicMaskTest, ThreadMaskCachesAreThoseOfOneLiveRecordOnOneThread) {
  // On a fresh thread, whose slots no other test's record holds.
  std::thread(thread_mask_caches_rules).join();
}

// The thread that ends a record lets go of its memos and caches of it
// there; the end of another record leaves those of the record masked last,
// and its masks stay those of a fresh thread.
TEST(DynamicMaskTest, ARecordsEndLetsGoOfWhatTheEndingThreadKeptOfIt) {
  std::thread([] {
    const Case c = corpus()[0];
    auto decode = [](const Fixture& f) { return first_allowed_decode(f, 6); };
    Fixture kept = build(c, 0);
    const auto kept_masks = decode(kept);
    const std::size_t graphs = thread_generation_memo_graphs();
    ASSERT_GT(graphs, 0u);
    ASSERT_EQ(thread_mask_cache_records(), 1u);
    {
      Fixture other = build(c, 0);  // never masked here
    }
    EXPECT_EQ(thread_generation_memo_graphs(), graphs);
    EXPECT_EQ(thread_mask_cache_records(), 1u);
    {
      Fixture ended = build(c, 0);
      decode(ended);
      EXPECT_EQ(thread_mask_cache_records(), 2u);
    }
    EXPECT_EQ(thread_generation_memo_graphs(), 0u);
    EXPECT_EQ(thread_mask_cache_records(), 1u);
    EXPECT_EQ(decode(kept), kept_masks);
    kept.record.reset();
    EXPECT_EQ(thread_generation_memo_graphs(), 0u);
    EXPECT_EQ(thread_mask_cache_records(), 0u);
  }).join();
}

// A record keeps its states' first mask for every thread: a thread new to
// the record gets it whole even past its deadline (no walk runs), as
// computed, also when many threads ask a fresh record at once; a mask after
// a commit is its thread's own.
TEST(DynamicMaskTest, ThreadsNewToARecordTakeItsInitialMask) {
  constexpr std::size_t THREADS = 8;
  const auto past = MaskClock::now() - std::chrono::seconds(1);
  for (const Case& c : corpus()) {
    const Fixture reference = build(c, 0);
    std::vector<std::uint32_t> computed;
    std::thread([&] { computed = state_allowed_mask(*new_dynamic_runtime_state(*reference.record), true); }).join();
    ASSERT_TRUE(reference.record->caches.initial_mask->held()) << c.name;
    for (const bool past_deadline : {true, false}) {
      const Fixture f = past_deadline ? reference : build(c, 0);
      std::vector<std::vector<std::uint32_t>> masks(THREADS, std::vector<std::uint32_t>(computed.size()));
      std::vector<MaskOutcome> outcomes(THREADS);
      std::vector<std::thread> threads;
      for (std::size_t k = 0; k < THREADS; ++k)
        threads.emplace_back([&, k] {
          auto state = new_dynamic_runtime_state(*f.record);
          outcomes[k] = generate_dynamic_mask(*state, masks[k], past_deadline ? std::optional(past) : std::nullopt);
        });
      for (std::thread& t : threads) t.join();
      for (std::size_t k = 0; k < THREADS; ++k) {
        EXPECT_EQ(outcomes[k], std::nullopt) << c.name << " thread " << k;
        EXPECT_EQ(masks[k], computed) << c.name << " thread " << k << (past_deadline ? " past its deadline" : "");
      }
    }
    std::uint32_t first = 0;
    while (first < computed.size() * 32 && !bit(computed, first)) ++first;
    auto committed = new_dynamic_runtime_state(*reference.record);
    ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*committed, first))) << c.name;
    std::vector<std::uint32_t> words(computed.size());
    std::thread([&] { EXPECT_NE(generate_dynamic_mask(*committed, words, past), std::nullopt) << c.name; }).join();
  }
}

// A state whose commits leave its parse as it was at the start (an ignored
// space, with nothing after it) takes the record's initial mask by its key,
// on a thread that never masked the record, with no walk even past its
// deadline; and the thread that computed the initial mask serves its next
// fresh states from it as well.
TEST(DynamicMaskTest, AParseBackAtItsStartTakesTheInitialMask) {
  const auto past = MaskClock::now() - std::chrono::seconds(1);
  const std::vector<Case> cases = corpus();
  const auto lists = std::find_if(cases.begin(), cases.end(),
                                  [](const Case& c) { return std::string(c.name) == "nested lists"; });
  ASSERT_NE(lists, cases.end());
  const Fixture f = build(*lists, 0);
  const auto space = static_cast<std::uint32_t>(
      std::find(f.token_texts.begin(), f.token_texts.end(), " ") - f.token_texts.begin());
  ASSERT_LT(space, f.token_texts.size());
  std::vector<std::uint32_t> computed, again;
  std::thread([&] {
    computed = state_allowed_mask(*new_dynamic_runtime_state(*f.record), true);
    again.assign(computed.size(), 0u);
    auto fresh = new_dynamic_runtime_state(*f.record);
    EXPECT_EQ(generate_dynamic_mask(*fresh, again, past), std::nullopt);
  }).join();
  ASSERT_TRUE(f.record->caches.initial_mask->held());
  EXPECT_EQ(again, computed);
  ASSERT_TRUE(bit(computed, space));
  std::vector<std::uint32_t> words(computed.size());
  std::thread([&] {
    auto spaced = new_dynamic_runtime_state(*f.record);
    ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*spaced, space)));
    EXPECT_EQ(generate_dynamic_mask(*spaced, words, past), std::nullopt);
  }).join();
  EXPECT_EQ(words, computed);
}

// The masks' word union goes four words a step: every length around a
// step, from starts of every alignment, against the word-by-word union, and
// no word past the count touched.
TEST(DynamicMaskTest, WordUnionIsWordByWordAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  for (std::size_t shift = 0; shift < 4; ++shift)
    for (std::size_t count = 0; count <= 13; ++count) {
      std::vector<std::uint32_t> into(count + 8), from(count + 8);
      for (auto& w : into) w = static_cast<std::uint32_t>(rng());
      for (auto& w : from) w = static_cast<std::uint32_t>(rng());
      std::vector<std::uint32_t> expected = into;
      for (std::size_t w = 0; w < count; ++w) expected[shift + w] |= from[3 - shift + w];
      platform::or_words_into(into.data() + shift, from.data() + 3 - shift, count);
      EXPECT_EQ(into, expected) << "count " << count << " shift " << shift;
    }
}

TEST(DynamicStateTest, CommitTokensStopsAtTheFirstFailure) {
  Fixture f = build(corpus()[0], 2);
  auto find = [&](const std::string& text) {
    for (std::uint32_t i = 0; i < f.token_texts.size(); ++i)
      if (f.token_texts[i] == text) return i;
    ADD_FAILURE() << text;
    return 0u;
  };
  auto state = new_dynamic_runtime_state(*f.record);
  const std::vector<std::uint32_t> ids{find("["), find("]"), find("x"), find("[")};
  EXPECT_EQ(dynamic_state_commit_tokens(*state, ids), std::optional<std::string>(commit::COMMIT_REJECTED));
  EXPECT_EQ(state->commit_counter, 3u);
  EXPECT_TRUE(state->history.empty());
  auto fresh = new_dynamic_runtime_state(*f.record);
  EXPECT_EQ(dynamic_commit_token(*fresh, 100000),
            std::optional<std::string>("commit_token: token_id 100000 not in vocabulary or special-token terminals"));
  EXPECT_EQ(fresh->commit_counter, 1u);
  EXPECT_FALSE(fresh->stacks.empty());
}

}  // namespace
}  // namespace quarvel::runtime
