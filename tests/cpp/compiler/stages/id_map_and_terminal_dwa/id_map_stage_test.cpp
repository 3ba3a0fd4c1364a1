/*
 * Builds the id maps and terminal automata for small grammars and checks that the words they carry
 * equal those of a naive model under many switches. A fixture grammar becomes stage inputs and
 * then a context; the vocabulary is partitioned, the partitions are built into items, and these
 * are collected into an L1 and an L2P list. The words of both lists are merged through the
 * artifacts' id maps into one map per lexer state and token, which is compared with the model's.
 * Further tests cover invalid settings, an empty vocabulary and the folding of the ignore
 * terminal.
 */
#include "compiler/stages/id_map_and_terminal_dwa/id_map_stage.hpp"
#include "compiler/glr/table/glr_table.hpp"

#include <gtest/gtest.h>
#include <deque>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>

#include "compiler/stages/id_map_and_terminal_dwa/ignore_finalization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "l1/l1_test_support.hpp"
#include "l2p/l2p_naive_model.hpp"
#include "platform/errors.hpp"
#include "stage_test_support.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using l2p::naive::Semantics;
using test_support::ScopedEnv;

IdMapStageInputs stage_inputs(const testing::GrammarFixture& f) {
  IdMapStageInputs in;
  in.tokenizer = f.tokenizer;
  in.ignore_terminal = f.def.ignore_terminal;
  in.grammar = f.analysis;
  // The follow relation and the dense transitions come from the same fixture as the grammar and
  // tokenizer, so their terminal and state numbers agree; inputs mixed from two fixtures would
  // not.
  in.disallowed_follows = std::make_shared<const DisallowedFollows>(
      disallowed_follows_from_follow_sets(compute_terminal_follow_sets(*f.analysis), f.num_terminals()));
  in.lexer_transitions =
      std::make_shared<const std::vector<std::uint32_t>>(l1::build_dense_transition_table(f.tokenizer->dfa()));
  return in;
}

// The words of every artifact of both lists, per (lexer state, token index),
// read through each artifact's id map; token index i has id 2i + 5.
Semantics family_semantics(const FamilyLists& lists, std::uint32_t states, std::uint32_t tokens) {
  Semantics out;
  for (const std::vector<MappedArtifact>* list : {&lists.l1, &lists.l2p}) {
    for (const MappedArtifact& a : *list) {
      // The automaton speaks of classes, so its words are found once per class pair and then
      // spread to the original states and tokens that map there.
      const Semantics inner =
          l2p::naive::dwa_semantics(a.automaton.dwa, a.id_map.states.class_count(), a.id_map.tokens.class_count());
      for (std::uint32_t l = 0; l < states; ++l) {
        for (std::uint32_t i = 0; i < tokens; ++i) {
          const auto it = inner.find({a.id_map.states.class_of(l), a.id_map.tokens.class_of(2 * i + 5)});
          // A pair without words gets no entry, as an empty set would count as a difference when
          // the maps are compared. Words that several artifacts hold for one pair are united.
          if (it != inner.end()) out[{l, i}].insert(it->second.begin(), it->second.end());
        }
      }
    }
  }
  return out;
}

