#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
#include <numeric>
#include <random>
#include <set>
#include <variant>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/compaction.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/identity_probe.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch_pool.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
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
  const AnalysisView& view;
  const DisallowedFollowRows& follows;
  std::uint64_t outputs;

  bool finished(std::uint64_t s) const { return view.state_outputs[s].futures.empty(); }
  StateClass value(std::uint64_t s) const {
    if (s == NO_STATE64) return Dead{};
    return view.state_outputs[s].futures;
  }
  StateClass class_of(std::uint64_t s, const std::optional<ds::BitSet>& mask) const {
    if (!mask || mask->is_empty()) return value(s);
    if (s == NO_STATE64) return Dead{};
    Masked m;
    for (std::uint32_t o : view.state_outputs[s].futures)
      if (!(o < mask->len && mask->contains(o))) m.kept.push_back(o);
    return m;
  }
  // Walks `bytes` from s: the last state (none when it died or finished),
  // the outputs in the order they were first emitted, each with its last
  // position, and then, in walk order, every earlier emission of an output
  // emitted again later.
  using Emissions = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  struct Walk {
    std::uint64_t end = NO_STATE64;
    Emissions last, earlier;
    Emissions all() const {
      Emissions e = last;
      e.insert(e.end(), earlier.begin(), earlier.end());
      return e;
    }
  };
  static void emit(Walk& w, std::uint32_t o, std::uint64_t p) {
    auto it = std::find_if(w.last.begin(), w.last.end(), [&](const auto& e) { return e.first == o; });
    if (it == w.last.end()) {
      w.last.emplace_back(o, p);
    } else {
      if (it->second != p) w.earlier.emplace_back(o, it->second);
      it->second = p;
    }
  }
  Walk walk(std::uint64_t s, std::string_view bytes, bool from_start) const {
    Walk w;
    if (from_start && finished(s)) return w;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!from_start && finished(s)) return w;
      const std::uint32_t t = (*view.transitions)[s * 256 + static_cast<std::uint8_t>(bytes[i])];
      if (t == NO_TARGET) return w;
      s = t;
      for (std::uint32_t o : view.state_outputs[s].finals) emit(w, o, i + 1);
      if (from_start && finished(s)) return w;
    }
    if (!from_start && finished(s)) return w;
    w.end = s;
    return w;
  }
  ds::BitSet meet(const std::optional<ds::BitSet>& a, std::uint32_t o) const {
    return a ? ds::bitset_and(*a, follows[o]) : follows[o];
  }

  std::vector<Observation> observe(std::string_view token, std::span<const std::uint64_t> batch) const {
    const std::uint64_t n = token.size();
    std::vector<Walk> walks;
    std::map<std::uint64_t, std::optional<ds::BitSet>> masks;  // positions below n with their masks
    for (std::uint64_t s : batch) {
      walks.push_back(walk(s, token, true));
      for (auto [o, p] : walks.back().all())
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
      const Walk from = walk(view.initial_state, token.substr(p), false);
      std::pair<std::uint64_t, Emissions> w{from.end, from.all()};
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
    for (Walk& w : walks) {
      Observation ob{value(w.end), {}};
      std::sort(w.last.begin(), w.last.end());
      for (auto [o, p] : w.all()) ob.emitted.emplace_back(o, p < n ? flat.at(p) : std::vector<std::uint32_t>{});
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

AnalysisView random_view(std::mt19937& rng, std::uint32_t n, std::uint32_t outputs) {
  AnalysisView view;
  view.state_outputs.resize(n);
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint8_t b : {'a', 'b', 'c'})
      if (rng() % 4 != 0) cells[s * 256 + b] = rng() % n;
    StateOutputs& out = view.state_outputs[s];
    if (rng() % 3 == 0) out.finals = {static_cast<std::uint32_t>(rng() % outputs)};
    if (rng() % 5 != 0) {
      out.futures = {static_cast<std::uint32_t>(rng() % outputs)};
      if (rng() % 2) out.futures.push_back(outputs - 1);
      std::sort(out.futures.begin(), out.futures.end());
      out.futures.erase(std::unique(out.futures.begin(), out.futures.end()), out.futures.end());
    }
  }
  view.initial_state = rng() % n;
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return view;
}

// A random view of 2 to states_span + 1 states, some follow restrictions,
// and a start list holding state 0 and about two thirds of the others.
struct RandomCase {
  AnalysisView view;
  DisallowedFollows follows;
  std::vector<std::uint64_t> starts;
};
RandomCase random_vocab_case(std::mt19937& rng, std::uint32_t states_span) {
  RandomCase c;
  const std::uint32_t n = 2 + rng() % states_span, outputs = 1 + rng() % 3;
  c.view = random_view(rng, n, outputs);
  for (std::uint32_t o = 0; o < outputs; ++o)
    if (rng() % 2) c.follows[o] = bits(outputs, {static_cast<std::uint32_t>(rng() % outputs)});
  for (std::uint32_t s = 0; s < n; ++s)
    if (rng() % 3 != 0 || s == 0) c.starts.push_back(s);
  return c;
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

std::vector<std::string> all_tokens(std::size_t max_len, std::size_t count = 200) {
  std::vector<std::string> tokens{""};
  for (std::size_t i = 0; tokens.size() < count; ++i) {
    if (tokens[i].size() >= max_len) break;
    for (char c : {'a', 'b', 'c'}) tokens.push_back(tokens[i] + c);
  }
  tokens.push_back("ab");  // an equal byte string under another index
  return tokens;
}

// 300 tokens: the batches of all of them walk the token trie, later ones
// (fewer tokens in play) walk token by token; with the trie walk off every
// batch walks token by token.
TEST(VocabEquiv, MatchesTheStructuralModelOnRandomViews) {
  std::mt19937 rng(58);
  const std::vector<std::string> owned = all_tokens(5, 300);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  for (int round = 0; round < 120; ++round) {
    // Named members, not a structured binding: the lambdas below capture them.
    const RandomCase c = random_vocab_case(rng, 7);
    const AnalysisView& view = c.view;
    const DisallowedFollows& follows = c.follows;
    const std::vector<std::uint64_t>& starts = c.starts;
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
    for (bool trie : {true, false}) {
      for (bool ungrouped : {false, true}) {
        VocabEquivSettings settings;
        settings.ungrouped_batch = ungrouped;
        settings.trie_walk = trie;
        settings.batch_size = 1000;  // one batch: the model's observation is per batch
        EXPECT_EQ(vocab_equiv(view, tokens, starts, follows, nullptr, nullptr, nullptr, nullptr, settings).classes, expected)
            << "round " << round << " trie " << trie;
      }
      VocabEquivSettings single;
      single.batch_size = 1;
      single.trie_walk = trie;
      single.diversity_order = round % 2 == 0;
      EXPECT_EQ(vocab_equiv(view, tokens, starts, follows, nullptr, nullptr, nullptr, nullptr, single).classes, expected_each)
          << "round " << round << " trie " << trie;
    }
  }
}

// Every lexing of a token from a start state, by brute force: the terminals
// it completes (a terminal that may not follow the one before it ends no
// lexing) and how it stands at the token's end: a lexeme still open, with
// the futures it may yet complete, or one just completed. A terminal that
// completes at two offsets of one lexeme path ends two lexings, so the count
// of lexemes is part of what a token does.
using Lexing = std::vector<std::uint32_t>;
constexpr std::uint32_t OPEN = 0xFFFFFFF0u, COMPLETED = 0xFFFFFFF1u;

void lexings_from(const AnalysisView& view, const DisallowedFollowRows& follows, std::string_view token,
                  std::uint64_t state, std::size_t at, const ds::BitSet* hidden, Lexing& done,
                  std::set<Lexing>& out) {
  const auto visible = [&](std::uint32_t o) { return hidden == nullptr || !(o < hidden->len && hidden->contains(o)); };
  const auto finished = [&](std::uint64_t s) { return view.state_outputs[s].futures.empty(); };
  if (finished(state)) return;
  for (std::size_t i = at; i < token.size(); ++i) {
    state = (*view.transitions)[state * 256 + static_cast<std::uint8_t>(token[i])];
    if (state == NO_TARGET) return;
    for (std::uint32_t o : view.state_outputs[state].finals) {
      if (!visible(o)) continue;
      done.push_back(o);
      if (i + 1 == token.size()) {
        Lexing l = done;
        l.push_back(COMPLETED);
        out.insert(std::move(l));
      } else {
        lexings_from(view, follows, token, view.initial_state, i + 1, &follows[o], done, out);
      }
      done.pop_back();
    }
    if (finished(state)) return;
  }
  Lexing l = done;
  l.push_back(OPEN);
  for (std::uint32_t o : view.state_outputs[state].futures)
    if (visible(o)) l.push_back(o);
  out.insert(std::move(l));
}

std::set<Lexing> lexings(const AnalysisView& view, const DisallowedFollowRows& follows, std::string_view token,
                         std::uint64_t start) {
  std::set<Lexing> out;
  Lexing done;
  lexings_from(view, follows, token, start, 0, nullptr, done, out);
  return out;
}

// Tokens of one class lex alike from every start: any merge of tokens whose
// lexings differ lets the mask of one stand for the other. The views are
// small enough for a lexeme to complete a terminal at several offsets of one
// token ("aab" after /a+/ completes it at 1 and 2, "ab" at 1 only).
TEST(VocabEquiv, TokensOfAClassLexAlikeFromEveryStart) {
  std::mt19937 rng(59);
  const std::vector<std::string> owned = all_tokens(4, 130);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  std::uint64_t merged = 0;
  for (int round = 0; round < 80; ++round) {
    const auto [view, follows, starts] = random_vocab_case(rng, 6);
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, nullptr, nullptr);
    for (bool trie : {true, false}) {
      VocabEquivSettings settings;
      settings.trie_walk = trie;
      settings.batch_size = 1 + round % 3;
      for (const auto& c : vocab_equiv(view, tokens, starts, follows, nullptr, nullptr, nullptr, nullptr, settings).classes) {
        merged += c.size() - 1;
        for (std::uint64_t s : starts)
          for (std::uint64_t t : c)
            ASSERT_EQ(lexings(view, dfa.disallowed_follows, tokens[t], s),
                      lexings(view, dfa.disallowed_follows, tokens[c.front()], s))
                << "round " << round << " start " << s << " tokens '" << tokens[c.front()] << "' '" << tokens[t] << "'";
      }
    }
  }
  EXPECT_GT(merged, 1000u);  // the classes do merge tokens
}

TEST(VocabEquiv, GroupSizesGiveTheSameSignature) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const AnalysisView view = random_view(rng, 6, 3);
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

// The position signatures by one suffix walk per position, each reading
// the rest of the token: `mixed` hashes each list pair by pair with the
// signature mixer, as the walks did before they were shared, and `listed`
// appends the same list entry by entry in the shared walk's list hash.
struct SuffixWalksOneByOne {
  const VocabWalkDfa& dfa;
  struct Walk {
    std::uint64_t end = NO_STATE64;  // none unless alive at the token end
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
  };
  // Per output its last emission in first-seen order (the initial state's
  // outputs first), then every earlier one when the next one came.
  Walk walk(std::string_view rest, std::uint64_t base) const {
    const std::uint64_t outputs = dfa.output_count;
    std::vector<std::uint32_t> step(outputs, NO_POSITION);
    std::vector<std::uint32_t> order;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> earlier;
    auto see = [&](std::uint64_t s, std::uint32_t at) {
      for (std::uint32_t o : dfa.final_outputs[s]) {
        if (o >= outputs) continue;
        if (step[o] == NO_POSITION) {
          order.push_back(o);
        } else if (at != 0 && step[o] != 0) {
          earlier.emplace_back(o, base + step[o]);
        }
        step[o] = at;
      }
    };
    std::uint64_t s = dfa.initial_state;
    see(s, 0);
    Walk w;
    bool alive = !dfa.finished[s];
    for (std::uint32_t i = 0; i < rest.size() && alive; ++i) {
      const std::uint32_t t = dfa.step(s, static_cast<std::uint8_t>(rest[i]));
      if (t == NO_TARGET) {
        alive = false;
        break;
      }
      s = t;
      see(s, i + 1);
      alive = !dfa.finished[s];
    }
    if (alive) w.end = s;
    for (std::uint32_t o : order)
      if (step[o] != 0) w.pairs.emplace_back(o, base + step[o]);
    w.pairs.insert(w.pairs.end(), earlier.begin(), earlier.end());
    return w;
  }
  // Targets: position -> the outputs ending there. Every reached position
  // below the token's length, with its two signatures.
  struct Signatures {
    std::uint64_t mixed = 0, listed = 0;
  };
  std::map<std::uint64_t, Signatures> signatures(std::string_view token,
                                                 const std::map<std::uint64_t, Ids>& targets) const {
    const std::uint64_t n = token.size();
    std::map<std::uint64_t, Walk> walks;
    std::map<std::uint64_t, std::optional<ds::BitSet>> masks;
    std::vector<std::uint64_t> pending;
    for (const auto& [p, ids] : targets) {
      if (p >= n) continue;
      pending.push_back(p);
      for (std::uint32_t o : ids) masks[p] = masks[p] ? ds::bitset_and(*masks[p], dfa.disallowed_follows[o]) : dfa.disallowed_follows[o];
    }
    while (!pending.empty()) {
      const std::uint64_t p = pending.back();
      pending.pop_back();
      if (walks.count(p)) continue;
      walks[p] = walk(token.substr(p), p);
      for (const auto& pair : walks[p].pairs)
        if (pair.second < n) pending.push_back(pair.second);
    }
    auto hides = [&](std::uint64_t p, std::uint32_t o) {
      const auto it = masks.find(p);
      return it != masks.end() && it->second && o < it->second->len && it->second->contains(o);
    };
    for (const auto& [p, w] : walks)
      for (const auto& [o, q] : w.pairs)
        if (q < n && !hides(p, o)) masks[q] = masks[q] ? ds::bitset_and(*masks[q], dfa.disallowed_follows[o]) : dfa.disallowed_follows[o];
    std::map<std::uint64_t, Signatures> out;
    for (auto it = walks.rbegin(); it != walks.rend(); ++it) {
      const auto& [p, w] = *it;
      const auto m = masks.find(p);
      const ds::BitSet* mask = m != masks.end() && m->second ? &*m->second : nullptr;
      const std::uint64_t end = state_class_signature(dfa, w.end, mask);
      std::uint64_t h = SignatureMixer::update(SignatureMixer::INITIAL, end);
      ListSegment list;
      for (const auto& [o, q] : w.pairs) {
        if (hides(p, o)) continue;
        const Signatures at = q < n ? out.at(q) : Signatures{};
        h = SignatureMixer::update(SignatureMixer::update(h, o), at.mixed);
        list_append(list, position_list_entry(o, at.listed));
      }
      out[p] = {SignatureMixer::finish(h), position_signature_of(end, list)};
    }
    return out;
  }
};

// Runs of a few letters, some long, so that walks from many positions meet.
std::vector<std::string> runs_and_short_tokens(std::mt19937& rng) {
  std::vector<std::string> tokens = all_tokens(4, 120);
  for (int i = 0; i < 40; ++i) {
    std::string unit;
    for (std::uint32_t k = 0, len = 1 + rng() % 3; k < len; ++k) unit.push_back("abc"[rng() % 3]);
    std::string run;
    for (std::uint32_t k = 0, reps = 2 + rng() % 20; k < reps; ++k) run += unit;
    if (rng() % 2) run.push_back("abc"[rng() % 3]);
    tokens.push_back(run);
  }
  return tokens;
}

// Over the positions of many tokens, from random targets (outputs ending
// there, some with follow restrictions), the shared walk gives a signature
// to exactly the positions the one-by-one suffix walks reach: the hash of
// the list they read, entry by entry; and two positions get equal
// signatures exactly when the pair-by-pair signatures of the walks are
// equal, so the classes stay those of one walk per position. Some states
// complete two terminals at once, the initial state among them, whose
// outputs lead the order of first emissions.
TEST(PositionSignatures, SplitPositionsAsOneSuffixWalkPerPosition) {
  std::mt19937 rng(31);
  std::uint64_t compared = 0, merged = 0;
  for (int round = 0; round < 150; ++round) {
    auto [view, follows, starts] = random_vocab_case(rng, 8);
    const auto outputs = static_cast<std::uint32_t>(nfa_output_id_bound(view.state_outputs));
    for (StateOutputs& o : view.state_outputs) {
      if (outputs < 2 || rng() % 3 != 0) continue;
      const std::uint32_t extra = rng() % outputs;
      if (std::find(o.finals.begin(), o.finals.end(), extra) == o.finals.end()) o.finals.push_back(extra);
    }
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, nullptr, nullptr);
    const SuffixWalksOneByOne reference{dfa};
    TrieWalkScratch scratch(1, dfa.output_count);
    std::map<std::uint64_t, std::uint64_t> to_reference, from_reference;
    for (const std::string& token : runs_and_short_tokens(rng)) {
      if (token.empty() || dfa.output_count == 0) continue;
      std::map<std::uint64_t, Ids> targets;
      for (std::uint64_t p = 1; p <= token.size(); ++p) {
        if (rng() % 3 != 0) continue;
        Ids& ids = targets[p];
        for (std::uint32_t k = rng() % 3; k > 0; --k) ids.push_back(static_cast<std::uint32_t>(rng() % dfa.output_count));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      }
      if (targets.empty()) continue;
      scratch.targets.clear();
      scratch.target_map.clear();
      scratch.single_target_position = NO_STATE64;
      scratch.single_target_ids.clear();
      for (const auto& [p, ids] : targets) scratch.targets.push_back(p);
      if (targets.size() == 1) {
        scratch.single_target_position = targets.begin()->first;
        scratch.single_target_ids.assign(targets.begin()->second.begin(), targets.begin()->second.end());
      } else {
        for (const auto& [p, ids] : targets) scratch.target_map[p].assign(ids.begin(), ids.end());
      }
      suffix_position_signatures(dfa, token, scratch);
      const auto expected = reference.signatures(token, targets);
      for (std::uint64_t p = 0; p < token.size(); ++p) {
        const std::uint64_t got = scratch.position_signatures[p];
        const auto it = expected.find(p);
        const std::string where = "round " + std::to_string(round) + " token '" + token + "' position " + std::to_string(p);
        ASSERT_EQ(got != 0, it != expected.end()) << where;
        if (it == expected.end()) continue;
        ++compared;
        ASSERT_EQ(got, it->second.listed) << where;
        const auto [a, fresh_a] = to_reference.try_emplace(got, it->second.mixed);
        const auto [b, fresh_b] = from_reference.try_emplace(it->second.mixed, got);
        merged += !fresh_a;
        ASSERT_EQ(a->second, it->second.mixed) << where;
        ASSERT_EQ(b->second, got) << where;
      }
      EXPECT_EQ(scratch.position_signatures[token.size()], 0u);
    }
    EXPECT_TRUE(std::all_of(scratch.emission_steps.begin(), scratch.emission_steps.end(),
                            [](std::uint32_t s) { return s == NO_POSITION; }));
  }
  EXPECT_GT(compared, 10000u);
  EXPECT_GT(merged, 1000u);  // positions of different tokens do share signatures
}

