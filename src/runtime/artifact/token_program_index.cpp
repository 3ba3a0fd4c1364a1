// The tokens of each program of a built or loaded partition, as mask words.

#include "runtime/artifact/token_program_build.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/artifact/internal/token_program_stages.hpp"

namespace quarvel::runtime {

namespace {

// Each program's span of `out.words` from where the programs start (programs
// + 1 places, the last the end), once the words are all written.
void place_own_programs(ProgramTokenWords& out, std::span<const std::uint32_t> starts) {
  const std::size_t programs = starts.empty() ? 0 : starts.size() - 1;
  out.by_program.resize(programs);
  for (std::size_t p = 0; p < programs; ++p)
    out.by_program[p] = std::span<const TokenWord>(out.words.data() + starts[p], starts[p + 1] - starts[p]);
}

// The (program, word) pairs of the tokens, gathered in one pass over the
// tokens, then counting-sorted by program. Tokens are visited in ascending
// id order and the sort is stable, so a program's words come out ascending.
// The pairs of one word are gathered apart (a word's tokens fall in a few
// programs) and written out when the next word starts.
// `for_each_token(visit)` calls visit(t) for ascending token ids t, at most
// `listed` times when the tokens come from a list (0: a whole table, whose
// pairs are far fewer than its tokens).
template <typename ForEachToken, typename Resolve>
ProgramTokenWords group_tokens_of(std::size_t programs, ForEachToken&& for_each_token, Resolve&& resolve,
                                  std::size_t listed = 0) {
  struct Entry {
    std::uint32_t program;
    TokenWord word;
  };
  std::vector<Entry> entries;
  std::vector<std::uint32_t> counts(programs + 1, 0);
  std::vector<TokenWord> all;
  // The union is kept with the index, so only the pairs, dropped once
  // placed, take room for every listed token.
  entries.reserve(listed);
  std::vector<Entry> word;  // the current word's pairs, in the order met
  auto close_word = [&] {
    if (word.empty()) return;
    std::uint32_t bits = 0;
    for (const Entry& e : word) {
      entries.push_back(e);
      ++counts[e.program + 1];
      bits |= e.word.bits;
    }
    all.push_back(TokenWord{word.front().word.index, bits});
    word.clear();
  };
  for_each_token([&](std::size_t t) {
    const auto p = resolve(t);
    if (!p) return;
    if (*p >= programs) internal_stop("index out of bounds: token program beyond its program list");
    const auto w = static_cast<std::uint32_t>(t / 32);
    const std::uint32_t bit = 1u << (t % 32);
    if (!word.empty() && word.front().word.index != w) close_word();
    const auto program = static_cast<std::uint32_t>(*p);
    for (Entry& e : word)
      if (e.program == program) {
        e.word.bits |= bit;
        return;
      }
    word.push_back(Entry{program, TokenWord{w, bit}});
  });
  close_word();
  ProgramTokenWords out;
  out.all = std::move(all);
  std::vector<std::uint32_t>& starts = counts;
  for (std::size_t p = 0; p < programs; ++p) starts[p + 1] += starts[p];
  out.words.resize(starts[programs]);
  std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
  for (const Entry& e : entries) out.words[fill[e.program]++] = e.word;
  place_own_programs(out, starts);
  return out;
}

template <typename Resolve>
ProgramTokenWords group_tokens(std::size_t programs, std::size_t tokens, Resolve&& resolve) {
  return group_tokens_of(
      programs, [&](auto&& visit) { for (std::size_t t = 0; t < tokens; ++t) visit(t); }, resolve);
}

// The words of a table of program numbers (NO_PROGRAM: none), the same as
// grouping it token by token. Most tokens of a table read one program (the
// dead one, or a string body's), so the tokens of that program are found as
// the others' complement: a word's 32 entries are compared at once, and the
// other tokens are grouped by the same compare, once per program a word
// holds. One pass over the table writes the common program's words and the
// union's in word order, and keeps each other word with its program while
// counting each program's words; those are then placed by the counts, so
// no word of the table is compared twice (a load groups the top level on
// its calling thread, after the parallel checks).
ProgramTokenWords group_table_tokens(std::span<const std::uint16_t> table, std::size_t programs) {
  const std::size_t n = table.size();
  const std::size_t word_count = (n + 31) / 32;
  // The commonest entry of a sample; which one is chosen changes only the speed.
  std::uint16_t common = NO_PROGRAM;
  {
    std::vector<std::uint32_t> seen(programs + 1, 0);
    const std::size_t stride = std::max<std::size_t>(1, n / 128);
    std::uint32_t best = 0;
    for (std::size_t t = 0; t < n; t += stride) {
      const std::uint16_t e = table[t];
      const std::size_t slot = e == NO_PROGRAM || e >= programs ? programs : e;
      if (++seen[slot] > best) {
        best = seen[slot];
        common = slot == programs ? NO_PROGRAM : e;
      }
    }
  }
  const bool common_is_program = common != NO_PROGRAM;
  const std::uint32_t last_valid = n % 32 == 0 ? ~0u : (1u << (n % 32)) - 1;
  // The entries of word `w` that read `value`. The tokens of one word
  // mostly share a few programs (a string body's tokens of one length read
  // one), so a program's tokens of a word are found by one compare of the
  // whole word, not a test apiece.
  auto reading = [&](std::size_t w, std::uint16_t value) {
    const std::size_t first = w * 32;
    if (first + 32 <= n) return ~platform::u16_differing_in_block(table.data() + first, value);
    std::uint32_t bits = 0;
    for (std::size_t t = first; t < n; ++t)
      if (table[t] == value) bits |= 1u << (t - first);
    return bits;
  };
  // By program: its words so far, then where its next word goes.
  std::vector<std::uint32_t> next(programs + 1, 0);
  ProgramTokenWords out;
  out.all.resize(word_count);
  std::vector<TokenWord> common_words(common_is_program ? word_count : 0);
  std::vector<TokenWord> other_words;
  std::vector<std::uint16_t> other_programs;
  other_words.reserve(word_count);
  other_programs.reserve(word_count);
  TokenWord* union_at = out.all.data();
  TokenWord* common_at = common_words.data();
  for (std::size_t w = 0; w < word_count; ++w) {
    const std::size_t first = w * 32;
    const auto index = static_cast<std::uint32_t>(w);
    const std::uint32_t valid = w + 1 < word_count ? ~0u : last_valid;
    std::uint32_t other = 0, none = 0;
    for (std::uint32_t bits = valid & ~reading(w, common); bits != 0;) {
      const std::uint16_t e = table[first + static_cast<std::size_t>(std::countr_zero(bits))];
      const std::uint32_t same = reading(w, e) & bits;
      bits &= ~same;
      if (e == NO_PROGRAM) {
        none |= same;
        continue;
      }
      if (e >= programs) internal_stop("index out of bounds: token program beyond its program list");
      other |= same;
      ++next[e + 1];
      other_words.push_back(TokenWord{index, same});
      other_programs.push_back(e);
    }
    // Without a common program the union is the others' words alone.
    if (common_is_program) {
      if (const std::uint32_t bits = valid & ~other & ~none) *common_at++ = TokenWord{index, bits};
      if (const std::uint32_t bits = valid & ~none) *union_at++ = TokenWord{index, bits};
    } else if (other != 0) {
      *union_at++ = TokenWord{index, other};
    }
  }
  out.all.resize(static_cast<std::size_t>(union_at - out.all.data()));
  // A record keeps the words: room for every word of a sparse union is not kept with them.
  if (out.all.size() < word_count / 2) out.all.shrink_to_fit();
  const auto common_count = static_cast<std::size_t>(common_at - common_words.data());
  if (common_is_program) next[common + 1] = static_cast<std::uint32_t>(common_count);
  for (std::size_t p = 0; p < programs; ++p) next[p + 1] += next[p];
  // The common program's run (most of the words) is copied in, not cleared first.
  out.words.reserve(next[programs]);
  if (common_is_program) {
    out.words.resize(next[common]);
    out.words.insert(out.words.end(), common_words.data(), common_words.data() + common_count);
  }
  out.words.resize(next[programs]);
  place_own_programs(out, next);
  for (std::size_t k = 0; k < other_words.size(); ++k) out.words[next[other_programs[k]]++] = other_words[k];
  return out;
}

// Appends the words of `from` from place `at` on whose index is below
// `index` to `out`, and returns the place after them: an edit of a few words
// among thousands copies the runs between its words whole.
std::size_t copy_words_below(std::span<const TokenWord> from, std::size_t at, std::uint32_t index,
                             std::vector<TokenWord>& out) {
  // Edits mostly fall close together: the end is searched for by doubling
  // steps from `at`, then halving.
  std::size_t below = at, step = 1;
  while (below + step <= from.size() && from[below + step - 1].index < index) {
    below += step;
    step *= 2;
  }
  const auto first = from.begin() + static_cast<std::ptrdiff_t>(below);
  const auto end = std::lower_bound(first, from.begin() + static_cast<std::ptrdiff_t>(std::min(from.size(), below + step)),
                                    index, [](const TokenWord& w, std::uint32_t i) { return w.index < i; });
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(at), end);
  return static_cast<std::size_t>(end - from.begin());
}

// The union of a derived source's base words: its base's union edited the
// same way, a patched token in it exactly when its patch names a base
// program. `patched` ascends.
std::vector<TokenWord> patched_union(std::span<const TokenWord> base_all, std::span<const std::uint32_t> patched,
                                     std::span<const std::uint16_t> entries) {
  // A full base gives nearly every token a program (the dead one at least),
  // so its union names every word up to its last: a word's place is then
  // its index, and the union is a copy edited in place at each patch, less
  // the words the patches empty.
  const bool every_word = !base_all.empty() && base_all.back().index + 1 == base_all.size();
  if (every_word && (patched.empty() || patched.back() / 32 < base_all.size())) {
    std::vector<TokenWord> out(base_all.begin(), base_all.end());
    bool emptied = false;
    for (std::size_t k = 0; k < patched.size(); ++k) {
      TokenWord& w = out[patched[k] / 32];
      const std::uint32_t bit = 1u << (patched[k] % 32);
      if (entries[k] & BASE_PROGRAM_BIT) {
        w.bits |= bit;
      } else {
        w.bits &= ~bit;
        emptied |= w.bits == 0;
      }
    }
    if (emptied) std::erase_if(out, [](const TokenWord& w) { return w.bits == 0; });
    return out;
  }
  // Otherwise merged in one pass into room for every word either side
  // names: patched tokens fall in most words of the union (a patched first
  // byte's tokens are spread over the ids), so the runs between edits are a
  // word or two and finding each run's end cost more than stepping over it.
  std::vector<TokenWord> out(base_all.size() + patched.size());
  TokenWord* const first = out.data();
  TokenWord* at = first;
  std::size_t i = 0, k = 0;
  while (k < patched.size()) {
    const std::uint32_t index = patched[k] / 32;
    while (i < base_all.size() && base_all[i].index < index) *at++ = base_all[i++];
    std::uint32_t bits = i < base_all.size() && base_all[i].index == index ? base_all[i++].bits : 0;
    for (; k < patched.size() && patched[k] / 32 == index; ++k) {
      const std::uint32_t bit = 1u << (patched[k] % 32);
      bits = (entries[k] & BASE_PROGRAM_BIT) ? bits | bit : bits & ~bit;
    }
    if (bits != 0) *at++ = TokenWord{index, bits};
  }
  at = std::copy(base_all.begin() + static_cast<std::ptrdiff_t>(i), base_all.end(), at);
  out.resize(static_cast<std::size_t>(at - first));
  return out;
}

// The base words of a derived source from its full base's own words: only
// the tokens the source patches move, out of the program the base gives
// them and into the base program the patch names (none for a patch of the
// source's own). The same words as grouping every token afresh, at the cost
// of the patches; `patched` ascends.
ProgramTokenWords patched_base_words(const ProgramTokenWords& base_words, const DynamicSourceTokenProgramPartition& base,
                                     std::span<const std::uint32_t> patched, std::span<const std::uint16_t> entries) {
  const std::size_t programs = base.programs.size();
  if (base_words.programs() != programs) internal_stop("index out of bounds: base words beyond their program list");
  struct Move {
    std::uint32_t program;
    std::uint32_t token;
    bool add;
  };
  std::vector<Move> moves;
  moves.reserve(2 * patched.size());
  std::size_t added = 0;
  for (std::size_t i = 0; i < patched.size(); ++i) {
    const std::uint32_t t = patched[i];
    const std::uint16_t e = entries[i];
    const std::uint16_t from = base.token_programs[t];
    std::optional<std::uint32_t> to;
    if (e & BASE_PROGRAM_BIT) {
      to = static_cast<std::uint32_t>(e & ~BASE_PROGRAM_BIT);
      if (*to >= programs) internal_stop("index out of bounds: token program beyond its program list");
    }
    if (to && from == *to) continue;
    if (from != NO_PROGRAM && from >= programs) internal_stop("index out of bounds: token program beyond its program list");
    if (from != NO_PROGRAM) moves.push_back(Move{from, t, false});
    if (to) {
      moves.push_back(Move{*to, t, true});
      ++added;
    }
  }
  // A token moves out of one program and into another, so (program, token)
  // are distinct; the moves were made in ascending token order, so a stable
  // counting sort by program orders them by (program, token).
  {
    std::vector<std::uint32_t> starts(programs + 1, 0);
    for (const Move& move : moves) ++starts[move.program + 1];
    for (std::size_t p = 0; p < programs; ++p) starts[p + 1] += starts[p];
    std::vector<Move> sorted(moves.size());
    for (const Move& move : moves) sorted[starts[move.program]++] = move;
    moves = std::move(sorted);
  }
  // A program no move names keeps its base's words as they lie; the others
  // are edited into this entry's own words, placed once all are written.
  ProgramTokenWords out;
  out.by_program.resize(programs);
  std::vector<std::uint32_t> edited, starts;
  {
    std::size_t room = added;
    for (std::size_t k = 0; k < moves.size(); ++k)
      if (k == 0 || moves[k].program != moves[k - 1].program) room += base_words.of(moves[k].program).size();
    out.words.reserve(room);
  }
  std::size_t m = 0;
  for (std::size_t p = 0; p < programs; ++p) {
    const std::span<const TokenWord> words = base_words.of(p);
    auto moves_here = [&] { return m < moves.size() && moves[m].program == p; };
    if (!moves_here()) {
      out.by_program[p] = words;
      continue;
    }
    edited.push_back(static_cast<std::uint32_t>(p));
    starts.push_back(static_cast<std::uint32_t>(out.words.size()));
    std::size_t w = 0;
    while (moves_here()) {
      const std::uint32_t index = moves[m].token / 32;
      w = copy_words_below(words, w, index, out.words);
      std::uint32_t bits = w < words.size() && words[w].index == index ? words[w++].bits : 0;
      for (; moves_here() && moves[m].token / 32 == index; ++m) {
        const std::uint32_t bit = 1u << (moves[m].token % 32);
        bits = moves[m].add ? bits | bit : bits & ~bit;
      }
      if (bits != 0) out.words.push_back(TokenWord{index, bits});
    }
    out.words.insert(out.words.end(), words.begin() + static_cast<std::ptrdiff_t>(w), words.end());
  }
  starts.push_back(static_cast<std::uint32_t>(out.words.size()));
  for (std::size_t k = 0; k < edited.size(); ++k)
    out.by_program[edited[k]] =
        std::span<const TokenWord>(out.words.data() + starts[k], starts[k + 1] - starts[k]);
  out.all = patched_union(base_words.all, patched, entries);
  return out;
}

}  // namespace

