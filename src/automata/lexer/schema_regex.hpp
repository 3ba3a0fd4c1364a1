// The matcher of JSON Schema patterns: a pattern compiled once, then asked
// whether it matches anywhere in a text (an unanchored search; `^`, `$` and
// the other assertions keep their meaning).
//
// A pattern is read by the regular-expression parser with its default
// settings (Unicode on, nesting limit 250) and compiled into a program over
// the text's characters: one instruction per character or class test, forks
// for alternation and repetition, and zero-width assertions. Matching runs
// every thread of the program in lock step over the text, so one test costs
// at most (characters + 1) x (instructions) steps whatever the pattern: no
// backtracking, and no determinised automaton whose size could explode.
//
// Refusals are values, never exceptions: a pattern the parser refuses gives
// the parser's error display; a program estimated above
// `SCHEMA_REGEX_SIZE_LIMIT` bytes gives "Compiled regex exceeds size limit
// of 10485760 bytes" before any of it is built (callers look for the text
// "Compiled regex exceeds size limit").
//
// The text is decoded as UTF-8. A byte that does not belong to a valid
// sequence is a unit of its own, matched only by a byte class (one read with
// Unicode off) that holds it; a byte class never matches a multi-byte
// character. A compiled regex is immutable and may be shared across threads.
//
// Callers: the JSON Schema import (pattern tests on values and property
// names, the patternProperties regex cache).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/parse_tree.hpp"

namespace quarvel::automata::lexer {

inline constexpr std::uint64_t SCHEMA_REGEX_SIZE_LIMIT = 10485760;

// One step of a compiled pattern. Character, class and assertion steps go on
// to the next instruction; `Split` forks to `target` and `alternate`.
struct SchemaRegexInstruction {
  enum class Op : std::uint8_t { Char, Class, Assert, Split, Jump, Match };
  Op op = Op::Match;
  platform::regex::LookKind look = platform::regex::LookKind::Start;  // Assert
  std::uint32_t target = 0;     // Char: the unit; Class: the class index; Split, Jump: the target
  std::uint32_t alternate = 0;  // Split: the second target
};

struct SchemaRegex {
  std::vector<SchemaRegexInstruction> program;  // starts at 0, ends with Match
  std::vector<platform::regex::CharClass> classes;
};

using SharedSchemaRegex = std::shared_ptr<const SchemaRegex>;

struct SchemaRegexResult {
  SharedSchemaRegex regex;  // present on success
  std::string error;        // the refusal text otherwise

  bool ok() const { return regex != nullptr; }
};

// Parses with the default settings, then compiles.
SchemaRegexResult compile_schema_regex(std::string_view pattern);
// Compiles an already parsed tree (any parser settings).
SchemaRegexResult compile_schema_regex_tree(const platform::regex::Node& tree);

// True when some part of `text` (the empty part included) matches.
bool schema_regex_is_match(const SchemaRegex& regex, std::string_view text);

}  // namespace quarvel::automata::lexer
