// Test helpers for the lexer: a reference matcher over Expr written
// independently of the compiler (end positions by direct recursion), a
// random expression generator over a tiny alphabet, and DFA runners.
#pragma once

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::lexer::testing {

using Ends = std::set<std::size_t>;

Ends reference_ends(const Expr& e, const std::string& s, std::size_t i);

inline bool reference_matches(const Expr& e, const std::string& s) {
  return reference_ends(e, s, 0).count(s.size()) > 0;
}

// Every string over `alphabet` of length 0..max_len.
std::vector<std::string> all_strings(const std::string& alphabet, std::size_t max_len);

// The state set after running `s` from the closure of state 0.
StateSet run_dfa(const DFA& dfa, const std::string& s);

// Groups accepted after `s` (union of finalizers of the set).
std::set<std::uint64_t> accepted_groups(const DFA& dfa, const std::string& s);

// The message of the internal stop that f throws, or "" when it returns.
std::string stop_message(const std::function<void()>& f);

// A DFA of n states without transitions whose bit sets have `groups` bits.
DFA blank_dfa(std::size_t n, std::size_t groups);

class RandomExprs {
 public:
  explicit RandomExprs(std::uint32_t seed) : rng_(seed) {}
  // Alphabet "abc" plus 0xF0; every variant reachable; bounded depth.
  Expr make(int depth);

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

}  // namespace quarvel::automata::lexer::testing
