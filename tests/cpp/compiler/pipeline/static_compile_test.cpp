// The static compile end to end on small grammars and vocabularies, and the
// pieces of its finishing sequence that have their own tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compiler/pipeline/compile_entries.hpp"
#include "compiler/pipeline/family_parser_dwas.hpp"
#include "compiler/pipeline/finishing_sequence.hpp"
#include "compiler/pipeline/global_max_length.hpp"
#include "compiler/pipeline/interned_ranges.hpp"
#include "compiler/pipeline/static_compile_stages.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "ds/interners.hpp"
#include "grammar/qvel_parser.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/static_constraint_build.hpp"
#include "support/scoped_env.hpp"
#include "support/source_dir.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using stages::parser_dwa::testing::dwa_allowed_weight;
using test_support::ScopedEnv;
using Stack = std::vector<std::uint32_t>;

// Parses and lowers in one step: the parser goes in as a callback, and the last two arguments stay
// value-initialised, so each fixture is lowered under the same conditions.
grammar::GrammarDef lowered_static(std::string_view source) {
  return compiler::pipeline::lower_factored_named_grammar(
      source, [](std::string_view text) { return grammar::parse_qvel(text); }, {}, {});
}

// Read in binary mode so that the grammar reaches the parser byte for byte. A file that cannot be
// opened raises nothing here: the stream inserts no characters and the caller gets an empty
// source.
std::string json_qvel() {
  std::ifstream in(quarvel::test_support::source_dir() / "demo" / "json.qvel", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the whole static path from source text to record. The downcast is unchecked, so it holds
// only while the assembler passed here produces a runtime::Constraint; swapping the assembler
// means changing the cast too.
std::shared_ptr<const runtime::Constraint> compile(std::string_view source, std::shared_ptr<const ds::Vocab> vocab) {
  return std::static_pointer_cast<const runtime::Constraint>(
      compile_grammar_def(lowered_static(source), std::move(vocab), glr::TableConstruction::ExperimentalCoreMerged,
                          runtime::static_record_assembler()));
}

// Whether the record lets `token` follow from raw lexer state `lexer_state`
// on `stack` (bottom first): through the parser DWA read along the stack,
// or through the top-accept weight of the top value.
bool record_allows(const runtime::Constraint& r, const Stack& stack, std::uint32_t lexer_state, std::uint32_t token) {
  // Ids beyond either map count as not allowed instead of being indexed, which lets the tables
  // below probe one token id past the vocabulary.
  if (lexer_state >= r.state_to_internal_tsid.size() || token >= r.original_token_to_internal.size()) return false;
  const std::uint32_t tsid = r.state_to_internal_tsid[lexer_state];
  const std::uint32_t internal = r.original_token_to_internal[token];
  // An entry can exist in a map and still carry the sentinel. It must be filtered out before the
  // weight lookup, where it would be taken for a real index.
  if (tsid == runtime::NO_INTERNAL_TOKEN || internal == runtime::NO_INTERNAL_TOKEN) return false;
  auto admits = [&](const ds::Weight& w) { return ds::weight_token_set_at(w, tsid)->contains(internal); };
  // The two sources are alternatives: a yes from the parser DWA is enough, and a no still falls
  // through to the top-accept weight. A record without DWA states relies on the second source
  // alone.
  if (!r.parser_dwa.states.empty() && admits(dwa_allowed_weight(r.parser_dwa, stack))) return true;
  if (stack.empty()) return false;
  // The stack is bottom first, so its top is back(). An entry for that exact value wins, and the
  // default label is consulted only when there is none; the two weights are not combined.
  auto it = r.parser_top_accept.find(stack.back());
  if (it == r.parser_top_accept.end()) it = r.parser_top_accept.find(runtime::DEFAULT_LABEL);
  return it != r.parser_top_accept.end() && admits(it->second);
}

// Every (stack of one or two parser states, lexer state, token) the record
// allows, as one string of bits.
std::string allowed_table(const runtime::Constraint& r, std::uint32_t max_token) {
  std::string bits;
  // The cap bounds the work: with 24 or more parser states there are 24 one-value stacks and 24 *
  // 24 = 576 pairs, 600 in all. Pairs are enumerated without asking whether the parser could reach
  // them.
  const std::uint32_t states = std::min<std::uint32_t>(r.table.num_states, 24);
  // Raw DFA states, not internal ids, because record_allows does that mapping itself.
  const std::uint32_t lexer_states = r.tokenizer->dfa().state_count();
  std::vector<Stack> stacks;
  for (std::uint32_t a = 0; a < states; ++a) {
    stacks.push_back({a});
    for (std::uint32_t b = 0; b < states; ++b) stacks.push_back({a, b});
  }
  // The nesting order fixes what each bit means, so two tables can be compared as plain strings.
  // With 2 lexer states and max_token 3, the bit for stack 1, state 1, token 2 sits at (1 * 2 + 1)
  // * 4 + 2 = 14. A differing number of lexer states changes the length and also shows up as a
  // mismatch.
  for (const Stack& s : stacks)
    for (std::uint32_t l = 0; l < lexer_states; ++l)
      for (std::uint32_t t = 0; t <= max_token; ++t) bits.push_back(record_allows(r, s, l, t) ? '1' : '0');
  return bits;
}

// One grammar with the vocabulary it is compiled against. The source is an owned string because
// the JSON grammar is read from disk.
struct Fixture {
  const char* name;
  std::string source;
  ds::VocabPairs tokens;
};

// The token ids have gaps on purpose of coverage (13, 7 and 4 to 6 are absent), and several tokens
// span more than one terminal, such as "x+" or "x)". "y" fits no terminal of the expression
// grammar. The order matters: the save and load test picks the special-token fixture by index.
std::vector<Fixture> fixtures() {
  return {
      {"json", json_qvel(),
       {{0, "{"}, {1, "}"}, {2, "\""}, {3, "\":"}, {4, "1"}, {5, "12"}, {6, ","}, {7, " "}, {8, "[]"}, {9, "true"},
        {10, "\"a\""}, {11, "a"}, {12, "[1"}, {14, "nul"}, {15, "\"a\":1}"}}},
      {"expressions", "start e; nt e ::= e \"+\" t | t; nt t ::= \"x\" | \"(\" e \")\";",
       {{0, "x"}, {1, "+"}, {2, "x+"}, {3, "("}, {4, ")"}, {5, "x)"}, {6, "+("}, {8, "y"}}},
      {"special tokens", "start s; nt s ::= \"a\" @token(7) | \"b\" @token(3) | @token(7) \"a\";",
       {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "<s3>"}, {7, "<s7>"}}},
  };
}

// Whatever the mode of the finishing sequence, the record allows the same
// tokens on every shallow stack from every lexer state, and two compiles in
// one mode save the same bytes.
TEST(PipelineStaticCompile, EveryDwaPmModeAllowsTheSameTokens) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto vocab = ds::vocab_from_pairs(f.tokens);
    // One more than the largest id, so the last column of the table asks about a token that does
    // not exist: 16 for the JSON fixture. The dereference needs a vocabulary that is not empty.
    const std::uint32_t max_token = *vocab->max_token_id() + 1;
    std::string reference;
    // The first mode supplies the reference table and the later ones are compared with it, so a
    // failure under a later mode may equally come from a change in parser_only.
    for (const char* mode : {"parser_only", "term", "term_compact", "parser_compact", "both", "parser_pm_compact"}) {
      SCOPED_TRACE(mode);
      // Must stay alive to the end of the loop body, since the second compile in the byte
      // comparison has to run under the same mode.
      const ScopedEnv env("QUARVEL_DWA_PM_MODE", std::string(mode));
      const auto record = compile(f.source, vocab);
      ASSERT_TRUE(record);
      const std::string table = allowed_table(*record, max_token);
      if (reference.empty()) {
        reference = table;
        // Without this, tables that allow nothing at all would agree with each other and the test
        // would pass.
        EXPECT_NE(table.find('1'), std::string::npos);
      } else {
        EXPECT_EQ(table, reference);
      }
      // The second record comes from a fresh compile, so any output that depended on pointer
      // values or hash order could show up as differing bytes.
      EXPECT_EQ(runtime::artifact::encode_constraint_artifact(*record),
                runtime::artifact::encode_constraint_artifact(*compile(f.source, vocab)));
    }
  }
}

