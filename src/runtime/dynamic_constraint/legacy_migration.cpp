/*
 * Refuses an older payload before anything is built, or moves its parts into the loaded-record
 * build.
 */
#include "runtime/dynamic_constraint/legacy_migration.hpp"

#include "platform/errors.hpp"

namespace quarvel::runtime {

LoadedDynamicRecord migrate_legacy_dynamic_payload(LegacyDynamicConstraintPayload payload, RuntimeCaches caches) {
  if (payload.eos_token_id) throw ConstraintError::serialization(LEGACY_EOS_MESSAGE);
  // A null partition, or a payload without a tokenizer, skips the comparison, so
  // `partition_agrees` stays true.
  return build_loaded_dynamic_constraint(std::move(payload.fields), std::move(caches),
                                         std::move(payload.initial_token_program_partition));
}

}  // namespace quarvel::runtime
