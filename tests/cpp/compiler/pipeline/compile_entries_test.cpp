/*
 * Runs small grammars through the different ways into the compiler and looks at what comes back.
 * The static entries take either a lowered grammar or its source text, and the assembler passed to
 * them builds the record. Each must return a usable constraint and leave the active compile count
 * where it was. The last test does the same for a compile that stops early.
 */
#include "compiler/pipeline/compile_entries.hpp"

#include <gtest/gtest.h>

#include "ds/interners.hpp"
#include "grammar/qvel_parser.hpp"
#include "runtime/static_constraint_build.hpp"

namespace quarvel::compiler::pipeline {
namespace {

std::shared_ptr<const ds::Vocab> vocab() { return ds::Vocab::from_pairs({{0, "a"}}); }

grammar::GrammarDef lowered(std::string_view source) {
  return compiler::pipeline::lower_factored_named_grammar(
      source, [](std::string_view text) { return grammar::parse_qvel(text); }, {}, {});
}

// Every static entry returns a finalized record, and the active-compile
// counter is released on the way out.
TEST(PipelineCompileEntries, EveryStaticEntryReturnsARecord) {
  const auto before = ds::active_compile_count();
  const StaticRecordAssembler assemble = runtime::static_record_assembler();
  // Kept as functions so that each compile runs inside the loop, where its count can be checked
  // before the next one starts.
  const std::vector<std::function<ConstraintRecord()>> entries = {
      [&] { return compile_grammar_def(lowered("start s; nt s ::= \"a\";"), vocab(), glr::TableConstruction::Lalr, assemble); },
      [&] {
        return prepare_and_compile(lowered("start s; nt s ::= \"a\";"), vocab(), glr::TableConstruction::Lalr, assemble)
            .record;
      },
      [&] { return run_compile_in_ti_pool(lowered("start s; nt s ::= \"a\";"), vocab(), assemble); },
      [&] {
        return compiler::pipeline::constraint_from_qvel_grammar("start s; nt s ::= \"a\";", vocab(), {},
                                                               static_compile_driver(assemble));
      },
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // The cast checks nothing at run time; it holds because the assembler handed to each entry is
    // the runtime one, which builds this type.
    const auto record = std::static_pointer_cast<const runtime::Constraint>(entries[i]());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->terminal_display_names.size(), 1u);
    EXPECT_FALSE(record->parser_dwa.states.empty());
    EXPECT_EQ(ds::active_compile_count(), before);
  }
}

TEST(PipelineCompileEntries, PreconditionStopComesFirstAndReleasesTheCounter) {
  // Built by hand and not passed through the grammar transform, which would remove the right
  // recursion of nonterminal 0. The recursion therefore reaches the precondition check, and the
  // stop must also give back the count.
  grammar::GrammarDef g;
  g.terminals.push_back({grammar::Terminal::Literal{0, "x"}});
  g.rules = {grammar::Rule{0, {grammar::Symbol::terminal(0), grammar::Symbol::nonterminal(0)}},
             grammar::Rule{0, {grammar::Symbol::terminal(0)}}};
  const auto before = ds::active_compile_count();
  try {
    run_in_compile_pool(g, vocab(), glr::TableConstruction::Lalr, runtime::static_record_assembler(), false);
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
