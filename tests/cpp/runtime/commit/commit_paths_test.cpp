// The commit fast paths against the general road: every text of the corpora
// (whole, split at every point, byte by byte, and longer texts in chunks)
// committed by the reference road and by the fast paths, with the table
// advance and with template advances (validated against the table), must
// give the same outcome and the same stacks after every commit.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/glr/parser/parser_table.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/commit/end_match_path.hpp"
#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/single_state_paths.hpp"
#include "runtime/commit/stack_shift.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "runtime/commit/template_advance/commit_template.hpp"
#include "runtime/state.hpp"
#include "commit_test_support.hpp"

namespace quarvel::runtime::commit {
namespace {

using namespace testing;
using compiler::glr::Action;

// The same language with every Shift written as stack shifts: one shift for
// odd targets, the same shift twice for even ones.
void shifts_as_stack_shifts(compiler::glr::GLRTable& table) {
  std::vector<std::uint32_t> states(table.action_rows.size());
  for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s;
  table.action_rows = compiler::glr::remapped_sparse_rows(table, states, [](const Action& a) {
    const auto* shift = std::get_if<Action::Shift>(&a.kind);
    if (!shift) return a;
    const compiler::glr::StackShift one{shift->replace ? 1u : 0u, {shift->target}};
    if (shift->target % 2) return Action{Action::StackShifts{{one}}};
    return Action{Action::StackShifts{{one, one}}};
  });
}

struct Road {
  const char* name;
  CommitRoad road;
};

const std::vector<Road>& fast_roads() {
  static const std::vector<Road> roads = {
      {"fast paths, table advance", CommitRoad{true, AdvanceRoute{false, false}}},
      {"fast paths, template advance", CommitRoad{true, AdvanceRoute{true, true}}},
      {"general road, template advance", CommitRoad{false, AdvanceRoute{true, true}}},
  };
  return roads;
}

bool commit_on(const Constraint& record, RuntimeState& state, const std::string& part, const CommitRoad& road) {
  const bool ok = commit_ok(commit_bytes_core_on(record, state.stacks, part, state, road));
  if (!ok) state.stacks.clear();
  return ok;
}

// False (with a failure reported) at the first disagreement.
bool same_commits(const Constraint& record, const std::vector<std::string>& parts, const std::string& label) {
  auto reference = new_dynamic_runtime_state(record);
  std::vector<std::unique_ptr<RuntimeState>> states;
  for (std::size_t i = 0; i < fast_roads().size(); ++i) states.push_back(new_dynamic_runtime_state(record));
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const bool expected = commit_on(record, *reference, parts[p], reference_commit_road());
    for (std::size_t i = 0; i < states.size(); ++i) {
      const bool ok = commit_on(record, *states[i], parts[p], fast_roads()[i].road);
      if (ok != expected || !stacks_maps_equal(states[i]->stacks, reference->stacks)) {
        ADD_FAILURE() << label << ": " << fast_roads()[i].name << " differs after part " << p << " ('" << parts[p]
                      << "') of " << parts.size() << ": ok " << ok << " vs " << expected;
        return false;
      }
      // The bucket path's positions, the state's own, hold no stack past a
      // commit.
      for (const StackEntries& position : states[i]->bucket_entries) {
        if (!position.empty()) {
          ADD_FAILURE() << label << ": " << fast_roads()[i].name << " keeps bucket entries after part " << p;
          return false;
        }
      }
    }
  }
  return true;
}

std::vector<std::vector<std::string>> splits_of(const std::string& text, std::size_t max_chunk) {
  std::vector<std::vector<std::string>> out{{text}};
  for (std::size_t k = 1; k < text.size(); ++k) out.push_back({text.substr(0, k), text.substr(k)});
  for (std::size_t chunk = 1; chunk <= max_chunk && chunk < text.size(); ++chunk) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < text.size(); i += chunk) parts.push_back(text.substr(i, chunk));
    out.push_back(std::move(parts));
  }
  return out;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases = corpus();
  for (Case& c : path_corpus()) cases.push_back(std::move(c));
  return cases;
}

TEST(CommitFastPathTest, EveryShortTextGivesTheReferenceStacks) {
  for (const Case& c : all_cases()) {
    const std::string alphabet = alphabet_of(c);
    const std::size_t max_len = alphabet.size() > 6 ? 3 : alphabet.size() > 4 ? 4 : 5;
    std::vector<std::string> texts;
    all_texts(alphabet, max_len, texts);
    for (std::uint8_t mode : {0, 2}) {
      for (bool effects : {false, true}) {
        if (effects && mode != 0) continue;
        auto f = build(c, mode);
        if (effects) shifts_as_stack_shifts(f->record.table);
        add_shift_templates(f->record);
        const std::string label = std::string(c.name) + " mode " + std::to_string(mode) + (effects ? " stack shifts" : "");
        for (const std::string& text : texts)
          for (const auto& parts : splits_of(text, 1))
            if (!same_commits(f->record, parts, label + " '" + text + "'")) return;
      }
    }
  }
}

