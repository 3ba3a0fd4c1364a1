// The merge oracle: per-partition artifacts with their own id maps are
// merged into terminal families, each family gets its parser DWA, and the
// family parser DWAs are merged into the record's parser DWA, top-accept
// table and id map. On compiled grammars and a small vocabulary, for every
// probe stack, raw lexer state and token:
// - a family's merged terminal automaton accepts a terminal word with the
//   token exactly when one of its partitions gives the token that word;
// - a family's parser DWA allows the token exactly when the reference
//   advance commits one of the token's words;
// - the merged result allows the token exactly when some family's own parser
//   DWA allows it through that family's id map.
// The special-token family's parser DWA is made up in the immediate shape
// (decided by the top value alone), so that two families reach the overlay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <random>
#include <set>
#include <string>

#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/immediate_shape.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/parser_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::StateId;
using stages::testing::Stack;
using test_support::ScopedEnv;
using Word = std::vector<std::uint32_t>;

constexpr std::uint32_t kLexerStates = 4;
constexpr std::uint32_t kTokens = 30;  // vocabulary token ids 0 .. 29

using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;  // (tsid, internal token)

ds::Weight weight_of_pairs(const Pairs& pairs) {
  std::map<std::uint32_t, ds::RangeSet> rows;
  for (const auto& [tsid, token] : pairs) rows[tsid].insert(token);
  ds::WeightBuilder b;
  for (auto& [tsid, set] : rows) b.push(tsid, tsid, ds::intern_token_set(std::move(set)));
  return b.finish();
}

bool allows(const ds::Weight& w, std::uint32_t tsid, std::uint32_t token) {
  if (tsid == UNMAPPED || token == UNMAPPED) return false;
  return ds::weight_is_full(w) || ds::weight_token_set_at(w, tsid)->contains(token);
}

// What a weight allows through an id map, for every raw (lexer state,
// token) pair: allows() of each pair, with each state's token set looked up
// once. The oracles below ask this of ~1,000 probe stacks per scenario, and
// the per-pair lookups were most of the test's time.
using AllowedPairs = std::array<std::bitset<kTokens>, kLexerStates>;

AllowedPairs allowed_pairs(const ds::Weight& w, const IdMap& id_map) {
  AllowedPairs out;
  const bool full = ds::weight_is_full(w);
  for (std::uint32_t q = 0; q < kLexerStates; ++q) {
    const std::uint32_t tsid = id_map.states.class_of(q);
    if (tsid == UNMAPPED) continue;
    const std::optional<ds::TokenSet> set =
        full ? std::nullopt : std::optional<ds::TokenSet>(ds::weight_token_set_at(w, tsid));
    for (std::uint32_t v = 0; v < kTokens; ++v) {
      const std::uint32_t token = id_map.tokens.class_of(v);
      out[q][v] = token != UNMAPPED && (full || (*set)->contains(token));
    }
  }
  return out;
}

// One vocabulary partition: its id map and, per (tsid, internal token), the
// terminal word its bytes lex into.
struct Partition {
  IdMap id_map;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Word> words;

  std::optional<Word> word_of(std::uint32_t state, std::uint32_t token) const {
    auto it = words.find({id_map.states.class_of(state), id_map.tokens.class_of(token)});
    if (it == words.end()) return std::nullopt;
    return it->second;
  }
};

Partition make_partition(std::mt19937& rng, const std::vector<std::uint32_t>& tokens, const std::vector<Word>& pool) {
  Partition p;
  const std::uint32_t tsids = 1 + rng() % 3;
  std::vector<std::uint32_t> states(kLexerStates);
  for (std::uint32_t q = 0; q < kLexerStates; ++q) states[q] = q < tsids ? q : rng() % tsids;
  std::shuffle(states.begin(), states.end(), rng);
  p.id_map.states = class_map_from_classes(states, tsids);
  const auto internal = static_cast<std::uint32_t>(std::max<std::size_t>(1, tokens.size() - tokens.size() / 3));
  std::vector<std::uint32_t> classes(kTokens, UNMAPPED);
  for (std::size_t i = 0; i < tokens.size(); ++i) classes[tokens[i]] = i < internal ? static_cast<std::uint32_t>(i) : rng() % internal;
  p.id_map.tokens = class_map_from_classes(classes, internal);
  for (std::uint32_t s = 0; s < tsids; ++s)
    for (std::uint32_t t = 0; t < internal; ++t)
      if (rng() % 5) p.words[{s, t}] = pool[rng() % pool.size()];
  if (p.words.empty()) p.words[{0, 0}] = pool.front();
  return p;
}

