// The walks that give a string its program, and the row steps they read.

#include "runtime/artifact/token_program_build.hpp"

#include <algorithm>
#include <string>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime {

namespace {

using automata::lexer::DFA;

// The end of a walk that did not die: the lexer states where the string
// leaves the lexer, and whether it leaves it between terminals.
void finish_walk(const DFA& dfa, const LexerSubsetAutomaton& automaton, std::uint32_t row, DynamicTokenProgram& p) {
  for (std::uint32_t q : automaton.members(row)) {
    if (q == 0) {
      p.accept = true;
      continue;
    }
    if (q >= dfa.state_count()) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
    if (!dfa.states[q].possible_future.is_empty()) p.end_states.push_back(q);
  }
  std::sort(p.end_states.begin(), p.end_states.end());
  p.end_states.erase(std::unique(p.end_states.begin(), p.end_states.end()), p.end_states.end());
}

void clear_program(DynamicTokenProgram& p) {
  p.accept = false;
  p.end_states.clear();
  p.branches.clear();
}

void sort_branches(DynamicTokenProgram& p) {
  if (p.branches.size() < 2) return;
  std::sort(p.branches.begin(), p.branches.end());
  p.branches.erase(std::unique(p.branches.begin(), p.branches.end()), p.branches.end());
}

}  // namespace

void TokenWalkBudget::spend(std::uint64_t steps) {
  if (used_.fetch_add(steps, std::memory_order_relaxed) + steps > limit_)
    throw TokenProgramLimit{"dynamic token-program walks exceeded " + std::to_string(limit_) + " steps"};
}

namespace {

// The subset automaton read through the stepping interface of `LexerRowSteps`.
struct AutomatonSteps {
  LexerSubsetAutomaton& subsets;
  LexerSubsetAutomaton& automaton() { return subsets; }
  std::uint32_t step(std::uint32_t row, std::uint8_t byte) { return subsets.subset_step(row, byte); }
  std::span<const std::uint32_t> terminals(std::uint32_t row) { return subsets.row_terminals(row); }
};

template <typename Steps>
std::uint32_t walk_suffix_chain(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs, Steps& steps,
                                std::uint32_t start_row, std::uint32_t node, DynamicTokenProgram& p, TokenWalkMeter* meter) {
  // The suffix chain is followed only as far as the lexer lives: most walks
  // die within a few bytes, and collecting the whole chain first made every
  // suffix of a long token cost its full length.
  LexerSubsetAutomaton& automaton = steps.automaton();
  clear_program(p);
  if (node >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
  if (node == 0) {
    auto members = automaton.members(start_row);
    p.accept = std::find(members.begin(), members.end(), 0u) != members.end();
  }
  // The suffix node of the bytes from `chain_at` on, moved on only when asked.
  std::uint32_t chain = node;
  std::uint32_t chain_at = 0;
  auto node_after = [&](std::uint32_t depth) {
    for (; chain_at < depth; ++chain_at) {
      if (chain == 0 || chain >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
      chain = registry.node(chain).second;
    }
    return chain;
  };
  std::uint32_t row = start_row;
  // Spent in pieces, so that one long walk stops near the limit too: a
  // step per byte, a step per branch.
  std::uint64_t spent = 0;
  auto spend = [&] {
    if (meter) meter->spend(spent);
    spent = 0;
  };
  const std::uint32_t length = registry.length(node);
  for (std::uint32_t depth = 0; depth < length; ++depth) {
    if (++spent >= 4096) spend();
    const std::uint8_t byte = registry.node(node_after(depth)).first;
    const std::uint32_t next = steps.step(row, byte);
    if (next == SUBSET_DEAD) {
      spend();
      sort_branches(p);
      return SUBSET_DEAD;
    }
    const std::span<const std::uint32_t> terminals = steps.terminals(next);
    if (!terminals.empty()) {
      const std::uint32_t rest = node_after(depth + 1);
      if (rest >= node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
      const std::uint32_t program = node_programs[rest];
      spent += terminals.size();
      for (std::uint32_t t : terminals) p.branches.emplace_back(t, program);
    }
    row = next;
  }
  spend();
  sort_branches(p);
  finish_walk(automaton.dfa(), automaton, row, p);
  return row;
}

}  // namespace

void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             DynamicTokenProgram& p, TokenWalkMeter* meter) {
  AutomatonSteps steps{automaton};
  walk_suffix_chain(registry, node_programs, steps, start_row, node, p, meter);
}

std::uint32_t walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                      LexerRowSteps& steps, std::uint32_t start_row, std::uint32_t node,
                                      DynamicTokenProgram& p, TokenWalkMeter* meter) {
  return walk_suffix_chain(registry, node_programs, steps, start_row, node, p, meter);
}

void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             std::string_view bytes, DynamicTokenProgram& p) {
  // The bytes are read in place; the suffix chain, a random access per
  // byte, is followed only up to where a terminal ends and its remainder's
  // program is needed (inside a long string terminal that is at its end).
  const DFA& dfa = automaton.dfa();
  clear_program(p);
  auto members = automaton.members(start_row);
  if (bytes.empty()) p.accept = std::find(members.begin(), members.end(), 0u) != members.end();
  std::uint32_t row = start_row;
  std::uint32_t chain = node;  // the suffix node of bytes[chain_at..]
  std::size_t chain_at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t next = automaton.subset_step(row, static_cast<std::uint8_t>(bytes[i]));
    if (next == SUBSET_DEAD) {
      sort_branches(p);
      return;
    }
    const std::span<const std::uint32_t> terminals = automaton.row_terminals(next);
    if (!terminals.empty()) {
      for (; chain_at <= i; ++chain_at) {
        if (chain == 0 || chain >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
        chain = registry.node(chain).second;
      }
      if (chain >= node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
      const std::uint32_t program = node_programs[chain];
      for (std::uint32_t t : terminals) p.branches.emplace_back(t, program);
    }
    row = next;
  }
  sort_branches(p);
  finish_walk(dfa, automaton, row, p);
}

DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node) {
  DynamicTokenProgram p;
  walk_token_program_into(registry, node_programs, automaton, start_row, node, p);
  return p;
}

DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                                       std::string_view bytes) {
  DynamicTokenProgram p;
  walk_token_program_into(registry, node_programs, automaton, start_row, node, bytes, p);
  return p;
}

void EntryWalker::restart(std::uint32_t start_row) {
  if (rows_.empty()) rows_.resize(1);
  rows_[0] = start_row;
  read_ = 0;
  branches_ = 0;
  died_ = false;
  previous_ = {};
}

EntryWalker::Outcome EntryWalker::walk(LexerRowSteps& steps, std::string_view bytes) {
  std::size_t common = 0;
  const std::size_t shorter = std::min(previous_.size(), bytes.size());
  while (common < shorter && previous_[common] == bytes[common]) ++common;
  return walk_sharing(steps, bytes, common);
}

void EntryWalker::make_room(std::size_t length) {
  room_ = std::max(length, 2 * room_);
  rows_.resize(room_ + 1);
  branch_depths_.resize(room_);
}

namespace {

// f(depth, the top-level program of the remainder) for each branch point at
// `depths` of the string of `node`: the remainder after a branch point is a
// suffix of the string, reached by following the suffix chain that far.
template <typename F>
void for_each_remainder(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                        std::uint32_t node, std::span<const std::uint32_t> depths, F&& f) {
  // The node table is read through one span: the hops are most of a key's
  // making, and a hop through the registry read the table's bounds anew.
  const std::span<const std::pair<std::uint8_t, std::uint32_t>> nodes = registry.nodes();
  const std::pair<std::uint8_t, std::uint32_t>* const table = nodes.data();
  const std::size_t node_count = nodes.size();
  const std::uint32_t* const programs = node_programs.data();
  const std::size_t program_count = node_programs.size();
  // A node's suffix is a node registered before it and one byte shorter, so
  // a chain stays below the node it starts from and reaches the root after
  // the node's length in hops: checking the node and the deepest branch
  // point against its length covers every hop. Checked hop by hop, the
  // checks were a third of a key's making.
  if (node >= node_count) internal_stop("index out of bounds: suffix node beyond the registry");
  if (!depths.empty() && depths.back() > registry.length(node))
    internal_stop("index out of bounds: a branch point beyond the string of its suffix node");
  std::uint32_t chain = node;
  std::uint32_t at = 0;
  for (const std::uint32_t depth : depths) {
    for (; at < depth; ++at) chain = table[chain].second;
    if (chain >= program_count) internal_stop("index out of bounds: suffix node beyond the program table");
    f(depth, programs[chain]);
  }
}

// The program a walk fixes: per branch point (ascending `depths`, the row
// at the i-th given by `row_at(i, depth)`) its terminals to the remainder's
// top-level program, then what the end row (SUBSET_DEAD when the walk died)
// can still finish. Both walkers keep their rows differently; the program
// and its key are one construction.
template <typename RowAt>
const DynamicTokenProgram& branch_point_program(const TokenSuffixRegistry& registry,
                                                std::span<const std::uint32_t> node_programs, LexerRowSteps& steps,
                                                std::uint32_t node, std::span<const std::uint32_t> depths, RowAt&& row_at,
                                                std::uint32_t end_row, DynamicTokenProgram& p) {
  LexerSubsetAutomaton& automaton = steps.automaton();
  clear_program(p);
  std::size_t i = 0;
  for_each_remainder(registry, node_programs, node, depths, [&](std::uint32_t depth, std::uint32_t remainder) {
    for (const std::uint32_t t : automaton.row_terminals(row_at(i++, depth))) p.branches.emplace_back(t, remainder);
  });
  sort_branches(p);
  if (end_row != SUBSET_DEAD) finish_walk(automaton.dfa(), automaton, end_row, p);
  return p;
}

// What fixes that program, in `key`: the end row, then per branch point its
// row and the remainder's top-level program. Sized once and written in
// place: a key is asked of most strings whose walk branched, and a push per
// field cost more than filling it.
template <typename RowAt>
void branch_point_key(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs, std::uint32_t node,
                      std::span<const std::uint32_t> depths, RowAt&& row_at, std::uint32_t end_row,
                      std::vector<std::uint32_t>& key) {
  key.resize(1 + 2 * depths.size());
  std::uint32_t* out = key.data();
  *out++ = end_row;
  std::size_t i = 0;
  for_each_remainder(registry, node_programs, node, depths, [&](std::uint32_t depth, std::uint32_t remainder) {
    *out++ = row_at(i++, depth);
    *out++ = remainder;
  });
}

}  // namespace

