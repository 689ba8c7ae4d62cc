// Cost of template listings over a disk store of many templates and versions: the detailed
// listing and the id/name listing, each answered from the object cache, recomputed after the
// cache was emptied (sizes then come from the size cache and the recorded size markers), and
// cold (object cache and size cache both empty); and the size computation of one template whose
// versions share many images. The cached runs also count the calls that reach the store, which
// must stay zero.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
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
#include "registry/storage/wrappers.h"

namespace {

namespace fs = std::filesystem;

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

// Counts the calls of a listing that reach the template set; every file-system access of a
// listing starts with one of them.
class CountingBackend : public storage::VMBackendWrapper {
 public:
  using VMBackendWrapper::VMBackendWrapper;
  errors::Result<std::shared_ptr<storage::VM>> Get(const context::Context& ctx,
                                                   const std::string& id) override {
    ++calls;
    return VMBackendWrapper::Get(ctx, id);
  }
  storage::Time LastUpdated(const context::Context& ctx) override {
    ++calls;
    return VMBackendWrapper::LastUpdated(ctx);
  }
  errors::Result<std::vector<std::shared_ptr<storage::VM>>> List(
      const context::Context& ctx) override {
    ++calls;
    return VMBackendWrapper::List(ctx);
  }
  std::atomic<int64_t> calls{0};
};

// A store under a fresh directory holding `templates` templates of `versions` committed versions
// each, every version listing one image of its own and one shared image.
std::string MakeStore(int templates, int versions) {
  fs::path base = temp_roots.Make("listing_bench");
  fs::create_directories(base / "images_dir");
  fs::create_directories(base / "state_file_dir");
  Write(base / "images_dir/shared.img", std::string(4096, 's'));
  for (int t = 0; t < templates; ++t) {
    std::string id = "tpl" + std::to_string(t);
    fs::path dir = base / "vm_dir" / id;
    for (int v = 0; v < versions; ++v) {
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

struct Store {
  std::shared_ptr<CountingBackend> vms;
  std::shared_ptr<disk::ImageBackend> images;
  std::shared_ptr<disk::ImageBackend> stateFiles;
};

void QuietLog() {
  static bool done = [] {
    auto* fs = new flag::FlagSet("listing_bench");
    klog::InitFlags(*fs);
    (void)fs->Set("log_dir", temp_roots.Make("listing_bench_log").string());
    (void)fs->Set("alsologtostderr", "false");
    return true;
  }();
  (void)done;
}

Store OpenStore(const std::string& base) {
  auto provider = std::make_shared<disk::DiskProvider>(base);
  auto images = *disk::NewImageBackend(provider, "images_dir");
  auto state_files = *disk::NewImageBackend(provider, "state_file_dir");
  auto vms = *disk::NewDiskBackend(provider, images, state_files, "vm_dir");
  return {std::make_shared<CountingBackend>(vms), images, state_files};
}

// The store of `templates` x `versions`, built once per shape.
Store& StoreOf(int templates, int versions) {
  QuietLog();
  static auto* stores = new std::map<std::pair<int, int>, Store>();
  auto it = stores->find({templates, versions});
  if (it == stores->end()) {
    it = stores->emplace(std::pair{templates, versions}, OpenStore(MakeStore(templates, versions)))
             .first;
  }
  return it->second;
}

Store& StoreOf(benchmark::State& state) {
  return StoreOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

// A registry logic over store with empty caches.
std::unique_ptr<registry_logic::RegistryLogic> NewLogic(const Store& store) {
  return std::make_unique<registry_logic::RegistryLogic>("disk", store.vms, store.images,
                                                         store.stateFiles);
}

template <typename List>
void Check(benchmark::State& state, const List& list) {
  if (!list) state.SkipWithError(list.error().Message().c_str());
  benchmark::DoNotOptimize(list);
}

void BM_DetailedListingCold(benchmark::State& state) {
  Store& store = StoreOf(state);
  auto ctx = context::Background();
  std::unique_ptr<registry_logic::RegistryLogic> logic;
  for (auto _ : state) {
    state.PauseTiming();
    logic = NewLogic(store);  // no cached listing, no cached size
    state.ResumeTiming();
    Check(state, logic->GetListVms(ctx, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetailedListingCold)->Args({2000, 5})->Unit(benchmark::kMillisecond);

void BM_DetailedListingUncached(benchmark::State& state) {
  auto logic = NewLogic(StoreOf(state));
  auto ctx = context::Background();
  for (auto _ : state) {
    logic->InvalidateCache();
    Check(state, logic->GetListVms(ctx, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetailedListingUncached)
    ->Args({100, 3})
    ->Args({1000, 3})
    ->Args({2000, 5})
    ->Unit(benchmark::kMillisecond);

void BM_DetailedListingCached(benchmark::State& state) {
  Store& store = StoreOf(state);
  auto logic = NewLogic(store);
  auto ctx = context::Background();
  (void)logic->GetListVms(ctx, std::nullopt);
  const int64_t before = store.vms->calls;
  for (auto _ : state) Check(state, logic->GetListVms(ctx, "Template"));
  state.counters["store_calls"] = static_cast<double>(store.vms->calls - before);
  if (store.vms->calls != before) state.SkipWithError("the cached listing reached the store");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetailedListingCached)
    ->Args({100, 3})
    ->Args({1000, 3})
    ->Args({2000, 5})
    ->Unit(benchmark::kMicrosecond);

void BM_IdListingUncached(benchmark::State& state) {
  auto logic = NewLogic(StoreOf(state));
  auto ctx = context::Background();
  for (auto _ : state) {
    logic->InvalidateCache();
    Check(state, logic->ListVms(ctx));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdListingUncached)->Args({100, 3})->Args({1000, 3})->Unit(benchmark::kMillisecond);

void BM_IdListingCached(benchmark::State& state) {
  Store& store = StoreOf(state);
  auto logic = NewLogic(store);
  auto ctx = context::Background();
  (void)logic->ListVms(ctx);
  const int64_t before = store.vms->calls;
  for (auto _ : state) Check(state, logic->ListVms(ctx));
  state.counters["store_calls"] = static_cast<double>(store.vms->calls - before);
  if (store.vms->calls != before) state.SkipWithError("the cached listing reached the store");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdListingCached)->Args({100, 3})->Args({1000, 3})->Unit(benchmark::kMicrosecond);

// One template of `versions` versions, each listing the same `images` shared images.
void BM_CalculateSizeSharedImages(benchmark::State& state) {
  QuietLog();
  const int images = static_cast<int>(state.range(0));
  const int versions = static_cast<int>(state.range(1));
  fs::path base = temp_roots.Make("calculate_size_bench");
  fs::create_directories(base / "images_dir");
  std::string names;
  for (int i = 0; i < images; ++i) {
    std::string name = "img" + std::to_string(i);
    Write(base / "images_dir" / name, std::string(i % 512, 'x'));
    names += name + "\n";
  }
  for (int v = 0; v < versions; ++v) {
    fs::path version = base / "vm_dir/shared" / std::to_string(v);
    fs::create_directories(version);
    Write(version / "images", names);
    Write(version / "state_files", "");
  }
  Store store = OpenStore(base.string());
  dao::VMBackend backend(store.vms, store.images, store.stateFiles);
  auto ctx = context::Background();
  auto vm = backend.Get(ctx, "shared");
  if (!vm) {
    state.SkipWithError(vm.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto size = vm->CalculateSize(ctx);
    if (!size) state.SkipWithError(size.error().Message().c_str());
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * images);
}
BENCHMARK(BM_CalculateSizeSharedImages)->Args({10000, 5})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
