// The end-match path of the commit core: a commit whose every lexing from
// each live tokenizer state that the parse may take is at most one terminal
// ending at the last byte (plus the open lexeme, when viable) is settled per
// entry without the position worklist. Matches that no top state may take
// are passed over, so a commit that stays inside one lexeme (the middle of
// a string) is settled here too. It gives exactly the worklist's stacks or
// declines, leaving `stacks` untouched.
//
// Callers: the commit core.
#pragma once

#include <string_view>

#include "runtime/commit/single_state_paths.hpp"

namespace quarvel::runtime::commit {

PathResult end_match_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                          const AdvanceRoute& route);

// What the path reads of an entry's stack: its top values and whether it
// is ready for a terminal. Entries of a lexeme open in many lexer states
// share one stack, so the path reads these once per stack.
struct EntryStackFacts {
  ds::gss::TopValues tops;
  bool ready = false;
};
EntryStackFacts entry_stack_facts(const LeveledGss& gss);

// One entry (s, G) of the path from its scan of all n bytes, its stacks
// united into `result`; false when the path declines. With the scratch, the
// open lexemes may be asked about in bulk; with `alive` (the parse's only
// entry), a lone open lexeme is answered and kept there. `facts` are those
// of G.
bool end_match_entry(const Constraint& record, std::uint32_t s, const LeveledGss& gss, const EntryStackFacts& facts,
                     const ScanResult& scan, std::size_t n, const AdvanceRoute& route, StackEntries& result,
                     OpenLexemeScratch* open_lexemes = nullptr, AliveOpenLexeme* alive = nullptr);
inline bool end_match_entry(const Constraint& record, std::uint32_t s, const LeveledGss& gss, const ScanResult& scan,
                            std::size_t n, const AdvanceRoute& route, StackEntries& result,
                            OpenLexemeScratch* open_lexemes = nullptr) {
  return end_match_entry(record, s, gss, entry_stack_facts(gss), scan, n, route, result, open_lexemes);
}
// Whether no lexing of the scan is one the tops may take (the ignore
// terminal is always taken): the end-match rule then settles the entry
// without an advance, whatever the matches are.
bool no_lexing_taken(const Constraint& record, const ds::gss::TopValues& tops, const ScanResult& scan);

}  // namespace quarvel::runtime::commit
