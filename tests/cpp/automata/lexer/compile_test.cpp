#include "automata/lexer/compile.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <thread>

#include "lexer_test_support.hpp"

namespace quarvel::automata::lexer {
namespace {

using testing::accepted_groups;
using testing::all_strings;
using testing::reference_ends;
using testing::reference_matches;
using testing::run_dfa;

const std::string kAlphabet = "abc\xF0";

// A witness string from state q to a state accepting g, by the DFA's own
// transitions; checked below against the reference matcher.
std::optional<std::string> witness(const DFA& dfa, std::uint32_t q, std::uint64_t g) {
  std::vector<std::optional<std::string>> path(dfa.states.size());
  std::deque<std::uint32_t> queue;
  for (const DfaTransition& t : dfa.states[q].transitions) {
    if (!path[t.target]) {
      path[t.target] = std::string(1, static_cast<char>(t.byte));
      queue.push_back(t.target);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t p = queue.front();
    queue.pop_front();
    if (dfa.states[p].finalizers.contains(g)) return path[p];
    for (const DfaTransition& t : dfa.states[p].transitions) {
      if (!path[t.target]) {
        path[t.target] = *path[p] + static_cast<char>(t.byte);
        queue.push_back(t.target);
      }
    }
  }
  return std::nullopt;
}

void check_dfa_shape(const DFA& dfa, std::size_t groups) {
  ASSERT_FALSE(dfa.states.empty());
  ASSERT_EQ(dfa.group_count(), groups);
  for (const DfaState& s : dfa.states) {
    for (std::size_t i = 0; i < s.transitions.size(); ++i) {
      ASSERT_LT(s.transitions[i].target, dfa.states.size());
      if (i > 0) ASSERT_LT(s.transitions[i - 1].byte, s.transitions[i].byte);
    }
    ASSERT_EQ(s.finalizers.len(), groups);
    ASSERT_EQ(s.finalizers.word_count(), (groups + 63) / 64);
    ASSERT_EQ(s.possible_future.len(), groups);
    ASSERT_EQ(s.possible_future.word_count(), (groups + 63) / 64);
    ASSERT_TRUE(s.epsilon_targets.empty());
  }
}

// `expected(g, s)`: whether group g accepts s.
template <typename Expected>
void check_against_reference(const DFA& dfa, std::size_t groups, Expected expected, const std::string& what) {
  check_dfa_shape(dfa, groups);
  for (const std::string& s : all_strings(kAlphabet, 5)) {
    std::set<std::uint64_t> want;
    for (std::size_t g = 0; g < groups; ++g) {
      if (expected(g, s)) want.insert(g);
    }
    ASSERT_EQ(accepted_groups(dfa, s), want) << what << " on \"" << s << "\"";
  }
  // Possible futures: every bit has a witness the reference accepts, and
  // every extension of up to 3 bytes that the reference accepts is a bit.
  for (const std::string& s : all_strings(kAlphabet, 2)) {
    const StateSet set = run_dfa(dfa, s);
    if (set.empty()) continue;
    const DfaState& st = dfa.states[set[0]];
    for (std::size_t g = 0; g < groups; ++g) {
      if (st.possible_future.contains(g)) {
        const auto w = witness(dfa, set[0], g);
        ASSERT_TRUE(w.has_value()) << what;
        ASSERT_TRUE(expected(g, s + *w)) << what << " spurious future " << g << " after \"" << s << "\"";
      } else {
        for (const std::string& t : all_strings(kAlphabet, 3)) {
          if (!t.empty()) ASSERT_FALSE(expected(g, s + t)) << what << " missing future " << g << " after \"" << s << "\"";
        }
      }
    }
  }
  // Dead states are trimmed: every state but the start accepts or can.
  for (std::size_t q = 1; q < dfa.states.size(); ++q) {
    ASSERT_TRUE(dfa.states[q].finalizers.any() || dfa.states[q].possible_future.any()) << what;
  }
}

TEST(LexerCompile, RandomExpressionsMatchTheReferenceMatcher) {
  testing::RandomExprs gen(12345);
  for (int round = 0; round < 300; ++round) {
    const Expr e = gen.make(3);
    const DFA dfa = compile_expr_dfa(e);
    check_against_reference(
        dfa, 1, [&](std::size_t, const std::string& s) { return reference_matches(e, s); }, expr_debug(e));
    // Same input, same DFA, state numbers included; and the minimal DFA is
    // unique, so an equivalent expression gives the identical DFA.
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_expr_dfa(Expr(e))));
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_expr_dfa(Expr::choice({e, Expr::shared(e)})))) << expr_debug(e);
  }
}

