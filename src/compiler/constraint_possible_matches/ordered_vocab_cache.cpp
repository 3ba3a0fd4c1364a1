/*
 * Turns a vocabulary into its ordered form and rank prefix tree, or hands back shared results
 * built earlier. A span of entries is fingerprinted, the list is searched under its mutex, and a
 * candidate counts only when verifies agrees; otherwise timed_build runs with the mutex released
 * and the result is appended. A whole Vocab goes through its artifact record instead, where the
 * tree is built from the ordered vocabulary and so has to come second. Both roads fill one profile
 * with times and a status for the profile line.
 */
#include "compiler/constraint_possible_matches/ordered_vocab_cache.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

using Clock = std::chrono::steady_clock;

unsigned __int128 ns_since(Clock::time_point t) {
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

// Assembles the word byte by byte, so the result is the same on hosts of either byte order. The
// cast to unsigned char keeps bytes above 127 from sign-extending into the higher bits; n must not
// exceed 8.
std::uint64_t little_endian_word(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return w;
}

// Cheap size checks come first, then every pair is compared with the bytes stored at its rank.
bool verifies(const OrderedVocabCacheEntry& entry, std::span<const ds::VocabEntry> entries) {
  const PmOrderedVocab& v = *entry.artifacts.ordered_vocab;
  std::uint64_t ids = 0;
  for (const auto& list : *v.token_ids) ids += list.size();
  const std::uint64_t id_end = entries.empty() ? 0 : std::uint64_t{entries.back().token_id} + 1;
  // The id count rejects a cached vocabulary that holds extra ids, which the loop below would not
  // notice. With ascending entries the last id is the largest, so equal id_end also keeps every
  // index into rank_of_id in range: ids 0 and 2 give an id_end of 3.
  if (ids != entries.size() || v.id_end != id_end || entry.rank_of_id->size() != id_end) return false;
  for (const ds::VocabEntry& e : entries) {
    const std::uint32_t r = (*entry.rank_of_id)[e.token_id];
    if (r == 0xFFFFFFFFu || v.tokens[r] != e.bytes) return false;
  }
  return true;
}

// Inverts the rank-to-ids lists so that verifies can go from an id to its rank directly. Ids that
// no rank holds keep 0xFFFFFFFF, which verifies treats as a mismatch.
std::shared_ptr<const std::vector<std::uint32_t>> ranks_of_ids(const PmOrderedVocab& v) {
  auto out = std::make_shared<std::vector<std::uint32_t>>(v.id_end, 0xFFFFFFFFu);
  for (std::uint32_t r = 0; r < v.token_ids->size(); ++r) {
    for (std::uint32_t id : (*v.token_ids)[r]) (*out)[id] = r;
  }
  return out;
}

// The tree is built from the ordered vocabulary, so the two stages are timed one after the other
// and the order is fixed.
OrderedVocabArtifacts timed_build(std::span<const ds::VocabEntry> entries, OrderedVocabCacheProfile& profile) {
  const Clock::time_point start = Clock::now();
  auto ordered = std::make_shared<const PmOrderedVocab>(build_pm_ordered_vocab(entries));
  profile.ordered_vocab_ns = ns_since(start);
  const Clock::time_point tree_start = Clock::now();
  auto tree = std::make_shared<const ds::VocabPrefixTree>(build_rank_prefix_tree(*ordered));
  profile.vocab_prefix_tree_ns = ns_since(tree_start);
  return make_ordered_vocab_artifacts(std::move(ordered), std::move(tree));
}

std::string ms3(unsigned __int128 ns) { return platform::format_ms(static_cast<double>(ns) / 1000000.0); }

}  // namespace

// Id and length are hashed ahead of the bytes, so the same byte stream cut into entries at other
// places feeds different words.
VocabFingerprint vocab_fingerprint(std::span<const ds::VocabEntry> entries) {
  VocabFingerprint f;
  platform::MultiplicativeHasher h;
  for (const ds::VocabEntry& e : entries) {
    ++f.entry_count;
    f.total_bytes += e.bytes.size();
    f.last_id = e.token_id;
    h.add_word(e.token_id);
    h.add_word(e.bytes.size());
    const char* p = e.bytes.data();
    std::size_t left = e.bytes.size();
    for (; left >= 8; p += 8, left -= 8) h.add_word(little_endian_word(p, 8));
    // At most 7 bytes are left here, and each of the sizes 4, 2 and 1 is taken at most once. An
    // entry of 13 bytes therefore adds words of 8, 4 and 1 bytes.
    for (std::size_t n : {4u, 2u, 1u}) {
      if (left >= n) {
        h.add_word(little_endian_word(p, n));
        p += n;
        left -= n;
      }
    }
  }
  f.fingerprint = h.finish();
  return f;
}

const OrderedVocabCacheSettings& ordered_vocab_cache_settings() {
  static const OrderedVocabCacheSettings settings = [] {
    OrderedVocabCacheSettings s;
    const auto flag = platform::read_setting("QUARVEL_PM_ORDERED_VOCAB_CACHE");
    // A value that is absent or not valid UTF-8 leaves the default, which is on.
    if (flag && platform::is_valid_utf8(*flag)) {
      const std::string_view v = platform::trim_unicode_space(*flag);
      s.enabled = !(v == "0" || ascii_equals_ignoring_case(v, "false"));
    }
    s.capacity = platform::parse_unsigned(platform::read_setting("QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY"), 4);
    return s;
  }();
  return settings;
}

