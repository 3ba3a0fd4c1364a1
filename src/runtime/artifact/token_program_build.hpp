// Building the token-program partition of a dynamic record: every distinct
// vocabulary byte string becomes a program over terminals (shared between
// strings with equal suffixes and between equal programs), read from lexer
// state 0, plus per-source programs for the lexer states where many tokens
// end (most sources as a patch over a similar full source).
//
// The result depends only on the vocabulary and the lexer: the parallel
// phases keep their input order, so it is the same for any thread count.
// Limits of the u16/u32 encodings end the build with `TokenProgramLimit`.
//
// Callers: the dynamic finalize (through the record's set-once slot), tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "runtime/artifact/lexer_subset_automaton.hpp"
#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/dynamic_mask_vocab.hpp"

namespace quarvel::runtime {

// Thrown when the vocabulary and the lexer need more programs, suffixes or
// patches than the partition's u16/u32 encoding holds. The partition is an
// accelerator: the record then goes without one and masks come from the
// trie walk, with the same results.
struct TokenProgramLimit {
  std::string message;
};

// Largest per-token table of a partition (one u16 per token id up to the
// largest): ids beyond it leave the record without a partition rather than
// ask for gigabytes.
inline constexpr std::uint64_t TOKEN_PROGRAM_TABLE_LIMIT = std::uint64_t{1} << 24;

// The work that the walks from lexer state 0 may take: bytes stepped plus
// branches written. A suffix's program lists a branch for every point where
// a terminal can end in it, so a vocabulary of long tokens that one terminal
// can split anywhere asks for work (and programs) growing with the square of
// its token lengths; past this the build ends with `TokenProgramLimit`, and
// the trie walk, whose cost follows the bytes, serves alone. Real
// vocabularies take well under a million steps.
inline constexpr std::uint64_t TOKEN_PROGRAM_WALK_LIMIT = std::uint64_t{1} << 22;
// The bytes of a vocabulary's strings, at most: the suffix registry holds a
// node per byte (real vocabularies have one or two million).
inline constexpr std::uint64_t TOKEN_PROGRAM_VOCAB_BYTES_LIMIT = std::uint64_t{1} << 25;
// The programs of the top level, at most: the source phase keeps a set of
// programs per program.
inline constexpr std::uint64_t TOKEN_PROGRAM_COUNT_LIMIT = std::uint64_t{1} << 15;

class TokenWalkBudget {
 public:
  explicit TokenWalkBudget(std::uint64_t limit) : limit_(limit) {}
  // Throws `TokenProgramLimit` once the steps spent in all pass the limit.
  void spend(std::uint64_t steps);
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> used_{0};
  std::uint64_t limit_;
};

// One thread's share of a budget, handed on in batches: the walks are short
// and many, and every thread adding each walk's steps to the one shared
// counter made that counter's cache line the build's hottest spot. The
// total is the same once flushed; a limit is met at most a batch per thread
// late.
class TokenWalkMeter {
 public:
  explicit TokenWalkMeter(TokenWalkBudget& budget) : budget_(budget) {}
  void spend(std::uint64_t steps) {
    pending_ += steps;
    if (pending_ >= BATCH) flush();
  }
  void flush() {
    const std::uint64_t steps = pending_;
    pending_ = 0;
    if (steps != 0) budget_.spend(steps);
  }

 private:
  static constexpr std::uint64_t BATCH = 4096;
  TokenWalkBudget& budget_;
  std::uint64_t pending_ = 0;
};

// Every byte string of the vocabulary with a suffix node per suffix, equal
// suffixes shared; node 0 is the empty string.
class TokenSuffixRegistry {
 public:
  TokenSuffixRegistry();
  std::uint32_t register_token_suffix(std::string_view bytes);
  // Registers the strings in order, the node of each returned: the same
  // nodes as registering them one at a time. Strings with different last
  // bytes share no suffix node, so on an empty registry each last byte's
  // strings are registered side by side and the nodes are numbered in the
  // order the one-at-a-time road creates them.
  std::vector<std::uint32_t> register_token_suffixes(std::span<const std::pair<std::uint32_t, std::string>> strings);
  std::size_t node_count() const { return nodes_.size(); }
  std::uint32_t length(std::uint32_t node) const { return lengths_[node]; }
  std::pair<std::uint8_t, std::uint32_t> node(std::uint32_t n) const { return nodes_[n]; }
  // All nodes at once, for loops that follow many suffix links in a row.
  std::span<const std::pair<std::uint8_t, std::uint32_t>> nodes() const { return nodes_; }