TEST(LexerCompile, SeveralGroupsWithExclusionsAndIntersectionsMatchTheReference) {
  testing::RandomExprs gen(777);
  for (int round = 0; round < 150; ++round) {
    // Visible 0..2; internal 3 excludes from 0, 4 intersects with 1.
    GroupOpLowering plan;
    for (int g = 0; g < 5; ++g) plan.exprs.push_back(gen.make(2));
    plan.visible_groups = 3;
    plan.exclusions[0] = {3};
    plan.intersections[1] = {4};
    const std::vector<Expr> exprs = plan.exprs;
    const DFA dfa = compile_plan(plan);
    const auto expected = [&](std::size_t g, const std::string& s) {
      const bool base = reference_matches(exprs[g], s);
      if (g == 0) return base && !reference_matches(exprs[3], s);
      if (g == 1) return base && reference_matches(exprs[4], s);
      return base;
    };
    check_against_reference(dfa, 3, expected, "plan round " + std::to_string(round));
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(plan)));
    // group_id_to_u8set: the bytes that start some accepted string.
    for (std::size_t g = 0; g < 3; ++g) {
      for (char c : kAlphabet) {
        bool starts = false;
        for (const std::string& t : all_strings(kAlphabet, 4)) starts |= expected(g, std::string(1, c) + t);
        if (starts) ASSERT_TRUE(dfa.group_id_to_u8set[g].contains(static_cast<std::uint8_t>(c)));
      }
    }
  }
}

// An alternative of 20 nodes and 300 bytes outside the test alphabet: the
// padded expression and its NFA are large, its language on the enumerated
// strings that of `e`.
Expr padded(Expr e) {
  std::vector<Expr> pad(20, Expr::u8_seq(std::string(15, 'z')));
  return Expr::choice({std::move(e), Expr::seq(std::move(pad))});
}

TEST(LexerCompile, LargeGroupsAndRepeatOperandsEnterAsTheirDfasWithTheSameLanguage) {
  testing::RandomExprs gen(4242);
  for (int round = 0; round < 30; ++round) {
    GroupOpLowering plan;
    for (int g = 0; g < 4; ++g) plan.exprs.push_back(padded(gen.make(2)));
    plan.visible_groups = 2;
    plan.exclusions[0] = {2};
    plan.intersections[1] = {3};
    const std::vector<Expr> exprs = plan.exprs;
    const auto expected = [&](std::size_t g, const std::string& s) {
      const bool base = reference_matches(exprs[g], s);
      return g == 0 ? base && !reference_matches(exprs[2], s) : base && reference_matches(exprs[3], s);
    };
    const DFA dfa = compile_plan(plan);
    check_against_reference(dfa, 2, expected, "plan round " + std::to_string(round));
    // Groups found in the cache give the DFA compiled without it.
    GroupDfaCache cache;
    const GroupDfaCacheScope scope(&cache);
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(plan)));
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(plan)));

    const Expr operand = padded(gen.make(2));
    for (const auto& [min, max] : std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>{
             {0, 1}, {0, 3}, {2, 2}, {1, 40}, {0, std::nullopt}, {2, std::nullopt}}) {
      const Expr e = Expr::repeat(operand, min, max);
      check_against_reference(
          compile_expr_dfa(e), 1, [&](std::size_t, const std::string& s) { return reference_matches(e, s); },
          expr_debug(e));
    }
  }
}

// `e` with a dead branch of many NFA states: the same language, entering a
// product as its own DFA.
Expr entering_as_dfa(Expr e) {
  return Expr::choice({std::move(e), Expr::seq({Expr::u8_class(U8Set{}), Expr::u8_seq(std::string(300, 'z'))})});
}

// A random key of one to five letters of the alphabet.
std::string random_key(std::mt19937& rng) {
  std::string out;
  const std::size_t len = 1 + rng() % 5;
  for (std::size_t i = 0; i < len; ++i) out += kAlphabet[rng() % kAlphabet.size()];
  return out;
}

// Seventy random keys and their choice: a key list large enough to enter a
// product as its DFA.
struct KeyList {
  std::vector<std::string> keys;
  Expr list;
};

KeyList random_key_list(std::mt19937& rng) {
  KeyList out;
  std::vector<Expr> items;
  for (int i = 0; i < 70; ++i) {
    out.keys.push_back(random_key(rng));
    items.push_back(Expr::u8_seq(out.keys.back()));
  }
  out.list = Expr::choice(std::move(items));
  return out;
}

// The product of `first` (visible) minus, or meeting, `second`, compiled as
// it is and with the group that `small_first` names entering as its own DFA
// (which takes the subset construction): one DFA, which matches the
// reference, with the cache and without.
void check_product_roads(const Expr& first, const Expr& second, bool intersect, bool small_first,
                         const std::string& what) {
  const auto plan = [&](Expr a, Expr b) {
    GroupOpLowering out;
    out.exprs = {std::move(a), std::move(b)};
    out.visible_groups = 1;
    (intersect ? out.intersections : out.exclusions)[0] = {1};
    return out;
  };
  const DFA dfa = compile_plan(plan(first, second));
  check_against_reference(
      dfa, 1,
      [&](std::size_t, const std::string& s) {
        return reference_matches(first, s) && reference_matches(second, s) == intersect;
      },
      what);
  const DFA other = small_first ? compile_plan(plan(entering_as_dfa(first), second))
                                : compile_plan(plan(first, entering_as_dfa(second)));
  ASSERT_TRUE(lexer_dfa_eq(dfa, other)) << what;
  GroupDfaCache cache;
  const GroupDfaCacheScope scope(&cache);
  ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(plan(first, second)))) << what;
  ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(plan(first, second)))) << what;
}

