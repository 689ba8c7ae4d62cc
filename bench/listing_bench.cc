// Cost of template listings over a disk store of many templates and versions: the detailed
// listing and the id/name listing, each answered from the object cache and recomputed after the
// cache was emptied (sizes then come from the size cache and the recorded size markers).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "registry/backend/dao/vm_backend.h"
#include "registry/backend/disk/backend.h"
#include "registry/registry_logic/registry_logic.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVersionsPerTemplate = 3;

// Directories made by the benchmark, removed when the process ends.
struct TempRoots {
  ~TempRoots() {
    for (const fs::path& root : roots) fs::remove_all(root);
  }
  fs::path Make(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / prefix).string() + ".XXXXXX";
    return roots.emplace_back(::mkdtemp(tmpl.data()));
  }
  std::vector<fs::path> roots;
} temp_roots;

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A store under a fresh directory holding `templates` templates of kVersionsPerTemplate
// committed versions each, every version listing one image of its own and one shared image.
std::string MakeStore(int templates) {
  fs::path base = temp_roots.Make("listing_bench");
  fs::create_directories(base / "images_dir");
  fs::create_directories(base / "state_file_dir");
  Write(base / "images_dir/shared.img", std::string(4096, 's'));
  for (int t = 0; t < templates; ++t) {
    std::string id = "tpl" + std::to_string(t);
    fs::path dir = base / "vm_dir" / id;
    for (int v = 0; v < kVersionsPerTemplate; ++v) {
      fs::path version = dir / std::to_string(v);
      fs::create_directories(version);
      std::string image = id + "-" + std::to_string(v) + ".img";
      Write(base / "images_dir" / image, std::string(1024, 'i'));
      Write(version / "images", image + "\nshared.img\n");
      Write(version / "state_files", "");
      Write(version / "tag", "v" + std::to_string(v));
      Write(version / (id + ".yaml"),
            "name: Template " + id + "\ndescription: bench\ncreation_date: 2024-01-02\n");
      Write(version / "nvram", "nv");
    }
    Write(dir / "arch", "amd64");
  }
  return base.string();
}

// Installs a store of `templates` templates as the registry's backend, once per size.
void UseStore(int templates) {
  static std::map<int, dao::VMBackend>* stores = [] {
    auto* fs = new flag::FlagSet("listing_bench");
    klog::InitFlags(*fs);
    (void)fs->Set("log_dir", temp_roots.Make("listing_bench_log").string());
    (void)fs->Set("alsologtostderr", "false");
    return new std::map<int, dao::VMBackend>();
  }();
  auto it = stores->find(templates);
  if (it == stores->end()) {
    auto provider = std::make_shared<disk::DiskProvider>(MakeStore(templates));
    auto images = *disk::NewImageBackend(provider, "images_dir");
    auto state_files = *disk::NewImageBackend(provider, "state_file_dir");
    auto vms = *disk::NewDiskBackend(provider, images, state_files, "vm_dir");
    it = stores->emplace(templates, dao::VMBackend(vms, images, state_files)).first;
  }
  registry_logic::SetBackend("disk", it->second);
  registry_logic::InvalidateCache();
}

void BM_DetailedListingUncached(benchmark::State& state) {
  UseStore(static_cast<int>(state.range(0)));
  auto ctx = context::Background();
  for (auto _ : state) {
    registry_logic::InvalidateCache();
    auto list = registry_logic::GetListVms(ctx, std::nullopt);
    if (!list) state.SkipWithError(list.error().Message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetailedListingUncached)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DetailedListingCached(benchmark::State& state) {
  UseStore(static_cast<int>(state.range(0)));
  auto ctx = context::Background();
  (void)registry_logic::GetListVms(ctx, std::nullopt);
  for (auto _ : state) {
    auto list = registry_logic::GetListVms(ctx, std::nullopt);
    if (!list) state.SkipWithError(list.error().Message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetailedListingCached)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_IdListingUncached(benchmark::State& state) {
  UseStore(static_cast<int>(state.range(0)));
  auto ctx = context::Background();
  for (auto _ : state) {
    registry_logic::InvalidateCache();
    auto list = registry_logic::ListVms(ctx);
    if (!list) state.SkipWithError(list.error().Message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdListingUncached)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_IdListingCached(benchmark::State& state) {
  UseStore(static_cast<int>(state.range(0)));
  auto ctx = context::Background();
  (void)registry_logic::ListVms(ctx);
  for (auto _ : state) {
    auto list = registry_logic::ListVms(ctx);
    if (!list) state.SkipWithError(list.error().Message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdListingCached)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