 private:
  std::vector<std::pair<std::uint8_t, std::uint32_t>> nodes_;
  std::vector<std::uint32_t> lengths_;
  // The first longer suffix of each node (0: none), kept inline since most
  // suffixes of long tokens have one; the others are in `index_`.
  std::vector<std::uint32_t> first_longer_;
  platform::FlatHashMap<std::uint64_t, std::uint32_t> index_;
  // False after a side-by-side registration, which leaves `index_` to be
  // filled on the next single registration.
  bool index_complete_ = true;
  void complete_index();
};

// A subset automaton whose steps the walks read from one flat table (row *
// 256 + byte), beside how many terminals each row finishes: a
// source's walks step a few hundred thousand bytes, and the automaton's own
// per-row tables cost a bounds check, a pointer and a computed flag a step.
// Rows are the automaton's, so its other queries serve them too. One belongs
// to one thread.
// Both tables hold zero where a value is not known yet (the counts hold
// theirs plus one, the steps theirs as `step_word` gives it): a large schema's automaton has tens of thousands of rows, most never
// stepped from, and a table filled with a mark for each of them was a tenth
// of its source phase. They are plain vectors: memory the allocator hands
// back from the compile before is already mapped, where tables mapped
// fresh from the system and remapped as they grew cost the threads of a
// compile several times its user time in the kernel.
class LexerRowSteps {
 public:
  LexerRowSteps(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures)
      : automaton_(dfa, closures) {}
  LexerSubsetAutomaton& automaton() { return automaton_; }
  // A step as the table holds it: the next row plus three, doubled, plus
  // one where that row finishes a terminal (0: not known yet). A source's
  // walks ask of every byte they step both where it goes and whether a
  // terminal ends there, and two tables were two bounds checks and loads a
  // byte. A dead step is 2, whose row decodes to SUBSET_DEAD.
  static constexpr std::uint32_t DEAD_STEP = 2;
  static std::uint32_t step_row(std::uint32_t word) { return (word >> 1) - 3u; }
  static bool step_finishes(std::uint32_t word) { return (word & 1) != 0; }
  // The known steps by row * 256 + byte, for a loop that reads them
  // itself (and asks `learn_step` where one is 0 or beyond them, after
  // which it reads them afresh).
  std::span<const std::uint32_t> known_steps() const { return next_; }
  std::uint32_t step_word(std::uint32_t row, std::uint8_t byte) {
    const std::size_t at = std::size_t{row} * 256 + byte;
    if (at < next_.size()) {
      if (const std::uint32_t word = next_[at]; word != 0) return word;
    }
    return learn_step(row, byte);
  }
  std::uint32_t learn_step(std::uint32_t row, std::uint8_t byte);
  // The next row, or SUBSET_DEAD.
  std::uint32_t step(std::uint32_t row, std::uint8_t byte) { return step_row(step_word(row, byte)); }
  bool finishes(std::uint32_t row) { return terminal_count(row) != 0; }
  // How many terminals the row finishes: a metered walk asks it at every
  // branch point, where the list itself is not read.
  std::uint32_t terminal_count(std::uint32_t row) {
    if (row < terminal_counts_.size()) {
      const std::uint32_t known = terminal_counts_[row];
      if (known != 0) return known - 1u;
    }
    return learn_terminal_count(row);
  }
  // The terminals some member of the row finishes, ascending.
  std::span<const std::uint32_t> terminals(std::uint32_t row) {
    if (!finishes(row)) return {};
    return automaton_.row_terminals(row);
  }
  // The row of the lexer states together with their closures.
  std::uint32_t row_of_states(std::span<const std::uint32_t> states);
  // The row of lexer state 0, kept: every walk of a source compares its row
  // with it, and interning the closure again cost a sort per walk.
  std::uint32_t start_row() {
    if (start_row_ == SUBSET_NOT_COMPUTED) {
      const std::uint32_t start = 0;
      start_row_ = row_of_states({&start, 1});
    }
    return start_row_;
  }
  // The class of the program a walk without branches has when it ends in
  // `end_row` (SUBSET_DEAD: when it died), classes numbered from 0 as they
  // are met and equal programs in one class. Such a program is fixed by its
  // end row alone, and a build's source walks end most strings so, in the
  // same few rows walk after walk: each walk made the program again and
  // hashed it whole to find it among its own, where a class is a number.
  std::uint32_t plain_class(std::uint32_t end_row) {
    if (end_row == SUBSET_DEAD && dead_plain_class_ != SUBSET_NOT_COMPUTED) return dead_plain_class_;
    if (end_row < plain_class_of_row_.size() && plain_class_of_row_[end_row] != SUBSET_NOT_COMPUTED)
      return plain_class_of_row_[end_row];
    return learn_plain_class(end_row);
  }
  const DynamicTokenProgram& plain_class_program(std::uint32_t c) const {
    if (c >= plain_programs_.size()) internal_stop("index out of bounds: a plain program class never met");
    return plain_programs_[c];
  }
  // Whether the row finishes nothing and steps to itself on every byte of
  // `bytes` (four words of 64 bytes); what is learnt of its bytes is kept.
  // Inline where the bytes are learnt already (nearly every ask: a source
  // walk asks it of each entry with extensions), the rest out of line.
  bool keeps_to_itself(std::uint32_t row, const std::array<std::uint64_t, 4>& bytes) {
    if (finishes(row)) return false;
    if (row < self_steps_.size()) {
      // One pass over the four words, the answer folded without a branch per word.
      const SelfSteps& known = self_steps_[row];
      std::uint64_t leaves = 0, unknown = 0;
      for (int w = 0; w < 4; ++w) {
        leaves |= bytes[w] & known.known[w] & ~known.kept[w];
        unknown |= bytes[w] & ~known.known[w];
      }
      if (leaves != 0) return false;
      if (unknown == 0) return true;
    }
    return learn_self_steps(row, bytes);
  }