// A key list large enough to enter as its DFA, minus a small group: a few of
// its keys (the product with the known DFA), or forms that leave that shape
// (a cycle, nothing, the empty string, an intersection). The same small group
// entering as its own DFA goes through the subset construction; both roads
// give one DFA, which matches the reference, with the cache and without.
TEST(LexerCompile, SmallGroupsAgainstAKnownKeyListGiveTheDfaOfTheSubsetConstruction) {
  std::mt19937 rng(977);
  for (int round = 0; round < 12; ++round) {
    const KeyList keys = random_key_list(rng);
    std::vector<Expr> own;
    for (std::size_t i = 0; i < 1 + rng() % 6; ++i) {
      own.push_back(Expr::u8_seq(rng() % 4 == 0 ? random_key(rng) : keys.keys[rng() % keys.keys.size()]));
    }
    const std::vector<Expr> smalls = {
        Expr::choice(own),
        Expr::seq({Expr::u8_seq(keys.keys[0].substr(0, 1)), Expr::repeat(Expr::u8_class(U8Set::of_byte('a')), 0, std::nullopt)}),
        Expr::choice({}),
        Expr::epsilon(),
    };
    for (const Expr& small : smalls) {
      for (const bool intersect : {false, true}) {
        check_product_roads(keys.list, small, intersect, false,
                            "round " + std::to_string(round) + " " + expr_display(small) + (intersect ? " &" : " -"));
      }
    }
  }
}

// Many jobs at once on one cache, as the partitions of a key-heavy schema
// start: each takes the key list minus its own keys (the key list, and its
// index, built once for all of them, the others waiting) or a group too
// small to be cached. Every job gets the DFA compiled without the cache.
TEST(LexerCompile, JobsSharingOneCacheAtOnceGetTheDfasCompiledAlone) {
  std::mt19937 rng(2024);
  const KeyList keys = random_key_list(rng);
  // Met by several jobs: the first one to ask makes its NFA, the others too.
  const Expr any_key = Expr::repeat(Expr::u8_class(U8Set::of_byte('a')), 1, std::nullopt);
  std::vector<GroupOpLowering> plans;
  for (int job = 0; job < 16; ++job) {
    GroupOpLowering plan;
    const Expr own = job % 4 == 3 ? any_key
                                  : Expr::choice({Expr::u8_seq(keys.keys[rng() % keys.keys.size()]),
                                                  Expr::u8_seq(keys.keys[rng() % keys.keys.size()])});
    plan.exprs = {job % 4 == 3 ? own : keys.list, job % 4 == 3 ? keys.list : own};
    plan.visible_groups = 1;
    plan.exclusions[0] = {1};
    plans.push_back(std::move(plan));
  }
  std::vector<DFA> alone;
  for (const GroupOpLowering& plan : plans) alone.push_back(compile_plan(plan));
  for (int round = 0; round < 3; ++round) {
    GroupDfaCache cache;
    std::vector<DFA> shared(plans.size());
    std::vector<std::thread> jobs;
    for (std::size_t j = 0; j < plans.size(); ++j) {
      jobs.emplace_back([&, j] {
        const GroupDfaCacheScope scope(&cache);
        shared[j] = compile_plan(plans[j]);
      });
    }
    for (std::thread& t : jobs) t.join();
    for (std::size_t j = 0; j < plans.size(); ++j)
      ASSERT_TRUE(lexer_dfa_eq(alone[j], shared[j])) << "round " << round << " job " << j;
  }
}

// Terminals made of literals before a large tail (an object's keys before
// one value schema), compiled in one cache, where the tail is compiled once
// and each terminal chained to its DFA: every one gets the DFA compiled
// without the cache, alone, named, and as the visible side of a product.
// The tails cover chains whose last states are states of the tail's DFA
// (`(ab)*` after "xab" or "b"), a key list, a nullable tail and an empty one.
// Large DFA nodes (a key trie, a quoted pattern of escapes whose states
// step on many byte sets) embedded from a cache's gathered edges, first
// and again, alone, beside each other, twice in one NFA and as the groups
// of a product: the DFAs compiled without the cache.
TEST(LexerCompile, LargeDfasEmbeddedFromCachedEdgesGiveTheDfasCompiledWithoutTheCache) {
  std::mt19937 rng(97);
  std::vector<Expr> key_items;
  for (int i = 0; i < 40; ++i) {
    std::string key = "key" + std::to_string(i) + "_";
    for (int j = 0; j < 6; ++j) key += static_cast<char>('a' + rng() % 26);
    key_items.push_back(Expr::u8_seq(key));
  }
  const SharedDfa keys = std::make_shared<const DFA>(compile_expr_dfa(Expr::choice(std::move(key_items))));
  U8Set lower;
  for (char c = 'a'; c <= 'z'; ++c) lower.insert(static_cast<std::uint8_t>(c));
  U8Set hex = lower;
  for (char c = '0'; c <= '9'; ++c) hex.insert(static_cast<std::uint8_t>(c));
  const Expr escaped = Expr::choice({Expr::u8_class(lower), Expr::seq({Expr::u8_seq("\\u00"), Expr::repeat(Expr::u8_class(hex), 2, 2)})});
  const SharedDfa pattern = std::make_shared<const DFA>(
      compile_expr_dfa(Expr::seq({Expr::u8_seq("\""), Expr::repeat(escaped, 1, 12), Expr::u8_seq("\"")})));
  ASSERT_GE(keys->state_count(), 64u);
  ASSERT_GE(pattern->state_count(), 64u);
  const auto plan = [](std::vector<Expr> exprs, bool exclude) {
    GroupOpLowering out;
    out.exprs = std::move(exprs);
    out.visible_groups = exclude ? 1 : out.exprs.size();
    if (exclude) out.exclusions[0] = {1};
    return out;
  };
  const Expr k = Expr::dfa(keys);
  const Expr p = Expr::dfa(pattern);
  const std::vector<std::pair<std::string, GroupOpLowering>> cases = {
      {"alone", plan({k}, false)},
      {"beside", plan({Expr::choice({k, Expr::u8_seq("\"zz\""), p})}, false)},
      {"twice", plan({Expr::choice({p, Expr::seq({Expr::u8_seq("x"), p})})}, false)},
      {"groups", plan({p, k, Expr::choice({k, p})}, false)},
      {"product", plan({Expr::choice({k, p}), k}, true)},
      {"product of products", plan({Expr::choice({p, Expr::exclude(k, p)}), Expr::exclude(p, k)}, true)},
  };
  for (const auto& [name, c] : cases) {
    const DFA alone = compile_plan(c);
    GroupDfaCache cache;
    const GroupDfaCacheScope scope(&cache);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(lexer_dfa_eq(compile_plan(c), alone)) << name << " round " << round;
    }
  }
}

