// Commit templates as the run time reads them: the split form that the
// compile's template task builds (`SplitCommitTemplate`, see
// compiler/stages/templates/split_commit_template.hpp), one type for both
// sides. The record lists one per terminal id (`Constraint::commit_templates`,
// empty slots allowed); the template-DFA advance walks it.
#pragma once

#include "compiler/stages/templates/split_commit_template.hpp"
#include "compiler/stages/templates/stack_labels.hpp"

namespace quarvel::runtime {

using CommitTemplate = compiler::stages::SplitCommitTemplate;
using TemplateDfa = automata::U32Dfa;
using TemplateDfaState = automata::U32DfaState;
using compiler::stages::is_push_label;
using compiler::stages::push_label;
using compiler::stages::pushed_state;
using compiler::stages::template_link;
using compiler::stages::TemplateLinks;

inline constexpr automata::Label TEMPLATE_DEFAULT_LABEL = automata::DEFAULT_LABEL;

}  // namespace quarvel::runtime
