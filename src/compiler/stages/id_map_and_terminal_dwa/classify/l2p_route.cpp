/*
 * Sorts vocabulary tokens into those that may hold a boundary between two active terminals, those
 * that merely touch active bytes, and irrelevant ones. A setup of byte tables and start states is
 * built from the classification byte sets, the active set and the follow restrictions, and cached
 * beside the byte sets. Routing first tests neighbouring byte pairs, then, if the mode and
 * estimated work permit, passes the survivors to the exact filter. Survivors it rejects rejoin the
 * single-terminal tokens. The cache and the filter settings are shared between threads, each
 * behind its own mutex.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "compiler/stages/id_map_and_terminal_dwa/classify/exact_boundary_filter.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DFA;

using platform::ms_between;

// Stands both for a missing transition in the dense table and for a state without a first possible
// future terminal.
constexpr std::uint32_t NO_STATE = 0xFFFFFFFFu;

// Compares up to the shorter length; words that one side lacks count as zero.
bool row_meets(std::span<const std::uint64_t> row, const ds::BitSet& set) {
  const std::size_t n = std::min(row.size(), set.words.size());
  for (std::size_t w = 0; w < n; ++w) {
    if (row[w] & set.words[w]) return true;
  }
  return false;
}

// The product is the end of the row, so the test covers the whole row. Widening before the
// addition keeps the largest 32-bit state from wrapping to 0.
std::span<const std::uint64_t> future_row(const ClassificationByteSets& sets, std::uint32_t state) {
  const std::size_t w = sets.words_per_terminal_set;
  if ((static_cast<std::size_t>(state) + 1) * w > sets.possible_future_rows.size()) {
    internal_stop("index out of bounds: lexer state beyond the possible-future rows");
  }
  return {sets.possible_future_rows.data() + state * w, w};
}

void unite(ByteSet256& into, const ByteSet256& from) {
  for (int w = 0; w < 4; ++w) into[w] |= from[w];
}

// The active set's length is not compared with the list up front, so the check is made at each
// lookup.
const ByteSet256& terminal_bytes(const std::vector<ByteSet256>& list, std::uint64_t t) {
  if (t >= list.size()) internal_stop("index out of bounds: terminal id beyond the classification byte sets");
  return list[t];
}

// Collects in ascending order the lexer states whose possible-future row shares a terminal with
// the active set. The shortcut saves row scans without changing the result; full_checks counts the
// scans that were still needed.
std::vector<std::uint32_t> route_start_states(const ClassificationByteSets& sets, const ds::BitSet& active,
                                              std::uint64_t terminal_count, std::uint64_t& full_checks) {
  // Half rounded up: 5 terminals give 5 - 2 = 3. With fewer active terminals than that, a single
  // probe is less likely to hit, so it is not tried.
  const std::uint64_t half = terminal_count - terminal_count / 2;
  const bool shortcut = active.popcount() >= half;
  std::vector<std::uint32_t> starts;
  const std::uint32_t n = sets.state_count();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (shortcut) {
      if (s >= sets.first_possible_future.size()) internal_stop("index out of bounds: lexer state beyond the rows");
      const std::uint32_t first = sets.first_possible_future[s];
      // A hit settles the state without reading its row, which relies on the stored terminal
      // belonging to that row. A miss proves nothing and falls through to the full test. The
      // sentinel and range tests must come before the lookup in the set.
      if (first != NO_STATE && first < terminal_count && active.contains(first)) {
        starts.push_back(s);
        continue;
      }
    }
    ++full_checks;
    if (row_meets(future_row(sets, s), active)) starts.push_back(s);
  }
  return starts;
}

// Fills active_bytes and start_bytes, and leaves the union of the active terminals' first bytes in
// first_all. fill_boundary_pairs reads that union, so this has to run first.
void fill_byte_tables(const DFA& lexer, const ClassificationByteSets& sets, const ds::BitSet& active,
                      L2pRouteSetup& setup, ByteSet256& first_all) {
  ByteSet256 reach{};
  active.for_each([&](std::uint64_t t) {
    unite(reach, terminal_bytes(sets.reach_bytes, t));
    unite(first_all, terminal_bytes(sets.first_bytes, t));
  });
  for (int b = 0; b < 256; ++b) setup.active_bytes[b] = l1::byte_set_contains(reach, static_cast<std::uint8_t>(b));
  const std::uint32_t n = sets.state_count();
  // If state 0 leads to no active terminal, start_bytes keeps its initial values. The return comes
  // after active_bytes, which does not depend on state 0.
  if (n == 0 || !row_meets(future_row(sets, 0), active)) return;
  for (int b = 0; b < 256; ++b) {
    // The table is grouped by byte, with one cell per state: with 10 states, byte 3 begins at cell
    // 30, which is the target of state 0.
    const std::size_t cell = static_cast<std::size_t>(b) * n;
    if (cell >= sets.dense_transitions.size()) internal_stop("index out of bounds: byte beyond the dense transitions");
    const std::uint32_t q = sets.dense_transitions[cell];
    if (q == NO_STATE) continue;
    if (q >= lexer.states.size()) internal_stop("index out of bounds: transition target beyond the lexer states");
    // The finalizers are tested too, because a target may complete an active terminal from which
    // nothing further is possible.
    setup.start_bytes[b] = row_meets(future_row(sets, q), active) || lexer.states[q].finalizers.intersects(active);
  }
}

// Fills boundary_pairs[a] with the bytes that can begin an active terminal allowed after an active
// terminal ending on byte a. If one terminal ends on ")" and an allowed one begins with "x", the
// entry for ")" contains "x".
void fill_boundary_pairs(const ClassificationByteSets& sets, const ds::BitSet& active,
                         const DisallowedFollows& disallowed, const ByteSet256& first_all, L2pRouteSetup& setup) {
  platform::FlatHashMap<ds::BitSet, ByteSet256, ds::BitSetHash> followers_by_set;
  ByteSet256 unrestricted{};
  active.for_each([&](std::uint64_t t) {
    const ByteSet256& last = terminal_bytes(sets.last_bytes, t);
    // A terminal without last bytes can contribute no pair, so it leaves before a follower set is
    // built for it.
    if ((last[0] | last[1] | last[2] | last[3]) == 0) return;
    const auto entry = disallowed.find(static_cast<std::uint32_t>(t));
    if (entry == disallowed.end() || entry->second.is_empty()) {
      // Terminals without restrictions share the same followers, so their last bytes are pooled
      // and joined with first_all once, after the loop.
      unite(unrestricted, last);
      return;
    }
    const ds::BitSet& d = entry->second;
    // Keyed by the content of the disallowed set: the active set is fixed here, so terminals with
    // equal restrictions have equal followers and the inner loop runs once per distinct set.
    const auto inserted = followers_by_set.try_emplace(d, ByteSet256{});
    ByteSet256& followers = inserted.first->second;
    if (inserted.second) {
      active.for_each([&](std::uint64_t u) {
        // The disallowed set may be shorter than the active one. A terminal beyond its length is
        // not disallowed, and the length test must precede the lookup.
        if (!(u < d.len && d.contains(u))) unite(followers, terminal_bytes(sets.first_bytes, u));
      });
    }
    for (int a = 0; a < 256; ++a) {
      if (l1::byte_set_contains(last, static_cast<std::uint8_t>(a))) unite(setup.boundary_pairs[a], followers);
    }
  });
  for (int a = 0; a < 256; ++a) {
    if (l1::byte_set_contains(unrestricted, static_cast<std::uint8_t>(a))) unite(setup.boundary_pairs[a], first_all);
  }
}

// ---- the cache: the key holds the disallowed map, never its bare address ----

struct RouteSetupEntry {
  ds::BitSet active;
  // Sharing ownership keeps the map's address from being reused by another map while the entry
  // lives. That is what lets find_route_setup compare addresses.
  SharedDisallowedFollows disallowed;
  std::shared_ptr<const L2pRouteSetup> setup;
};

// Mixes the word count, words and length of the active set with the map's address. A collision
// does no harm, since the bucket search compares the full key.
std::uint64_t route_key_hash(const ds::BitSet& active, const DisallowedFollows* disallowed) {
  platform::MultiplicativeHasher h;
  h.add_word(active.words.size());
  for (std::uint64_t w : active.words) h.add_word(w);
  h.add_word(active.len);
  h.add_word(reinterpret_cast<std::uintptr_t>(disallowed));
  return h.finish();
}

// The caller must hold the cache lock. Maps are matched by identity, so two equal maps at
// different addresses get separate entries, and a null map matches only null. The returned pointer
// keeps the setup alive after the lock is released.
std::shared_ptr<const L2pRouteSetup> find_route_setup(const RouteSetupCache& cache, std::uint64_t key,
                                                      const ds::BitSet& active, const DisallowedFollows* disallowed) {
  const auto bucket = cache.entries.find(key);
  if (bucket == cache.entries.end()) return nullptr;
  for (const std::shared_ptr<const void>& erased : bucket->second) {
    // The cache stores its entries with the type erased; get_or_build_route_setup is the place
    // that inserts them, and it inserts this type.
    const auto* entry = static_cast<const RouteSetupEntry*>(erased.get());
    if (entry->disallowed.get() == disallowed && entry->active == active) return entry->setup;
  }
  return nullptr;
}

std::unique_lock<std::mutex> lock_cache(RouteSetupCache& cache) {
  try {
    return std::unique_lock<std::mutex>(cache.mutex);
  } catch (const std::system_error&) {
    internal_stop("the L2P route setup cache lock failed");
  }
}

// ---- settings ----

std::mutex& filter_setting_mutex() {
  static std::mutex m;
  return m;
}

// Parses each setting once and keeps it for the rest of the process, so a later change of the
// value has no effect. The mutex guards both statics.
ExactFilterChoice exact_filter_choice_from_settings() {
  static std::optional<ExactFilterMode> mode;
  static std::optional<std::uint64_t> limit;
  std::lock_guard<std::mutex> guard(filter_setting_mutex());
  // A reading that stops leaves the setting unread, so every later routing
  // reads (and refuses) the value again.
  if (!mode) mode = parse_exact_filter_mode(platform::read_setting_fresh("QUARVEL_EXACT_L2P_BOUNDARY_FILTER"));
  ExactFilterChoice choice{*mode, 20000000};
  if (*mode == ExactFilterMode::Auto) {
    // The limit is read only in Auto mode. In the other modes the default stands unused, and a
    // malformed limit goes unnoticed.
    if (!limit) {
      limit = parse_exact_filter_work_limit(platform::read_setting_fresh("QUARVEL_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT"));
    }
    choice.work_limit = *limit;
  }
  return choice;
}

bool any_profile_flag() { return compile_profiling_enabled(); }

// `bytes` borrows from the vocabulary entry and is valid only as long as that entry.
struct RouteCandidate {
  std::uint32_t id;
  std::string_view bytes;
};

}  // namespace

// Builds a fresh setup without touching the cache. The length of `active` serves as the terminal
// count.
L2pRouteSetup build_route_setup(const DFA& lexer, const ClassificationByteSets& byte_sets, const ds::BitSet& active,
                                const DisallowedFollows& disallowed) {
  const Clock::time_point start = Clock::now();
  L2pRouteSetup setup;
  std::uint64_t full_checks = 0;
  setup.starts = std::make_shared<const std::vector<std::uint32_t>>(
      route_start_states(byte_sets, active, active.len, full_checks));
  const Clock::time_point started = Clock::now();
  ByteSet256 first_all{};
  fill_byte_tables(lexer, byte_sets, active, setup, first_all);
  fill_boundary_pairs(byte_sets, active, disallowed, first_all, setup);
  if (any_profile_flag()) {
    const Clock::time_point end = Clock::now();
    platform::profile_line("l2p_route_setup",
                           "active=" + std::to_string(active.popcount()) + " starts=" +
                               std::to_string(setup.starts->size()) + " start_full_checks=" +
                               std::to_string(full_checks) + " start_states_ms=" +
                               platform::format_ms(ms_between(start, started)) + " boundary_pairs_ms=" +
                               platform::format_ms(ms_between(started, end)) +
                               " total_ms=" + platform::format_ms(ms_between(start, end)));
  }
  return setup;
}

// Looks up, builds outside the lock, then looks up again before inserting. Building under the lock
// would make threads that need other setups wait; the price is that two threads may build the same
// one.
std::shared_ptr<const L2pRouteSetup> get_or_build_route_setup(const DFA& lexer, const ClassificationByteSets& byte_sets,
                                                              const ds::BitSet& active,
                                                              const SharedDisallowedFollows& disallowed) {
  static const DisallowedFollows no_restrictions;
  const DisallowedFollows& map = disallowed ? *disallowed : no_restrictions;
  RouteSetupCache& cache = *byte_sets.route_setup_cache;
  const std::uint64_t key = route_key_hash(active, disallowed.get());
  {
    std::unique_lock<std::mutex> guard = lock_cache(cache);
    if (auto found = find_route_setup(cache, key, active, disallowed.get())) return found;
  }
  auto built = std::make_shared<const L2pRouteSetup>(build_route_setup(lexer, byte_sets, active, map));
  std::unique_lock<std::mutex> guard = lock_cache(cache);
  // Another thread may have inserted the same key meanwhile. Returning its setup keeps a single
  // entry per key and drops the one just built.
  if (auto raced = find_route_setup(cache, key, active, disallowed.get())) return raced;
  cache.entries[key].push_back(std::make_shared<const RouteSetupEntry>(RouteSetupEntry{active, disallowed, built}));
  return built;
}

// An absent, blank or non-UTF-8 value means Auto; other unknown text stops. Trimming comes first
// and only ASCII letters are folded, so " ON " reads as On.
ExactFilterMode parse_exact_filter_mode(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return ExactFilterMode::Auto;
  std::string text(platform::trim_unicode_space(*value));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.empty() || text == "auto") return ExactFilterMode::Auto;
  if (text == "1" || text == "true" || text == "on" || text == "yes") return ExactFilterMode::On;
  if (text == "0" || text == "false" || text == "off" || text == "no") return ExactFilterMode::Off;
  internal_stop("invalid QUARVEL_EXACT_L2P_BOUNDARY_FILTER value `" + text +
                "`; expected auto, 1/true/on, or 0/false/off");
}

// A value that is not UTF-8 falls back to the default before parse_unsigned sees it.
std::uint64_t parse_exact_filter_work_limit(const std::optional<std::string>& value) {
  constexpr std::uint64_t fallback = 20000000;
  if (value && !platform::is_valid_utf8(*value)) return fallback;
  return platform::parse_unsigned(value, fallback);
}

L2pVocabSplit route_l2p_vocab(const DFA& lexer, std::span<const std::uint32_t> dense_table, const ds::Vocab& vocab,
                              const SharedDisallowedFollows& disallowed, std::uint32_t terminal_count,
                              std::span<const std::uint8_t> l2p_flags, ClassificationByteSetsCell* byte_sets) {
  return route_l2p_vocab_with(lexer, dense_table, vocab, disallowed, terminal_count, l2p_flags, byte_sets,
                              std::nullopt);
}

// Without a given choice the filter settings are read. Without a byte-set cell the sets are
// classified for this call alone. Each vocabulary entry ends up in exactly one of boundary, single
// or irrelevant.
L2pVocabSplit route_l2p_vocab_with(const DFA& lexer, std::span<const std::uint32_t> dense_table, const ds::Vocab& vocab,
                                   const SharedDisallowedFollows& disallowed, std::uint32_t terminal_count,
                                   std::span<const std::uint8_t> l2p_flags, ClassificationByteSetsCell* byte_sets,
                                   std::optional<ExactFilterChoice> choice) {
  const Clock::time_point entry = Clock::now();
  // Declared out here so that sets built locally outlive the reference bound to them below.
  std::optional<ClassificationByteSets> own;
  const ClassificationByteSets& sets =
      byte_sets ? byte_sets->get_or_init(lexer, terminal_count) : own.emplace(classify_bytesets(lexer, terminal_count));
  // Checked before the loop that indexes the flags by terminal id.
  if (l2p_flags.size() != terminal_count) internal_stop("index out of bounds: L2P flags differ from the terminal count");
  ds::BitSet active = ds::bitset_new_zeroed(terminal_count);
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    if (l2p_flags[t]) active.insert(t);
  }
  static const DisallowedFollows no_restrictions;
  const DisallowedFollows& map = disallowed ? *disallowed : no_restrictions;

  const Clock::time_point setup_start = Clock::now();
  const std::shared_ptr<const L2pRouteSetup> setup = get_or_build_route_setup(lexer, sets, active, disallowed);
  const Clock::time_point scan_start = Clock::now();

  std::vector<RouteCandidate> candidates;
  std::vector<std::uint32_t> provisional_single;
  L2pVocabSplit split;
  for (const ds::VocabEntry& token : vocab.entries()) {
    const std::string& b = token.bytes;
    if (b.empty()) {
      ++split.irrelevant_tokens;
      continue;
    }
    // The pair loop starts at the second byte, so the first byte's activity has to be taken here.
    // It also decides the fate of one-byte tokens.
    bool touched = setup->active_bytes[static_cast<std::uint8_t>(b[0])];
    bool adjacent = false;
    for (std::size_t j = 1; j < b.size(); ++j) {
      const auto prev = static_cast<std::uint8_t>(b[j - 1]), cur = static_cast<std::uint8_t>(b[j]);
      // One matching neighbour pair is enough. With "x" listed for ")", the token "a)x" stops at j
      // = 2. `touched` may then be incomplete, which does not matter because `adjacent` is tested
      // first.
      if (l1::byte_set_contains(setup->boundary_pairs[prev], cur)) {
        adjacent = true;
        break;
      }
      touched |= setup->active_bytes[cur] != 0;
    }
    if (adjacent) {
      candidates.push_back({token.token_id, b});
    } else if (touched) {
      provisional_single.push_back(token.token_id);
    } else {
      ++split.irrelevant_tokens;
    }
  }
  const Clock::time_point decision = Clock::now();

  const ExactFilterChoice filter = choice ? *choice : exact_filter_choice_from_settings();
  const std::uint64_t count = candidates.size(), start_count = setup->starts->size();
  // Work is candidates times start states, held at the maximum if the product would overflow. The
  // zero test also protects the division.
  std::uint64_t estimated_work = std::numeric_limits<std::uint64_t>::max();
  if (start_count == 0 || count <= std::numeric_limits<std::uint64_t>::max() / start_count) {
    estimated_work = count * start_count;
  }
  // Under a limit of 20000000, 3000 candidates with 5000 start states (15000000) run the filter in
  // Auto mode, while 7000 states (21000000) do not. On ignores the estimate.
  bool enabled = filter.mode == ExactFilterMode::On ||
                 (filter.mode == ExactFilterMode::Auto && estimated_work <= filter.work_limit);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_EXACT_L2P_BOUNDARY_FILTER")) {
    platform::profile_line("exact_l2p_boundary_filter",
                           "vocab_tokens=" + std::to_string(vocab.size()) + " active_terminals=" +
                               std::to_string(active.popcount()) + " active_start_states=" +
                               std::to_string(start_count) + " adjacent_candidates=" + std::to_string(count) +
                               " estimated_work=" + std::to_string(estimated_work) + " enabled=" +
                               platform::format_bool(enabled));
  }
  std::vector<std::uint8_t> verdicts;
  ExactFilterTimings timings;
  if (enabled) {
    std::vector<std::string_view> bytes;
    bytes.reserve(candidates.size());
    // Keeps the order of the candidates, so verdicts[i] belongs to candidates[i].
    for (const RouteCandidate& c : candidates) bytes.push_back(c.bytes);
    verdicts = exact_boundary_verdicts({lexer, dense_table, active, map, *setup, sets}, bytes, &timings);
  }
  const Clock::time_point finalize_start = Clock::now();

  std::vector<std::uint32_t> rejected;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Without the filter there are no verdicts to index, so `enabled` is tested first and all
    // adjacent candidates stay on the boundary side.
    if (!enabled || verdicts[i]) {
      split.boundary.push_back(candidates[i].id);
      continue;
    }
    bool touched = false;
    // Looks at all bytes again, because the first pass stopped at the matching pair and did not
    // keep its result.
    for (char c : candidates[i].bytes) touched |= setup->active_bytes[static_cast<std::uint8_t>(c)] != 0;
    if (touched) {
      rejected.push_back(candidates[i].id);
    } else {
      ++split.irrelevant_tokens;
    }
  }
  split.single.reserve(provisional_single.size() + rejected.size());
  // std::merge needs both lists ascending. Each was filled in vocabulary order, so this relies on
  // the entries coming in ascending token id order.
  std::merge(provisional_single.begin(), provisional_single.end(), rejected.begin(), rejected.end(),
             std::back_inserter(split.single));
  // Counts the candidates before the exact filter; boundary_tokens counts those left after it.
  split.adjacent_tokens = count;
  split.boundary_tokens = split.boundary.size();
  split.single_tokens = split.single.size();

  if (any_profile_flag()) {
    const Clock::time_point end = Clock::now();
    // pairs_ms is a constant zero here, as the byte pairs are built within the setup and their
    // time is part of setup_ms. exact_ms also covers reading the settings and the work estimate.
    platform::profile_line(
        "l2p_vocab_route",
        "tokens=" + std::to_string(vocab.size()) + " active=" + std::to_string(active.popcount()) +
            " starts=" + std::to_string(start_count) + " adjacent=" + std::to_string(count) +
            " exact_viable=" + std::to_string(enabled ? timings.viable : 0) +
            " setup_ms=" + platform::format_ms(ms_between(setup_start, scan_start)) + " pairs_ms=0.000" +
            " scan_ms=" + platform::format_ms(ms_between(scan_start, decision)) +
            " exact_prefilter_ms=" + platform::format_ms(timings.prefilter_ms) +
            " exact_batch_ms=" + platform::format_ms(timings.batch_ms) +
            " exact_ms=" + platform::format_ms(ms_between(decision, finalize_start)) +
            " finalize_ms=" + platform::format_ms(ms_between(finalize_start, end)) +
            " total_ms=" + platform::format_ms(ms_between(entry, end)));
  }
  return split;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