TEST(LexerCompile, LiteralsBeforeOneCachedTailGiveTheDfasCompiledWithoutTheCache) {
  std::mt19937 rng(77);
  const auto copies = [](const Expr& e, std::size_t n) { return Expr::choice(std::vector<Expr>(n, e)); };
  // (ab)* of many NFA states: eighty equal alternatives.
  const Expr ab_star = Expr::repeat(copies(Expr::u8_seq("ab"), 80), 0, std::nullopt);
  const KeyList keys = random_key_list(rng);
  const std::vector<std::pair<std::string, std::vector<Expr>>> tails = {
      {"(ab)*", {ab_star}},
      {"(ab)* c", {ab_star, Expr::u8_seq("c")}},
      // Large through the key list, so the shortcut takes it; a chain that
      // ends in "a" enters the tail's state after "a".
      {"(ab)* c keys", {ab_star, Expr::u8_seq("c"), keys.list}},
      {"keys quote", {keys.list, Expr::u8_seq("\"")}},
      {"maybe keys", {Expr::choice({Expr::epsilon(), keys.list}), Expr::u8_seq("a")}},
      {"nothing", {copies(Expr::u8_seq("ab"), 80), Expr::choice({})}},
  };
  const std::vector<std::vector<std::string>> heads = {{"xab"}, {"b"}, {"ab"}, {"\"k\": "}, {"[", "", "\""}, {"a", "bab"}};
  std::vector<Expr> terminals;
  for (const auto& [name, tail] : tails) {
    for (const std::vector<std::string>& head : heads) {
      std::vector<Expr> items;
      for (const std::string& h : head) items.push_back(Expr::u8_seq(h));
      items.insert(items.end(), tail.begin(), tail.end());
      terminals.push_back(Expr::seq(std::move(items)));
    }
  }
  SingleGroupNaming naming{GroupSet(9), GroupSet(9)};
  naming.group.insert(7);
  const auto single = [](const Expr& e) {
    GroupOpLowering plan;
    plan.exprs = {e};
    plan.visible_groups = 1;
    return plan;
  };
  const auto minus_short = [](const Expr& e) {
    GroupOpLowering plan;
    plan.exprs = {e, Expr::repeat(Expr::u8_class(U8Set::of_byte('a')), 0, 3)};
    plan.visible_groups = 1;
    plan.exclusions[0] = {1};
    return plan;
  };
  std::vector<DFA> alone, named, products;
  for (const Expr& e : terminals) {
    alone.push_back(compile_plan(single(e)));
    named.push_back(compile_plan_named(single(e), naming));
    products.push_back(compile_plan(minus_short(e)));
  }
  GroupDfaCache cache;
  const GroupDfaCacheScope scope(&cache);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      const std::string what = "round " + std::to_string(round) + " " + expr_display(terminals[i]).substr(0, 40);
      ASSERT_TRUE(lexer_dfa_eq(alone[i], compile_plan(single(terminals[i])))) << what;
      ASSERT_TRUE(lexer_dfa_eq(named[i], compile_plan_named(single(terminals[i]), naming))) << what;
      ASSERT_TRUE(lexer_dfa_eq(products[i], compile_plan(minus_short(terminals[i])))) << what;
    }
  }
  // The chain ends in the tail's own states: "b" (ab)* is the state of (ab)*
  // after "a", so the DFA is that of (ab)* entered there.
  ASSERT_EQ(alone[1].state_count(), 2u);
  check_against_reference(
      alone[1], 1, [&](std::size_t, const std::string& s) { return reference_matches(terminals[1], s); }, "b (ab)*");
}