// The saved record loads back into the same bytes, special tokens sorted by
// token id, and the internal token bytes come from a member the vocabulary
// knows.
TEST(PipelineStaticCompile, RecordSavesLoadsAndCarriesItsFields) {
  const Fixture f = fixtures()[2];
  const auto record = compile(f.source, ds::vocab_from_pairs(f.tokens));
  const std::string saved = runtime::artifact::encode_constraint_artifact(*record);
  EXPECT_EQ(runtime::artifact::encode_constraint_artifact(*runtime::artifact::decode_constraint_artifact(saved)), saved);
  // The grammar uses @token three times but names only two ids, so two entries are expected. Token
  // 7 comes first in the source, yet 3 must come first here.
  ASSERT_EQ(record->special_token_terminals.size(), 2u);
  EXPECT_EQ(record->special_token_terminals[0].token_id, 3u);
  EXPECT_EQ(record->special_token_terminals[1].token_id, 7u);
  EXPECT_EQ(record->commit_templates.size(), record->table.num_terminals);
  // Looking up with at() makes an internal id without a member list, or a member without bytes,
  // throw instead of passing unnoticed.
  for (const auto& entry : record->internal_token_bytes) {
    const auto& members = record->internal_token_to_tokens.at(entry.first);
    EXPECT_NE(std::find_if(members.begin(), members.end(),
                           [&](std::uint32_t m) { return record->token_bytes->at(m) == entry.second; }),
              members.end());
  }
}

