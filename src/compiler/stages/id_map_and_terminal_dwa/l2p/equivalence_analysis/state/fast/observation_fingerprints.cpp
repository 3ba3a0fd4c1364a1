#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/observation_fingerprints.hpp"

#include <algorithm>
#include <optional>

#include <absl/container/inlined_vector.h>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

Fingerprint fmix128(Fingerprint v) {
  v ^= v >> 33;
  v *= Fingerprint{0xff51afd7ed558ccdull};
  v ^= v >> 33;
  v *= Fingerprint{0xc4ceb9fe1a85ec53ull};
  v ^= v >> 33;
  return v;
}

// Each word enters with its kind in the high half, so a terminal id and an
// offset of equal value never read alike.
void FingerprintWriter::absorb(std::uint64_t kind, std::uint64_t word) {
  state_ ^= (Fingerprint{kind * 0x9e3779b97f4a7c15ull} << 64) | word;
  state_ = fmix128(state_);
}
void FingerprintWriter::value(Fingerprint v) {
  absorb(1, static_cast<std::uint64_t>(v));
  absorb(2, static_cast<std::uint64_t>(v >> 64));
}
void FingerprintWriter::terminal(std::uint64_t m) { absorb(3, m); }
void FingerprintWriter::offset(std::uint32_t o) { absorb(4, o); }
void FingerprintWriter::count(std::uint64_t k) { absorb(5, k); }
void FingerprintWriter::completion(std::uint32_t m, std::uint32_t o, Fingerprint rest) {
  absorb(6, (std::uint64_t{m} << 32) | o);
  value(rest);
}

void compute_future_fingerprints(ObservationTables& tables) {
  const std::uint64_t a = tables.follow_class_count();
  tables.futures_fp.assign(a * tables.state_count, 0);
  for (std::uint64_t c = 0; c < a; ++c) {
    for (std::uint64_t s = 0; s < tables.state_count; ++s) {
      std::uint64_t k = 0;
      for (std::uint32_t m : tables.futures[s]) k += tables.allows(c, m) ? 1 : 0;
      FingerprintWriter w;
      w.count(k);
      for (std::uint32_t m : tables.futures[s])
        if (tables.allows(c, m)) w.terminal(m);
      tables.futures_fp[c * tables.state_count + s] = w.finish();
    }
  }
}

void compute_state_seeds(ObservationTables& tables) {
  tables.seeds.assign(tables.state_count, 0);
  for (std::uint64_t s = 0; s < tables.state_count; ++s) {
    FingerprintWriter w;
    w.value(tables.futures_fp[s]);
    w.count(0);
    tables.seeds[s] = w.finish();
  }
  FingerprintWriter dead;
  dead.count(0);
  tables.dead = dead.finish();
}

namespace {

// Written as the end of a suffix walk that dies before the token's end.
constexpr Fingerprint DEAD_END = (Fingerprint{0x452821e638d01377ull} << 64) | 0xbe5466cf34e90c6cull;
constexpr Fingerprint FOLD_MULTIPLIER = (Fingerprint{0xc0ac29b7c97c50ddull} << 64) | 0x3f84d5b5b5470917ull;
constexpr Fingerprint FOLD_COUNT = (Fingerprint{0x9216d5d98979fb1bull} << 64) | 0xd1310ba698dfb5acull;

// The rest of a walk with one more step's completions in front of it.
Fingerprint fold(Fingerprint rest, Fingerprint step) { return fmix128(rest * FOLD_MULTIPLIER + step); }

// The rest of a suffix walk from one state before one byte of the token,
// per follow class: the digest of its completions, folded from the walk's
// end, and their number. Walks from two start offsets that meet in one
// state at one offset go on alike and share it, so a token of n bytes
// through a terminal that ends at every byte costs about n steps, not the
// n^2 of walking every suffix to its end. Past a budget of entries the
// walks are still folded, only not remembered.
class SuffixTails {
 public:
  SuffixTails(std::uint64_t length, std::uint64_t classes, std::uint64_t budget)
      : classes_(classes), by_offset_(length + 1), budget_(budget) {}

  std::optional<std::uint64_t> find(std::uint64_t offset, std::uint32_t state) const {
    for (const auto& [s, entry] : by_offset_[offset])
      if (s == state) return entry;
    return std::nullopt;
  }
  void remember(std::uint64_t offset, std::uint32_t state, std::span<const Fingerprint> digests,
                std::span<const std::uint64_t> counts) {
    if (entries_ >= budget_) return;
    by_offset_[offset].emplace_back(state, entries_++);
    digests_.insert(digests_.end(), digests.begin(), digests.end());
    counts_.insert(counts_.end(), counts.begin(), counts.end());
  }
  Fingerprint digest(std::uint64_t entry, std::uint64_t c) const { return digests_[entry * classes_ + c]; }
  std::uint64_t count(std::uint64_t entry, std::uint64_t c) const { return counts_[entry * classes_ + c]; }

