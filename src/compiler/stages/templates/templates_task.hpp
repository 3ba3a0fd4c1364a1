// The templates task of a compile: characterization, template DFAs and,
// when QUARVEL_ENABLE_COMMIT_TEMPLATE_DFAS is on (lenient boolean, read
// when the task runs), the record's split template table. The template maps
// are kept for the bundles and the parser DWA of the same compile; the
// characterizations are released. With QUARVEL_PROFILE_COMPILE_SUMMARY on,
// one "[quarvel/profile][templates] terminals=" line.
// Caller: the compile task graph, once the GLR table exists.
#pragma once

#include <cstdint>

#include "compiler/glr/table/table.hpp"
#include "compiler/stages/templates/compile_dfa.hpp"
#include "compiler/stages/templates/split_commit_template.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::stages {

struct TemplatesTaskResult {
  CommitTemplateDfas dfas;
  SplitCommitTemplateTable commit_templates;  // one slot per grammar terminal when enabled, else empty
  bool commit_template_dfas_enabled = false;
  std::uint64_t commit_template_dfas_built = 0;
};

TemplatesTaskResult templates_task(const glr::GLRTable& table, const grammar::GrammarDef& grammar);
TemplatesTaskResult templates_task(const glr::GLRTable& table, std::uint32_t terminal_count);

}  // namespace quarvel::compiler::stages