// Runs of 100,000 bytes in which every position completes a terminal: the
// walks from all positions meet after a byte, so the positions cost about
// one walk of the token, where one suffix walk per position would take
// some 10^10 steps. A run's length is what it does (every blank ends a
// lexeme), so runs of other lengths stay apart, equal ones together.
TEST(VocabEquiv, LongRunsCostTheirLength) {
  // 0 -' '-> 1 -' '-> 1 (BLANKS, 0); 0, 1 -'x'-> 2 -'x'-> 2 (WORD, 1).
  AnalysisView view;
  view.state_outputs = {{{}, {0, 1}}, {{0}, {0, 1}}, {{1}, {0, 1}}};
  std::vector<std::uint32_t> cells(3 * 256, NO_TARGET);
  cells[0 * 256 + ' '] = 1;
  cells[1 * 256 + ' '] = 1;
  cells[0 * 256 + 'x'] = 2;
  cells[1 * 256 + 'x'] = 2;
  cells[2 * 256 + 'x'] = 2;
  cells[2 * 256 + ' '] = 1;
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  const std::size_t n = 100000;
  const std::vector<std::string> long_ones = {std::string(n, ' '), std::string(n - 1, ' '), std::string(n, ' '),
                                              std::string(n / 2, ' ') + std::string(n / 2, 'x'),
                                              "x" + std::string(n - 1, ' ')};
  const std::vector<std::uint64_t> starts = {0, 1, 2};
  const std::vector<std::string_view> few(long_ones.begin(), long_ones.end());
  const std::vector<std::vector<std::uint64_t>> expected = {{0, 2}, {1}, {3}, {4}};
  EXPECT_EQ(vocab_equiv(view, few, starts, {}, nullptr, nullptr).classes, expected);
  // Among 300 tokens the same runs go through the trie walk.
  std::vector<std::string> owned = all_tokens(5, 295);
  owned.insert(owned.begin(), long_ones.begin(), long_ones.end());
  const std::vector<std::string_view> many(owned.begin(), owned.end());
  const auto classes = vocab_equiv(view, many, starts, {}, nullptr, nullptr).classes;
  for (const auto& c : expected)
    EXPECT_NE(std::find(classes.begin(), classes.end(), c), classes.end()) << c.front();
}

