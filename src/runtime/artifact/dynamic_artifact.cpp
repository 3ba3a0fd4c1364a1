#include "runtime/artifact/dynamic_artifact.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>

#include "automata/lexer/dfa_wire.hpp"
#include "compiler/glr/table/table_codec.hpp"
#include "platform/checksum.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/internal/unread_sources.hpp"
#include "runtime/artifact/loaded_record_checks.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime::artifact {
namespace {

bool accepted_dynamic_version(std::uint16_t version) {
  return version == 1 || version == 2 || version == 7 || version == UNCHECKED_DYNAMIC_ARTIFACT_VERSION ||
         version == DYNAMIC_ARTIFACT_VERSION;
}

const ArtifactHeaderRules DYNAMIC_HEADER{
    {'Q', 'V', 'L', 'D', 'Y', 'N', '\0', '\0'},
    "invalid dynamic constraint artifact header",
    "unsupported dynamic constraint artifact version ",
    "invalid dynamic constraint artifact payload length",
    "dynamic constraint artifact checksum does not match its bytes",
    accepted_dynamic_version,
    DYNAMIC_ARTIFACT_VERSION,
};

// The fields up to the ignore terminal, shared by every layout.
void read_leading_fields(platform::PayloadReader& r, DynamicConstraintPayload& out) {
  out.table = read_field("table", [&] { return compiler::glr::visit_glr_table(r); });
  out.terminal_display_names = read_field("terminal_display_names", [&] { return codec::read_string_vec(r); });
  out.tokenizer = read_field("tokenizer", [&] { return automata::lexer::visit_tokenizer(r); });
  out.ignore_terminal = read_field("ignore_terminal", [&] { return codec::read_optional_u32(r); });
}

// A special token stands for its terminal alone, and a compile leaves its
// bytes out of the record. A dynamic artifact saved by a build that kept
// them gave the right masks (that build dropped whatever the bytes earned),
// and no dynamic table but the token bytes and a saved token-program
// partition depends on them: both are dropped here, and finalize builds the
// partition again from the bytes that stand for text.
// True when bytes were dropped (the caller then drops the partition).
bool drop_special_token_bytes(DynamicConstraintPayload& p) {
  if (!special_token_with_text(p.special_token_terminals, *p.token_bytes)) return false;
  auto text = std::make_shared<TokenBytes>(*p.token_bytes);
  for (const SpecialTokenTerminal& s : p.special_token_terminals) text->erase(s.token_id);
  p.token_bytes = std::move(text);
  return true;
}

// A saved partition is not checked here: a checksummed one is checked
// before the record takes it (`checked_partition`); for the unchecked
// layouts the record builds its own and compares (`agreeing`), a saved one
// equal to it is sound, and one that differs is checked then, so that a
// malformed one is still named for its fault.
void check_loaded_payload(const DynamicConstraintPayload& p) {
  check_loaded_shared_fields({p.table, *p.tokenizer, p.ignore_terminal, p.special_token_terminals, *p.token_bytes},
                             MAX_DYNAMIC_TOKEN_ID);
}

std::shared_ptr<const Constraint> agreeing(LoadedDynamicRecord loaded,
                                           const std::shared_ptr<const DynamicTokenProgramPartition>& saved) {
  if (loaded.partition_agrees) return std::move(loaded.record);
  const Constraint& r = *loaded.record;
  if (saved && r.tokenizer) check_loaded_token_program_partition(*saved, *r.tokenizer, *r.token_bytes);
  throw ConstraintError::serialization("initial_token_program_partition does not match the tokenizer and the token bytes");
}

}  // namespace

void write_dynamic_payload(platform::PayloadWriter& w, const DynamicConstraintPayloadV3& payload) {
  const DynamicConstraintPayload& p = payload.v2;
  compiler::glr::write_glr_table(w, p.table);
  codec::write_string_vec(w, p.terminal_display_names);
  write_saved_tokenizer(w, p.tokenizer);
  codec::write_optional_u32(w, p.ignore_terminal);
  codec::write_token_bytes_map(w, *p.token_bytes);
  codec::write_special_token_terminals(w, p.special_token_terminals);
  codec::write_optional_token_program_partition(w, payload.initial_token_program_partition.get());
}

