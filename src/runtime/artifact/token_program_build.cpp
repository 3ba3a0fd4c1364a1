#include "runtime/artifact/token_program_build.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "automata/internal/state_list_hash.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/artifact/internal/token_program_stages.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {

namespace {

using internal::Builder;
using internal::dead_program;
using internal::DerivedSourcePlan;
using internal::DFA;
using internal::no_program_table;
using internal::PlainOutcomes;
using internal::popcount;
using internal::set_at_ids;
using internal::SourcePhase;
using internal::StepsPerThread;

// The walk steps from which the rest of a compile's top level and its
// sources are spread over the compile pool. The sources walk the same
// vocabulary through the same lexer as the top level, so the top level's
// steps so far foretell them: on the public schemas the top levels of
// 300,000 steps or more (a tenth of them; the p50 walks 42,000) are those
// whose sources took tens to hundreds of milliseconds on one thread, and
// below 100,000 the sources took a few milliseconds, a time the pool's
// wake-ups and joins ate. The JSON grammar walks 210,000, its top level and
// sources some 8 milliseconds, which the pool still shortens.
constexpr std::uint64_t SPREAD_FROM_WALK_STEPS = 150'000;

// Runs f(steps, first, last) over chunks of [0, n), in parallel where
// `spread`. A chunk's walks share what its thread has learnt of the
// outcomes, and chunks of a few dozen suffixes spread one length over many
// threads that each learnt it again: larger ones cut the JSON grammar's top
// level by a tenth.
template <typename F>
void parallel_with_steps(StepsPerThread& steps, std::size_t n, bool spread, F&& f) {
  compiler::pipeline::spread_where_large(spread, [&] {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
      f(steps.local(), range.begin(), range.end());
    });
  });
}

// The bytes on which no lexer state of a row steps: every string that
// starts with one has the dead program, and most of a vocabulary does, so
// those strings skip the walk and the program lookup.
std::array<bool, 256> dead_first_bytes(LexerRowSteps& steps, std::uint32_t row) {
  std::array<bool, 256> dead{};
  for (int byte = 0; byte < 256; ++byte) dead[byte] = steps.step(row, static_cast<std::uint8_t>(byte)) == SUBSET_DEAD;
  return dead;
}

// Programs kept by place in a list and found by their hash: a program
// met first is hashed once and stored once, where a map keyed by the
// program copied it into its key (vectors and all) and the numbering
// hashed and copied it again. Places with one hash are chained.
class ProgramChains {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  static std::size_t hash_of(const DynamicTokenProgram& p) { return internal::ProgramHash{}(p); }
  // The place in `programs` of a program equal to `p` (hash `h`), or NONE.
  std::uint32_t find(std::span<const DynamicTokenProgram> programs, const DynamicTokenProgram& p, std::size_t h) const {
    const auto it = heads_.find(h);
    if (it == heads_.end()) return NONE;
    for (std::uint32_t n = it->second; n != NONE; n = next_[n])
      if (programs[n] == p) return n;
    return NONE;
  }
  // Chains place `n`, the next one (every place is chained in order).
  void chain(std::size_t h, std::uint32_t n) {
    if (n != next_.size()) internal_stop("token programs: a program chained out of its place");
    auto [it, fresh] = heads_.try_emplace(h, n);
    next_.push_back(fresh ? NONE : it->second);
    it->second = n;
  }

 private:
  platform::FlatHashMap<std::uint64_t, std::uint32_t> heads_;  // by hash, its last place
  std::vector<std::uint32_t> next_;                            // by place, the one before it of its hash
};

// Walk results deduplicated where they are made: each thread keeps its own
// table of the programs it found with the first position it met each at, so
// the numbering meets the shared index once per distinct program and thread
// instead of once per string, and the positions are then mapped to their
// numbers in parallel.
class ThreadLocalPrograms {
 public:
  static constexpr std::uint32_t UNSET = 0xFFFFFFFFu;
  struct Local {
    ProgramChains index;
    std::vector<DynamicTokenProgram> programs;
    std::vector<std::size_t> hashes;     // by program, its hash
    std::vector<std::uint32_t> numbers;  // the ordered numbering's number, or UNSET
    std::vector<std::uint32_t> first;    // while unnumbered, the smallest position met at
    std::vector<std::uint32_t> pending;  // the unnumbered programs
    std::uint32_t first_dead = UNSET;    // the smallest position of a dead string since the last numbering
  };
  // Left unset where nothing was walked (a dead string), and never read there.
  struct Slot {
    Local* local;
    std::uint32_t id;
  };