TEST(CommitFastPathTest, LongerTextsInChunksGiveTheReferenceStacks) {
  const std::vector<std::string> json = {
      "{\"x\":[1,11,[]],\"\":{}}", "[ 1 , [ [ ] ] , \"x\" ]", "{  \"x\" :  111 ,\"\":[\"\",{}]}", "[1,1,1,1,1,1,1,1]",
      "[[[[[[1]]]]]]", "{\"x\":{\"x\":{\"x\":1}}}  ", "[1 11 1]", "[1,]",
      // Commits that stay inside one string, part after part.
      "[\"xxxxxx\",\"xx\"]"};
  const std::vector<std::string> sums = {"x+x+(x+(x))", "((((x))))+x", "x+(x+x)+((x)", "x++x"};
  const std::vector<Case> cases = path_corpus();
  for (std::uint8_t mode : {0, 2}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto f = build(cases[i], mode);
      add_shift_templates(f->record);
      for (const std::string& text : i == 0 ? json : sums)
        for (const auto& parts : splits_of(text, 5))
          if (!same_commits(f->record, parts, std::string(cases[i].name) + " '" + text + "'")) return;
    }
  }
}

// A lexer stepped by state sets leaves several live tokenizer states inside
// lexemes that two terminals share; the end-match path settles such commits
// for any number of entries.
TEST(CommitFastPathTest, DispatchLexerGivesTheReferenceStacks) {
  const std::vector<std::string> json = {"{\"x\":[1,11,[]],\"\":{}}", "[ 1 , [ [ ] ] , \"x\" ]", "[1 11 1]", "[1,]"};
  for (const Case& c : all_cases()) {
    auto f = build(c, 2, true);
    ASSERT_TRUE(record_has_epsilon_states(f->record)) << c.name;
    add_shift_templates(f->record);
    std::vector<std::string> texts;
    all_texts(alphabet_of(c), alphabet_of(c).size() > 6 ? 3 : 4, texts);
    if (std::string(c.name) == "json-like") texts.insert(texts.end(), json.begin(), json.end());
    for (const std::string& text : texts)
      for (const auto& parts : splits_of(text, 3))
        if (!same_commits(f->record, parts, std::string(c.name) + " dispatch '" + text + "'")) return;
  }
}

// Ten terminals of one partition each, every lexeme "k" and a letter: after
// a "k" the set-stepping scan is alive in ten states, enough for the commit
// to ask about its open lexemes in bulk. Some terminals come through
// reductions, some only after others.
Case many_open_lexemes_case() {
  return {"many open lexemes",
          {{"ka"}, {"kb"}, {"kc"}, {"kd"}, {"ke"}, {"kf"}, {"kg"}, {"kh"}, {"ki"}, {"kj"}},
          {"S -> X", "X -> a", "X -> b c", "S -> d S", "S -> e e", "S -> X f", "X -> g h i"},
          " "};
}

// The stacks of every parse that the lexemes of up to two letters reach.
std::vector<LeveledGss> stacks_after_short_texts(const Constraint& record) {
  std::vector<LeveledGss> stacks;
  std::vector<std::string> texts;
  all_texts("abcdefghij", 2, texts);
  for (const std::string& letters : texts) {
    std::string text;
    for (char ch : letters) text += std::string("k") + ch;
    auto state = new_dynamic_runtime_state(record);
    if (!commit_on(record, *state, text.empty() ? " " : text, reference_commit_road())) continue;
    for (const auto& [s, g] : state->stacks) stacks.push_back(g);
  }
  return stacks;
}

// The open lexemes of `list` that live on `g`, asked as a commit asks them
// (in bulk where the list is long, with `scratch`) and one by one.
struct ViableBothWays {
  std::vector<std::uint32_t> asked, single;
};
ViableBothWays viable_both_ways(const Constraint& record, const LeveledGss& g, std::span<const std::uint32_t> list,
                                OpenLexemeScratch& scratch) {
  ViableBothWays out;
  for_each_viable_open_lexeme(record, g, list, &scratch, [&](std::uint32_t q) { out.asked.push_back(q); });
  for (std::uint32_t q : list)
    if (final_state_viable(record, g, q)) out.single.push_back(q);
  return out;
}