// Products of two terminals with one leading literal are built from the
// product of their rests once per pair; the second side large (entering as
// its DFA) or small (as its NFA), a meeting or a difference, at the top of
// a plan or nested, and a few that leave the shortcut (other literals, an
// empty product). Each gives the DFA compiled without the cache.
TEST(LexerCompile, ProductsOfTerminalsWithOneLiteralGiveTheDfasCompiledWithoutTheCache) {
  std::mt19937 rng(91);
  const auto copies = [](const Expr& e, std::size_t n) { return Expr::choice(std::vector<Expr>(n, e)); };
  const Expr ab_star = Expr::repeat(copies(Expr::u8_seq("ab"), 80), 0, std::nullopt);
  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  const Expr ab_plus = Expr::repeat(Expr::u8_class(ab), 1, std::nullopt);
  const Expr c = Expr::u8_seq("c");
  const KeyList keys = random_key_list(rng);
  struct Rests {
    const char* name;
    std::vector<Expr> x, y;
  };
  const std::vector<Rests> rests = {
      {"(ab)* c, [ab]+ c", {ab_star, c}, {ab_plus, c}},
      {"keys quote, [ab]+", {keys.list, Expr::u8_seq("\"")}, {ab_plus}},
      {"(ab)* c, (ab)* c keys", {ab_star, c}, {ab_star, c, keys.list}},
      {"(ab)* c keys, keys", {ab_star, c, keys.list}, {keys.list}},
      {"(ab)*, (ab)*", {ab_star}, {ab_star}},
      {"keys, nothing", {keys.list}, {Expr::choice({})}},
  };
  // Both sides' heads: one literal spelled alike or not, or two literals.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> heads = {
      {{"b"}, {"b"}}, {{"\"k\": ", "\""}, {"\"k\": \""}}, {{"a", "bab"}, {"abab"}}, {{"x"}, {"y"}}, {{"xa"}, {"x"}}};
  const auto headed = [](const std::vector<std::string>& head, const std::vector<Expr>& rest) {
    std::vector<Expr> items;
    for (const std::string& h : head) items.push_back(Expr::u8_seq(h));
    items.insert(items.end(), rest.begin(), rest.end());
    return Expr::seq(std::move(items));
  };
  enum class Shape { Meet, Minus, NestedMeet, NestedMinus };
  const auto plan = [](const Expr& a, const Expr& b, Shape shape) {
    GroupOpLowering out;
    out.visible_groups = 1;
    if (shape == Shape::NestedMeet || shape == Shape::NestedMinus) {
      out.exprs = {shape == Shape::NestedMeet ? Expr::intersect(a, b) : Expr::exclude(a, b)};
      return out;
    }
    out.exprs = {a, b};
    (shape == Shape::Meet ? out.intersections : out.exclusions)[0] = {1};
    return out;
  };
  struct Case {
    std::string what;
    GroupOpLowering plan;
  };
  std::vector<Case> cases;
  for (const Rests& r : rests) {
    for (const auto& [hx, hy] : heads) {
      for (const Shape shape : {Shape::Meet, Shape::Minus, Shape::NestedMeet, Shape::NestedMinus}) {
        cases.push_back({std::string(r.name) + " " + hx[0] + "/" + hy[0] + " shape " + std::to_string(static_cast<int>(shape)),
                         plan(headed(hx, r.x), headed(hy, r.y), shape)});
      }
    }
  }
  SingleGroupNaming naming{GroupSet(9), GroupSet(9)};
  naming.group.insert(7);
  std::vector<DFA> alone, named;
  for (const Case& k : cases) {
    alone.push_back(compile_plan(k.plan));
    named.push_back(compile_plan_named(k.plan, naming));
  }
  GroupDfaCache cache;
  const GroupDfaCacheScope scope(&cache);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string what = "round " + std::to_string(round) + " " + cases[i].what;
      ASSERT_TRUE(lexer_dfa_eq(alone[i], compile_plan(cases[i].plan))) << what;
      ASSERT_TRUE(lexer_dfa_eq(named[i], compile_plan_named(cases[i].plan, naming))) << what;
    }
  }
  // The first case is "b" (ab)* c meeting "b" [ab]+ c: "b" (ab)+ c.
  const Expr first = headed({"b"}, {ab_star, c});
  const Expr second = headed({"b"}, {ab_plus, c});
  check_against_reference(
      alone[0], 1,
      [&](std::size_t, const std::string& s) { return reference_matches(first, s) && reference_matches(second, s); },
      cases[0].what);
}

// The turned shape: a small visible group (any key, keys of a prefix or a
// suffix, a few keys, nothing, the empty string) minus, or meeting, a key
// list that enters as its DFA.
TEST(LexerCompile, SmallGroupsMinusAKnownKeyListGiveTheDfaOfTheSubsetConstruction) {
  std::mt19937 rng(1313);
  U8Set letters;
  for (const char c : kAlphabet) letters.insert(static_cast<std::uint8_t>(c));
  const Expr any = Expr::repeat(Expr::u8_class(letters), 0, std::nullopt);
  for (int round = 0; round < 8; ++round) {
    const KeyList keys = random_key_list(rng);
    const std::vector<Expr> smalls = {
        any,
        Expr::seq({Expr::u8_seq(keys.keys[0].substr(0, 1)), any}),
        Expr::seq({any, Expr::u8_seq("c")}),
        Expr::choice({Expr::u8_seq(keys.keys[1]), Expr::u8_seq(random_key(rng)), Expr::u8_seq(keys.keys[2] + "a")}),
        Expr::choice({}),
        Expr::epsilon(),
    };
    for (const Expr& small : smalls) {
      for (const bool intersect : {false, true}) {
        check_product_roads(small, keys.list, intersect, true,
                            "round " + std::to_string(round) + " " + expr_display(small) + (intersect ? " &" : " -"));
      }
    }
  }
}

