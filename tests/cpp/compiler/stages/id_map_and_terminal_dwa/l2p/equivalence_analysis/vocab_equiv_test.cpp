#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
#include <numeric>
#include <random>
#include <variant>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// --- A structural model of what the walks observe, without hashing. ---

using Ids = std::vector<std::uint32_t>;
struct Dead {
  bool operator==(const Dead&) const = default;
  auto operator<=>(const Dead&) const = default;
};
struct Masked {
  Ids kept;
  bool operator==(const Masked&) const = default;
  auto operator<=>(const Masked&) const = default;
};
using StateClass = std::variant<Dead, Ids, Masked>;  // none, futures, futures outside a mask

struct Observation;
using ObservationPtr = std::shared_ptr<const Observation>;
struct Observation {  // what a position or a start index shows
  StateClass end;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> emitted;  // (output, flattened suffix)
  bool operator==(const Observation&) const = default;
};

struct Model {
  const RawLexerTable& table;
  const DisallowedFollowRows& follows;
  std::uint64_t outputs;

  bool finished(std::uint64_t s) const { return table.outputs[s].futures.empty(); }
  StateClass value(std::uint64_t s) const {
    if (s == NO_STATE64) return Dead{};
    return table.outputs[s].futures;
  }
  StateClass class_of(std::uint64_t s, const std::optional<ds::BitSet>& mask) const {
    if (!mask || mask->is_empty()) return value(s);
    if (s == NO_STATE64) return Dead{};
    Masked m;
    for (std::uint32_t o : table.outputs[s].futures)
      if (!(o < mask->len && mask->contains(o))) m.kept.push_back(o);
    return m;
  }
  // Walks `bytes` from s: the last state (none when it died or finished)
  // and the last position each output was emitted at.
  // Outputs in the order they were first emitted, each with its last position.
  using Emissions = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  static void emit(Emissions& last, std::uint32_t o, std::uint64_t p) {
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == o; });
    if (it == last.end()) {
      last.emplace_back(o, p);
    } else {
      it->second = p;
    }
  }
  std::pair<std::uint64_t, Emissions> walk(std::uint64_t s, std::string_view bytes, bool from_start) const {
    Emissions last;
    if (from_start && finished(s)) return {NO_STATE64, last};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!from_start && finished(s)) return {NO_STATE64, last};
      const std::uint32_t t = target(table, static_cast<std::uint32_t>(s), static_cast<std::uint8_t>(bytes[i]));
      if (t == NO_TARGET) return {NO_STATE64, last};
      s = t;
      for (std::uint32_t o : table.outputs[s].finals) emit(last, o, i + 1);
      if (from_start && finished(s)) return {NO_STATE64, last};
    }
    if (!from_start && finished(s)) return {NO_STATE64, last};
    return {s, last};
  }
  ds::BitSet meet(const std::optional<ds::BitSet>& a, std::uint32_t o) const {
    return a ? ds::bitset_and(*a, follows[o]) : follows[o];
  }

  std::vector<Observation> observe(std::string_view token, std::span<const std::uint64_t> batch) const {
    const std::uint64_t n = token.size();
    std::vector<std::pair<std::uint64_t, Emissions>> walks;
    std::map<std::uint64_t, std::optional<ds::BitSet>> masks;  // positions below n with their masks
    for (std::uint64_t s : batch) {
      walks.push_back(walk(s, token, true));
      for (auto [o, p] : walks.back().second)
        if (p < n) masks[p] = meet(masks[p], o);
    }
    // Suffix walks from the initial state, closed over the positions they reach.
    std::map<std::uint64_t, std::pair<std::uint64_t, Emissions>> suffix;
    std::vector<std::uint64_t> pending;
    for (auto& [p, m] : masks) pending.push_back(p);
    while (!pending.empty()) {
      const std::uint64_t p = pending.back();
      pending.pop_back();
      if (suffix.count(p)) continue;
      auto w = walk(table.start, token.substr(p), false);
      for (auto& e : w.second) e.second += p;
      for (auto [o, q] : w.second)
        if (q < n && !suffix.count(q)) pending.push_back(q);
      suffix[p] = std::move(w);
      masks.try_emplace(p);
    }
    for (auto& [p, w] : suffix)
      for (auto [o, q] : w.second) {
        const bool hidden = masks[p] && o < masks[p]->len && masks[p]->contains(o);
        if (!hidden && q < n) masks[q] = meet(masks[q], o);
      }
    std::map<std::uint64_t, std::vector<std::uint32_t>> flat;  // position -> flattened observation
    for (auto it = suffix.rbegin(); it != suffix.rend(); ++it) {
      const auto& [p, w] = *it;
      std::vector<std::uint32_t> f = flatten(class_of(w.first, masks[p]));
      for (auto [o, q] : w.second) {
        if (masks[p] && o < masks[p]->len && masks[p]->contains(o)) continue;
        f.push_back(o);
        const std::vector<std::uint32_t>& inner = q < n ? flat.at(q) : std::vector<std::uint32_t>{};
        f.push_back(static_cast<std::uint32_t>(inner.size()));
        f.insert(f.end(), inner.begin(), inner.end());
      }
      flat[p] = std::move(f);
    }
    std::vector<Observation> out;
    for (auto& [end, last] : walks) {
      Observation ob{value(end), {}};
      std::sort(last.begin(), last.end());
      for (auto [o, p] : last) ob.emitted.emplace_back(o, p < n ? flat.at(p) : std::vector<std::uint32_t>{});
      out.push_back(std::move(ob));
    }
    return out;
  }

  static std::vector<std::uint32_t> flatten(const StateClass& c) {
    std::vector<std::uint32_t> f{static_cast<std::uint32_t>(c.index())};
    if (const Ids* ids = std::get_if<Ids>(&c)) f.insert(f.end(), ids->begin(), ids->end());
    if (const Masked* m = std::get_if<Masked>(&c)) f.insert(f.end(), m->kept.begin(), m->kept.end());
    f.push_back(0xFFFFFFFFu);
    return f;
  }
};