TEST(PipelineStaticCompile, InternalTokenBytesTakeTheFirstKnownMember) {
  const auto vocab = ds::vocab_from_pairs({{1, "x"}, {4, "y"}});
  // Class 0 lists 0, 4, 1: token 0 is unknown, so 4 gives "y", although 1 is also known and has
  // the smaller id. List order decides. Class 1 has no known member and gets no entry, so the
  // result skips from key 0 to key 2.
  const auto bytes = internal_token_bytes({{0, 4, 1}, {2, 3}, {1}}, *vocab);
  EXPECT_EQ(bytes, (absl::btree_map<std::uint32_t, std::string>{{0, "y"}, {2, "x"}}));
}

TEST(PipelineStaticCompile, StopsReleaseTheActiveCompileCounter) {
  const auto vocab = ds::vocab_from_pairs({{0, "a"}});
  // Compared against a starting value instead of zero, so the test does not depend on what else
  // the process has counted.
  const auto before = ds::active_compile_count();
  {
    const ScopedEnv stop("QUARVEL_STOP_AFTER_GLR_TABLE", std::string());
    try {
      compile("start s; nt s ::= \"a\";", vocab);
      // Reached only if the compile returns normally; the stop is expected to leave it by
      // exception, which is also the path on which the counter must be released.
      ADD_FAILURE() << "expected a stop";
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), "[quarvel] stopped after GLR table build by QUARVEL_STOP_AFTER_GLR_TABLE");
    }
  }
  EXPECT_EQ(ds::active_compile_count(), before);
  {
    // The trailing comma leaves an empty pass name, which is rejected. This gives a second kind of
    // stop for the counter check.
    const ScopedEnv passes("QUARVEL_GLOBAL_STATE_EQUIV_PASSES", std::string("max_length,"));
    EXPECT_THROW(compile("start s; nt s ::= \"a\";", vocab), InternalStop);
  }
  EXPECT_EQ(ds::active_compile_count(), before);
  // Both variables are out of scope by now, so the same grammar has to compile: the stops left
  // nothing behind that blocks a later one.
  EXPECT_TRUE(compile("start s; nt s ::= \"a\";", vocab));
}

TEST(PipelineStaticCompile, PassListsAndTheirStopMessage) {
  using P = StateEquivPass;
  EXPECT_EQ(parse_state_equiv_passes("V", "  "), StateEquivPassList{});
  // Spaces around names are trimmed, while order and repeats are kept: max_length appears twice in
  // the result.
  EXPECT_EQ(parse_state_equiv_passes("V", " max_length , restricted_observation,max_length "),
            (StateEquivPassList{P::MaxLength, P::RestrictedObservation, P::MaxLength}));
  // Each pair holds the text and the piece the message must quote. A blank list is accepted above,
  // but an empty piece beside a comma is not, and names are case-sensitive.
  const std::vector<std::pair<const char*, const char*>> bad = {{"max_length,", ""}, {"Max_length", "Max_length"},
                                                                {",max_length", ""}};
  for (const auto& [text, piece] : bad) {
    try {
      parse_state_equiv_passes("QUARVEL_GLOBAL_STATE_EQUIV_PASSES", text);
      ADD_FAILURE() << text;
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), std::string("Invalid QUARVEL_GLOBAL_STATE_EQUIV_PASSES value: unknown state-equivalence "
                                         "pass `") + piece + "`; expected one of: restricted_observation, max_length");
    }
  }
  // The shared variable replaces the default passed by the caller, here MaxLength. Once the
  // specific variable is set as well, the shared one no longer counts.
  const ScopedEnv shared("QUARVEL_STATE_EQUIV_PASSES", std::string("restricted_observation"));
  EXPECT_EQ(state_equiv_passes_from_env("QUARVEL_GLOBAL_STATE_EQUIV_PASSES", {P::MaxLength}),
            StateEquivPassList{P::RestrictedObservation});
  const ScopedEnv own("QUARVEL_GLOBAL_STATE_EQUIV_PASSES", std::string(""));
  EXPECT_EQ(state_equiv_passes_from_env("QUARVEL_GLOBAL_STATE_EQUIV_PASSES", {P::MaxLength}), StateEquivPassList{});
  // These three calls pin both limits: the first argument has to exceed 50000, and the second may
  // equal the third but not pass it.
  EXPECT_FALSE(global_max_length_runs_automatically(50000, 1, 2000000));
  EXPECT_TRUE(global_max_length_runs_automatically(50001, 2000000, 2000000));
  EXPECT_FALSE(global_max_length_runs_automatically(50001, 2000001, 2000000));
}