 private:
  // `keeps_to_itself` for a row some of whose bytes are not learnt yet.
  bool learn_self_steps(std::uint32_t row, const std::array<std::uint64_t, 4>& bytes);
  std::uint32_t learn_plain_class(std::uint32_t end_row);
  std::uint32_t learn_terminal_count(std::uint32_t row);
  void remember_step(std::uint32_t row, std::uint8_t byte, std::uint32_t word);

  LexerSubsetAutomaton automaton_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> terminal_counts_;
  std::vector<std::uint32_t> scratch_;
  std::uint32_t start_row_ = SUBSET_NOT_COMPUTED;
  // Per row, the bytes whose step was asked by `keeps_to_itself` and those
  // of them that step back to the row.
  struct SelfSteps {
    std::array<std::uint64_t, 4> known{}, kept{};
  };
  std::vector<SelfSteps> self_steps_;
  // By row, its plain class (SUBSET_NOT_COMPUTED: not asked yet); the
  // classes' programs, and each by its accept flag and end states.
  std::vector<std::uint32_t> plain_class_of_row_;
  std::uint32_t dead_plain_class_ = SUBSET_NOT_COMPUTED;
  std::vector<DynamicTokenProgram> plain_programs_;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> plain_class_index_;
};

// The program of a node's bytes read from `start_row`; branches name the
// top-level programs of the remainders (`node_programs`, by suffix node).
DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node);
// The same walk with the node's bytes at hand (`bytes` spells `node`).
// The `_into` forms clear and fill `out`, keeping its capacity.
void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             DynamicTokenProgram& out, TokenWalkMeter* meter = nullptr);
// With the steps of `steps`; returns the row the walk ended in, or
// SUBSET_DEAD when it died: a walk without branches has the program of that
// ending alone.
std::uint32_t walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                      LexerRowSteps& steps, std::uint32_t start_row, std::uint32_t node,
                                      DynamicTokenProgram& out, TokenWalkMeter* meter = nullptr);