TEST(VocabEquiv, EdgeCases) {
  std::mt19937 rng(9);
  const AnalysisView view = random_view(rng, 5, 2);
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
  AnalysisView finished = view;
  for (StateOutputs& o : finished.state_outputs) o.futures.clear();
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
  const AnalysisView view = random_view(rng, 40, 4);
  const std::vector<std::string> owned = all_tokens(6, 400);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  std::vector<std::uint64_t> starts(40);
  std::iota(starts.begin(), starts.end(), 0);
  auto run = [&](int threads, bool trie) {
    tbb::task_arena arena(threads);
    VocabEquivResult r;
    VocabEquivSettings settings;
    settings.batch_size = 7;
    settings.trie_walk = trie;
    arena.execute([&] { r = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, nullptr, settings); });
    return r.classes;
  };
  const auto one = run(1, true);
  EXPECT_EQ(one, run(4, true));
  EXPECT_EQ(one, run(4, false));
  EXPECT_GT(one.size(), 1u);
}


// Lexically ordered tokens with equal neighbours, the empty token and
// prefixes of their predecessors; the trie walk gives each the direct
// signature, with the sparse finish on and off, and leaves the scratch
// clean for the direct walk and the next chunk.
TEST(TrieWalk, SignaturesEqualTheDirectWalk) {
  std::mt19937 rng(106);
  std::vector<std::string> owned = all_tokens(4, 120);
  owned.push_back("abcabcabcabcabcabc");
  owned.push_back("aaaaaaaaaaaaaaaaaaaaaaaaa");
  owned.push_back("");
  std::sort(owned.begin(), owned.end());
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  std::vector<std::uint64_t> chunk(tokens.size());
  std::iota(chunk.begin(), chunk.end(), 0);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 2 + rng() % 9, outputs = 1 + rng() % (round % 3 == 0 ? 70 : 4);
    const AnalysisView view = random_view(rng, n, outputs);
    DisallowedFollows follows;
    for (std::uint32_t o = 0; o < outputs; ++o)
      if (rng() % 2) follows[o] = bits(outputs, {static_cast<std::uint32_t>(rng() % outputs)});
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, nullptr, nullptr);
    std::vector<std::uint64_t> batch;
    for (std::uint32_t i = 0, b = rng() % 12; i < b; ++i) batch.push_back(rng() % n);
    PooledWalkScratch item = new_trie_walk_scratch(batch.size(), dfa.output_count);
    for (bool sparse : {true, false}) {
      const TrieWalkChunkResult walked = trie_walk_chunk(dfa, tokens, chunk, batch, *item.scratch, item.storage,
                                                         round % 2 == 0, sparse);
      ASSERT_EQ(walked.signatures.size(), tokens.size());
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(walked.signatures[i].first, i);
        EXPECT_EQ(walked.signatures[i].second,
                  token_signature_direct(dfa, tokens[i], batch, 1 + rng() % 4, *item.scratch))
            << "round " << round << " token '" << tokens[i] << "'";
      }
    }
    EXPECT_TRUE(std::all_of(item.scratch->last_emission.begin(), item.scratch->last_emission.end(),
                            [](std::uint32_t p) { return p == NO_POSITION; }));
    EXPECT_TRUE(std::all_of(item.scratch->earlier_emissions.begin(), item.scratch->earlier_emissions.end(),
                            [](const auto& e) { return e.empty(); }));
    if (batch.empty()) {
      EXPECT_EQ(trie_walk_chunk(dfa, tokens, chunk, batch, *item.scratch, item.storage, false).signatures.front().second,
                BATCH_HASH_START);
    }
  }
}

