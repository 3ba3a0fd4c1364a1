// Lowering the payload schemas of an ordered discriminator, on the calling
// context or, for many payloads, in isolated contexts on the worker pool.
//
// `lower_discriminator_payloads` gives one expression per payload, in order.
// It lowers sequentially in the caller's context unless there are
// `ISOLATED_PAYLOADS_MIN` payloads or more, none holds a `$ref` anywhere, and
// the pool the import runs in has two threads or more; then the payloads are
// cut into at most four consecutive chunks, each lowered in a context of its
// own (`isolated_lowerer`) whose name counter starts at 1000000000 +
// chunk index × 1000000, so the rule names depend on the thread count while
// the accepted documents do not.
//
// After every chunk has finished, the chunks are merged into the caller in
// chunk order: a rule equal to one of the same name already there is
// dropped (the base grammar every isolated context re-adds meets its twin
// this way), a different one fails with "isolated JSON Schema lowering
// produced conflicting rule <name>"; terminal modes keep the larger mode;
// pattern partition keys must agree, else "isolated JSON Schema lowering
// produced conflicting pattern partition key for terminal <name>". A failing
// chunk leaves the caller untouched; a failing merge leaves what it merged.
// Errors are GrammarParse errors; the caller's name counter is never moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::size_t ISOLATED_PAYLOADS_MIN = 64;
inline constexpr std::size_t ISOLATED_PAYLOAD_MAX_CHUNKS = 4;
inline constexpr std::uint64_t ISOLATED_NAME_COUNTER_BASE = 1000000000;
inline constexpr std::uint64_t ISOLATED_NAME_COUNTER_STRIDE = 1000000;

// A context for lowering on another thread: the options copied, the shared
// key cache shared, the per-document tables copied, everything else empty,
// the base grammar added and the name counter at the chunk's range.
SchemaLowerer isolated_lowerer(const SchemaLowerer& parent, std::size_t chunk_index);

struct IsolatedPayloadResult {
  std::vector<GrammarExpr> payloads;
  std::vector<NamedRule> rules;
  platform::FlatHashMap<std::string, std::uint8_t> terminal_modes;
  std::map<std::string, PatternPartitionKey> pattern_families;
};

std::vector<GrammarExpr> lower_discriminator_payloads(SchemaLowerer& lowerer, const std::vector<const Schema*>& payloads);
std::vector<GrammarExpr> merge_isolated_lowering(SchemaLowerer& lowerer, std::vector<IsolatedPayloadResult> results);

}  // namespace quarvel::import::json_schema
