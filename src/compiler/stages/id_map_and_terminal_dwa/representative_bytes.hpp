// One concrete byte string per group of vocabulary tokens: the bytes of the
// first id of the group, in the group's stored order, that the vocabulary
// holds. Keys are group positions; a group with no such id has no entry.
// The result owns copies of the bytes.
//
// Callers: the compile driver (internal token bytes of a constraint) and the
// possible-match driver (class representatives).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using RepresentativeBytes = std::map<std::uint32_t, std::string>;

std::optional<std::pair<std::uint32_t, std::string>> first_known_token_bytes(std::uint32_t group_index,
                                                                             const std::vector<std::uint32_t>& group,
                                                                             const ds::Vocab& vocab);
RepresentativeBytes representative_token_bytes(const std::vector<std::vector<std::uint32_t>>& groups,
                                               const ds::Vocab& vocab);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
