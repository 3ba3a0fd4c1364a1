// The split form of a commit template, which the run-time commit path walks
// in place of the parse table: a pop DFA that consumes prior entries from
// the top (an explicit state, else the DEFAULT_LABEL move), a read DFA that
// matches one further entry and leaves it in place, and a push DFA that
// pushes the new states; the link lists say where the pop phase hands over
// to a read or to the pushes and where a read hands over to the pushes.
//
// Invariants of `split_commit_template`: the pop DFA holds no push label,
// the read DFA only parser states, the push DFA only push labels; pop and
// push states are final exactly when their template state is, read states
// never; read sources carry the read moves and no `read_to_push` entry,
// read targets have no moves and always a `read_to_push` entry; each link
// list has one entry per state of its automaton; all three are acyclic.
// The read DFA's and push DFA's start fields are unused (0).
//
// Immutable once built; held by reference count in the record's template
// table. Built by the templates task from default-completed templates; read
// by `template_dfa_advance`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages {

using TemplateLinks = std::vector<std::optional<std::uint32_t>>;

struct SplitCommitTemplate {
  automata::U32Dfa pop_dfa;
  automata::U32Dfa read_dfa;
  automata::U32Dfa push_dfa;
  TemplateLinks pop_to_read;
  TemplateLinks pop_to_push;
  TemplateLinks read_to_push;
  friend bool operator==(const SplitCommitTemplate&, const SplitCommitTemplate&) = default;
};

inline std::optional<std::uint32_t> template_link(const TemplateLinks& links, std::uint32_t state) {
  return state < links.size() ? links[state] : std::nullopt;
}

// The template must be default-completed (`redeterminize_dfa`); a pop or
// read label after a push label stops the split.
SplitCommitTemplate split_commit_template(const automata::U32Dfa& tmpl);

// The template table of a record: one slot per grammar terminal, filled in
// ascending terminal order with the split of the default-completed template
// of every terminal below `terminal_count`.
using SplitCommitTemplateTable = std::vector<std::shared_ptr<const SplitCommitTemplate>>;
SplitCommitTemplateTable build_split_template_table(const std::map<std::uint32_t, automata::U32Dfa>& template_dfas,
                                                    std::uint32_t terminal_count);

}  // namespace quarvel::compiler::stages