 private:
  std::uint64_t classes_;
  std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint64_t>, 2>> by_offset_;
  std::uint64_t budget_;
  std::uint64_t entries_ = 0;
  std::vector<Fingerprint> digests_;
  std::vector<std::uint64_t> counts_;
};

}  // namespace

TokenSuffixTable build_token_suffix_table(const ObservationTables& tables, std::string_view token,
                                          std::optional<std::uint64_t> remembered_steps) {
  TokenSuffixTable table;
  const std::uint64_t n = token.size();
  const std::uint64_t a = tables.follow_class_count();
  table.length = n;
  table.classes = a;
  table.entries.assign(a * n, 0);
  // A fresh lexing of token[j..] from the start state; a state without
  // futures ends the walk, since nothing more can be produced from it.
  // Suffix j refers only to suffixes that start later, so filling offsets
  // from the end serves every lookup from a finished entry.
  // Each remembered step holds a digest per follow class, as the table
  // holds one per class and offset: two per byte keep the memory within a
  // few times the table's (a lexer of thousands of states can have hundreds
  // of follow classes), and a run that ends a terminal at every byte needs
  // about one per byte.
  SuffixTails tails(n, a, remembered_steps.value_or(2 * n + 16));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> path;  // (state, offset) not yet remembered
  std::vector<Fingerprint> digest(a);
  std::vector<std::uint64_t> count(a);
  for (std::uint64_t j = n; j-- > 0;) {
    path.clear();
    std::uint32_t state = tables.start;
    std::uint64_t i = j;
    std::optional<std::uint64_t> met;
    while (true) {
      if ((met = tails.find(i, state))) break;
      path.emplace_back(state, i);
      if (i == n || !tables.has_futures[state]) break;
      const std::uint32_t next = tables.step(state, static_cast<std::uint8_t>(token[i]));
      if (next == NO_TARGET) break;
      state = next;
      ++i;
    }
    std::size_t k = path.size();
    if (met) {
      for (std::uint64_t c = 0; c < a; ++c) {
        digest[c] = tails.digest(*met, c);
        count[c] = tails.count(*met, c);
      }
    } else {
      // The walk ends here: alive at the token's end in a state with
      // futures, dead otherwise.
      const auto [last, offset] = path[--k];
      const bool alive = offset == n && tables.has_futures[last];
      for (std::uint64_t c = 0; c < a; ++c) {
        digest[c] = alive ? tables.future(c, last) : DEAD_END;
        count[c] = 0;
      }
      tails.remember(offset, last, digest, count);
    }
    // Each earlier step's completions are those of the state it moves to.
    while (k-- > 0) {
      const auto [from, offset] = path[k];
      const std::uint32_t next = k + 1 < path.size() ? path[k + 1].first : state;
      const std::uint32_t o = static_cast<std::uint32_t>(offset + 1);
      const std::vector<std::uint32_t>& finals = tables.finals[next];
      if (!finals.empty()) {
        // The step's completions, written once for every class that allows
        // them all (as a rule every class).
        const auto step_of = [&](std::uint64_t c, bool filtered, std::uint64_t& written) {
          FingerprintWriter w;
          for (std::uint32_t m : finals) {
            if (filtered && !tables.allows(c, m)) continue;
            w.completion(m, o, o < n ? table.at(tables.follow_class_of(m), o) : NO_SUFFIX);
            ++written;
          }
          return w.finish();
        };
        std::optional<Fingerprint> all;
        for (std::uint64_t c = 0; c < a; ++c) {
          const bool allows_all =
              std::all_of(finals.begin(), finals.end(), [&](std::uint32_t m) { return tables.allows(c, m); });
          std::uint64_t written = 0;
          Fingerprint step;
          if (allows_all) {
            if (!all) all = step_of(c, false, written);
            step = *all;
            written = finals.size();
          } else {
            step = step_of(c, true, written);
          }
          if (written == 0) continue;
          digest[c] = fold(digest[c], step);
          count[c] += written;
        }
      }
      tails.remember(offset, from, digest, count);
    }
    for (std::uint64_t c = 0; c < a; ++c) table.entries[c * n + j] = fold(digest[c], FOLD_COUNT + count[c]);
  }
  return table;
}

