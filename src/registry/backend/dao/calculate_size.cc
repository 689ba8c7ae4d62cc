// VM::CalculateSize: one producer task lists the names of each committed version (two lister
// tasks per version) while the caller measures each distinct name once. A listing is handed over
// whole, so the tasks meet twice per version rather than once per name.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "klog/klog.h"
#include "platform/sync/group.h"
#include "registry/backend/dao/vm_backend.h"

namespace dao {
namespace {

// The names of one version in one store, or a listing failure.
struct Listed {
  enum class Kind { kImage, kStateFile, kError } kind;
  std::vector<std::string> names;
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

// Sends a listing, or its failure.
void SendNames(NameQueue& queue, Listed::Kind kind,
               errors::Result<std::vector<std::string>> names) {
  if (!names) {
    queue.Send({Listed::Kind::kError, {}, names.error()});
    return;
  }
  queue.Send({kind, std::move(*names), {}});
}

}  // namespace

errors::Result<int64_t> VM::CalculateSize(const context::Context& ctx) const {
  const std::string id = vm_->ID();
  if (auto v = klog::V(10)) v.Info("Calculating size for " + id);
  auto versions = vm_->Versions(ctx);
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
  while (!failure) {
    std::optional<Listed> item = queue.Receive();
    if (!item) break;
    if (item->kind == Listed::Kind::kError) {
      failure = item->err;
      break;
    }
    const bool image = item->kind == Listed::Kind::kImage;
    std::set<std::string>& counted = image ? images : state_files;
    const ImageBackend& store = image ? stores_->images : stores_->stateFiles;
    for (std::string& name : item->names) {
      if (name.empty()) continue;
      if ((failure = ctx.Err())) break;
      auto [at, added] = counted.insert(std::move(name));
      if (!added) continue;
      auto size = store.GetFileSize(ctx, *at);
      if (size) {
        total += *size;
      } else if (errors::As<storage::NotFoundError>(size.error())) {
        klog::Info("Skipping " + *at + " because it was not found in " + (image ? "img" : "sf") +
                   " backend");
      } else {
        failure = size.error();
        break;
      }
    }
  }
  // The producer stops listing once ctx ends, so a sum without every version is no answer.
  if (!failure) failure = ctx.Err();
  // Release the producer and the listers, which may be waiting to hand over a listing.
  stop_listing();
  queue.Stop();
  producer.join();
  if (failure) return std::unexpected(failure);
  return total;
}

}  // namespace dao