// Oracle: asked in bulk, the open lexemes that live are exactly those that
// the one-by-one question keeps, on every stack the short texts reach; with
// the record's briefs of its lexer states and, as a record built without
// them has it, with each state's set read.
TEST(OpenLexemeTest, BulkAnswersAreTheOneByOneAnswers) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  ASSERT_TRUE(compiler::glr::advance_needs_exact_check(record.table));
  const ScanResult open = scan_bytes(record, "k", 0);
  ASSERT_GE(open.final_states.size(), OPEN_LEXEME_BULK_STATES);
  ASSERT_EQ(record.tokenizer_future_briefs.states.size(), record.tokenizer->dfa().state_count());
  std::vector<std::string> texts;
  all_texts("abcdefghij", 2, texts);
  for (const bool briefed : {true, false}) {
    SCOPED_TRACE(briefed ? "briefs" : "sets read");
    if (!briefed) f->record.tokenizer_future_briefs = LexerFutureBriefs{};
    OpenLexemeScratch scratch;
    std::size_t checked = 0, kept = 0;
    for (const std::string& letters : texts) {
      std::string text;
      for (char ch : letters) text += std::string("k") + ch;
      auto state = new_dynamic_runtime_state(record);
      if (!commit_on(record, *state, text.empty() ? " " : text, reference_commit_road())) continue;
      for (const auto& [s, g] : state->stacks) {
        const ViableBothWays v = viable_both_ways(record, g, final_states_of(open), scratch);
        EXPECT_EQ(v.asked, v.single) << "after '" << text << "'";
        ++checked;
        kept += v.single.size();
      }
    }
    EXPECT_GT(checked, 10u);
    EXPECT_GT(kept, 0u);
  }
}

// Oracle for the answers kept per stack: stacks asked in turn, more of them
// than the answers kept, about all open states (in bulk) and about small
// windows of them (answered from what the bulk question found, where that
// covers them), give the one-by-one answers.
TEST(OpenLexemeTest, AnswersKeptPerStackAreTheOneByOneAnswers) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  const ScanResult open = scan_bytes(record, "k", 0);
  const std::vector<LeveledGss> stacks = stacks_after_short_texts(record);
  ASSERT_GT(stacks.size(), OpenLexemeScratch::ANSWERED_STACKS + 1);
  const std::span<const std::uint32_t> finals = final_states_of(open);
  std::vector<std::span<const std::uint32_t>> windows;
  ASSERT_GT(finals.size(), OPEN_LEXEME_BULK_STATES);
  // The first bulk question leaves some states unasked, which the windows
  // after it must not answer from what it found.
  for (const std::size_t width : {OPEN_LEXEME_BULK_STATES, std::size_t{1}, std::size_t{3}, finals.size()})
    for (std::size_t from = 0; from + width <= finals.size(); from += width) windows.push_back(finals.subspan(from, width));
  OpenLexemeScratch scratch;
  std::size_t asked = 0, kept = 0;
  auto check = [&](const LeveledGss& g, std::span<const std::uint32_t> window, const char* order) {
    const ViableBothWays v = viable_both_ways(record, g, window, scratch);
    EXPECT_EQ(v.asked, v.single) << order << ": window from state " << window.front() << ", " << window.size() << " states";
    ++asked;
    kept += v.single.size();
  };
  // One stack through every window (the small windows after the bulk
  // question about it), then every stack per window (the kept answers
  // pass from stack to stack).
  for (int round = 0; round < 2; ++round)
    for (const LeveledGss& g : stacks)
      for (const auto& window : windows) check(g, window, "stack by stack");
  for (const auto& window : windows)
    for (int round = 0; round < 2; ++round)
      for (const LeveledGss& g : stacks) check(g, window, "window by window");
  EXPECT_GT(asked, 100u);
  EXPECT_GT(kept, 0u);
}