// The DFA of `exprs` with only the groups in [from, to) kept: the others
// match nothing, so every DFA below is over one group count.
DFA side_dfa(const std::vector<Expr>& exprs, std::size_t from, std::size_t to) {
  GroupOpLowering plan;
  for (std::size_t g = 0; g < exprs.size(); ++g) plan.exprs.push_back(g >= from && g < to ? exprs[g] : Expr::choice({}));
  plan.visible_groups = exprs.size();
  return compile_plan(plan);
}

// The pairs of states (a missing side is DEAD_TARGET) reachable from (0, 0).
std::size_t reachable_pairs(const DFA& a, const DFA& b) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen = {{0, 0}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue = {{0, 0}};
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    for (unsigned byte = 0; byte < 256; ++byte) {
      const std::uint32_t tx = x == DEAD_TARGET ? DEAD_TARGET : a.states[x].target_on(static_cast<std::uint8_t>(byte));
      const std::uint32_t ty = y == DEAD_TARGET ? DEAD_TARGET : b.states[y].target_on(static_cast<std::uint8_t>(byte));
      if (tx == DEAD_TARGET && ty == DEAD_TARGET) continue;
      if (seen.insert({tx, ty}).second) queue.push_back({tx, ty});
    }
  }
  return seen.size();
}

// Merging the DFAs of two halves of a terminal list gives the DFA of the
// whole list (minimal DFAs are canonical), whichever way the merge is
// built: over disjoint halves, beside a half that matches nothing (whose
// pairs include state 0 re-entered without it), or over halves that share
// groups. The size limit counts the reachable pairs, exactly.
TEST(LexerCompile, MergedHalvesAreTheWholeListAndStopPastTheirPairs) {
  testing::RandomExprs gen(777);
  const Expr reentered = Expr::repeat(Expr::u8_seq("ab"), 0, std::nullopt);
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> exprs;
    const std::size_t n = 2 + round % 4;
    for (std::size_t g = 0; g < n; ++g) exprs.push_back(round % 7 == 0 && g == 0 ? reentered : gen.make(3));
    if (round % 5 == 0) exprs.push_back(Expr::choice({}));
    const std::size_t total = exprs.size();
    const DFA whole = side_dfa(exprs, 0, total);
    const std::size_t cut = round % 3 == 0 ? total - 1 : 1 + round % (total - 1);
    struct Case {
      DFA a, b;
      const char* what;
    };
    std::vector<Case> cases = {{side_dfa(exprs, 0, cut), side_dfa(exprs, cut, total), "disjoint"},
                               {side_dfa(exprs, 0, total), side_dfa(exprs, total, total), "beside nothing"},
                               {side_dfa(exprs, total, total), side_dfa(exprs, 0, total), "nothing beside"},
                               {side_dfa(exprs, 0, cut + 1), side_dfa(exprs, cut - 1, total), "overlapping"}};
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + " round " + std::to_string(round);
      const std::optional<DFA> merged = merge_lexer_dfas(c.a, c.b, std::size_t{1} << 20);
      ASSERT_TRUE(merged) << what;
      ASSERT_TRUE(lexer_dfa_eq(*merged, whole)) << what;
      const std::size_t pairs = reachable_pairs(c.a, c.b);
      EXPECT_TRUE(merge_lexer_dfas(c.a, c.b, pairs)) << what;
      EXPECT_FALSE(merge_lexer_dfas(c.a, c.b, pairs - 1)) << what << " at " << pairs - 1;
    }
  }
}

// A literal alone is built as its chain; inside a sequence it goes through
// the subset construction. Both give one DFA.
TEST(LexerCompile, LiteralChainsAreTheDfaOfTheSubsetConstruction) {
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("aaa"), std::string("\"key\": "),
                                   std::string("\xF0\x9F\x98\x80"), std::string(1, '\0') + "\xFF", std::string(300, 'z')}) {
    const DFA chain = compile_expr_dfa(Expr::u8_seq(bytes));
    ASSERT_TRUE(lexer_dfa_eq(chain, compile_expr_dfa(Expr::seq({Expr::u8_seq(bytes)})))) << expr_display(Expr::u8_seq(bytes));
    check_against_reference(
        chain, 1, [&](std::size_t, const std::string& s) { return s == bytes; }, expr_display(Expr::u8_seq(bytes)));
  }
}