  // The calling thread's table, looked up once per chunk of walks rather
  // than once per walk.
  Local& local() { return locals_.local(); }
  // Copies the program only when this thread meets it first, so a caller
  // can walk into one reused scratch program. It is hashed once, here: a
  // long one (a string's, with a branch per terminal it can end) costs
  // thousands of instructions a hash, and the numbering reuses the hash.
  static Slot add(Local& local, const DynamicTokenProgram& p, std::uint32_t position) {
    const std::size_t h = ProgramChains::hash_of(p);
    if (const std::uint32_t id = local.index.find(local.programs, p, h); id != ProgramChains::NONE) {
      if (local.numbers[id] == UNSET && position < local.first[id]) local.first[id] = position;
      return Slot{&local, id};
    }
    const auto id = static_cast<std::uint32_t>(local.programs.size());
    local.index.chain(h, id);
    local.programs.push_back(p);
    local.hashes.push_back(h);
    local.numbers.push_back(UNSET);
    local.first.push_back(position);
    local.pending.push_back(id);
    return Slot{&local, id};
  }
  static void met_dead(Local& local, std::uint32_t position) { local.first_dead = std::min(local.first_dead, position); }
  // A program added before met at `position` too.
  static void met_again(Slot slot, std::uint32_t position) {
    Local& local = *slot.local;
    if (local.numbers[slot.id] == UNSET && position < local.first[slot.id]) local.first[slot.id] = position;
  }
  static std::uint32_t number_of(Slot slot) { return slot.local->numbers[slot.id]; }

  // Numbers the programs met since the last call, every thread's, in the
  // order of the positions they were first met at: the numbers an ordered
  // pass over the positions gives, whatever the threads did. `number`
  // gives a program (and its hash) its number (equal programs of two
  // threads get one);
  // the dead program, when a dead string was met, is numbered at its first
  // position by `number_dead`, whose number is returned.
  template <typename Number, typename NumberDead>
  std::optional<std::uint32_t> number_in_order(Number&& number, NumberDead&& number_dead) {
    struct Met {
      std::uint32_t position;
      Local* local;  // null: the dead program
      std::uint32_t id;
    };
    std::vector<Met> met;
    for (Local& local : locals_) {
      for (std::uint32_t id : local.pending) met.push_back(Met{local.first[id], &local, id});
      local.pending.clear();
      if (local.first_dead != UNSET) met.push_back(Met{local.first_dead, nullptr, 0});
      local.first_dead = UNSET;
    }
    std::sort(met.begin(), met.end(), [](const Met& x, const Met& y) { return x.position < y.position; });
    std::optional<std::uint32_t> dead;
    for (const Met& m : met) {
      if (m.local == nullptr) {
        if (!dead) dead = number_dead();
      } else {
        m.local->numbers[m.id] = number(std::move(m.local->programs[m.id]), m.local->hashes[m.id]);
      }
    }
    return dead;
  }

 private:
  tbb::enumerable_thread_specific<Local> locals_;
};

// Per thread, the program a walk without branches has by how it ended, and
// one with branches by its key (those rows are the thread's own; the
// remainders' numbers, once given, never change).
struct KnownOutcomes {
  using Slot = ThreadLocalPrograms::Slot;
  PlainOutcomes<Slot> plain;
  // Most walks that branch do so once (a blank or a mark before a byte
  // the lexer cannot go on with), so their key is the pair of the end
  // row and the branch's row, numbered here, and the remainder: two
  // integers where a key of any length is hashed whole. Neighbouring
  // suffixes share a first byte and so mostly the pair.
  platform::FlatHashMap<std::uint64_t, std::uint32_t> pairs;
  std::uint64_t last_pair = ~std::uint64_t{0};
  std::uint32_t last_pair_number = 0;
  platform::FlatHashMap<std::uint64_t, Slot> once_branched;
  platform::FlatHashMap<std::vector<std::uint32_t>, Slot, automata::internal::U32ListHash> branched;
  std::vector<std::uint32_t> key;
  // By remainder program, the pair number and slot of the last key of
  // `once_branched` met with it: the suffixes of a length and first byte
  // are walked together and share the pair, and most of them one of a few
  // remainders, so the hash lookup is left for the first meeting of each.
  struct RecentOnce {
    std::uint32_t pair_number = ThreadLocalPrograms::UNSET;
    Slot slot{};
  };
  std::vector<RecentOnce> recent_once;
  // Per first byte, the row it steps to from lexer state 0 and, of the
  // second bytes met after it, those on which that row dies: most walks
  // die on their second byte, and those need no walk.
  std::array<std::uint32_t, 256> first_rows{};
  std::array<bool, 256> first_known{};
  std::array<std::array<std::uint64_t, 4>, 256> seconds_known{}, seconds_dead{};