// Oracle for the futures kept of earlier state lists: more lists than are
// kept (each the open states less one, so each is asked in bulk), asked in
// turn forward, backward and in a stride over every stack, give the
// one-by-one answers, whichever list's futures were kept or built again.
TEST(OpenLexemeTest, EarlierKeptFuturesAreTheOneByOneAnswers) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  const ScanResult open = scan_bytes(record, "k", 0);
  const std::vector<LeveledGss> stacks = stacks_after_short_texts(record);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t left_out = 0; left_out < open.final_states.size(); ++left_out) {
    std::vector<std::uint32_t> list;
    for (std::size_t i = 0; i < open.final_states.size(); ++i)
      if (i != left_out) list.push_back(open.final_states[i]);
    lists.push_back(std::move(list));
  }
  ASSERT_GE(lists.front().size(), OPEN_LEXEME_BULK_STATES);
  ASSERT_GT(lists.size(), OpenLexemeScratch::EARLIER_FUTURES + 1);
  std::vector<std::size_t> forward(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) forward[i] = i;
  const std::vector<std::vector<std::size_t>> orders = {
      forward, {forward.rbegin(), forward.rend()}, {0, 1, 0, 2, 1, 3, 0, 4, 2, 5, 3, 0, 6, 7, 1}};
  OpenLexemeScratch scratch;
  std::size_t asked = 0, kept = 0;
  for (const auto& order_of_lists : orders) {
    for (int round = 0; round < 2; ++round) {
      for (const LeveledGss& g : stacks) {
        for (std::size_t l : order_of_lists) {
          if (l >= lists.size()) continue;
          const ViableBothWays v = viable_both_ways(record, g, lists[l], scratch);
          EXPECT_EQ(v.asked, v.single) << "list " << l << ", round " << round;
          ++asked;
          kept += v.single.size();
        }
      }
    }
  }
  EXPECT_GT(asked, 100u);
  EXPECT_GT(kept, 0u);
}

// The kept futures trade rooms as lists come and go: lists of growing
// length asked in bulk, shortest first, more of them than are kept, then in
// other orders, find every room already large enough, so no vector of the
// ring moves once each room has been used (a commit after warm-up then
// allocates nothing), and the answers stay the one-by-one ones.
TEST(OpenLexemeTest, KeptFuturesRoomsNeverGrowAfterFirstUse) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  const ScanResult open = scan_bytes(record, "k", 0);
  const std::vector<LeveledGss> stacks = stacks_after_short_texts(record);
  ASSERT_FALSE(stacks.empty());
  const LeveledGss& g = stacks.front();
  // The open states less two, less one, and all: ascending length.
  const std::vector<std::uint32_t>& all = open.final_states;
  auto all_but = [&](std::size_t i, std::size_t j) {
    std::vector<std::uint32_t> list;
    for (std::size_t k = 0; k < all.size(); ++k)
      if (k != i && k != j) list.push_back(all[k]);
    return list;
  };
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) lists.push_back(all_but(i, j));
  for (std::size_t i = 0; i < all.size(); ++i) lists.push_back(all_but(i, i));
  lists.push_back(all);
  ASSERT_GE(lists.front().size(), OPEN_LEXEME_BULK_STATES);
  ASSERT_LT(lists.front().size(), lists.back().size());
  ASSERT_GT(lists.size(), OpenLexemeScratch::EARLIER_FUTURES + 1);
  OpenLexemeScratch scratch;
  auto ask = [&](const std::vector<std::uint32_t>& list) {
    const ViableBothWays v = viable_both_ways(record, g, list, scratch);
    EXPECT_EQ(v.asked, v.single) << list.size() << " states";
  };
  auto rooms = [&] {
    std::multiset<const void*> out;
    auto add = [&](const OpenLexemeFutures& k) {
      out.insert(k.finals.data());
      out.insert(k.word_index.data());
      out.insert(k.word.data());
      out.insert(k.futures.words.data());
    };
    add(scratch.last_futures);
    for (const OpenLexemeFutures& k : scratch.earlier_futures) add(k);
    return out;
  };
  for (const auto& list : lists) ask(list);
  const auto warm = rooms();
  ASSERT_EQ(warm.count(nullptr), 0u);
  for (const bool backward : {false, true})
    for (std::size_t i = 0; i < lists.size(); ++i) {
      ask(lists[backward ? lists.size() - 1 - i : (i * 5) % lists.size()]);
      EXPECT_EQ(rooms(), warm) << (backward ? "backward" : "stride") << ", question " << i;
    }
}