SourceProgramTokens index_source_tokens(const DynamicSourceTokenProgramPartition& q,
                                        const DynamicSourceTokenProgramPartition* base, std::optional<std::size_t> base_index,
                                        const ProgramTokenWords* base_own) {
  SourceProgramTokens entry;
  if (base != nullptr) entry.base_index = base_index;
  const std::size_t n = q.token_programs.size();
  if (base != nullptr && !base->base_source_state && base->token_programs.size() == n) {
    if (base_own == nullptr) internal_stop("token index: a patched source's base has no words yet");
    // The patched ids and their entries: a sparse table holds them as
    // they are; a dense one's come from a scan.
    std::vector<std::uint32_t> scanned;
    std::vector<std::uint16_t> gathered;
    std::span<const std::uint32_t> patched;
    std::span<const std::uint16_t> entries;
    const SourceTokenTable& table = q.token_programs;
    if (table.is_sparse()) {
      patched = table.sparse_ids();
      entries = table.sparse_entries();
    } else {
      table.with_dense([&](const std::vector<std::uint16_t>& dense) {
        // Most of a derived source's table is NO_PROGRAM: runs of four
        // are skipped a 64-bit load at a time.
        std::size_t t = 0;
        for (; t + 4 <= n; t += 4) {
          std::uint64_t four;
          std::memcpy(&four, dense.data() + t, sizeof four);
          if (four == ~std::uint64_t{0}) continue;
          for (std::size_t k = t; k < t + 4; ++k)
            if (dense[k] != NO_PROGRAM) scanned.push_back(static_cast<std::uint32_t>(k));
        }
        for (; t < n; ++t)
          if (dense[t] != NO_PROGRAM) scanned.push_back(static_cast<std::uint32_t>(t));
        patched = scanned;
        gathered.reserve(patched.size());
        for (std::uint32_t id : patched) gathered.push_back(dense[id]);
      });
      entries = gathered;
    }
    // Visited in `patched` order, one resolve per visit, so the entry
    // is read by position.
    std::size_t at = 0;
    entry.own = group_tokens_of(
        q.programs.size(), [&](auto&& visit) { for (std::uint32_t t : patched) visit(t); },
        [&](std::size_t) -> std::optional<std::size_t> {
          const std::uint16_t e = entries[at++];
          if (e == NO_PROGRAM || (e & BASE_PROGRAM_BIT)) return std::nullopt;
          return e;
        },
        patched.size());
    entry.base = patched_base_words(*base_own, *base, patched, entries);
    return entry;
  }
  q.token_programs.with_dense([&](const std::vector<std::uint16_t>& table) {
    auto own_program = [&](std::size_t t) -> std::optional<std::size_t> {
      const std::uint16_t e = table[t];
      if (e == NO_PROGRAM || (q.base_source_state && (e & BASE_PROGRAM_BIT))) return std::nullopt;
      return e;
    };
    // Own entries: a full partition's every entry; a derived one's patches.
    entry.own = q.base_source_state ? group_tokens(q.programs.size(), n, own_program)
                                    : group_table_tokens(table, q.programs.size());
    if (base != nullptr) {
      base->token_programs.with_dense([&](const std::vector<std::uint16_t>& base_table) {
        entry.base = group_tokens(base->programs.size(), n, [&](std::size_t t) -> std::optional<std::size_t> {
          const std::uint16_t e = table[t];
          if (e == NO_PROGRAM) {
            if (t >= base_table.size() || base_table[t] == NO_PROGRAM) return std::nullopt;
            return base_table[t];
          }
          if (e & BASE_PROGRAM_BIT) return static_cast<std::size_t>(e & ~BASE_PROGRAM_BIT);
          return std::nullopt;
        });
      });
    }
  });
  return entry;
}