TEST(IdMapStage, FamilyListsCarryTheNaiveWordsUnderEveryConfiguration) {
  const testing::GrammarFixture f = testing::grammar_fixture(l2p::naive::PREFIX_FREE_QVEL);
  const automata::lexer::DFA& dfa = f.tokenizer->dfa();
  const std::vector<std::string> tokens = {"a",  "b",   "ab", "[a", "a]", "cd", "cde", " a", "a ", "xp",
                                           "",   "[",   "ab", "ba", "]]", "x",  "[ab", "e",  "cdab", " "};
  ds::VocabPairs pairs;
  // Ids run 5, 7, 9 and so on, so an index taken for an id finds the wrong token or none. The
  // string ab stands at indices 2 and 12 under ids 9 and 29, and both must carry its words.
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(2 * i + 5, tokens[i]);
  const auto vocab = ds::vocab_from_pairs(std::move(pairs));
  // The context is made once, before the loop sets its variables, so a setting acts there only
  // through the partitioning and building steps that run under it.
  const IdMapStageContext ctx = make_id_map_stage_context(stage_inputs(f));
  const Semantics want = l2p::naive::naive_semantics(dfa, tokens, f.def.ignore_terminal, ctx.follows_without_ignore.get());
  struct Config {
    const char* name;
    const char* value;
  };
  const std::vector<Config> configs = {{"QUARVEL_PARTITION_SCHEME", nullptr},
                                       {"QUARVEL_PARTITION_SCHEME", "l2p_cost"},
                                       {"QUARVEL_PARTITION_SCHEME", "auto_l2p_cost"},
                                       {"QUARVEL_FORCE_ALL_L2P", "1"},
                                       {"QUARVEL_SKIP_L2P_MINIMIZE", "1"},
                                       {"QUARVEL_ASSERT_L2P_DEPTH2_DETERMINIZE", "1"},
                                       {"QUARVEL_EXACT_L2P_BOUNDARY_FILTER", "on"},
                                       {"QUARVEL_EXACT_L2P_BOUNDARY_FILTER", "off"},
                                       {"QUARVEL_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT", "0"}};
  const auto semantics_of = [&](const IdMapStageContext& context) {
    const VocabPartitionList partitions = partition_vocab_by_scheme(*vocab, context);
    std::vector<PartitionItem> items = build_partition_items(*partitions, context);
    EXPECT_EQ(items.size(), partitions->partitions.size());
    // item.index names the partition an item came from, so the check does not lean on the order of
    // the items.
    for (const PartitionItem& item : items) {
      // An empty partition gives an item without output.
      if (partitions->partitions[item.index]->empty()) EXPECT_FALSE(item.output.has_value());
    }
    // The empty token (index 10) is built without crashing; what it admits
    // is left to the builders of the empty byte string, so it is not compared.
    Semantics got = family_semantics(collect_family_lists(items), dfa.state_count(), tokens.size());
    std::erase_if(got, [](const auto& entry) { return entry.first.second == 10; });
    return got;
  };
  Semantics expected = want;
  std::erase_if(expected, [](const auto& entry) { return entry.first.second == 10; });
  for (const Config& c : configs) {
    SCOPED_TRACE(::testing::Message() << c.name << "=" << (c.value ? c.value : "(unset)"));
    // The variable is held for one turn; a null value means that the turn runs with it unset.
    const ScopedEnv env(c.name, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(semantics_of(ctx), expected);
  }
  {
    SCOPED_TRACE("one thread");
    tbb::task_arena one(1);
    EXPECT_EQ(one.execute([&] { return semantics_of(ctx); }), expected);
  }
  {
    SCOPED_TRACE("terminal colouring from the parse table");
    // The colouring is part of the inputs, so this turn needs a context of its own; the words must
    // stay those of the uncoloured runs.
    IdMapStageInputs coloured = stage_inputs(f);
    coloured.coloring = std::make_shared<const TerminalColoring>(compute_terminal_coloring(glr::glr_table(*f.analysis, 2)));
    coloured.coloring_enabled = true;
    EXPECT_EQ(semantics_of(make_id_map_stage_context(std::move(coloured))), expected);
  }
}

// Quoted keywords in symmetric positions, and a variant with an ignored
// space in which a keyword may follow some members of its class and not
// others: with terminal interchangeability merging the keywords (its plan
// says so), under its strict reference and with it off, the family lists
// carry the naive words.
TEST(IdMapStage, KeywordFamilyListsCarryTheNaiveWordsWhenKeywordsMerge) {
  // In the first grammar the six keywords stand in the same places: each may be a member's name
  // before a colon or its entry after it.
  const std::string keywords = R"(start obj; nt obj ::= "{" members "}";
nt members ::= member | members "," member; nt member ::= word ":" entry; nt entry ::= word | obj;
nt word ::= "\"alpha\"" | "\"beta\"" | "\"gamma\"" | "\"delta\"" | "\"epsilon\"" | "\"zeta\"";
)";
  // Here the keywords differ in what may come next, ignored space aside: alpha may be followed by
  // beta, a comma or the closing bracket, gamma only by a colon, and epsilon only by beta or
  // delta.
  const std::string followers = R"(start list; ignore WS; nt list ::= "[" entries "]";
nt entries ::= entry | entries "," entry;
nt entry ::= "\"alpha\"" | "\"alpha\"" "\"beta\"" | "\"gamma\"" ":" "\"delta\"" | "\"epsilon\"" "\"beta\""
           | "\"epsilon\"" "\"delta\"" | "\"zeta\"" | "\"eta\"" ":" "\"theta\"";
t WS ::= " ";
)";
  const std::vector<std::string> tokens = {"\"",  "\":", "\",", "{\"", "\"}",   "{",      "}",     ":",
                                           ",",   " ",   "\" ", "\"\"", "\":\"", "\",\"", "[\"",   "\"]",
                                           "alpha", "\"alpha", "beta\"", "\"beta\"", "a", " \"", "}}", ""};
  const std::uint32_t empty = static_cast<std::uint32_t>(tokens.size() - 1);
  ds::VocabPairs pairs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(2 * i + 5, tokens[i]);
  const auto vocab = ds::vocab_from_pairs(std::move(pairs));
  // Held for the whole test, this covers the making of both contexts as well as each build.
  const ScopedEnv all_l2p("QUARVEL_FORCE_ALL_L2P", std::optional<std::string>("1"));
  for (const std::string& text : {keywords, followers}) {
    const testing::GrammarFixture f = testing::grammar_fixture(text);
    const automata::lexer::DFA& dfa = f.tokenizer->dfa();
    const IdMapStageContext ctx = make_id_map_stage_context(stage_inputs(f));
    Semantics want = l2p::naive::naive_semantics(dfa, tokens, f.def.ignore_terminal, ctx.follows_without_ignore.get());
    std::erase_if(want, [&](const auto& entry) { return entry.first.second == empty; });
    const auto semantics_of = [&] {
      const VocabPartitionList partitions = partition_vocab_by_scheme(*vocab, ctx);
      std::vector<PartitionItem> items = build_partition_items(*partitions, ctx);
      Semantics got = family_semantics(collect_family_lists(items), dfa.state_count(), tokens.size());
      std::erase_if(got, [&](const auto& entry) { return entry.first.second == empty; });
      return got;
    };
    {
      SCOPED_TRACE("TI on");
      const ScopedEnv timing("QUARVEL_PROFILE_L2P_TIMING", std::optional<std::string>(""));
      ::testing::internal::CaptureStderr();
      const Semantics got = semantics_of();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, want);
      // The plan's lines prove that merging took part; equal words alone would also result if it
      // had been skipped.
      EXPECT_NE(err.find("[terminal_interchangeability_plan] partition="), std::string::npos);
      EXPECT_NE(err.find(" ti_active=true strict_reference=false "), std::string::npos) << err;
    }
    for (const char* name : {"QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE",
                             "QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY"}) {
      SCOPED_TRACE(name);
      const ScopedEnv env(name, std::optional<std::string>("1"));
      EXPECT_EQ(semantics_of(), want);
    }
  }
}