// The open states' futures kept from one bulk question to the next belong
// to one lexer: asked in turn with one scratch about the same state numbers
// on two records whose lexers give those states other futures (one more
// terminal first shifts every terminal id), each gets the one-by-one
// answers.
TEST(OpenLexemeTest, KeptFuturesDoNotPassBetweenLexers) {
  Case shifted = many_open_lexemes_case();
  shifted.lexemes.insert(shifted.lexemes.begin(), {"z"});
  auto a = build(many_open_lexemes_case(), 2, true);
  auto b = build(shifted, 2, true);
  const ScanResult open_a = scan_bytes(a->record, "k", 0);
  ASSERT_GE(open_a.final_states.size(), OPEN_LEXEME_BULK_STATES);
  ASSERT_LT(open_a.final_states.back(), b->record.tokenizer->dfa().state_count());
  const auto& states_a = a->record.tokenizer->dfa().states;
  const auto& states_b = b->record.tokenizer->dfa().states;
  ASSERT_TRUE(std::any_of(open_a.final_states.begin(), open_a.final_states.end(), [&](std::uint32_t q) {
    return !(states_a[q].possible_future == states_b[q].possible_future);
  }));
  std::vector<std::pair<const Constraint*, LeveledGss>> stacks;
  for (const Fixture* f : {a.get(), b.get()}) {
    for (const char* text : {" ", "ka", "kb", "kd", "ke", "kg", "z", "zka", "kazkb"}) {
      auto state = new_dynamic_runtime_state(f->record);
      if (!commit_on(f->record, *state, text, reference_commit_road())) continue;
      for (const auto& [s, g] : state->stacks) stacks.emplace_back(&f->record, g);
    }
  }
  OpenLexemeScratch scratch;
  std::size_t kept = 0, dropped = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < stacks.size(); ++i) {
      // Records in turn: a stack of the one, then a stack of the other.
      const auto& [record, g] = stacks[(i % 2 == 0 ? i / 2 : stacks.size() - 1 - i / 2)];
      const std::span<const std::uint32_t> finals = final_states_of(open_a);
      std::vector<std::uint32_t> bulk, single;
      for_each_viable_open_lexeme(*record, g, finals, &scratch, [&](std::uint32_t q) { bulk.push_back(q); });
      for (std::uint32_t q : finals)
        if (final_state_viable(*record, g, q)) single.push_back(q);
      EXPECT_EQ(bulk, single) << "stack " << i << ", round " << round;
      kept += single.size();
      dropped += finals.size() - single.size();
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(dropped, 0u);
}

// Oracle for the answer the alive open lexeme keeps: one record asked about
// every open state over one stack (the futures differ state by state, and
// a state asked twice in a row must take its own answer), forward,
// backward and again, then over the next stack (whose answer must not come
// from the last one), gives the one-by-one answers.
TEST(OpenLexemeTest, AliveAnswersAreTheOneByOneAnswers) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  const ScanResult open = scan_bytes(record, "k", 0);
  const std::vector<LeveledGss> stacks = stacks_after_short_texts(record);
  ASSERT_GT(stacks.size(), 2u);
  std::vector<std::uint32_t> order(open.final_states.begin(), open.final_states.end());
  for (auto q = open.final_states.rbegin(); q != open.final_states.rend(); ++q) order.push_back(*q);
  order.insert(order.end(), open.final_states.begin(), open.final_states.end());
  AliveOpenLexeme alive;
  std::size_t kept = 0, dropped = 0, named = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < stacks.size(); ++i) {
      for (std::uint32_t q : order) {
        const bool expected = final_state_viable(record, stacks[i], q);
        EXPECT_EQ(open_lexeme_alive(record, stacks[i], q, alive, nullptr), expected)
            << "stack " << i << ", state " << q << ", round " << round;
        ++(expected ? kept : dropped);
        // Later states over this stack may be answered by the terminal named.
        if (alive.advancing) ++named;
      }
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(named, 0u);
}

