// Shared vocabulary of the grammar rewrites: the rule-list types, the
// nonterminal counts the passes number fresh ids from, a hash for whole rules
// and the profile switch and line writer of the rewrite passes.
//
// Every pass here works on a plain `std::vector<Rule>`; the order of rules is
// significant downstream (parse-table rule numbers follow it), so passes
// state where their output rules go. Ordered containers decide every order;
// hash containers answer membership only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_set.h>

#include "grammar/grammar_def.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::grammar_transforms {

using ::quarvel::grammar::GrammarDef;
using ::quarvel::grammar::Rule;
using ::quarvel::grammar::Symbol;
using ::quarvel::grammar::SymbolKind;
using RuleList = std::vector<Rule>;
using SymbolList = std::vector<Symbol>;
using NullableSet = absl::btree_set<std::uint32_t>;

// One more than the largest nonterminal id the rules mention; 1 for an empty
// list (the form most passes size their tables with).
std::uint32_t nonterminal_count_at_least_one(const RuleList& rules);

struct SymbolListHash {
  std::size_t operator()(const SymbolList& symbols) const;
};
struct RuleHash {
  std::size_t operator()(const Rule& rule) const;
};
// A rule named by its address, hashed and compared by its value: a set of
// rules that live elsewhere holds no copies of them.
struct RuleAtHash {
  std::size_t operator()(const Rule* rule) const { return RuleHash{}(*rule); }
};
struct RuleAtEq {
  bool operator()(const Rule* a, const Rule* b) const { return *a == *b; }
};

// On when QUARVEL_PROFILE_COMPILE is present (any value, the empty one too)
// or else QUARVEL_PROFILE_COMPILE_SUMMARY is; read afresh at every call,
// since the rewrite passes promise to follow the environment per compile.
bool rewrite_profiling_enabled();

// "[quarvel-profile] <pass> stage=<stage>" + body; `body` starts with a space.
void rewrite_profile_line(std::string_view pass, std::string_view stage, std::string_view body);

// Wall time of one stage, read only when profiling is on.
class StageTimer {
 public:
  explicit StageTimer(bool enabled);
  double elapsed_ms() const;
  void restart();

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quarvel::compiler::grammar_transforms