  // Whether the suffix of `length` bytes, `head` its first eight, has two
  // bytes or more and dies on its second; `first_row` is then the row after
  // its first.
  bool dies_on_second_byte(LexerRowSteps& steps, std::uint32_t start_row, std::uint32_t length, std::uint64_t head,
                           std::uint32_t& first_row) {
    if (length < 2) return false;
    const auto first = static_cast<std::uint8_t>(head), second = static_cast<std::uint8_t>(head >> 8);
    if (!first_known[first]) {
      first_rows[first] = steps.step(start_row, first);
      first_known[first] = true;
    }
    first_row = first_rows[first];
    if (first_row == SUBSET_DEAD) return false;
    const std::uint64_t bit = std::uint64_t{1} << (second % 64);
    if (!(seconds_known[first][second / 64] & bit)) {
      seconds_known[first][second / 64] |= bit;
      if (steps.step(first_row, second) == SUBSET_DEAD) seconds_dead[first][second / 64] |= bit;
    }
    return (seconds_dead[first][second / 64] & bit) != 0;
  }
  template <typename Make>
  Slot once_branched_slot(std::uint32_t end_row, std::uint32_t branch_row, std::uint32_t remainder,
                          std::uint32_t position, Make&& make) {
    const std::uint64_t pair = (std::uint64_t{end_row} << 32) | branch_row;
    if (pair != last_pair) {
      last_pair_number = pairs.try_emplace(pair, static_cast<std::uint32_t>(pairs.size())).first->second;
      last_pair = pair;
    }
    if (remainder < recent_once.size() && recent_once[remainder].pair_number == last_pair_number) {
      ThreadLocalPrograms::met_again(recent_once[remainder].slot, position);
      return recent_once[remainder].slot;
    }
    const Slot slot = met_or_made(once_branched, (std::uint64_t{last_pair_number} << 32) | remainder, position, make);
    // Program numbers stay below the count limit; a larger remainder (none
    // is read unset) keeps to the map alone.
    if (remainder < TOKEN_PROGRAM_COUNT_LIMIT) {
      if (remainder >= recent_once.size()) recent_once.resize(std::size_t{remainder} + 1);
      recent_once[remainder] = RecentOnce{last_pair_number, slot};
    }
    return slot;
  }
  template <typename Make>
  Slot branched_slot(const TokenProgramVocab& v, std::span<const std::uint32_t> node_programs, SuffixWalker& walker,
                     std::uint32_t end_row, std::uint32_t node, std::uint32_t position, Make&& make) {
    if (walker.branch_points() == 1)
      return once_branched_slot(end_row, walker.only_branch_row(), walker.only_remainder(v.registry, node_programs, node),
                                position, make);
    walker.program_key(v.registry, node_programs, node, key);
    return met_or_made(branched, key, position, make);
  }
  // The slot `known` holds for `k`, met again at `position`, or the one
  // `make` gives, kept there.
  template <typename Map, typename Key, typename Make>
  static Slot met_or_made(Map& known, const Key& k, std::uint32_t position, Make&& make) {
    if (auto it = known.find(k); it != known.end()) {
      ThreadLocalPrograms::met_again(it->second, position);
      return it->second;
    }
    const Slot slot = make();
    known.emplace(k, slot);
    return slot;
  }
  // A suffix whose walk, after its first byte, steps on its second byte to
  // the row its tail's own walk steps to on it, walks on as its tail does:
  // the same rows, branch points and remainders from there, and the same
  // end. Its program is the tail's with the first byte's branches added, so
  // it is fixed by the row after the first byte and the tail's program.
  // Inside a run of letters or blanks that is nearly every suffix, each of
  // which walked its whole length and hashed a key as long.
  platform::FlatHashMap<std::uint64_t, Slot> joined;
  std::uint64_t last_joined = ~std::uint64_t{0};
  Slot last_joined_slot{};
  DynamicTokenProgram joined_scratch;
  template <typename Make>
  Slot joined_slot(std::uint32_t first_row, std::uint32_t tail_program, std::uint32_t position, Make&& make) {
    const std::uint64_t k = (std::uint64_t{first_row} << 32) | tail_program;
    if (k == last_joined) {
      ThreadLocalPrograms::met_again(last_joined_slot, position);
      return last_joined_slot;
    }
    last_joined = k;
    last_joined_slot = met_or_made(joined, k, position, make);
    return last_joined_slot;
  }
  template <typename Make>
  Slot plain_slot(std::uint32_t end_row, std::uint32_t position, Make&& make) {
    std::optional<Slot>& known = plain.at(end_row);
    if (known) ThreadLocalPrograms::met_again(*known, position);
    else known = make();
    return *known;
  }
};

