// Heap allocations of the per-token work in steady state. Every global
// operator new of the benchmark process is replaced by one that bumps a
// relaxed atomic counter (all threads, so work handed to a pool counts too);
// the counter is only read around each commit and each mask fill. The JSON
// grammar of the demo is compiled as a dynamic and as a static constraint
// against cl100k_base, and valid documents of the shared bench set are
// replayed token by token; a third case compiles a spread of the public
// schemas as dynamic constraints and replays each one's valid instances on
// its own constraint; a fourth does the same for schemas whose parses stay
// open in many lexer states at once, so that their commits ask the parser
// in bulk which terminals the stacks can take. The schemas are read keeping
// their members' order, as the instances follow it. Each replay goes (mask,
// then commit) twice to warm the caches and scratch buffers, then again
// under the counter. The counters are the
// allocations per commit and per mask fill of the later replays; both must be
// 0, and the run reports an error otherwise. Two warm replays, because the
// per-thread record pools reach their peak only once the mask caches are
// warm as well: the first replay computes masks that later ones find cached,
// and the stacks then live a little longer. Skipped when the vocabulary is
// absent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler/pipeline/compile_entries.hpp"
#include "compiler/pipeline/compile_thread.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/mask/entry.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"
#include "runtime/static_constraint_build.hpp"
#include "schema_cases.hpp"
#include "support/shared_vocab.hpp"
#include "support/source_dir.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void* checked(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return checked(counted_alloc(size)); }
void* operator new[](std::size_t size) { return checked(counted_alloc(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return checked(counted_aligned_alloc(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return checked(counted_aligned_alloc(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc(size, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace quarvel;

constexpr std::size_t DOCUMENTS = 24;
// Every SCHEMA_STRIDE-th public schema, at most SCHEMAS of those that compile.
constexpr std::size_t SCHEMA_STRIDE = 97;
constexpr std::size_t SCHEMAS = 10;
// Schemas whose tokens close one lexeme and open others in many lexer
// states: their commits ask the parser in bulk about the open lexemes.
constexpr std::array<std::string_view, 3> BULK_QUESTION_SCHEMAS = {
    "Github_ultra---o7578", "JsonSchemaStore---markdownlint-config-schema", "Kubernetes---kb_694_Normalized"};

using bench::add_valid_documents;
using bench::compile_schema;
using bench::Documents;
using bench::END_OF_TEXT;
using bench::keep_accepted;
using bench::read_file;

struct SchemaCase {
  std::shared_ptr<const runtime::Constraint> record;
  Documents documents;
};

struct Fixture {
  std::shared_ptr<const runtime::Constraint> dynamic_record;
  std::shared_ptr<const runtime::Constraint> static_record;
  Documents documents;
  std::vector<SchemaCase> schemas;
  std::vector<SchemaCase> bulk_question_schemas;
};

// The schema's case with its accepted valid instances, kept when it has some.
void add_schema_case(const nlohmann::ordered_json& schema, const std::shared_ptr<const ds::Vocab>& vocab,
                     std::vector<SchemaCase>& out) {
  SchemaCase c{compile_schema(schema["schema"].dump(), vocab), {}};
  add_valid_documents(schema, DOCUMENTS, c.documents);
  if (c.record) keep_accepted(*c.record, c.documents);
  if (c.record && !c.documents.empty()) out.push_back(std::move(c));
}

const Fixture* fixture() {
  static const std::optional<Fixture> f = []() -> std::optional<Fixture> {
    const auto dir = test_support::shared_dir();
    if (!dir) return std::nullopt;
    Fixture out;
    auto vocab = ds::vocab_from_pairs(test_support::load_cl100k_pairs());
    const std::string grammar = read_file(quarvel::test_support::source_dir() / "demo" / "json.qvel");
    const compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
    const std::vector<std::uint32_t> end{END_OF_TEXT};
    out.dynamic_record = compiler::pipeline::with_compile_stack([&] {
      return runtime::dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
          grammar, vocab, qvel.table_construction, qvel.parse, qvel.transform, end));
    });
    out.static_record = std::static_pointer_cast<const runtime::Constraint>(compiler::pipeline::with_compile_stack([&] {
      return compiler::pipeline::compile_from_source(
          grammar, vocab, qvel.name, qvel.table_construction, qvel.parse, qvel.transform, end,
          compiler::pipeline::static_compile_driver(runtime::static_record_assembler()));
    }));
    std::ifstream in(*dir / "bench" / "schemas-public.jsonl");
    std::string line;
    for (std::size_t index = 0; std::getline(in, line); ++index) {
      const auto schema = nlohmann::ordered_json::parse(line);
      add_valid_documents(schema, DOCUMENTS, out.documents);
      const std::string name = schema["name"].get<std::string>();
      if (std::find(BULK_QUESTION_SCHEMAS.begin(), BULK_QUESTION_SCHEMAS.end(), name) != BULK_QUESTION_SCHEMAS.end())
        add_schema_case(schema, vocab, out.bulk_question_schemas);
      if (index % SCHEMA_STRIDE != 0 || out.schemas.size() >= SCHEMAS) continue;
      add_schema_case(schema, vocab, out.schemas);
    }
    return out;
  }();
  return f ? &*f : nullptr;
}

struct Tally {
  std::uint64_t commits = 0, commit_allocs = 0, masks = 0, mask_allocs = 0;
};

// One mask fill and one commit per token of every document; false when a
// commit fails (the documents are valid JSON, so that is a fault).
bool replay(const runtime::Constraint& record, bool dynamic, const Documents& documents, Tally& tally) {
  const std::uint64_t words = runtime::record_mask_word_count(record);
  std::vector<std::uint32_t> mask(words);
  for (const auto& document : documents) {
    auto state = dynamic ? runtime::new_dynamic_runtime_state(record) : runtime::new_runtime_state(record, 0);
    for (const std::uint32_t token : document) {
      std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
      if (dynamic) runtime::dynamic_state_fill_mask(*state, mask);
      else runtime::mask::state_fill_mask(*state, mask);
      std::uint64_t after = g_allocations.load(std::memory_order_relaxed);
      tally.masks += 1;
      tally.mask_allocs += after - before;
      before = after;
      const runtime::commit::CommitResult r = dynamic ? runtime::dynamic_state_commit_token(*state, token)
                                                      : runtime::commit::state_commit_token(*state, token);
      after = g_allocations.load(std::memory_order_relaxed);
      tally.commits += 1;
      tally.commit_allocs += after - before;
      if (r) return false;
    }
  }
  return true;
}

// One record and the documents replayed on it.
struct Run {
  const runtime::Constraint* record;
  bool dynamic;
  const Documents* documents;
};
enum class Case { JsonDynamic, JsonStatic, Schemas, BulkQuestionSchemas };

std::vector<Run> runs_of(const Fixture& f, Case c) {
  if (c == Case::JsonDynamic) return {Run{f.dynamic_record.get(), true, &f.documents}};
  if (c == Case::JsonStatic) return {Run{f.static_record.get(), false, &f.documents}};
  std::vector<Run> runs;
  for (const SchemaCase& s : c == Case::Schemas ? f.schemas : f.bulk_question_schemas)
    runs.push_back(Run{s.record.get(), true, &s.documents});
  return runs;
}

bool replay_runs(const std::vector<Run>& runs, Tally& tally) {
  for (const Run& r : runs)
    if (!replay(*r.record, r.dynamic, *r.documents, tally)) return false;
  return true;
}

void steady_state_allocations(benchmark::State& st, Case c) {
  const Fixture* f = fixture();
  if (f == nullptr) {
    st.SkipWithError("vocabulary file absent");
    return;
  }
  const std::vector<Run> runs = runs_of(*f, c);
  // Three warm passes: the record pools reach their peak in the third (a
  // side-map record of the thread's recent-side-map cache was the last to
  // grow); a serving process runs far more than that before its steady state.
  Tally warm;
  for (int round = 0; round < 3; ++round) {
    if (!replay_runs(runs, warm)) {
      st.SkipWithError("a valid document was rejected");
      return;
    }
  }
  Tally tally;
  for (auto _ : st) {
    if (!replay_runs(runs, tally)) {
      st.SkipWithError("a valid document was rejected");
      return;
    }
  }
  st.counters["allocs_per_commit"] = static_cast<double>(tally.commit_allocs) / static_cast<double>(tally.commits);
  st.counters["allocs_per_mask"] = static_cast<double>(tally.mask_allocs) / static_cast<double>(tally.masks);
  st.counters["commits"] = static_cast<double>(tally.commits);
  st.counters["records"] = static_cast<double>(runs.size());
  if (tally.commit_allocs != 0 || tally.mask_allocs != 0)
    st.SkipWithError(("steady-state heap allocations: " + std::to_string(tally.commit_allocs) + " in " +
                      std::to_string(tally.commits) + " commits, " + std::to_string(tally.mask_allocs) + " in " +
                      std::to_string(tally.masks) + " mask fills")
                         .c_str());
}

BENCHMARK_CAPTURE(steady_state_allocations, dynamic, Case::JsonDynamic)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(steady_state_allocations, static, Case::JsonStatic)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(steady_state_allocations, schemas, Case::Schemas)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(steady_state_allocations, bulk_question_schemas, Case::BulkQuestionSchemas)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