void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             std::string_view bytes, DynamicTokenProgram& out);
DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                                       std::string_view bytes);

// Appends to `out` the suffix nodes of the string of `node` after 1, 2, ...
// its length bytes (the last is the root).
void append_suffix_chain(const TokenSuffixRegistry& registry, std::uint32_t node, std::vector<std::uint32_t>& out);

// The walks of a run of strings from one start row, one after another, each
// giving the program `walk_token_program_into` gives it. Strings in
// ascending byte order share prefixes, so the rows along the previous
// string's common prefix with the next are kept instead of stepped again,
// and where the previous string died inside that prefix the next one dies
// too. A program without branches is fixed by how its walk ended alone (its
// last row, or death), which lets a caller find it again by that row
// instead of hashing the program. The strings must outlive their walks.
class EntryWalker {
 public:
  struct Outcome {
    bool plain;             // no branches
    std::uint32_t end_row;  // SUBSET_DEAD when the walk died
  };
  void restart(std::uint32_t start_row);
  Outcome walk(LexerRowSteps& steps, std::string_view bytes);
  // The same walk told how many bytes the string shares with the one walked
  // before (0 after a restart), as a caller that knows them saves comparing.
  // Inline: a source's walks step a byte or two past the prefix they
  // share, and the call with its saved registers was a fifth of each.
  [[gnu::always_inline]] Outcome walk_sharing(LexerRowSteps& steps, std::string_view bytes, std::size_t common);
  // The program of the string walked last; `node` spells its bytes.
  const DynamicTokenProgram& program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                     LexerRowSteps& steps, std::uint32_t node);
  // What fixes that program, in `key`: how the walk ended (its last row, or
  // SUBSET_DEAD), then per branch point its row and the top-level program of
  // the remainder. Equal keys of one walker's rows give equal programs, so a
  // caller can find a program again by its key without making it.
  void program_key(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs, std::uint32_t node,
                   std::vector<std::uint32_t>& key) const;
  // The same key written into `room` (grown when short, never shrunk) and
  // returned as its first words, with its `automata::internal::U32ListPairHash`
  // in `hash`: a source's walks ask a key of nearly every string and probe a
  // table with it, and sizing a vector to each was a call apiece, reading
  // the key again to hash it a second pass.
  // `suffixes` are the registry's nodes of the string's remainders after
  // 1, 2, ... bytes (`append_suffix_chain`): read by depth, they save the
  // hop along the suffix chain per byte that was most of a key's making.
  std::span<const std::uint32_t> program_key_in(const TokenSuffixRegistry& registry,
                                                std::span<const std::uint32_t> node_programs,
                                                std::span<const std::uint32_t> suffixes, std::vector<std::uint32_t>& room,
                                                std::size_t& hash) const;
  // After a walk that died, the bytes it read before the dead one: a string
  // walked next that shares more bytes than these with it dies on the same
  // byte through the same rows and branch points, so its walk changes
  // nothing and its program differs only in the remainders after those
  // points. None after a walk that did not die.
  std::optional<std::size_t> read_before_death() const {
    return died_ ? std::optional<std::size_t>(read_) : std::nullopt;
  }
  std::size_t branch_points() const { return branches_; }
  // With exactly one branch point, the bytes before it.
  std::uint32_t only_branch_depth() const {
    if (branches_ != 1) internal_stop("entry walker: the depth of a walk without exactly one branch point");
    return branch_depths_.front();
  }

 private:
  Outcome outcome() const { return Outcome{branches_ == 0, died_ ? SUBSET_DEAD : rows_[read_]}; }
  std::span<const std::uint32_t> depths() const { return {branch_depths_.data(), branches_}; }
  // Grows the room for rows and branch depths to strings of `length` bytes.
  void make_room(std::size_t length);

  std::vector<std::uint32_t> rows_;           // rows_[d]: the row after d bytes, for d <= read_
  std::size_t read_ = 0;                      // the bytes of the string walked last read without dying
  // The first `branches_`: ascending depths whose row finishes a terminal.
  // Room kept across walks (grown to the longest string) and written in
  // place: inside a string terminal nearly every byte is a branch point, and
  // a push apiece was a call.
  std::vector<std::uint32_t> branch_depths_;
  std::size_t branches_ = 0;
  std::size_t room_ = 0;                      // the longest string the room holds
  bool died_ = false;                         // the byte after rows_[read_] is dead
  std::string_view previous_;
  DynamicTokenProgram scratch_;
};