std::uint64_t size_dynamic_payload(const DynamicConstraintPayloadV3& payload) {
  platform::PayloadWriter sizing;
  write_dynamic_payload(sizing, payload);
  return sizing.size();
}

std::vector<std::uint8_t> encode_dynamic_payload(const DynamicConstraintPayloadV3& payload) {
  return encode_payload([&](platform::PayloadWriter& w) { write_dynamic_payload(w, payload); });
}

DynamicConstraintPayloadV3 visit_dynamic_payload_v3(platform::PayloadReader& r) {
  DynamicConstraintPayloadV3 out;
  read_leading_fields(r, out.v2);
  out.v2.token_bytes = read_field("token_bytes", [&] { return codec::read_shared_token_bytes(r); });
  out.v2.special_token_terminals = read_field("special_token_terminals", [&] { return codec::read_special_token_terminals_field(r); });
  out.initial_token_program_partition = read_field("initial_token_program_partition", [&] { return codec::read_optional_token_program_partition(r); });
  return out;
}

namespace {

// Whether two runs of `n` bytes are equal. The token bytes of a vocabulary
// are megabytes, compared on the path of every load: a quarter megabyte a
// piece, side by side.
bool bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::size_t PIECE = std::size_t{1} << 18;
  if (n <= PIECE) return std::memcmp(a, b, n) == 0;
  std::atomic<bool> equal{true};
  platform::parallel_for(std::size_t{0}, (n + PIECE - 1) / PIECE, [&](std::size_t i) {
    const std::size_t at = i * PIECE;
    if (equal.load(std::memory_order_relaxed) && std::memcmp(a + at, b + at, std::min(PIECE, n - at)) != 0)
      equal.store(false, std::memory_order_relaxed);
  });
  return equal.load();
}

// The current layout's fields; the token bytes, when they are those of
// `vocab`'s prepared side, are that map itself (and `known` their bytes
// with the CRC the vocabulary holds for them), and the partition is left
// as its saved bytes.
codec::SavedPartitionField visit_current_dynamic_payload(platform::PayloadReader& r, DynamicConstraintPayload& out,
                                                        const ds::Vocab* vocab, std::optional<CoveredPiece>& known) {
  read_leading_fields(r, out);
  out.token_bytes = read_field("token_bytes", [&]() -> std::shared_ptr<const TokenBytes> {
    if (vocab != nullptr) {
      // As `caches_for_loaded_bytes` asks: a vocabulary smaller than the
      // saved map is never prepared for it.
      platform::PayloadReader count = r;
      if (count.remaining() >= 8 && count.count() <= vocab->size()) {
        std::shared_ptr<const DynamicVocabArtifacts> artifacts = dynamic_vocab_artifacts(*vocab);
        const SavedTokenBytesForm& form = saved_token_bytes_form(*artifacts);
        platform::PayloadReader probe = r;
        const std::size_t n = form.bytes.size();
        if (probe.remaining() >= n) {
          const std::span<const std::uint8_t> saved = probe.raw(n);
          if (bytes_equal(saved.data(), form.bytes.data(), n)) {
            r = probe;
            known = CoveredPiece{std::string_view(reinterpret_cast<const char*>(saved.data()), n), form.crc};
            return artifacts->token_bytes;
          }
        }
      }
    }
    return codec::read_shared_token_bytes(r);
  });
  out.special_token_terminals = read_field("special_token_terminals", [&] { return codec::read_special_token_terminals_field(r); });
  return read_field("initial_token_program_partition", [&] { return codec::skip_optional_token_program_partition(r); });
}

DynamicTokenProgramPartition decode_saved_partition(std::span<const std::uint8_t> bytes,
                                                    const codec::EachSourceRead& each_source = {},
                                                    const codec::SavedSources* sources = nullptr,
                                                    bool tables_unread = false) {
  try {
    return read_field("initial_token_program_partition",
                      [&] { return codec::read_token_program_partition(bytes, each_source, sources, tables_unread); });
  } catch (const platform::CodecError& e) {
    throw artifact_codec_error(e);
  }
}

