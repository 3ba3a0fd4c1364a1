// The three-colour depth-first cycle search shared by the acyclicity tests of
// all four automaton types. It keeps its path on an explicit stack (automata
// built from untrusted grammars can be deep) and one successor buffer used as
// a stack of per-frame slices, so a search allocates nothing per state.
//
// Successors are visited in the order the caller appends them; a successor id
// not below the state count is passed over. Only the automaton model's
// acyclicity tests call this.
#pragma once

#include <cstdint>
#include <vector>

namespace quarvel::automata::internal {

enum : std::uint8_t { COLOUR_WHITE = 0, COLOUR_GREY = 1, COLOUR_BLACK = 2 };

// Searches from `root` (which must be white and in range). Returns false when
// a grey state is met again. `append_successors(state, buffer)` pushes the
// successors of `state` onto the back of `buffer`.
template <typename AppendSuccessors>
bool search_acyclic_from(std::uint32_t root, std::vector<std::uint8_t>& colours,
                         AppendSuccessors&& append_successors) {
  struct Frame {
    std::uint32_t state;
    std::size_t begin;  // slice of `successors` owned by this frame
    std::size_t next;
  };
  std::vector<Frame> path;
  std::vector<std::uint32_t> successors;
  auto enter = [&](std::uint32_t state) {
    colours[state] = COLOUR_GREY;
    std::size_t begin = successors.size();
    append_successors(state, successors);
    path.push_back(Frame{state, begin, begin});
  };
  enter(root);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == successors.size()) {
      colours[frame.state] = COLOUR_BLACK;
      successors.resize(frame.begin);
      path.pop_back();
      continue;
    }
    std::uint32_t next = successors[frame.next++];
    if (next >= colours.size()) continue;
    if (colours[next] == COLOUR_GREY) return false;
    if (colours[next] == COLOUR_WHITE) enter(next);
  }
  return true;
}

// Runs the search from every white state in ascending id order.
template <typename AppendSuccessors>
bool graph_is_acyclic(std::size_t state_count, AppendSuccessors&& append_successors) {
  std::vector<std::uint8_t> colours(state_count, COLOUR_WHITE);
  for (std::size_t s = 0; s < state_count; ++s) {
    if (colours[s] != COLOUR_WHITE) continue;
    if (!search_acyclic_from(static_cast<std::uint32_t>(s), colours, append_successors)) return false;
  }
  return true;
}

}  // namespace quarvel::automata::internal