namespace {

// Where each derived source's base stands among the sources (the first
// single-state source of its base state), and whether the source patches a
// full base of its size, taking its base words from the base's own words.
// It reads the sources' states, bases and table sizes alone, which a source
// whose table is still unread holds as well.
struct SourceBases {
  std::vector<std::optional<std::size_t>> at;
  std::vector<std::uint8_t> patches;

  explicit SourceBases(const DynamicTokenProgramPartition& partition) {
    const std::size_t n = partition.sources.size();
    platform::FlatHashMap<std::uint32_t, std::size_t> single_state_source;
    for (std::size_t i = 0; i < n; ++i)
      if (partition.sources[i].source_states.size() == 1)
        single_state_source.try_emplace(partition.sources[i].source_states[0], i);
    at.resize(n);
    patches.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const DynamicSourceTokenProgramPartition& q = partition.sources[i];
      if (!q.base_source_state) continue;
      const auto it = single_state_source.find(*q.base_source_state);
      if (it == single_state_source.end()) continue;
      at[i] = it->second;
      const DynamicSourceTokenProgramPartition& base = partition.sources[it->second];
      patches[i] = !base.base_source_state && base.token_programs.size() == q.token_programs.size();
    }
  }
  const DynamicSourceTokenProgramPartition* base_of(const DynamicTokenProgramPartition& partition,
                                                    std::size_t i) const {
    return at[i] ? built_source(partition, *at[i]) : nullptr;
  }
};

}  // namespace