[[gnu::always_inline]] inline EntryWalker::Outcome EntryWalker::walk_sharing(LexerRowSteps& steps, std::string_view bytes, std::size_t common) {
  previous_ = bytes;
  std::size_t depth = read_;
  // The previous string died on a byte this one shares: so does this one.
  if (died_ && common > depth) return outcome();
  died_ = false;
  depth = std::min(depth, common);
  // The rows and branch depths are stored by depth into room kept across
  // strings (grown to the longest string once): a walk is a few bytes, and
  // sizing a vector per string was a call apiece. A string has at most a
  // branch point per byte.
  const std::size_t length = bytes.size();
  if (room_ < length) make_room(length);
  std::uint32_t* const depths = branch_depths_.data();
  std::size_t branches = branches_;
  while (branches != 0 && depths[branches - 1] > depth) --branches;
  std::uint32_t* const rows = rows_.data();
  const char* const text = bytes.data();
  // The step table is read through locals, afresh only after a step is
  // learnt (which may grow it): read through the member, its bounds were
  // loaded again after every store of a row.
  std::span<const std::uint32_t> known = steps.known_steps();
  std::uint32_t row = rows[depth];
  for (; depth < length; ++depth) {
    const auto byte = static_cast<std::uint8_t>(text[depth]);
    const std::size_t at = std::size_t{row} * 256 + byte;
    std::uint32_t word = at < known.size() ? known[at] : 0;
    if (word == 0) [[unlikely]] {
      word = steps.learn_step(row, byte);
      known = steps.known_steps();
    }
    if (word == LexerRowSteps::DEAD_STEP) {
      died_ = true;
      break;
    }
    // Written in any case, kept only where the row finishes a terminal.
    depths[branches] = static_cast<std::uint32_t>(depth + 1);
    branches += word & 1;
    row = LexerRowSteps::step_row(word);
    rows[depth + 1] = row;
  }
  branches_ = branches;
  read_ = depth;
  return outcome();
}

// (representative token id, bytes) of every trie string in depth-first order.
using TrieOrderTokens = std::vector<std::pair<std::uint32_t, std::string>>;
TrieOrderTokens list_vocab_trie_entries(const DynamicMaskVocab& vocab);

// The token ids of each program, grouped.
struct ProgramTokens {
  std::vector<std::uint32_t> offsets;  // programs + 1
  std::vector<std::uint32_t> ids;
  std::span<const std::uint32_t> of(std::size_t program) const {
    return {ids.data() + offsets[program], ids.data() + offsets[program + 1]};
  }
};
// One 32-bit word of a mask: its index and the bits a program's tokens set
// in it.
struct TokenWord {
  std::uint32_t index;
  std::uint32_t bits;
};
// The tokens of each program as mask words, so that a mask sets an admitted
// program's tokens one word at a time without scanning the whole vocabulary
// (a program of most of the vocabulary is a few thousand words, not a hundred
// thousand bits): for the top level and, per source partition (in `sources`
// order), for its own programs and for the base programs its tokens resolve to.
//
// A derived source's base words are its base's own words but for the few
// programs its patches move tokens out of or into: each program's words are
// read where they lie, so the programs no patch touches are spans of the
// base's words instead of copies of them (sixty sources of one schema each
// copied thousands of words otherwise), and a mask reads the very words a
// copy would hold. An entry whose spans lie in another entry lives as long
// as that one: both sit in one index. Moving keeps the vectors' buffers, so
// spans survive moves; a copy would point into the original, so there is
// none.
struct ProgramTokenWords {
  std::vector<std::span<const TokenWord>> by_program;  // ascending index within a program
  std::vector<TokenWord> words;                        // the words this entry holds itself
  // The words of every program together, ascending: a token is in one
  // program at most, so the tokens of most programs are these less the few
  // others'.
  std::vector<TokenWord> all;

