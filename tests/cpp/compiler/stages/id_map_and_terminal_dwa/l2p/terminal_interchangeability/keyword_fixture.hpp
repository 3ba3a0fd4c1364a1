// A grammar of quoted keywords as keys and values of nested objects. Over the
// bytes of the tokens that hold no letter (the quote and the marks) every
// keyword looks alike, so all keywords are interchangeable there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "automata/lexer/lexer_test_support.hpp"
#include "../../stage_test_support.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

inline constexpr const char* KEYWORD_BYTES = "\"{}:,";

struct KeywordGrammar {
  testing::GrammarFixture grammar;
  std::vector<std::uint32_t> keywords;  // ascending terminal ids

  const automata::lexer::DFA& lexer() const { return grammar.tokenizer->dfa(); }
};

inline KeywordGrammar keyword_grammar(const std::vector<std::string>& words) {
  std::string alternatives;
  for (const std::string& w : words) {
    alternatives += std::string(alternatives.empty() ? "" : " | ") + "\"\\\"" + w + "\\\"\"";
  }
  KeywordGrammar k{testing::grammar_fixture("start obj; nt obj ::= \"{\" members \"}\"; "
                                            "nt members ::= member | members \",\" member; "
                                            "nt member ::= word \":\" entry; nt entry ::= word | obj; nt word ::= " +
                                            alternatives + ";"),
                   {}};
  for (const std::string& w : words) {
    const std::set<std::uint64_t> accepted = automata::lexer::testing::accepted_groups(k.lexer(), "\"" + w + "\"");
    if (accepted.size() == 1) k.keywords.push_back(static_cast<std::uint32_t>(*accepted.begin()));
  }
  std::sort(k.keywords.begin(), k.keywords.end());
  return k;
}

inline const std::vector<std::string>& colour_words() {
  static const std::vector<std::string> words{"red",   "green", "blue",  "cyan",   "magenta", "yellow",
                                              "black", "white", "grey",  "brown",  "orange",  "violet"};
  return words;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
