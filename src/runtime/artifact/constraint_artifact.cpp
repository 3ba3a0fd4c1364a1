/*
 * Writes a Constraint as the bytes of a saved static artifact and reads such bytes back into a
 * finalized record. One field walk serves both for measuring and for writing, and a second walk
 * reads the same fields in the same order; the reader asks for each field by position, so a field
 * added, dropped or moved in one walk needs the same change in the other. Loading goes from the
 * header rules to the field walk, the consistency checks and then finalize, and a failure at any
 * step throws before a record is handed out.
 */
#include "runtime/artifact/constraint_artifact.hpp"

#include "automata/lexer/dfa_wire.hpp"
#include "compiler/glr/table/table_codec.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/artifact/loaded_record_checks.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/codec/weight_wire.hpp"
#include "runtime/finalize.hpp"

namespace quarvel::runtime::artifact {
namespace {

const ArtifactHeaderRules STATIC_HEADER{
    {'Q', 'V', 'L', 'C', 'O', 'N', 'S', '\0'},
    "invalid constraint artifact header",
    "unsupported constraint artifact version ",
    "invalid constraint artifact payload length",
    "constraint artifact checksum does not match its bytes",
    [](std::uint16_t version) {
      // Both versions are read by the same field walk, so a change to the field layout needs a new
      // version number and a decision on how the older numbers are still read.
      return version == CONSTRAINT_ARTIFACT_VERSION || version == UNCHECKED_CONSTRAINT_ARTIFACT_VERSION;
    },
    CONSTRAINT_ARTIFACT_VERSION,
};

}  // namespace

void write_saved_tokenizer(platform::PayloadWriter& w, const std::optional<automata::lexer::Tokenizer>& tokenizer) {
  if (tokenizer) {
    automata::lexer::write_tokenizer(w, *tokenizer);
    return;
  }
  // The field has no presence flag and the reader parses a tokenizer here unconditionally. These
  // zeros have to keep the shape of an empty tokenizer, or all the fields after it would be read
  // from the wrong offset.
  w.count(0);
  w.count(0);
  w.u32(0);
}

ConstraintError artifact_codec_error(const platform::CodecError& error) {
  return ConstraintError::serialization(error.message());
}

void write_constraint_payload(platform::PayloadWriter& w, const Constraint& r) {
  codec::write_saved_dwa(w, r.parser_dwa);
  codec::write_weight_map(w, r.parser_top_accept);
  compiler::glr::write_glr_table(w, r.table);
  codec::write_string_vec(w, r.terminal_display_names);
  write_saved_tokenizer(w, r.tokenizer);
  codec::write_optional_u32(w, r.ignore_terminal);
  codec::write_special_token_terminals(w, r.special_token_terminals);
  codec::write_weight_map(w, r.possible_matches);
  codec::write_u32_vec(w, r.state_to_internal_tsid);
  codec::write_u32_vec_vec(w, r.internal_tsid_to_states);
  codec::write_u32_vec(w, r.original_token_to_internal);
  codec::write_u32_vec_vec(w, r.internal_token_to_tokens);
  // The token bytes are held through a pointer that is dereferenced without a test, so it must be
  // set before a record is saved.
  codec::write_token_bytes_map(w, *r.token_bytes);
  codec::write_token_bytes_map(w, r.internal_token_bytes);
  w.u64(r.word_group_sparse_total_entries);
}

// Covers the fields alone. With 1000 bytes of fields, the finished artifact has 18 + 1000 + 8 =
// 1026 bytes, and its header gives a payload length of 1008, as the checksum counts as payload.
std::uint64_t size_constraint_payload(const Constraint& record) {
  platform::PayloadWriter sizing;
  write_constraint_payload(sizing, record);
  return sizing.size();
}

// The walk runs twice over the record, so the record must not change in between: the second pass
// fills a buffer sized by the first.
std::vector<std::uint8_t> encode_constraint_payload(const Constraint& record) {
  return encode_payload([&](platform::PayloadWriter& w) { write_constraint_payload(w, record); });
}

// The record stays owned here until the last field is read, so a throw part way frees what was
// built.
std::unique_ptr<Constraint> visit_constraint_payload(platform::PayloadReader& r) {
  auto record = std::make_unique<Constraint>();
  record->parser_dwa = read_field("parser_dwa", [&] { return codec::deserialize_dwa(r); });
  record->parser_top_accept = read_field("parser_top_accept", [&] { return codec::read_weight_map(r); });
  record->table = read_field("table", [&] { return compiler::glr::visit_glr_table(r); });
  record->terminal_display_names = read_field("terminal_display_names", [&] { return codec::read_string_vec(r); });
  record->tokenizer = read_field("tokenizer", [&] { return automata::lexer::visit_tokenizer(r); });
  record->ignore_terminal = read_field("ignore_terminal", [&] { return codec::read_optional_u32(r); });
  record->special_token_terminals = read_field("special_token_terminals", [&] { return codec::read_special_token_terminals_field(r); });
  record->possible_matches = read_field("possible_matches", [&] { return codec::read_weight_map(r); });
  record->state_to_internal_tsid = read_field("state_to_internal_tsid", [&] { return codec::read_u32_vec_field(r); });
  record->internal_tsid_to_states = read_field("internal_tsid_to_states", [&] { return codec::read_u32_vec_vec(r); });
  record->original_token_to_internal = read_field("original_token_to_internal", [&] { return codec::read_u32_vec_field(r); });
  record->internal_token_to_tokens = read_field("internal_token_to_tokens", [&] { return codec::read_u32_vec_vec(r); });
  record->token_bytes = read_field("token_bytes", [&] { return codec::read_shared_token_bytes(r); });
  record->internal_token_bytes = read_field("internal_token_bytes", [&] { return codec::read_token_bytes_map(r); });
  record->word_group_sparse_total_entries = read_field("word_group_sparse_total_entries", [&] { return r.u64(); });
  return record;
}

std::string encode_constraint_artifact(const Constraint& record) {
  std::vector<std::uint8_t> payload;
  try {
    payload = encode_constraint_payload(record);
  } catch (const platform::CodecError&) {
    internal_stop("Constraint serialization should succeed");
  }
  // Saving writes only the current version; the unchecked one is accepted on load but not
  // produced.
  return checksummed_artifact(STATIC_HEADER.magic, CONSTRAINT_ARTIFACT_VERSION, payload);
}

std::shared_ptr<const Constraint> decode_constraint_artifact(std::string_view data) {
  // The checksum is not left pending here, so a damaged checked artifact is refused before the
  // reader starts. The payload is a view into `data`, which must stay alive during the decode.
  const CheckedArtifact artifact = check_artifact_header(data, STATIC_HEADER);
  std::unique_ptr<Constraint> record;
  try {
    platform::PayloadReader reader(artifact.payload);
    record = visit_constraint_payload(reader);
  } catch (const platform::CodecError& e) {
    // Only codec errors are translated; a ConstraintError thrown inside a field passes through
    // unchanged.
    throw artifact_codec_error(e);
  }
  // These checks come before finalize, which derives its tables from the loaded fields and should
  // see only fields that agree with each other.
  check_loaded_shared_fields({record->table, *record->tokenizer, record->ignore_terminal,
                              record->special_token_terminals, *record->token_bytes},
                             MAX_STATIC_TOKEN_ID);
  check_loaded_static_fields(*record);
  finalize_runtime_constraint(*record);
  return std::shared_ptr<const Constraint>(std::move(record));
}

}  // namespace quarvel::runtime::artifact