// The switches read once per process run the test above again in a fresh
// process each; skipped inside such a child.
TEST(IdMapStage, ReadOnceSwitchesKeepTheNaiveWordsInFreshProcesses) {
  // The parent sets this variable for the child, which stops a child from spawning further ones.
  // The child's filter leaves this test out as well.
  if (std::getenv("QUARVEL_STAGE_TEST_CHILD")) GTEST_SKIP();
  const std::vector<std::string> settings = {"QUARVEL_SPLIT_L2P_VOCAB=0",
                                             "QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION=0"};
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    // The setting stands ahead of the inherited entries, because glibc's getenv returns the first
    // match and an inherited value of the same name must not win.
    std::vector<std::string> env_text = {setting, "QUARVEL_STAGE_TEST_CHILD=1"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // The pointers lead into env_text, so it must be complete before this loop: one more element
    // could move the strings and leave the pointers behind.
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // On Linux this path leads to the running test binary, so the child runs the same build.
    std::string exe = "/proc/self/exe";
    // The filter picks the first family test and the JSON one; the keyword test does not match, as
    // its name has Keyword before FamilyLists.
    std::string filter = "--gtest_filter=IdMapStage.FamilyLists*:IdMapStage.JsonFamilyLists*";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {exe.data(), filter.data(), quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails as well, since WEXITSTATUS has a meaning only once WIFEXITED
    // holds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// demo/json.qvel with its ignore terminal and straddling tokens: the family
// lists carry the naive words, on one thread as on many.
TEST(IdMapStage, JsonFamilyListsCarryTheNaiveWordsOnOneThreadAndMany) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::demo_json_qvel());
  ASSERT_TRUE(f.def.ignore_terminal.has_value());
  const automata::lexer::DFA& dfa = f.tokenizer->dfa();
  const std::vector<std::string> tokens = {"{\"", "\":", " \"a", "1,", "", "1", "\"", " ", "[1", "true", "\"a\"",
                                           "1", "ab", "},", " {", "-", "\\n", "e5", "nul", "\"\""};
  ds::VocabPairs pairs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(2 * i + 5, tokens[i]);
  const auto vocab = ds::vocab_from_pairs(std::move(pairs));
  const IdMapStageContext ctx = make_id_map_stage_context(stage_inputs(f));
  const auto build = [&] {
    const VocabPartitionList partitions = partition_vocab_by_scheme(*vocab, ctx);
    std::vector<PartitionItem> items = build_partition_items(*partitions, ctx);
    const FamilyLists lists = collect_family_lists(items);
    EXPECT_FALSE(lists.l2p.empty());
    return family_semantics(lists, dfa.state_count(), tokens.size());
  };
  const Semantics many = build();
  tbb::task_arena one(1);
  const Semantics single = one.execute(build);
  EXPECT_EQ(single, many);
  // Against the naive model, the empty token (index 4) aside.
  Semantics want = l2p::naive::naive_semantics(dfa, tokens, f.def.ignore_terminal, ctx.follows_without_ignore.get());
  Semantics got = many;
  std::erase_if(want, [](const auto& entry) { return entry.first.second == 4; });
  std::erase_if(got, [](const auto& entry) { return entry.first.second == 4; });
  EXPECT_EQ(got, want);
  // Straddling tokens carry words of two terminals.
  std::size_t two = 0;
  // Each word counts once for every lexer state and token that carries it, so one token can add
  // several to the total.
  for (const auto& [key, words] : many) {
    for (const auto& w : words) two += w.size() >= 2;
  }
  EXPECT_GT(two, 3u);
}

// demo/json.qvel with cl100k_base under every strict reference of the
// classification, the routing, the NWA scanners and the L2P driver, and the
// depth-2 cross-check: the stage reaches its family lists without a stop
// and without a line.
TEST(IdMapStage, JsonCl100kPassesEveryStrictReferenceSilently) {
  const auto vocab = testing::load_cl100k();
  L1_REQUIRE_CL100K(vocab);
  const testing::GrammarFixture f = testing::grammar_fixture(testing::demo_json_qvel());
  std::deque<ScopedEnv> switches;  // ScopedEnv cannot move
  for (const char* name :
       {"QUARVEL_TERMINAL_PATH_STRICT_REFERENCE", "QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE",
        "QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE", "QUARVEL_L2P_NWA_NFA_SCAN_STRICT_REFERENCE",
        "QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "QUARVEL_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE",
        "QUARVEL_ASSERT_L2P_DEPTH2_DETERMINIZE"}) {
    switches.emplace_back(name, std::optional<std::string>("1"));
  }
  // The context is made under the switches but ahead of the capture, so what this step might print
  // is not held against the silence check.
  const IdMapStageContext ctx = make_id_map_stage_context(stage_inputs(f));
  ::testing::internal::CaptureStderr();
  const VocabPartitionList partitions = partition_vocab_by_scheme(*vocab, ctx);
  std::vector<PartitionItem> items = build_partition_items(*partitions, ctx);
  const FamilyLists lists = collect_family_lists(items);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(lists.l1.empty());
  EXPECT_FALSE(lists.l2p.empty());
}

TEST(IdMapStage, InvalidSettingsStopTheCompile) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  // Values must match exactly: capitals and a leading space are refused, and the message repeats
  // the value as given, space included.
  const std::vector<Case> cases = {
      {"QUARVEL_PARTITION_SCHEME", "CHAR_TYPE",
       "Invalid QUARVEL_PARTITION_SCHEME=CHAR_TYPE; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"QUARVEL_PARTITION_SCHEME", " char_type",
       "Invalid QUARVEL_PARTITION_SCHEME= char_type; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"QUARVEL_L2P_COST_FN", "Size", "Invalid QUARVEL_L2P_COST_FN=Size; expected one of: size, size_log, log_log, union_size"},
      {"QUARVEL_L2P_COST_OBJECTIVE", "min", "Invalid QUARVEL_L2P_COST_OBJECTIVE=min; expected one of: max, sum"},
  };
  const testing::GrammarFixture f = testing::grammar_fixture(l2p::naive::PREFIX_FREE_QVEL);
  const auto vocab = ds::vocab_from_pairs({{1, "ab"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The cost settings need a cost scheme to be read, so those cases select l2p_cost. A scheme
    // case puts its bad value here already, and the second guard sets the same one again.
    const ScopedEnv scheme("QUARVEL_PARTITION_SCHEME",
                           std::string(c.name) == "QUARVEL_PARTITION_SCHEME" ? c.value : "l2p_cost");
    const ScopedEnv env(c.name, c.value);
    try {
      build_id_map_and_terminal_dwa(stage_inputs(f), *vocab);
      ADD_FAILURE() << "no stop";
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.kind(), ConstraintErrorKind::Compilation);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A cost setting is not read by the character-type scheme.
  const ScopedEnv fn("QUARVEL_L2P_COST_FN", "bad");
  // With the last argument true a zero falls back to the default, so 0 gives 10; with false it is
  // kept. A plus sign is accepted, while a leading space is not and gives the default.
  EXPECT_EQ(parse_stage_unsigned(std::string("+12"), 10, true), 12u);
  EXPECT_EQ(parse_stage_unsigned(std::string("0"), 10, true), 10u);
  EXPECT_EQ(parse_stage_unsigned(std::string("0"), 12, false), 0u);
  EXPECT_EQ(parse_stage_unsigned(std::string(" 3"), 10, true), 10u);
  // The bad cost function is still set while this build runs, so its success shows that the
  // setting goes unread. An empty vocabulary yields an L1 artifact all the same: one class with
  // all lexer states, no token class and a single automaton state.
  const IdMapStageResult empty = build_id_map_and_terminal_dwa(stage_inputs(f), *ds::vocab_from_pairs({}));
  ASSERT_TRUE(empty.l1_family.has_value());
  EXPECT_FALSE(empty.l2p_family.has_value());
  EXPECT_EQ(empty.l1_family->id_map.states.class_count(), 1u);
  EXPECT_EQ(empty.l1_family->id_map.states.internal_to_originals[0].size(), f.tokenizer->dfa().state_count());
  EXPECT_EQ(empty.l1_family->id_map.tokens.class_count(), 0u);
  EXPECT_EQ(empty.l1_family->automaton.dwa.states.size(), 1u);
}

ds::Weight weight_of(std::uint32_t tsid, std::uint32_t token) {
  // The weight holds this one pair of tsid and token, so weights made from different tokens share
  // no pair and compare as different.
  std::vector<ds::TsidTokenSet> pairs{{tsid, ds::intern_token_set(ds::RangeSet::single(token))}};
  return ds::weight_from_tsid_token_pairs_union(std::move(pairs));
}

TEST(IgnoreFinalization, FoldsEpsilonsAndStops) {
  constexpr std::uint32_t G = 9;
  // start 0 -G-> 1 (final): folds into the start's final weight.
  automata::Dwa fold;
  fold.states.resize(2);
  fold.states[0].transitions[G] = {1, weight_of(0, 3)};
  fold.states[0].transitions[2] = {1, weight_of(0, 4)};
  // State 1 accepts with the full weight, so the fold leaves the weight of the G move as it is:
  // the start's final weight becomes the pair 0, 3. The pair 0, 4 of the move on 2 must not leak
  // into it.
  fold.states[1].final_weight = ds::full_weight();
  {
    const TerminalAutomaton same = finalize_ignore(terminal_automaton_from_dwa(fold), std::nullopt);
    EXPECT_TRUE(same.is_dwa());
    EXPECT_TRUE(same.dwa.states[0].transitions.contains(G));
  }
  const TerminalAutomaton folded = finalize_ignore(terminal_automaton_from_dwa(fold), G);
  ASSERT_TRUE(folded.is_dwa());
  EXPECT_FALSE(folded.dwa.states[0].transitions.contains(G));
  ASSERT_TRUE(folded.dwa.states[0].final_weight.has_value());
  EXPECT_EQ(*folded.dwa.states[0].final_weight, weight_of(0, 3));
  // Something readable after the ignored text: epsilon moves instead.
  automata::Dwa general = fold;
  // State 1 can now read 2, so words such as G 2 exist, and a final weight alone would lose the 2.
  // An epsilon move from 0 to 1 keeps them, which needs the NWA form.
  general.states[1].transitions[2] = {0, weight_of(0, 3)};
  const TerminalAutomaton nwa = finalize_ignore(terminal_automaton_from_dwa(general), G);
  ASSERT_EQ(nwa.kind, TerminalAutomatonKind::Nwa);
  EXPECT_FALSE(nwa.nwa.states[0].transitions.contains(G));
  ASSERT_EQ(nwa.nwa.states[0].epsilon.size(), 1u);
  EXPECT_EQ(nwa.nwa.states[0].epsilon[0].target, 1u);
  // An ignore edge away from every start is a broken invariant.
  automata::Dwa inner = fold;
  // Here G leaves state 1, which is not a start, and the call must throw rather than return an
  // automaton that still holds the label.
  inner.states[1].transitions[G] = {0, weight_of(0, 3)};
  try {
    finalize_ignore(terminal_automaton_from_dwa(inner), G);
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "labelled IGNORE survived outside a terminal-family start state after TI expansion");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