TEST(LexerCompile, FixedCases) {
  // Literal "a" of the only group: finalizer {0}, no possible future.
  const DFA a = compile_expr_dfa(Expr::u8_seq("a"));
  ASSERT_EQ(a.states.size(), 2u);
  EXPECT_TRUE(a.states[1].finalizers.contains(0));
  EXPECT_FALSE(a.states[1].possible_future.any());
  EXPECT_TRUE(a.states[0].possible_future.contains(0));
  // Nothing accepted: a single start state without transitions.
  for (const Expr& e : {Expr::choice({}), Expr::repeat(Expr::u8_seq("a"), 3, 2), Expr::u8_class(U8Set{}),
                        Expr::exclude(Expr::u8_seq("x"), Expr::u8_class(U8Set::all()))}) {
    const DFA d = compile_expr_dfa(e);
    ASSERT_EQ(d.states.size(), 1u) << expr_debug(e);
    EXPECT_TRUE(d.states[0].transitions.empty());
    EXPECT_FALSE(d.states[0].finalizers.any() || d.states[0].possible_future.any());
    EXPECT_EQ(shortest_match_len(d), std::nullopt);
  }
  // A special-token terminal never appears next to a real one.
  const DFA two = compile_plan({{Expr::u8_seq("ab"), Expr::choice({})}, std::nullopt, {}, {}, 2});
  for (const DfaState& s : two.states) {
    EXPECT_FALSE(s.finalizers.contains(1) || s.possible_future.contains(1));
  }
  EXPECT_EQ(shortest_match_len(two), 2u);
  // Bit sets of more than 64 groups.
  std::vector<Expr> many;
  for (int g = 0; g < 70; ++g) many.push_back(Expr::u8_seq(std::string(1, static_cast<char>('0' + g))));
  const DFA wide = compile_plan({many, std::nullopt, {}, {}, 70});
  EXPECT_EQ(wide.states[0].possible_future.word_count(), 2u);
  EXPECT_TRUE(wide.states[0].possible_future.contains(69));
}

TEST(LexerCompile, LargeBoundedRepeatsStayLinear) {
  // "ab"{40,300}: prefix-free operand, built from DFA copies.
  const Expr e = Expr::repeat(Expr::u8_seq("ab"), 40, 300);
  const DFA d = compile_expr_dfa(e);
  EXPECT_EQ(d.states.size(), 601u);
  std::string s;
  for (int i = 0; i < 40; ++i) s += "ab";
  EXPECT_EQ(accepted_groups(d, s), std::set<std::uint64_t>{0});
  EXPECT_TRUE(accepted_groups(d, s.substr(1)).empty());
  EXPECT_EQ(shortest_match_len(d), 80u);
  // Non-prefix-free operand at a large bound takes the general path.
  const DFA g = compile_expr_dfa(Expr::repeat(Expr::choice({Expr::u8_seq("a"), Expr::u8_seq("ab")}), 0, 40));
  EXPECT_EQ(accepted_groups(g, "abaab"), std::set<std::uint64_t>{0});
}

TEST(LexerCompile, OversizedExpressionIsACompilationError) {
  try {
    compile_expr_dfa(Expr::repeat(Expr::u8_seq("a"), 0, std::uint64_t{1} << 40));
    FAIL();
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintErrorKind::Compilation);
  }
}

// Rows whose classes step to many target lists, some met again within the
// last few lists of the row and some further back. Each pattern gives the
// start row: byte 0x80 + i starts group 10 and, when character i is a digit
// d, group d too; group g ends with the byte '0' + g, and a literal of all
// row bytes splits them into classes of their own. The same groups spelled
// byte by byte give every class a list of its own, so that DFA is built by
// the table alone: both DFAs must be identical and match the reference.
TEST(LexerCompile, RowsOfManyTargetListsGiveTheDfaOfDistinctLists) {
  const std::vector<std::string> patterns = {
      "01234567890123456789",            // ten lists, each met again ten classes on
      "01234567899876543210",            // met again one, three, ... nineteen on
      "0.1.2.3.4.5.6.7.8.9.0.1.",        // '.' every other class among ten others
      "000111222333444555666777888999",  // runs
      "0123456789.0.9.1.8.2.7.3.6.4.5",
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    constexpr std::size_t lists = 10;
    const std::size_t shared = lists;  // the group of every row byte
    std::string row;
    std::vector<U8Set> sets(lists + 1);
    std::vector<std::vector<Expr>> spelled(lists + 1);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(0x80 + i);
      row += static_cast<char>(byte);
      std::vector<std::size_t> groups = {shared};
      if (pattern[i] != '.') groups.push_back(static_cast<std::size_t>(pattern[i] - '0'));
      for (std::size_t g : groups) {
        sets[g].insert(byte);
        spelled[g].push_back(Expr::u8_seq(std::string{static_cast<char>(byte), static_cast<char>('0' + g)}));
      }
    }
    GroupOpLowering by_set, by_byte;
    for (std::size_t g = 0; g <= lists; ++g) {
      by_set.exprs.push_back(Expr::seq({Expr::u8_class(sets[g]), Expr::u8_seq(std::string(1, static_cast<char>('0' + g)))}));
      by_byte.exprs.push_back(Expr::choice(spelled[g]));
    }
    by_set.exprs.push_back(Expr::u8_seq(row));
    by_byte.exprs.push_back(Expr::u8_seq(row));
    by_set.visible_groups = by_byte.visible_groups = lists + 2;
    const std::vector<Expr> exprs = by_set.exprs;
    const DFA dfa = compile_plan(std::move(by_set));
    ASSERT_TRUE(lexer_dfa_eq(dfa, compile_plan(std::move(by_byte))));
    std::vector<std::string> strings = all_strings(row + "0123456789:", 2);
    strings.push_back(row);
    for (const std::string& s : strings) {
      std::set<std::uint64_t> want;
      for (std::size_t g = 0; g < exprs.size(); ++g) {
        if (reference_matches(exprs[g], s)) want.insert(g);
      }
      ASSERT_EQ(accepted_groups(dfa, s), want) << ::testing::PrintToString(s);
    }
  }
}

