// Decoding a device specification whose options carry N unknown keys: the
// time per key stays flat as N grows (linear parsing), next to a body of the
// same size with one long text instead.
#include <benchmark/benchmark.h>

#include <string>

#include "ruxo/driver/brevon/opspec.h"

namespace {

std::string ManyKeys(int64_t keys) {
  std::string body = R"({"size": 1048576, "options": {)";
  for (int64_t i = 0; i < keys; ++i) body += "\"unknown_" + std::to_string(i) + "\": 1, ";
  body += R"("blocksize_bytes": 4096}})";
  return body;
}

void BM_DecodeManyKeys(benchmark::State& state) {
  const std::string body = ManyKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ruxo::brevon::DecodeOpSpec(body));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeManyKeys)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeOneLongText(benchmark::State& state) {
  const size_t size = ManyKeys(state.range(0)).size();
  const std::string body = R"({"size": 1048576, "comment": ")" + std::string(size, 'x') + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(ruxo::brevon::DecodeOpSpec(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeOneLongText)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