OrderedVocabLookup ordered_vocab_cache_lookup_in(OrderedVocabCache& cache, const OrderedVocabCacheSettings& settings,
                                                 std::span<const ds::VocabEntry> entries,
                                                 const VocabFingerprint& fingerprint) {
  OrderedVocabLookup out;
  out.profile.capacity = settings.capacity;
  if (!settings.in_force()) {
    out.artifacts = timed_build(entries, out.profile);
    return out;
  }
  const Clock::time_point start = Clock::now();
  {
    // The guard covers search, exact check and reordering together, since another thread could
    // otherwise evict the entry being read. The artifacts are shared pointers, so a caller's copy
    // outlives a later eviction.
    std::lock_guard guard(cache.lock);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (!(it->fingerprint == fingerprint)) continue;
      const Clock::time_point verify_start = Clock::now();
      const bool same = verifies(*it, entries);
      out.profile.verify_ns += ns_since(verify_start);
      // An equal fingerprint with other contents does not end the search, because a later entry
      // may still match; verify_ns adds up over all candidates tried.
      if (!same) continue;
      // Moving the node to the back marks it as most recently used. Splicing within one list
      // copies nothing, and back() is then the entry just found.
      cache.entries.splice(cache.entries.end(), cache.entries, it);
      out.artifacts = cache.entries.back().artifacts;
      out.profile.probe_ns = ns_since(start);
      out.profile.cache_entries = cache.entries.size();
      out.profile.status = OrderedVocabCacheStatus::Hit;
      return out;
    }
  }
  // The mutex is free during the build, so other lookups go on meanwhile, and two threads that
  // miss the same vocabulary at once each build and append their own entry.
  OrderedVocabCacheEntry entry;
  entry.artifacts = timed_build(entries, out.profile);
  entry.rank_of_id = ranks_of_ids(*entry.artifacts.ordered_vocab);
  entry.fingerprint = fingerprint;
  out.artifacts = entry.artifacts;
  // Room is made before the append: with capacity 4, a list of 4 entries drops its front one and
  // ends at 4 again.
  std::lock_guard guard(cache.lock);
  while (!cache.entries.empty() && cache.entries.size() >= settings.capacity) cache.entries.pop_front();
  cache.entries.push_back(std::move(entry));
  out.profile.probe_ns = ns_since(start);
  out.profile.cache_entries = cache.entries.size();
  out.profile.status = OrderedVocabCacheStatus::Miss;
  return out;
}

OrderedVocabLookup ordered_vocab_cache_lookup(std::span<const ds::VocabEntry> entries) {
  static OrderedVocabCache cache;
  // With the cache not in force the lookup returns before it reads the fingerprint, so an empty
  // one is passed and the hashing pass is saved.
  const OrderedVocabCacheSettings& settings = ordered_vocab_cache_settings();
  // The fingerprint pass runs outside the lock.
  return ordered_vocab_cache_lookup_in(cache, settings, entries,
                                       settings.in_force() ? vocab_fingerprint(entries) : VocabFingerprint{});
}

OrderedVocabLookup ordered_vocab_artifacts(const ds::Vocab& vocab) {
  const OrderedVocabCacheSettings& settings = ordered_vocab_cache_settings();
  if (!settings.in_force()) return ordered_vocab_cache_lookup(vocab.entries());
  const Clock::time_point start = Clock::now();
  const std::shared_ptr<const VocabArtifactsRecord> record = vocab_artifacts_record(vocab);
  OrderedVocabLookup out;
  out.profile.capacity = settings.capacity;
  out.profile.cache_entries = 1;
  // Set by either builder below; if both parts were already in the record, neither lambda runs and
  // the status is a hit.
  bool built = false;
  // The reference points into the record, which the local shared pointer keeps alive until the
  // return. The tree builder reads through it, so this step must precede the prefix tree.
  const std::shared_ptr<const PmOrderedVocab>& ordered = record->ordered_vocab.get([&] {
    built = true;
    const Clock::time_point t = Clock::now();
    auto v = std::make_shared<const PmOrderedVocab>(build_pm_ordered_vocab(vocab.entries()));
    out.profile.ordered_vocab_ns = ns_since(t);
    return v;
  });
  out.artifacts.ordered_vocab = ordered;
  out.artifacts.prefix_tree = record->prefix_tree.get([&] {
    built = true;
    const Clock::time_point t = Clock::now();
    auto tree = std::make_shared<const ds::VocabPrefixTree>(build_rank_prefix_tree(*ordered));
    out.profile.vocab_prefix_tree_ns = ns_since(t);
    return tree;
  });
  out.artifacts.flat_prefix_tree = record->flat_prefix_tree;
  out.profile.probe_ns = ns_since(start);
  out.profile.status = built ? OrderedVocabCacheStatus::Miss : OrderedVocabCacheStatus::Hit;
  return out;
}

void prepare_pm_vocab_artifacts(const ds::Vocab& vocab) { flat_prefix_tree(ordered_vocab_artifacts(vocab).artifacts); }

void print_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& p) {
  if (!compile_profile_lines_on()) return;
  // Indexed by the numeric value of OrderedVocabCacheStatus, so the words must follow the order of
  // that enum.
  static constexpr const char* WORDS[] = {"disabled", "hit", "miss"};
  platform::profile_line("ordered_vocab_cache",
                         std::string("status=") + WORDS[static_cast<int>(p.status)] + " probe_ms=" + ms3(p.probe_ns) +
                             " verify_ms=" + ms3(p.verify_ns) + " ordered_vocab_ms=" + ms3(p.ordered_vocab_ns) +
                             " vocab_prefix_tree_ms=" + ms3(p.vocab_prefix_tree_ns) +
                             " cache_entries=" + std::to_string(p.cache_entries) +
                             " capacity=" + std::to_string(p.capacity));
}

}  // namespace quarvel::compiler::constraint_possible_matches