// The dense by-id table of `token_bytes` when the caches already hold it
// (those of the vocabulary the bytes are shared with); none is built here.
const TokenBytesIndex* prepared_token_bytes_index(const RuntimeCaches& caches,
                                                  const std::shared_ptr<const TokenBytes>& token_bytes) {
  if (!caches.token_bytes_index) return nullptr;
  const TokenBytesIndex* index = caches.token_bytes_index->value.get();
  return index != nullptr && index->dense() && index->source == token_bytes ? index : nullptr;
}

// A checksummed artifact's partition: its bytes are the ones its saver
// wrote, and the saver wrote the partition it built from this very
// tokenizer and these token bytes, so the record takes it as it stands
// instead of building it again (which costs what the compile's build did).
// The bounds and invariant checks still run, so that a partition that
// breaks one is refused instead of read out of range; a well-formed one
// that a forger paired with other fields gives masks that commits refuse,
// no crash. Unchecked layouts carry no such guarantee and are compared
// with a build of their own. Each source's own checks run as it is read.
// The CRCs of the pieces of a checksummed artifact that its reader took as
// it read them, one slot per piece; a slot left unnoted (its read failed
// first) is checksummed with the bytes between the pieces.
struct NotedPieces {
  std::vector<CoveredPiece> pieces;
  std::vector<char> noted;
  explicit NotedPieces(std::size_t n) : pieces(n), noted(n, 0) {}
  void note(std::size_t slot, std::span<const std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    take(slot, CoveredPiece{view, platform::crc64(view)});
  }
  void take(std::size_t slot, const CoveredPiece& piece) {
    pieces[slot] = piece;
    noted[slot] = 1;
  }
  std::vector<CoveredPiece> taken() const {
    std::vector<CoveredPiece> out;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (noted[i]) out.push_back(pieces[i]);
    return out;
  }
};

// A source's saved bytes with their CRC, its last `table_bytes` (its
// table's entries) checksummed in the same read that takes their maxima
// where the checksum can (`maxima` is left empty otherwise).
CoveredPiece source_sums(std::span<const std::uint8_t> bytes, std::size_t table_bytes,
                         std::optional<platform::U16Maxima>& maxima) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view head = view.substr(0, view.size() - table_bytes);
  const std::uint64_t table_crc = platform::crc64_with_u16_maxima(view.substr(head.size()), maxima);
  return CoveredPiece{view, platform::crc64_combine(platform::crc64(head), table_crc, table_bytes)};
}

// With `sums`, the thread that has just read source i checksums its saved
// bytes (slot `first_source_slot` + i) before it checks them, so that the
// checks find them in the cache, and where the checksum can, its table
// together with the maxima of its entries that the table's bound checks
// ask (`source_sums`): the table is most of the source, and its checks are
// then read from those instead of a second pass. Each source is noted by
// exactly one callback.
// The sources' tables (most of the saved bytes) are checked where they lie
// and left unread, to be read on first use from the bytes `owner` keeps.
std::shared_ptr<const DynamicTokenProgramPartition> checked_partition(const DynamicConstraintPayload& payload,
                                                                   const RuntimeCaches& caches,
                                                                   const codec::SavedPartitionField& saved,
                                                                   const std::shared_ptr<const void>& owner,
                                                                   NotedPieces* sums = nullptr,
                                                                   std::size_t first_source_slot = 0) {
  LoadedPartitionChecks checks(*payload.tokenizer, *payload.token_bytes,
                               prepared_token_bytes_index(caches, payload.token_bytes));
  if (saved.decoded) {
    checks.finish(*saved.decoded);
    return saved.decoded;
  }
  auto partition = std::make_shared<DynamicTokenProgramPartition>(decode_saved_partition(
      saved.bytes, [&](const DynamicTokenProgramPartition& read_so_far, std::size_t index,
                       const DynamicSourceTokenProgramPartition& source, const std::uint8_t* unread_entries) {
        std::optional<platform::U16Maxima> maxima;
        if (sums != nullptr && index < saved.sources.size()) {
          const std::span<const std::uint8_t> bytes = saved.sources[index];
          const std::size_t table_bytes = 2 * source.token_programs.size();
          // The table is the source's last field; a table found anywhere
          // else leaves the source to the plain checksum.
          if (unread_entries != nullptr && table_bytes <= bytes.size() &&
              unread_entries == bytes.data() + (bytes.size() - table_bytes))
            sums->take(first_source_slot + index, source_sums(bytes, table_bytes, maxima));
          else
            sums->note(first_source_slot + index, bytes);
        }
        checks.source_read(read_so_far, index, source, unread_entries, maxima ? &*maxima : nullptr);
      }, &saved.sources, true));
  partition->unread = std::make_shared<internal::UnreadSources>(owner, saved.sources);
  checks.finish(*partition);
  return partition;
}

}  // namespace