// Oracle for the answers a commit leaves behind: after every commit of
// texts over lexemes open in many states (whole, split anywhere, byte by
// byte), each kept answer names a stack that the parse holds, and for every
// terminal it was asked about it says what the parser says about that
// stack and terminal alone.
TEST(OpenLexemeTest, AnswersLeftByACommitAreTheParsersAboutTheParse) {
  auto f = build(many_open_lexemes_case(), 2, true);
  const Constraint& record = f->record;
  std::vector<std::string> texts;
  all_texts("kabcdefghij ", 3, texts);
  std::size_t checked = 0, advancing = 0;
  for (const std::string& text : texts) {
    for (const auto& parts : splits_of(text, 1)) {
      auto state = new_dynamic_runtime_state(record);
      for (const std::string& part : parts) {
        if (!commit_on(record, *state, part, process_commit_road())) break;
        for (const OpenLexemeAnswers& a : state->open_lexemes.answers) {
          if (a.stack.get() == nullptr) continue;
          EXPECT_TRUE(std::any_of(state->stacks.begin(), state->stacks.end(),
                                  [&](const auto& entry) { return entry.second.get() == a.stack.get(); }))
              << "'" << text << "': an answer outlives its stack in the parse";
          for (std::uint32_t t = 0; t < a.asked.len; ++t) {
            if (!a.asked.contains(t)) continue;
            const bool expected = compiler::glr::may_advance_on_terminal(record.table, a.stack, t);
            EXPECT_EQ(a.advance.contains(t), expected) << "'" << text << "', terminal " << t;
            ++checked;
            advancing += expected;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(advancing, 0u);
  EXPECT_LT(advancing, checked);
}

// A stack per tokenizer state, each its own graph, so that a value that
// lands under another key shows.
LeveledGss stack_named(std::uint32_t key) { return ds::gss::gss_from_stacks({{{0, key + 1}, {}}}); }

ParserStacks stacks_with(const std::vector<std::uint32_t>& keys) {
  ParserStacks stacks;
  for (std::uint32_t k : keys) stacks.emplace(k, stack_named(k));
  return stacks;
}

// The parse after a replace is the entries, key for key and stack for
// stack, whether the states stay, change, grow or shrink; a parse that
// keeps its entries inline and one that has outgrown them end alike.
TEST(CommitStacksTest, ReplaceGivesTheEntries) {
  const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> cases = {
      {{1, 2, 3}, {1, 2, 3}},
      {{5}, {7}},
      {{1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 9}},
      {{1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{1, 2, 3}, {10, 11, 12, 13, 14}},
      {{10, 11, 12, 13, 14}, {1, 2}},
      {{}, {1, 2}},
      {{1, 2, 3, 4}, {0, 4, 8}},
      {{3, 4}, {1, 2, 3, 4, 5, 6}},
      {{1, 3, 5, 7, 9}, {2, 3, 4, 5, 6, 7, 8}},
      {{1, 2}, {}},
  };
  for (const auto& [before, after] : cases) {
    ParserStacks stacks = stacks_with(before);
    StackEntries entries;
    std::vector<LeveledGss> expected;
    for (std::uint32_t k : after) {
      expected.push_back(stack_named(k));
      entries.emplace_back(k, expected.back());
    }
    replace_stacks(stacks, entries);
    const std::string label = "replace " + std::to_string(before.size()) + " -> " + std::to_string(after.size()) +
                              " states";
    ASSERT_EQ(stacks.size(), after.size()) << label;
    std::size_t i = 0;
    for (const auto& [k, g] : stacks) {
      EXPECT_EQ(k, after[i]) << label;
      EXPECT_EQ(g.get(), expected[i].get()) << label << " at state " << k;
      ++i;
    }
  }
}

// The parse's array answers as a map by tokenizer state would: entries made
// in any order come out ascending, a key made twice keeps its first stack,
// and dropping entries keeps the order of the rest.
TEST(CommitStacksTest, ParseEntriesStayOrderedByState) {
  struct Case {
    std::vector<std::uint32_t> made;    // in this order, repeats allowed
    std::vector<std::uint32_t> dropped;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, {}},
      {{9, 0, 9, 4, 0}, {4}},
      {{5, 6, 7, 8, 1, 2, 3, 4}, {1, 3, 5, 7}},
      {{2}, {2}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    ParserStacks stacks;
    std::map<std::uint32_t, LeveledGss> reference;
    for (std::uint32_t k : c.made) {
      const LeveledGss g = ds::gss::gss_from_stacks({{{0, k + 1, static_cast<std::uint32_t>(reference.size())}, {}}});
      const bool fresh = reference.try_emplace(k, g).second;
      EXPECT_EQ(stacks.try_emplace(k, g).second, fresh) << "key " << k;
    }
    const auto dropped = [&](std::uint32_t k) { return std::count(c.dropped.begin(), c.dropped.end(), k) != 0; };
    stacks.keep_if([&](std::uint32_t k) { return !dropped(k); });
    for (std::uint32_t k : c.dropped) reference.erase(k);
    ASSERT_EQ(stacks.size(), reference.size());
    auto want = reference.begin();
    for (const auto& [k, g] : stacks) {
      EXPECT_EQ(k, want->first);
      EXPECT_EQ(g.get(), want->second.get()) << "key " << k;
      EXPECT_NE(stacks.find(k), stacks.end());
      ++want;
    }
    for (std::uint32_t k : c.dropped) EXPECT_EQ(stacks.find(k), stacks.end()) << "key " << k;
  }
}

TEST(CommitFastPathTest, ManyOpenLexemesGiveTheReferenceStacks) {
  const Case c = many_open_lexemes_case();
  auto f = build(c, 2, true);
  std::vector<std::string> texts;
  all_texts("kabcdefghij ", 3, texts);
  for (const std::string& text : texts)
    for (const auto& parts : splits_of(text, 1))
      if (!same_commits(f->record, parts, std::string(c.name) + " '" + text + "'")) return;
}

// Long texts (past the point where one sweep replaces the per-position
// scans) whose lexemes can split anywhere, whole and cut at a few points.
TEST(CommitFastPathTest, LongTextsSplitAnywhereGiveTheReferenceStacks) {
  const std::vector<std::pair<Case, std::vector<std::string>>> rows = {
      {{"one run", {{"a+"}}, {"S -> a", "S -> S a"}, std::nullopt},
       {std::string(120, 'a'), std::string(119, 'a') + "b"}},
      {{"open lexeme some stacks finish", {{"a+"}, {"aab"}, {"b"}}, {"S -> T", "S -> S T", "T -> a", "T -> a b", "T -> c"},
        std::nullopt},
       {std::string(100, 'a'), std::string(100, 'a') + "b", std::string(60, 'a') + "b" + std::string(40, 'a')}},
      {{"runs with ignore", {{"a+"}, {"ab"}}, {"S -> a", "S -> S a", "S -> S b"}, " +"},
       {"a a  aab a" + std::string(60, 'a') + "  ab" + std::string(30, ' '), std::string(80, ' ') + "a"}},
      {path_corpus()[0],
       {"[" + std::string(70, '1') + " , 11 ,[ ] ]", "{\"x\":[1, 1,  1,   1,    1,     1,      1,       1, 11]}  "}},
      {corpus()[0], {"[x,xy,[x , xy],[[x]],x,xy,x,[xy,xy,x],[],x,[x,x],xy,x,x,x,[[[x]]],xy]"}},
  };
  for (const auto& [c, texts] : rows) {
    for (std::uint8_t mode : {0, 2}) {
      auto f = build(c, mode);
      add_shift_templates(f->record);
      for (const std::string& text : texts)
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, text.size() / 2})
          if (!same_commits(f->record, cut ? std::vector<std::string>{text.substr(0, cut), text.substr(cut)}
                                           : std::vector<std::string>{text},
                            std::string(c.name) + " '" + text + "' cut " + std::to_string(cut)))
            return;
    }
  }
}

// The paths must actually settle the common commits, not only agree.
TEST(CommitFastPathTest, SingleEntryPathsSettleUnambiguousCommits) {
  auto f = build(path_corpus()[0], 0);
  const Constraint& record = f->record;
  const AdvanceRoute table_route{false, false};
  struct Row {
    const char* prefix;
    const char* bytes;
    PathResult fast;
    WalkOutcome::Kind walk;
    std::size_t consumed;
    bool end_match;  // the end-match rule decides
  };
  using K = WalkOutcome::Kind;
  const std::vector<Row> rows = {
      {"", "[", PathResult::Succeeded, K::Done, 1, true},
      {"[", "]", PathResult::Succeeded, K::Done, 1, true},
      {"", "{\"x\":", PathResult::Declined, K::Done, 5, false},
      {"[", "\"x\",[", PathResult::Declined, K::Done, 5, false},
      {"[", "1", PathResult::Succeeded, K::NotApplicable, 0, true},  // the number may go on: both kept
      {"[", "1,1", PathResult::Declined, K::Partial, 2, false},
      {"[", "  ", PathResult::Declined, K::NotApplicable, 0, false},  // two lexings of the spaces
      {"[", "]]", PathResult::Declined, K::Partial, 1, false},  // the second "]" is not viable
      {"[\"", "x", PathResult::Declined, K::NotApplicable, 0, true},  // inside the string lexeme
  };
  std::size_t carried_hand_backs = 0;
  for (const Row& r : rows) {
    auto state = new_dynamic_runtime_state(record);
    ASSERT_TRUE(commit_ok(commit_bytes_core_on(record, state->stacks, r.prefix, *state, reference_commit_road())));
    ASSERT_EQ(state->stacks.size(), 1u) << r.prefix;
    const std::string bytes = r.bytes;
    const auto [s, gss] = *state->stacks.begin();
    ScanResult scan;
    fast_path_scan_matches(record, bytes, s, scan);
    ParserStacks copy = state->stacks;
    EXPECT_EQ(fast_path_commit_matches(record, copy, bytes.size(), s, scan, table_route), r.fast) << r.bytes;
    const WalkOutcome walk = commit_token_walk(record, gss, s, bytes, scan, table_route, state->walk_stack);
    EXPECT_EQ(walk.kind, r.walk) << r.bytes;
    EXPECT_EQ(walk.consumed, r.consumed) << r.bytes;
    // A walk that hands the commit back before its first step leaves no node
    // of the parse in the reused carried stack.
    if (walk.kind == K::NotApplicable) {
      EXPECT_FALSE(state->walk_stack.floor) << r.bytes;
      carried_hand_backs += ds::gss::is_interface_over_segment(gss);
    }
    StackEntries entries;
    EXPECT_EQ(end_match_entry(record, s, gss, scan, bytes.size(), table_route, entries), r.end_match) << r.bytes;
  }
  EXPECT_GT(carried_hand_backs, 0u) << "no hand-back went through a carried stack";
}

// Random token sequences (special tokens among them, one in place of a byte
// token) committed token by token on every road.
TEST(CommitFastPathTest, RandomTokenSequencesGiveTheReferenceStacks) {
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"x\"", "1", "11", " ", "  ", "\"",
                                           "x\"", ":[", "},{", "1,", "\"\":", "[1", "1]", ", \"", "x", ""};
  for (std::uint8_t mode : {0, 2}) {
    auto f = build(path_corpus()[0], mode);
    add_shift_templates(f->record);
    auto bytes = std::make_shared<TokenBytes>();
    for (std::uint32_t i = 0; i < pieces.size(); ++i) (*bytes)[i] = pieces[i];
    // A special token has no bytes in a record.
    bytes->erase(2);
    f->record.token_bytes = bytes;
    // 100: the number terminal alone; 2: the "[" terminal alone.
    f->record.special_token_terminals = {{7, 100}, {2, 2}};
    std::uint64_t seed = 0x9E3779B97F4A7C15ull + mode;
    auto next = [&](std::uint64_t bound) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed % bound;
    };
    for (int run = 0; run < 3000; ++run) {
      auto reference = new_dynamic_runtime_state(f->record);
      std::vector<std::unique_ptr<RuntimeState>> states;
      for (std::size_t i = 0; i < fast_roads().size(); ++i) states.push_back(new_dynamic_runtime_state(f->record));
      std::string trail;
      for (int step = 0; step < 10 && !reference->stacks.empty(); ++step) {
        const std::uint64_t pick = next(pieces.size() + 1);
        const std::uint32_t id = pick == pieces.size() ? 100 : static_cast<std::uint32_t>(pick);
        trail += "<" + std::to_string(id) + ">";
        const bool expected =
            commit_ok(commit_token_core_on(f->record, reference->stacks, *reference, id, reference_commit_road()));
        for (std::size_t i = 0; i < states.size(); ++i) {
          const bool ok = commit_ok(commit_token_core_on(f->record, states[i]->stacks, *states[i], id, fast_roads()[i].road));
          if (ok != expected || !stacks_maps_equal(states[i]->stacks, reference->stacks)) {
            ADD_FAILURE() << "mode " << int(mode) << " tokens " << trail << ": " << fast_roads()[i].name << " differs";
            return;
          }
        }
      }
    }
  }
}

// Every handled stack-shift application equals the table advance, on the
// stacks that random terminal walks reach; the kinds handled are counted so
// that the property is not vacuous.
TEST(StackShiftTest, HandledApplicationsEqualTheTableAdvance) {
  std::size_t handled = 0, reductions = 0, effects = 0;
  for (const Case& c : all_cases()) {
    for (std::uint8_t mode : {0, 1}) {
      auto f = build(c, 0);
      if (mode == 1) shifts_as_stack_shifts(f->record.table);
      const auto& table = f->record.table;
      std::uint64_t seed = 88172645463325252ull;
      auto next = [&](std::uint64_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % bound;
      };
      for (int walk = 0; walk < 200; ++walk) {
        LeveledGss g = ds::gss::initial_parser_gss();
        for (int step = 0; step < 12 && !ds::gss::gss_is_empty(g); ++step) {
          for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
            const auto q = ds::gss::linear_top_value(g);
            const Action* a = q ? compiler::glr::state_action(table, *q, t) : nullptr;
            if (!a) continue;
            const std::optional<LeveledGss> r = apply_stack_shift(table, g, *q, t, *a);
            if (!r) continue;
            ++handled;
            if (std::holds_alternative<Action::Reduce>(a->kind)) ++reductions;
            if (std::holds_alternative<Action::StackShifts>(a->kind)) ++effects;
            const LeveledGss expected = compiler::glr::advance_gss_checked(table, g, t);
            ASSERT_EQ(gss_same_stacks(*r, expected), 1) << c.name << (mode ? " stack shifts" : "") << " terminal " << t;
          }
          g = compiler::glr::advance_gss_checked(table, g, static_cast<std::uint32_t>(next(table.num_terminals)));
        }
      }
    }
  }
  EXPECT_GT(handled, 100u);
  EXPECT_GT(reductions, 10u);
  EXPECT_GT(effects, 10u);
}

TEST(CommitFastPathTest, ShiftTemplatesCoverTheCorpusTerminals) {
  auto f = build(path_corpus()[0], 0);
  EXPECT_GE(add_shift_templates(f->record), 3u);
}

}  // namespace
}  // namespace quarvel::runtime::commit
