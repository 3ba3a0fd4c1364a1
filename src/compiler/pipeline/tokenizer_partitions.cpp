/*
 * Turns each terminal into a string key and numbers the distinct keys as they appear, so terminals
 * with equal keys share a partition; a separate predicate decides when the dynamic path wants
 * singletons.
 */
#include "compiler/pipeline/tokenizer_partitions.hpp"

namespace quarvel::compiler::pipeline {

std::vector<std::uint32_t> assign_lexer_partition_ids(std::uint32_t terminal_count,
                                                      const std::map<std::uint32_t, std::string>& lexer_partitions,
                                                      bool singletons) {
  std::map<std::string, std::uint32_t> ids_by_key;
  std::vector<std::uint32_t> ids;
  ids.reserve(terminal_count);
  for (std::uint32_t terminal = 0; terminal < terminal_count; ++terminal) {
    std::string key;
    if (singletons) {
      key = "terminal:" + std::to_string(terminal);
    } else if (auto it = lexer_partitions.find(terminal); it != lexer_partitions.end()) {
      // The prefix keeps a partition that is itself named "default" apart from the shared one
      // below.
      key = "named:" + it->second;
    } else {
      key = "default";
    }
    // The map's size before insertion is the next dense id, and a known key keeps its old one:
    // keys default, named:a, default give 0, 1, 0.
    auto [it, inserted] = ids_by_key.emplace(std::move(key), static_cast<std::uint32_t>(ids_by_key.size()));
    ids.push_back(it->second);
  }
  return ids;
}

bool dynamic_tokenizer_uses_singletons(std::uint32_t terminal_count, bool singletons_variable_present,
                                       bool adaptive_variable_present) {
  return !singletons_variable_present && !adaptive_variable_present &&
         terminal_count >= kDynamicSingletonTerminalThreshold;
}

}  // namespace quarvel::compiler::pipeline