ds::BitSet bits(std::uint64_t n, std::initializer_list<std::uint32_t> ids) {
  ds::BitSet set = ds::bitset_new_zeroed(n);
  for (std::uint32_t i : ids) set.insert(i);
  return set;
}

RawLexerTable random_view(std::mt19937& rng, std::uint32_t n, std::uint32_t outputs) {
  RawLexerTable table;
  table.outputs.resize(n);
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint8_t b : {'a', 'b', 'c'})
      if (rng() % 4 != 0) cells[s * 256 + b] = rng() % n;
    if (rng() % 3 == 0) table.outputs[s].finals = {static_cast<std::uint32_t>(rng() % outputs)};
    if (rng() % 5 != 0) {
      table.outputs[s].futures = {static_cast<std::uint32_t>(rng() % outputs)};
      if (rng() % 2) table.outputs[s].futures.push_back(outputs - 1);
      std::sort(table.outputs[s].futures.begin(), table.outputs[s].futures.end());
      table.outputs[s].futures.erase(std::unique(table.outputs[s].futures.begin(), table.outputs[s].futures.end()),
                                     table.outputs[s].futures.end());
    }
  }
  table.start = rng() % n;
  table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return table;
}

// Tokens numbered in order, grouped by equal keys, in order of first member.
template <class Key>
std::vector<std::vector<std::uint64_t>> classes_by(std::uint64_t count, const Key& key) {
  std::vector<decltype(key(0))> seen;
  std::vector<std::vector<std::uint64_t>> classes;
  for (std::uint64_t t = 0; t < count; ++t) {
    auto k = key(t);
    const auto it = std::find(seen.begin(), seen.end(), k);
    if (it != seen.end()) {
      classes[it - seen.begin()].push_back(t);
      continue;
    }
    seen.push_back(std::move(k));
    classes.push_back({t});
  }
  return classes;
}

std::vector<std::string> all_tokens(std::size_t max_len) {
  std::vector<std::string> tokens{""};
  for (std::size_t i = 0; tokens.size() < 200; ++i) {
    if (tokens[i].size() >= max_len) break;
    for (char c : {'a', 'b', 'c'}) tokens.push_back(tokens[i] + c);
  }
  tokens.push_back("ab");  // an equal byte string under another index
  return tokens;
}

TEST(VocabEquiv, MatchesTheStructuralModelOnRandomViews) {
  std::mt19937 rng(58);
  const std::vector<std::string> owned = all_tokens(4);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  for (int round = 0; round < 120; ++round) {
    const std::uint32_t n = 2 + rng() % 7, outputs = 1 + rng() % 3;
    const RawLexerTable view = random_view(rng, n, outputs);
    DisallowedFollows follows;
    for (std::uint32_t o = 0; o < outputs; ++o)
      if (rng() % 2) follows[o] = bits(outputs, {static_cast<std::uint32_t>(rng() % outputs)});
    std::vector<std::uint64_t> starts;
    for (std::uint32_t s = 0; s < n; ++s)
      if (rng() % 3 != 0 || s == 0) starts.push_back(s);
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, nullptr, nullptr);
    const Model model{view, dfa.disallowed_follows, dfa.output_count};
    // One batch of every start, or batches of one start each.
    const auto expected = classes_by(tokens.size(), [&](std::uint64_t t) {
      return std::vector<std::vector<Observation>>{model.observe(tokens[t], starts)};
    });
    const auto expected_each = classes_by(tokens.size(), [&](std::uint64_t t) {
      std::vector<std::vector<Observation>> ob;
      for (std::uint64_t s : starts) ob.push_back(model.observe(tokens[t], std::span<const std::uint64_t>(&s, 1)));
      return ob;
    });
    for (bool ungrouped : {false, true}) {
      VocabEquivSettings settings;
      settings.ungrouped_batch = ungrouped;
      settings.batch_size = 1000;  // one batch: the model's observation is per batch
      EXPECT_EQ(vocab_equiv(view, tokens, starts, follows, nullptr, nullptr, settings).classes, expected)
          << "round " << round;
    }
    VocabEquivSettings single;
    single.batch_size = 1;
    single.diversity_order = round % 2 == 0;
    EXPECT_EQ(vocab_equiv(view, tokens, starts, follows, nullptr, nullptr, single).classes, expected_each)
        << "round " << round;
  }
}

