// Fuzz target of the whole dynamic road: a qvel, Lark or EBNF text (chosen by
// the first byte) is compiled against a small byte vocabulary, then a few
// steps run on the constraint: at each step every token's mask bit must equal
// the outcome of committing it to a copy of the state, and one allowed token
// (chosen by the next input byte) is committed. A compile may fail only with
// a ConstraintError or the grammar-precondition stop; any other exception,
// a crash or a mask that disagrees with commit is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/pipeline/compile_thread.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/preconditions.hpp"
#include "ds/vocab.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/lark/source_formats.hpp"
#include "platform/errors.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"

#include "grammar_text_checks.hpp"

namespace {

using namespace quarvel;
using fuzz::require;

constexpr std::uint32_t kEndToken = 40;
// Longer texts add compile time, not new shapes.
constexpr std::size_t kMaxGrammarBytes = 1024;
constexpr int kSteps = 6;

const std::shared_ptr<const ds::Vocab>& small_vocab() {
  static const std::shared_ptr<const ds::Vocab> vocab = [] {
    ds::VocabPairs pairs;
    const std::string singles = "ab01 ()[]{},:\"\\-+.\n";
    for (std::size_t i = 0; i < singles.size(); ++i) {
      pairs.push_back({static_cast<std::uint32_t>(i), singles.substr(i, 1)});
    }
    for (const char* piece : {"ab", "\"a", "a\"", "()", "10", "\xC3\xA9", "\xC3", "\xA9", "caf"}) {
      pairs.push_back({static_cast<std::uint32_t>(pairs.size()), piece});
    }
    return ds::vocab_from_pairs(std::move(pairs));
  }();
  return vocab;
}

compiler::pipeline::SourceFormat format_of(std::uint8_t selector) {
  switch (selector % 3) {
    case 0: return compiler::pipeline::qvel_source_format();
    case 1: return import::lark::lark_source_format();
    default: return import::lark::ebnf_source_format();
  }
}

std::shared_ptr<const runtime::Constraint> compile(std::string_view text, std::uint8_t selector) {
  compiler::pipeline::SourceFormat format = format_of(selector);
  const std::vector<std::uint32_t> end{kEndToken};
  try {
    // As the Python layer does it: on the compile thread's stack.
    return compiler::pipeline::with_compile_stack([&] {
      return runtime::dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
          text, small_vocab(), format.table_construction, format.parse, format.transform, end));
    });
  } catch (const ConstraintError&) {
    return nullptr;
  } catch (const InternalStop& stop) {
    require(stop.message().rfind(compiler::pipeline::GRAMMAR_PRECONDITION_STOP_PREFIX, 0) == 0);
    return nullptr;
  }
}

bool bit(const std::vector<std::uint32_t>& mask, std::uint32_t id) {
  return id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1U) != 0;
}

void run_steps(const runtime::Constraint& record, std::string_view choices) {
  auto state = runtime::new_dynamic_runtime_state(record);
  std::vector<std::uint32_t> ids;
  for (const ds::VocabEntry& entry : small_vocab()->entries()) ids.push_back(entry.token_id);
  ids.push_back(kEndToken);
  for (int step = 0; step < kSteps; ++step) {
    const std::vector<std::uint32_t> mask = runtime::state_allowed_mask(*state, true);
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t id : ids) {
      auto copy = runtime::clone_state_for_query(*state);
      const bool committed = runtime::commit::commit_ok(runtime::dynamic_commit_token(*copy, id));
      require(committed == bit(mask, id));
      if (committed) allowed.push_back(id);
    }
    if (allowed.empty() || static_cast<std::size_t>(step) >= choices.size()) return;
    const std::uint32_t next = allowed[static_cast<std::uint8_t>(choices[step]) % allowed.size()];
    require(runtime::commit::commit_ok(runtime::dynamic_commit_token(*state, next)));
    if (next == kEndToken) return;
  }
}

}  // namespace

// Input: a format selector byte, kSteps choice bytes, then the grammar text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kSteps) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view choices = input.substr(1, kSteps);
  std::string_view text = input.substr(1 + kSteps);
  if (text.size() > kMaxGrammarBytes) return 0;
  auto record = compile(text, data[0]);
  if (record) run_steps(*record, choices);
  return 0;
}