std::string summary_text(const DFA& dfa, const std::vector<std::uint64_t>& weights, const std::vector<std::uint32_t>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& st = dfa.states[states[i]];
    if (i) out += ", ";
    out += "(" + std::to_string(states[i]) + ", " + std::to_string(weights[states[i]]) + ", " +
           std::to_string(st.transitions.size()) + ", " + std::to_string(popcount(st.finalizers)) + ", " +
           std::to_string(popcount(st.possible_future)) + ")";
  }
  return out + "]";
}

}  // namespace

DynamicTokenProgramPartition build_token_program_partition(const DynamicMaskVocab& vocab, const TokenAliases& aliases,
                                                           const automata::lexer::Tokenizer& tokenizer) {
  return build_token_program_partition(prepare_token_program_vocab(vocab, aliases), tokenizer);
}

namespace {

// The whole build, or with `on_demand` (the vocabulary's side, kept by the
// partition) the top level and the plan of sources, whose content is then
// built on first use.
DynamicTokenProgramPartition build_partition(const TokenProgramVocab& v, const automata::lexer::Tokenizer& tokenizer,
                                             std::shared_ptr<const TokenProgramVocab> on_demand) {
  if (v.limit) throw TokenProgramLimit{*v.limit};
  Stopwatch total, step;
  const automata::lexer::EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
  StepsPerThread steps_per_thread([&] { return LexerRowSteps(tokenizer.dfa(), closures); });
  Builder b{v, tokenizer.dfa(), steps_per_thread, {}, {}, {}, {}};
  // The first length's walks read only the empty suffix's program; the
  // other nodes (one per vocabulary byte, megabytes) get theirs once that
  // length is numbered, in one pass with the value most of them keep.
  b.node_programs.assign(1, 0);
  const std::size_t node_count = v.registry.node_count();
  b.programs.push_back(DynamicTokenProgram{true, {}, {}});
  ProgramChains index;
  index.chain(ProgramChains::hash_of(b.programs[0]), 0);
  const double register_ms = step.lap_ms();

  std::array<bool, 256> dead;
  {
    LexerRowSteps& steps = steps_per_thread.local();
    dead = dead_first_bytes(steps, steps.start_row());
  }
  std::vector<std::uint8_t> live_bytes;
  for (int byte = 0; byte < 256; ++byte)
    if (!dead[byte]) live_bytes.push_back(static_cast<std::uint8_t>(byte));
  std::optional<std::uint32_t> dead_index;
  // With the hash its thread's table took, so that a program is hashed once.
  auto intern = [&](DynamicTokenProgram&& program, std::size_t h) {
    if (const std::uint32_t p = index.find(b.programs, program, h); p != ProgramChains::NONE) return p;
    if (b.programs.size() >= TOKEN_PROGRAM_COUNT_LIMIT)
      throw TokenProgramLimit{"dynamic token-program count exceeded " + std::to_string(TOKEN_PROGRAM_COUNT_LIMIT)};
    const auto p = static_cast<std::uint32_t>(b.programs.size());
    index.chain(h, p);
    b.programs.push_back(std::move(program));
    return p;
  };
  const std::vector<std::uint32_t>& starts = v.length_starts;
  TokenWalkBudget walk_budget(TOKEN_PROGRAM_WALK_LIMIT);
  ThreadLocalPrograms found;
  tbb::enumerable_thread_specific<KnownOutcomes> known_per_thread;
  std::vector<ThreadLocalPrograms::Slot> results;
  // The places (in `v.by_length_byte`) of a length whose first byte is not
  // dead. A length's nodes ascend as its run of `by_length` does, so a
  // walk's node stands for its place in that run wherever the first
  // meetings of programs are ordered.
  const TokenProgramVocab::SuffixPlace* const places = v.by_length_byte.data();
  std::vector<std::uint32_t> live;
  // By suffix node, the steps its walk spent, for the suffixes of the next
  // length that walk on as it does: written for every live suffix, read
  // only of those (left unfilled, as most nodes are never live).
  const std::unique_ptr<std::uint32_t[]> walk_steps_of(new std::uint32_t[node_count]);
  for (std::size_t len = 1; len + 1 < starts.size(); ++len) {
    if (starts[len] == starts[len + 1]) continue;
    const std::uint32_t* const byte_starts = v.length_byte_starts.data() + len * 256;
    live.clear();
    if (dead_index) {
      // The dead program has its number, which a later meeting does not
      // move: only the live bytes are read (a few of the 256 at every length).
      for (const std::uint8_t byte : live_bytes)
        for (std::uint32_t g = byte_starts[byte], to = byte_starts[byte + 1]; g != to; ++g) live.push_back(g);
    } else {
      std::optional<std::uint32_t> first_dead;
      for (int byte = 0; byte < 256; ++byte) {
        const std::uint32_t from = byte_starts[byte], to = byte_starts[byte + 1];
        if (from == to) continue;
        if (dead[byte]) {
          const std::uint32_t smallest = v.length_byte_first[len * 256 + static_cast<std::size_t>(byte)];
          first_dead = std::min(first_dead.value_or(smallest), smallest);
        } else {
          for (std::uint32_t g = from; g != to; ++g) live.push_back(g);
        }
      }
      if (first_dead) ThreadLocalPrograms::met_dead(found.local(), *first_dead);
    }
    // By place in `live`, read in that order when the numbers are written.
    results.resize(std::max(results.size(), live.size()));
    const bool spread = walk_budget.used() >= SPREAD_FROM_WALK_STEPS;
    parallel_with_steps(steps_per_thread, live.size(), spread, [&](LexerRowSteps& steps, std::size_t first, std::size_t last) {
      TokenWalkMeter meter(walk_budget);
      std::uint32_t* const steps_of = walk_steps_of.get();
      ThreadLocalPrograms::Local& programs = found.local();
      const std::uint32_t start_row = steps.start_row();
      KnownOutcomes& known_outcomes = known_per_thread.local();
      // The walks from lexer state 0 are metered, since their work grows
      // with the suffixes. A program is made only where the thread has not
      // met its key (or, without branches, its end row) before.
      SuffixWalker& walker = internal::thread_scratch<SuffixWalker, struct TopLevelWalkerTag>();
      // The suffix at hand, which is also its position in the numbering
      // order. The makers are made once per chunk and read it: made per
      // suffix, their captures were stored for every suffix, while few
      // suffixes call them.
      std::uint32_t node = 0;
      // The program of the suffix walked last (a walk that dies on its
      // second byte is made only here, its steps already metered).
      auto make = [&] {
        return ThreadLocalPrograms::add(programs, walker.program(v.registry, b.node_programs, steps, node), node);
      };
      auto walk_and_make = [&] {
        walker.walk(v, steps, start_row, node, nullptr);
        return make();
      };
      const auto length = static_cast<std::uint32_t>(len);
      // What the first two bytes of the suffix walked last do, kept while
      // the next ones share them (a run of one first byte holds its
      // suffixes by second byte): whether they die on the second, the row
      // after the first and its terminals, and, where those are none, the
      // slot of the dead program once met at the run's first (smallest) node.
      std::uint64_t pair_bytes = ~std::uint64_t{0};
      bool pair_dies = false, pair_joins = false;
      std::uint32_t first_row = 0;
      std::size_t terminals = 0;
      std::optional<ThreadLocalPrograms::Slot> pair_dead;
      for (std::size_t i = first; i != last; ++i) {
        const TokenProgramVocab::SuffixPlace& place = places[live[i]];
        node = place.node;
        const std::uint32_t position = node;
        if (length >= 2 && (place.head & 0xFFFF) != pair_bytes) {
          pair_bytes = place.head & 0xFFFF;
          pair_dead.reset();
          pair_dies = known_outcomes.dies_on_second_byte(steps, start_row, length, place.head, first_row);
          terminals = first_row == SUBSET_DEAD ? 0 : steps.terminal_count(first_row);
          const auto second = static_cast<std::uint8_t>(place.head >> 8);
          pair_joins = !pair_dies && first_row != SUBSET_DEAD &&
                       steps.step(first_row, second) == steps.step(start_row, second);
        }
        if (length >= 2 && pair_joins) {
          // The walk's steps: the first byte, its branch's terminals, then the tail's walk.
          const std::uint32_t tail = place.tail;
          if (tail >= b.node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
          const std::uint32_t tail_program = b.node_programs[tail];
          if (tail_program >= b.programs.size()) internal_stop("token programs: a tail's program never numbered");
          const std::uint64_t spent = 1 + terminals + steps_of[tail];
          meter.spend(spent);
          steps_of[node] = static_cast<std::uint32_t>(std::min<std::uint64_t>(spent, 0xFFFFFFFFu));
          results[i] = known_outcomes.joined_slot(first_row, tail_program, position, [&] {
            DynamicTokenProgram& p = known_outcomes.joined_scratch;
            p = b.programs[tail_program];
            for (const std::uint32_t t : steps.terminals(first_row)) p.branches.emplace_back(t, tail_program);
            std::sort(p.branches.begin(), p.branches.end());
            p.branches.erase(std::unique(p.branches.begin(), p.branches.end()), p.branches.end());
            return ThreadLocalPrograms::add(programs, p, node);
          });
          continue;
        }
        if (length >= 2 && pair_dies) {
          // The walk's steps: two bytes and the terminals of a branch at the first.
          meter.spend(2 + terminals);
          steps_of[node] = static_cast<std::uint32_t>(2 + terminals);
          if (terminals == 0) {
            if (!pair_dead) pair_dead = known_outcomes.plain_slot(SUBSET_DEAD, position, walk_and_make);
            results[i] = *pair_dead;
          } else {
            const std::uint32_t tail = place.tail;
            if (tail >= b.node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
            results[i] =
                known_outcomes.once_branched_slot(SUBSET_DEAD, first_row, b.node_programs[tail], position, walk_and_make);
          }
          continue;
        }
        const SuffixWalker::Outcome outcome = walker.walk(v, steps, start_row, node, &meter);
        steps_of[node] = static_cast<std::uint32_t>(std::min<std::uint64_t>(outcome.steps, 0xFFFFFFFFu));
        results[i] = outcome.plain
                                ? known_outcomes.plain_slot(outcome.end_row, position, make)
                                : known_outcomes.branched_slot(v, b.node_programs, walker, outcome.end_row, node, position, make);
      }
      meter.flush();
    });
    // Numbered in bucket order, so that program numbers do not depend on threads.
    const std::optional<std::uint32_t> dead_number =
        found.number_in_order(intern, [&] {
          return intern(DynamicTokenProgram(dead_program()), ProgramChains::hash_of(dead_program()));
        });
    // The first dead string: no shorter one was dead, so every dead suffix
    // of every length gets its program here, before any walk can read one
    // as a remainder. Every suffix of this length or longer takes it, which
    // needs no look at its first byte: the live ones get their own in their
    // length's pass below, and a walk reads only shorter remainders, so
    // none reads the stand-in. From the first length (every node's length
    // is one more than its remainder's, so the first is 1), that is every
    // node past the empty one, which the table takes here.
    const bool dead_first_here = dead_number && !dead_index;
    if (dead_first_here) dead_index = dead_number;
    if (b.node_programs.size() < node_count) {
      if (starts[len] != 0) internal_stop("token programs: the first length numbered is not the shortest");
      const std::size_t numbered = b.node_programs.size();
      b.node_programs.resize(node_count);
      platform::u32_fill(b.node_programs.data() + numbered, node_count - numbered,
                         dead_first_here ? *dead_index : 0xFFFFFFFFu);
    } else if (dead_first_here) {
      for (std::size_t i = starts[len]; i < v.by_length.size(); ++i) b.node_programs[v.by_length[i]] = *dead_index;
    }
    compiler::pipeline::spread_where_large(spread, [&] {
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, live.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
          b.node_programs[places[live[i]].node] = ThreadLocalPrograms::number_of(results[i]);
      });
    });
  }
  const double programs_ms = step.lap_ms();

  // From lexer state 0 most strings die on their first byte (all but a few
  // bytes where a schema starts), and all of those read the dead program:
  // the table starts as that program, the ids without a string set apart,
  // and only the strings of the live first bytes (and the empty string) are
  // read one by one. Read entry by entry, every token cost a random read of
  // the megabyte of programs by suffix.
  const auto table_size = static_cast<std::size_t>(v.table_size);
  // One byte per program, sized once: a bit vector grown entry by entry
  // cost more than the table's own writes.
  std::vector<std::uint8_t> is_root(b.programs.size(), 0);
  std::vector<std::uint32_t>& counts = b.token_counts;
  counts.assign(b.programs.size(), 0);
  if (dead_index) {
    const std::uint32_t d = *dead_index;
    if (d > 0xFFFF) throw TokenProgramLimit{"dynamic root token-program count exceeded u16"};
    // Zeroed through the library (a block store) and then filled eight
    // entries a store: its own fill of one value stored an entry at a time.
    b.token_programs.resize(table_size);
    platform::u16_fill(b.token_programs.data(), table_size, static_cast<std::uint16_t>(d));
    for (const std::uint32_t id : v.unnamed_ids) b.token_programs[id] = NO_PROGRAM;
    for (int byte = 0; byte < 256; ++byte) {
      if (!dead[byte] || v.byte_entries[byte].empty()) continue;
      is_root[d] = 1;
      counts[d] += static_cast<std::uint32_t>(v.first_byte_count[byte]);
    }
  } else {
    b.token_programs = no_program_table(table_size);
  }
  {
    // Read through plain pointers: through the vectors, each store into the
    // table or the counts made every vector's data be loaded again, a third
    // of the loop's instructions over a hundred thousand entries.
    const std::uint32_t* const string_nodes = v.string_nodes.data();
    const std::uint32_t* const node_programs = b.node_programs.data();
    const std::uint32_t* const single_ids = v.entry_single_ids.data();
    std::uint16_t* const table = b.token_programs.data();
    std::uint8_t* roots_seen = is_root.data();
    std::uint32_t* token_counts = counts.data();
    // Below both the programs sized for and the u16 bound, so that one
    // comparison settles the common case.
    std::size_t known = std::min<std::size_t>(is_root.size(), std::size_t{0xFFFF} + 1);
    // The groups listed first and read in one loop, where the locals stay
    // in registers: captured by a lambda, they were loaded again after every
    // byte-wide store, which may alias anything.
    std::vector<const std::vector<std::uint32_t>*> groups{&v.empty_entries};
    for (int byte = 0; byte < 256; ++byte)
      if (!dead[byte] || !dead_index) groups.push_back(&v.byte_entries[byte]);
    for (const std::vector<std::uint32_t>* group : groups) {
      for (const std::uint32_t i : *group) {
        const std::uint32_t p = node_programs[string_nodes[i]];
        if (p >= known) {
          if (p > 0xFFFF) throw TokenProgramLimit{"dynamic root token-program count exceeded u16"};
          is_root.resize(std::size_t{p} + 1, 0);
          counts.resize(std::size_t{p} + 1, 0);
          roots_seen = is_root.data();
          token_counts = counts.data();
          known = std::min<std::size_t>(is_root.size(), std::size_t{0xFFFF} + 1);
        }
        roots_seen[p] = 1;
        if (const std::uint32_t id = single_ids[i]; id != TokenProgramVocab::SEVERAL_ENTRY_IDS) {
          table[id] = static_cast<std::uint16_t>(p);
          ++token_counts[p];
        } else {
          token_counts[p] += set_at_ids(b, b.token_programs, i, static_cast<std::uint16_t>(p));
        }
      }
    }
  }
  // The last program number reads as NO_PROGRAM in the table, which no
  // count holds; the plan counts the listed programs only.
  if (counts.size() > NO_PROGRAM) counts[NO_PROGRAM] = 0;
  counts.resize(b.programs.size());
  std::vector<std::uint16_t> roots;
  for (std::size_t p = 0; p < is_root.size(); ++p)
    if (is_root[p]) roots.push_back(static_cast<std::uint16_t>(p));
  const double mapping_ms = step.lap_ms();

  DynamicTokenProgramPartition out;
  SourcePhase sources;
  if (on_demand) {
    sources.plan = internal::plan_sources(b);
    std::vector<internal::PlannedSource> planned = internal::order_planned_sources(sources.plan);
    out.sources.reserve(planned.size());
    for (const internal::PlannedSource& p : planned) {
      DynamicSourceTokenProgramPartition& source = out.sources.emplace_back();
      source.source_states = p.states;
      if (p.derived) source.base_source_state = p.derived->base_state;
    }
    if (!planned.empty())
      out.pending = std::make_shared<internal::PendingSources>(std::move(on_demand), tokenizer, std::move(b.node_programs),
                                                               std::move(planned));
  } else {
    sources = compiler::pipeline::spread_where_large(walk_budget.used() >= SPREAD_FROM_WALK_STEPS,
                                                     [&] { return source_phase(b); });
    out.sources = std::move(sources.sources);
  }
  const double source_ms = step.lap_ms();

  out.programs = std::move(b.programs);
  out.root_programs = std::move(roots);
  out.token_programs = std::move(b.token_programs);
  out.total_tokens = v.total_tokens;

  if (platform::setting_present_fresh("QUARVEL_PROFILE_DYNAMIC_MASK") ||
      platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE")) {
    std::string full = "[";
    for (std::size_t i = 0; i < sources.plan.full.size(); ++i) full += (i ? ", " : "") + std::to_string(sources.plan.full[i]);
    full += "]";
    std::string derived = "[";
    for (std::size_t i = 0; i < sources.plan.derived.size(); ++i) {
      const DerivedSourcePlan& p = sources.plan.derived[i];
      std::uint64_t changed = 0;
      for (auto w : p.patch_bytes) changed += static_cast<std::uint64_t>(__builtin_popcountll(w));
      derived += (i ? ", (" : "(") + std::to_string(p.source_state) + ", " + std::to_string(p.base_state) + ", " +
                 std::to_string(changed) + ", " + std::to_string(p.cost) + ")";
    }
    derived += "]";
    platform::profile_line("dynamic_source_build_plans", "full=" + full + " derived=" + derived);
    std::uint64_t branches = 0;
    for (const auto& p : out.programs) branches += p.branches.size();
    std::vector<std::uint32_t> top(sources.plan.ranked.begin(), sources.plan.ranked.begin() + std::min<std::size_t>(32, sources.plan.ranked.size()));
    std::vector<std::uint32_t> named;
    std::uint64_t source_roots = 0;
    for (const auto& s : out.sources) {
      named.insert(named.end(), s.source_states.begin(), s.source_states.end());
      source_roots += s.root_programs.size();
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    ProfileFields f;
    f.count("programs", out.programs.size())
        .count("roots", out.root_programs.size())
        .count("suffixes", v.registry.node_count())
        .count("branches", branches)
        .count("walk_steps", walk_budget.used())
        .count("tokens", out.total_tokens);
    std::string text = f.text() + " top_reachable_sources=" + summary_text(b.dfa, sources.plan.state_weight, top) +
                       " sources=" + summary_text(b.dfa, sources.plan.state_weight, named);
    ProfileFields g;
    g.count("source_roots", source_roots)
        .ms("register_ms", register_ms)
        .ms("programs_ms", programs_ms)
        .ms("mapping_ms", mapping_ms)
        .ms("source_full_ms", sources.full_ms)
        .ms("source_derived_ms", sources.derived_ms)
        .ms("source_ms", source_ms)
        .ms("build_ms", total.elapsed_ms());
    platform::profile_line("dynamic_token_program_partition", text + " " + g.text());
  }
  return out;
}

}  // namespace

DynamicTokenProgramPartition build_token_program_partition(const TokenProgramVocab& v,
                                                           const automata::lexer::Tokenizer& tokenizer) {
  return build_partition(v, tokenizer, nullptr);
}

DynamicTokenProgramPartition build_token_program_partition_on_demand(std::shared_ptr<const TokenProgramVocab> vocab,
                                                                     const automata::lexer::Tokenizer& tokenizer) {
  if (!vocab) internal_stop("token programs: no vocabulary side to build sources from");
  const TokenProgramVocab& v = *vocab;
  return build_partition(v, tokenizer, std::move(vocab));
}

}  // namespace quarvel::runtime