namespace internal {

struct SourceTokensOnFirstUse {
  struct Cell {
    std::once_flag once;
    SourceProgramTokens tokens;
  };
  explicit SourceTokensOnFirstUse(const DynamicTokenProgramPartition& partition)
      : bases(partition), cells(std::make_unique<Cell[]>(partition.sources.size())), count(partition.sources.size()) {}
  SourceBases bases;
  std::unique_ptr<Cell[]> cells;
  std::size_t count;
};

// A patching source's base is full, so this nests one level at most.
const SourceProgramTokens& source_tokens_on_first_use(SourceTokensOnFirstUse& lazy,
                                                      const DynamicTokenProgramPartition& partition, std::size_t i) {
  if (i >= lazy.count || lazy.count != partition.sources.size())
    internal_stop("index out of bounds: a source beyond the token index");
  SourceTokensOnFirstUse::Cell& cell = lazy.cells[i];
  std::call_once(cell.once, [&] {
    const ProgramTokenWords* base_own =
        lazy.bases.patches[i] ? &source_tokens_on_first_use(lazy, partition, *lazy.bases.at[i]).own : nullptr;
    cell.tokens =
        index_source_tokens(*built_source(partition, i), lazy.bases.base_of(partition, i), lazy.bases.at[i], base_own);
  });
  return cell.tokens;
}

}  // namespace internal

