// Dynamic payloads of the older artifact layouts (versions 1, 2 and 7) and
// their migration into the current build inputs.
//
// The older layouts carry a vocabulary-level end-of-sequence token id,
// which the current system replaces by grammar-level end tokens: a payload
// that has one is refused, whatever its value. Otherwise the fields move
// into the current build inputs, what the layout lacks is empty (version 1:
// no special-token terminals; versions 1 and 2: no initial token-program
// partition), and the record is built with fresh caches exactly as a
// current payload is.
//
// Callers: the dynamic artifact loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/dynamic_constraint/build.hpp"

namespace quarvel::runtime {

inline constexpr const char* LEGACY_EOS_MESSAGE =
    "legacy dynamic constraint artifact embeds Vocab-level EOS semantics; rebuild it with grammar-level end tokens";

// One record for the three older layouts; the reader of each leaves what
// its layout lacks empty.
struct LegacyDynamicConstraintPayload {
  DynamicConstraintPayload fields;
  std::optional<std::uint32_t> eos_token_id;
  std::shared_ptr<const DynamicTokenProgramPartition> initial_token_program_partition;
};

// Refuses a present `eos_token_id` with a Serialization error; a saved
// partition is compared as `build_loaded_dynamic_constraint` compares it.
LoadedDynamicRecord migrate_legacy_dynamic_payload(LegacyDynamicConstraintPayload payload,
                                                   RuntimeCaches caches = new_runtime_caches());

}  // namespace quarvel::runtime
