// The public schemas as the kernel benchmarks replay them: a schema compiled
// as a dynamic record on cl100k_base with <|endoftext|> as its end token, and
// its valid instances (each ending in that token) that the record accepts to
// the end (a few valid ones are not, which the end-to-end bench counts).
// A schema the import refuses gives no record; the caller skips it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler/pipeline/compile_entries.hpp"
#include "compiler/pipeline/compile_thread.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "import/json_schema/import.hpp"
#include "import/json_schema/mod.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"

namespace quarvel::bench {

inline constexpr std::uint32_t END_OF_TEXT = 100257;

using Documents = std::vector<std::vector<std::uint32_t>>;

inline void add_valid_documents(const nlohmann::ordered_json& schema, std::size_t limit, Documents& out) {
  for (const auto& t : schema["tests"]) {
    if (!t["valid"].get<bool>() || out.size() >= limit) continue;
    auto tokens = t["tokens"].get<std::vector<std::uint32_t>>();
    tokens.push_back(END_OF_TEXT);
    out.push_back(std::move(tokens));
  }
}

inline void keep_accepted(const runtime::Constraint& record, Documents& documents) {
  std::erase_if(documents, [&](const std::vector<std::uint32_t>& document) {
    auto state = runtime::new_dynamic_runtime_state(record);
    for (const std::uint32_t token : document)
      if (runtime::dynamic_state_commit_token(*state, token)) return true;
    return false;
  });
}

inline std::shared_ptr<const runtime::Constraint> compile_schema(const std::string& text,
                                                                 const std::shared_ptr<const ds::Vocab>& vocab) {
  const std::vector<std::uint32_t> end{END_OF_TEXT};
  const compiler::pipeline::NamedParseFn parse = [](std::string_view t) {
    return import::json_schema::parse_json_schema_source(t);
  };
  const compiler::pipeline::NamedTransformFn transform = [](grammar::NamedGrammar& g) {
    import::json_schema::lower_exact_subtractions(g);
  };
  try {
    return compiler::pipeline::with_compile_stack([&] {
      return runtime::dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
          text, vocab, compiler::glr::TableConstruction::Lalr, parse, transform, end));
    });
  } catch (const std::exception&) {
    return nullptr;
  }
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarvel::bench