LegacyDynamicConstraintPayload visit_legacy_dynamic_payload(platform::PayloadReader& r, std::uint16_t version) {
  LegacyDynamicConstraintPayload out;
  read_leading_fields(r, out.fields);
  out.eos_token_id = read_field("eos_token_id", [&] { return codec::read_optional_u32(r); });
  out.fields.token_bytes = read_field("token_bytes", [&] { return codec::read_shared_token_bytes(r); });
  if (version >= 2) out.fields.special_token_terminals = read_field("special_token_terminals", [&] { return codec::read_special_token_terminals_field(r); });
  if (version >= 7) out.initial_token_program_partition = read_field("initial_token_program_partition", [&] { return codec::read_optional_token_program_partition(r); });
  return out;
}

std::string encode_dynamic_constraint_artifact(const Constraint& record) {
  DynamicConstraintPayloadV3 payload;
  payload.v2.table = record.table;
  payload.v2.terminal_display_names = record.terminal_display_names;
  payload.v2.tokenizer = record.tokenizer;
  payload.v2.ignore_terminal = record.ignore_terminal;
  payload.v2.token_bytes = record.token_bytes;
  payload.v2.special_token_terminals = record.special_token_terminals;
  // The slot is filled while the record is built, before it is shared, so
  // reading it here cannot race with its writer.
  payload.initial_token_program_partition = record.caches.initial_token_program_partition->value;
  // Sources still waiting for their first use are built now, so the bytes
  // are those of the whole build; where one passes an encoding limit the
  // whole build would have left the record without a partition. A loaded
  // partition's sources are written as loaded, read or not.
  if (payload.initial_token_program_partition && !payload.initial_token_program_partition->unread &&
      !build_every_source(*payload.initial_token_program_partition))
    payload.initial_token_program_partition.reset();
  std::vector<std::uint8_t> bytes;
  try {
    bytes = encode_dynamic_payload(payload);
  } catch (const platform::CodecError& e) {
    internal_stop("DynamicConstraint serialization should succeed" + std::string(": ") + e.message());
  }
  return checksummed_artifact(DYNAMIC_HEADER.magic, DYNAMIC_ARTIFACT_VERSION, bytes);
}