TEST(TrieWalk, EmptyChunkAndCounters) {
  std::mt19937 rng(7);
  const AnalysisView view = random_view(rng, 5, 2);
  const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, {}, nullptr, nullptr);
  PooledWalkScratch item = new_trie_walk_scratch(3, dfa.output_count);
  const std::vector<std::uint64_t> batch = {0, 1, 2};
  const TrieWalkChunkResult none = trie_walk_chunk(dfa, {}, {}, batch, *item.scratch, item.storage, true);
  EXPECT_TRUE(none.signatures.empty());
  EXPECT_EQ(none.counters.dfs_steps + none.counters.clean_tokens + none.counters.dirty_tokens, 0u);
  // "ab" then "a": the second pops back and walks no byte.
  const std::vector<std::string_view> tokens = {"ab", "a"};
  const std::vector<std::uint64_t> chunk = {1, 0};  // lexical order: "a", "ab"
  const TrieWalkChunkResult r = trie_walk_chunk(dfa, tokens, chunk, batch, *item.scratch, item.storage, true);
  EXPECT_EQ(r.counters.dfs_steps, 2u);
  EXPECT_EQ(r.counters.clean_tokens + r.counters.dirty_tokens, 2u);
}

// The scratch pool: first lease builds, a lease after a release reuses,
// larger batches grow the per-start tables, another output count rebuilds.
TEST(TrieWalkScratchPool, LeasesBuildReuseGrowAndRebuild) {
  TrieWalkScratchPool pool;
  {
    TrieWalkScratchLease a = lease_trie_walk_scratch(pool, 4, 3);
    TrieWalkScratchLease b = lease_trie_walk_scratch(pool, 4, 3);  // concurrent: a second item
    EXPECT_EQ(pool.created(), 2u);
  }
  {
    TrieWalkScratchLease c = lease_trie_walk_scratch(pool, 10, 3);
    EXPECT_EQ(pool.reused(), 1u);
    EXPECT_EQ(c.item().scratch->cur_state.size(), 10u);
    EXPECT_EQ(c.item().scratch->last_emission.size(), 30u);
  }
  {
    TrieWalkScratchLease d = lease_trie_walk_scratch(pool, 2, 3);
    EXPECT_EQ(d.item().scratch->cur_state.size(), 10u);  // tables never shrink
    d.item().storage.levels.resize(5);
  }
  TrieWalkScratchLease e = lease_trie_walk_scratch(pool, 2, 9);
  EXPECT_EQ(e.item().scratch->outputs, 9u);
  EXPECT_EQ(e.item().storage.levels.size(), 5u);  // the walk storage stays
  e.release();
  EXPECT_THROW(e.item(), InternalStop);
}