TEST(PipelineStaticCompile, DwaPmModeWords) {
  using M = DwaPmMode;
  // Unset and unrecognised are different cases: no value gives ParserOnly, while an unknown word
  // such as "nonsense" gives TerminalReconcile. Words are trimmed and matched without regard to
  // case.
  const std::vector<std::pair<std::optional<std::string>, M>> cases = {
      {std::nullopt, M::ParserOnly},       {"", M::TerminalReconcile},        {"  ", M::TerminalReconcile},
      {"nonsense", M::TerminalReconcile},  {" TERM_PM_COMPACT ", M::TerminalCompact},
      {"1", M::TerminalAndParserCompact},  {"0", M::TerminalReconcile},       {"x", M::TerminalReconcile},
      {"terminal_pm_reconcile", M::TerminalReconcile}, {"parser_pm_reconcile", M::ParserOnly},
      {"both", M::TerminalAndParserCompact}, {"parser_compact", M::ParserCompact},
      {"parser_pm_compact", M::ParserCompactOnly}};
  for (const auto& [text, mode] : cases) EXPECT_EQ(dwa_pm_mode_from_text(text), mode) << text.value_or("(unset)");
  {
    // The compaction variable is a fallback. It decides while it stands alone, and loses to
    // QUARVEL_DWA_PM_MODE as soon as that one is set, even though it still says "both".
    const ScopedEnv second("QUARVEL_PARSER_DWA_PM_COMPACTION", std::string("both"));
    EXPECT_EQ(read_dwa_pm_mode(), M::TerminalAndParserCompact);
    const ScopedEnv first("QUARVEL_DWA_PM_MODE", std::string(""));
    EXPECT_EQ(read_dwa_pm_mode(), M::TerminalReconcile);
  }
  // This switch defaults to on, and an unknown word such as "later" leaves it on. Only recognised
  // words turn it off, after trimming and case folding.
  for (const auto& [text, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"", false}, {" OFF ", false}, {"later", true}}) {
    const ScopedEnv env("QUARVEL_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE", text);
    EXPECT_EQ(compact_pm_before_reconcile_enabled(), on) << text.value_or("(unset)");
  }
}

// Takes the entries by value so the range sets can be moved into the interner. Equal sets interned
// by separate calls share one identity, which the counting test below depends on.
ds::Weight weight_of(std::vector<std::tuple<std::uint32_t, std::uint32_t, ds::RangeSet>> entries) {
  ds::WeightEntryList list;
  for (auto& [lo, hi, tokens] : entries) ds::push_weight_entry(list, lo, hi, ds::intern_token_set(std::move(tokens)));
  return ds::intern_weight(std::move(list));
}

TEST(PipelineStaticCompile, InternedRangesCountEachIdentityOnce) {
  const std::vector<ds::RangeSet::Range> pieces = {{0, 3}, {8, 9}};
  const ds::RangeSet two = ds::RangeSet::from_ranges(pieces);
  // The entries 1..3 and 4..6 touch, so they form one run although their token sets differ. In the
  // second weight 4 is missing, which breaks it into the runs 1..3 and 5..6.
  const ds::Weight joined_runs = weight_of({{1, 3, two}, {4, 6, ds::RangeSet::single(5)}});
  const ds::Weight split_runs = weight_of({{1, 3, two}, {5, 6, ds::RangeSet::single(5)}});
  EXPECT_EQ(count_weight_tsid_runs(joined_runs), 1u);
  EXPECT_EQ(count_weight_tsid_runs(split_runs), 2u);
  const std::vector<const ds::Weight*> none;
  EXPECT_EQ(count_interned_ranges(none).total(), 0u);
  // Listing one weight twice adds nothing. The three token ranges are 0..3 and 8..9 from the first
  // set and 5 from the second.
  const std::vector<const ds::Weight*> twice = {&joined_runs, &joined_runs};
  EXPECT_EQ(count_interned_ranges(twice).tsid_runs, 1u);
  EXPECT_EQ(count_interned_ranges(twice).token_ranges, 3u);
  // The two weights share both token sets: only the runs add up.
  const std::vector<const ds::Weight*> both = {&joined_runs, &split_runs};
  EXPECT_EQ(count_interned_ranges(both).tsid_runs, 3u);
  EXPECT_EQ(count_interned_ranges(both).token_ranges, 3u);
}

