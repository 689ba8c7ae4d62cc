// Cost of the service log's hot paths: a V check that is off, with and without vmodule
// patterns, and one INFO record written to a file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"

namespace {

flag::FlagSet& Flags() {
  static flag::FlagSet* fs = [] {
    auto* created = new flag::FlagSet("klog_bench");
    klog::InitFlags(*created);
    char tmpl[] = "/tmp/klog_bench.XXXXXX";
    (void)created->Set("log_dir", mkdtemp(tmpl));
    (void)created->Set("alsologtostderr", "false");
    // Steady state: no rotation (and its compression) inside the measured loops.
    (void)created->Set("log_file_max_size", "0");
    return created;
  }();
  return *fs;
}

void BM_VDisabled(benchmark::State& state) {
  (void)Flags().Set("vmodule", "");
  for (auto _ : state) benchmark::DoNotOptimize(klog::V(2).Enabled());
}
BENCHMARK(BM_VDisabled)->ThreadRange(1, 2);

void BM_VDisabledWithVmodule(benchmark::State& state) {
  (void)Flags().Set("vmodule", "registry=3,backend*=2");
  for (auto _ : state) benchmark::DoNotOptimize(klog::V(2).Enabled());
  (void)Flags().Set("vmodule", "");
}
BENCHMARK(BM_VDisabledWithVmodule)->ThreadRange(1, 2);

void BM_InfoToFile(benchmark::State& state) {
  Flags();
  int64_t i = 0;
  for (auto _ : state) klog::Infof("pulled template %s version %d", "ubuntu-22.04", ++i);
  klog::Flush();
}
BENCHMARK(BM_InfoToFile)->ThreadRange(1, 2);

void BM_InfoToFileLong(benchmark::State& state) {
  Flags();
  const std::string payload(200, 'x');
  for (auto _ : state) klog::Info(payload);
  klog::Flush();
}
BENCHMARK(BM_InfoToFileLong);

}  // namespace

BENCHMARK_MAIN();
