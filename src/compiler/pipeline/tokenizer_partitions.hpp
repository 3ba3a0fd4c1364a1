// The grouping decisions of the tokenizer build: which lexer partition each
// terminal belongs to, and when the dynamic path compiles every terminal in
// a partition of its own.
//
// Partition ids are dense, numbered from 0 in the order their key first
// occurs while walking the terminals by id. The key is the terminal itself
// when singleton partitions are on, else its named partition, else the
// shared default partition.
//
// Callers: the tokenizer build (static and dynamic paths).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarvel::compiler::pipeline {

std::vector<std::uint32_t> assign_lexer_partition_ids(std::uint32_t terminal_count,
                                                      const std::map<std::uint32_t, std::string>& lexer_partitions,
                                                      bool singletons);

// The dynamic path's rule: singleton partitions with adaptive off when
// neither lexer variable is present and the grammar has 96 or more
// terminals.
inline constexpr std::uint32_t kDynamicSingletonTerminalThreshold = 96;
bool dynamic_tokenizer_uses_singletons(std::uint32_t terminal_count, bool singletons_variable_present,
                                       bool adaptive_variable_present);

}  // namespace quarvel::compiler::pipeline