  ProgramTokenWords() = default;
  ProgramTokenWords(ProgramTokenWords&&) = default;
  ProgramTokenWords& operator=(ProgramTokenWords&&) = default;
  ProgramTokenWords(const ProgramTokenWords&) = delete;
  ProgramTokenWords& operator=(const ProgramTokenWords&) = delete;

  std::size_t programs() const { return by_program.size(); }
  std::span<const TokenWord> of(std::size_t program) const { return by_program[program]; }
};
struct SourceProgramTokens {
  ProgramTokenWords own;
  ProgramTokenWords base;  // empty for a full partition
  std::optional<std::size_t> base_index;
};
namespace internal {
struct SourceTokensOnFirstUse;
}
// The root programs' own level laid out for the masks of the initial lexer
// state, which ask every root program (thousands): their end states in one
// list by root index, and their branches by terminal, so that a mask reads
// the branches of the terminals its parse advances on instead of every
// program's branch list, each in an allocation of its own and most on
// terminals the parse dies on. Empty (`laid_out` false) where a branch
// terminal is beyond any table's, which only a damaged artifact holds.
struct RootProgramLevel {
  bool laid_out = false;
  std::vector<std::uint8_t> accept;      // by root index
  std::vector<std::uint32_t> end_begin;  // by root index, and one beyond
  std::vector<std::uint32_t> end_states;
  std::vector<std::uint32_t> branch_begin;  // by terminal, and one beyond
  // (root index, program): ascending root index within a terminal, each
  // program's branches in their order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;
};
// Stops (internal error) on a root program beyond the list.
RootProgramLevel lay_out_root_programs(const DynamicTokenProgramPartition& partition);
struct PartitionTokenIndex {
  ProgramTokenWords top;
  RootProgramLevel root_level;
  std::vector<SourceProgramTokens> sources;
  // Set where each source's entry is grouped the first time a mask asks for
  // it (`sources` then stays empty): built once for every thread, then read
  // behind one flag.
  std::shared_ptr<internal::SourceTokensOnFirstUse> on_first_use;
};
// Stops (internal error) on a program index beyond its list. Sources left
// for their first use get empty entries here: `built_source_tokens` holds
// theirs.
PartitionTokenIndex index_partition_tokens(const DynamicTokenProgramPartition& partition);
// The same index with only the top level grouped now and each source's
// entry on its first use: grouping the words of dozens of sources (a
// derived source's base words are a copy of its base's, edited) costs a
// load more than reading them did and a compile a quarter of its work,
// while a mask asks for a few. Each entry is the one the whole index holds.
PartitionTokenIndex index_partition_tokens_on_first_use(const DynamicTokenProgramPartition& partition);
// One source's entry: `base` is its base partition (at `base_index` among
// the sources) or null, `base_own` the base's own words, needed when the
// source patches a full base of its size.
SourceProgramTokens index_source_tokens(const DynamicSourceTokenProgramPartition& source,
                                        const DynamicSourceTokenProgramPartition* base, std::optional<std::size_t> base_index,
                                        const ProgramTokenWords* base_own);

