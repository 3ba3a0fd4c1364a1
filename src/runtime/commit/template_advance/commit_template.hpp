// Commit templates: for one terminal, every way an advance over it rewrites
// the top of a parser stack, as three deterministic automata run in order:
// pops (each testing the popped parser state), reads (tests of the exposed
// top that remove nothing), then pushes of new parser states.
//
// Labels are signed 32-bit: a push label has bit 31 set and pushes the label
// with bit 31 cleared; a pop or read label is a parser state; the default
// label (0x7FFFFFFE) in a pop state stands for every top without an explicit
// transition there, and occurs in pop automata only. The link lists say
// which read or push state the walk may enter from a pop or read state
// without consuming anything; a list may be shorter than its automaton
// (states beyond its end have no link).
//
// Immutable once built and shared by reference count; the record lists one
// per terminal id (`Constraint::commit_templates`, empty slots allowed).
// Built by the compile's template task; read by the template-DFA advance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quarvel::runtime {

inline constexpr std::int32_t TEMPLATE_DEFAULT_LABEL = 0x7FFFFFFE;

inline bool is_push_label(std::int32_t label) { return label < 0; }
inline std::uint32_t pushed_state(std::int32_t label) { return static_cast<std::uint32_t>(label) & 0x7FFFFFFFu; }
inline std::int32_t push_label(std::uint32_t state) { return static_cast<std::int32_t>(state | 0x80000000u); }

struct TemplateDfaState {
  std::map<std::int32_t, std::uint32_t> transitions;  // ascending signed label
  bool final = false;  // a stack that reaches this state is accepted as it is
};

struct TemplateDfa {
  std::vector<TemplateDfaState> states;
  std::uint32_t start = 0;
};

using TemplateLinks = std::vector<std::optional<std::uint32_t>>;

struct CommitTemplate {
  TemplateDfa pop;
  TemplateDfa read;
  TemplateDfa push;
  TemplateLinks pop_to_read;
  TemplateLinks pop_to_push;
  TemplateLinks read_to_push;
};
using SplitCommitTemplate = CommitTemplate;

inline std::optional<std::uint32_t> template_link(const TemplateLinks& links, std::uint32_t state) {
  return state < links.size() ? links[state] : std::nullopt;
}

}  // namespace quarvel::runtime
