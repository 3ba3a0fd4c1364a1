/*
 * Checks the stderr warnings that the audit prints for terminals repeated at grammar level. Each
 * test writes a small grammar as text, runs it through parsing, terminal resolution and the audit,
 * and compares the captured output byte for byte with lines built by the warning helper. An empty
 * expected string means that the audit must stay silent.
 */
#include <gtest/gtest.h>

#include "grammar/qvel_parser.hpp"
#include "import/json_schema/lower.hpp"
#include "import/json_schema/mod.hpp"

namespace quarvel::import::json_schema {
namespace {

// The audit's lines for a qvel grammar.
std::string audit_lines(const std::string& qvel) {
  grammar::NamedGrammar grammar = grammar::parse_qvel("start s; " + qvel);
  // Resolution runs before the capture starts, so whatever it or the parser writes to stderr stays
  // out of the compared text.
  ResolvedTerminalExprs resolved = resolve_emitting_terminal_exprs(grammar);
  ::testing::internal::CaptureStderr();
  audit_repeated_single_byte_terminals(grammar, resolved);
  return ::testing::internal::GetCapturedStderr();
}

// The nonterminal is fixed to s, so a site in another rule needs its name patched in afterwards.
std::string warning(const std::string& fields) {
  return "[quarvel/warn][json_schema_repeated_single_byte_terminal] nonterminal=s " + fields +
         " warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
         "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"\n";
}

const char* ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Printable ASCII without the 62 letters and digits, in byte order: 33 bytes from space to tilde.
// The audit lists bytes in this order, not in the order of the character class.
const char* PUNCT = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

TEST(LoweringAuditTest, FlagsRepeatedSingleByteTerminals) {
  struct Case {
    std::string qvel;
    std::string lines;
  };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The rows pin the limits. Ten alphanumeric bytes are reported and nine are not, yet [-_] is
  // reported with none because it has problematic bytes. A repeat counts from an upper bound of 10
  // or with no upper bound. Parentheses around one reference are looked through, but a choice such
  // as (L | L) is not. In T, \x01 is left out of the listed bytes.
  const Case cases[] = {
      {"t P ::= /[\\x20-\\x7E]/; nt s ::= P*;",
       warning(std::string("terminal=P repeat=* alphanumeric_single_byte_count=62 alphanumeric_bytes=") + ALNUM +
               " problematic_bytes=" + PUNCT)},
      {"t L ::= /[a-zA-Z]/; nt s ::= L+;",
       warning("terminal=L repeat=+ alphanumeric_single_byte_count=52 alphanumeric_bytes=" + letters +
               " problematic_bytes=")},
      {"t L ::= /[a-zA-Z]/; nt s ::= L? L{0,9};", ""},
      {"t L ::= /[a-zA-Z]/; nt s ::= L{0,10} L{3,};",
       warning("terminal=L repeat={0,10} alphanumeric_single_byte_count=52 alphanumeric_bytes=" + letters +
               " problematic_bytes=") +
           warning("terminal=L repeat={3,} alphanumeric_single_byte_count=52 alphanumeric_bytes=" + letters +
                   " problematic_bytes=")},
      // Each letter also matches two and three times in a row.
      {"t W ::= /[a-z]{1,3}/; nt s ::= W*;", ""},
      {"t D ::= /[0-9]/; nt s ::= D*;",
       warning("terminal=D repeat=* alphanumeric_single_byte_count=10 alphanumeric_bytes=0123456789 problematic_bytes=")},
      {"t D ::= /[0-8]/; nt s ::= D*;", ""},
      {"t H ::= /[-_]/; nt s ::= (H)*;",
       warning("terminal=H repeat=* alphanumeric_single_byte_count=0 alphanumeric_bytes= problematic_bytes=-_")},
      {"t Z ::= /[a-z]?/; t Y ::= /[a-z]{2}/; nt s ::= Z* Y*;", ""},
      // Unbounded terminals take the automaton route: "a+" is not single-byte-like, "a|b+" only for a.
      {"t A ::= /a+/; nt s ::= A*;", ""},
      {"t T ::= /\\t|\\n|\\x01/; nt s ::= T*;",
       warning("terminal=T repeat=* alphanumeric_single_byte_count=0 alphanumeric_bytes= problematic_bytes=\\t\\n")},
      {"t L ::= /[a-z]/; nt s ::= (L | L)*;", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_lines(c.qvel), c.lines) << c.qvel;
}

TEST(LoweringAuditTest, AutomatonRouteForUnboundedTerminals) {
  // [a-z] or a run of digits: letters are single-byte-like, digits repeat.
  EXPECT_EQ(audit_lines("t M ::= /[a-z]|[0-9][0-9]+|-/; nt s ::= M*; nt r ::= s;"),
            warning("terminal=M repeat=* alphanumeric_single_byte_count=26 alphanumeric_bytes=abcdefghijklmnopqrstuvwxyz "
                    "problematic_bytes=-"));
}

TEST(LoweringAuditTest, OneLinePerSiteInRuleOrder) {
  std::string lines = audit_lines("t D ::= /[0-9]/; nt s ::= D* D+; nt u ::= D*;");
  std::string one = "alphanumeric_single_byte_count=10 alphanumeric_bytes=0123456789 problematic_bytes=";
  std::string expected = warning("terminal=D repeat=* " + one) + warning("terminal=D repeat=+ " + one) +
                         warning("terminal=D repeat=* " + one);
  // The last warning belongs to u, so rfind picks the third line and leaves both s lines alone; 13
  // is the length of "nonterminal=s".
  expected.replace(expected.rfind("nonterminal=s"), 13, "nonterminal=u");
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quarvel::import::json_schema
