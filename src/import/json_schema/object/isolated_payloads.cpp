/*
 * Turns a list of payload schemas into grammar expressions, one after another in the caller's
 * context or, for a long list, in chunks lowered in parallel. Each chunk works in a SchemaLowerer
 * of its own whose name counter starts in a separate range. The results wait in one slot per chunk
 * and are merged on the calling thread after the parallel loop has ended. Merging in chunk order
 * keeps the expressions in the order of the payloads.
 */
#include "import/json_schema/object/isolated_payloads.hpp"

#include <tbb/task_arena.h>

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

std::vector<GrammarExpr> lower_payload_list(SchemaLowerer& lowerer, const Schema* const* first, std::size_t count) {
  std::vector<GrammarExpr> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(lower_schema(lowerer, *first[i]));
  return out;
}

// Only the tables the merge needs are taken over; the rest of the isolated context, its name
// counter included, ends with this call.
IsolatedPayloadResult lower_isolated_payload(const SchemaLowerer& parent, std::size_t chunk_index,
                                             const Schema* const* first, std::size_t count) {
  SchemaLowerer isolated = isolated_lowerer(parent, chunk_index);
  IsolatedPayloadResult result;
  result.payloads = lower_payload_list(isolated, first, count);
  result.rules = std::move(isolated.rules);
  result.terminal_modes = std::move(isolated.terminal_modes);
  result.pattern_families = std::move(isolated.pattern_families);
  return result;
}

// Chunk 3 starts at 1000000000 + 3 × 1000000 = 1003000000, so a chunk has a million numbers before
// it enters the next range. The checks come before the arithmetic, because unsigned overflow would
// wrap silently.
std::uint64_t chunk_counter_start(std::size_t chunk_index) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t index = chunk_index;
  if (index != 0 && ISOLATED_NAME_COUNTER_STRIDE > max / index) {
    throw InternalStop("isolated JSON Schema payload namespace overflow");
  }
  const std::uint64_t offset = index * ISOLATED_NAME_COUNTER_STRIDE;
  if (offset > max - ISOLATED_NAME_COUNTER_BASE) throw InternalStop("isolated JSON Schema payload namespace overflow");
  return ISOLATED_NAME_COUNTER_BASE + offset;
}

[[noreturn]] void conflict(const std::string& what, const std::string& name) {
  throw ConstraintError::grammar_parse("isolated JSON Schema lowering produced conflicting " + what + name);
}

// The index holds positions, which stay valid as the vector grows, and it also takes in the rules
// added here, so a name repeated within the incoming list is checked too.
void merge_rules(SchemaLowerer& lowerer, std::vector<NamedRule> rules) {
  platform::FlatHashMap<std::string, std::size_t> index;
  index.reserve(lowerer.rules.size() + rules.size());
  lowerer.rules.reserve(lowerer.rules.size() + rules.size());
  for (std::size_t i = 0; i < lowerer.rules.size(); ++i) index.emplace(lowerer.rules[i].name, i);
  for (NamedRule& rule : rules) {
    if (auto found = index.find(rule.name); found != index.end()) {
      if (!(lowerer.rules[found->second] == rule)) conflict("rule ", rule.name);
      continue;
    }
    lowerer.used_names.insert(rule.name);
    // The name has to be read before the rule is moved away on the next line.
    index.emplace(rule.name, lowerer.rules.size());
    lowerer.rules.push_back(std::move(rule));
  }
}

}  // namespace

SchemaLowerer isolated_lowerer(const SchemaLowerer& parent, std::size_t chunk_index) {
  SchemaLowerer isolated;
  isolated.name_counter = chunk_counter_start(chunk_index);
  isolated.options = parent.options;
  isolated.shared_key_cache = parent.shared_key_cache;
  isolated.document = parent.document;
  isolated.ref_table = parent.ref_table;
  isolated.open_object_key_names = parent.open_object_key_names;
  isolated.pattern_property_keys = parent.pattern_property_keys;
  // Needs the options copied above, since they shape the base grammar; merge_rules later compares
  // these rules with the caller's.
  add_base_json_grammar(isolated, {isolated.options.pellucidor_compat, platform::split_literal_terminals_enabled()});
  return isolated;
}

std::vector<GrammarExpr> merge_isolated_lowering(SchemaLowerer& lowerer, std::vector<IsolatedPayloadResult> results) {
  std::vector<GrammarExpr> payloads;
  for (IsolatedPayloadResult& result : results) {
    merge_rules(lowerer, std::move(result.rules));
    for (const auto& [name, mode] : result.terminal_modes) {
      auto [entry, inserted] = lowerer.terminal_modes.emplace(name, mode);
      // Taking the larger mode makes the outcome independent of the order in which chunks are
      // merged.
      if (!inserted) entry->second = std::max(entry->second, mode);
    }
    for (auto& [name, key] : result.pattern_families) {
      auto [entry, inserted] = lowerer.pattern_families.emplace(name, key);
      if (!inserted && !(entry->second == key)) conflict("pattern partition key for terminal ", name);
    }
    for (GrammarExpr& payload : result.payloads) payloads.push_back(std::move(payload));
  }
  return payloads;
}

std::vector<GrammarExpr> lower_discriminator_payloads(SchemaLowerer& lowerer, const std::vector<const Schema*>& payloads) {
  const std::size_t n = payloads.size();
  const auto sequential = [&] { return lower_payload_list(lowerer, payloads.data(), n); };
  if (n < ISOLATED_PAYLOADS_MIN) return sequential();
  if (std::any_of(payloads.begin(), payloads.end(), [](const Schema* s) { return schema_contains_ref(*s); })) {
    return sequential();
  }
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), n);
  if (workers < 2) return sequential();
  const std::size_t chunks = std::min(workers, ISOLATED_PAYLOAD_MAX_CHUNKS);
  // Rounded up so that no payload is left over: 65 payloads in 4 chunks give a size of 17, begins
  // at 0, 17, 34 and 51, and a last count of 14.
  const std::size_t size = n / chunks + (n % chunks != 0 ? 1 : 0);
  const std::size_t used = (n + size - 1) / size;
  std::vector<std::optional<IsolatedPayloadResult>> slots(used);
  std::mutex error_mutex;
  std::exception_ptr error;
  const SchemaLowerer& parent = lowerer;
  // Runs in the caller's task arena: a compile's import uses the compile
  // pool. Each chunk reads the parent only while building its own context
  // and writes only its own slot.
  platform::parallel_for(std::size_t{0}, used, [&](std::size_t chunk) {
    const std::size_t begin = chunk * size;
    const std::size_t count = std::min(size, n - begin);
    try {
      slots[chunk] = lower_isolated_payload(parent, chunk, payloads.data() + begin, count);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      // Only the first error caught is kept, so when several chunks fail, the one reported can
      // depend on timing.
      if (!error) error = std::current_exception();
    }
  });
  // Has to precede the unpacking below, because a chunk that threw has left its slot empty.
  if (error) std::rethrow_exception(error);
  std::vector<IsolatedPayloadResult> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return merge_isolated_lowering(lowerer, std::move(results));
}

}  // namespace quarvel::import::json_schema