TEST(VocabEquiv, GroupSizesGiveTheSameSignature) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const RawLexerTable view = random_view(rng, 6, 3);
    DisallowedFollows follows;
    follows[1] = bits(3, {0, 2});
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, nullptr, nullptr);
    const std::vector<std::uint64_t> batch = {0, 1, 2, 3, 4, 5, 2};
    TrieWalkScratch scratch(batch.size(), dfa.output_count);
    for (const std::string& token : all_tokens(3)) {
      const std::uint64_t whole = token_signature_direct(dfa, token, batch, batch.size(), scratch);
      EXPECT_EQ(token_signature_direct(dfa, token, batch, 1, scratch), whole);
      EXPECT_EQ(token_signature_direct(dfa, token, batch, 3, scratch), whole);
      EXPECT_EQ(token_signature_direct(dfa, token, batch, 100, scratch), whole);
    }
    EXPECT_EQ(token_signature_direct(dfa, "abc", {}, 1, scratch), BATCH_HASH_START);
  }
}

TEST(VocabEquiv, EdgeCases) {
  std::mt19937 rng(9);
  const RawLexerTable view = random_view(rng, 5, 2);
  const std::vector<std::string_view> tokens = {"a", "b"};
  const std::vector<std::uint64_t> starts = {0, 1};
  EXPECT_EQ(vocab_equiv(view, {}, starts, {}, nullptr, nullptr).classes,
            (std::vector<std::vector<std::uint64_t>>{{}}));
  EXPECT_EQ(vocab_equiv(view, tokens, {}, {}, nullptr, nullptr).classes,
            (std::vector<std::vector<std::uint64_t>>{{0, 1}}));
  const std::vector<std::uint64_t> outside = {0, 5};
  try {
    vocab_equiv(view, tokens, outside, {}, nullptr, nullptr);
    ADD_FAILURE();
  } catch (const InternalStop& stop) {
    EXPECT_NE(std::string(stop.what()).find("position=1 state=5 state_count=5 sentinel=false"), std::string::npos);
  }
  // Every start finished: one class.
  RawLexerTable finished = view;
  for (StateOutputs& o : finished.outputs) o.futures.clear();
  EXPECT_EQ(vocab_equiv(finished, tokens, starts, {}, nullptr, nullptr).classes,
            (std::vector<std::vector<std::uint64_t>>{{0, 1}}));
  EXPECT_EQ(SignatureMixer::mix({0}), 0x2c13ed89807590e2ull);
  EXPECT_EQ(nfa_output_id_bound(std::vector<StateOutputs>{{{3}, {7}}}), 8u);
}

TEST(VocabEquivSettings, BatchAndGroupSizes) {
  EXPECT_EQ(parse_vocab_batch_size("+8"), 8u);
  EXPECT_EQ(parse_vocab_batch_size(" 8 "), 8u);
  for (const char* bad : {"0", "-8", "8x", "+", "99999999999999999999"}) EXPECT_FALSE(parse_vocab_batch_size(bad));
  EXPECT_EQ(default_vocab_batch_size(5000, 1), 4000u);
  EXPECT_EQ(default_vocab_batch_size(5000, 2048), 512u);
  EXPECT_EQ(default_vocab_batch_size(7, 0), 7u);
  EXPECT_EQ(default_vocab_batch_size(0, 3), 0u);
  EXPECT_EQ(default_vocab_batch_size(9000, 4000000), 1u);
  EXPECT_EQ(vocab_group_size(100, 1000, false), 65u);
  EXPECT_EQ(vocab_group_size(100, 1000, true), 100u);
  EXPECT_EQ(vocab_group_size(1, 1000, false), 1u);
  EXPECT_EQ(vocab_group_size(100, 100000, false), 1u);
}

TEST(VocabEquiv, ClassesDoNotDependOnTheThreadCount) {
  std::mt19937 rng(21);
  const RawLexerTable view = random_view(rng, 40, 4);
  const std::vector<std::string> owned = all_tokens(6);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  std::vector<std::uint64_t> starts(40);
  std::iota(starts.begin(), starts.end(), 0);
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    VocabEquivResult r;
    VocabEquivSettings settings;
    settings.batch_size = 7;
    arena.execute([&] { r = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, settings); });
    return r.classes;
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
