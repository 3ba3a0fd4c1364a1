// Reference semantics for the commit-template tests: what committing one
// terminal does to an explicit stack, by the table's own GLR advance and by
// reading a template's label sequences against the stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/glr/parser/advance.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/stages/templates/stack_labels.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/vocab.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/lark/source_formats.hpp"
#include "support/source_dir.hpp"

namespace quarvel::compiler::stages::testing {

using Stack = std::vector<std::uint32_t>;  // bottom first
using StackSet = std::set<Stack>;

inline ds::gss::LeveledGss gss_of(const StackSet& stacks) {
  std::vector<ds::gss::ExplicitStack> list;
  for (const Stack& s : stacks) list.push_back({s, ds::gss::TerminalsDisallowed::empty()});
  return ds::gss::gss_from_stacks(list);
}

inline StackSet stacks_in(const ds::gss::LeveledGss& gss) {
  StackSet out;
  auto stacks = ds::gss::enumerate_stacks(gss, 1 << 16);
  if (stacks)
    for (const auto& s : *stacks) out.insert(s.values);
  return out;
}

inline StackSet table_effects(const glr::GLRTable& table, const Stack& stack, std::uint32_t terminal) {
  return stacks_in(glr::advance_gss(table, gss_of({stack}), terminal));
}

// Every accepted label sequence whose pops match the top of `stack`
// (DEFAULT_LABEL matching any entry): the pushes on what is left.
inline StackSet template_effects(const automata::U32Dfa& dfa, const Stack& stack) {
  StackSet out;
  struct Item {
    automata::StateId state;
    std::size_t consumed;
    Stack pushed;
  };
  std::vector<Item> work{{dfa.start, 0, {}}};
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (item.state >= dfa.states.size()) continue;
    const auto& st = dfa.states[item.state];
    if (st.is_final) {
      Stack result(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(item.consumed));
      result.insert(result.end(), item.pushed.begin(), item.pushed.end());
      out.insert(std::move(result));
    }
    for (const auto& [label, target] : st.transitions) {
      if (is_push_label(label)) {
        Item next{target, item.consumed, item.pushed};
        next.pushed.push_back(pushed_state(label));
        work.push_back(std::move(next));
      } else if (item.pushed.empty() && item.consumed < stack.size() &&
                 (label == automata::DEFAULT_LABEL || label == stack[stack.size() - 1 - item.consumed])) {
        work.push_back({target, item.consumed + 1, {}});
      }
    }
  }
  return out;
}

// Stacks the table reaches from [0] by advancing over terminals, breadth
// first, up to `limit` stacks of at most `max_depth` entries.
inline std::vector<Stack> reachable_stacks(const glr::GLRTable& table, std::size_t limit, std::size_t max_depth) {
  std::vector<Stack> order{{0}};
  std::set<Stack> seen{{0}};
  for (std::size_t i = 0; i < order.size() && order.size() < limit; ++i)
    for (std::uint32_t t = 0; t < table.num_terminals; ++t)
      for (const Stack& s : table_effects(table, order[i], t))
        if (s.size() <= max_depth && seen.insert(s).second) order.push_back(s);
  if (order.size() > limit) order.resize(limit);
  return order;
}

// Every stack of 1 .. depth entries over the table's states.
inline std::vector<Stack> all_stacks(std::uint32_t states, std::size_t depth) {
  std::vector<Stack> out;
  std::vector<Stack> layer{{}};
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<Stack> next;
    for (const Stack& s : layer)
      for (std::uint32_t x = 0; x < states; ++x) {
        Stack t = s;
        t.push_back(x);
        next.push_back(t);
      }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

inline std::string read_source_file(const std::filesystem::path& relative) {
  std::ifstream in(quarvel::test_support::source_dir() / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::shared_ptr<const ds::Vocab> small_byte_vocab() {
  ds::VocabPairs pairs;
  const std::string bytes = "[]{}\",:0123456789 abtrue+*()";
  for (std::size_t i = 0; i < bytes.size(); ++i) pairs.emplace_back(static_cast<std::uint32_t>(i), bytes.substr(i, 1));
  return ds::vocab_from_pairs(std::move(pairs));
}

inline glr::GLRTable compiled_table(const std::string& text, const compiler::pipeline::SourceFormat& format,
                                    glr::TableConstruction construction = glr::TableConstruction::LegacyRowBisim) {
  return pipeline::compile_dynamic_from_source(text, small_byte_vocab(), construction, format.parse, format.transform, {})
      .table;
}


// The grammars whose compiled tables the template tests run over: the three
// front ends on one JSON grammar, and an ambiguous one.
struct TemplateGrammar {
  const char* name;
  std::string text;
  compiler::pipeline::SourceFormat format;
};

inline std::vector<TemplateGrammar> template_grammars() {
  return {
      {"demo json", read_source_file("demo/json.qvel"), compiler::pipeline::qvel_source_format()},
      {"lark json", read_source_file("tests/python/fixtures/json.lark"), import::lark::lark_source_format()},
      {"ebnf json", read_source_file("tests/python/fixtures/json.ebnf"), import::lark::ebnf_source_format()},
      {"ambiguous sums", "start s;\nnt s ::= e;\nnt e ::= e \"+\" e | e \"*\" e | \"a\" | \"(\" e \")\";\n",
       compiler::pipeline::qvel_source_format()},
  };
}

}  // namespace quarvel::compiler::stages::testing