namespace {

// The current layouts' fields, read and checked; the saved partition is
// still its bytes.
struct CurrentFields {
  DynamicConstraintPayload payload;
  RuntimeCaches caches;
  codec::SavedPartitionField saved;
  // The saved bytes held no partition (as opposed to one dropped here).
  bool saved_none = false;
  // The token bytes with their CRC, when they are the vocabulary's.
  std::optional<CoveredPiece> token_bytes_piece;
};

CurrentFields read_current_fields(const CheckedArtifact& artifact, const ds::Vocab* vocab) {
  platform::PayloadReader reader(artifact.payload);
  CurrentFields out;
  try {
    out.saved = visit_current_dynamic_payload(reader, out.payload, vocab, out.token_bytes_piece);
  } catch (const platform::CodecError& e) {
    throw artifact_codec_error(e);
  }
  out.saved_none = !out.saved.present;
  if (drop_special_token_bytes(out.payload)) out.saved = {};
  check_loaded_payload(out.payload);
  out.caches = caches_for_loaded_bytes(out.payload.token_bytes, vocab);
  return out;
}

// A checksummed artifact's fields once read and checked, its partition (if
// it saved one) decoded and checked: what building the record asks of them.
struct CheckedFields {
  DynamicConstraintPayload payload;
  RuntimeCaches caches;
  std::shared_ptr<const DynamicTokenProgramPartition> partition;
  bool saved_none = false;
};

// With a pending checksum, the bytes before the partition's sources are
// checksummed beside the reading of the sources, and every source as it is
// read (`sums`, made here once the sources are found).
CheckedFields read_checked_fields(const CheckedArtifact& artifact, const ds::Vocab* vocab,
                                  const std::shared_ptr<const void>& owner, std::optional<NotedPieces>* sums = nullptr) {
  CurrentFields fields = read_current_fields(artifact, vocab);
  CheckedFields out{std::move(fields.payload), std::move(fields.caches), nullptr, fields.saved_none};
  if (!fields.saved.present) return out;
  const codec::SavedSources& sources = fields.saved.sources;
  if (sums == nullptr || !artifact.pending || fields.saved.decoded || sources.empty()) {
    out.partition = checked_partition(out.payload, out.caches, fields.saved, owner);
    return out;
  }
  // The bytes before the sources (the table, the tokenizer, the token
  // bytes: megabytes) in pieces side by side, as a whole pass would take them;
  // token bytes that are the vocabulary's come with their CRC and are not
  // read again.
  constexpr std::size_t PREFIX_PIECE = std::size_t{1} << 20;
  const auto* covered = reinterpret_cast<const std::uint8_t*>(artifact.pending->covered.data());
  const auto* sources_begin = sources.front().data();
  std::vector<std::span<const std::uint8_t>> prefix;
  std::optional<std::size_t> known_slot;
  auto cut_into_pieces = [&](const std::uint8_t* from, const std::uint8_t* to) {
    for (; from < to; from += std::min<std::size_t>(PREFIX_PIECE, static_cast<std::size_t>(to - from)))
      prefix.emplace_back(from, std::min<std::size_t>(PREFIX_PIECE, static_cast<std::size_t>(to - from)));
  };
  const std::optional<CoveredPiece>& known = fields.token_bytes_piece;
  const auto* known_begin = known ? reinterpret_cast<const std::uint8_t*>(known->bytes.data()) : nullptr;
  if (known && known_begin >= covered && known_begin + known->bytes.size() <= sources_begin) {
    cut_into_pieces(covered, known_begin);
    known_slot = prefix.size();
    prefix.emplace_back(known_begin, known->bytes.size());
    cut_into_pieces(known_begin + known->bytes.size(), sources_begin);
  } else {
    cut_into_pieces(covered, sources_begin);
  }
  const std::size_t prefix_pieces = prefix.size();
  NotedPieces& noted = sums->emplace(prefix_pieces + sources.size());
  if (known_slot) noted.take(*known_slot, *known);
  platform::parallel_invoke(
      [&] {
        platform::parallel_for(std::size_t{0}, prefix_pieces, [&](std::size_t i) {
          if (i != known_slot) noted.note(i, prefix[i]);
        });
      },
      [&] { out.partition = checked_partition(out.payload, out.caches, fields.saved, owner, &noted, prefix_pieces); });
  return out;
}

// A checksummed artifact that holds no partition was saved from a record
// that had none (its build passed an encoding limit, or was switched off):
// the loaded record is left without one as well, as the saver's was,
// instead of paying the build again (most of a compile) to meet the same
// limit. Its masks take the trie walk, as the saver's did.
std::shared_ptr<const Constraint> build_checked(CheckedFields fields) {
  if (fields.partition)
    return build_dynamic_constraint(std::move(fields.payload), std::move(fields.caches), std::move(fields.partition));
  if (fields.saved_none) std::call_once(fields.caches.initial_token_program_partition->once, [] {});
  const std::shared_ptr<const DynamicTokenProgramPartition> none;
  return agreeing(build_loaded_dynamic_constraint(std::move(fields.payload), std::move(fields.caches), none), none);
}

std::shared_ptr<const Constraint> decode_unchecked_current_fields(const CheckedArtifact& artifact, const ds::Vocab* vocab) {
  CurrentFields fields = read_current_fields(artifact, vocab);
  DynamicConstraintPayload& payload = fields.payload;
  const codec::SavedPartitionField& saved = fields.saved;
  if (saved.present && !saved.decoded && payload.tokenizer) {
    // Compared as saved bytes: decoded only to name a fault.
    const std::span<const std::uint8_t> bytes = saved.bytes;
    LoadedDynamicRecord loaded = build_loaded_dynamic_constraint(
        std::move(payload), std::move(fields.caches),
        [&](const DynamicTokenProgramPartition& built) { return codec::token_program_partition_bytes_equal(bytes, built); });
    if (loaded.partition_agrees) return std::move(loaded.record);
    return agreeing(std::move(loaded), std::make_shared<const DynamicTokenProgramPartition>(decode_saved_partition(bytes)));
  }
  std::shared_ptr<const DynamicTokenProgramPartition> partition =
      saved.decoded ? saved.decoded
                    : saved.present ? std::make_shared<const DynamicTokenProgramPartition>(decode_saved_partition(saved.bytes))
                                    : nullptr;
  return agreeing(build_loaded_dynamic_constraint(std::move(payload), std::move(fields.caches), partition), partition);
}

std::shared_ptr<const Constraint> decode_legacy_fields(const CheckedArtifact& artifact, const ds::Vocab* vocab) {
  platform::PayloadReader reader(artifact.payload);
  LegacyDynamicConstraintPayload payload;
  try {
    payload = visit_legacy_dynamic_payload(reader, artifact.version);
  } catch (const platform::CodecError& e) {
    throw artifact_codec_error(e);
  }
  // The end-of-sequence refusal comes before any check of the fields.
  if (payload.eos_token_id) throw ConstraintError::serialization(LEGACY_EOS_MESSAGE);
  if (drop_special_token_bytes(payload.fields)) payload.initial_token_program_partition.reset();
  check_loaded_payload(payload.fields);
  RuntimeCaches caches = caches_for_loaded_bytes(payload.fields.token_bytes, vocab);
  std::shared_ptr<const DynamicTokenProgramPartition> saved = payload.initial_token_program_partition;
  return agreeing(migrate_legacy_dynamic_payload(std::move(payload), std::move(caches)), saved);
}

}  // namespace

