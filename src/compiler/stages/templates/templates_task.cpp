/*
 * Chains characterization, template compilation and, behind a flag, the split of the templates
 * into one result. With the flag off the split table stays empty and the built count 0, while the
 * template maps are filled either way.
 */
#include "compiler/stages/templates/templates_task.hpp"

#include "compiler/pipeline/env_flag.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::stages {

TemplatesTaskResult templates_task(const glr::GLRTable& table, const grammar::GrammarDef& grammar) {
  return templates_task(table, static_cast<std::uint32_t>(grammar.terminals.size()));
}

TemplatesTaskResult templates_task(const glr::GLRTable& table, std::uint32_t terminal_count) {
  TemplatesTaskResult out;
  std::string statistics;
  {
    // The statistics text and the template builds are all that need the characterizations, so this
    // block frees them before the split table is built.
    CharacterizationResult characterized = characterize_terminals(table, terminal_count);
    statistics = characterization_statistics(characterized);
    out.dfas = compile_template_dfas(characterized.characterizations);
  }
  out.commit_template_dfas_enabled = pipeline::env_flag("QUARVEL_ENABLE_COMMIT_TEMPLATE_DFAS");
  if (out.commit_template_dfas_enabled) {
    out.commit_templates = build_split_template_table(out.dfas.template_dfas, terminal_count);
    // A null slot adds 0, so the count can be lower than the table's size.
    for (const auto& slot : out.commit_templates) out.commit_template_dfas_built += slot != nullptr;
  }
  if (pipeline::env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY"))
    platform::profile_line("templates", statistics + " " + template_statistics(out.dfas) +
                                            " commit_template_dfas_enabled=" +
                                            platform::format_bool(out.commit_template_dfas_enabled) +
                                            " commit_template_dfas_built=" +
                                            std::to_string(out.commit_template_dfas_built));
  return out;
}

}  // namespace quarvel::compiler::stages
