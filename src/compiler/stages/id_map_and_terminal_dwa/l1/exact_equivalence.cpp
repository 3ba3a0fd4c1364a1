/*
 * Groups query states whose tokens all end under the same terminal signatures, by reducing each
 * state to a row of ids. A row holds the state's own signature if there is an empty token, then,
 * per first byte, the id of the profile of the state it steps to. Targets are collected first,
 * optionally merged by a depth quotient, and then profiled in parallel; equal profiles of a bucket
 * become one object, so that a pointer can stand for a behaviour. Rows are found through hashes
 * but compared in full, and the profiles and ids are handed on in the result for reuse.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/packed_profile_product.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_jobs.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Limit in cells, not bytes: 4096 queries with 256 first bytes need 1048576 cells and are
// recorded, while 16384 queries with 256 need 4194304 and are not.
constexpr std::uint64_t kMaxTargetMatrix = 2097152;
constexpr std::size_t kLargeBucketTokens = 10000;
constexpr std::size_t kLargeBucketTargets = 32;
constexpr std::size_t kKeyChunk = 512;

// Facts gathered in one pass over the buckets. A position in `first_bytes`, which is ascending, is
// the index used for target lists, profiles and key columns alike.
struct BucketFacts {
  // Per first byte, the most bytes that can still follow it in a token of its bucket.
  std::array<std::uint64_t, 256> remaining_horizon{};
  std::array<bool, 256> active_bytes{};
  std::uint64_t max_token_len = 0;
  std::vector<std::uint8_t> first_bytes;
};

BucketFacts bucket_facts(const OrderedVocab& vocab) {
  BucketFacts facts;
  const auto& entries = *vocab.entries;
  for (int b = 0; b < 256; ++b) {
    for (std::uint32_t rank : vocab.bucket_ranks[b]) {
      if (rank >= entries.size()) internal_stop("L1 bucket rank beyond the ordered vocabulary");
      const std::string_view bytes = entries[rank].bytes;
      // Relies on a bucketed token having at least its first byte, as the subtraction would wrap
      // for an empty one. With "ab" and "abcd" the horizon of "a" is 3.
      facts.remaining_horizon[b] = std::max<std::uint64_t>(facts.remaining_horizon[b], bytes.size() - 1);
      facts.max_token_len = std::max<std::uint64_t>(facts.max_token_len, bytes.size());
      for (char c : bytes) facts.active_bytes[static_cast<std::uint8_t>(c)] = true;
    }
    if (!vocab.bucket_ranks[b].empty()) facts.first_bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return facts;
}

// `matrix` holds the target of query q under first-byte position i at i * query count + q, dead
// moves included. `pair_count` counts (first byte, target) pairs, so a target reached by two bytes
// counts twice.
struct TargetPass {
  std::vector<std::vector<std::uint32_t>> targets_by_byte;  // per first-byte position, ascending
  std::vector<std::uint32_t> matrix;                         // first-byte major, optional
  std::uint64_t pair_count = 0;
};

// Everything needed to step a query state by a first byte. While `depth_reps` is null, raw targets
// come out; once it is set, each target is replaced by its representative.
struct StepContext {
  std::span<const std::uint32_t> dense;
  std::span<const std::uint32_t> byte_major;
  std::span<const std::uint8_t> live;
  const std::vector<std::shared_ptr<const std::vector<std::uint32_t>>>* depth_reps = nullptr;
  const BucketFacts* facts = nullptr;

  // After first byte b at most `remaining_horizon[b]` bytes are left, so the partition for that
  // depth is fine enough. A deeper one would keep apart states that no token of this bucket can
  // tell apart.
  const std::vector<std::uint32_t>* map_for(std::uint8_t b) const {
    if (depth_reps == nullptr) return nullptr;
    const std::uint64_t d = facts->remaining_horizon[b];
    if (d >= depth_reps->size()) internal_stop("L1 remaining horizon beyond the depth maps");
    return (*depth_reps)[d].get();
  }
  std::uint32_t target(std::uint64_t q, std::uint8_t b) const {
    // Checked while still 64 bits wide; narrowing first could turn a huge query into a valid state
    // number.
    if (q >= live.size()) internal_stop("L1 query state beyond the analysis states");
    return l1_step_target(static_cast<std::uint32_t>(q), b, dense, byte_major, live, map_for(b));
  }
};

TargetPass collect_first_byte_targets(const StepContext& step, std::span<const std::uint64_t> queries,
                                      const BucketFacts& facts, bool record_matrix) {
  TargetPass pass;
  const std::size_t s = step.live.size();
  // One bit per state removes duplicate targets and yields them in ascending order without a sort.
  std::vector<std::uint64_t> seen((s + 63) / 64, 0);
  if (record_matrix) pass.matrix.reserve(queries.size() * facts.first_bytes.size());
  for (std::uint8_t b : facts.first_bytes) {
    for (std::uint64_t q : queries) {
      const std::uint32_t t = step.target(q, b);
      // Dead moves are recorded too, otherwise the matrix would lose its fixed row length.
      if (record_matrix) pass.matrix.push_back(t);
      if (t != NO_STATE) {
        if (t >= s) internal_stop("L1 target beyond the analysis states");
        seen[t >> 6] |= std::uint64_t{1} << (t & 63);
      }
    }
    std::vector<std::uint32_t>& targets = pass.targets_by_byte.emplace_back();
    // Reads out and clears the bits in one go, leaving the set empty for the next byte. Targets 3
    // and 70 come out as word 0 bit 3 and word 1 bit 6, that is 1 * 64 + 6.
    for (std::size_t w = 0; w < seen.size(); ++w) {
      while (seen[w] != 0) {
        const int bit = std::countr_zero(seen[w]);
        targets.push_back(static_cast<std::uint32_t>(w * 64 + bit));
        // Clears the lowest set bit: 1010 & 1001 gives 1000 in binary.
        seen[w] &= seen[w] - 1;
      }
    }
    pass.pair_count += targets.size();
  }
  return pass;
}

// The shifted fields may overlap for large ranks. That only costs extra collisions, because the
// map compares the full entries.
struct ProfileContentHash {
  std::size_t operator()(const std::vector<ProfileEntry>& p) const {
    std::uint64_t h = p.size();
    for (const ProfileEntry& e : p)
      h = (h ^ (std::uint64_t{e.key} << 40 ^ std::uint64_t{e.first} << 20 ^ e.last)) * 0x517cc1b727220a95ull;
    return h;
  }
};
using ProfileInterner = platform::FlatHashMap<std::vector<ProfileEntry>, Profile, ProfileContentHash>;

// The profiles of one first byte. Large buckets on a pool of two or more
// threads split their targets into chunks; either way equal content is one
// object across the whole bucket, so ids name behaviours exactly.
std::vector<TargetProfile> bucket_profiles(const BucketProfileContext& context, std::uint8_t b,
                                           const std::vector<std::uint32_t>& targets) {
  const std::size_t tokens = context.vocab->bucket_ranks[b].size();
  if (tokens > 0 && !context.vocab->bucket_suffix_tries[b])
    internal_stop("non-empty first-byte bucket must retain its prepared suffix trie");
  const unsigned threads = pipeline::current_pool_thread_count();
  std::vector<TargetProfile> items;
  // Small buckets, few targets or a single thread take the direct way, where splitting has little
  // to gain.
  if (tokens < kLargeBucketTokens || targets.size() < kLargeBucketTargets || threads < 2) {
    items = compute_bucket_profiles(b, targets, context);
  } else {
    const std::size_t chunks = std::min<std::uint64_t>({l1_large_bucket_chunks(), threads, targets.size()});
    const std::size_t size = std::max<std::size_t>(1, (targets.size() + chunks - 1) / chunks);
    // Counted again from the rounded-up size, as fewer parts than chunks may be enough: 33 targets
    // in 32 chunks give size 2 and therefore 17 parts. Using `chunks` would start jobs beyond the
    // end of the targets.
    const std::size_t count = (targets.size() + size - 1) / size;
    std::vector<std::vector<TargetProfile>> parts(count);
    run_l1_jobs(count, [&](std::size_t i) {
      const std::size_t lo = i * size, hi = std::min(targets.size(), lo + size);
      // Each job writes only its own slot, and the slots are joined in order below, so the items
      // keep the target order however the jobs are scheduled.
      parts[i] = compute_bucket_profiles(b, std::span(targets).subspan(lo, hi - lo), context);
    });
    for (auto& part : parts)
      for (auto& item : part) items.push_back(std::move(item));
  }
  ProfileInterner interner;
  // Chunks are computed separately and can hold equal profiles as different objects. The first
  // object seen replaces later equal ones; empty profiles are left alone because they get id 0
  // without a lookup.
  for (TargetProfile& item : items) {
    if (!item.profile || item.profile->empty()) continue;
    auto [it, fresh] = interner.try_emplace(*item.profile, item.profile);
    if (!fresh) item.profile = it->second;
  }
  return items;
}

// Regroups a profile's entries by signature, in order of first appearance. Keys are 1-based with 0
// for no signature: key 3 on ranks 0 to 4, key 1 on rank 5 and key 3 on 6 to 9 become signature 2
// with two ranges and signature 1 with one. A null profile gives an empty list, not a null
// pointer.
FrozenProfile freeze_profile(const Profile& profile) {
  std::vector<ProfileGroup> groups;
  if (profile) {
    std::vector<std::vector<RankRange>> ranges;
    platform::FlatHashMap<std::uint32_t, std::size_t> group_of;
    for (const ProfileEntry& e : *profile) {
      if (e.key == 0) continue;
      auto [it, fresh] = group_of.try_emplace(e.key - 1, ranges.size());
      if (fresh) {
        ranges.emplace_back();
        // The ranges stay null until the loop below, since they are still growing here and become
        // shared and const only when complete.
        groups.push_back({e.key - 1, nullptr});
      }
      ranges[it->second].push_back({e.first, e.last});
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
      groups[g].ranges = std::make_shared<const std::vector<RankRange>>(std::move(ranges[g]));
  }
  return std::make_shared<const std::vector<ProfileGroup>>(std::move(groups));
}

struct Timers {
  bool on = false;
  L1Clock::time_point mark = L1Clock::now();
  // Returns the time since the previous lap and starts the next one, so every phase must call it
  // once, in order, or its time is added to the following phase.
  double lap() {
    if (!on) return 0.0;
    const double ms = l1_ms_since(mark);
    mark = L1Clock::now();
    return ms;
  }
};

// The horizon quotient takes dense labels; the empty signature
// (NO_SIGNATURE) is a label like the others.
std::vector<std::uint32_t> dense_labels(std::span<const std::uint32_t> signature_ids) {
  // Labels follow first appearance: ids 7, NO_SIGNATURE, 7, 2 become 0, 1, 0, 2. The map's size is
  // read before the insertion, so a new id gets the next free number.
  platform::FlatHashMap<std::uint32_t, std::uint32_t> label_of;
  std::vector<std::uint32_t> labels;
  labels.reserve(signature_ids.size());
  for (std::uint32_t id : signature_ids)
    labels.push_back(label_of.try_emplace(id, static_cast<std::uint32_t>(label_of.size())).first->second);
  return labels;
}

}  // namespace

std::uint32_t l1_step_target(std::uint32_t state, std::uint8_t byte, std::span<const std::uint32_t> dense,
                             std::span<const std::uint32_t> byte_major, std::span<const std::uint8_t> live,
                             const std::vector<std::uint32_t>* representative_map) {
  const std::size_t s = live.size();
  // With a non-empty `live`, the caller must pass a state below its size; this read is not checked
  // here.
  if (!live.empty() && !live[state]) return NO_STATE;
  std::size_t index;
  std::uint32_t raw;
  // The byte-major table wins when present. Its row length is taken from `live`, so it needs a
  // non-empty `live` with one flag per state.
  if (!byte_major.empty()) {
    index = std::size_t{byte} * s + state;
    if (index >= byte_major.size()) internal_stop("L1 byte-major table index beyond the table");
    raw = byte_major[index];
  } else {
    index = std::size_t{state} * 256 + byte;
    if (index >= dense.size()) internal_stop("L1 dense table index beyond the table");
    raw = dense[index];
  }
  // Tested before the bound check, because `NO_STATE` is no state number and would count as an
  // illegal target.
  if (raw == NO_STATE) return NO_STATE;
  if (!live.empty() && raw >= s) internal_stop("L1 target beyond the analysis states");
  if (!live.empty() && !live[raw]) return NO_STATE;
  // Applied last, to a target already known to be live, so the liveness test concerns the real
  // target and not its representative.
  if (representative_map != nullptr) {
    if (raw >= representative_map->size()) internal_stop("L1 target beyond the representative map");
    return (*representative_map)[raw];
  }
  return raw;
}

// Asks for few queries and a large vocabulary: 2000 queries with 50000 tokens reach exactly
// 100000000 and qualify, 1999 give 99950000 and do not, and 5001 queries never do.
bool remaining_horizon_size_condition(std::uint64_t query_count, std::uint64_t vocab_size) {
  if (query_count > 5000 || vocab_size < 50000) return false;
  std::uint64_t product = 0;
  return __builtin_mul_overflow(query_count, vocab_size, &product) || product >= 100000000ull;
}

// `raw_targets` is the pair count of the first target pass, so that pass has to run before this
// question can be answered.
bool remaining_horizon_selected(std::uint64_t query_count, std::uint64_t vocab_size, std::uint64_t raw_targets) {
  return remaining_horizon_size_condition(query_count, vocab_size) && !l1_remaining_horizon_quotients_disabled() &&
         raw_targets >= 20000;
}

// The column index is mixed into each word, so the same ids in other columns normally hash
// differently. Collisions are harmless, as rows with equal hashes are still compared cell by cell.
std::uint64_t hash_state_key_row(std::span<const std::uint32_t> row) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (std::size_t j = 0; j < row.size(); ++j) {
    const std::uint64_t x = row[j];
    h = std::rotl((x + 0x9e3779b97f4a7c15ull + j * 0x517cc1b727220a95ull) ^ h, 17) * 0xbf58476d1ce4e5b9ull;
  }
  return h;
}

L1ExactEquivalence l1_exact_equiv(const OrderedVocab& vocab, std::span<const std::uint64_t> query_states,
                                  std::vector<std::uint32_t> signature_ids,
                                  std::vector<std::vector<std::uint32_t>> signatures, const RawLexerTable& view,
                                  std::span<const std::uint32_t> byte_major, double terminal_signature_ms) {
  L1ExactEquivalence result;
  const std::size_t q_count = query_states.size();
  // Zero or one state has nothing to be merged with and represents itself. `exact_profiles` is not
  // filled on this path.
  if (q_count < 2) {
    result.representatives.assign(query_states.begin(), query_states.end());
    return result;
  }
  const bool profiling = compile_profiling_enabled();
  const L1Clock::time_point total_start = L1Clock::now();
  Timers timer{profiling};

  const std::uint32_t s_count = view.state_count();
  std::vector<std::uint8_t> live(s_count);
  for (std::uint32_t s = 0; s < s_count; ++s) live[s] = view.outputs[s].live() ? 1 : 0;
  const BucketFacts facts = bucket_facts(vocab);
  const std::size_t f_count = facts.first_bytes.size();
  // Adds a leading key column only when the vocabulary has an empty token. With one and the first
  // bytes "a" and "b", a row has three cells: own signature, profile after "a", profile after "b".
  const std::size_t e = vocab.empty_token_ranks.empty() ? 0 : 1;
  const std::size_t width = f_count + e;
  std::uint64_t cells = 0;
  // Without the matrix, because of its size or an overflow, the key loop steps each state again
  // instead of reading the recorded target.
  const bool record_matrix = !__builtin_mul_overflow(std::uint64_t{q_count}, std::uint64_t{f_count}, &cells) &&
                             cells <= kMaxTargetMatrix;

  StepContext step{view.cells(), byte_major, live, nullptr, &facts};
  timer.lap();
  TargetPass pass = collect_first_byte_targets(step, query_states, facts, record_matrix);
  // Saved now, because the horizon branch may replace `pass`, and both numbers are reported.
  const std::uint64_t raw_unique_targets = pass.pair_count;
  const double raw_target_probe_ms = timer.lap();

  // Remaining-horizon quotient.
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> depth_reps;
  const bool horizon = remaining_horizon_selected(q_count, vocab.entries->size(), raw_unique_targets);
  double horizon_quotient_ms = 0.0, unique_targets_ms = 0.0;
  if (horizon) {
    const equivalence::ByteClasses classes = equivalence::compute_table_byte_classes(view);
    // The signatures serve as the starting labels, so states with different signatures are never
    // to share a representative. The result is indexed by the number of bytes still to read.
    depth_reps = equivalence::kbounded_partitions_by_depth(view, facts.max_token_len, dense_labels(signature_ids),
                                                           &facts.active_bytes, &classes.class_of_byte);
    horizon_quotient_ms = timer.lap();
    if (profiling) {
      std::string depths;
      for (std::uint64_t d : {0, 1, 2, 3, 4, 8, 16, 32, 63, 64}) {
        if (d >= depth_reps.size()) continue;
        // Works on a copy, since sorting to count the distinct representatives would destroy the
        // shared map.
        std::vector<std::uint32_t> distinct(*depth_reps[d]);
        std::sort(distinct.begin(), distinct.end());
        const auto classes_at = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
        depths += (depths.empty() ? "" : ",") + std::to_string(d) + ":" + std::to_string(classes_at);
      }
      platform::profile_line("l1_terminal_horizon_quotients",
                             "states=" + std::to_string(s_count) + " max_token_len=" +
                                 std::to_string(facts.max_token_len) + " depth_reps=" + depths);
    }
    // Set before the second pass and kept from then on, so the stepping in the key loop yields the
    // same representatives that the lists in `pass` hold.
    step.depth_reps = &depth_reps;
    pass = collect_first_byte_targets(step, query_states, facts, record_matrix);
    unique_targets_ms = timer.lap();
  }

  // Profiles of every (first byte, target).
  const BucketProfileContext context{&vocab, signature_ids, view.cells(), live};
  std::vector<std::vector<TargetProfile>> per_byte(f_count);
  // Each job fills only the slot of its own first byte.
  run_l1_jobs(f_count, [&](std::size_t i) {
    per_byte[i] = bucket_profiles(context, facts.first_bytes[i], pass.targets_by_byte[i]);
  });
  const double target_profiles_ms = timer.lap();

  // Profile ids by object, in item order; id 0 is the empty profile.
  L1ExactProfileReuse reuse;
  // The null entry reserves id 0, so the first real profile gets id 1 and ids match the indices of
  // `indexed_profiles`.
  std::vector<Profile> profiles{nullptr};
  // A pointer suffices as identity because `bucket_profiles` leaves one object per content in a
  // bucket, and different buckets have different ranks. `per_byte` keeps the objects alive, so an
  // address cannot be reused meanwhile.
  platform::FlatHashMap<const void*, std::uint32_t> id_of_object;
  const bool check = l1_assert_profile_pointer_partition();
  platform::FlatHashMap<std::vector<ProfileEntry>, std::pair<std::uint8_t, const void*>, ProfileContentHash> by_content;
  for (const auto& items : per_byte) {
    for (const TargetProfile& item : items) {
      std::uint32_t id = 0;
      if (item.profile && !item.profile->empty()) {
        // Optional check of the rule that ids rest on: equal content must come from the same first
        // byte and the same object.
        if (check) {
          auto [it, fresh] = by_content.try_emplace(*item.profile, item.first_byte, item.profile.get());
          if (!fresh && it->second != std::pair<std::uint8_t, const void*>(item.first_byte, item.profile.get()))
            internal_stop("assertion `left == right` failed: equal L1 profiles must share their first-byte behavior "
                          "identity\n  left: (" + std::to_string(it->second.first) + ")\n right: (" +
                          std::to_string(item.first_byte) + ")");
        }
        auto [it, fresh] = id_of_object.try_emplace(item.profile.get(), static_cast<std::uint32_t>(profiles.size()));
        if (fresh) profiles.push_back(item.profile);
        id = it->second;
      }
      // Targets with an empty profile are recorded too, with id 0, so that a later lookup finds an
      // entry for every collected target.
      reuse.profile_id_by_target[first_byte_target_key(item.first_byte, item.target)] = id;
    }
  }
  const double profile_id_intern_ms = timer.lap();
  reuse.indexed_profiles.reserve(profiles.size());
  for (const Profile& p : profiles) reuse.indexed_profiles.push_back(freeze_profile(p));
  const double profile_freeze_ms = timer.lap();

  // State keys.
  std::vector<std::uint32_t> keys(q_count * width, 0);
  if (e == 1) {
    for (std::size_t q = 0; q < q_count; ++q) {
      if (query_states[q] >= signature_ids.size()) internal_stop("L1 query state beyond the signature ids");
      // The raw signature id is stored, `NO_SIGNATURE` included. It cannot be confused with a
      // profile id because this column holds nothing else.
      keys[q * width] = signature_ids[query_states[q]];
    }
  }
  // Holds the profile id per target for one first byte at a time, so a row cell costs an array
  // read instead of a hash lookup.
  std::vector<std::uint32_t> scratch(s_count, 0);
  // Handles 512 rows at a time across all first bytes, which bounds the part of `keys` written to
  // before moving on. The price is that `scratch` is loaded again for every chunk.
  for (std::size_t lo = 0; lo < q_count; lo += kKeyChunk) {
    const std::size_t hi = std::min(q_count, lo + kKeyChunk);
    for (std::size_t i = 0; i < f_count; ++i) {
      const std::uint8_t b = facts.first_bytes[i];
      for (std::uint32_t t : pass.targets_by_byte[i]) scratch[t] = reuse.profile_id_by_target[first_byte_target_key(b, t)];
      for (std::size_t q = lo; q < hi; ++q) {
        const std::uint32_t t = record_matrix ? pass.matrix[i * q_count + q] : step.target(query_states[q], b);
        // A dead move and a target with an empty profile both give 0. That is intended, as in both
        // cases no token with this first byte ends under a signature.
        keys[q * width + e + i] = t == NO_STATE ? 0 : scratch[t];
      }
      // Only the cells that were set are cleared, which is cheaper than wiping one cell per view
      // state for every byte and chunk.
      for (std::uint32_t t : pass.targets_by_byte[i]) scratch[t] = 0;
    }
  }
  std::vector<std::uint64_t> hashes(q_count);
  auto hash_row = [&](std::size_t q) { hashes[q] = hash_state_key_row(std::span(keys).subspan(q * width, width)); };
  // Each call writes just its own hash, so rows can be hashed in any order; below 4096 rows it
  // stays on this thread.
  if (q_count >= 4096) {
    run_l1_jobs(q_count, hash_row);
  } else {
    for (std::size_t q = 0; q < q_count; ++q) hash_row(q);
  }
  const double state_keys_ms = timer.lap();

  // Classes: equal rows, found through their hashes.
  platform::FlatHashMap<std::uint64_t, std::vector<std::size_t>> leaders;
  std::uint64_t groups = 0;
  result.representatives.reserve(q_count);
  for (std::size_t q = 0; q < q_count; ++q) {
    const auto row = std::span(keys).subspan(q * width, width);
    std::vector<std::size_t>& list = leaders[hashes[q]];
    std::size_t leader = q;
    // Leaders under one hash have pairwise different rows, so at most one can match and the search
    // may stop there.
    for (std::size_t l : list) {
      if (std::equal(row.begin(), row.end(), keys.begin() + l * width)) {
        leader = l;
        break;
      }
    }
    // No earlier row was equal, so this state opens a class. Going through the queries in order
    // makes the earliest state of each class its representative.
    if (leader == q) {
      list.push_back(q);
      ++groups;
      // Skips the empty-token column, so entry i of the stored ids belongs to position i of the
      // first bytes.
      reuse.profile_ids_by_representative.try_emplace(
          static_cast<std::uint32_t>(query_states[q]),
          std::make_shared<const std::vector<std::uint32_t>>(row.begin() + e, row.end()));
    }
    result.representatives.push_back(query_states[leader]);
  }
  const double group_ms = timer.lap();

  if (profiling) {
    std::string text = "states=" + std::to_string(q_count) + " first_bytes=" + std::to_string(f_count) +
                       " raw_unique_targets=" + std::to_string(raw_unique_targets) +
                       " unique_targets=" + std::to_string(pass.pair_count) +
                       " horizon_selected=" + platform::format_bool(horizon) +
                       " profile_ids=" + std::to_string(profiles.size()) + " groups=" + std::to_string(groups) +
                       " terminal_signature_ms=" + platform::format_ms(terminal_signature_ms) +
                       " raw_target_probe_ms=" + platform::format_ms(raw_target_probe_ms) +
                       " horizon_quotient_ms=" + platform::format_ms(horizon_quotient_ms) +
                       " unique_targets_ms=" + platform::format_ms(unique_targets_ms) +
                       " target_profiles_ms=" + platform::format_ms(target_profiles_ms) +
                       " profile_id_intern_ms=" + platform::format_ms(profile_id_intern_ms) +
                       " profile_freeze_ms=" + platform::format_ms(profile_freeze_ms) +
                       " profile_intern_ms=" + platform::format_ms(profile_id_intern_ms + profile_freeze_ms) +
                       " state_keys_ms=" + platform::format_ms(state_keys_ms) +
                       " group_ms=" + platform::format_ms(group_ms) +
                       " total_ms=" + platform::format_ms(l1_ms_since(total_start));
    platform::profile_line("l1_exact_equiv_detail", text);
  }

  // The last use of both vectors, so they can be given away; the jobs that read the signature ids
  // have finished by now.
  reuse.terminal_signatures = zero_based_terminal_signatures({std::move(signature_ids), std::move(signatures)});
  reuse.profile_representatives = std::make_shared<const std::vector<std::uint32_t>>();
  result.exact_profiles = std::move(reuse);
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
