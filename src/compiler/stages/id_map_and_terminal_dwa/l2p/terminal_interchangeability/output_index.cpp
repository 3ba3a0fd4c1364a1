/*
 * Builds the table of which terminals each lexer state accepts or may still reach, together with
 * its inverse from terminal to states. rows_of_states produces both directions in one walk, either
 * over the whole lexer or per chunk on the compile pool, where the parts are joined in chunk order
 * so that both ways give the same lists. Distinct pairs of rows are numbered on first request
 * through TiOutputIndex::pairs. TiOutputCache holds one index under a mutex, either built from a
 * lexer or filled from lists computed earlier.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/output_index.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

template <class T>
SharedArray<T> share(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

// The terminals of `set`, ascending; each also goes to its terminal's list.
std::vector<std::uint32_t> row_of(const automata::lexer::GroupSet& set, std::uint32_t state,
                                  std::uint32_t terminal_count, Lists& by_terminal) {
  std::vector<std::uint32_t> row;
  row.reserve(set.popcount());
  set.for_each([&](std::uint64_t t) {
    // Checked before the push because t indexes by_terminal, which has exactly terminal_count
    // lists.
    if (t >= terminal_count) ti_index_stop(t, terminal_count);
    row.push_back(static_cast<std::uint32_t>(t));
    by_terminal[t].push_back(state);
  });
  return row;
}

// Rows are positioned relative to the chunk's first state, while the index lists hold lexer-wide
// state ids. Joining chunks therefore needs concatenation only, with no offset added.
struct ChunkRows {
  Lists finals, futures, final_index, future_index;
};

// Covers the half-open range from first to end. Walking the states upward leaves each terminal's
// state list ascending.
ChunkRows rows_of_states(const automata::lexer::DFA& lexer, std::uint32_t first, std::uint32_t end) {
  const std::uint32_t terminals = lexer.group_count();
  ChunkRows out;
  out.final_index.resize(terminals);
  out.future_index.resize(terminals);
  out.finals.reserve(end - first);
  out.futures.reserve(end - first);
  for (std::uint32_t v = first; v < end; ++v) {
    out.finals.push_back(row_of(lexer.states[v].finalizers, v, terminals, out.final_index));
    out.futures.push_back(row_of(lexer.states[v].possible_future, v, terminals, out.future_index));
  }
  return out;
}

// Chunk lists of each terminal joined in chunk order, one allocation each.
Lists join_terminal_lists(const std::vector<ChunkRows>& chunks, Lists ChunkRows::*field, std::uint32_t terminals) {
  Lists joined(terminals);
  // Each task writes only its own slot of joined, which is sized beforehand, so no lock is needed.
  // Chunks cover rising state ranges, so a joined list stays ascending.
  platform::parallel_for(std::uint32_t{0}, terminals, [&](std::uint32_t t) {
    std::size_t length = 0;
    for (const ChunkRows& c : chunks) length += (c.*field)[t].size();
    joined[t].reserve(length);
    for (const ChunkRows& c : chunks) joined[t].insert(joined[t].end(), (c.*field)[t].begin(), (c.*field)[t].end());
  });
  return joined;
}

// The lengths are hashed too, so that finals {1} with futures {2} feeds 1,1,1,2 while finals {1,2}
// with no futures feeds 2,1,2,0. Equal hashes are still settled by pair_equals.
std::uint64_t pair_hash(const std::vector<std::uint32_t>& finals, const std::vector<std::uint32_t>& futures) {
  platform::MultiplicativeHasher h;
  h.add_word(finals.size());
  for (const std::uint32_t t : finals) h.add_word(t);
  h.add_word(futures.size());
  for (const std::uint32_t t : futures) h.add_word(t);
  return h.finish();
}

bool pair_equals(const OutputPair& pair, const std::vector<std::uint32_t>& finals,
                 const std::vector<std::uint32_t>& futures) {
  return std::equal(pair.finals.begin(), pair.finals.end(), finals.begin(), finals.end()) &&
         std::equal(pair.futures.begin(), pair.futures.end(), futures.begin(), futures.end());
}

}  // namespace

const OutputPairs& TiOutputIndex::pairs() const {
  // Concurrent first callers wait for a single computation. The result is kept for the life of the
  // index, so both row lists must be set before the first call and not replaced afterwards.
  std::call_once(pairs_once_, [&] { pairs_ = form_output_pairs(*final_rows, *future_rows); });
  return pairs_;
}

// Takes the lists as given and compares nothing: the caller must pass index lists that are the
// inverse of the rows.
SharedTiOutputIndex make_ti_output_index(SharedU32Lists final_rows, SharedU32Lists future_rows,
                                         SharedU32Lists final_index, SharedU32Lists future_index) {
  auto index = std::make_shared<TiOutputIndex>();
  index->final_rows = std::move(final_rows);
  index->future_rows = std::move(future_rows);
  index->final_index = std::move(final_index);
  index->future_index = std::move(future_index);
  return index;
}

// Inverts the rows: {{0,2},{2}} with 3 terminals counts 1, 0, 2 and gives {0}, {}, {0,1}. Row
// numbers are pushed in rising order, so each list is ascending.
std::vector<std::vector<std::uint32_t>> index_rows_by_terminal(const Lists& rows, std::uint32_t terminal_count) {
  // Counted first, so each list is allocated once at its size.
  std::vector<std::uint32_t> counts(terminal_count, 0);
  for (const std::vector<std::uint32_t>& row : rows) {
    for (const std::uint32_t t : row) {
      if (t >= terminal_count) ti_index_stop(t, terminal_count);
      ++counts[t];
    }
  }
  Lists by_terminal(terminal_count);
  for (std::uint32_t t = 0; t < terminal_count; ++t) by_terminal[t].reserve(counts[t]);
  for (std::uint32_t c = 0; c < rows.size(); ++c) {
    for (const std::uint32_t t : rows[c]) by_terminal[t].push_back(c);
  }
  return by_terminal;
}

// Unset or unparsable text gives 4096. A value of 0 sends every lexer down the parallel path,
// since no state count is below it.
std::uint64_t ti_parallel_output_index_min_states() {
  const std::optional<std::string> value =
      platform::read_unicode_setting_fresh("QUARVEL_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES");
  if (!value) return 4096;
  return platform::parse_unsigned_decimal(*value).value_or(4096);
}

SharedTiOutputIndex build_ti_output_index_serial(const automata::lexer::DFA& lexer) {
  ChunkRows rows = rows_of_states(lexer, 0, lexer.state_count());
  return make_ti_output_index(share(std::move(rows.finals)), share(std::move(rows.futures)),
                              share(std::move(rows.final_index)), share(std::move(rows.future_index)));
}

SharedTiOutputIndex build_ti_output_index_parallel(const automata::lexer::DFA& lexer, std::uint64_t chunks) {
  // With no chunks the loops below would do nothing and the index would come out without any rows.
  if (chunks == 0) internal_stop("TI output index needs at least one chunk");
  const std::uint64_t states = lexer.state_count();
  std::vector<ChunkRows> parts(chunks);
  platform::parallel_for(std::uint64_t{0}, chunks, [&](std::uint64_t a) {
    // Neighbouring chunks share a boundary, so the ranges cover each state once: 10 states in 4
    // chunks split at 0, 2, 5, 7, 10. With more chunks than states some ranges are empty, which
    // does no harm.
    parts[a] = rows_of_states(lexer, static_cast<std::uint32_t>(a * states / chunks),
                              static_cast<std::uint32_t>((a + 1) * states / chunks));
  });
  const std::uint32_t terminals = lexer.group_count();
  Lists final_index, future_index;
  // The two joins only read parts, each a different field, and write separate results, so they can
  // run side by side.
  platform::parallel_invoke([&] { final_index = join_terminal_lists(parts, &ChunkRows::final_index, terminals); },
                            [&] { future_index = join_terminal_lists(parts, &ChunkRows::future_index, terminals); });
  Lists finals, futures;
  finals.reserve(states);
  futures.reserve(states);
  // Chunk order matters: it puts the row of state v at position v.
  for (ChunkRows& part : parts) {
    std::move(part.finals.begin(), part.finals.end(), std::back_inserter(finals));
    std::move(part.futures.begin(), part.futures.end(), std::back_inserter(futures));
  }
  return make_ti_output_index(share(std::move(finals)), share(std::move(futures)), share(std::move(final_index)),
                              share(std::move(future_index)));
}

SharedTiOutputIndex build_ti_output_index(const automata::lexer::DFA& lexer) {
  const std::uint64_t states = lexer.state_count();
  if (states < ti_parallel_output_index_min_states()) return build_ti_output_index_serial(lexer);
  return pipeline::run_on_compile_pool([&] {
    // The thread count is read inside the pool's task, so it describes the pool that does the
    // work. The outer maximum keeps one chunk for a lexer without states, which gets here when the
    // threshold is 0.
    const std::uint64_t workers = std::max<std::uint64_t>(pipeline::current_pool_thread_count(), 1);
    return build_ti_output_index_parallel(lexer, std::max<std::uint64_t>(std::min(states, workers), 1));
  });
}

// Numbers distinct pairs by first appearance, with id 0 reserved for the empty pair even if no
// state has it. Finals {1}, {}, {1} with futures {2}, {}, {2} give two pairs and the state ids 1,
// 0, 1. If the lists differ in length, the surplus rows are ignored.
OutputPairs form_output_pairs(const Lists& final_rows, const Lists& future_rows) {
  std::vector<OutputPair> pairs{OutputPair{}};
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> ids_by_hash;
  const std::size_t n = std::min(final_rows.size(), future_rows.size());
  // At most one hash per row and the empty pair: no rehash on the way.
  ids_by_hash.reserve(n + 1);
  // Registers the empty pair under its hash, so that a state without outputs finds id 0 instead of
  // adding a second empty entry.
  ids_by_hash[pair_hash({}, {})].push_back(0);
  std::vector<std::uint32_t> pair_by_state(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One hash can hold several ids, so the candidates are compared by content before one is
    // reused.
    absl::InlinedVector<std::uint32_t, 1>& ids = ids_by_hash[pair_hash(final_rows[i], future_rows[i])];
    const auto found = std::find_if(ids.begin(), ids.end(), [&](std::uint32_t id) {
      return pair_equals(pairs[id], final_rows[i], future_rows[i]);
    });
    if (found != ids.end()) {
      pair_by_state[i] = *found;
      continue;
    }
    const auto id = static_cast<std::uint32_t>(pairs.size());
    pairs.push_back({TerminalList(final_rows[i].begin(), final_rows[i].end()),
                     TerminalList(future_rows[i].begin(), future_rows[i].end())});
    ids.push_back(id);
    pair_by_state[i] = id;
  }
  return {share(std::move(pairs)), share(std::move(pair_by_state))};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// The lock is held during the build, so simultaneous callers get one index and it is built once.
// Later calls return the stored index without looking at the lexer, so one cache must serve one
// lexer.
l2p::SharedTiOutputIndex TiOutputCache::get_or_build(const automata::lexer::DFA& lexer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!index_) index_ = l2p::build_ti_output_index(lexer);
  return index_;
}

// Returns false and keeps the present index when there is one; an index already handed out is
// never swapped.
bool TiOutputCache::fill(l2p::SharedTiOutputIndex index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_) return false;
  index_ = std::move(index);
  return true;
}

// Gives null while nothing has been built or filled.
l2p::SharedTiOutputIndex TiOutputCache::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_;
}

// Gives null when a list is absent or the sizes disagree, so a returned cache is already filled.
// Only the outer sizes are compared, not the contents of the lists.
std::shared_ptr<TiOutputCache> new_ti_output_cache(const ClassificationByteSets& sets) {
  if (!sets.state_accepted_terminals || !sets.state_possible_futures || !sets.terminal_accepting_states ||
      !sets.terminal_possible_future_states) {
    return nullptr;
  }
  // The row count follows from the flat word table: 12 words at 3 per set make 4 rows. A width of
  // 0 is treated as 1 to avoid dividing by zero.
  const std::uint64_t rows =
      sets.possible_future_rows.size() / std::max<std::uint64_t>(sets.words_per_terminal_set, 1);
  if (rows != sets.state_accepted_terminals->size() || rows != sets.state_possible_futures->size() ||
      sets.terminal_accepting_states->size() != sets.terminal_possible_future_states->size()) {
    return nullptr;
  }
  auto cache = std::make_shared<TiOutputCache>();
  if (!cache->fill(l2p::make_ti_output_index(sets.state_accepted_terminals, sets.state_possible_futures,
                                             sets.terminal_accepting_states, sets.terminal_possible_future_states))) {
    internal_stop("new TI output cache must be empty");
  }
  return cache;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
