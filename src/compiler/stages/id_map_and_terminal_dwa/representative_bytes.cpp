/*
 * Scans each group until the vocabulary yields bytes for one of its ids, then files a copy of
 * those bytes in an ordered map under the group's position.
 */
#include "compiler/stages/id_map_and_terminal_dwa/representative_bytes.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::optional<std::pair<std::uint32_t, std::string>> first_known_token_bytes(std::uint32_t group_index,
                                                                             const std::vector<std::uint32_t>& group,
                                                                             const ds::Vocab& vocab) {
  for (std::uint32_t id : group) {
    if (const std::string* bytes = vocab.token_bytes(id)) return std::pair(group_index, *bytes);
  }
  return std::nullopt;
}

RepresentativeBytes representative_token_bytes(const std::vector<std::vector<std::uint32_t>>& groups,
                                               const ds::Vocab& vocab) {
  RepresentativeBytes out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (auto entry = first_known_token_bytes(static_cast<std::uint32_t>(i), groups[i], vocab)) {
      // Positions rise with i, so each new key belongs after those already stored; the end hint is
      // therefore exact and the insertion needs no tree search.
      out.emplace_hint(out.end(), std::move(*entry));
    }
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