// Under a free prefix, "(ab|c){0,n}" has few DFA states, each closing a
// subset of about n states; the bytes of "defghijklmnop" are classes of
// their own that every state steps on alike, so most lists of a row are met
// again in that row. Interning every list through the table, the work first
// passes the limit at n = 2936: a list met again in its row spends what its
// closure spent, or the limit would stop later.
TEST(LexerCompile, SubsetWorkLimitStopsWhereClosingEveryListStops) {
  const std::string stop = "lexer expression is too large to compile (its subset construction passed 268435456 steps)";
  for (const auto& [n, message] : std::vector<std::pair<std::uint64_t, std::string>>{{2935, ""}, {2936, stop}}) {
    const Expr e = Expr::choice(
        {Expr::seq({Expr::repeat(Expr::u8_class(U8Set::all()), 0, std::nullopt),
                    Expr::repeat(Expr::choice({Expr::u8_seq("ab"), Expr::u8_seq("c")}), 0, n)}),
         Expr::u8_seq("defghijklmnop")});
    std::string got;
    try {
      compile_expr_dfa(e);
    } catch (const ConstraintError& error) {
      EXPECT_EQ(error.kind(), ConstraintErrorKind::Compilation);
      got = error.message();
    }
    EXPECT_EQ(got, message) << n;
  }
}

TEST(LexerCompile, PrefixFreeDfa) {
  const auto lit = [](const char* s) { return Expr::u8_seq(s); };
  EXPECT_FALSE(compile_prefix_free_dfa(Expr::choice({lit("a"), lit("ab")})));
  EXPECT_FALSE(compile_prefix_free_dfa(Expr::choice({lit("ab"), Expr::epsilon()})));
  EXPECT_TRUE(compile_prefix_free_dfa(Expr::choice({lit("ab"), lit("ac")})));
}

TEST(LexerCompile, ExpandClassTransitionsBothWaysAgree) {
  ByteClassTable table;
  table.classes = {{}, {}};
  for (int b = 0; b < 95; ++b) table.classes[0].push_back(static_cast<std::uint8_t>(b * 2 + 1));
  table.classes[1] = {0, 2};
  const auto small = expand_class_transitions({{0, 7}}, table);  // 95 bytes: sorting way
  const auto large = expand_class_transitions({{1, 3}, {0, 7}}, table);  // 97 bytes: table way
  ASSERT_EQ(small.size(), 95u);
  ASSERT_EQ(large.size(), 97u);
  for (std::size_t i = 1; i < large.size(); ++i) ASSERT_LT(large[i - 1].byte, large[i].byte);
  EXPECT_EQ(large[0].target, 3u);
  EXPECT_EQ(large[1].target, 7u);
  EXPECT_TRUE(expand_class_transitions({}, table).empty());
  EXPECT_THROW(expand_class_transitions({{5, 0}}, table), InternalStop);
}

// Bytes share a class exactly when every set holds both or neither; classes
// are numbered by their smallest byte. Sets of every shape: none, single
// bytes, ranges, random halves, a complement, enough singles to split all.
TEST(LexerCompile, ByteClassesAreTheMembershipPartitionNumberedBySmallestByte) {
  std::mt19937 rng(5);
  std::vector<std::vector<U8Set>> lists = {{}, {U8Set::all()}, {U8Set::of_byte(0)}, {U8Set::of_byte(255)},
                                           {U8Set::range('a', 'z'), U8Set::range('0', '9'), ~U8Set::range('0', 'z')}};
  std::vector<U8Set> singles;
  for (unsigned b = 0; b < 256; ++b) singles.push_back(U8Set::of_byte(static_cast<std::uint8_t>(255 - b)));
  lists.push_back(singles);
  for (int round = 0; round < 40; ++round) {
    std::vector<U8Set> sets;
    const int count = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < count; ++i) {
      U8Set s;
      const unsigned density = std::uniform_int_distribution<unsigned>(1, 255)(rng);
      for (unsigned b = 0; b < 256; ++b) {
        if (std::uniform_int_distribution<unsigned>(0, 255)(rng) < density) s.insert(static_cast<std::uint8_t>(b));
      }
      sets.push_back(s);
    }
    lists.push_back(sets);
  }
  for (const std::vector<U8Set>& sets : lists) {
    SCOPED_TRACE(sets.size());
    const ByteClassTable table = byte_classes(sets);
    const auto membership = [&](unsigned b) {
      std::vector<bool> in;
      for (const U8Set& s : sets) in.push_back(s.contains(static_cast<std::uint8_t>(b)));
      return in;
    };
    std::map<std::vector<bool>, std::uint32_t> number;
    std::vector<std::vector<std::uint8_t>> expected;
    for (unsigned b = 0; b < 256; ++b) {
      auto [it, fresh] = number.try_emplace(membership(b), static_cast<std::uint32_t>(expected.size()));
      if (fresh) expected.emplace_back();
      expected[it->second].push_back(static_cast<std::uint8_t>(b));
      ASSERT_EQ(table.class_of[b], it->second) << b;
    }
    EXPECT_EQ(table.classes, expected);
  }
}

}  // namespace
}  // namespace quarvel::automata::lexer
