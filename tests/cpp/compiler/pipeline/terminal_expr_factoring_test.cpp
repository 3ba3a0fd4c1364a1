/*
 * Rewrites small hand-built lexer expressions and compares the resulting trees with the expected
 * ones. The rewrite drops epsilons, splices nested sequences and pulls common heads or tails out
 * of alternatives. It has two entries: factor_lexer_expr consumes its input, while
 * factored_lexer_expr only reads it, and both must give the same tree. Shared nodes get tests of
 * their own, because the result must contain none and reference counts reveal who still holds a
 * body.
 */
#include "compiler/pipeline/terminal_expr_factoring.hpp"

#include <gtest/gtest.h>

#include "automata/lexer/expr.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using automata::lexer::Expr;
using automata::lexer::U8Set;

Expr lit(const char* bytes) { return Expr::u8_seq(bytes); }
Expr eps() { return Expr::epsilon(); }
Expr seq(std::vector<Expr> items) { return Expr::seq(std::move(items)); }
Expr choice(std::vector<Expr> items) { return Expr::choice(std::move(items)); }
Expr byte_class(char lo, char hi) {
  U8Set set;
  // Counting in int lets the loop end even when hi is the largest char value.
  for (int b = lo; b <= hi; ++b) set.insert(static_cast<std::uint8_t>(b));
  return Expr::u8_class(set);
}
// A repeat, not a literal, so cases built on it exercise factoring by whole items instead of by
// leading bytes.
Expr X() { return Expr::repeat(byte_class('0', '9'), 1, std::nullopt); }
Expr Y() { return byte_class('a', 'f'); }
Expr Z() { return byte_class('x', 'z'); }

TEST(PipelineTerminalFactoring, RewriteExamples) {
  struct Case {
    const char* what;
    Expr input;
    Expr expected;
  };
  std::vector<Case> cases;
  cases.push_back({"seq of epsilons", seq({eps(), eps()}), eps()});
  cases.push_back({"literal and epsilon", seq({lit("a"), eps()}), lit("a")});
  cases.push_back({"nested seq splices", seq({lit("a"), seq({lit("b"), lit("c")})}),
                   seq({lit("a"), lit("b"), lit("c")})});
  cases.push_back({"common first byte", choice({lit("ab"), lit("ac")}), seq({lit("a"), choice({lit("b"), lit("c")})})});
  // Literals are factored a byte at a time: "a" comes out first, then "b", and what remains is
  // nothing or "c". The inner sequence stays nested.
  cases.push_back({"common literal prefix", choice({lit("ab"), lit("abc")}),
                   seq({lit("a"), seq({lit("b"), choice({eps(), lit("c")})})})});
  cases.push_back({"distinct literals", choice({lit("a"), lit("b")}), choice({lit("a"), lit("b")})});
  cases.push_back({"common first item", choice({seq({X(), Y()}), seq({X(), Z()})}), seq({X(), choice({Y(), Z()})})});
  cases.push_back({"common last item", choice({seq({Y(), X()}), seq({Z(), X()})}), seq({choice({Y(), Z()}), X()})});
  cases.push_back({"epsilon and literal", choice({eps(), lit("a")}), choice({eps(), lit("a")})});
  cases.push_back({"empty choice", choice({}), choice({})});
  cases.push_back({"single alternative", choice({seq({lit("a"), eps()})}), lit("a")});
  // An alternative that is nothing but the common item leaves an epsilon behind, so X() alone
  // still matches.
  cases.push_back({"whole alternative as first item", choice({X(), seq({X(), Y()})}), seq({X(), choice({eps(), Y()})})});
  cases.push_back({"operands rewritten", Expr::repeat(choice({lit("ab"), lit("ac")}), 2, 3),
                   Expr::repeat(seq({lit("a"), choice({lit("b"), lit("c")})}), 2, 3)});
  // Both operands are rewritten separately: the left loses its epsilon, and the one-element choice
  // on the right collapses to its literal.
  cases.push_back({"exclude operands", Expr::exclude(seq({eps(), X()}), choice({lit("q")})),
                   Expr::exclude(X(), lit("q"))});
  for (auto& c : cases) {
    // The read-only entry must build the same tree and leave its input as it was.
    const Expr kept = c.input;
    // Has to run before the consuming entry, which moves c.input away.
    Expr read = factored_lexer_expr(c.input);
    EXPECT_TRUE(automata::lexer::lexer_expr_eq(c.input, kept)) << c.what;
    EXPECT_TRUE(automata::lexer::lexer_expr_eq(read, c.expected))
        << c.what << ": read-only got " << automata::lexer::expr_display(read);
    Expr got = factor_lexer_expr(std::move(c.input));
    EXPECT_TRUE(automata::lexer::lexer_expr_eq(got, c.expected))
        << c.what << ": got " << automata::lexer::expr_display(got) << ", expected "
        << automata::lexer::expr_display(c.expected);
  }
}

TEST(PipelineTerminalFactoring, SharedNodesDissolve) {
  auto shared_alt = std::make_shared<const Expr>(lit("ab"));
  Expr input = seq({Expr::shared(shared_alt), choice({Expr::shared(shared_alt), Expr::shared(lit("ac"))}),
                    Expr::intersect(Expr::shared(X()), Expr::shared(seq({X()})))});
  Expr got = factor_lexer_expr(std::move(input));
  EXPECT_FALSE(automata::lexer::expr_contains_shared(got)) << automata::lexer::expr_display(got);
  // The first "ab" stands outside the choice and stays whole. Inside the choice, "ab" and "ac"
  // become "a" followed by "b" or "c", and that sequence is spliced into the outer one.
  Expr expected = seq({lit("ab"), lit("a"), choice({lit("b"), lit("c")}), Expr::intersect(X(), X())});
  EXPECT_TRUE(automata::lexer::lexer_expr_eq(got, expected)) << automata::lexer::expr_display(got);
  // The input held two more references to this body; a count of 1 shows that the consuming entry
  // released them.
  EXPECT_EQ(shared_alt.use_count(), 1);
}

// A kept expression whose Shared bodies other holders keep too: the bodies
// are read, the result owns its own nodes, and the holders see no change.
TEST(PipelineTerminalFactoring, KeptExpressionSharedBodiesStay) {
  auto body = std::make_shared<const Expr>(choice({lit("ab"), lit("ac")}));
  const Expr kept = seq({Expr::shared(body), Expr::repeat(Expr::shared(body), 0, 2)});
  Expr got = factored_lexer_expr(kept);
  EXPECT_FALSE(automata::lexer::expr_contains_shared(got)) << automata::lexer::expr_display(got);
  Expr factored = seq({lit("a"), choice({lit("b"), lit("c")})});
  // The same body ends up in two shapes: spliced into the outer sequence at its first use, but
  // kept as a sequence of its own under the repeat.
  Expr expected = seq({lit("a"), choice({lit("b"), lit("c")}), Expr::repeat(factored, 0, 2)});
  EXPECT_TRUE(automata::lexer::lexer_expr_eq(got, expected)) << automata::lexer::expr_display(got);
  // One reference is the local handle and two belong to kept, which is still alive; the result
  // adds none.
  EXPECT_EQ(body.use_count(), 3);
  EXPECT_TRUE(automata::lexer::lexer_expr_eq(*body, choice({lit("ab"), lit("ac")})));
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
