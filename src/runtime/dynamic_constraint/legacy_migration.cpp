#include "runtime/dynamic_constraint/legacy_migration.hpp"

#include "platform/errors.hpp"

namespace quarvel::runtime {

std::shared_ptr<const Constraint> migrate_legacy_dynamic_payload(LegacyDynamicConstraintPayload payload) {
  if (payload.eos_token_id) throw ConstraintError::serialization(LEGACY_EOS_MESSAGE);
  return build_dynamic_constraint(std::move(payload.fields), new_runtime_caches(),
                                  std::move(payload.initial_token_program_partition));
}

}  // namespace quarvel::runtime
