// The per-lexer tables that a record's first mask builds: the classes of
// equal possible-future sets (the memo keys of viability answers, so two
// states share a class exactly when their sets are equal) and the chains
// read from runs of transitions, against a byte-by-byte reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "runtime/dynamic_mask/generation_context.hpp"
#include "support/lexer_exprs.hpp"

namespace quarvel::runtime::mask_generation {
namespace {

using automata::lexer::Expr;
using automata::lexer::GroupSet;

Constraint record_of(automata::lexer::DFA dfa) {
  const auto groups = dfa.group_count();
  Constraint record;
  record.tokenizer.emplace(std::move(dfa), groups);
  return record;
}

struct ClassCase {
  const char* name;
  std::uint64_t groups;
  std::vector<std::vector<std::uint32_t>> futures;  // per state
  std::vector<std::uint32_t> classes;
};

// Whether `a` and `b` put the same states together.
bool same_partition(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j)
      if ((a[i] == a[j]) != (b[i] == b[j])) return false;
  return true;
}

std::vector<std::uint32_t> classes_of(const FutureClasses& classes, const std::vector<automata::lexer::DfaState>& states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t q = 0; q < states.size(); ++q) out.push_back(classes.of(q, states));
  return out;
}

// The classes a state's own question gives (in any order, or from several
// threads at once) put together exactly the states of equal sets; asked in
// state order, they are numbered in order of first state.
TEST(LexerFutureClassesTest, EqualSetsShareAClassWhateverOrderTheStatesAreAskedIn) {
  const std::vector<ClassCase> cases = {
      {"runs and repeats apart", 8, {{0, 1}, {0, 1}, {2}, {0, 1}, {}, {2}, {}}, {0, 0, 1, 0, 2, 1, 2}},
      {"one count, other members", 8, {{1}, {2}, {1}, {2}, {2}}, {0, 1, 0, 1, 1}},
      // A universe past the word form: sets held as their ids.
      {"sparse sets", 10000, {{5, 9000}, {5, 9000}, {7}, {5, 9000}, {7}, {}, {5, 9001}}, {0, 0, 1, 0, 1, 2, 3}},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    automata::lexer::DFA dfa;
    dfa.group_id_to_u8set.resize(c.groups);
    for (const auto& ids : c.futures) {
      automata::lexer::DfaState st;
      st.finalizers = GroupSet(c.groups);
      st.possible_future = GroupSet::from_ids(c.groups, ids);
      dfa.states.push_back(std::move(st));
    }
    const Constraint record = record_of(std::move(dfa));
    const auto& states = record.tokenizer->dfa().states;
    EXPECT_EQ(classes_of(lexer_future_classes(record), states), c.classes);

    // Last state first, then the others again.
    const FutureClasses backwards(states.size());
    for (std::uint32_t q = static_cast<std::uint32_t>(states.size()); q-- > 0;) backwards.of(q, states);
    EXPECT_TRUE(same_partition(classes_of(backwards, states), c.classes));

    // Threads racing for the first questions, each from another state.
    const FutureClasses raced(states.size());
    std::vector<std::vector<std::uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < states.size(); ++k) {
          const auto q = static_cast<std::uint32_t>((k + t * 3) % states.size());
          seen[t].push_back(raced.of(q, states));
        }
      });
    for (std::thread& t : threads) t.join();
    const std::vector<std::uint32_t> settled = classes_of(raced, states);
    EXPECT_TRUE(same_partition(settled, c.classes));
    for (std::size_t t = 0; t < seen.size(); ++t)
      for (std::size_t k = 0; k < states.size(); ++k) EXPECT_EQ(seen[t][k], settled[(k + t * 3) % states.size()]);
  }
}

