/*
 * Builds the records and byte strings that the artifact tests save, damage and load. The dynamic
 * record is compiled from grammar text; the static one borrows its table and tokenizer and fills
 * the other fields by hand, so that its indices agree with each other. The byte helpers rely on
 * one layout: eight bytes of magic, a two-byte version, an eight-byte payload length, then the
 * payload at byte 18, with an eight-byte checksum last in the checked form.
 */
#include "artifact_test_support.hpp"

#include <algorithm>
#include <array>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/dynamic_constraint/build.hpp"

namespace quarvel::runtime::artifact::testing {

std::shared_ptr<const ds::Vocab> list_vocab() {
  // Some tokens span several terminals, such as "[x" and "x,x", while "]]" and "xx" cannot occur
  // in a sentence of the list grammar.
  return ds::Vocab::from_pairs(
      {{0, "["}, {1, "]"}, {2, "x"}, {3, ","}, {4, "[x"}, {5, "x,x"}, {6, "]]"}, {7, "xx"}});
}

std::shared_ptr<const Constraint> dynamic_record(std::string_view qvel, std::shared_ptr<const ds::Vocab> vocab,
                                                 std::vector<std::uint32_t> end_ids) {
  const compiler::pipeline::SourceFormat format = compiler::pipeline::qvel_source_format();
  return dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
      qvel, std::move(vocab), format.table_construction, format.parse, format.transform, end_ids));
}

// End token 9 lies outside the vocabulary ids 0 to 7, so it does not clash with a text token.
std::shared_ptr<const Constraint> list_dynamic_record() { return dynamic_record(LIST_GRAMMAR, list_vocab(), {9}); }

namespace {

// One entry that gives the TSIDs lo to hi, both included, the same token ranges.
ds::Weight weight(std::uint32_t lo, std::uint32_t hi, std::vector<ds::TokenRange> tokens) {
  std::vector<ds::WeightSerdeEntry> entries{{{lo, hi}, std::move(tokens)}};
  return ds::weight_from_serialized_entries(std::move(entries));
}

}  // namespace

std::unique_ptr<Constraint> static_record() {
  // Supplies a table, display names and a tokenizer that already fit each other.
  std::shared_ptr<const Constraint> dynamic = list_dynamic_record();
  auto r = std::make_unique<Constraint>();
  const ds::Weight both = weight(0, 1, {{0, 1}});
  const ds::Weight first = weight(0, 0, {{0, 0}});
  r->parser_dwa.states.resize(3);
  // State 0 goes to 1 on label 5 and to 2 by default, and state 1 goes to 2. Targets must stay
  // below the three states, or the load refuses the record.
  r->parser_dwa.states[0].transitions.emplace(5, automata::WeightedTarget{1, both});
  r->parser_dwa.states[0].transitions.emplace(DEFAULT_LABEL, automata::WeightedTarget{2, first});
  r->parser_dwa.states[1].transitions.emplace(0x80000001u, automata::WeightedTarget{2, both});
  r->parser_dwa.states[1].final_weight = both;
  r->parser_dwa.states[2].final_weight = ds::full_weight();
  r->parser_dwa.start_state = 0;
  r->parser_top_accept.emplace(DEFAULT_LABEL, first);
  r->parser_top_accept.emplace(3, ds::full_weight());
  r->table = dynamic->table;
  r->terminal_display_names = dynamic->terminal_display_names;
  r->tokenizer = automata::lexer::Tokenizer(dynamic->tokenizer->dfa(), dynamic->tokenizer->terminal_count());
  r->ignore_terminal = 1;
  r->special_token_terminals = {{2, 9}};
  r->possible_matches.emplace(0, both);
  r->possible_matches.emplace(2, ds::empty_weight());
  const auto lexer_states = r->tokenizer->dfa().state_count();
  // Lexer states alternate between the two TSIDs, so state 3 belongs to TSID 1. The lists filled
  // below must be the exact inverse of this map.
  for (std::uint32_t q = 0; q < lexer_states; ++q) r->state_to_internal_tsid.push_back(q % 2);
  r->internal_tsid_to_states = {{}, {}};
  for (std::uint32_t q = 0; q < lexer_states; ++q) r->internal_tsid_to_states[q % 2].push_back(q);
  // Vocabulary tokens 1 and 3 share internal token 1 because both are "x", and token 2 maps to
  // none. The next field must list the same pairs in reverse; a mismatch is refused at load.
  r->original_token_to_internal = {0, 1, 0xFFFFFFFFu, 1};
  r->internal_token_to_tokens = {{0}, {1, 3}};
  r->token_bytes = std::make_shared<const TokenBytes>(TokenBytes{{0, "["}, {1, "x"}, {2, "]"}, {3, "x"}});
  r->internal_token_bytes = {{0, "["}, {1, "x"}};
  // The load computes this total again, so the tests can check that 12345 does not survive.
  r->word_group_sparse_total_entries = 12345;
  return r;
}

DynamicTokenProgramPartition sample_partition() {
  DynamicTokenProgramPartition p;
  p.programs = {{true, {}, {}}, {false, {1}, {{0, 0}}}};
  p.root_programs = {0, 1};
  p.token_programs = {1, NO_PROGRAM, 0};
  DynamicSourceTokenProgramPartition full;
  full.source_states = {1};
  full.programs = {{false, {}, {{0, 1}}}};
  full.root_programs = {0};
  full.token_programs = {0, NO_PROGRAM, 0};
  DynamicSourceTokenProgramPartition derived;
  derived.source_states = {2};
  // Source state 1 is the one the full source above covers, so the two values must change
  // together.
  derived.base_source_state = 1;
  derived.programs = {{true, {2}, {}}};
  derived.root_programs = {0};
  derived.token_programs = {NO_PROGRAM, 0, BASE_PROGRAM_BIT | 0};
  p.sources = {full, derived};
  p.total_tokens = 2;
  return p;
}

// The low byte comes first: le(0x0102, 2) gives 02 01. The width may be at most 8, since a shift
// by 64 bits is undefined.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

std::string with_version(std::string artifact, std::uint16_t version) {
  artifact.replace(8, 2, le(version, 2));
  return artifact;
}

std::string with_payload_length(std::string artifact, std::uint64_t length) {
  // Rewrites only the declared length; the payload itself keeps its size, so the two can be made
  // to disagree.
  artifact.replace(10, 8, le(length, 8));
  return artifact;
}

std::string unchecked(const std::string& artifact, std::uint16_t version) {
  const std::string cut = artifact.substr(0, artifact.size() - 8);
  // The declared length is what remains after the header: a 126-byte artifact is cut to 118 and
  // declares 100.
  return with_version(with_payload_length(cut, cut.size() - 18), version);
}

std::string checked(const std::string& artifact, std::uint16_t checked_version) {
  std::array<char, 8> magic;
  std::copy_n(artifact.begin(), magic.size(), magic.begin());
  // Only the magic and the bytes from 18 on are kept; the version and length are written anew. The
  // input must therefore hold a full header.
  return checksummed_artifact(magic, checked_version, std::vector<std::uint8_t>(artifact.begin() + 18, artifact.end()));
}

}  // namespace quarvel::runtime::artifact::testing