TEST(PipelineStaticCompile, SpecialTokenFamily) {
  // A grammar without special-token terminals yields no family at all, not an empty one.
  EXPECT_FALSE(special_token_family(lowered_static("start s; nt s ::= \"a\";"), 3));
  // Two terminals name token 7: one internal token, two moves.
  grammar::GrammarDef g;
  for (auto [terminal, token] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 7}, {1, 3}, {2, 7}}) {
    g.terminals.push_back({grammar::Terminal::SpecialToken{terminal, token}});
  }
  const std::optional<MappedArtifact> family = special_token_family(g, 3);
  ASSERT_TRUE(family);
  // The map reaches up to the highest named token, 7, hence eight slots. Internal ids follow token
  // id order, not terminal order: 3 becomes 0 and 7 becomes 1, although terminal 0 names 7.
  std::vector<std::uint32_t> expected_tokens(8, idmap::UNMAPPED);
  expected_tokens[3] = 0;
  expected_tokens[7] = 1;
  EXPECT_EQ(family->id_map.tokens.original_to_internal, expected_tokens);
  // The second argument sets the length of the state map, here 3, and only state 0 is mapped.
  EXPECT_EQ(family->id_map.states.original_to_internal, (std::vector<std::uint32_t>{0, idmap::UNMAPPED, idmap::UNMAPPED}));
  const automata::Dwa& dwa = family->automaton.dwa;
  ASSERT_EQ(dwa.states.size(), 2u);
  EXPECT_TRUE(ds::weight_is_full(*dwa.states[1].final_weight));
  std::vector<std::uint32_t> internal_by_move;
  // Each move goes straight to the final state and carries a weight for the single internal state
  // 0. The internal tokens are gathered and sorted because the check is about which ones occur,
  // not about label order.
  for (const auto& [label, move] : dwa.states[0].transitions) {
    EXPECT_EQ(move.target, 1u);
    const auto entry = ds::single_tsid_entry(move.weight);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->first, 0u);
    internal_by_move.push_back(entry->second->ranges()[0].start);
  }
  std::sort(internal_by_move.begin(), internal_by_move.end());
  EXPECT_EQ(internal_by_move, (std::vector<std::uint32_t>{0, 1, 1}));
}

TEST(PipelineStaticCompile, FamilyCheckRestoresSlotsOrStops) {
  // A minimal one-state automaton, built afresh per call; the check under test looks at how many
  // there are.
  auto automaton = [] {
    automata::Dwa d;
    d.states.resize(1);
    return idmap::terminal_automaton_from_dwa(d);
  };
  // Two automata for the flags true, false, true: they are handed out in order to the slots marked
  // present, so the second lands in slot 2 and slot 1 stays empty.
  const FamilySlots slots = check_terminal_families({{automaton(), automaton()}, {}}, {true, false, true});
  EXPECT_TRUE(slots[0] && !slots[1] && slots[2]);
  // Each row pairs presence flags with the number of automata supplied. Three flags with two
  // automata leave the last slot short, one flag with two leaves one over, and one flag with none
  // leaves slot 1 short.
  const std::vector<std::pair<FamilyPresence, std::size_t>> stops = {{{true, true, true}, 2}, {{true, false, false}, 2},
                                                                    {{false, true, false}, 0}};
  const std::vector<std::string> messages = {"special-token terminal family missing after reconciliation",
                                             "unexpected extra terminal family after reconciliation",
                                             "L2P terminal family missing after reconciliation"};
  for (std::size_t i = 0; i < stops.size(); ++i) {
    std::vector<TerminalAutomaton> list(stops[i].second, automaton());
    try {
      check_terminal_families({list, {}}, stops[i].first);
      ADD_FAILURE() << i;
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), messages[i]);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