TEST(LexerChainsTest, RunsOfTransitionsGiveTheBytesOfAByteByByteReading) {
  using test_support::chars;
  using test_support::lit;
  using test_support::plus;
  // ";" to "C" runs across the first word boundary of a byte set; after
  // "m" one target takes bytes with gaps between them.
  const Expr body = plus(chars("abcdefghijklmnopqrstuvwxyz0123456789 _;<=>?@ABC"));
  std::vector<Expr> exprs = {Expr::seq({lit("\""), Expr::repeat(body, 0, std::nullopt), lit("\"")}),
                             lit("true"), plus(chars("0123456789")), Expr::seq({lit("k"), plus(chars("xyz"))}),
                             Expr::seq({lit("m"), plus(chars("acdegijk"))}),
                             // Positions of a bounded string: a chain of several steps.
                             Expr::seq({lit("'"), Expr::repeat(chars("pqrs"), 0, 6), lit("'")})};
  const auto groups = static_cast<std::uint32_t>(exprs.size());
  const Constraint record =
      record_of(automata::lexer::compile_plan(automata::lexer::GroupOpLowering{std::move(exprs), std::nullopt, {}, {}, groups}));
  const auto& states = record.tokenizer->dfa().states;
  // States read last first, then from the first: a state's entry does not
  // depend on which were read before it.
  const LexerChains& chains = lexer_chains(record);
  for (std::uint32_t s = static_cast<std::uint32_t>(states.size()); s-- > 0;) chains.stride_next(s, states);
  const FutureClasses& classes = lexer_future_classes(record);
  ASSERT_EQ(chains.size(), states.size());
  std::vector<std::uint32_t> own_next(states.size());
  std::vector<ds::ByteSet256> own_bytes(states.size());
  bool some_run = false;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    SCOPED_TRACE(s);
    std::map<std::uint32_t, std::uint32_t> counts;
    for (const auto& t : states[s].transitions) ++counts[t.target];
    std::uint32_t best = UINT32_MAX, best_count = 0, own = UINT32_MAX, own_count = 0;
    for (const auto& [target, count] : counts) {  // ascending: the lowest wins a tie
      if (count > best_count) best = target, best_count = count;
      if (classes.of(target, states) == classes.of(s, states) && count > own_count) own = target, own_count = count;
    }
    some_run = some_run || best_count > 2;
    ds::ByteSet256 loops{}, bytes{}, stride{};
    for (const auto& t : states[s].transitions) {
      if (t.target == s) ds::byte_set_insert(loops, t.byte);
      if (t.target == own) ds::byte_set_insert(bytes, t.byte);
      if (t.target == best) ds::byte_set_insert(stride, t.byte);
    }
    EXPECT_EQ(chains.loops(s, states), loops);
    EXPECT_EQ(chains.bytes(s, states), bytes);
    EXPECT_EQ(chains.stride_bytes(s, states), stride);
    EXPECT_EQ(chains.stride_next(s, states), best);
    own_next[s] = own;
    own_bytes[s] = bytes;
  }
  EXPECT_TRUE(some_run);

  // Steps settled over every state in order against the shared steps asked
  // from several threads at once, each from another state.
  std::vector<std::uint32_t> steps(states.size(), CHAIN_UNSET), path;
  std::vector<std::uint8_t> on_path(states.size(), 0);
  for (std::uint32_t s = 0; s < states.size(); ++s)
    settle_chain_steps(s, steps, on_path, path, [&](std::uint32_t q) { return own_next[q]; },
                       [&](std::uint32_t a, std::uint32_t b) { return bytes_within(own_bytes[a], own_bytes[b]); });
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](std::uint32_t k) { return k > 2 && k != UINT32_MAX; }));
  const LexerChains raced(states.size(), record.caches.future_classes->value);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint32_t>> seen(4, std::vector<std::uint32_t>(states.size()));
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      LexerChains::Scratch scratch;
      for (std::size_t k = states.size(); k-- > 0;) {
        const auto q = static_cast<std::uint32_t>((k + t * 5) % states.size());
        seen[t][q] = raced.steps(q, states, scratch);
      }
    });
  for (std::thread& t : threads) t.join();
  for (const auto& each : seen) EXPECT_EQ(each, steps);
}

}  // namespace
}  // namespace quarvel::runtime::mask_generation