// A view padded with states no walk from the start states reaches (the
// initial state among them, emitting on the way): the view compaction (few
// tokens) and the DFA compaction (thresholds lowered) keep the classes of
// the uncompacted run, which the structural model gives.
TEST(VocabEquivCompaction, ClassesEqualThoseWithoutCompaction) {
  std::mt19937 rng(103);
  for (int round = 0; round < 30; ++round) {
    const std::uint32_t core = 4 + rng() % 5, outputs = 1 + rng() % 3, n = 600;
    AnalysisView small = random_view(rng, core, outputs);
    AnalysisView view;
    view.state_outputs = small.state_outputs;
    view.state_outputs.resize(n);
    std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
    std::copy(small.transitions->begin(), small.transitions->end(), cells.begin());
    // The initial state sits in the padding: it emits on 'a' and goes back
    // into the core, which never leads out.
    const std::uint32_t initial = core + 7;
    view.state_outputs[initial].futures = {0};
    view.state_outputs[core + 8].finals = {0};
    view.state_outputs[core + 8].futures = {0};
    cells[initial * 256 + 'a'] = core + 8;
    cells[initial * 256 + 'b'] = 0;
    cells[(core + 8) * 256 + 'b'] = initial;
    cells[(core + 8) * 256 + 'c'] = 1;
    view.initial_state = initial;
    view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
    std::vector<std::uint64_t> starts(core);
    std::iota(starts.begin(), starts.end(), 0);
    const std::vector<std::string> owned = round % 2 == 0 ? all_tokens(3, 14) : all_tokens(4, 300);
    const std::vector<std::string_view> tokens(owned.begin(), owned.end());
    const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, {}, nullptr, nullptr);
    const Model model{view, dfa.disallowed_follows, dfa.output_count};
    const auto expected = classes_by(tokens.size(), [&](std::uint64_t t) { return model.observe(tokens[t], starts); });
    VocabEquivSettings plain;
    plain.batch_size = 1000;
    plain.compact_dfa_min_starts = ~std::uint64_t{0};
    VocabEquivSettings lowered = plain;
    lowered.compact_dfa_min_starts = 1;
    lowered.compact_dfa_min_work = 1;
    EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, nullptr, plain).classes, expected) << round;
    EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, nullptr, lowered).classes, expected) << round;
    const std::optional<CompactDfa> compact = compact_vocab_dfa(dfa, tokens, starts);
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->kept[compact->dfa.initial_state], initial);
    EXPECT_EQ(compact->start_states.size(), starts.size());
    if (tokens.size() <= 16) {
      const std::optional<CompactView> cv = compact_analysis_view(view, tokens, starts);
      ASSERT_TRUE(cv);
      EXPECT_EQ(cv->kept[cv->view.initial_state], initial);
    }
  }
}

