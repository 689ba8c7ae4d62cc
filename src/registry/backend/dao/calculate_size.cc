// VM::CalculateSize: one producer task lists the names of each committed version (two lister
// tasks per version) while the caller measures each distinct name once.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "klog/klog.h"
#include "platform/sync/group.h"
#include "registry/backend/dao/vm_backend.h"

namespace dao {
namespace {

// One name of a store, or a listing failure.
struct Listed {
  enum class Kind { kImage, kStateFile, kError } kind;
  std::string name;
  errors::Error err;
};

// The hand-over between the listers and the caller: a sender waits while an item is still
// waiting to be taken, and gives up as soon as the caller has stopped taking.
class NameQueue {
 public:
  // False when the receiver has stopped; the item is then dropped.
  bool Send(Listed item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || items_.empty(); });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // The next item, or nothing once the queue is closed and drained.
  std::optional<Listed> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Listed item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  // No more items will be sent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The receiver takes no more items; every waiting and later Send returns false at once.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Listed> items_;
  bool closed_ = false;
  bool stopped_ = false;
};

// Sends every non-empty name of a listing, or its failure.
void SendNames(NameQueue& queue, Listed::Kind kind,
               const errors::Result<std::vector<std::string>>& names) {
  if (!names) {
    queue.Send({Listed::Kind::kError, "", names.error()});
    return;
  }
  for (const std::string& name : *names) {
    if (!name.empty() && !queue.Send({kind, name, {}})) return;
  }
}

}  // namespace

errors::Result<int64_t> VM::CalculateSize(const context::Context& ctx) {
  const std::string id = ID();
  if (auto v = klog::V(10)) v.Info("Calculating size for " + id);
  auto versions = vm->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return 0;

  NameQueue queue;
  auto [list_ctx, stop_listing] = context::WithCancel(ctx);
  std::thread producer([&, list_ctx = list_ctx] {
    for (const auto& version : *versions) {
      if (list_ctx.Done()) break;
      auto uploading = version->IsUploading(list_ctx);
      if (!uploading || *uploading) continue;
      platform::sync::Group listers;
      listers.Go([&] {
        SendNames(queue, Listed::Kind::kImage, version->GetImages(list_ctx));
        return errors::Error();
      });
      listers.Go([&] {
        SendNames(queue, Listed::Kind::kStateFile, version->GetStateFiles(list_ctx));
        return errors::Error();
      });
      listers.Wait();
    }
    queue.Close();
  });

  std::set<std::string> images, state_files;
  int64_t total = 0;
  errors::Error failure;
  while (std::optional<Listed> item = queue.Receive()) {
    if (item->kind == Listed::Kind::kError || ctx.Err()) {
      failure = item->kind == Listed::Kind::kError ? item->err : ctx.Err();
      break;
    }
    bool image = item->kind == Listed::Kind::kImage;
    if (!(image ? images : state_files).insert(item->name).second) continue;
    ImageBackend& store = image ? imgBackend : sfBackend;
    auto size = store.GetFileSize(ctx, item->name);
    if (size) {
      total += *size;
    } else if (errors::As<storage::NotFoundError>(size.error())) {
      klog::Info("Skipping " + item->name + " because it was not found in " +
                 (image ? "img" : "sf") + " backend");
    } else {
      failure = size.error();
      break;
    }
  }
  // Release the producer and the listers, which may be waiting to hand over a name.
  stop_listing();
  queue.Stop();
  producer.join();
  if (failure) return std::unexpected(failure);
  return total;
}

}  // namespace dao