RootProgramLevel lay_out_root_programs(const DynamicTokenProgramPartition& partition) {
  // Terminals are counted in the tens of thousands at most.
  constexpr std::uint32_t TERMINAL_BOUND = std::uint32_t{1} << 20;
  const std::vector<std::uint16_t>& roots = partition.root_programs;
  auto program = [&](std::size_t i) -> const DynamicTokenProgram& {
    if (roots[i] >= partition.programs.size()) internal_stop("index out of bounds: root program beyond its program list");
    return partition.programs[roots[i]];
  };
  RootProgramLevel out;
  std::uint32_t terminals = 0;
  std::size_t end_count = 0, branch_count = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicTokenProgram& prog = program(i);
    end_count += prog.end_states.size();
    branch_count += prog.branches.size();
    for (const auto& [terminal, next] : prog.branches) {
      if (terminal >= TERMINAL_BOUND) return RootProgramLevel{};
      terminals = std::max(terminals, terminal + 1);
    }
  }
  out.accept.resize(roots.size());
  out.end_begin.reserve(roots.size() + 1);
  out.end_states.reserve(end_count);
  out.branch_begin.assign(std::size_t{terminals} + 1, 0);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicTokenProgram& prog = program(i);
    out.accept[i] = prog.accept ? 1 : 0;
    out.end_begin.push_back(static_cast<std::uint32_t>(out.end_states.size()));
    out.end_states.insert(out.end_states.end(), prog.end_states.begin(), prog.end_states.end());
    for (const auto& branch : prog.branches) ++out.branch_begin[branch.first + 1];
  }
  out.end_begin.push_back(static_cast<std::uint32_t>(out.end_states.size()));
  for (std::uint32_t t = 0; t < terminals; ++t) out.branch_begin[t + 1] += out.branch_begin[t];
  std::vector<std::uint32_t> next_at(out.branch_begin.begin(), out.branch_begin.end() - 1);
  out.branches.resize(branch_count);
  for (std::size_t i = 0; i < roots.size(); ++i)
    for (const auto& [terminal, next] : program(i).branches)
      out.branches[next_at[terminal]++] = {static_cast<std::uint32_t>(i), next};
  out.laid_out = true;
  return out;
}