// A saved constraint is megabytes of token tables: a checksummed one has its
// fields read and checked beside the pass of its checksum over them, and
// the record is built from them only once the checksum holds.
std::shared_ptr<const Constraint> decode_dynamic_constraint_artifact(std::string_view data, const ds::Vocab* vocab,
                                                                     std::shared_ptr<const void> owner) {
  if (!owner) {
    auto copy = std::make_shared<const std::string>(data);
    return decode_dynamic_constraint_artifact(*copy, vocab, copy);
  }
  const CheckedArtifact artifact = check_artifact_header(data, DYNAMIC_HEADER, true);
  if (artifact.version == DYNAMIC_ARTIFACT_VERSION) {
    if (!artifact.pending) return build_checked(read_checked_fields(artifact, vocab, owner));
    // The leading fields are read on this thread before any parallel step:
    // the pool's workers wake meanwhile.
    platform::wake_library_threads();
    // The checksum is taken as the fields are read, piece by piece, and the
    // outcome is still that of checking first: a checksum that does not
    // hold is refused whatever the reading met.
    std::optional<CheckedFields> fields;
    std::optional<NotedPieces> sums;
    std::exception_ptr failure;
    try {
      fields = read_checked_fields(artifact, vocab, owner, &sums);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::vector<CoveredPiece> taken = sums ? sums->taken() : std::vector<CoveredPiece>{};
    if (!pending_checksum_holds(*artifact.pending, taken)) throw ConstraintError::serialization(DYNAMIC_HEADER.checksum_message);
    if (failure) std::rethrow_exception(failure);
    return build_checked(std::move(*fields));
  }
  if (artifact.version == UNCHECKED_DYNAMIC_ARTIFACT_VERSION) return decode_unchecked_current_fields(artifact, vocab);
  return decode_legacy_fields(artifact, vocab);
}

}  // namespace quarvel::runtime::artifact
