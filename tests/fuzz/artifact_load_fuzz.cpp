// Fuzz target of the two artifact loaders: any byte string is either
// refused with a ConstraintError or loads into a record that saves without
// an internal stop, whose saved bytes load again and save to the same bytes,
// and (dynamic records) whose masks on the first few steps set exactly the
// tokens whose commit succeeds. An unchecked dynamic artifact is also loaded
// under a checksum, where its partition is taken as saved: a forged one
// must load or be refused the same way and its masks and commits must run,
// though they need not agree. An internal stop, any other exception or a
// sanitizer report is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"

namespace {

using namespace quarvel::runtime;
using namespace quarvel::runtime::artifact;

// Bounds that keep one input well inside the per-input time limit.
constexpr std::size_t ORACLE_STEPS = 3;
constexpr std::size_t ORACLE_TOKENS = 64;

std::vector<std::uint32_t> oracle_tokens(const Constraint& record) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, bytes] : *record.token_bytes) {
    if (ids.size() == ORACLE_TOKENS) break;
    ids.push_back(id);
  }
  for (const SpecialTokenTerminal& s : record.special_token_terminals)
    if (ids.size() < 2 * ORACLE_TOKENS) ids.push_back(s.token_id);
  return ids;
}

bool mask_bit(const std::vector<std::uint32_t>& words, std::uint32_t id) {
  return id / 32 < words.size() && ((words[id / 32] >> (id % 32)) & 1u) != 0;
}

// A mask bit is set exactly when committing that token succeeds (when
// `agree`); the walk then follows the first allowed token.
void check_masks_against_commits(const Constraint& record, bool agree = true) {
  const std::vector<std::uint32_t> ids = oracle_tokens(record);
  std::unique_ptr<RuntimeState> state = new_dynamic_runtime_state(record);
  for (std::size_t step = 0; step < ORACLE_STEPS && !state_is_failed(*state); ++step) {
    const std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
    if (mask.size() != record_mask_word_count(record)) std::abort();
    std::optional<std::uint32_t> next;
    for (std::uint32_t id : ids) {
      std::unique_ptr<RuntimeState> trial = clone_state_for_query(*state);
      const bool committed = commit::commit_ok(dynamic_commit_token(*trial, id));
      if (agree && committed != mask_bit(mask, id)) std::abort();
      if (committed && !next) next = id;
    }
    if (!next) return;
    if (!commit::commit_ok(dynamic_commit_token(*state, *next))) std::abort();
  }
}

template <typename Decode, typename Encode>
void load_and_resave(std::string_view bytes, Decode decode, Encode encode, bool dynamic, bool agree = true) {
  std::shared_ptr<const Constraint> record;
  try {
    record = decode(bytes);
  } catch (const quarvel::ConstraintError&) {
    return;
  }
  // What a load accepted, saving keeps loadable and stable; an internal
  // stop escapes and is the finding.
  const std::string saved = encode(*record);
  if (encode(*decode(saved)) != saved) std::abort();
  if (dynamic) check_masks_against_commits(*record, agree);
}

// The unchecked dynamic layout's payload under a checksum, or "" for any
// other input.
std::string under_checksum(std::string_view bytes) {
  constexpr std::array<char, 8> MAGIC{'Q', 'V', 'L', 'D', 'Y', 'N', '\0', '\0'};
  if (bytes.size() < ARTIFACT_HEADER_SIZE || bytes.substr(0, 8) != std::string_view(MAGIC.data(), MAGIC.size()) ||
      static_cast<std::uint8_t>(bytes[8]) != UNCHECKED_DYNAMIC_ARTIFACT_VERSION || bytes[9] != 0)
    return "";
  const std::string_view payload = bytes.substr(ARTIFACT_HEADER_SIZE);
  return checksummed_artifact(MAGIC, DYNAMIC_ARTIFACT_VERSION, std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  load_and_resave(
      bytes, [](std::string_view b) { return decode_dynamic_constraint_artifact(b); },
      [](const Constraint& r) { return encode_dynamic_constraint_artifact(r); }, true);
  if (const std::string checked = under_checksum(bytes); !checked.empty())
    load_and_resave(
        checked, [](std::string_view b) { return decode_dynamic_constraint_artifact(b); },
        [](const Constraint& r) { return encode_dynamic_constraint_artifact(r); }, true, false);
  load_and_resave(
      bytes, [](std::string_view b) { return decode_constraint_artifact(b); },
      [](const Constraint& r) { return encode_constraint_artifact(r); }, false);
  return 0;
}