TEST(VocabEquivCompaction, EdgeCases) {
  std::mt19937 rng(1);
  auto padded = [&](std::uint32_t n) {
    AnalysisView view = random_view(rng, 4, 2);
    std::vector<std::uint32_t> cells(*view.transitions);
    cells.resize(std::size_t{n} * 256, NO_TARGET);
    cells[0 * 256 + 'z'] = n - 1;  // a byte no token uses
    view.state_outputs.resize(n);
    view.initial_state = 0;
    view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
    return view;
  };
  const std::vector<std::string_view> tokens = {"ab", "c"};
  const std::vector<std::uint64_t> starts = {2, 0, 1};
  EXPECT_FALSE(compact_analysis_view(padded(511), tokens, starts));
  const AnalysisView view = padded(512);
  const std::optional<CompactView> cv = compact_analysis_view(view, tokens, starts);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->start_states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cv->kept[cv->start_states[i]], starts[i]);
  EXPECT_EQ((*cv->view.transitions)[std::size_t{cv->view.initial_state} * 256 + 'z'], NO_TARGET);
  std::string every(256, '\0');
  for (int b = 0; b < 256; ++b) every[b] = static_cast<char>(b);
  const std::vector<std::string_view> all = {every};
  EXPECT_FALSE(compact_analysis_view(view, all, starts));
  // Reach fractions: 0.85 exactly compacts, above it does not.
  AnalysisView chain;
  chain.state_outputs.resize(20);
  std::vector<std::uint32_t> cells(20 * 256, NO_TARGET);
  for (std::uint32_t s = 0; s + 1 < 20; ++s) cells[s * 256 + 'a'] = s + 1;
  chain.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  chain.initial_state = 19;
  for (auto& o : chain.state_outputs) o.futures = {0};
  const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(chain, {}, nullptr, nullptr);
  const std::vector<std::string_view> a = {"a"};
  const std::vector<std::uint64_t> from2 = {2};  // reaches 2..19: 18 of 20
  const std::vector<std::uint64_t> from3 = {3};  // 3..19: 17 of 20 = 0.85
  EXPECT_FALSE(compact_vocab_dfa(dfa, a, from2));
  const std::optional<CompactDfa> c3 = compact_vocab_dfa(dfa, a, from3);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->dfa.state_count, 17u);
  EXPECT_EQ(c3->kept.front(), 3u);
  EXPECT_EQ(c3->kept[c3->dfa.initial_state], 19u);
}

