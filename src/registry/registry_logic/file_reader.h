// FileReaderManager: resolves a download path ("store name/path inside the store") to an open
// stream of the store registered under that name. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/storage/stream.h"

namespace registry_logic {

// A store that can be read by path: the template set and the image and state-file stores.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual std::string BaseName() const = 0;
  virtual errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                                      const std::string& path) = 0;
};

class FileReaderManager {
 public:
  // Files the store under its BaseName, replacing an earlier one of that name.
  void Register(std::shared_ptr<FileStore> store);

  // Opens "store/path...". Fewer than two "/"-separated parts answer "not enough paths in %v";
  // an unknown store "no such backend/store %s". A path that names the store itself, would leave
  // it (it cleans to ".." or above, or to an absolute path) or holds a NUL byte answers
  // storage::NotFoundError.
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& path);

 private:
  std::map<std::string, std::shared_ptr<FileStore>> backends;
  std::mutex mapLock;
};

// Adapts any store with BaseName and OpenReader (the template set and the shared-file stores)
// to a FileStore.
template <typename T>
class FileStoreOf : public FileStore {
 public:
  explicit FileStoreOf(std::shared_ptr<T> store) : store_(std::move(store)) {}
  std::string BaseName() const override { return store_->BaseName(); }
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& path) override {
    return store_->OpenReader(ctx, path);
  }

 private:
  std::shared_ptr<T> store_;
};

}  // namespace registry_logic