// The vocabulary's side of the build: the same for every grammar compiled
// against one vocabulary, so a `Vocab` prepares it once and each compile
// only walks its own lexer over it.
struct TokenProgramVocab {
  TrieOrderTokens entries;
  TokenSuffixRegistry registry;
  std::vector<std::uint32_t> string_nodes;  // by entry
  // By entry j, the suffix nodes of its string after 1 .. its length bytes
  // (`append_suffix_chain`), from string_suffixes[suffix_starts[j]]: a
  // source's walks key nearly every string by the remainders after its
  // branch points, one per byte inside a string terminal, and followed
  // through the registry each was a dependent read per byte.
  std::vector<std::uint32_t> suffix_starts;  // entries + 1
  std::vector<std::uint32_t> string_suffixes;
  std::span<const std::uint32_t> suffixes_of(std::size_t entry) const {
    return {string_suffixes.data() + suffix_starts[entry], suffix_starts[entry + 1] - suffix_starts[entry]};
  }
  // By entry, the bytes it shares with the entry before it (0 for the first).
  std::vector<std::uint32_t> common_prefix;
  // By entry, the entries that extend it (its string is a proper prefix of
  // theirs) are those after it up to `extension_end`, and `extension_bytes`
  // the bytes they hold past its length (four words of 64 bytes): a walk
  // that leaves an entry in a row that steps to itself on all those bytes
  // and finishes nothing ends every extension there too, so a source's walks
  // skip them (inside a string terminal that is most of the vocabulary).
  std::vector<std::uint32_t> extension_end;
  std::vector<std::array<std::uint64_t, 4>> extension_bytes;
  // Suffix nodes by length, then node (a suffix's remainders come first):
  // the nodes of length L are by_length[length_starts[L] .. length_starts[L + 1]).
  std::vector<std::uint32_t> length_starts;
  std::vector<std::uint32_t> by_length;
  // The same nodes by length, then first byte, then second byte, then
  // node: those of length L and first byte b are
  // by_length_byte[length_byte_starts[L * 256 + b] ..
  // length_byte_starts[L * 256 + b + 1]), the smallest of them
  // length_byte_first[L * 256 + b]. Lexer state 0 steps on few bytes, so a
  // compile walks the suffixes of those alone and gives the others the dead
  // program a byte's run at a time; most walks it makes die on their second
  // byte, which it then asks once per run of one second byte. Each place
  // holds what the walk of its node reads first (its head and remainder),
  // so that a compile reads them in order: read by node, they were random
  // accesses to three tables per suffix, two fifths of the top level's time.
  struct SuffixPlace {
    std::uint64_t head;  // as `node_heads`
    std::uint32_t node;
    std::uint32_t tail;  // the node less its first byte
  };
  std::vector<std::uint32_t> length_byte_starts;
  std::vector<std::uint32_t> length_byte_first;
  std::vector<SuffixPlace> by_length_byte;
  // By suffix node, its first eight bytes (byte i at bits 8i): a walk reads
  // them where the suffix chain would cost a random access per byte, and
  // most walks from lexer state 0 die within a few bytes.
  std::vector<std::uint64_t> node_heads;
  ProgramTokens entry_ids;  // the token ids of each entry
  // By entry, its one token id, or `SEVERAL_ENTRY_IDS` when it has none or
  // several: nearly every entry has one, and a compile writes a table entry
  // per entry and source (about a million writes), each of which then reads
  // one value instead of the entry's range.
  static constexpr std::uint32_t SEVERAL_ENTRY_IDS = 0xFFFFFFFFu;
  std::vector<std::uint32_t> entry_single_ids;
  std::uint64_t table_size = 1;  // largest id + 1 (at least 1)
  std::uint64_t total_tokens = 0;
  // Whether every entry has a token id (then every program a walk gives
  // some string is read by a token), and the ids below `table_size` that
  // no entry has, ascending: a table is filled with its commonest entry
  // and these set apart.
  bool every_entry_named = true;
  std::vector<std::uint32_t> unnamed_ids;
  std::vector<std::vector<std::uint32_t>> byte_entries;  // entries by first byte
  // By first byte, how many of its strings hold more than L bytes, for L
  // from 0 to its longest string's length (where it is 0): a compile's
  // source walks ask of many first bytes how deep their strings run, and
  // counting them was a pass over the byte's strings per ask (a few
  // percent of a small schema's compile).
  std::vector<std::vector<std::uint32_t>> byte_longer_than;
  std::size_t longest_of_byte(std::uint8_t byte) const { return byte_longer_than[byte].size() - 1; }
  std::uint32_t strings_longer_than(std::uint8_t byte, std::size_t length) const {
    const std::vector<std::uint32_t>& counts = byte_longer_than[byte];
    return length < counts.size() ? counts[length] : 0;
  }
  std::vector<std::vector<std::uint32_t>> byte_token_ids;  // the token ids of those entries, by first byte, ascending
  std::vector<std::uint32_t> empty_entries;
  std::vector<std::uint32_t> empty_token_ids;  // ascending
  std::array<std::uint64_t, 256> first_byte_count{};  // token ids by first byte
  std::uint64_t empty_count = 0;
  // Set when the vocabulary alone passes an encoding limit; every build
  // then ends with it.
  std::optional<std::string> limit;
};
TokenProgramVocab prepare_token_program_vocab(const DynamicMaskVocab& vocab, const TokenAliases& aliases);

