// Shared fixtures of the commit tests: small grammars with hand-built
// lexers (one lexeme list per terminal, an optional ignore lexeme) and a
// GLR table, and the enumeration of short texts over their alphabet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/partitioned_build.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "runtime/commit/template_advance/commit_template.hpp"
#include "runtime/constraint.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "../../compiler/glr/glr_test_support.hpp"

namespace quarvel::runtime::commit::testing {

using automata::lexer::Expr;

// A lexeme "x+" (more than one byte, ending in '+') is one or more "x".
inline Expr lexeme_expr(const std::string& l) {
  if (l.size() > 1 && l.back() == '+') return Expr::repeat(Expr::u8_seq(l.substr(0, l.size() - 1)), 1, std::nullopt);
  return Expr::u8_seq(l);
}

struct Case {
  const char* name;
  std::vector<std::vector<std::string>> lexemes;  // per grammar terminal
  std::vector<std::string> rules;
  std::optional<std::string> ignore;  // lexeme of an extra ignore terminal
};

inline std::vector<Case> corpus() {
  return {
      {"nested lists", {{"["}, {"]"}, {"x", "xy"}, {","}}, {"S -> a L b", "S -> c", "L ->", "L -> M", "M -> S", "M -> M d S"}, " "},
      {"ambiguous lexemes", {{"a"}, {"ab"}, {"b"}}, {"S ->", "S -> a c S", "S -> b b S"}, std::nullopt},
      {"longer lexeme still possible", {{"x"}, {"xx"}, {"y"}}, {"S -> a b", "S -> b a c", "S -> a a c"}, std::nullopt},
      {"lexeme split across commits", {{"abc"}, {"ab"}, {"c"}}, {"S -> a", "S -> b c c", "S -> a S"}, " "},
      // "abc" lexes only as a shorter "a" then "bc": a longest-match scan loses it.
      {"shorter lexeme of a terminal", {{"a", "ab"}, {"bc"}}, {"S -> a b", "S -> a a"}, std::nullopt},
      // A multi-byte ignore lexeme may stop mid-way at the end of a commit.
      {"unfinished ignore lexeme", {{"x"}, {"y"}}, {"S -> a b"}, "%%%"},
  };
}

// Grammars for the fast paths (no oracle: lexemes may repeat): a JSON-like
// grammar with runs of digits and spaces, and a chain of unit reductions.
inline std::vector<Case> path_corpus() {
  return {
      {"json-like",
       {{"{"}, {"}"}, {"["}, {"]"}, {","}, {":"}, {"\"x\"", "\"\""}, {"1+"}},
       {"S -> V", "V -> a b", "V -> a P b", "V -> c d", "V -> c L d", "V -> g", "V -> h", "P -> g f V",
        "P -> P e g f V", "L -> V", "L -> L e V"},
       " +"},
      {"unit reductions", {{"x"}, {"+"}, {"("}, {")"}}, {"S -> E", "E -> T", "E -> E b T", "T -> F", "F -> a", "F -> c E d"},
       std::nullopt},
      // Inside "px" the open lexeme may still become a or b over the same
      // stack, commit after commit; "pxz" can only be b, which the stack
      // never takes first: an answer kept across commits must not outlive
      // the future it was found for.
      {"open lexeme whose future narrows", {{"pxy"}, {"pxz"}, {"q"}}, {"S -> a", "S -> c b"}, std::nullopt},
  };
}

struct Fixture {
  Constraint record;
  grammar::GrammarDef def;
};

// With `dispatch` every terminal is a lexer partition of its own, so the
// lexer is a structured dispatch (state 0 with one epsilon target per
// partition), stepped by state sets.
inline std::unique_ptr<Fixture> build(const Case& c, std::uint8_t mode = 2, bool dispatch = false) {
  auto f = std::make_unique<Fixture>();
  const auto n = static_cast<std::uint32_t>(c.lexemes.size());
  f->def = compiler::glr::testing::make_grammar(n, c.rules);
  f->record.table = compiler::glr::glr_table(compiler::glr::analyze_grammar(f->def), mode);
  std::vector<Expr> exprs;
  for (const auto& ls : c.lexemes) {
    std::vector<Expr> alts;
    for (const auto& l : ls) alts.push_back(lexeme_expr(l));
    exprs.push_back(Expr::choice(std::move(alts)));
  }
  if (c.ignore) {
    exprs.push_back(lexeme_expr(*c.ignore));
    f->record.ignore_terminal = n;
  }
  const auto groups = static_cast<std::uint32_t>(exprs.size());
  std::vector<std::uint32_t> partitions(groups);
  for (std::uint32_t t = 0; t < groups; ++t) partitions[t] = t;
  automata::lexer::DFA dfa =
      dispatch ? automata::lexer::partitioned_build(exprs, std::nullopt, partitions, false)
               : automata::lexer::compile_plan(automata::lexer::GroupOpLowering{std::move(exprs), std::nullopt, {}, {}, groups});
  f->record.tokenizer_fast_transitions = build_lexer_byte_rows(dfa);
  f->record.tokenizer_accepts = build_lexer_accept_lists(dfa);
  f->record.tokenizer_future_briefs = build_lexer_future_briefs(dfa, f->record.ignore_terminal);
  f->record.tokenizer.emplace(std::move(dfa), groups);
  return f;
}

// The template of a terminal that every state either shifts (pushing) or
// rejects: read the top, push its target. None for any other terminal.
inline std::shared_ptr<const CommitTemplate> shift_template(const compiler::glr::GLRTable& table, std::uint32_t t) {
  CommitTemplate tm;
  tm.pop_dfa.states.resize(1);
  tm.pop_to_read = {0u};
  tm.read_dfa.states.resize(1);
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const compiler::glr::Action* a = compiler::glr::state_action(table, s, t);
    if (!a) continue;
    const auto* shift = std::get_if<compiler::glr::Action::Shift>(&a->kind);
    if (!shift || shift->replace) return nullptr;
    const auto r = static_cast<std::uint32_t>(tm.read_dfa.states.size());
    tm.read_dfa.states.emplace_back();
    tm.read_dfa.states[0].transitions[s] = r;
    const auto u = static_cast<std::uint32_t>(tm.push_dfa.states.size());
    tm.push_dfa.states.resize(u + 2);
    tm.push_dfa.states[u].transitions[push_label(shift->target)] = u + 1;
    tm.push_dfa.states[u + 1].is_final = true;
    tm.read_to_push.resize(r + 1);
    tm.read_to_push[r] = u;
  }
  return std::make_shared<const CommitTemplate>(std::move(tm));
}