// The partition's words as a trie: each edge holds every pair whose word
// runs through it, each state's final weight the pairs whose word ends there.
MappedArtifact artifact_of(const Partition& p) {
  std::vector<Pairs> finals(1);
  std::map<std::pair<StateId, std::uint32_t>, std::pair<StateId, Pairs>> moves;
  for (const auto& [key, word] : p.words) {
    StateId s = 0;
    for (std::uint32_t t : word) {
      auto [it, inserted] = moves.try_emplace({s, t}, StateId{0}, Pairs{});
      if (inserted) {
        it->second.first = static_cast<StateId>(finals.size());
        finals.emplace_back();
      }
      it->second.second.insert(key);
      s = it->second.first;
    }
    finals[s].insert(key);
  }
  automata::Dwa d;
  d.states.resize(finals.size());
  d.start_state = 0;
  for (const auto& [key, value] : moves)
    d.states[key.first].transitions.insert({key.second, {value.first, weight_of_pairs(value.second)}});
  for (std::size_t s = 0; s < finals.size(); ++s)
    if (!finals[s].empty()) d.states[s].final_weight = weight_of_pairs(finals[s]);
  MappedArtifact a;
  a.id_map = p.id_map;
  // Minimal, as the builders leave them: one-terminal words share one leaf.
  a.automaton = terminal_automaton_from_dwa(automata::weighted_u32::weighted_dwa_minimize(std::move(d), false));
  return a;
}

std::vector<MappedArtifact> artifacts_of(const std::vector<Partition>& parts) {
  std::vector<MappedArtifact> out;
  for (const Partition& p : parts) out.push_back(artifact_of(p));
  return out;
}

// Per terminal word, the raw (lexer state, token) pairs an artifact accepts it with.
using WordTable = std::map<Word, std::set<std::pair<std::uint32_t, std::uint32_t>>>;

WordTable accepted_words(const MappedArtifact& a) {
  WordTable out;
  for (const auto& [word, weight] : parser_dwa::testing::automaton_words(a.automaton, 8))
    for (std::uint32_t q = 0; q < kLexerStates; ++q)
      for (std::uint32_t v = 0; v < kTokens; ++v)
        if (allows(weight, a.id_map.states.class_of(q), a.id_map.tokens.class_of(v))) out[word].insert({q, v});
  return out;
}

WordTable expected_words(const std::vector<Partition>& parts) {
  WordTable out;
  for (const Partition& p : parts)
    for (std::uint32_t q = 0; q < kLexerStates; ++q)
      for (std::uint32_t v = 0; v < kTokens; ++v)
        if (std::optional<Word> w = p.word_of(q, v)) out[*w].insert({q, v});
  return out;
}

// A compiled grammar with its templates, probe stacks and word pools.
struct Case {
  std::string name;
  glr::GLRTable table;
  parser_dwa::CommitTemplateSet templates;
  std::vector<Stack> reachable;  // the parser-DWA builder's meaning holds here
  std::vector<Stack> probes;     // reachable ones and every stack of one or two values
  std::vector<Word> singles, multis;
};

Case make_case(const parser_dwa::testing::CorpusGrammar& g, unsigned seed) {
  auto artifacts = pipeline::compile_dynamic_from_source(g.text, stages::testing::small_byte_vocab(),
                                                         glr::TableConstruction::LegacyRowBisim, g.format.parse,
                                                         g.format.transform, {});
  Case c;
  c.name = g.name;
  c.table = std::move(artifacts.table);
  c.templates = templates_task(c.table, c.table.num_terminals).dfas;
  c.reachable = stages::testing::reachable_stacks(c.table, 60, 6);
  c.probes = c.reachable;
  for (Stack& s : stages::testing::all_stacks(c.table.num_states, 2)) c.probes.push_back(std::move(s));
  for (const parser_dwa::testing::TokenWord& w : parser_dwa::testing::token_words(c.table, c.reachable, seed, {}))
    (w.terminals.size() == 1 ? c.singles : c.multis).push_back(w.terminals);
  return c;
}

