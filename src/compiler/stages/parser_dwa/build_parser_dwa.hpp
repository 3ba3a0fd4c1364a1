// The parser DWA of one terminal family: a deterministic weighted automaton
// that reads parser stack values from the top of the stack down and gives,
// per TSID, the internal tokens that may be committed next.
//
// Meaning of the result: one stack follows one path from the start, at each
// depth the explicit edge of the value there or else the DEFAULT_LABEL edge,
// until a state has neither; the tokens allowed are the union, over the
// states on that path (the start included), of each state's final weight
// intersected with the weights of the edges taken to reach it. The
// automaton that allows nothing is one state without moves or final weight.
//
// Stages, in order, on the calling worker (bundle pre-build, final-weight
// interning and, on a pool of two or more threads, the final-weight
// subtraction fan out): terminal-side preparation and composition of the
// parser NWA, negative-label resolution, support determinization,
// guaranteed reads, possible outgoing labels, default-label sweeps,
// final-weight subtraction, fallback determinization, run-out rewrite,
// minimization. Every switch is read at each call:
// - QUARVEL_SKIP_PARSER_DWA_MINIMIZE: minimization runs only when it is set
//   to "", "0" or "false" (trimmed, any case); unset skips it;
// - QUARVEL_VALIDATE_PARALLEL_FINAL_SUBTRACTION,
//   QUARVEL_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION (presence): re-run the
//   subtraction sequentially / the fallback in legacy mode and compare;
// - QUARVEL_PROFILE_COMPILE or QUARVEL_PROFILE_COMPILE_SUMMARY (presence):
//   the "[quarvel/profile][parser_dwa_detail]" line.
// Results do not depend on the pool size or on hash-map order.
// Callers: the compile pipeline's family step; the terminal-run collapse.
#pragma once

#include <cstdint>

#include "compiler/glr/table/table.hpp"
#include "compiler/stages/parser_dwa/terminal_prep.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::stages::parser_dwa {

Dwa build_parser_dwa(const glr::GLRTable& table, const grammar::GrammarDef& grammar,
                     const TerminalAutomaton& automaton, const CommitTemplateSet& templates,
                     bool run_out_rewrites);
// The same with the grammar's terminal count given directly.
Dwa build_parser_dwa(const glr::GLRTable& table, std::uint32_t terminal_count, const TerminalAutomaton& automaton,
                     const CommitTemplateSet& templates, bool run_out_rewrites);

// Minimizes an acyclic DWA without changing what it allows on any stack.
// Minimization keeps the weighted language of label words read literally,
// but a parser DWA reads an unlisted value through DEFAULT_LABEL, so two
// states with equal literal languages and different explicit labels allow
// different tokens. The minimization therefore runs on the automaton with
// every label that some state lists made explicit wherever DEFAULT_LABEL
// would serve it, and explicit moves equal to their state's DEFAULT_LABEL
// move are dropped again afterwards. A cyclic or empty DWA comes back as it
// is.
Dwa minimize_parser_dwa_if_acyclic(const Dwa& dwa);
// The labels below DEFAULT_LABEL that some state lists, ascending.
std::vector<automata::Label> listed_labels(const Dwa& dwa);
// Every state with a DEFAULT_LABEL move gets that move on each of `labels`
// it does not list: the literal reading then equals the parser reading on
// every word over `labels` and DEFAULT_LABEL.
Dwa with_default_labels_listed(const Dwa& dwa, const std::vector<automata::Label>& labels);

// The terminal-run collapse's input: states 0..n, i -> i+1 on `terminal`
// with FULL, FULL final on n.
Dwa terminal_run_chain(std::uint32_t terminal, std::uint32_t length);

}  // namespace quarvel::compiler::stages::parser_dwa
