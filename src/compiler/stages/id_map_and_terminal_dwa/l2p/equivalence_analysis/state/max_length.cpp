/*
 * Groups lexer states whose filtered outputs agree along bounded strings of representative bytes.
 * States are first labelled by their outputs; Refiner then splits classes by the labels of their
 * successors, each round looking one byte further. Rounds end at the depth bound, if there is one,
 * when every state is alone, or when a round changes nothing. Label numbers carry no meaning from
 * one round to the next, so partitions are compared up to renumbering. The entry points share this
 * loop and differ in what they hand back: a representative per queried state, a map per depth, or
 * the labels themselves.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <string>

#include <absl/container/inlined_vector.h>

#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t CHUNK = 1024;

using platform::ms_between;

bool profile_on() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

// Runs blocks of CHUNK indexes in parallel, so body may write only to slots that belong to its own
// index. For n = 2500 there are (2500 + 1023) / 1024 = 3 blocks, the last covering 2048 to 2499; n
// = 0 gives none.
template <class Body>
void for_chunks(std::size_t n, const Body& body) {
  platform::parallel_for(std::size_t{0}, (n + CHUNK - 1) / CHUNK, [&](std::size_t chunk) {
    const std::size_t end = std::min(n, (chunk + 1) * CHUNK);
    for (std::size_t i = chunk * CHUNK; i < end; ++i) body(i);
  });
}

// Xor-shifts and multiplications by odd constants are invertible modulo 2^64, so distinct inputs
// stay distinct here; collisions arise only when row_hash folds several words into one.
std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

// Stops instead of truncating, because a wrapped label would silently merge unrelated classes.
std::uint32_t checked_label(std::uint64_t label, const char* what) {
  if (label > std::numeric_limits<std::uint32_t>::max()) internal_stop(what);
  return static_cast<std::uint32_t>(label);
}

struct Labelling {
  // Indexed by state, with every label below count.
  std::vector<std::uint32_t> labels;
  std::uint32_t count = 0;
};

// Successor of every state on each representative byte, n rows of m.
struct RestrictedSuccessors {
  std::vector<std::uint32_t> cells;
  std::size_t width = 0;
};

// Copies only the columns the rounds read out of the 256-wide table. With width 3, the successor
// of state 2 on bytes[1] lands in cell 2 * 3 + 1 = 7.
RestrictedSuccessors restricted_successors(const RawLexerTable& table, std::span<const std::uint8_t> bytes) {
  RestrictedSuccessors out;
  out.width = bytes.size();
  const std::size_t n = table.state_count();
  // Checked once up front, since the parallel copy below indexes the raw cells without bounds
  // checks.
  if (std::uint64_t{n} * 256 > table.table->size()) internal_stop("index out of bounds: table shorter than its states");
  out.cells.assign(n * out.width, NO_TARGET);
  const std::uint32_t* cells = table.table->data();
  for_chunks(n, [&](std::size_t s) {
    for (std::size_t j = 0; j < out.width; ++j) out.cells[s * out.width + j] = cells[s * 256 + bytes[j]];
  });
  return out;
}

// Both round variants share their buffers across rounds.
class Refiner {
 public:
  // Keeps a reference and a span, so both arguments must outlive the refiner. A row has one slot
  // more than there are bytes, for the initial label.
  Refiner(const RestrictedSuccessors& successors, std::span<const std::uint32_t> initial)
      : successors_(successors), initial_(initial), n_(initial.size()), row_width_(successors.width + 1) {
    hashes_.resize(n_);
  }

  // Both variants give the same partition but may number its classes differently. Auto has to be
  // resolved by chosen_variant beforehand, as anything other than Sorted runs interned here.
  Labelling round(const Labelling& current, MaxLengthRefineMode variant) {
    if (variant == MaxLengthRefineMode::Sorted) return round_sorted(current);
    return round_interned(current);
  }

 private:
  // A missing transition keeps its marker instead of a label, so a state with no move on a byte
  // matches only states that also lack it.
  std::uint32_t successor_label(const Labelling& current, std::size_t s, std::size_t j) const {
    const std::uint32_t t = successors_.cells[s * successors_.width + j];
    return t == NO_TARGET ? NO_TARGET : current.labels[t];
  }

  void write_row(const Labelling& current, std::size_t s, std::uint32_t* into) const {
    // Without the initial label in slot 0, states with equal successors but different outputs
    // would merge. With it, each round can only split the classes of the round before.
    into[0] = initial_[s];
    for (std::size_t j = 0; j < successors_.width; ++j) into[j + 1] = successor_label(current, s, j);
  }

  // Each word is folded into the running hash, so position matters as well as value. Equal rows
  // hash equally, but equal hashes prove nothing, which is why both variants also compare the rows
  // themselves.
  std::uint64_t row_hash(const std::uint32_t* row) const {
    std::uint64_t h = mix(std::uint64_t{row_width_} ^ 0x9e3779b97f4a7c15ull);
    for (std::size_t i = 0; i < row_width_; ++i) h = mix(h ^ (std::uint64_t{row[i]} - 0x5db4512b69c11bf9ull));
    return h;
  }

  // Writes out all rows, sorts the state indexes so that equal rows become neighbours, and numbers
  // the runs. For 1000 states and 16 bytes that takes 1000 * 17 = 17000 cells. Labels follow hash
  // order, not state order.
  Labelling round_sorted(const Labelling& current) {
    if (row_width_ == 0) internal_stop("chunk_size must not be zero");
    rows_.resize(n_ * row_width_);
    for_chunks(n_, [&](std::size_t s) {
      write_row(current, s, rows_.data() + s * row_width_);
      hashes_[s] = row_hash(rows_.data() + s * row_width_);
    });
    order_.resize(n_);
    std::iota(order_.begin(), order_.end(), 0u);
    auto row_of = [&](std::uint32_t s) { return rows_.data() + std::size_t{s} * row_width_; };
    // The hash settles a comparison without reading rows whenever it differs; comparing rows next
    // keeps equal ones adjacent even when different rows collide. The index as last key makes the
    // order total, so it does not depend on thread scheduling.
    platform::parallel_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (hashes_[a] != hashes_[b]) return hashes_[a] < hashes_[b];
      const auto c = std::lexicographical_compare_three_way(row_of(a), row_of(a) + row_width_, row_of(b),
                                                            row_of(b) + row_width_);
      if (c != 0) return c < 0;
      return a < b;
    });
    Labelling next;
    next.labels.assign(n_, 0);
    std::uint64_t label = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::uint32_t s = order_[i];
      if (i > 0) {
        const std::uint32_t p = order_[i - 1];
        if (hashes_[s] != hashes_[p] || !std::equal(row_of(s), row_of(s) + row_width_, row_of(p))) ++label;
      }
      next.labels[s] = checked_label(label, "partition block id");
    }
    // The last label plus one is the count, except that with no states there is no last label.
    next.count = n_ == 0 ? 0 : checked_label(label + 1, "partition block id");
    return next;
  }

  // Hashes the rows in parallel without keeping them, then assigns labels serially in state order,
  // so classes are numbered by first appearance. Rows are recomputed from the current labels when
  // compared, which saves the full row buffer of the sorted variant.
  Labelling round_interned(const Labelling& current) {
    for_chunks(n_, [&](std::size_t s) {
      absl::InlinedVector<std::uint32_t, 64> row(row_width_);
      write_row(current, s, row.data());
      hashes_[s] = row_hash(row.data());
    });
    platform::FlatHashMap<std::uint64_t, absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1>> groups;
    Labelling next;
    next.labels.assign(n_, 0);
    std::uint64_t count = 0;
    for (std::size_t s = 0; s < n_; ++s) {
      auto& bucket = groups[hashes_[s]];
      bool joined = false;
      // A bucket holds one entry per distinct row with this hash, normally one; further entries
      // come from collisions.
      for (const auto& [rep, label] : bucket) {
        if (initial_[s] != initial_[rep]) continue;
        bool same = true;
        for (std::size_t j = 0; j < successors_.width && same; ++j)
          same = successor_label(current, s, j) == successor_label(current, rep, j);
        if (same) {
          next.labels[s] = label;
          joined = true;
          break;
        }
      }
      if (joined) continue;
      const std::uint32_t label = checked_label(count++, "partition block id");
      // The first state of a class stands for it, so later states are compared with it alone.
      bucket.emplace_back(static_cast<std::uint32_t>(s), label);
      next.labels[s] = label;
    }
    next.count = checked_label(count, "partition block id");
    return next;
  }

  const RestrictedSuccessors& successors_;
  std::span<const std::uint32_t> initial_;
  std::size_t n_;
  std::size_t row_width_;
  // Used by the sorted variant only, and kept between rounds to avoid allocating again.
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> order_;
};

// Whether two labellings describe one partition (numbering aside).
bool same_counted_partition(const Labelling& a, const Labelling& b) {
  // Differing counts already rule out equality. Past this point the loop checks that labels pair
  // up one to one.
  if (a.labels.size() != b.labels.size() || a.count != b.count) return false;
  std::vector<std::uint32_t> forward(a.count, NO_TARGET), backward(b.count, NO_TARGET);
  for (std::size_t s = 0; s < a.labels.size(); ++s) {
    const std::uint32_t x = a.labels[s], y = b.labels[s];
    if (x >= a.count || y >= b.count) return false;
    // The first meeting of two labels fixes their pairing, and any later conflict fails. {0,0,1}
    // and {1,1,0} agree through 0-1 and 1-0; {0,0,1} and {0,1,1} fail at the second state, where 0
    // is already paired with 0.
    if (forward[x] == NO_TARGET) forward[x] = y;
    if (backward[y] == NO_TARGET) backward[y] = x;
    if (forward[x] != y || backward[y] != x) return false;
  }
  return true;
}

// Maps each state to the lowest state of its class, which removes the arbitrary numbering: labels
// {1,0,1} with bound 2 become {0,1,0}.
CanonicalMap canonical_map(std::span<const std::uint32_t> labels, std::uint32_t bound) {
  std::vector<std::uint32_t> lowest(bound, NO_TARGET);
  std::vector<std::uint32_t> map(labels.size());
  for (std::size_t s = 0; s < labels.size(); ++s) {
    if (labels[s] >= bound) internal_stop("index out of bounds: label beyond its class count");
    if (lowest[labels[s]] == NO_TARGET) lowest[labels[s]] = static_cast<std::uint32_t>(s);
    map[s] = lowest[labels[s]];
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(map));
}

// Only steers speed, since either variant finds the same classes. 60 bytes pass for any n, 16
// bytes pass up to 16384 states, and 20 bytes never pass.
bool sorted_variant_fits(std::size_t m, std::size_t n) { return m >= 58 || (n <= 16384 && m <= 16); }

// An explicit request wins; the fit test matters only under Auto.
MaxLengthRefineMode chosen_variant(MaxLengthRefineMode refine, bool sorted_by_auto) {
  if (refine != MaxLengthRefineMode::Auto) return refine;
  return sorted_by_auto ? MaxLengthRefineMode::Sorted : MaxLengthRefineMode::Interned;
}

// A null filter keeps every terminal, while a terminal past the end of a given filter counts as
// inactive.
bool active_terminal(const ActiveTerminals* active, std::uint32_t t) {
  return active == nullptr || (t < active->size() && (*active)[t] != 0);
}

// Lists compare element by element, so the order in which a state lists its terminals counts. The
// defaulted comparisons follow declaration order: finals, futures, then moves.
struct OutputKey {
  std::vector<std::uint32_t> finals, futures;
  std::uint8_t moves = 0;
  bool operator==(const OutputKey&) const = default;
  auto operator<=>(const OutputKey&) const = default;
};

// Builds a filtered key per state, sorts the states by key and numbers the runs of equal keys from
// 0. The moves flag is taken unfiltered, so states left with no terminals can still differ by it.
// It must have an entry for every output.
Labelling output_key_labels(std::span<const StateOutputs> outputs, std::span<const std::uint8_t> moves,
                            const ActiveTerminals* active) {
  const std::size_t n = outputs.size();
  std::vector<OutputKey> keys(n);
  for_chunks(n, [&](std::size_t s) {
    for (std::uint32_t t : outputs[s].finals)
      if (active_terminal(active, t)) keys[s].finals.push_back(t);
    for (std::uint32_t t : outputs[s].futures)
      if (active_terminal(active, t)) keys[s].futures.push_back(t);
    keys[s].moves = moves[s];
  });
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  platform::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto c = keys[a] <=> keys[b];
    return c != 0 ? c < 0 : a < b;
  });
  Labelling out;
  out.labels.assign(n, 0);
  std::uint64_t label = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !(keys[order[i]] == keys[order[i - 1]])) ++label;
    out.labels[order[i]] = checked_label(label, "initial label id");
  }
  out.count = n == 0 ? 0 : checked_label(label + 1, "initial label id");
  return out;
}

Labelling output_key_labels(const RawLexerTable& table, const ActiveTerminals* active) {
  return output_key_labels(table.outputs, states_with_outgoing_edges(table), active);
}

// Picks the lowest queried state of each class, never one outside the query. If 5 and 2 share a
// class and 7 is alone, the query {5,2,7} gives {2,2,7}. Duplicates are allowed and get the same
// answer.
std::vector<std::uint64_t> representatives_of(std::span<const std::uint64_t> query, const Labelling& labels) {
  struct Entry {
    std::uint32_t label;
    std::uint64_t state;
    std::size_t position;
  };
  // The position travels with each entry so that answers return to query order after sorting.
  std::vector<Entry> entries(query.size());
  for_chunks(query.size(), [&](std::size_t i) {
    if (query[i] >= labels.labels.size()) internal_stop("index out of bounds: query state beyond the table");
    entries[i] = {labels.labels[query[i]], query[i], i};
  });
  platform::parallel_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.label != b.label) return a.label < b.label;
    if (a.state != b.state) return a.state < b.state;
    return a.position < b.position;
  });
  std::vector<std::uint64_t> out(query.size());
  std::uint64_t rep = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // States ascend within a label, so the first entry of a run is its lowest state.
    if (i == 0 || entries[i].label != entries[i - 1].label) rep = entries[i].state;
    out[entries[i].position] = rep;
  }
  return out;
}

}  // namespace

// Ignores case and surrounding space, so " Sorted " is accepted; an unknown or empty word falls
// back to Auto instead of failing.
MaxLengthRefineMode parse_max_length_refine_mode(std::string_view value) {
  std::string word(platform::trim_unicode_space(value));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "sorted") return MaxLengthRefineMode::Sorted;
  if (word == "interned") return MaxLengthRefineMode::Interned;
  return MaxLengthRefineMode::Auto;
}

MaxLengthRefineMode max_length_refine_mode() {
  // Read once, on the first call, and fixed for the rest of the process.
  static const MaxLengthRefineMode mode = [] {
    const std::optional<std::string> value = platform::read_setting("QUARVEL_MAX_LENGTH_REFINE_MODE");
    if (!value || !platform::is_valid_utf8(*value)) return MaxLengthRefineMode::Auto;
    return parse_max_length_refine_mode(*value);
  }();
  return mode;
}

// Returns the bytes that rounds must try. With a class map, one active byte stands for its whole
// class, which requires all bytes of a class to lead to the same successor in every state. The
// result is then in class order, not byte order.
std::vector<std::uint8_t> collect_class_representative_bytes(const std::array<bool, 256>* active_bytes,
                                                             const ByteClassMap* byte_classes) {
  auto active = [&](int b) { return active_bytes == nullptr || (*active_bytes)[b]; };
  std::vector<std::uint8_t> bytes;
  if (byte_classes == nullptr) {
    for (int b = 0; b < 256; ++b)
      if (active(b)) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
  }
  const int top = *std::max_element(byte_classes->begin(), byte_classes->end());
  std::vector<int> lowest(top + 1, 256);
  // Going downwards leaves the lowest active byte of each class in place. If 10 and 20 share a
  // class and only 20 is active, 20 is chosen; a class with no active byte keeps 256 and is
  // skipped.
  for (int b = 255; b >= 0; --b)
    if (active(b)) lowest[(*byte_classes)[b]] = b;
  for (int c = 0; c <= top; ++c)
    if (lowest[c] < 256) bytes.push_back(static_cast<std::uint8_t>(lowest[c]));
  return bytes;
}

// Returns, for each query position, the lowest queried state that k rounds cannot separate from
// it. All table states are refined even for a small query, because a successor may lie outside the
// query.
std::vector<std::uint64_t> max_length_equiv(const RawLexerTable& table, std::span<const std::uint64_t> query_states,
                                            std::uint64_t k, const ActiveTerminals* active_terminals,
                                            const std::array<bool, 256>* active_bytes,
                                            const ByteClassMap* byte_classes, std::string_view mode,
                                            MaxLengthRefineMode refine) {
  if (query_states.empty()) return {};
  const bool profiling = profile_on();
  const Clock::time_point t_start = profiling ? Clock::now() : Clock::time_point{};
  const std::vector<std::uint8_t> bytes = collect_class_representative_bytes(active_bytes, byte_classes);
  const Clock::time_point t_bytes = profiling ? Clock::now() : Clock::time_point{};

  const std::size_t n = table.state_count();
  bool full_query = query_states.size() == n;
  // Only the exact sequence 0 to n - 1 counts as full; a permutation does not. This affects the
  // choice of variant under Auto and the profile line, not the result.
  for (std::size_t i = 0; full_query && i < n; ++i) full_query = query_states[i] == i;
  const std::size_t m = bytes.size();

  Labelling labels = output_key_labels(table, active_terminals);
  // A separate copy, because labels is replaced every round while the refiner keeps reading the
  // initial labels through its span.
  const std::vector<std::uint32_t> initial = labels.labels;
  std::uint64_t iterations = 0;
  // With no active bytes, or with every state already alone, a round could not split anything.
  if (m != 0 && labels.count != n) {
    const RestrictedSuccessors successors = restricted_successors(table, bytes);
    Refiner refiner(successors, initial);
    const MaxLengthRefineMode variant = chosen_variant(refine, full_query && sorted_variant_fits(m, n));
    while (iterations < k) {
      Labelling next = refiner.round(labels, variant);
      const bool stable = same_counted_partition(labels, next);
      labels = std::move(next);
      ++iterations;
      // Once a round changes nothing, later rounds would see the same rows up to renumbering, so
      // stopping before k gives the same classes.
      if (labels.count == n || stable) break;
    }
  }
  const Clock::time_point t_compute = profiling ? Clock::now() : Clock::time_point{};
  std::vector<std::uint64_t> reps = representatives_of(query_states, labels);
  if (profiling) {
    const Clock::time_point t_end = Clock::now();
    platform::profile_line(
        "max_length_equiv",
        "mode=" + std::string(mode) + " query_states=" + std::to_string(query_states.size()) +
            " dfa_states=" + std::to_string(n) + " k=" + std::to_string(k) + " active_bytes=" + std::to_string(m) +
            " full_state_query=" + (full_query ? "true" : "false") + " iterations=" + std::to_string(iterations) +
            " reps=" + std::to_string(labels.count) + " active_bytes_ms=" +
            platform::format_ms(ms_between(t_start, t_bytes)) + " compute_ms=" +
            platform::format_ms(ms_between(t_bytes, t_compute)) + " mapping_ms=" +
            platform::format_ms(ms_between(t_compute, t_end)) + " total_ms=" +
            platform::format_ms(ms_between(t_start, t_end)));
  }
  return reps;
}

// Entry d of the result maps each state to the lowest state of its class after d rounds, entry 0
// being the initial labels. If k = 5 and round 2 is stable, entries 3 to 5 share the array of
// entry 2. A table without states yields a single empty map.
std::vector<CanonicalMap> kbounded_partitions_by_depth(const RawLexerTable& table, std::uint64_t k,
                                                       std::span<const std::uint32_t> initial_labels,
                                                       const std::array<bool, 256>* active_bytes,
                                                       const ByteClassMap* byte_classes, MaxLengthRefineMode refine) {
  const std::size_t n = table.state_count();
  if (initial_labels.size() != n)
    internal_stop("assertion `left == right` failed: " + std::to_string(initial_labels.size()) +
                  " != " + std::to_string(n));
  if (n == 0) return {std::make_shared<const std::vector<std::uint32_t>>()};
  const std::vector<std::uint8_t> bytes = collect_class_representative_bytes(active_bytes, byte_classes);
  // Initial labels must be numbered without gaps: the count is taken as the largest label plus
  // one, and a count equal to n is read as every state being alone.
  const std::uint32_t b = *std::max_element(initial_labels.begin(), initial_labels.end()) + 1;
  std::vector<CanonicalMap> maps{canonical_map(initial_labels, b)};
  if (b != n && !bytes.empty()) {
    const RestrictedSuccessors successors = restricted_successors(table, bytes);
    Refiner refiner(successors, initial_labels);
    const MaxLengthRefineMode variant = chosen_variant(refine, sorted_variant_fits(bytes.size(), n));
    Labelling labels{{initial_labels.begin(), initial_labels.end()}, b};
    for (std::uint64_t depth = 1; depth <= k; ++depth) {
      Labelling next = refiner.round(labels, variant);
      const bool stable = same_counted_partition(labels, next);
      labels = std::move(next);
      maps.push_back(canonical_map(labels.labels, labels.count));
      if (labels.count == n || stable) break;
    }
  }
  // Depths past a stable partition share its array.
  while (maps.size() < k + 1) maps.push_back(maps.back());
  return maps;
}

std::vector<std::uint32_t> initial_output_labels(std::span<const StateOutputs> outputs,
                                                 std::span<const std::uint8_t> moves,
                                                 const ActiveTerminals* active_terminals) {
  return output_key_labels(outputs, moves, active_terminals).labels;
}

// Refines without a depth bound over a caller-built successor matrix of n rows by width, whose
// entries are state indexes or NO_TARGET. Initial labels must have no gaps, as in
// kbounded_partitions_by_depth. The returned numbering is arbitrary, so only equality between
// labels is meaningful.
std::vector<std::uint32_t> refine_successor_labels_until_stable(std::vector<std::uint32_t> successors,
                                                                std::size_t width,
                                                                std::span<const std::uint32_t> initial) {
  const std::size_t n = initial.size();
  if (successors.size() != n * width) internal_stop("index out of bounds: successor rows shorter than the states");
  Labelling labels{{initial.begin(), initial.end()},
                   n == 0 ? 0 : *std::max_element(initial.begin(), initial.end()) + 1};
  // Nothing can split here, so the initial labels go back unchanged.
  if (width == 0 || labels.count == n) return std::move(labels.labels);
  const RestrictedSuccessors rows{std::move(successors), width};
  Refiner refiner(rows, initial);
  // Ends without a bound because each round that is not stable adds at least one class, and there
  // can be no more than n.
  for (;;) {
    Labelling next = refiner.round(labels, MaxLengthRefineMode::Sorted);
    const bool stable = same_counted_partition(labels, next);
    labels = std::move(next);
    if (labels.count == n || stable) return std::move(labels.labels);
  }
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
