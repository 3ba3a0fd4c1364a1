/*
 * Groups query states by refining one initial class with token signatures, and holds the presets
 * and helpers around that refinement. Columns are chosen first, because the observation tables
 * point straight into the chosen table and into the caller's follow rows, so both must outlive the
 * walks. Tokens are then sorted, suffix tables built, and strata run in order: signatures are
 * taken in parallel, then classes are split on the calling thread. The live list links the two
 * steps, since signatures are matched to entries by live position and each split shrinks the list
 * for the next stratum.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/fast_state_equiv.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <tbb/blocked_range.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/observation_fingerprints.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

namespace {

// A dense table (256 targets per state) as one column per byte class. One
// byte per class reads each row: the last byte of the class, the one whose
// write stood when every byte of the row was written in order. A class
// without a byte keeps NO_TARGET.
std::vector<std::uint32_t> compact_columns(const std::vector<std::uint32_t>& dense, std::uint64_t state_count,
                                           const ByteClasses& classes) {
  const std::uint64_t c = classes.class_count;
  std::vector<std::uint32_t> compact(state_count * c, NO_TARGET);
  std::array<std::uint16_t, 256> last_byte{};
  std::array<bool, 256> has_byte{};
  for (int b = 0; b < 256; ++b) {
    last_byte[classes.class_of_byte[b]] = static_cast<std::uint16_t>(b);
    has_byte[classes.class_of_byte[b]] = true;
  }
  // Parallel lists of the populated classes, so the row loop needs no test. With class 0 ending at
  // byte 255, class 2 at byte 9 and class 1 empty, a row gives out[0] = row[255] and out[2] =
  // row[9], while out[1] stays NO_TARGET.
  std::vector<std::uint16_t> read_byte;
  std::vector<std::uint32_t> read_class;
  for (std::uint32_t k = 0; k < c && k < 256; ++k)
    if (has_byte[k]) {
      read_byte.push_back(last_byte[k]);
      read_class.push_back(k);
    }
  for (std::uint64_t s = 0; s < state_count; ++s) {
    const std::uint32_t* row = dense.data() + s * 256;
    std::uint32_t* out = compact.data() + s * c;
    for (std::size_t i = 0; i < read_byte.size(); ++i) out[read_class[i]] = row[read_byte[i]];
  }
  return compact;
}

}  // namespace

AnalysisDfaColumns::AnalysisDfaColumns(std::uint64_t state_count, SharedTable dense, ByteClasses classes,
                                       SharedTable compact)
    : state_count_(state_count), dense_(std::move(dense)), classes_(classes), compact_(std::move(compact)) {}

// Concurrent first callers wait on the once flag, so one build is shared. The result is null when
// neither a compact nor a dense table was given, and choose_columns tests for that.
const SharedTable& AnalysisDfaColumns::compact_table() const {
  std::call_once(once_, [&] {
    if (compact_ || !dense_) return;
    compact_ = std::make_shared<const std::vector<std::uint32_t>>(compact_columns(*dense_, state_count_, classes_));
  });
  return compact_;
}

// With a non-empty dense table, pointer identity settles the common case and a full content
// comparison the rest. Otherwise the shape alone decides: 10 states and 7 classes need a compact
// table of 70 cells. It asks for the table already built, so a match test never triggers a build.
bool analysis_dfa_matches(const AnalysisDfaColumns& dfa, const RawLexerTable& table) {
  if (dfa.state_count() != table.state_count()) return false;
  if (dfa.dense() && !dfa.dense()->empty()) {
    return dfa.dense() == table.table || *dfa.dense() == *table.table;
  }
  const SharedTable& compact = dfa.built_compact_table();
  return compact && compact->size() == std::uint64_t{table.state_count()} * dfa.byte_classes().class_count;
}

std::uint64_t discovery_sample_size(const std::optional<std::string>& value, std::uint64_t query_entries,
                                    std::uint64_t tokens) {
  if (!value) return query_entries >= 512 && tokens >= 4096 ? 125 : 0;
  return platform::parse_unsigned_decimal(*value).value_or(0);
}

bool early_stop_value(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  // Nothing is trimmed, so " true" with its leading space has five characters and reads as false.
  if (value->size() != 4) return false;
  std::string lower = *value;
  for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return lower == "true";
}

namespace {

// Cannot equal a query state, because each one is checked to be below the state count before use.
constexpr std::uint64_t NO_REPRESENTATIVE = ~std::uint64_t{0};

// The two fields belong together: class_count is the row stride of compact. Holding the shared
// pointer keeps the table alive while the observation tables read it through a raw pointer.
struct ColumnChoice {
  ByteClasses classes;
  SharedTable compact;
};

// A matching analysis DFA wins even when raw_columns is set. Next comes the table's own 256
// columns, on request or below 16000 states, and last a freshly computed set of byte classes with
// its own compact copy.
ColumnChoice choose_columns(const RawLexerTable& table, const FastStateEquivOptions& options) {
  if (options.analysis_dfa != nullptr && analysis_dfa_matches(*options.analysis_dfa, table)) {
    const SharedTable& compact = options.analysis_dfa->compact_table();
    if (compact) return {options.analysis_dfa->byte_classes(), compact};
  }
  ColumnChoice choice;
  if (options.raw_columns || table.state_count() < 16000) {
    // Each byte becomes its own class, so the stride is 256 and the dense table can be shared
    // without a copy.
    for (int b = 0; b < 256; ++b) choice.classes.class_of_byte[b] = static_cast<std::uint8_t>(b);
    choice.classes.class_count = 256;
    choice.compact = table.table;
    return choice;
  }
  choice.classes = compute_table_byte_classes(table);
  choice.compact = std::make_shared<const std::vector<std::uint32_t>>(
      compact_columns(*table.table, table.state_count(), choice.classes));
  return choice;
}

// Null means the terminal has no row, which observation_tables treats like an empty row. Ids past
// the end of a span are therefore allowed.
const ds::BitSet* follow_row(const FollowRows& rows, std::uint64_t m) {
  switch (rows.form) {
    case FollowRows::Form::Dense:
      return m < rows.dense.size() ? &rows.dense[m] : nullptr;
    case FollowRows::Form::Borrowed:
      return m < rows.borrowed.size() ? rows.borrowed[m] : nullptr;
    case FollowRows::Form::ByTerminal: {
      // Tested before the narrowing cast, or id 2^32 + 5 would find the row of terminal 5.
      if (m > 0xFFFFFFFFull) return nullptr;
      auto it = rows.by_terminal->find(static_cast<std::uint32_t>(m));
      return it == rows.by_terminal->end() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

// One past the highest index the rows call for, used to size the label range. The span forms count
// rows; the map form has no length, so it is scanned.
std::uint64_t follow_extent(const FollowRows& rows) {
  switch (rows.form) {
    case FollowRows::Form::Dense:
      return rows.dense.size();
    case FollowRows::Form::Borrowed:
      return rows.borrowed.size();
    case FollowRows::Form::ByTerminal: {
      std::uint64_t extent = 0;
      for (const auto& [key, set] : *rows.by_terminal) {
        extent = std::max<std::uint64_t>(extent, std::uint64_t{key} + 1);
        // Members count as well as keys: a map holding 3 -> {7} needs extent 8, not 4.
        set.for_each([&](std::uint64_t u) { extent = std::max(extent, u + 1); });
      }
      return extent;
    }
  }
  return 0;
}

// Flattens the lexer table into per-state arrays and gives terminals with equal follow rows one
// follow class. Suffix tables and future fingerprints hold one value per follow class, so merging
// equal rows cuts both their size and their cost.
ObservationTables observation_tables(const RawLexerTable& table, const ColumnChoice& columns,
                                      const FollowRows& rows) {
  ObservationTables t;
  t.compact = columns.compact->data();
  t.class_count = columns.classes.class_count;
  t.class_of_byte = columns.classes.class_of_byte;
  t.start = table.start;
  t.state_count = table.state_count();
  t.finals.resize(t.state_count);
  t.futures.resize(t.state_count);
  t.has_futures.resize(t.state_count);
  std::uint64_t labels = view_terminal_count(table.outputs);
  labels = std::max(labels, follow_extent(rows));
  t.label_count = labels;
  for (std::uint64_t s = 0; s < t.state_count; ++s) {
    t.finals[s] = table.outputs[s].finals;
    t.futures[s] = table.outputs[s].futures;
    t.has_futures[s] = t.futures[s].empty() ? 0 : 1;
  }
  t.follow_class.assign(labels, 0);
  // Class 0 is reserved for terminals with a missing or empty row, so interned rows are numbered
  // from 1.
  t.follow_rows.push_back(nullptr);
  absl::btree_map<std::pair<std::uint64_t, std::vector<std::uint64_t>>, std::uint64_t> interned;
  for (std::uint64_t m = 0; m < labels; ++m) {
    const ds::BitSet* row = follow_row(rows, m);
    if (row == nullptr || row->is_empty()) continue;
    // The length is part of the key, so rows with equal words but different lengths stay apart.
    // The size is read before the push, so the number is the index where the row lands: if
    // terminals 2 and 5 share the first non-empty row, both get class 1.
    auto [it, inserted] = interned.try_emplace({row->len, row->words}, t.follow_rows.size());
    if (inserted) t.follow_rows.push_back(row);
    t.follow_class[m] = it->second;
  }
  compute_future_fingerprints(t);
  // Must follow the future fingerprints, since each seed is made from the state's class 0
  // fingerprint.
  compute_state_seeds(t);
  return t;
}

struct Stratum {
  std::vector<std::uint64_t> positions;  // sorted positions, increasing
  // Tokens of a sample come again in their batches, so a sample is left out of the processed
  // totals.
  bool sample = false;
};

// Cuts the sorted tokens into m even ranges and takes the longest token of each. For n = 10 and m
// = 3 the ranges are [0,3), [3,6) and [6,10). Needs m <= n, or a range would be empty. The ranges
// are disjoint and in order, so the chosen positions increase, as prepare_stratum needs to find
// tokens with one first byte side by side.
std::vector<std::uint64_t> discovery_sample(std::span<const std::string_view> sorted, std::uint64_t m) {
  const std::uint64_t n = sorted.size();
  std::vector<std::uint64_t> chosen;
  for (std::uint64_t a = 0; a < m; ++a) {
    // The product is taken in 128 bits so that a * n cannot wrap.
    const std::uint64_t lo = static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * n) / m);
    const std::uint64_t hi =
        std::max(static_cast<std::uint64_t>((static_cast<unsigned __int128>(a + 1) * n) / m), lo + 1);
    if (lo >= n || hi > n) internal_stop("nonempty discovery stratum");
    std::uint64_t best = lo;
    // On equal lengths the later position wins: lengths 4, 6, 6 pick the third token.
    for (std::uint64_t p = lo; p < hi; ++p)
      if (sorted[p].size() >= sorted[best].size()) best = p;
    chosen.push_back(best);
  }
  return chosen;
}

// Class bookkeeping of the refinement.
struct Classes {
  // Stays in increasing query order in the live list, and an entry that leaves that list keeps its
  // class number here.
  std::vector<std::uint64_t> class_of;  // per query entry
  std::vector<std::uint64_t> members;   // per class
  std::vector<std::uint64_t> live;      // entries whose class has two or more members
};

// Splits classes by (old class, signature), so entries once separated never merge again, even with
// equal signatures. When some entries are not live, the first key met in a class keeps its number
// and later keys get new ones at the end, which leaves the numbers of settled classes valid.
// Example: class 0 has signatures A, B, A and class 1 a single entry; A keeps 0, B becomes 2, and
// the counts go from [3, 1] to [2, 1, 1].
void split_by_signature(Classes& c, std::span<const Fingerprint> signatures, bool all_live) {
  using Key = std::pair<std::uint64_t, Fingerprint>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      // The class number enters in the high half. Equality still compares the whole pair, so a
      // hash collision costs a probe and never joins two classes.
      return static_cast<std::size_t>(fmix128(k.second ^ (Fingerprint{k.first} << 64)));
    }
  };
  platform::FlatHashMap<Key, std::uint64_t, KeyHash> numbers;
  // Renumbering from zero is valid here because no settled entry holds an old number.
  if (all_live) {
    // Every class is renumbered by first appearance of its key.
    std::fill(c.members.begin(), c.members.end(), 0);
    c.members.clear();
    for (std::size_t i = 0; i < c.live.size(); ++i) {
      const std::uint64_t e = c.live[i];
      // Signatures are indexed by live position i, not by entry e. The old class is read before it
      // is overwritten below, and each entry is visited once, so old and new numbers do not mix in
      // the keys.
      auto [it, inserted] = numbers.try_emplace(Key{c.class_of[e], signatures[i]}, c.members.size());
      if (inserted) c.members.push_back(0);
      c.class_of[e] = it->second;
      ++c.members[it->second];
    }
  } else {
    platform::FlatHashMap<std::uint64_t, bool> kept;  // old class -> its first key was met
    for (std::size_t i = 0; i < c.live.size(); ++i) {
      const std::uint64_t e = c.live[i];
      const std::uint64_t old = c.class_of[e];
      const Key key{old, signatures[i]};
      auto found = numbers.find(key);
      std::uint64_t next;
      if (found != numbers.end()) {
        next = found->second;
      } else if (kept.try_emplace(old, true).second) {
        next = old;
        numbers.emplace(key, next);
      } else {
        next = c.members.size();
        c.members.push_back(0);
        numbers.emplace(key, next);
      }
      // Counts carry over from the previous round, so an entry that keeps its class must not be
      // counted again.
      if (next != old) {
        --c.members[old];
        ++c.members[next];
        c.class_of[e] = next;
      }
    }
  }
  // A class of one cannot split further, so its entry needs no more signatures.
  std::vector<std::uint64_t> live;
  for (std::uint64_t e : c.live)
    if (c.members[c.class_of[e]] >= 2) live.push_back(e);
  c.live = std::move(live);
}

// Slot i of the result belongs to live[i]. Each range writes its own slots, so the output needs no
// lock.
std::vector<Fingerprint> signatures_of_live(const ObservationTables& tables, const PreparedStratum& stratum,
                                            std::span<const std::uint64_t> live,
                                            std::span<const std::uint64_t> query_states, bool own,
                                            ScratchPool& pool) {
  std::vector<Fingerprint> out(live.size(), 0);
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, live.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    // One lease per range lets its buffers serve many entries without sharing them between
    // threads; returning it to the pool lets later strata reuse them.
    std::unique_ptr<StateScratch> scratch = pool.lease();
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      out[i] = stratum_signature(tables, stratum, static_cast<std::uint32_t>(query_states[live[i]]), own,
                                 scratch.get());
    pool.give_back(std::move(scratch));
  });
  return out;
}

}  // namespace

std::vector<std::uint64_t> fast_state_equiv(const RawLexerTable& lexer_table, std::span<const std::string_view> tokens,
                                            std::span<const std::uint64_t> query_states, const FollowRows& follow_rows,
                                            const FastStateEquivOptions& options) {
  const std::uint64_t q = query_states.size();
  if (q == 0) return {};
  // Checked up front, since signatures_of_live narrows states to 32 bits and the walks use them as
  // row indexes. Duplicate states are fine: they get equal signatures and stay together.
  for (std::uint64_t s : query_states)
    if (s >= lexer_table.state_count()) index_out_of_range(s, lexer_table.state_count());
  const ColumnChoice columns = choose_columns(lexer_table, options);
  // A quotient built with its analysis DFA keeps no rows of its own.
  const std::uint64_t cells = std::uint64_t{lexer_table.state_count()} * columns.classes.class_count;
  if (!columns.compact || columns.compact->size() != cells) internal_stop("lexer table rows must cover every state");
  const ObservationTables tables = observation_tables(lexer_table, columns, follow_rows);
  const std::uint64_t n = tokens.size();

  // Indexes are sorted instead of tokens, so the original position stays known for the weights.
  // Sorted order puts shared prefixes side by side, which lets a walk resume at the common prefix
  // with the previous token.
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  platform::parallel_sort(order.begin(), order.end(),
                          [&](std::uint64_t a, std::uint64_t b) { return tokens[a] < tokens[b]; });
  std::vector<std::string_view> sorted(n);
  std::vector<Fingerprint> weights(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    sorted[p] = tokens[order[p]];
    // fmix128 maps 0 to 0, so without the + 1 the first token would weigh nothing and its
    // observations would vanish from the sum.
    weights[p] = fmix128(Fingerprint{order[p]} + 1);
  }

  // A given size of 0 is raised to 1, as the next line divides by it.
  const std::uint64_t batch = options.batch_size ? std::max<std::uint64_t>(*options.batch_size, 1) : 250;
  // Rounds up: 501 tokens in batches of 250 make 3 batches, the last with one token. No tokens
  // make no batches, and the query entries then stay in one class.
  const std::uint64_t batches = (n + batch - 1) / batch;
  // Suffix tables are built just for tokens the allowed batches reach: 600 tokens with a limit of
  // 2 batches of 250 stop at 500. Samples are drawn when there is no limit, so their positions
  // have tables too.
  const std::uint64_t flagged_end = options.batch_limit ? std::min(n, *options.batch_limit * batch) : n;
  // Sized once and not resized afterwards, because the strata keep pointers to its elements.
  std::vector<TokenSuffixTable> suffixes(n);
  platform::parallel_for(std::uint64_t{0}, flagged_end,
                         [&](std::uint64_t p) { suffixes[p] = build_token_suffix_table(tables, sorted[p]); });

  std::vector<Stratum> strata;
  if (!options.batch_limit) {
    const std::uint64_t m =
        discovery_sample_size(platform::read_unicode_setting_fresh("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE"), q, n);
    // The sample goes in front, so its long tokens can split classes early and leave fewer live
    // entries for the batches.
    if (m > 0 && m < n) strata.push_back({discovery_sample(sorted, m), true});
  }
  for (std::uint64_t j = 0; j < batches; ++j) {
    Stratum s;
    for (std::uint64_t p = j * batch; p < std::min((j + 1) * batch, n); ++p) s.positions.push_back(p);
    strata.push_back(std::move(s));
  }

  const bool early_stop = options.early_stop == EarlyStop::On ||
                          (options.early_stop == EarlyStop::FromEnvironment &&
                           early_stop_value(platform::read_unicode_setting_fresh("STATE_EQUIV_EARLY_STOP")));
  Classes classes;
  classes.class_of.assign(q, 0);
  classes.members.assign(1, q);
  // A single entry has nothing to be compared with; the live list stays empty and the loop ends at
  // once.
  if (q >= 2) {
    classes.live.resize(q);
    std::iota(classes.live.begin(), classes.live.end(), std::uint64_t{0});
  }
  ScratchPool pool;
  std::uint64_t processed_batches = 0, processed_batch_tokens = 0;
  bool stable_mark = false;
  for (const Stratum& stratum : strata) {
    if (classes.live.empty()) break;
    if (stratum.positions.empty()) continue;
    // A limit of 0 stops before the first batch and leaves a single class.
    if (!stratum.sample && options.batch_limit && processed_batches + 1 > *options.batch_limit) break;
    std::vector<std::string_view> stratum_tokens;
    std::vector<const TokenSuffixTable*> stratum_suffixes;
    std::vector<Fingerprint> stratum_weights;
    for (std::uint64_t p : stratum.positions) {
      stratum_tokens.push_back(sorted[p]);
      stratum_suffixes.push_back(p < flagged_end ? &suffixes[p] : nullptr);
      stratum_weights.push_back(weights[p]);
    }
    const PreparedStratum prepared =
        prepare_stratum(std::move(stratum_tokens), std::move(stratum_suffixes), std::move(stratum_weights));
    const std::vector<Fingerprint> sigs =
        signatures_of_live(tables, prepared, classes.live, query_states, options.count_own_finals, pool);
    const std::uint64_t before = classes.members.size();
    // The live list holds no duplicates, so a size of q means that each entry is live, which the
    // renumbering mode relies on.
    split_by_signature(classes, sigs, classes.live.size() == q);
    if (!stratum.sample) {
      ++processed_batches;
      // Counting a sample here would bring the total to n before the last batch had run.
      processed_batch_tokens += stratum.positions.size();
    }
    // The stability stop acts only once the processed batches cover every
    // token, so it never leaves a class unsplit that a later batch would split.
    if (early_stop && processed_batch_tokens >= n) {
      if (classes.members.size() == before) {
        if (options.collapse_on_stable && !stable_mark) {
          std::vector<std::uint64_t> firsts;
          platform::FlatHashMap<std::uint64_t, bool> seen;
          for (std::uint64_t e : classes.live)
            if (seen.try_emplace(classes.class_of[e], true).second) firsts.push_back(e);
          classes.live = std::move(firsts);
          stable_mark = true;
        } else {
          if (stable_mark) break;
          stable_mark = true;
        }
      } else {
        stable_mark = false;
      }
    }
  }

  // One pass in query order lets the first entry of a class name it: states 7, 4, 9 in classes 0,
  // 1, 0 give 7, 4, 7.
  std::vector<std::uint64_t> first_state(classes.members.size(), NO_REPRESENTATIVE);
  std::vector<std::uint64_t> out(q);
  for (std::uint64_t e = 0; e < q; ++e) {
    std::uint64_t& rep = first_state[classes.class_of[e]];
    if (rep == NO_REPRESENTATIVE) rep = query_states[e];
    out[e] = rep;
  }
  return out;
}

std::vector<std::uint64_t> fast_state_equiv_by_terminal(const RawLexerTable& lexer_table,
                                                        std::span<const std::string_view> tokens,
                                                        std::span<const std::uint64_t> query_states,
                                                        const DisallowedFollows& follows) {
  if (query_states.empty()) return {};
  FastStateEquivOptions options;
  options.early_stop = EarlyStop::FromEnvironment;
  // The query state's own finals are seeded as completions at offset 0, so states that differ just
  // there can be told apart.
  options.count_own_finals = true;
  options.raw_columns = true;
  return fast_state_equiv(lexer_table, tokens, query_states, FollowRows::of_map(follows), options);
}

// Pairs the two lists by position: members 4, 9, 11 with representatives 4, 4, 11 give 4 -> {4, 9}
// and 11 -> {11}. Surplus members are ignored, while too few are an error.
absl::btree_map<std::uint64_t, absl::btree_set<std::uint64_t>> representative_classes(
    std::span<const std::uint64_t> members, std::span<const std::uint64_t> representatives) {
  if (members.size() < representatives.size()) index_out_of_range(representatives.size() - 1, members.size());
  absl::btree_map<std::uint64_t, absl::btree_set<std::uint64_t>> out;
  for (std::size_t i = 0; i < representatives.size(); ++i) out[representatives[i]].insert(members[i]);
  return out;
}

bool large_fast_state_input(std::uint64_t query_entries, std::uint64_t tokens) {
  return query_entries > 1999 && tokens > 199;
}

// Picks one follow-row form, map before borrowed before dense, and checks just the chosen one for
// presence, so the others may be missing. The rows are viewed, not copied, and must live through
// the call.
FollowRowDispatch run_fast_state_equiv_with_follow_rows(std::span<const std::uint64_t> query_states,
                                                        const RawLexerTable& table,
                                                        std::span<const std::string_view> tokens, bool use_map_form,
                                                        bool use_borrowed_rows,
                                                        std::optional<std::span<const ds::BitSet* const>> borrowed_rows,
                                                        const DisallowedFollowRows* dense_rows,
                                                        const DisallowedFollows& follows,
                                                        const AnalysisDfaColumns* analysis_dfa) {
  FollowRows rows;
  if (use_map_form) {
    rows = FollowRows::of_map(follows);
  } else if (use_borrowed_rows) {
    if (!borrowed_rows) internal_stop("borrowed follow rows must be present");
    rows = FollowRows::of_borrowed(*borrowed_rows);
  } else {
    if (dense_rows == nullptr) internal_stop("dense follow rows must be present");
    rows = FollowRows::of_dense(*dense_rows);
  }
  FastStateEquivOptions options;
  options.analysis_dfa = analysis_dfa;
  FollowRowDispatch out;
  if (large_fast_state_input(query_states.size(), tokens.size())) {
    // Set outright, so large inputs do not consult the environment setting.
    options.early_stop = EarlyStop::On;
    options.collapse_on_stable = true;
    out.representatives = fast_state_equiv(table, tokens, query_states, rows, options);
    out.large_input = true;
    return out;
  }
  // An empty query is never large, so it ends here with no representatives, after the follow rows
  // were checked.
  if (query_states.empty()) return out;
  options.early_stop = EarlyStop::FromEnvironment;
  out.representatives = fast_state_equiv(table, tokens, query_states, rows, options);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
