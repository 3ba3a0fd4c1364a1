// Small grammars written as text for the transform tests, and a brute-force
// oracle: the set of terminal strings up to a length that a nonterminal
// derives, computed by a fixed point over all rules (it copes with any
// recursion, unit cycles and empty rules).
//
// Text form: "S: a S b | ; A: B c" — rules separated by ';', alternatives by
// '|', symbols by spaces. A lower-case letter is the literal terminal of that
// letter (terminal id letter - 'a'); '_' is terminal 26, the empty literal;
// an upper-case letter is a nonterminal (id letter - 'A').
#pragma once

#include <set>
#include <string>
#include <vector>

#include "grammar/grammar_def.hpp"

namespace quarvel::test_grammar {

using ::quarvel::grammar::GrammarDef;
using ::quarvel::grammar::Rule;
using ::quarvel::grammar::Symbol;

inline std::vector<Rule> parse_rules(const std::string& text) {
  std::vector<Rule> rules;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    std::uint32_t lhs = 0;
    for (char c : part.substr(0, colon)) {
      if (c >= 'A' && c <= 'Z') lhs = static_cast<std::uint32_t>(c - 'A');
    }
    std::string body = part.substr(colon + 1) + "|";
    Rule current{lhs, {}};
    for (char c : body) {
      if (c == '|') {
        rules.push_back(current);
        current.rhs.clear();
      } else if (c >= 'a' && c <= 'z') {
        current.rhs.push_back(Symbol::terminal(static_cast<std::uint32_t>(c - 'a')));
      } else if (c == '_') {
        current.rhs.push_back(Symbol::terminal(26));
      } else if (c >= 'A' && c <= 'Z') {
        current.rhs.push_back(Symbol::nonterminal(static_cast<std::uint32_t>(c - 'A')));
      }
    }
  }
  return rules;
}

// Terminals 0..25 are the literals "a".."z"; 26 is the empty literal.
inline GrammarDef make_grammar(const std::string& text, char start = 'S') {
  GrammarDef grammar;
  grammar.rules = parse_rules(text);
  grammar.start = static_cast<std::uint32_t>(start - 'A');
  for (std::uint32_t t = 0; t <= 26; ++t) {
    ::quarvel::grammar::Terminal terminal{
        ::quarvel::grammar::Terminal::Literal{t, t < 26 ? std::string(1, static_cast<char>('a' + t)) : ""}};
    grammar.terminals.push_back(terminal);
  }
  return grammar;
}

using Language = std::set<std::string>;

// The strings of at most `max_length` bytes that `start` derives; terminal
// text is read from the grammar's literal terminals.
inline Language language_up_to(const GrammarDef& grammar, std::uint32_t start, std::size_t max_length) {
  std::uint32_t count = start + 1;
  for (const Rule& rule : grammar.rules) {
    count = std::max(count, rule.lhs + 1);
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) count = std::max(count, s.id + 1);
    }
  }
  auto text_of = [&](std::uint32_t t) {
    return std::get<::quarvel::grammar::Terminal::Literal>(grammar.terminals.at(t).kind).bytes;
  };
  std::vector<Language> sets(count);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& rule : grammar.rules) {
      Language partial{""};
      for (const Symbol& s : rule.rhs) {
        Language next;
        const Language single = s.is_terminal() ? Language{text_of(s.id)} : sets[s.id];
        for (const std::string& left : partial) {
          for (const std::string& right : single) {
            if (left.size() + right.size() <= max_length) next.insert(left + right);
          }
        }
        partial = std::move(next);
        if (partial.empty()) break;
      }
      for (const std::string& word : partial) changed |= sets[rule.lhs].insert(word).second;
    }
  }
  return sets[start];
}

inline Language without_empty(Language language) {
  language.erase("");
  return language;
}

}  // namespace quarvel::test_grammar
