// The intersection-emptiness test behind the compatibility-mode check of
// `patternProperties`: an expression builder that reads patterns as sets of
// keys, intersects two of them and decides, by exploring derivatives under a
// work limit, whether any key lies in both.
//
// Reading of a pattern as a set of keys (search semantics). A key belongs to
// a pattern when some part of it, the empty part included, matches the
// pattern, with ^ and \A holding only at the start of the key and $ and \z
// only at its end. A side without its anchor is therefore open to any text:
// a.* and .*a share the key "a", while ^a$ and ^b$ share none. The builder
// wraps each pattern r as Σ* r Σ* and keeps the two anchors as zero-width
// atoms whose truth depends on where they are tested (start of the key or
// not, end of the key or not). An anchor is read exactly wherever it stands:
// leading or trailing, inside a branch as in (^|x)a, or where it can never
// hold as in a^b. Keys are texts of Unicode scalar values; a byte written
// outside a valid UTF-8 sequence (a literal byte or a byte class above 0x7F)
// never occurs in one.
//
// Alphabet. For one decision the code points are split into the classes
// induced by the character classes of the two operands (a literal character
// is a class of one member): two code points share a class when every
// operand class holds both or neither. Derivatives are taken by one
// representative per class, which stands for all its members.
//
// Normalisation that keeps the derivatives finite. Expressions are
// hash-consed, so equal ones are one handle. Alternation and intersection
// are flat, sorted and free of duplicates; alternation drops the empty set
// and collapses to Σ* when Σ* is a member, intersection drops Σ* and
// collapses to the empty set. Concatenation is right-nested, with ε as its
// unit and the empty set as its zero. A counted repetition counts down as it
// is consumed and is never unrolled, and one whose body matches the empty
// text everywhere starts at count 0. Under these rules every expression has
// finitely many distinct derivatives, so the exploration ends.
//
// Work unit: one derivative state explored (its derivatives taken and
// queued, one for each group of the alphabet that holds a character able to
// start a match of the state; the other characters lead to the empty set).
// `is_empty` answers Undecided when the states to explore pass the work
// limit; it answers Undecided as well when the derivatives taken, the
// expressions made during the decision, its derivative memo or the alphabet
// outgrow fixed bounds. What a decision builds is released when it
// returns, so a builder grows only with the patterns added to it.
//
// Unmodelled constructs: word boundaries and the multi-line anchors (and a
// pattern too large to build within the builder's bounds). Such a pattern is
// still added (it parses), and a decision that reaches it answers Undecided,
// never a silent verdict.
//
// "Matches something" comes with a witness key (UTF-8) in both operands,
// kept for the check's own tests. No operation recurses over the depth of an
// expression or the length of a pattern, so any stack suffices.
//
// Callers: the JSON Schema preflight, one builder per `patternProperties`
// object, shared by all its pairs and dropped afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform::regex {

enum class Emptiness : std::uint8_t { MatchesNothing, MatchesSomething, Undecided };

struct EmptinessResult {
  Emptiness outcome = Emptiness::Undecided;
  std::string witness;  // MatchesSomething: a key in the expression
  std::uint64_t states_explored = 0;  // the work units spent, at most the limit
  std::uint64_t derivatives_taken = 0;
};

struct ExpressionHandleResult {
  std::optional<std::uint32_t> handle;  // present on success
  std::string error;                    // the display text otherwise

  bool ok() const { return handle.has_value(); }
};

class ExpressionBuilder {
 public:
  ExpressionBuilder();
  ~ExpressionBuilder();
  ExpressionBuilder(const ExpressionBuilder&) = delete;
  ExpressionBuilder& operator=(const ExpressionBuilder&) = delete;

  // Parses `pattern` with the parser's default settings; the error is the
  // parser's display text.
  ExpressionHandleResult add(std::string_view pattern);
  // The keys in both; fails only for a handle this builder did not give.
  ExpressionHandleResult intersect(std::uint32_t first, std::uint32_t second);
  // Whether any key lies in the expression, exploring at most `work_limit`
  // states. A handle this builder did not give is Undecided.
  EmptinessResult is_empty(std::uint32_t handle, std::uint64_t work_limit);

  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace quarvel::platform::regex
