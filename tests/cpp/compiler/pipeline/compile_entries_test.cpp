#include "compiler/pipeline/compile_entries.hpp"

#include <gtest/gtest.h>

#include "ds/interners.hpp"
#include "grammar/qvel_parser.hpp"

namespace quarvel::compiler::pipeline {
namespace {

std::shared_ptr<const ds::Vocab> vocab() { return ds::Vocab::from_pairs({{0, "a"}}); }

grammar::GrammarDef lowered(std::string_view source) {
  return grammar::pipeline::lower_factored_named_grammar(
      source, [](std::string_view text) { return grammar::parse_qvel(text); }, {}, {});
}

// Every static entry ends in the same clear Compilation error, and the
// active-compile counter is released on the way out.
TEST(PipelineCompileEntries, StaticCompileStopsAtTheFirstUnbuiltStage) {
  const std::string expected = "static compile: the possible matches stage is not built yet";
  const auto before = ds::active_compile_count();
  const std::vector<std::function<void()>> entries = {
      [] { compile_grammar_def(lowered("start s; nt s ::= \"a\";"), vocab(), glr::TableConstruction::Lalr); },
      [] { prepare_and_compile(lowered("start s; nt s ::= \"a\";"), vocab(), glr::TableConstruction::Lalr); },
      [] { run_compile_in_ti_pool(lowered("start s; nt s ::= \"a\";"), vocab()); },
      [] {
        grammar::pipeline::constraint_from_qvel_grammar("start s; nt s ::= \"a\";", vocab(), {},
                                                        static_compile_driver());
      },
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      entries[i]();
      ADD_FAILURE() << "expected a Compilation error";
    } catch (const ConstraintError& error) {
      EXPECT_EQ(error.kind(), ConstraintErrorKind::Compilation);
      EXPECT_EQ(error.message(), expected);
    }
    EXPECT_EQ(ds::active_compile_count(), before);
  }
}

TEST(PipelineCompileEntries, PreconditionStopComesFirstAndReleasesTheCounter) {
  grammar::GrammarDef g;
  g.terminals.push_back({grammar::Terminal::Literal{0, "x"}});
  g.rules = {grammar::Rule{0, {grammar::Symbol::terminal(0), grammar::Symbol::nonterminal(0)}},
             grammar::Rule{0, {grammar::Symbol::terminal(0)}}};
  const auto before = ds::active_compile_count();
  try {
    run_in_compile_pool(g, vocab(), glr::TableConstruction::Lalr);
    ADD_FAILURE() << "expected a stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(std::string(stop.what()),
              "[quarvel] grammar precondition violations:\nright-recursive cycle detected: [0]. Right recursion "
              "causes unbounded reduce chains in terminal characterisation. Convert to left recursion or inline "
              "the cycle.");
  }
  EXPECT_EQ(ds::active_compile_count(), before);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