// Whether the reference advance commits a word from a reachable stack. The
// answer depends on the grammar's table, the stack and the word alone, so one
// memo serves every scenario and switch set of a grammar: each stack's parse
// stack is built once, and a word advances from its longest prefix already
// advanced.
class ReferenceCommits {
 public:
  explicit ReferenceCommits(const Case& c) : c_(c), after_(c.reachable.size()) {}

  bool committable(std::size_t stack_index, const Word& word) {
    auto& after = after_[stack_index];
    if (after.empty()) after.emplace(Word{}, stages::testing::gss_of({c_.reachable[stack_index]}));
    const std::optional<ds::gss::LeveledGss>* at = &after.find(Word{})->second;
    Word prefix;
    for (std::uint32_t t : word) {
      if (!*at) return false;
      prefix.push_back(t);
      auto it = after.find(prefix);
      if (it == after.end()) {
        ds::gss::LeveledGss next = glr::reference_advance(c_.table, **at, t);
        std::optional<ds::gss::LeveledGss> alive;
        if (!stages::testing::stacks_in(next).empty()) alive = std::move(next);
        it = after.emplace(prefix, std::move(alive)).first;
      }
      at = &it->second;
    }
    return at->has_value();
  }

 private:
  const Case& c_;
  // Per stack index, the parse stack after each advanced prefix; none once
  // the advance has no stack left.
  std::vector<std::map<Word, std::optional<ds::gss::LeveledGss>>> after_;
};

std::vector<std::uint32_t> token_range(std::uint32_t lo, std::uint32_t hi) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = lo; t < hi; ++t) out.push_back(t);
  return out;
}

// Which families a scenario builds, and whether partitions share tokens.
struct Scenario {
  const char* name;
  bool special, l1, l2p;
  bool shared_tokens;  // L1 partitions overlap, L2P partitions overlap, special meets L1
  // L1 partitions of longer words: a token-disjoint family that is not
  // immediate and not offered to the token-deterministic merge.
  bool l1_longer_words = false;
};

constexpr Scenario kScenarios[] = {
    {"l1+l2p", false, true, true, false},
    {"special+l1", true, true, false, false},
    {"special+l1+l2p", true, true, true, false},
    {"special+l1+l2p shared", true, true, true, true},
    {"l2p", false, false, true, true},
    {"l1 of longer words", false, true, false, false, true},
};

struct Family {
  std::vector<Partition> parts;
  MappedArtifact merged;
  automata::Dwa parser;
  bool top_only = false;  // its parser DWA is made up, not built
};

// A parser DWA that decides on the top stack value alone (the immediate
// shape, DEFAULT_LABEL among the values now and then), over the pairs of
// the partition's id map.
automata::Dwa top_only_parser_dwa(std::mt19937& rng, const Partition& p, std::uint32_t parser_states) {
  automata::Dwa d;
  d.states.resize(2);
  d.start_state = 0;
  d.states[1].final_weight = ds::full_weight();
  std::vector<std::uint32_t> labels;
  for (std::uint32_t x = 0; x < parser_states; ++x)
    if (rng() % 3 == 0) labels.push_back(x);
  if (rng() % 2 || labels.empty()) labels.push_back(automata::DEFAULT_LABEL);
  for (std::uint32_t label : labels) {
    Pairs pairs;
    for (const auto& [key, word] : p.words)
      if (rng() % 2) pairs.insert(key);
    if (pairs.empty()) pairs.insert(p.words.begin()->first);
    d.states[0].transitions.insert({label, {1, weight_of_pairs(pairs)}});
  }
  return d;
}

// Routes and modes the corpus reached, from the profile lines.
struct Reached {
  std::set<std::string> seen;
  void scan(const std::string& text) {
    for (const char* key : {"immediate_terminal_dwa_merge", "direct_disjoint_terminal_dwa_union",
                            "terminal_dwa_global_merge", "direct_global_terminal_dwa_equivalence",
                            "token_deterministic_terminal_nwa_merge", "token_deterministic_terminal_nwa_equivalence",
                            "mode=top_accept_overlay", "mode=exact_raw_union", "mode=direct_disjoint"})
      if (text.find(key) != std::string::npos) seen.insert(key);
    // The NWA route: the determinized union had states.
    if (text.find("terminal_dwa_global_merge") != std::string::npos &&
        text.find("nwa_states_before_determinize=0 ") == std::string::npos)
      seen.insert("nwa route");
  }
};