inline std::size_t add_shift_templates(Constraint& record) {
  std::size_t added = 0;
  record.commit_templates.assign(record.table.num_terminals, nullptr);
  for (std::uint32_t t = 0; t < record.table.num_terminals; ++t)
    if ((record.commit_templates[t] = shift_template(record.table, t))) ++added;
  return added;
}

inline std::string alphabet_of(const Case& c) {
  std::set<char> chars;
  auto add = [&](const std::string& l) {
    const bool repeat = l.size() > 1 && l.back() == '+';
    chars.insert(l.begin(), repeat ? l.end() - 1 : l.end());
  };
  for (const auto& ls : c.lexemes)
    for (const auto& l : ls) add(l);
  if (c.ignore) add(*c.ignore);
  return std::string(chars.begin(), chars.end());
}

inline void all_texts(const std::string& alphabet, std::size_t max_len, std::vector<std::string>& out) {
  out = {""};
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < max_len)
      for (char ch : alphabet) out.push_back(out[i] + ch);
}

// Tokens: 0 "[", 1 "]", 2 "x", 3 "" (empty), 4 ",[" ; 9 special bound to
// terminal c ("x"), 10 special bound to terminal a ("["). A special token
// has no bytes in a record: it stands for its terminal alone. `extra`
// tokens join before the record is prepared, as a vocabulary's would.
inline std::unique_ptr<Fixture> token_fixture(const std::map<std::uint32_t, std::string>& extra = {}) {
  auto f = build(corpus()[0]);
  auto bytes = std::make_shared<TokenBytes>();
  (*bytes)[0] = "[";
  (*bytes)[1] = "]";
  (*bytes)[2] = "x";
  (*bytes)[3] = "";
  (*bytes)[4] = ",[";
  for (const auto& [id, text] : extra) (*bytes)[id] = text;
  f->record.token_bytes = bytes;
  f->record.special_token_terminals = {{2, 9}, {0, 10}};
  // Token commits may be cross-checked against masks, which need the trie.
  finalize_dynamic_runtime(f->record);
  return f;
}

}  // namespace quarvel::runtime::commit::testing