// Few tokens from many start states of a large view: distinct tokens are
// settled by the probe, equal byte strings send the call to the full work.
TEST(VocabIdentityProbe, SettlesDistinctTokensAndDefersEqualOnes) {
  EXPECT_FALSE(identity_probe_applies(64, 64, 512));
  EXPECT_TRUE(identity_probe_applies(64, 128, 512));
  EXPECT_FALSE(identity_probe_applies(64, 128, 511));
  EXPECT_FALSE(identity_probe_applies(65, 1000, 5000));
  EXPECT_FALSE(identity_probe_applies(0, 1000, 5000));
  // A counter: state s goes to s + 1 on 'a' and can still complete
  // terminal s only, so every token a^k ends in a state of its own.
  const std::uint32_t n = 600;
  AnalysisView view;
  view.state_outputs.resize(n);
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s + 1 < n) cells[s * 256 + 'a'] = s + 1;
    view.state_outputs[s].futures = {s};
  }
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  std::vector<std::uint64_t> starts(200);
  std::iota(starts.begin(), starts.end(), 0);
  std::vector<std::string> owned;
  for (std::size_t k = 1; k <= 50; ++k) owned.push_back(std::string(k, 'a'));
  std::vector<std::string_view> tokens(owned.begin(), owned.end());
  const IdentityProbeResult probe = identity_probe(view, tokens, starts, {}, nullptr, false, false);
  EXPECT_TRUE(probe.distinct);
  EXPECT_EQ(probe.probe_states, PROBE_STATE_LIMIT);
  const VocabEquivResult r = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr);
  ASSERT_EQ(r.classes.size(), tokens.size());
  for (std::uint64_t t = 0; t < tokens.size(); ++t) EXPECT_EQ(r.classes[t], std::vector<std::uint64_t>{t});
  tokens.push_back(tokens[3]);
  EXPECT_FALSE(identity_probe(view, tokens, starts, {}, nullptr, false, false).distinct);
  const VocabEquivResult again = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr);
  EXPECT_EQ(again.classes.size(), 50u);
  EXPECT_EQ(again.classes[3], (std::vector<std::uint64_t>{3, 50}));
}

// Calls on one view share the DFA of equal keys and build apart for
// another activity; the classes are those of an uncached call.
TEST(VocabWalkDfaCache, SharesDfasByKey) {
  std::mt19937 rng(101);
  const AnalysisView view = random_view(rng, 12, 3);
  const std::vector<std::string> owned = all_tokens(4, 300);
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  std::vector<std::uint64_t> starts(12);
  std::iota(starts.begin(), starts.end(), 0);
  VocabWalkDfaCache cache;
  const std::vector<std::uint8_t> active = {1, 0, 1};
  const ActiveTerminals some(active);
  const auto plain = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr).classes;
  EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, &cache).classes, plain);
  EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, &cache).classes, plain);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, &some, nullptr, &cache).classes,
            vocab_equiv(view, tokens, starts, {}, nullptr, &some).classes);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