PreparedStratum prepare_stratum(std::vector<std::string_view> tokens, std::vector<const TokenSuffixTable*> suffixes,
                                std::vector<Fingerprint> weights) {
  PreparedStratum s;
  const std::size_t count = tokens.size();
  s.common_prefix.assign(count, 0);
  s.weight_sums.assign(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      const std::string_view a = tokens[i - 1], b = tokens[i];
      const std::size_t limit = std::min(a.size(), b.size());
      std::size_t p = 0;
      while (p < limit && a[p] == b[p]) ++p;
      s.common_prefix[i] = static_cast<std::uint32_t>(p);
    }
    s.weight_sums[i + 1] = s.weight_sums[i] + weights[i];
  }
  while (s.leading_empty < count && tokens[s.leading_empty].empty()) ++s.leading_empty;
  for (std::size_t i = s.leading_empty; i < count;) {
    const std::uint8_t b = static_cast<std::uint8_t>(tokens[i][0]);
    std::size_t end = i + 1;
    while (end < count && static_cast<std::uint8_t>(tokens[end][0]) == b) ++end;
    s.first_byte_range[b] = {i, end};
    s.first_bytes.push_back(b);
    i = end;
  }
  s.tokens = std::move(tokens);
  s.suffixes = std::move(suffixes);
  s.weights = std::move(weights);
  return s;
}

std::unique_ptr<StateScratch> ScratchPool::lease() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<StateScratch> scratch = std::move(idle_.back());
      idle_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<StateScratch>();
}

void ScratchPool::give_back(std::unique_ptr<StateScratch> scratch) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(scratch));
}

namespace {

Fingerprint observation(const ObservationTables& tables, const StateScratch& s, std::string_view token,
                        const TokenSuffixTable* suffix, bool alive, std::uint32_t end_state) {
  if (s.completions.empty()) return alive ? tables.seeds[end_state] : tables.dead;
  FingerprintWriter w;
  if (alive) w.value(tables.future(0, end_state));
  for (const auto& [m, o] : s.completions) {
    if (o < token.size() && suffix == nullptr) internal_stop("child suffix hashes required for live edge");
    w.completion(m, o, o < token.size() ? suffix->at(tables.follow_class_of(m), o) : NO_SUFFIX);
  }
  w.count(s.completions.size());
  return w.finish();
}

// Walks the tokens [lo, hi) of the stratum from `state`, resuming each at
// its common prefix with the previous one; returns their weighted sum.
Fingerprint walk_range(const ObservationTables& tables, const PreparedStratum& stratum, std::uint32_t state,
                       bool own, std::uint64_t lo, std::uint64_t hi, StateScratch& s) {
  s.frames.clear();
  s.completions.clear();
  if (own)
    for (std::uint32_t m : tables.finals[state]) s.completions.emplace_back(m, 0);
  s.frames.push_back({0, s.completions.size(), state});
  Fingerprint sum = 0;
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::string_view token = stratum.tokens[i];
    const std::uint64_t p = i == lo ? 0 : stratum.common_prefix[i];
    const std::uint64_t f = std::min<std::uint64_t>(p, s.frames.size() - 1);
    s.completions.resize(s.frames[f].completions);
    s.frames.resize(f + 1);
    bool alive = s.frames[f].dead == 0;
    if (alive) {
      std::uint32_t current = s.frames[f].state;
      for (std::uint64_t k = f; k < token.size(); ++k) {
        const std::uint32_t next = tables.step(current, static_cast<std::uint8_t>(token[k]));
        if (next == NO_TARGET) {
          s.frames.push_back({1, s.completions.size(), NO_TARGET});
          alive = false;
          break;
        }
        const std::uint32_t q = static_cast<std::uint32_t>(k + 1);
        for (std::uint32_t m : tables.finals[next]) s.completions.emplace_back(m, q);
        s.frames.push_back({0, s.completions.size(), next});
        current = next;
      }
    }
    const std::uint32_t end_state = alive ? s.frames.back().state : NO_TARGET;
    sum += stratum.weights[i] * observation(tables, s, token, stratum.suffixes[i], alive, end_state);
  }
  return sum;
}

}  // namespace

Fingerprint stratum_signature(const ObservationTables& tables, const PreparedStratum& stratum, std::uint32_t state,
                              bool count_own_finals, StateScratch* scratch) {
  if (scratch == nullptr) internal_stop("state scratch lease must be populated");
  const bool own = count_own_finals && !tables.finals[state].empty();
  Fingerprint sig = 0;
  if (stratum.leading_empty > 0) sig += walk_range(tables, stratum, state, own, 0, stratum.leading_empty, *scratch);
  for (std::uint8_t b : stratum.first_bytes) {
    const auto [lo, hi] = stratum.first_byte_range[b];
    if (own || tables.step(state, b) != NO_TARGET) {
      sig += walk_range(tables, stratum, state, own, lo, hi, *scratch);
    } else {
      // Every token of the range dies on its first byte with nothing seen.
      sig += (stratum.weight_sums[hi] - stratum.weight_sums[lo]) * tables.dead;
    }
  }
  return sig;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