PartitionTokenIndex index_partition_tokens_on_first_use(const DynamicTokenProgramPartition& partition) {
  if (partition.pending) return index_partition_tokens(partition);
  PartitionTokenIndex out;
  out.root_level = lay_out_root_programs(partition);
  out.top = group_table_tokens(partition.token_programs, partition.programs.size());
  out.on_first_use = std::make_shared<internal::SourceTokensOnFirstUse>(partition);
  return out;
}

PartitionTokenIndex index_partition_tokens(const DynamicTokenProgramPartition& partition) {
  PartitionTokenIndex out;
  out.root_level = lay_out_root_programs(partition);
  auto group_top = [&] {
    out.top = group_table_tokens(partition.token_programs, partition.programs.size());
  };
  out.sources.resize(partition.sources.size());
  // Sources built on first use group their words then.
  if (partition.pending) {
    group_top();
    return out;
  }
  const SourceBases bases(partition);
  // A derived source over a full base of its size takes its base words from
  // the base's own words, so those are grouped first.
  auto patches_base = [&](std::size_t source) { return bases.patches[source] != 0; };
  auto group_source = [&](std::size_t source) {
    const std::optional<std::size_t> at = bases.at[source];
    out.sources[source] = index_source_tokens(*built_source(partition, source), bases.base_of(partition, source), at,
                                              patches_base(source) ? &out.sources[*at].own : nullptr);
  };
  // The top level's words are grouped while the sources' are.
  auto group_sources = [&] {
    std::vector<std::size_t> first, then;
    for (std::size_t i = 0; i < partition.sources.size(); ++i) (patches_base(i) ? then : first).push_back(i);
    for (const std::vector<std::size_t>* round : {&first, &then})
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, round->size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) group_source((*round)[i]);
      });
  };
  platform::parallel_invoke(group_top, group_sources);
  return out;
}

}  // namespace quarvel::runtime
