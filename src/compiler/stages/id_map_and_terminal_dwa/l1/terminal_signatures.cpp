/*
 * Gives each state the id of its list of terminals, with equal lists sharing one id. Both ways in,
 * from ready outputs or from the lexer, first make one list per state and then pass them to the
 * same interner. The shift to zero-based ids comes last, because the statistics index the list
 * with the unshifted ids.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Sorting and removing repeats gives one form per set of terminals: {4,1} and {1,7} become
// {1,4,7}.
std::vector<std::uint32_t> sorted_union(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out(a);
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Lists are compared element by element, so equal sets meet only if listed in the same order. The
// lists {}, {3}, {1,3}, {3} get ids 0, 1, 2, 1.
InternedTerminalSignatures intern_lists(std::vector<std::vector<std::uint32_t>> per_state) {
  InternedTerminalSignatures interned;
  interned.signatures.emplace_back();
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> id_of;
  id_of.emplace(std::vector<std::uint32_t>{}, 0u);
  interned.ids.reserve(per_state.size());
  for (std::vector<std::uint32_t>& list : per_state) {
    // The count before the append is the new list's index. The map keeps its own copy as key, so
    // the list can then be moved.
    auto [it, fresh] = id_of.try_emplace(list, interned.count());
    if (fresh) interned.signatures.push_back(std::move(list));
    interned.ids.push_back(it->second);
  }
  return interned;
}

void print_signature_line(const InternedTerminalSignatures& interned) {
  std::uint64_t nonempty = 0, singleton = 0, membership = 0, max_membership = 0;
  for (std::uint32_t id : interned.ids) {
    const std::uint64_t len = interned.signatures[id].size();
    nonempty += len > 0;
    singleton += len == 1;
    membership += len;
    max_membership = std::max(max_membership, len);
  }
  // Counts distinct signatures, while the sums above count states. The buckets are 0, 1, 2-4,
  // 5-16, 17-64 and 65 or more terminals.
  std::uint64_t histogram[6] = {};
  for (const auto& sig : interned.signatures) {
    const std::size_t n = sig.size();
    histogram[n == 0 ? 0 : n == 1 ? 1 : n <= 4 ? 2 : n <= 16 ? 3 : n <= 64 ? 4 : 5]++;
  }
  std::string text = "states=" + std::to_string(interned.ids.size()) +
                     " signature_ids=" + std::to_string(interned.signatures.size()) +
                     " nonempty_states=" + std::to_string(nonempty) + " singleton_states=" + std::to_string(singleton) +
                     " membership_sum=" + std::to_string(membership) +
                     " max_membership=" + std::to_string(max_membership) + " signature_histogram=[";
  for (int i = 0; i < 6; ++i) text += (i ? ", " : "") + std::to_string(histogram[i]);
  platform::profile_line("l1_terminal_signatures", text + "]");
}

}  // namespace

InternedTerminalSignatures intern_terminal_signatures(const std::vector<StateOutputs>& outputs) {
  std::vector<std::vector<std::uint32_t>> per_state;
  per_state.reserve(outputs.size());
  for (const StateOutputs& o : outputs) per_state.push_back(sorted_union(o.finals, o.futures));
  return intern_lists(std::move(per_state));
}

L1TerminalSignatures zero_based_terminal_signatures(InternedTerminalSignatures interned) {
  // The empty signature must be present, since erasing the first element of an empty vector is
  // undefined.
  if (interned.signatures.empty()) internal_stop("missing fallback L1 terminal signatures");
  // Ids and list shift together: ids 0, 1, 2, 1 become NO_SIGNATURE, 0, 1, 0.
  for (std::uint32_t& id : interned.ids) id -= 1;  // the empty signature wraps to NO_SIGNATURE
  interned.signatures.erase(interned.signatures.begin());
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(interned.ids)),
          std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(interned.signatures))};
}

L1TerminalSignatures compute_l1_terminal_signatures(const automata::lexer::DFA& lexer,
                                                    std::span<const std::uint8_t> relevant) {
  std::vector<std::vector<std::uint32_t>> per_state;
  per_state.reserve(lexer.state_count());
  for (std::uint32_t q = 0; q < lexer.state_count(); ++q) per_state.push_back(automata::lexer::state_group_ids(lexer, q, relevant));
  InternedTerminalSignatures interned = intern_lists(std::move(per_state));
  if (compile_profiling_enabled()) print_signature_line(interned);
  return zero_based_terminal_signatures(std::move(interned));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
