// Per-step cost of the states of one dynamic record used from several threads
// at once, truly in parallel (no interpreter lock in between), against each
// thread with its own record of the same schema. A spread of the public
// schemas (every 97th, at most 8 that compile) is compiled once per thread
// that may need a record of its own. Per case, every thread replays the
// schemas' accepted valid instances (mask, then commit, per token) twice to
// warm its own caches, waits for the others, then replays them twice more
// timing each call. The counters are the p50 and mean of a mask fill and of
// a commit over every timed call of every thread: with states that share
// nothing but read-only tables, they stay where one thread has them; a rise
// with the shared record alone is a write that the threads share (a count,
// a cache, a reference count), one that the own records show as well is the
// machine's (caches and memory bandwidth shared by the cores). Skipped when
// the vocabulary is absent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/dynamic_state.hpp"
#include "runtime/state.hpp"
#include "schema_cases.hpp"
#include "support/shared_vocab.hpp"

namespace {

using namespace quarvel;

constexpr std::size_t DOCUMENTS = 24;
constexpr std::size_t SCHEMA_STRIDE = 97;
constexpr std::size_t SCHEMAS = 8;
constexpr std::size_t THREADS_MOST = 8;
constexpr int WARM_ROUNDS = 2;
constexpr int TIMED_ROUNDS = 2;

struct SchemaCase {
  // One record per thread that may run; the shared case uses the first.
  std::vector<std::shared_ptr<const runtime::Constraint>> records;
  bench::Documents documents;
};

const std::vector<SchemaCase>* fixture() {
  static const std::optional<std::vector<SchemaCase>> f = []() -> std::optional<std::vector<SchemaCase>> {
    const auto dir = test_support::shared_dir();
    if (!dir) return std::nullopt;
    auto vocab = ds::vocab_from_pairs(test_support::load_cl100k_pairs());
    std::vector<SchemaCase> out;
    std::ifstream in(*dir / "bench" / "schemas-public.jsonl");
    std::string line;
    for (std::size_t index = 0; std::getline(in, line) && out.size() < SCHEMAS; ++index) {
      if (index % SCHEMA_STRIDE != 0) continue;
      const auto schema = nlohmann::ordered_json::parse(line);
      const std::string text = schema["schema"].dump();
      SchemaCase c;
      c.records.push_back(bench::compile_schema(text, vocab));
      if (!c.records.front()) continue;
      bench::add_valid_documents(schema, DOCUMENTS, c.documents);
      bench::keep_accepted(*c.records.front(), c.documents);
      if (c.documents.empty()) continue;
      while (c.records.size() < THREADS_MOST) c.records.push_back(bench::compile_schema(text, vocab));
      out.push_back(std::move(c));
    }
    return out;
  }();
  return f ? &*f : nullptr;
}

struct CallTimes {
  std::vector<std::uint64_t> mask_ns, commit_ns;
};

void replay(const std::vector<SchemaCase>& cases, std::size_t thread, bool own, CallTimes* times) {
  using Clock = std::chrono::steady_clock;
  for (const SchemaCase& c : cases) {
    const runtime::Constraint& record = *c.records[own ? thread : 0];
    std::vector<std::uint32_t> mask(runtime::record_mask_word_count(record));
    for (const auto& document : c.documents) {
      auto state = runtime::new_dynamic_runtime_state(record);
      for (const std::uint32_t token : document) {
        const auto before = Clock::now();
        runtime::dynamic_state_fill_mask(*state, mask);
        const auto between = Clock::now();
        const bool refused = static_cast<bool>(runtime::dynamic_state_commit_token(*state, token));
        const auto after = Clock::now();
        if (times != nullptr) {
          times->mask_ns.push_back(static_cast<std::uint64_t>((between - before).count()));
          times->commit_ns.push_back(static_cast<std::uint64_t>((after - between).count()));
        }
        if (refused) break;
      }
    }
  }
}

double median(std::vector<std::uint64_t>& values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return static_cast<double>(values[values.size() / 2]);
}

double mean(const std::vector<std::uint64_t>& values) {
  double sum = 0.0;
  for (const std::uint64_t v : values) sum += static_cast<double>(v);
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

void shared_record_threads(benchmark::State& st, bool own) {
  const std::vector<SchemaCase>* cases = fixture();
  if (cases == nullptr) {
    st.SkipWithError("vocabulary file absent");
    return;
  }
  const auto count = static_cast<std::size_t>(st.range(0));
  std::size_t steps = 0;
  for (const SchemaCase& c : *cases)
    for (const auto& document : c.documents) steps += document.size() * TIMED_ROUNDS;
  std::vector<CallTimes> times(count);
  for (CallTimes& t : times) {
    t.mask_ns.reserve(steps);
    t.commit_ns.reserve(steps);
  }
  for (auto _ : st) {
    std::barrier start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < count; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < WARM_ROUNDS; ++round) replay(*cases, t, own, nullptr);
        start.arrive_and_wait();
        for (int round = 0; round < TIMED_ROUNDS; ++round) replay(*cases, t, own, &times[t]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  CallTimes all;
  for (const CallTimes& t : times) {
    all.mask_ns.insert(all.mask_ns.end(), t.mask_ns.begin(), t.mask_ns.end());
    all.commit_ns.insert(all.commit_ns.end(), t.commit_ns.begin(), t.commit_ns.end());
  }
  st.counters["mask_p50_ns"] = median(all.mask_ns);
  st.counters["mask_mean_ns"] = mean(all.mask_ns);
  st.counters["commit_p50_ns"] = median(all.commit_ns);
  st.counters["commit_mean_ns"] = mean(all.commit_ns);
  st.counters["steps"] = static_cast<double>(all.mask_ns.size());
  st.counters["records"] = static_cast<double>(cases->size());
}

BENCHMARK_CAPTURE(shared_record_threads, shared, false)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(shared_record_threads, own, true)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