SuffixWalker::Outcome SuffixWalker::walk(const TokenProgramVocab& v, LexerRowSteps& steps, std::uint32_t start_row,
                                         std::uint32_t node, TokenWalkMeter* meter) {
  if (node >= v.node_heads.size() || node >= v.registry.node_count())
    internal_stop("index out of bounds: suffix node beyond the registry");
  branches_ = 0;
  std::uint32_t* depths = branch_depths_.data();
  std::uint32_t* rows = branch_rows_.data();
  // The first eight bytes come from the node's head (byte i at bits 8i);
  // the suffix chain, a random access per byte, is followed only past them.
  const std::uint64_t head = v.node_heads[node];
  const std::uint32_t length = v.registry.length(node);
  std::uint32_t chain = node;  // the suffix node of the bytes from `chain_at` on
  std::uint32_t chain_at = 0;
  // Spent in pieces, so that one long walk stops near the limit too: a
  // step per byte, a step per terminal of a branch point.
  std::uint64_t spent = 0, walked = 0;
  std::uint32_t row = start_row;
  for (std::uint32_t depth = 0; depth < length; ++depth) {
    if (++spent >= 4096) {
      if (meter) meter->spend(spent);
      walked += spent;
      spent = 0;
    }
    std::uint8_t byte;
    if (depth < 8) {
      byte = static_cast<std::uint8_t>(head >> (8 * depth));
    } else {
      for (; chain_at < depth; ++chain_at) {
        if (chain == 0 || chain >= v.registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
        chain = v.registry.node(chain).second;
      }
      byte = v.registry.node(chain).first;
    }
    // The step's word tells whether its row finishes a terminal; the
    // count, which the meter spends, is read only where one does.
    const std::uint32_t word = steps.step_word(row, byte);
    if (word == LexerRowSteps::DEAD_STEP) {
      row = SUBSET_DEAD;
      break;
    }
    const std::uint32_t next = LexerRowSteps::step_row(word);
    if (LexerRowSteps::step_finishes(word)) {
      const std::uint32_t terminals = steps.terminal_count(next);
      if (branches_ == branch_depths_.size()) {
        grow_branches();
        depths = branch_depths_.data();
        rows = branch_rows_.data();
      }
      depths[branches_] = depth + 1;
      rows[branches_] = next;
      ++branches_;
      spent += terminals;
    }
    row = next;
  }
  if (meter) meter->spend(spent);
  end_row_ = row;
  return Outcome{branches_ == 0, row, walked + spent};
}

void SuffixWalker::grow_branches() {
  const std::size_t room = std::max<std::size_t>(8, 2 * branch_depths_.size());
  branch_depths_.resize(room);
  branch_rows_.resize(room);
}

const DynamicTokenProgram& SuffixWalker::program(const TokenSuffixRegistry& registry,
                                                 std::span<const std::uint32_t> node_programs, LexerRowSteps& steps,
                                                 std::uint32_t node) {
  return branch_point_program(
      registry, node_programs, steps, node, depths(), [&](std::size_t i, std::uint32_t) { return branch_rows_[i]; },
      end_row_, scratch_);
}

void SuffixWalker::program_key(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                               std::uint32_t node, std::vector<std::uint32_t>& key) const {
  branch_point_key(
      registry, node_programs, node, depths(), [&](std::size_t i, std::uint32_t) { return branch_rows_[i]; },
      end_row_, key);
}

std::uint32_t SuffixWalker::only_remainder(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                           std::uint32_t node) const {
  if (branches_ != 1) internal_stop("suffix walker: the remainder of a walk without exactly one branch point");
  std::uint32_t remainder = 0;
  for_each_remainder(registry, node_programs, node, depths(), [&](std::uint32_t, std::uint32_t r) { remainder = r; });
  return remainder;
}

const DynamicTokenProgram& EntryWalker::program(const TokenSuffixRegistry& registry,
                                                std::span<const std::uint32_t> node_programs,
                                                LexerRowSteps& steps, std::uint32_t node) {
  return branch_point_program(
      registry, node_programs, steps, node, depths(), [&](std::size_t, std::uint32_t depth) { return rows_[depth]; },
      died_ ? SUBSET_DEAD : rows_[read_], scratch_);
}

void EntryWalker::program_key(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                              std::uint32_t node, std::vector<std::uint32_t>& key) const {
  branch_point_key(
      registry, node_programs, node, depths(), [&](std::size_t, std::uint32_t depth) { return rows_[depth]; },
      died_ ? SUBSET_DEAD : rows_[read_], key);
}

std::span<const std::uint32_t> EntryWalker::program_key_in(const TokenSuffixRegistry& registry,
                                                           std::span<const std::uint32_t> node_programs,
                                                           std::span<const std::uint32_t> suffixes,
                                                           std::vector<std::uint32_t>& room, std::size_t& hash) const {
  // The suffixes are the registry's nodes, so checking the program table
  // against the registry and the deepest branch point against the string's
  // length covers every read below.
  if (node_programs.size() < registry.node_count())
    internal_stop("index out of bounds: suffix node beyond the program table");
  const std::uint32_t* const depths = branch_depths_.data();
  const std::size_t branches = branches_;
  if (branches != 0 && depths[branches - 1] > suffixes.size())
    internal_stop("index out of bounds: a branch point beyond the string of its suffix node");
  const std::size_t size = 1 + 2 * branches;
  if (room.size() < size) room.resize(std::max(size, 2 * room.size()));
  const std::uint32_t* const rows = rows_.data();
  const std::uint32_t* const programs = node_programs.data();
  // Depth d's remainder is the suffix after d bytes, at d - 1.
  const std::uint32_t* const after = suffixes.data() - 1;
  const std::uint32_t end_row = died_ ? SUBSET_DEAD : rows_[read_];
  std::uint32_t* out = room.data();
  *out++ = end_row;
  // The pair hash of the key's words as they are written: each branch
  // point's row goes in with the word before it, its remainder waits for
  // the next row, and the last remainder goes in alone.
  platform::MultiplicativeHasher h;
  std::uint64_t waiting = end_row;
  for (std::size_t i = 0; i < branches; ++i) {
    const std::uint32_t depth = depths[i];
    const std::uint32_t row = rows[depth];
    const std::uint32_t remainder = programs[after[depth]];
    *out++ = row;
    *out++ = remainder;
    h.add_word(waiting | std::uint64_t{row} << 32);
    waiting = remainder;
  }
  h.add_word(waiting);
  h.add_word(size);
  hash = platform::fold_for_table(h.finish());
  return {room.data(), size};
}

void append_suffix_chain(const TokenSuffixRegistry& registry, std::uint32_t node, std::vector<std::uint32_t>& out) {
  if (node >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
  std::uint32_t chain = node;
  for (std::uint32_t left = registry.length(node); left != 0; --left) {
    if (chain == 0) internal_stop("index out of bounds: a suffix chain shorter than its string");
    chain = registry.node(chain).second;
    if (chain >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
    out.push_back(chain);
  }
}

std::uint32_t LexerRowSteps::row_of_states(std::span<const std::uint32_t> states) {
  scratch_.clear();
  for (std::uint32_t s : states) {
    auto members = automaton_.members(automaton_.closure_row(s));
    scratch_.insert(scratch_.end(), members.begin(), members.end());
  }
  return automaton_.intern_subset(scratch_);
}

bool LexerRowSteps::learn_self_steps(std::uint32_t row, const std::array<std::uint64_t, 4>& bytes) {
  if (row >= self_steps_.size()) self_steps_.resize(std::size_t{row} + 1);
  for (int w = 0; w < 4; ++w) {
    for (std::uint64_t unknown = bytes[w] & ~self_steps_[row].known[w]; unknown != 0; unknown &= unknown - 1) {
      const int bit = __builtin_ctzll(unknown);
      const bool kept = step(row, static_cast<std::uint8_t>(64 * w + bit)) == row;
      // `step` may grow the step tables, never this one: the row is indexed again.
      SelfSteps& known = self_steps_[row];
      known.known[w] |= std::uint64_t{1} << bit;
      if (!kept) return false;
      known.kept[w] |= std::uint64_t{1} << bit;
    }
  }
  return true;
}

std::uint32_t LexerRowSteps::learn_plain_class(std::uint32_t end_row) {
  DynamicTokenProgram p;
  if (end_row != SUBSET_DEAD) {
    if (end_row >= automaton_.row_count()) internal_stop("index out of bounds: lexer subset row beyond the automaton");
    finish_walk(automaton_.dfa(), automaton_, end_row, p);
  }
  std::vector<std::uint32_t> key;
  key.reserve(p.end_states.size() + 1);
  key.push_back(p.accept ? 1 : 0);
  key.insert(key.end(), p.end_states.begin(), p.end_states.end());
  const auto [it, fresh] = plain_class_index_.try_emplace(std::move(key), static_cast<std::uint32_t>(plain_programs_.size()));
  if (fresh) plain_programs_.push_back(std::move(p));
  const std::uint32_t c = it->second;
  if (end_row == SUBSET_DEAD) {
    dead_plain_class_ = c;
  } else {
    if (plain_class_of_row_.size() <= end_row) plain_class_of_row_.resize(std::size_t{end_row} + 1, SUBSET_NOT_COMPUTED);
    plain_class_of_row_[end_row] = c;
  }
  return c;
}

// Both tables grow to twice what they hold at least, so that a run of new
// rows costs few copies.
std::uint32_t LexerRowSteps::learn_step(std::uint32_t row, std::uint8_t byte) {
  // Most first steps of a source's walks leave rows of one lexer state,
  // whose subset step was most of each.
  const std::uint32_t next = automaton_.subset_step_untabled(row, byte);
  if (next == SUBSET_DEAD) {
    remember_step(row, byte, DEAD_STEP);
    return DEAD_STEP;
  }
  // A row this far up does not fit the word (its table would hold
  // terabytes before it): the build ends as at any of its limits.
  if (next >= (std::uint32_t{1} << 31) - 3u) throw TokenProgramLimit{"dynamic token-program lexer rows exceeded the step encoding"};
  const std::uint32_t word = (next + 3u) << 1 | (finishes(next) ? 1u : 0u);
  remember_step(row, byte, word);
  return word;
}

void LexerRowSteps::remember_step(std::uint32_t row, std::uint8_t byte, std::uint32_t word) {
  const std::size_t at = std::size_t{row} * 256 + byte;
  if (at >= next_.size()) next_.resize(std::max(std::size_t{automaton_.row_count()} * 256, 2 * next_.size()));
  next_[at] = word;
}

std::uint32_t LexerRowSteps::learn_terminal_count(std::uint32_t row) {
  if (row >= automaton_.row_count()) internal_stop("index out of bounds: lexer subset row beyond the automaton");
  const auto count = static_cast<std::uint32_t>(automaton_.row_terminals(row).size());
  if (row >= terminal_counts_.size())
    terminal_counts_.resize(std::max(std::size_t{automaton_.row_count()}, 2 * terminal_counts_.size()));
  terminal_counts_[row] = count + 1u;
  return count;
}

}  // namespace quarvel::runtime