// The walks of the top level: each suffix's walk of
// `walk_token_program_into` (the same rows and metered steps), its first
// bytes read from the node's head and the suffix chain followed only past
// them. The walk keeps what fixes the program (how it ended and the rows of
// its branch points) and makes the program only when asked: most suffixes
// of a vocabulary share a few programs, and making each one and finding it
// again by its content cost more than the walk.
class SuffixWalker {
 public:
  struct Outcome {
    bool plain;             // no branches
    std::uint32_t end_row;  // SUBSET_DEAD when the walk died
    std::uint64_t steps;    // what the walk spent, metered or not
  };
  Outcome walk(const TokenProgramVocab& vocab, LexerRowSteps& steps, std::uint32_t start_row, std::uint32_t node,
               TokenWalkMeter* meter);
  // The program of the suffix walked last, `node`.
  const DynamicTokenProgram& program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                     LexerRowSteps& steps, std::uint32_t node);
  // What fixes that program, as `EntryWalker::program_key` gives it: equal
  // keys of one walker's rows give equal programs.
  void program_key(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs, std::uint32_t node,
                   std::vector<std::uint32_t>& key) const;
  std::size_t branch_points() const { return branches_; }
  // With exactly one branch point, its row and the top-level program of the
  // remainder after it: with the end row, the whole key.
  std::uint32_t only_branch_row() const {
    if (branches_ != 1) internal_stop("suffix walker: the row of a walk without exactly one branch point");
    return branch_rows_.front();
  }
  std::uint32_t only_remainder(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                               std::uint32_t node) const;

 private:
  std::span<const std::uint32_t> depths() const { return {branch_depths_.data(), branches_}; }
  // Doubles the room of both lists.
  void grow_branches();

  // The first `branches_` of each: room kept across walks and written in
  // place, since a run of blanks branches at every byte and a push apiece
  // was a call.
  std::vector<std::uint32_t> branch_depths_;  // ascending depths whose row finishes a terminal
  std::vector<std::uint32_t> branch_rows_;    // the row at each of those depths
  std::size_t branches_ = 0;
  std::uint32_t end_row_ = SUBSET_DEAD;
  DynamicTokenProgram scratch_;
};
// The same from the trie's strings in depth-first order (which is ascending
// byte order) and their alias groups in that order, for a caller that has
// them without walking the trie.
TokenProgramVocab prepare_token_program_vocab(TrieOrderTokens entries, std::span<const AliasGroup> groups);

DynamicTokenProgramPartition build_token_program_partition(const TokenProgramVocab& vocab,
                                                           const automata::lexer::Tokenizer& tokenizer);
DynamicTokenProgramPartition build_token_program_partition(const DynamicMaskVocab& vocab, const TokenAliases& aliases,
                                                           const automata::lexer::Tokenizer& tokenizer);

// The same partition with the programs and tables of its sources left for
// their first use: the top level, the choice of sources and their order are
// made here, and each source is built (with its index entry) the first time
// some thread asks for it, the same as the whole build makes it. The
// partition keeps the vocabulary's side, a copy of the tokenizer and the
// top level's programs by suffix for those builds.
DynamicTokenProgramPartition build_token_program_partition_on_demand(std::shared_ptr<const TokenProgramVocab> vocab,
                                                                     const automata::lexer::Tokenizer& tokenizer);

// Its index entry, from `index` for a partition built whole (grouped now
// if the index leaves it for its first use), else from the source's own
// build; null as above.
const SourceProgramTokens* built_source_tokens(const DynamicTokenProgramPartition& partition,
                                               const PartitionTokenIndex& index, std::size_t i);

}  // namespace quarvel::runtime