std::string stack_text(const Stack& s) {
  std::string out = "[";
  for (std::uint32_t v : s) out += std::to_string(v) + " ";
  return out + "]";
}

ds::Weight record_allowed(const MergedParserDwa& r, const Stack& stack) {
  ds::Weight w = parser_dwa::testing::dwa_allowed_weight(r.parser_dwa, stack);
  if (r.parser_top_accept.empty() || stack.empty()) return w;
  auto it = r.parser_top_accept.find(stack.back());
  if (it == r.parser_top_accept.end()) it = r.parser_top_accept.find(automata::DEFAULT_LABEL);
  return it == r.parser_top_accept.end() ? w : ds::union_two_weights(w, it->second);
}

void run_scenario(const Case& c, ReferenceCommits& commits, const Scenario& sc, unsigned seed, bool run_out,
                  Reached& reached, const std::string& what) {
  std::mt19937 rng(seed);
  // Tokens 0..3 special, 4..17 L1, 18..29 L2P.
  Family special, l1, l2p;
  if (sc.special) special.parts.push_back(make_partition(rng, token_range(0, sc.shared_tokens ? 5 : 4), c.singles));
  if (sc.l1) {
    const std::vector<Word>& words = sc.l1_longer_words && !c.multis.empty() ? c.multis : c.singles;
    l1.parts.push_back(make_partition(rng, token_range(4, 11), words));
    l1.parts.push_back(make_partition(rng, token_range(sc.shared_tokens ? 10 : 11, 15), words));
    l1.parts.push_back(make_partition(rng, token_range(15, 18), words));
  }
  if (sc.l2p && !c.multis.empty()) {
    l2p.parts.push_back(make_partition(rng, token_range(18, 24), c.multis));
    l2p.parts.push_back(make_partition(rng, token_range(sc.shared_tokens ? 22 : 24, 30), c.multis));
  }

  ::testing::internal::CaptureStderr();
  auto [l1_merged, l2p_merged] = family_merge_join(artifacts_of(l1.parts), artifacts_of(l2p.parts), kLexerStates, kTokens - 1);
  reached.scan(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(l1_merged.has_value(), !l1.parts.empty()) << what;
  ASSERT_EQ(l2p_merged.has_value(), !l2p.parts.empty()) << what;
  if (l1_merged) l1.merged = std::move(*l1_merged);
  if (l2p_merged) l2p.merged = std::move(*l2p_merged);
  if (!special.parts.empty()) special.merged = artifact_of(special.parts[0]);

  // The list in the record's order: special-token, L1, L2P.
  std::vector<Family*> present;
  for (Family* f : {&special, &l1, &l2p})
    if (!f->parts.empty()) present.push_back(f);
  ASSERT_FALSE(present.empty());
  std::vector<MappedDwa> inputs;
  special.top_only = true;
  for (Family* f : present) {
    // Token-disjoint L2P partitions take the token-deterministic NWA merge.
    EXPECT_EQ(f->merged.automaton.is_dwa(), f != &l2p || sc.shared_tokens) << what;
    EXPECT_EQ(accepted_words(f->merged), expected_words(f->parts)) << what << ": terminal family merge";
    f->parser = f->top_only ? top_only_parser_dwa(rng, f->parts[0], c.table.num_states)
                            : parser_dwa::build_parser_dwa(c.table, c.table.num_terminals, f->merged.automaton,
                                                           c.templates, run_out);
    inputs.push_back({f->parser, f->merged.id_map});
  }

  // Each family's parser DWA against the reference advance.
  for (const Family* f : present) {
    if (f->top_only) continue;
    // Per raw pair, the words its partitions give it, in partition order.
    std::array<std::array<std::vector<Word>, kTokens>, kLexerStates> words_of;
    for (std::uint32_t q = 0; q < kLexerStates; ++q)
      for (std::uint32_t v = 0; v < kTokens; ++v)
        for (const Partition& p : f->parts)
          if (std::optional<Word> w = p.word_of(q, v)) words_of[q][v].push_back(std::move(*w));
    for (std::size_t i = 0; i < c.reachable.size(); ++i) {
      const AllowedPairs got =
          allowed_pairs(parser_dwa::testing::dwa_allowed_weight(f->parser, c.reachable[i]), f->merged.id_map);
      for (std::uint32_t q = 0; q < kLexerStates; ++q)
        for (std::uint32_t v = 0; v < kTokens; ++v) {
          bool expected = false;
          for (const Word& w : words_of[q][v]) expected = expected || commits.committable(i, w);
          const bool actual = got[q][v];
          if (actual != expected) {
            std::string words;
            for (const Word& w : words_of[q][v]) words += stack_text(w);
            ADD_FAILURE() << what << ": family parser DWA on stack " << stack_text(c.reachable[i]) << " state " << q
                          << " token " << v << " allows " << actual << " its words " << words;
            return;
          }
        }
    }
  }

  ::testing::internal::CaptureStderr();
  const MergedParserDwa record = merge_mapped_parser_dwas_with_top_accept(std::move(inputs), kLexerStates, kTokens - 1);
  const std::string merge_lines = ::testing::internal::GetCapturedStderr();
  reached.scan(merge_lines);
  for (const Stack& stack : c.probes) {
    std::vector<AllowedPairs> family_allowed;
    for (const Family* f : present)
      family_allowed.push_back(
          allowed_pairs(parser_dwa::testing::dwa_allowed_weight(f->parser, stack), f->merged.id_map));
    const AllowedPairs got = allowed_pairs(record_allowed(record, stack), record.id_map);
    for (std::uint32_t q = 0; q < kLexerStates; ++q)
      for (std::uint32_t v = 0; v < kTokens; ++v) {
        bool expected = false;
        for (const AllowedPairs& allowed : family_allowed) expected = expected || allowed[q][v];
        const bool actual = got[q][v];
        if (actual != expected) {
          ADD_FAILURE() << what << ": merged parser DWA on stack " << stack_text(stack) << " state " << q << " token "
                        << v << " allows " << actual;
          return;
        }
      }
  }
}

struct Switches {
  const char* name;
  bool run_out;  // the builder's early-ending rewrites
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
};

TEST(MergeOracle, FamiliesAndRecordAllowWhatTheirPartsAllow) {
  const std::vector<Switches> switch_sets = {
      {"defaults", true, {}},
      {"assertions", true,
       {{"QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "0"},
        {"QUARVEL_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE", ""}}},
      {"minimize and compact on", true,
       {{"QUARVEL_MINIMIZE_MERGED_TERMINAL_DWA", "1"}, {"QUARVEL_COMPACT_MERGED_TERMINAL_DWA", "yes"}}},
      {"minimize and compact off, no early-ending rewrites", false,
       {{"QUARVEL_MINIMIZE_MERGED_TERMINAL_DWA", "0"}, {"QUARVEL_COMPACT_MERGED_TERMINAL_DWA", "false"}}},
      {"token NWA: fast id map by source 0, source quotient", true,
       {{"QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", ""},
        {"QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "0"},
        {"QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", ""}}},
      {"token NWA: no source, quotient and refinement", true,
       {{"QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "7"},
        {"QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", ""},
        {"QUARVEL_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT", ""}}},
      {"token NWA: fast id map in order 1,0, minimization, assertion", true,
       {{"QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", ""},
        {"QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", "1,0"},
        {"QUARVEL_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA", ""},
        {"QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", ""}}},
  };
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  const ScopedEnv detail("QUARVEL_PROFILE_COMPILE", std::nullopt);
  Reached reached;
  unsigned seed = 11;
  for (const parser_dwa::testing::CorpusGrammar& g : parser_dwa::testing::corpus_grammars()) {
    const Case c = make_case(g, seed++);
    ReferenceCommits commits(c);
    for (const Switches& sw : switch_sets) {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [name, value] : sw.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
      for (const Scenario& sc : kScenarios)
        run_scenario(c, commits, sc, seed++, sw.run_out, reached, c.name + " / " + sc.name + " / " + sw.name);
    }
  }
  for (const char* key : {"immediate_terminal_dwa_merge", "direct_disjoint_terminal_dwa_union", "nwa route",
                          "direct_global_terminal_dwa_equivalence", "token_deterministic_terminal_nwa_merge",
                          "token_deterministic_terminal_nwa_equivalence", "mode=top_accept_overlay",
                          "mode=exact_raw_union", "mode=direct_disjoint"})
    EXPECT_TRUE(reached.seen.count(key)) << key << " never reached";
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
